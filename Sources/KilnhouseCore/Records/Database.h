#pragma once

#include <filesystem>
#include <string>
#include <vector>

// SQLite databases, through the sqlite3 program; a database is never opened in-process.
namespace KilnhouseCore::Database {

// The names of the tables and views, in name order, without SQLite's own tables. Opened read-only;
// empty when the program is missing, the file isn't a database, or anything else fails. Never throws.
std::vector<std::string> tables(const std::filesystem::path& url);

// A read-only SQLite URI naming the file ("file://...?mode=ro"), percent-encoded so no part of the
// name can read as an option or a URI parameter.
std::string readOnlyURI(const std::filesystem::path& absolute);

} // namespace KilnhouseCore::Database
