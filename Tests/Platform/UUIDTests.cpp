/*
 * Draws a thousand identifiers from Platform::uuidString, matching each against an anchored
 * version 4 pattern and inserting it into a set, whose refusal reveals a repeat.
 */
#include <gtest/gtest.h>

#include <set>

#include "Platform/Regex.h"
#include "Platform/UUID.h"

namespace UUIDTestsFile {

TEST(UUIDTests, UpperCaseVersion4AndNeverRepeated) {
    const Platform::Regex shape("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string uuid = Platform::uuidString();
        ASSERT_TRUE(shape.search(uuid)) << uuid;
        ASSERT_TRUE(seen.insert(uuid).second) << uuid;
    }
}

} // namespace UUIDTestsFile
