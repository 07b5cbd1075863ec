#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "KilnhouseCore/Engine/MediaTools.h"
#include "KilnhouseCore/Records/Database.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
using namespace KilnhouseCore;

namespace {

class DatabaseTests : public ::testing::Test {
  protected:
    void SetUp() override {
        sqlite = MediaTools::tool("sqlite3");
        if (!sqlite)
            GTEST_SKIP() << "sqlite3 is not installed";
    }

    // A database made by the program itself, then given its final name (which may look like an option).
    fs::path database(const std::string& sql, const std::string& name) {
        const fs::path made = folder / "made.db";
        MediaTools::RunOptions options;
        options.timeout = 30;
        const auto result = MediaTools::run(*sqlite, {"-batch", made.string(), sql}, options);
        EXPECT_EQ(result.status, 0) << result.errors;
        fs::rename(made, folder / name);
        return folder / name;
    }

    std::optional<fs::path> sqlite;
    const TestSupport::TemporaryFolder temporary;
    const fs::path folder = temporary.path();
};

const char* const schema = R"(
    CREATE TABLE b(x);
    CREATE TABLE Zed(y INTEGER PRIMARY KEY AUTOINCREMENT);
    CREATE TABLE "q""uote"(z);
    CREATE VIEW a AS SELECT x FROM b;
    CREATE INDEX bx ON b(x);
    CREATE TRIGGER t AFTER INSERT ON b BEGIN SELECT 1; END;
    INSERT INTO Zed DEFAULT VALUES;
)";

} // namespace

TEST_F(DatabaseTests, ListsTablesAndViewsInNameOrder) {
    // sqlite_sequence exists because of AUTOINCREMENT; it, the index and the trigger aren't listed.
    const std::vector<std::string> expected = {"Zed", "a", "b", "q\"uote"};
    for (const std::string name : {"plain.db", "-readonly.db", "odd ?#%&;é name.sqlite"}) {
        const fs::path path = database(schema, name);
        EXPECT_EQ(Database::tables(path), expected) << name;
        const auto cwd = fs::current_path();
        fs::current_path(folder);
        EXPECT_EQ(Database::tables(name), expected) << "relative " << name;
        fs::current_path(cwd);
    }
}

TEST_F(DatabaseTests, AnythingElseGivesNoNames) {
    temporary.write("text.db", "this is not a database, just text that goes on for a while");
    temporary.write("empty.db", "");
    for (const fs::path& path : {folder / "text.db", folder / "empty.db", folder / "missing.db", folder})
        EXPECT_TRUE(Database::tables(path).empty()) << path;
    EXPECT_FALSE(fs::exists(folder / "missing.db")) << "opened read-only, so nothing is created";

    const fs::path path = database(schema, "full.db");
    // Without sqlite3 to ask, no names either.
    const TestSupport::BareMachine machine;
    EXPECT_TRUE(Database::tables(path).empty());
}

TEST_F(DatabaseTests, LeavesTheFileUntouched) {
    const fs::path path = database(schema, "same.db");
    const auto before = fs::last_write_time(path);
    const auto size = fs::file_size(path);
    Database::tables(path);
    EXPECT_EQ(fs::last_write_time(path), before);
    EXPECT_EQ(fs::file_size(path), size);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}
