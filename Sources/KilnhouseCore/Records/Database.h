#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "KilnhouseCore/Data/DataValue.h"
#include "KilnhouseCore/Engine/OutputFormat.h"

namespace KilnhouseCore {
class BakeJob;
struct ConversionContext;
struct SourceInfo;
} // namespace KilnhouseCore

// SQLite databases, through the sqlite3 program; a database is never opened in-process, so a hostile
// or damaged one can only stall or crash a child that is time-limited and killed on cancel. Every run
// is "-safe" (no file functions, ATTACH or dot commands that reach files) and reads no start-up file.
// A source database is read without writing anything beside it: as immutable when no write-ahead log
// sits next to it, else from a private copy of the database and its log.
namespace KilnhouseCore::Database {

// The names of the tables and views, in name order, without SQLite's own tables. Empty when the
// program is missing, the file isn't a database, or anything else fails. Never throws.
std::vector<std::string> tables(const std::filesystem::path& path);

// One table's rows, an array of objects with the keys in column order: integers and text as they
// are, reals as their shortest round-trip text, BLOBs as hexadecimal text, NULL as null.
DataValue rows(const std::filesystem::path& path, std::string_view table,
               const std::shared_ptr<BakeJob>& job);

// The tables at the 1-based `positions` of tables() written in `format`, one to each target, or with
// the format sql the whole database as its SQL dump into the first target. Throws BakeError.
void exportTables(const SourceInfo& source, std::span<const std::int64_t> positions,
                  std::span<const std::filesystem::path> targets, OutputFormat format,
                  const ConversionContext& context);

// A new database at `path` holding the value as the one table `table`. The script goes to the program
// on its standard input; a failed run leaves no file behind. Throws BakeError.
void create(const DataValue& value, std::string_view table, const std::filesystem::path& path,
            const std::shared_ptr<BakeJob>& job);

// The statements create() runs, from BEGIN to COMMIT.
std::string createScript(const DataValue& value, std::string_view table);

// A source database opened for reading without writing anything beside it. Opening a database read-only
// still makes "-shm" and "-wal" files beside it when it uses a write-ahead log; as immutable nothing is
// written, and that is safe only while no log holds changes. With a log beside it, the database and its
// log are read from a private copy instead, in `copies` or else a fresh temporary folder removed again.
class Readable {
  public:
    Readable(const std::filesystem::path& path, std::optional<std::filesystem::path> copies);
    Readable(const Readable&) = delete;
    Readable& operator=(const Readable&) = delete;
    ~Readable();

    // The URI to hand the program.
    const std::string& uri() const { return uri_; }
    // The program's arguments for one statement or dot command: no user start-up file, so its
    // settings can't change the output form; safe mode; read-only.
    std::vector<std::string> arguments(std::string_view mode, std::string command) const;

  private:
    std::string uri_;
    std::filesystem::path folder_;
};

// A read-only SQLite URI naming the file ("file://...?mode=ro"), percent-encoded so no part of the
// name can read as an option or a URI parameter.
std::string readOnlyURI(const std::filesystem::path& absolute);

// The shortest text that reads back as the same double, keeping ".0" on integral values; the text
// unchanged when it is no finite number.
std::string shortestReal(std::string_view text);

// Rows from the program's JSON output: parsed, and every real written as shortestReal. Throws
// JSONText::Failure.
DataValue rowsFromJSON(std::string_view output);

} // namespace KilnhouseCore::Database
