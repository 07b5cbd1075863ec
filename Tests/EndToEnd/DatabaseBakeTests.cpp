/*
 * Takes a SQLite database to CSV and JSON to a SQLite database through the command-line program,
 * with the sqlite3 shell as an independent second party. The shell builds the database for one
 * test and queries the finished one in the other. The program prints the saved paths one to a
 * line; saved turns them into a list, and everything lists a folder so that stray files show up.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "BakeTestSupport.h"
#include "TestSupport.h"

namespace DatabaseBakeTestsFile {

namespace fs = std::filesystem;
using TestSupport::Outcome;

namespace {

const fs::path sqlite = "/usr/bin/sqlite3";

class DatabaseBake : public BakeTestSupport::BakeTest {
  protected:
    void SetUp() override {
        if (!fs::exists(sqlite))
            GTEST_SKIP() << "sqlite3 is not installed";
    }
    // Splits the printed output at newlines, so "a.csv\nb.csv\n" gives two paths. Text after the
    // last newline is dropped.
    std::vector<std::string> saved(const Outcome& done) {
        std::vector<std::string> paths;
        std::string line;
        for (const char c : done.out) {
            if (c != '\n') {
                line += c;
                continue;
            }
            paths.push_back(line);
            line.clear();
        }
        return paths;
    }
    // Paths are relative and sorted because directory iteration has no fixed order; two listings
    // of an unchanged folder then compare equal.
    std::vector<std::string> everything(const fs::path& at) {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(at))
            names.push_back(fs::relative(entry.path(), at).string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(DatabaseBake, EveryTableAndViewBecomesACSVFile) {
    const fs::path source = folder / "shop" / "shop.db";
    fs::create_directories(source.parent_path());
    ASSERT_TRUE(TestSupport::run(
        {sqlite.string(), source.string(),
         "PRAGMA journal_mode=WAL; CREATE TABLE items(id INTEGER, name TEXT, price REAL, photo BLOB);"
         "INSERT INTO items VALUES (1, 'Tea', 19.99, x'89504E47'), (2, 'Cup', 3.0, NULL);"
         "CREATE TABLE sqlite3_history(line); INSERT INTO sqlite3_history VALUES ('x');"
         "CREATE TABLE customers(name); CREATE TABLE orders(item, qty);"
         "CREATE VIEW cheap AS SELECT name FROM items WHERE price < 5;"}));
    // Taken after the shell has exited. A reader of a WAL database can create -wal and -shm files
    // beside it, and the comparison at the end of the test would show any left behind.
    const auto before = everything(source.parent_path());
    const Outcome inspect = run({"inspect", source.string()});
    // The count of 5 is four tables, sqlite3_history among them, plus the view cheap.
    EXPECT_EQ(inspect.out, "database\tSQLite · 5 tables\t\n") << inspect.err;

    const fs::path root = folder / "out";
    const Outcome done = run({"convert", "--format", "csv", "--managed", root.string(), source.string()});
    ASSERT_EQ(done.status, 0) << done.err;
    std::vector<std::string> names;
    for (const std::string& path : saved(done))
        names.push_back(fs::path(path).filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"shop - cheap.csv", "shop - customers.csv", "shop - items.csv",
                                               "shop - orders.csv", "shop - sqlite3_history.csv"}));
    for (const std::string& path : saved(done))
        if (path.ends_with("items.csv")) {
            // The blob comes out as hexadecimal digits, NULL as an empty field, 3.0 keeps its
            // decimal, and lines end in CRLF.
            EXPECT_EQ(TestSupport::readFile(path), "id,name,price,photo\r\n1,Tea,19.99,89504E47\r\n2,Cup,3.0,\r\n");
        }
    EXPECT_EQ(everything(source.parent_path()), before) << "nothing is written beside the database";
}

TEST_F(DatabaseBake, JSONBecomesADatabaseInAFolderWithAnApostrophe) {
    // SQLite compares column names without regard to case, so id and ID can't both be columns. The
    // query below expects the second one as "ID 2".
    const fs::path source = folder.write("people.json", R"([{"name":"O'Brien","age":41,"id":1,"ID":"x"},)"
                                                        R"({"name":"Zoë","age":2.5,"id":2,"ID":null}])");
    const fs::path root = folder / "Ann's exports";
    const Outcome done = run({"convert", "--format", "sqlite", "--managed", root.string(), source.string()});
    ASSERT_EQ(done.status, 0) << done.err;
    const auto paths = saved(done);
    ASSERT_EQ(paths.size(), 1u);
    const Outcome rows = TestSupport::capture({sqlite.string(), "-batch", paths[0],
                                               "SELECT name, typeof(age), \"ID 2\" FROM people ORDER BY id;"});
    EXPECT_EQ(rows.out, "O'Brien|integer|x\nZoë|real|\n") << rows.err;
    for (const std::string& name : everything(root))
        EXPECT_FALSE(name.ends_with(".sql")) << name;
}

} // namespace

} // namespace DatabaseBakeTestsFile
