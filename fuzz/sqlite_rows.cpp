// The handling of a table's rows as the sqlite3 program prints them: a stand-in program prints the input,
// so no input ever reaches sqlite3 itself. Anything it prints is refused with a failure or gives rows.
#include <cstdlib>
#include <exception>
#include <fstream>

#include "FuzzScratch.h"
#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Records/Database.h"

using namespace KilnhouseCore;

namespace {

std::filesystem::path output() {
    return scratchFolder() / "printed";
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const auto helpers = scratchFolder() / "helpers";
    std::filesystem::create_directories(helpers);
    const auto program = helpers / "sqlite3";
    std::ofstream(program) << "#!/bin/sh\nexec cat '" << output().string() << "'\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    ::setenv("KILNHOUSE_HELPERS", helpers.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::ofstream(output(), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    try {
        (void)JSONText::write(Database::rows(scratchFolder() / "any.db", "t", nullptr));
    } catch (const JSONText::Failure&) {
    } catch (const BakeError&) {
    }
    return 0;
}
