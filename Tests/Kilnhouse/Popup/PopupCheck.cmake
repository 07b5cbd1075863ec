# Runs "calyxa --popup-check" offscreen over two small JSON files written here, and checks that it
# ends by itself with status 0, leaves its pictures and prints its reports.
#   cmake -DCALYXA=<program> -DWORK=<folder> -DOPTIONS=<;-list> [-DCONVERT=ON] [-DSCROLLED=ON] -P PopupCheck.cmake
# With SCROLLED the page is taller than the popup, so the run leaves at least a second picture.
# The environment (offscreen, private home and runtime folder) is set by the test.

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/in" "$ENV{XDG_RUNTIME_DIR}")
file(CHMOD "$ENV{XDG_RUNTIME_DIR}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
file(WRITE "${WORK}/in/catalog.json" "{\"items\": [{\"name\": \"kiln\", \"size\": 3}, {\"name\": \"glaze\", \"size\": 1}]}\n")
file(WRITE "${WORK}/in/order.json" "{\"order\": 42, \"paid\": true, \"lines\": [\"cup\", \"bowl\"]}\n")

# The check bounds its own waits; this bound only stops a run that hangs anyway.
execute_process(
  COMMAND "${CALYXA}" --popup-check "${WORK}/shots" ${OPTIONS} "${WORK}/in/catalog.json" "${WORK}/in/order.json"
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors TIMEOUT 150)
message(STATUS "output:\n${output}")
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "the check ended with ${status}:\n${errors}")
endif()

function(expect_line pattern)
  if(NOT output MATCHES "${pattern}")
    message(FATAL_ERROR "no line matches ${pattern}")
  endif()
endfunction()

# Keys in sorted order; both files are JSON, so they share the data formats.
expect_line("\\[plan\\] action=Convert to [^\n]+ ; error= ; format=[A-Za-z0-9]+ ; planned=[^\n|]+\\|[^\n|]+ ; routes=[^\n]*json,[^\n]*yaml")
if(CONVERT)
  expect_line("\\[done\\] message=Saved 2 files\\. Originals unchanged\\. ; outputs=[^\n|]+\\|[^\n|]+ ; visible=")
  expect_line("\\[after-fade\\] visible=false")
endif()

# The pictures: numbered, PNG, 540 × 660 at scale 1.
set(expected "01-plan.png")
if(CONVERT)
  list(APPEND expected "*-done.png")
endif()
if(SCROLLED)
  list(APPEND expected "02-plan-2.png")
endif()
foreach(name IN LISTS expected)
  file(GLOB pictures "${WORK}/shots/${name}")
  if(NOT pictures)
    message(FATAL_ERROR "no picture ${name} in ${WORK}/shots")
  endif()
  foreach(picture IN LISTS pictures)
    file(READ "${picture}" header LIMIT 24 HEX)
    string(SUBSTRING "${header}" 0 16 signature)
    string(SUBSTRING "${header}" 32 16 size)
    if(NOT signature STREQUAL "89504e470d0a1a0a" OR NOT size STREQUAL "0000021c00000294")
      message(FATAL_ERROR "${picture} is not a 540 × 660 PNG (${header})")
    endif()
  endforeach()
endforeach()
if(CONVERT)
  # Once from the finish handler, once after the batch stopped working.
  file(GLOB done "${WORK}/shots/*-done.png")
  list(LENGTH done count)
  if(NOT count EQUAL 2)
    message(FATAL_ERROR "expected two done pictures, found ${count}")
  endif()
endif()
