/*
 * Checks listing, reading, exporting and creating SQLite databases against real files built by the
 * installed sqlite3 program. The fixture finds that program and skips the test when there is none;
 * database() then builds a file from SQL in the test's temporary folder, and the test hands its
 * path to the Database functions. Exports name their tables by position, counted from 1 in the
 * sorted list Database::tables returns, so the expected positions depend on how that list is
 * ordered. Several tests also compare folder listings, because side files left next to a database
 * count as failures here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "DataTestSupport.h"
#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Data/Table.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/ProcessRunner.h"
#include "KilnhouseCore/Engine/SourceInfo.h"
#include "KilnhouseCore/Records/Database.h"
#include "RecordTestSupport.h"
#include "TestSupport.h"

namespace DatabaseTestsFile {

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using DataTestSupport::json;
using RecordTestSupport::failure;

namespace {

// GoogleTest makes a new fixture object for each test, so the databases and exports of one test
// are never visible to another.
class DatabaseTests : public ::testing::Test {
  protected:
    void SetUp() override {
        sqlite = ProcessRunner::tool("sqlite3");
        // A skip raised in SetUp keeps the test body from running, which is why the helpers below
        // dereference sqlite without checking it.
        if (!sqlite)
            GTEST_SKIP() << "sqlite3 is not installed";
    }

    // A database made by the program itself, then given its final name (which may look like an option).
    fs::path database(const std::string& sql, const std::string& name) {
        // The rename frees the fixed name "made.db" again, so one test can call this several times
        // and each call starts from a new file instead of adding to the last one.
        const fs::path made = folder / "made.db";
        ProcessRunner::RunOptions options;
        options.timeout = 30;
        const auto result = ProcessRunner::run(*sqlite, {"-batch", made.string(), sql}, options);
        // EXPECT rather than ASSERT, because the fatal macros return without a value and so
        // compile only in functions returning void.
        EXPECT_EQ(result.status, 0) << result.errors;
        fs::rename(made, folder / name);
        return folder / name;
    }

    // The program's standard output for one statement on a database.
    std::string query(const fs::path& db, const std::string& sql) {
        const auto result = ProcessRunner::run(*sqlite, {"-batch", db.string(), sql});
        EXPECT_EQ(result.status, 0) << result.errors;
        return TestSupport::text(result.output);
    }

    // Directory iteration has no specified order, so the names are sorted to be comparable with a
    // fixed list. Subfolders show up by name only; their contents aren't visited.
    std::vector<std::string> listing(const fs::path& at) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(at))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::optional<fs::path> sqlite;
    // Must stay declared before folder: members are initialised in declaration order and folder is
    // computed from this one.
    const TestSupport::TemporaryFolder temporary;
    const fs::path folder = temporary.path();
};

// The tables are created in an order that differs from the sorted one, so a list in creation order
// would be noticed. Inside a quoted SQL name a doubled quote stands for one, so the third table is
// called q"uote. The single default row gives Zed the value y = 1, which the export test relies
// on.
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

// The order is by byte, not by alphabet: 'Z' (0x5A) comes before 'a' (0x61), so Zed is first
// although a case-blind sort would put it last.
TEST_F(DatabaseTests, ListsTablesAndViewsInNameOrder) {
    // sqlite_sequence exists because of AUTOINCREMENT; it, the index and the trigger aren't listed.
    const std::vector<std::string> expected = {"Zed", "a", "b", "q\"uote"};
    // A leading dash could be taken for an option, and ?, # and % have a meaning of their own in
    // URI file names; the last name adds a space and a non-ASCII letter.
    for (const std::string name : {"plain.db", "-readonly.db", "odd ?#%&;é name.sqlite"}) {
        const fs::path path = database(schema, name);
        EXPECT_EQ(Database::tables(path), expected) << name;
        // Only with a relative path is the dash really the first character of what is passed. The
        // working directory belongs to the whole process, so it is put back each round; EXPECT_EQ
        // doesn't return on a mismatch, so the restore still runs.
        const auto cwd = fs::current_path();
        fs::current_path(folder);
        EXPECT_EQ(Database::tables(name), expected) << "relative " << name;
        fs::current_path(cwd);
    }
}

// Four inputs that hold no tables: text, a file of zero bytes (which SQLite itself accepts as an
// empty database), a path that doesn't exist, and a folder. Each gives an empty list, not an
// exception.
TEST_F(DatabaseTests, AnythingElseGivesNoNames) {
    temporary.write("text.db", "this is not a database, just text that goes on for a while");
    temporary.write("empty.db", "");
    for (const fs::path& path : {folder / "text.db", folder / "empty.db", folder / "missing.db", folder})
        EXPECT_TRUE(Database::tables(path).empty()) << path;
    EXPECT_FALSE(fs::exists(folder / "missing.db")) << "opened read-only, so nothing is created";

    // Built before BareMachine takes effect. The same schema lists four names in the test above,
    // so an empty result here can't come from the file.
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
    // Only same.db may be there, since made.db was renamed to it. A journal, "-wal" or "-shm" file
    // left behind would make the count 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

namespace {

// Sets just the job and the work folder; everything else keeps its default. The job is held by
// shared pointer, so a test can cancel it even through a const context.
ConversionContext contextIn(const fs::path& work) {
    ConversionContext context;
    context.job = std::make_shared<BakeJob>();
    context.work = work;
    return context;
}

} // namespace

// In a LIKE pattern "_" matches any one character, so filtering with 'sqlite_%' would also drop
// the user's table sqlite3_history. The second name would fall into two entries if the program's
// output were split at line breaks.
TEST_F(DatabaseTests, NamesWithWildcardsAndLineBreaksStayWhole) {
    const fs::path path = database("CREATE TABLE sqlite3_history(a); CREATE TABLE \"line\nbreak\"(b); "
                                   "CREATE TABLE t(c INTEGER PRIMARY KEY AUTOINCREMENT); INSERT INTO t DEFAULT VALUES;",
                                   "names.db");
    EXPECT_EQ(Database::tables(path), (std::vector<std::string>{"line\nbreak", "sqlite3_history", "t"}));
}

TEST_F(DatabaseTests, RowsKeepEveryKindOfValue) {
    const fs::path path = database("CREATE TABLE \"q\"\"t\"(i, r, t, b, n); INSERT INTO \"q\"\"t\" VALUES "
                                   "(42, 19.99, 'it''s', x'89504E47', NULL), (-7, 3.0, '', x'', NULL), "
                                   "(0, 1e-7, 'x', NULL, 2.5e300); CREATE TABLE empty(a);",
                                   "kinds.db");
    const auto job = std::make_shared<BakeJob>();
    // The name is passed as the table has it, with a single quote character; quoting it for SQL is
    // up to rows(). BLOBs come back as hexadecimal text, so x'89504E47' is "89504E47". An empty
    // BLOB and an empty string both become "", while NULL stays null.
    EXPECT_EQ(Database::rows(path, "q\"t", job),
              json(R"([{"i":42,"r":19.99,"t":"it's","b":"89504E47","n":null},)"
                   R"({"i":-7,"r":3.0,"t":"","b":"","n":null},)"
                   R"({"i":0,"r":1e-07,"t":"x","b":null,"n":2.5e+300}])"));
    // A table without rows is a valid result, the empty array; only a table that can't be read is
    // a failure.
    EXPECT_EQ(Database::rows(path, "empty", job), json("[]"));
    EXPECT_EQ(failure([&] { Database::rows(path, "absent", job); }), "The table absent couldn't be read.");
}

TEST_F(DatabaseTests, ShortestReals) {
    // Each text is reduced to the fewest digits that still read back as the same double:
    // 19.989999999999998436 is the long form of the double nearest to 19.99. Whole values keep
    // their ".0" so that they remain reals, and 1e999, which is beyond the range of a double, is
    // returned as it came.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"19.989999999999998436", "19.99"}, {"3.0", "3.0"}, {"12345678901234567168.0", "12345678901234567168.0"}, {"1.5e300", "1.5e+300"},
        {"9.9999999999999995472e-08", "1e-07"}, {"1e999", "1e999"}, {"-0.5", "-0.5"}, {"100.0", "100.0"}};
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(Database::shortestReal(text), expected) << text;
    // Anything after the closing bracket makes the whole text invalid, whereas blank text counts
    // as a result without rows.
    EXPECT_THROW(Database::rowsFromJSON("[{\"a\":1}] x"), JSONText::Failure);
    EXPECT_EQ(Database::rowsFromJSON(" \n"), json("[]"));
}

TEST_F(DatabaseTests, WriteAheadLogDatabasesAreReadWithoutTouchingTheirFolder) {
    const fs::path python = "/usr/bin/python3";
    if (!fs::exists(python))
        GTEST_SKIP() << "python3 is not installed";
    const fs::path source = folder / "source";
    // Turning off wal_autocheckpoint keeps SQLite from moving the log into the main file before
    // both copies are taken.
    fs::create_directories(source);
    // The log is copied while the writer still holds it, so its changes exist only in "-wal".
    const std::string script = R"py(
import shutil, sqlite3, sys
d = sys.argv[1]
c = sqlite3.connect(d + "/live.db")
c.execute("PRAGMA journal_mode=WAL")
c.execute("PRAGMA wal_autocheckpoint=0")
c.execute("CREATE TABLE t(a)")
c.execute("INSERT INTO t VALUES (1), (2)")
c.commit()
shutil.copy(d + "/live.db", d + "/w.db")
shutil.copy(d + "/live.db-wal", d + "/w.db-wal")
c.close()
)py";
    ASSERT_EQ(ProcessRunner::run(python, {"-c", script, source.string()}).status, 0);
    // Closing the last connection folds the log into live.db and deletes its side files, so this
    // one file is all that is left to remove. The copies w.db and w.db-wal were never opened and
    // keep their state.
    fs::remove(source / "live.db");
    // The opposite case: q.db is marked as a write-ahead-log database but has no log beside it.
    // SQLite normally creates "-wal" and "-shm" files when it opens such a database, and the later
    // folder comparison would show them.
    const fs::path quiet = database("PRAGMA journal_mode=WAL; CREATE TABLE q(a); INSERT INTO q VALUES (5);", "q.db");
    fs::rename(quiet, source / "q.db");
    const auto before = listing(source);
    ASSERT_EQ(before, (std::vector<std::string>{"q.db", "w.db", "w.db-wal"}));

    // The table t exists only in the log, so finding it proves that "-wal" was read together with
    // the main file.
    EXPECT_EQ(Database::tables(source / "w.db"), std::vector<std::string>{"t"});
    EXPECT_EQ(Database::tables(source / "q.db"), std::vector<std::string>{"q"});
    // A null job is accepted; the read then simply can't be cancelled.
    EXPECT_EQ(Database::rows(source / "w.db", "t", nullptr), json(R"([{"a":1},{"a":2}])"));
    // Separate from both the source and the target folder, so that anything left over after the
    // export can be told apart from the exported file.
    const fs::path work = folder / "work";
    fs::create_directories(work);
    const SourceInfo info(source / "w.db");
    const std::vector<std::int64_t> positions{1};
    const std::vector<fs::path> targets{folder / "t.csv"};
    Database::exportTables(info, positions, targets, OutputFormat::csv, contextIn(work));
    EXPECT_EQ(TestSupport::readFile(folder / "t.csv"), "a\r\n1\r\n2\r\n");
    EXPECT_EQ(listing(source), before);
    EXPECT_TRUE(fs::is_empty(work)) << "the private copy is removed";
}

TEST_F(DatabaseTests, ExportsTablesAndDumps) {
    const fs::path path = database(schema, "export.db");
    const SourceInfo info(path);
    const auto context = contextIn(folder);
    // The sorted list is Zed, a, b, q"uote, so 1 is Zed and 3 is b. Each position goes with the
    // target at the same index.
    const std::vector<std::int64_t> positions{1, 3};
    const std::vector<fs::path> targets{folder / "zed.json", folder / "b.csv"};
    Database::exportTables(info, positions, targets, OutputFormat::json, context);
    EXPECT_EQ(DataTestSupport::json(TestSupport::readFile(folder / "zed.json")), json(R"([{"y":1}])"));
    EXPECT_EQ(DataTestSupport::json(TestSupport::readFile(folder / "b.csv")), json("[]")) << "any name, the format decides";

    // Positions start at 1, so 0 names no table. The export must fail without leaving a file at
    // the target.
    const std::vector<std::int64_t> zero{0};
    const std::vector<fs::path> one{folder / "never.csv"};
    EXPECT_EQ(failure([&] { Database::exportTables(info, zero, one, OutputFormat::csv, context); }),
              "A table is missing.");
    EXPECT_FALSE(fs::exists(folder / "never.csv"));

    const std::vector<fs::path> dump{folder / "all.sql"};
    // With no positions the SQL format dumps the whole database into the one target.
    Database::exportTables(info, {}, dump, OutputFormat::sql, context);
    const std::string sql = TestSupport::readFile(folder / "all.sql");
    // SQLite creates sqlite_sequence by itself and refuses a CREATE TABLE for it, so a dump clears
    // and refills it instead. Here that part directly follows the last ordinary table.
    EXPECT_NE(sql.find("\"q\"\"uote\"(z);\nDELETE FROM sqlite_sequence;"), std::string::npos) << sql;
    // The same target a second time: an existing file isn't overwritten.
    EXPECT_THROW(Database::exportTables(info, {}, dump, OutputFormat::sql, context), std::exception);

    // Comes last because all the exports above share this job. Both targets already exist by now,
    // yet the cancellation is what gets reported.
    context.job->cancel();
    EXPECT_EQ(failure([&] { Database::exportTables(info, positions, targets, OutputFormat::csv, context); }),
              BakeError::cancelled().what());
}

// A view whose table is gone stops the tables from being listed with their columns in one run: they
// are then listed and read one by one, so the table beside it still exports and the view fails alone.
TEST_F(DatabaseTests, ABrokenViewLeavesTheOtherTablesReadable) {
    // Once gone is dropped the sorted list is a, t: position 1 is the broken view and position 2
    // the readable table.
    const fs::path path =
        database("CREATE TABLE t(a, \"b,c\"); INSERT INTO t VALUES (1, 2.5), (x'0A', 'z'); "
                 "CREATE TABLE gone(x); CREATE VIEW a AS SELECT x FROM gone; DROP TABLE gone;",
                 "broken.db");
    const SourceInfo info(path);
    const auto context = contextIn(folder);
    // Wraps one position and one target as spans of length 1. They point at the lambda's own
    // parameters, which live until the export has returned.
    const auto exportOne = [&](std::int64_t position, const fs::path& target, OutputFormat format) {
        Database::exportTables(info, std::span(&position, 1), std::span(&target, 1), format, context);
        return TestSupport::readFile(target);
    };
    // The BLOB x'0A' is written as the two characters 0A, not as a line feed that would break the
    // row.
    EXPECT_EQ(exportOne(2, folder / "t.csv", OutputFormat::csv), "a,\"b,c\"\r\n1,2.5\r\n0A,z\r\n");
    EXPECT_EQ(json(exportOne(2, folder / "t.json", OutputFormat::json)),
              json(R"([{"a":1,"b,c":2.5},{"a":"0A","b,c":"z"}])"));
    EXPECT_EQ(failure([&] { exportOne(1, folder / "a.csv", OutputFormat::csv); }),
              "The table a couldn't be read.");
}

// Generated columns are data the table shows, stored or not; a full-text table's hidden columns aren't.
TEST_F(DatabaseTests, GeneratedColumnsAreExported) {
    // Column b is computed on reading and c is stored. SQLite reports both as hidden columns in
    // table_xinfo, as it does the extra columns of an FTS5 table (one named like the table, and
    // rank), so leaving out everything hidden would lose b and c.
    const fs::path path = database("CREATE TABLE t(a, b AS (a * 2), c AS (a || 'x') STORED); "
                                   "INSERT INTO t(a) VALUES (1), (2); "
                                   "CREATE VIRTUAL TABLE f USING fts5(body); INSERT INTO f VALUES ('words');",
                                   "generated.db");
    const auto job = std::make_shared<BakeJob>();
    EXPECT_EQ(Database::rows(path, "t", job), json(R"([{"a":1,"b":2,"c":"1x"},{"a":2,"b":4,"c":"2x"}])"));
    EXPECT_EQ(Database::rows(path, "f", job), json(R"([{"body":"words"}])"));
    const SourceInfo info(path);
    const auto context = contextIn(folder);
    const std::vector<std::string> tables = Database::tables(path);
    // FTS5 keeps side tables of its own in the database, so the place of t is looked up instead of
    // being written as a number.
    const std::int64_t position = std::ranges::find(tables, "t") - tables.begin() + 1; // counted from 1
    const fs::path target = folder / "t.csv";
    Database::exportTables(info, std::span(&position, 1), std::span(&target, 1), OutputFormat::csv, context);
    EXPECT_EQ(TestSupport::readFile(target), "a,b,c\r\n1,2,1x\r\n2,4,2x\r\n");
}

// CSV and TSV hold what the rows read as JSON give the table writer, for every kind of value: reals
// to their shortest text (and the infinities as the JSON form spells them), BLOBs as hexadecimal
// (also eight-byte ones), text with quotes, separators and line breaks, names that need quoting.
TEST_F(DatabaseTests, TableTextMatchesTheRowsValue) {
    const fs::path path = database(R"(
        CREATE TABLE "mixed ""kinds"""("n", "it's", "line
break", "a,b", "tab	x");
        INSERT INTO "mixed ""kinds""" VALUES
            (0.1, 0.1 + 0.2, 19.99, 1e20, 1e-7),
            (5e-324, 1.7976931348623157e308, -0.0, 3.0, 123456789012345678.0),
            (9e999, -9e999, 2.5e-300, 100.0, -1.5),
            (0, -9223372036854775808, 9223372036854775807, 42, -7),
            ('it''s', 'a,b "c"', 'x' || char(10) || 'y', char(13, 10) || 'z' || char(9), '  padded  '),
            ('', NULL, 'NULL', 'X''00''', '1.50'),
            ('é日本', char(1) || 'ctl', CAST(x'80ff41' AS TEXT), 'a' || char(0) || 'b', ''''''),
            (x'89504E47', x'', x'3FB999999999999A', NULL, 'last');
        CREATE TABLE unused(a, b);
    )", "kinds.db");
    const SourceInfo info(path);
    const auto context = contextIn(folder);
    const auto exportOne = [&](std::int64_t position, const fs::path& target, OutputFormat format) {
        Database::exportTables(info, std::span(&position, 1), std::span(&target, 1), format, context);
        return TestSupport::readFile(target);
    };
    // The reference result: the rows as JSON values, put through the general table writer. The
    // exported text has to match it byte for byte.
    const DataValue rows = Database::rows(path, "mixed \"kinds\"", context.job);
    const std::string csv = exportOne(1, folder / "mixed.csv", OutputFormat::csv);
    EXPECT_EQ(csv, Table::write(rows, ","));
    EXPECT_EQ(exportOne(1, folder / "mixed.tsv", OutputFormat::tsv), Table::write(rows, "\t"));
    // An empty array carries no column names, so the table without rows can't show its a and b
    // either.
    EXPECT_EQ(exportOne(2, folder / "unused.csv", OutputFormat::csv), Table::write(DataValue::array(), ","));
    // The comparisons above would miss an error that both ways share, so some pieces are pinned as
    // text. 0.1 + 0.2 keeps all the digits it needs, -0.0 comes out as 0.0, 9e999 as 1e999, and
    // NULL as an empty cell.
    for (const char* expected :
         {"n,it's,\"line\nbreak\",\"a,b\",tab\tx\r\n", "\r\n0.1,0.30000000000000004,19.99,1e+20,1e-07\r\n",
          "\r\n1e999,-1e999,2.5e-300,100.0,-1.5\r\n", ",0.0,3.0,", ",3FB999999999999A,,last\r\n"})
        EXPECT_NE(csv.find(expected), std::string::npos) << expected << "\n" << csv;
}

TEST_F(DatabaseTests, ScriptQuotesNamesAndValues) {
    // SQLite ignores case in column names, so "ID" clashes with "id" and becomes "ID 2". The later
    // "id 2" then clashes with that name and becomes "id 2 2".
    const DataValue value = json(R"([{"id":42,"ID":-3.5,"it's":"O'Brien","e":1e3,"id 2":true},)"
                                 R"({"id":"","ID":null,"it's":false}])");
    // Numbers carry their source text, and it goes into the script bare only in forms SQLite reads
    // as a finite number, such as "1." or "+2". The others, such as "inf", "0x1p3" or "1e999", are
    // quoted as text. The "n" prefix keeps the column names distinct.
    DataValue odd = json(R"([{"v":1}])");
    auto& cells = odd.items()[0].members();
    for (const char* text : {"", " 1", "0x1p3", "inf", "nan", "1e999", "1.", ".5", "+2", "-0"})
        cells.emplace_back(DataValue::Key(std::string("n") + text), DataValue::number(text));
    const std::string script = Database::createScript(value, "a\"b");
    // The second record has no "e" and no "id 2", which gives '' for both, while its explicit null
    // gives NULL. Booleans are stored as 1 and 0.
    EXPECT_EQ(script, "BEGIN;\nCREATE TABLE \"a\"\"b\" (\"id\", \"ID 2\", \"it's\", \"e\", \"id 2 2\");\n"
                      "INSERT INTO \"a\"\"b\" VALUES (42, -3.5, 'O''Brien', 1e3, 1);\n"
                      "INSERT INTO \"a\"\"b\" VALUES ('', NULL, 0, '', '');\nCOMMIT;\n");
    EXPECT_NE(Database::createScript(odd, "t").find(
                  "VALUES (1, '', ' 1', '0x1p3', 'inf', 'nan', '1e999', 1., .5, +2, -0);"),
              std::string::npos)
        << Database::createScript(odd, "t");
    // SQLite reserves names that begin with "sqlite_", so an underscore is put in front.
    EXPECT_NE(Database::createScript(value, "sqlite_stats").find("CREATE TABLE \"_sqlite_stats\""),
              std::string::npos);
    // A table needs at least one column, and two empty rows supply none.
    EXPECT_EQ(failure([] { Database::createScript(json(R"([[],[]])"), "t"); }), "There are no columns to store.");
}

TEST_F(DatabaseTests, CreatesDatabasesTheProgramAgreesWith) {
    // Apostrophes in both the folder and the file name show whether the path survives any quoting
    // on its way to the program.
    const fs::path into = folder / "it's here";
    fs::create_directories(into);
    const fs::path made = into / "o'db.sqlite";
    const DataValue value = json(R"([{"n":7,"r":2.5,"s":"x'y","b":true,"z":null,"q":"0x1p3","ID":1,"id":2}])");
    Database::create(value, "sqlite_people", made, nullptr);
    EXPECT_EQ(listing(into), std::vector<std::string>{"o'db.sqlite"}) << "no script or side file remains";
    EXPECT_EQ(query(made, "PRAGMA integrity_check;"), "ok\n");
    // The columns are declared without a type, so SQLite converts nothing and typeof shows how
    // each value was written. The text "0x1p3" must stay text, and the clash of "ID" with "id"
    // moves the value 2 to "id 2".
    EXPECT_EQ(query(made, "SELECT typeof(n), typeof(r), typeof(s), typeof(b), typeof(z), typeof(q), \"id 2\" "
                          "FROM \"_sqlite_people\";"),
              "integer|real|text|integer|null|text|2\n");
    const std::string dump = query(made, ".dump");
    // Feeds the dump back through standard input into a database in memory; a statement the
    // program rejects would show in the exit status.
    const auto replay = ProcessRunner::run(*sqlite, {"-batch", ":memory:"}, [&] {
        ProcessRunner::RunOptions options;
        options.stdinData = std::vector<std::uint8_t>(dump.begin(), dump.end());
        return options;
    }());
    EXPECT_EQ(replay.status, 0) << replay.errors;
    EXPECT_THROW(Database::create(value, "t", made, nullptr), std::exception) << "an existing file stays";
}

TEST_F(DatabaseTests, AFailedCreateLeavesNothing) {
    const TestSupport::TemporaryFolder helpers;
    // The script saves its input to its sixth argument before it fails, so there is a partly made
    // file to clean up. It depends on the order of the arguments Database::create passes; if that
    // changes, "$6" has to change too.
    helpers.addProgram("sqlite3", "#!/bin/sh\ncat > \"$6\"\necho 'Error: near line 1: disk on fire' >&2\nexit 1\n");
    const TestSupport::ScopedVariable variable("KILNHOUSE_HELPERS", helpers.path().string());
    const fs::path made = folder / "x.sqlite";
    EXPECT_EQ(failure([&] { Database::create(json(R"([{"a":1}])"), "x", made, nullptr); }),
              "Couldn't create the database. Error: near line 1: disk on fire\n");
    EXPECT_FALSE(fs::exists(made));
    // Checking x.sqlite alone would overlook a leftover under some temporary name. The helper
    // script lives in a folder of its own so that this one can be expected empty.
    EXPECT_EQ(listing(folder), std::vector<std::string>{});
}

} // namespace DatabaseTestsFile
