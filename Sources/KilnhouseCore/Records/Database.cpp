#include "KilnhouseCore/Records/Database.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "KilnhouseCore/Data/DataConverter.h"
#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Data/NumberText.h"
#include "KilnhouseCore/Data/Table.h"
#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/ProcessRunner.h"
#include "KilnhouseCore/Engine/SourceInfo.h"
#include "Platform/Graphemes.h"
#include "Platform/HexDigits.h"
#include "Platform/NewFile.h"
#include "Platform/Text.h"
#include "Platform/UTF8.h"

namespace fs = std::filesystem;

namespace KilnhouseCore::Database {
namespace {

constexpr double listTimeout = 15;
constexpr std::size_t listOutputLimit = 4'194'304;
constexpr std::size_t rowsOutputLimit = 536'870'912;
constexpr std::size_t dumpOutputLimit = 2'147'483'648;
constexpr std::size_t createOutputLimit = 536'870'912;

// A run that lists the schema: small output, and a time-out for a schema that won't compile.
ProcessRunner::RunOptions listing() {
    ProcessRunner::RunOptions options;
    options.timeout = listTimeout;
    options.outputLimit = listOutputLimit;
    return options;
}

fs::path program() {
    if (auto found = ProcessRunner::tool("sqlite3"))
        return *found;
    throw BakeError::document("The sqlite3 program isn't installed on this computer.");
}

std::string identifier(std::string_view name) {
    std::string out = "\"";
    for (const char c : name)
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

std::string literal(std::string_view text) {
    std::string out = "'";
    out.reserve(text.size() + 2);
    for (const char c : text) {
        out += c;
        if (c == '\'')
            out += '\'';
    }
    return out + "'";
}

std::string_view textOf(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::vector<std::string> tableNames(const Readable& database) {
    try {
        const ProcessRunner::RunOptions options = listing();
        // "_" is a wildcard of LIKE, so it is escaped; JSON keeps names with line breaks whole.
        const auto result = ProcessRunner::run(
            program(),
            database.arguments("-json", "SELECT name FROM sqlite_schema WHERE type IN ('table','view') AND "
                                        "name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name;"),
            options);
        if (result.status != 0)
            return {};
        const std::string text = Platform::lossyUTF8(textOf(result.output));
        if (Platform::trimmedWithBreaks(text).empty())
            return {};
        const DataValue list = JSONText(text).parse();
        if (!list.isArray())
            return {};
        std::vector<std::string> names;
        for (const DataValue& row : list.items())
            if (const DataValue* name = row.find("name"); name && name->isString())
                names.emplace_back(name->text());
        return names;
    } catch (const std::exception&) {
        return {};
    }
}

// The table's column names, generated ones included (as a SELECT * gives them), but not a virtual
// table's hidden ones; empty when they can't be read.
std::vector<std::string> columnNames(const Readable& database, std::string_view table,
                                     const std::shared_ptr<BakeJob>& job) {
    ProcessRunner::RunOptions options;
    options.job = job;
    options.outputLimit = listOutputLimit;
    const auto result = ProcessRunner::run(
        program(),
        database.arguments("-json", "SELECT name FROM pragma_table_xinfo(" + literal(table) +
                                        ") WHERE hidden <> 1 ORDER BY cid;"),
        options);
    std::vector<std::string> names;
    const std::string text = Platform::lossyUTF8(textOf(result.output));
    if (result.status != 0 || Platform::trimmedWithBreaks(text).empty())
        return names;
    try {
        const DataValue list = JSONText(text).parse();
        if (list.isArray())
            for (const DataValue& row : list.items())
                if (const DataValue* name = row.find("name"); name && name->isString())
                    names.emplace_back(name->text());
    } catch (const JSONText::Failure&) {
        names.clear();
    }
    return names;
}

// The tables and views in name order, each with its column names, or nothing when they can't be
// listed in one run (a view that no longer compiles, a module the program lacks): starting the
// program costs more than a small table, so one run lists them all. The query is the one of
// tableNames and columnNames, joined.
struct Listed {
    std::string name;
    std::vector<std::string> columns;
};
std::optional<std::vector<Listed>> tablesWithColumns(const Readable& database) {
    try {
        const ProcessRunner::RunOptions options = listing();
        // The schema's rowid tells apart entries of one name in a damaged schema, as two names.
        const auto result = ProcessRunner::run(
            program(),
            database.arguments(
                "-json", "SELECT m.rowid AS r, m.name AS t, p.name AS c FROM sqlite_schema AS m "
                         "LEFT JOIN pragma_table_xinfo(m.name) AS p ON p.hidden <> 1 "
                         "WHERE m.type IN ('table','view') "
                         "AND m.name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY m.name, m.rowid, p.cid;"),
            options);
        if (result.status != 0)
            return std::nullopt;
        const std::string text = Platform::lossyUTF8(textOf(result.output));
        if (Platform::trimmedWithBreaks(text).empty())
            return std::vector<Listed>();
        const DataValue list = JSONText(text).parse();
        if (!list.isArray())
            return std::nullopt;
        std::vector<Listed> tables;
        std::optional<std::string_view> entry;
        for (const DataValue& row : list.items()) {
            const DataValue* rowid = row.find("r");
            const DataValue* name = row.find("t");
            const DataValue* column = row.find("c");
            if (!rowid || !rowid->isNumber() || !name || !name->isString() || !column)
                return std::nullopt;
            if (entry != rowid->text()) {
                entry = rowid->text();
                tables.push_back({std::string(name->text()), {}});
            }
            if (column->isString())
                tables.back().columns.emplace_back(column->text());
            else if (!column->isNull())
                return std::nullopt;
        }
        return tables;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The SELECT statement of a table. BLOBs are selected as hexadecimal text: the program would print
// their raw bytes.
std::string selectStatement(const std::vector<std::string>& columns, std::string_view table) {
    std::string select = "SELECT ";
    for (std::size_t c = 0; c < columns.size(); ++c) {
        const std::string column = identifier(columns[c]);
        if (c > 0)
            select += ", ";
        select += "CASE WHEN typeof(" + column + ")='blob' THEN hex(" + column + ") ELSE " + column + " END AS " +
                  column;
    }
    if (columns.empty())
        select += "*";
    return select + " FROM " + identifier(table) + ";";
}

// The program prints reals with 20 significant digits (19.99 as 19.989999999999998436); integers never
// hold a point or an exponent.
void shortenReals(DataValue& row) {
    if (!row.isObject())
        return;
    for (auto& [key, cell] : row.members())
        if (cell.isNumber() && cell.text().find_first_of(".eE") != std::string_view::npos)
            cell = DataValue::number(shortestReal(cell.text()));
}

DataValue tableRows(const Readable& database, std::string_view table, const std::vector<std::string>& columns,
                    const std::shared_ptr<BakeJob>& job) {
    ProcessRunner::RunOptions options;
    options.job = job;
    options.outputLimit = rowsOutputLimit;
    const auto result =
        ProcessRunner::run(program(), database.arguments("-json", selectStatement(columns, table)), options);
    if (result.status != 0)
        throw BakeError::document("The table " + std::string(table) + " couldn't be read.");
    // The JSON reader replaces ill-formed UTF-8 itself, so the output is not copied first.
    return rowsFromJSON(textOf(result.output));
}

// The shortest text that reads back as the value, keeping ".0" on integral values, in `buffer`; the
// infinities as the program's JSON form spells them.
using RealBuffer = std::array<char, 40>;
std::string_view realText(double value, RealBuffer& buffer) {
    if (std::isinf(value))
        return value > 0 ? "1e999" : "-1e999";
    char* end = std::to_chars(buffer.data(), buffer.data() + buffer.size() - 2, value).ptr;
    if (std::isfinite(value) && std::find_if(buffer.data(), end, [](char c) { return c == '.' || c == 'e'; }) == end) {
        *end++ = '.';
        *end++ = '0';
    }
    return {buffer.data(), static_cast<std::size_t>(end - buffer.data())};
}

// A table's SELECT for the quote form of the output: BLOBs as hexadecimal text, as in every other
// export, and reals as their eight bytes (a BLOB, which nothing else now is), so that the program
// needn't print 20 digits of each only for them to be read back and shortened.
std::string exactSelect(const std::vector<std::string>& columns, std::string_view table) {
    std::string select = "SELECT ";
    for (std::size_t c = 0; c < columns.size(); ++c) {
        const std::string column = identifier(columns[c]);
        if (c > 0)
            select += ", ";
        select += "CASE typeof(" + column + ") WHEN 'real' THEN ieee754_to_blob(" + column + ") WHEN 'blob' THEN hex(" +
                  column + ") ELSE " + column + " END AS " + column;
    }
    return select + " FROM " + identifier(table) + ";";
}

// The program's quote form, as it arrives, written as CSV or TSV exactly as the table writer writes
// the rows of the JSON form: the header's names, then per value 'text' (quotes doubled, line breaks
// kept), an integer, NULL (an empty cell) or X'…' (a real's bytes); values are separated by commas and
// rows end with a line feed. Text is decoded as UTF-8 with ill-formed bytes replaced, as the JSON
// form's lines were. Values go straight into the output, handed to the file a piece at a time.
class QuotedRows {
  public:
    QuotedRows(std::string_view separator, Platform::NewFile& file, std::string_view table)
        : separator_(separator), file_(file), table_(table) {
        out_.reserve(piece + 4096);
    }

    void take(std::span<const std::uint8_t> bytes) {
        const char* at = reinterpret_cast<const char*>(bytes.data());
        const char* const end = at + bytes.size();
        while (at < end) {
            switch (state_) {
            case State::rowStart:
                if (*at == '\n') {
                    ++at;
                    break;
                }
                [[fallthrough]];
            case State::value:
                at = value(at, end);
                break;
            case State::text: {
                const auto* quote = static_cast<const char*>(std::memchr(at, '\'', static_cast<std::size_t>(end - at)));
                text_.append(at, quote ? quote : end);
                at = quote ? quote + 1 : end;
                if (quote)
                    state_ = State::quote;
                break;
            }
            case State::quote: // a quote inside text: doubled, or the end of the value
                if (*at == '\'') {
                    text_ += '\'';
                    state_ = State::text;
                    ++at;
                } else {
                    textCell(text_);
                }
                break;
            case State::token: {
                const char* stop = at;
                while (stop < end && *stop != ',' && *stop != '\n')
                    ++stop;
                token_.append(at, stop);
                at = stop;
                if (stop < end)
                    tokenCell(token_);
                break;
            }
            case State::separator:
                if (*at == ',')
                    state_ = State::value;
                else if (*at == '\n')
                    endRow();
                else
                    malformed();
                ++at;
                break;
            }
        }
    }

    // Whether a header arrived: the program prints none for a table without rows.
    bool started() const { return columns_ > 0; }

    void finish() {
        if (state_ != State::rowStart)
            malformed();
        file_.write(out_);
        out_.clear();
    }

  private:
    static constexpr std::size_t piece = 1 << 18;
    enum class State { rowStart, value, text, quote, token, separator };

    [[noreturn]] void malformed() const {
        throw BakeError::document("The table " + std::string(table_) + " couldn't be read.");
    }

    // A value starting at `at`; most lie whole within the bytes at hand and are taken without a copy.
    const char* value(const char* at, const char* end) {
        if (*at == '\'') {
            const char* close = at + 1;
            while (close < end && *close != '\'')
                ++close;
            if (close + 1 < end && close[1] != '\'') {
                textCell({at + 1, static_cast<std::size_t>(close - at - 1)});
                return close + 1;
            }
            text_.clear();
            state_ = State::text;
            return at + 1;
        }
        const char* stop = at;
        while (stop < end && *stop != ',' && *stop != '\n')
            ++stop;
        if (stop < end) {
            tokenCell({at, static_cast<std::size_t>(stop - at)});
            return stop;
        }
        token_.assign(at, stop);
        state_ = State::token;
        return stop;
    }

    void textCell(std::string_view text) {
        if (Platform::isValidUTF8(text))
            cell(text);
        else
            cell(Platform::lossyUTF8(text));
        state_ = State::separator;
    }

    void tokenCell(std::string_view token) {
        if (token == "NULL")
            cell({});
        else if (token.starts_with("X'"))
            numberCell(realText(bitsValue(token) + 0.0, real_)); // the program prints a negative zero as 0.0
        else if (isInteger(token))
            numberCell(token);
        else
            malformed();
        state_ = State::separator;
    }

    static bool isInteger(std::string_view token) {
        return !token.empty() && std::all_of(token.begin(), token.end(),
                                             [](char c) { return c == '-' || (c >= '0' && c <= '9'); });
    }

    double bitsValue(std::string_view token) const {
        if (token.size() != 19 || token.back() != '\'')
            malformed();
        std::uint64_t bits = 0;
        for (const char c : token.substr(2, 16)) {
            const int digit = Platform::hexDigitValue(c);
            if (digit < 0)
                malformed();
            bits = bits << 4 | static_cast<std::uint64_t>(digit);
        }
        return std::bit_cast<double>(bits);
    }

    void cell(std::string_view text) {
        if (cells_++ > 0)
            out_ += separator_;
        Table::appendCell(out_, text, separator_);
    }

    // Digits, signs, points and exponents never need quotes: the separator is a comma or a tab.
    void numberCell(std::string_view text) {
        if (cells_++ > 0)
            out_ += separator_;
        out_ += text;
    }

    void endRow() {
        if (columns_ == 0)
            columns_ = cells_;
        else if (cells_ != columns_)
            malformed();
        cells_ = 0;
        state_ = State::rowStart;
        out_ += "\r\n";
        if (out_.size() >= piece) {
            file_.write(out_);
            out_.clear();
        }
    }

    std::string_view separator_;
    Platform::NewFile& file_;
    std::string_view table_;
    std::string out_;
    std::string text_;
    std::string token_;
    RealBuffer real_;
    State state_ = State::rowStart;
    std::size_t cells_ = 0;
    std::size_t columns_ = 0;
};

// A table written to CSV or TSV text as the program prints it, so a large table is never held.
void writeTableText(const Readable& database, std::string_view table, const std::vector<std::string>& columns,
                    std::string_view separator, const fs::path& target, const std::shared_ptr<BakeJob>& job) {
    if (columns.empty()) {
        // Without the names the values can't be selected one by one: the table's rows as a value.
        Platform::NewFile file(target);
        file.write(Table::write(tableRows(database, table, columns, job), separator));
        file.finish();
        return;
    }
    Platform::NewFile file(target);
    QuotedRows rows(separator, file, table);
    ProcessRunner::RunOptions options;
    options.job = job;
    options.onOutput = [&](std::span<const std::uint8_t> bytes) { rows.take(bytes); };
    std::vector<std::string> arguments = database.arguments("-quote", exactSelect(columns, table));
    arguments.insert(arguments.end() - 2, "-header");
    const auto result = ProcessRunner::run(program(), arguments, options);
    if (result.status != 0)
        throw BakeError::document("The table " + std::string(table) + " couldn't be read.");
    if (rows.started())
        rows.finish();
    else
        file.write(Table::write(DataValue::array(), separator));
    file.finish();
}

std::optional<fs::path> copiesFolder(const ConversionContext& context) {
    if (context.work.empty())
        return std::nullopt;
    return context.scratch("database");
}

// Digits, an optional point and fraction, an optional exponent: what SQL reads as a numeric literal
// (an optional sign before it is an operator).
bool isSQLNumber(std::string_view text) {
    std::size_t i = 0;
    auto digits = [&] {
        const std::size_t from = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            ++i;
        return i - from;
    };
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    std::size_t mantissa = digits();
    if (i < text.size() && text[i] == '.') {
        ++i;
        mantissa += digits();
    }
    if (mantissa == 0)
        return false;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        if (digits() == 0)
            return false;
    }
    return i == text.size();
}

bool isFinite(std::string_view text) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    return NumberText::finiteValue(text).has_value();
}

void appendValue(std::string& out, const DataValue& value) {
    switch (value.kind()) {
    case DataValue::Kind::null:
        out += "NULL";
        return;
    case DataValue::Kind::boolean:
        out += value.boolValue() ? "1" : "0";
        return;
    case DataValue::Kind::number:
        if (isSQLNumber(value.text()) && isFinite(value.text())) {
            out += value.text();
            return;
        }
        break;
    default:
        break;
    }
    const std::string_view text = value.isString() || value.isNumber() ? value.text() : std::string_view();
    if (text.find('\0') == std::string_view::npos) {
        out += literal(text);
        return;
    }
    // The program reads its script line by line as C strings; a NUL would cut the statement short.
    out += "CAST(X'";
    for (const char c : text) {
        out += Platform::upperHexDigits[static_cast<unsigned char>(c) >> 4];
        out += Platform::upperHexDigits[static_cast<unsigned char>(c) & 0x0F];
    }
    out += "' AS TEXT)";
}

// Names that SQLite compares equal ignore ASCII case: the later of two gets a number.
std::vector<std::string> distinctColumns(const std::vector<std::string>& header) {
    std::unordered_set<std::string> taken;
    std::vector<std::string> out;
    out.reserve(header.size());
    for (const std::string& name : header) {
        std::string chosen = name;
        for (int n = 2; taken.contains(Platform::asciiLowercased(chosen)); ++n)
            chosen = name + " " + std::to_string(n);
        taken.insert(Platform::asciiLowercased(chosen));
        out.push_back(std::move(chosen));
    }
    return out;
}

} // namespace

// A read-only SQLite URI for the path. As a URI the name can never be taken for an option (the
// program has no "--"), and "?" or "#" in it can't add URI parameters.
Readable::Readable(const fs::path& path, std::optional<fs::path> copies) {
    const fs::path absolute = fs::absolute(path);
    fs::path log = absolute;
    log += "-wal";
    std::error_code error;
    if (!fs::exists(log, error)) {
        uri_ = readOnlyURI(absolute) + "&immutable=1";
        return;
    }
    if (copies) {
        fs::create_directories(*copies);
        folder_ = *copies;
    } else {
        std::string pattern = (fs::temp_directory_path() / "calyxa-database-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw BakeError::document("The database couldn't be read.");
        folder_ = pattern;
    }
    const fs::path copy = folder_ / "database";
    fs::copy_file(absolute, copy);
    fs::path copyLog = copy;
    copyLog += "-wal";
    fs::copy_file(log, copyLog);
    uri_ = readOnlyURI(copy);
}

Readable::~Readable() {
    std::error_code ignored;
    if (!folder_.empty())
        fs::remove_all(folder_, ignored);
}

std::vector<std::string> Readable::arguments(std::string_view mode, std::string command) const {
    std::vector<std::string> out = {"-init", "/dev/null", "-safe", "-readonly", "-batch"};
    if (!mode.empty())
        out.emplace_back(mode);
    out.push_back(uri_);
    out.push_back(std::move(command));
    return out;
}

std::string readOnlyURI(const fs::path& absolute) {
    std::string uri = "file://";
    for (const char c : absolute.native()) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') || byte == '/' || byte == '-' || byte == '.' ||
                           byte == '_' || byte == '~';
        if (plain) {
            uri += c;
            continue;
        }
        uri += '%';
        uri += Platform::upperHexDigits[byte >> 4];
        uri += Platform::upperHexDigits[byte & 0x0F];
    }
    return uri + "?mode=ro";
}

std::vector<std::string> tables(const fs::path& path) {
    try {
        const Readable database(path, std::nullopt);
        return tableNames(database);
    } catch (const std::exception&) {
        return {};
    }
}

DataValue rows(const fs::path& path, std::string_view table, const std::shared_ptr<BakeJob>& job) {
    const Readable database(path, std::nullopt);
    return tableRows(database, table, columnNames(database, table, job), job);
}

std::string shortestReal(std::string_view text) {
    const auto value = NumberText::finiteValue(text);
    if (!value)
        return std::string(text);
    RealBuffer buffer;
    return std::string(realText(*value, buffer));
}

DataValue rowsFromJSON(std::string_view output) {
    const std::string_view trimmed = Platform::trimmedWithBreaks(output);
    if (trimmed.empty())
        return DataValue::array();
    DataValue value = JSONText(trimmed).parse();
    if (!value.isArray())
        return value;
    for (DataValue& row : value.items())
        shortenReals(row);
    return value;
}

void exportTables(const SourceInfo& source, std::span<const std::int64_t> positions,
                  std::span<const fs::path> targets, OutputFormat format, const ConversionContext& context) {
    const Readable database(source.url, copiesFolder(context));
    if (format == OutputFormat::sql) {
        if (targets.empty())
            throw BakeError::invalid("There is no file to write the database to.");
        ProcessRunner::RunOptions options;
        options.job = context.job;
        options.outputLimit = dumpOutputLimit;
        const auto result = ProcessRunner::run(program(), database.arguments("", ".dump"), options);
        if (result.status != 0)
            throw BakeError::document("The database couldn't be exported.");
        Platform::writeNewFile(targets.front(), textOf(result.output));
        return;
    }
    // Table by table as before when the tables can't be listed with their columns in one run.
    const std::optional<std::vector<Listed>> listed = tablesWithColumns(database);
    std::vector<std::string> names;
    if (listed)
        for (const Listed& entry : *listed)
            names.push_back(entry.name);
    else
        names = tableNames(database);
    const std::size_t count = std::min(positions.size(), targets.size());
    for (std::size_t i = 0; i < count; ++i) {
        if (context.job && context.job->isCancelled())
            throw BakeError::cancelled();
        const std::int64_t position = positions[i];
        if (position < 1 || static_cast<std::uint64_t>(position) > names.size())
            throw BakeError::document("A table is missing.");
        const auto index = static_cast<std::size_t>(position - 1);
        const std::string& table = names[index];
        const std::vector<std::string> columns =
            listed ? (*listed)[index].columns : columnNames(database, table, context.job);
        if (format == OutputFormat::csv || format == OutputFormat::tsv) {
            writeTableText(database, table, columns, format == OutputFormat::csv ? "," : "\t", targets[i],
                           context.job);
            continue;
        }
        DataConverter::write(tableRows(database, table, columns, context.job), format, targets[i],
                             context.job.get());
    }
}

std::string createScript(const DataValue& value, std::string_view table) {
    const Table::Grid grid = Table::grid(value);
    if (grid.header.empty())
        throw BakeError::document("There are no columns to store.");
    // SQLite keeps names beginning with "sqlite_" for itself.
    const std::string name =
        identifier(Platform::asciiLowercased(table).starts_with("sqlite_") ? "_" + std::string(table) : table);
    std::string out = "BEGIN;\nCREATE TABLE " + name + " (";
    const std::vector<std::string> columns = distinctColumns(grid.header);
    for (std::size_t c = 0; c < columns.size(); ++c) {
        if (c > 0)
            out += ", ";
        out += identifier(columns[c]);
    }
    out += ");\n";
    const std::string insert = "INSERT INTO " + name + " VALUES (";
    for (const auto& row : grid.rows) {
        out += insert;
        for (std::size_t c = 0; c < columns.size(); ++c) {
            if (c > 0)
                out += ", ";
            if (c < row.size())
                appendValue(out, row[c]);
            else
                out += "NULL";
        }
        out += ");\n";
    }
    out += "COMMIT;\n";
    return out;
}

void create(const DataValue& value, std::string_view table, const fs::path& path,
            const std::shared_ptr<BakeJob>& job) {
    const std::string script = createScript(value, table);
    const fs::path destination = fs::absolute(path);
    std::error_code error;
    if (fs::symlink_status(destination, error).type() != fs::file_type::not_found)
        throw fs::filesystem_error("The file already exists", destination,
                                   std::make_error_code(std::errc::file_exists));
    ProcessRunner::RunOptions options;
    options.job = job;
    options.outputLimit = createOutputLimit;
    options.stdinData.emplace(script.begin(), script.end());
    // The script arrives on standard input, so no file holds it beside the database and no quoting of
    // the destination's name is involved; "-bail" stops at the first failing statement.
    auto removeMade = [&] { fs::remove(destination, error); };
    ProcessRunner::RunResult result;
    try {
        result = ProcessRunner::run(
            program(), {"-init", "/dev/null", "-safe", "-bail", "-batch", destination.string()}, options);
    } catch (...) {
        removeMade();
        throw;
    }
    if (result.status != 0) {
        removeMade();
        throw BakeError::document("Couldn't create the database. " +
                                  std::string(Platform::graphemePrefix(result.errors, 140)));
    }
}

} // namespace KilnhouseCore::Database
