// Any text read as classic VRML gives triangles whose corners all name a finite vertex.
#include <cstddef>
#include <cstdint>

#include "VRMLFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return fuzzVRMLScene(KilnhouseCore::VRMLModels::vrml, "f.wrl", data, size);
}
