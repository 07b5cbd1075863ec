#pragma once

// Where the tests find the source tree and the programs built beside them. The values live in one
// generated file, so the test sources compile the same in every clone and the compiler cache reuses them.
namespace BuildPaths {

extern const char* const sourceDir;  // the clone's top folder
extern const char* const fixtures;   // Tests/fixtures
extern const char* const helpers;    // the folder the helper programs are built into
extern const char* const bake;       // the calyxa-bake program

}  // namespace BuildPaths
