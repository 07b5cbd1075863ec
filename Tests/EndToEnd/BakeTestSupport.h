#pragma once

// What the end-to-end suites share: calyxa-bake run without a shell, from a fixture whose temporary
// folder also stands in for the user's data folder, so exports never land in the real one.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "BuildPaths.h"

namespace BakeTestSupport {

// Runs calyxa-bake with the arguments (in the working folder `directory` when one is given) and
// collects both outputs.
inline TestSupport::Outcome bake(const std::vector<std::string>& arguments,
                                 const std::filesystem::path& directory = {}) {
    std::vector<std::string> command = {BuildPaths::bake};
    if (!directory.empty())
        command = {"/usr/bin/env", "--chdir=" + directory.string(), BuildPaths::bake};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return TestSupport::capture(command);
}

// A box of 12 triangles, as OBJ, for the model suites.
inline constexpr const char* objBox =
    "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0 0 2\nv 1 0 2\nv 1 1 2\nv 0 1 2\n"
    "f 1 3 2\nf 1 4 3\nf 5 6 7\nf 5 7 8\nf 1 2 6\nf 1 6 5\nf 2 3 7\nf 2 7 6\n"
    "f 3 4 8\nf 3 8 7\nf 4 1 5\nf 4 5 8\n";

// The faces line ("Faces:  12") assimp prints after reading the file; all it printed when there is none.
inline std::string assimpFaces(const std::filesystem::path& file) {
    const std::string info = TestSupport::capture({"/usr/bin/assimp", "info", file.string()}).out;
    const auto at = info.find("Faces:");
    return at == std::string::npos ? info : info.substr(at, info.find('\n', at) - at);
}

class BakeTest : public ::testing::Test {
  protected:
    static TestSupport::Outcome run(const std::vector<std::string>& arguments) { return bake(arguments); }

    // Converts one file and returns the first saved file's path; a failure is reported in the test.
    static std::filesystem::path convert(const std::filesystem::path& source, const std::string& format) {
        const TestSupport::Outcome outcome = run({"convert", "--format", format, source.string()});
        EXPECT_EQ(outcome.status, 0) << source << " " << format << ": " << outcome.err;
        return outcome.out.substr(0, outcome.out.find('\n'));
    }

    TestSupport::TemporaryFolder folder;
    TestSupport::ScopedVariable dataHome{"XDG_DATA_HOME", (folder / "data").string()};
};

} // namespace BakeTestSupport
