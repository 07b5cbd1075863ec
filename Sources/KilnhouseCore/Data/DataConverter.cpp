/*
 * Turns data files into a DataValue tree and writes such trees out again, picking the parser by
 * the lower-cased file extension and the writer by the OutputFormat. convert first tries the
 * routes that build no whole tree here: CSV or TSV to JSON record by record, JSON to JSON piece by
 * piece, then whatever the records service streams itself. Anything else goes through read and
 * then write. Source bytes loaded here pass the size check in readBytes first, and the parse
 * failures caught here are rethrown as a BakeError that names the file.
 */
#include "KilnhouseCore/Data/DataConverter.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "KilnhouseCore/Data/BinaryData.h"
#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Data/PropertyLists.h"
#include "KilnhouseCore/Data/StructuredText.h"
#include "KilnhouseCore/Data/Table.h"
#include "KilnhouseCore/Data/Translations.h"
#include "KilnhouseCore/Data/YAMLReader.h"
#include "KilnhouseCore/Data/YAMLWriter.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/ConverterServices.h"
#include "Platform/FileDescriptor.h"
#include "Platform/Graphemes.h"
#include "Platform/NewFile.h"
#include "Platform/Scalars.h"
#include "Platform/Text.h"
#include "Platform/UTF8.h"

namespace KilnhouseCore::DataConverter {

namespace {

namespace fs = std::filesystem;

// Call this straight after the failing system call: errno is picked up here, and another call in
// between could overwrite it.
[[noreturn]] void throwErrno(const char* what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// At most maxFileBytes + 1 bytes: one byte more than the limit is enough to refuse the file,
// and a file that grows while being read can't push memory past the limit.
std::string readCapped(const fs::path& path) {
    Platform::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid())
        throwErrno("Can't open the file", path);
    std::string data;
    // Sized once from the file's length, so large files aren't copied while the buffer grows.
    struct stat info {};
    // The length is just a hint for the reservation. When fstat fails or reports zero, the loop
    // below still reads whatever the file gives.
    if (::fstat(file.get(), &info) == 0 && info.st_size > 0)
        data.reserve(std::min<std::uintmax_t>(static_cast<std::uintmax_t>(info.st_size), maxFileBytes) + 1);
    char block[1 << 16];
    // The loop stops at the end of the file or once the data is over the limit, so a result longer
    // than maxFileBytes tells readBytes to refuse the file.
    while (data.size() <= maxFileBytes) {
        const ssize_t got = ::read(file.get(), block, sizeof block);
        if (got < 0) {
            // A signal interrupted the read before any bytes arrived, which is no failure, so the
            // same read is tried again.
            if (errno == EINTR)
                continue;
            throwErrno("Can't read the file", path);
        }
        if (got == 0)
            break;
        data.append(block, static_cast<std::size_t>(got));
    }
    return data;
}

// The span borrows the string's bytes, so the string must stay alive and unchanged while a reader
// uses it.
std::span<const std::uint8_t> bytesOf(std::string_view data) {
    return {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()};
}

// The text, repaired in place only when it isn't valid UTF-8.
std::string_view repaired(std::string& data) {
    // The returned view points into data itself, so data must outlive it and mustn't be moved from
    // or changed while the view is in use.
    if (!Platform::isValidUTF8(data))
        data = Platform::lossyUTF8(data);
    return data;
}

DataValue parseJSON(std::string_view data, const std::string& name) {
    try {
        return JSONText(data).parse();
    } catch (const JSONText::Failure& failure) {
        throw BakeError::document(name + " isn't valid JSON: " + failure.message);
    }
}

// The binary readers' own descriptions, named by the file.
template <class Reader> DataValue readBinary(Reader reader, std::string_view data, const std::string& name) {
    // A reader's message is a bare predicate, so "ends early" for a.cbor becomes "a.cbor ends
    // early." A cancellation is passed on untouched, since wrapping it would make it look like a
    // broken document.
    try {
        return reader(bytesOf(data));
    } catch (const BakeError& error) {
        if (error.isCancelled())
            throw;
        throw BakeError::document(name + " " + error.errorDescription() + ".");
    } catch (const std::exception& error) {
        throw BakeError::document(name + " " + error.what() + ".");
    }
}

// The byte-order mark or a clear pattern of zero bytes; ASCII files with an even length would
// otherwise decode as UTF-16 nonsense.
std::optional<std::string> utf16Text(std::string_view data) {
    // A mark decides the byte order and is skipped. Without one, the first two characters decide
    // and nothing is skipped: 41 00 42 00 is read as little-endian "AB", 00 41 00 42 as big-endian
    // "AB". Anything else gives nullopt, and the caller then treats the bytes as UTF-8.
    bool little = false;
    std::size_t start = 0;
    if (data.starts_with("\xFF\xFE")) {
        little = true;
        start = 2;
    } else if (data.starts_with("\xFE\xFF")) {
        start = 2;
    } else if (data.size() >= 4 && data[0] != 0 && data[1] == 0 && data[2] != 0 && data[3] == 0) {
        little = true;
    } else if (data.size() >= 4 && data[0] == 0 && data[1] != 0 && data[2] == 0 && data[3] != 0) {
        little = false;
    } else {
        return std::nullopt;
    }
    return Platform::utf16ToUTF8(data.substr(start), little);
}

// Drops the last extension only: "prices.csv" gives "prices", and "a.b.csv" gives "a.b".
std::string tableTitle(const fs::path& path) {
    return path.stem().string();
}

// The header becomes row zero, because Table::html takes a single list of rows; that is the one
// extra row reserved. The cells are moved out of the local grid rather than copied.
std::string tablePage(const DataValue& value, const fs::path& path) {
    Table::Grid grid = Table::grid(value);
    std::vector<std::vector<DataValue>> rows;
    rows.reserve(grid.rows.size() + 1);
    std::vector<DataValue> header;
    for (std::string& name : grid.header)
        header.push_back(DataValue::string(std::move(name)));
    rows.push_back(std::move(header));
    for (auto& row : grid.rows)
        rows.push_back(std::move(row));
    return Table::html(rows, tableTitle(path));
}

// The lower-cased extension without its dot.
std::string extensionOf(const fs::path& path) {
    // "Data.JSON" gives "json". A name such as ".env" has no extension by the filesystem library's
    // rules and gives an empty string, which is why read also looks at the whole name.
    std::string ext = path.extension().string();
    if (!ext.empty())
        ext.erase(0, 1);
    return Platform::asciiLowercased(ext);
}

// The records of a CSV or TSV file's bytes, decoded as the text loader would, handed over one by one.
void eachTableRecord(std::string data, std::string_view ext, const std::string& name,
                     const std::function<void(DataValue&&)>& take) {
    auto decoded = Platform::decodedText(std::move(data));
    if (!decoded)
        throw BakeError::document(name + " isn't readable text.");
    const std::string text = std::move(*decoded);
    try {
        // A tsv extension fixes the separator as a tab; for any other, it is guessed from the
        // decoded text.
        Table::eachRecord(text, ext == "tsv" ? std::string("\t") : Table::guessSeparator(text), take);
    } catch (const Table::TooManyCells& tooMany) {
        throw BakeError::document(name + " " + tooMany.what() + ".");
    }
}

// One record as a line of JSON Lines: the pretty form with every line break and the indentation
// after it removed.
void appendJSONLine(std::string& out, const DataValue& item) {
    // This relies on JSON strings holding their line breaks escaped, so a raw one in the pretty
    // form is layout and can go. For example, "[\n  1,\n  2\n]" becomes "[1,2]", while spaces that
    // don't follow a line break are kept.
    const std::string pretty = JSONText::write(item, 0);
    for (std::size_t i = 0; i < pretty.size(); ++i) {
        if (pretty[i] != '\n') {
            out += pretty[i];
            continue;
        }
        // Stops on the last space of the indentation; the outer loop's own step then moves past
        // it.
        while (i + 1 < pretty.size() && pretty[i + 1] == ' ')
            ++i;
    }
    out += '\n';
}

// A table file written as JSON or JSON Lines record by record, with the same text the value's
// writers give for the whole array.
void streamTable(std::string data, std::string_view ext, const std::string& name, OutputFormat format,
                 const fs::path& target) {
    Platform::NewFile file(target);
    std::string buffer;
    bool first = true;
    // Writes the buffer when it holds more than the given number of bytes. Records are thus
    // gathered into writes of over 1 MiB, and the closing flush(0) writes whatever is left.
    auto flush = [&](std::size_t above) {
        if (buffer.size() > above) {
            file.write(buffer);
            buffer.clear();
        }
    };
    eachTableRecord(std::move(data), ext, name, [&](DataValue&& record) {
        if (format == OutputFormat::jsonl) {
            appendJSONLine(buffer, record);
        } else {
            // Two records come out as "[\n  ", the first, ",\n  ", the second and the closing
            // "\n]\n". They are written at indent 1 because they sit one level inside the array.
            buffer += first ? "[\n  " : ",\n  ";
            buffer += JSONText::write(record, 1);
        }
        first = false;
        flush(1 << 20);
    });
    // JSON Lines records already end with their own line break, so nothing is added after them. An
    // empty table gives a single line break, as in writeJSONLines, or "[]" for JSON.
    if (format == OutputFormat::jsonl)
        buffer += first ? "\n" : "";
    else
        buffer += first ? "[]\n" : "\n]\n";
    flush(0);
    file.finish();
}

// A JSON document rewritten in the pretty form while it is read, never held as a tree.
void streamJSON(const std::string& data, const std::string& name, const fs::path& target) {
    // Pieces go to the file while the document is still being parsed, so a syntax error can
    // surface after part of the output is written. finish is then never reached.
    Platform::NewFile file(target);
    try {
        JSONText(data).writePretty([&file](std::string_view piece) { file.write(piece); });
    } catch (const JSONText::Failure& failure) {
        throw BakeError::document(name + " isn't valid JSON: " + failure.message);
    }
    // The same closing line break that write adds after its JSON.
    file.write("\n");
    file.finish();
}

} // namespace

std::string readBytes(const fs::path& path) {
    std::string data = readCapped(path);
    // A file of exactly maxFileBytes is still accepted.
    if (data.size() > maxFileBytes)
        throw BakeError::document(path.filename().string() + " is larger than 64 MB.");
    return data;
}

DataValue read(const fs::path& path) {
    const std::string name = path.filename().string();
    std::string data = readBytes(path);
    const std::string ext = extensionOf(path);
    const std::string lowerName = Platform::lowercased(name);

    // Repaired in place first, so the parser reads the text where it lies instead of a copy.
    if (ext == "json")
        return parseJSON(repaired(data), name);
    // Property lists and XML go in as raw bytes, without the UTF-8 repair: a property list can be
    // binary and XML can declare another encoding, and the repair would damage both.
    if (ext == "plist")
        return PropertyList::read(bytesOf(data), name);
    if (ext == "xml")
        return StructuredText::readXML(bytesOf(data), name);
    if (ext == "jsonl" || ext == "ndjson")
        return readJSONLines(repaired(data), name);
    if (ext == "yaml" || ext == "yml")
        return YAMLReader::read(repaired(data), name);
    if (ext == "toml")
        return StructuredText::readTOML(repaired(data), name);
    // The name test catches ".env", which has no extension, and names such as ".env.local", whose
    // extension is "local".
    if (ext == "ini" || ext == "cfg" || ext == "conf" || ext == "env" || lowerName.starts_with(".env"))
        return StructuredText::readINI(repaired(data));
    if (ext == "cbor")
        return readBinary(BinaryData::cbor, data, name);
    if (ext == "bson")
        return readBinary(BinaryData::bson, data, name);
    if (ext == "msgpack" || ext == "mpk")
        return readBinary(BinaryData::messagePack, data, name);
    if (ext == "properties")
        return BinaryData::properties(repaired(data));
    if (ext == "reg") {
        // The decoded text is kept in a local because registry gets a view into either it or data,
        // and that view must last for the whole call.
        const auto text = utf16Text(data);
        return BinaryData::registry(text ? *text : repaired(data));
    }
    if (ext == "har") {
        DataValue document;
        try {
            document = JSONText(data).parse();
        } catch (const JSONText::Failure&) {
            throw BakeError::document(name + " isn't a valid HAR file.");
        }
        // Swapping with an empty string gives the buffer back, which clear() needn't do, so text
        // and tree aren't both held while the log is read.
        std::string().swap(data); // the text is done with; the log is read from the tree
        return BinaryData::har(document);
    }
    if (ext == "csv" || ext == "tsv") {
        DataValue::Array records;
        eachTableRecord(std::move(data), ext, name, [&records](DataValue&& record) { records.push_back(std::move(record)); });
        return DataValue::array(std::move(records));
    }
    // Extensions not handled above are offered to the records service. The branches that move from
    // or empty data have all returned, so it still gets the whole file.
    if (auto value = Services::records().readData(path, bytesOf(data)))
        return std::move(*value);
    throw BakeError::document(name + " isn't a supported data file.");
}

// Parses the text line by line and skips blank lines, so "1\n\n2" gives the array [1, 2]. The
// first line that isn't JSON fails the whole read.
DataValue readJSONLines(std::string_view text, std::string_view name) {
    DataValue::Array values;
    std::size_t start = 0;
    // Handles the line from start up to end, leaving out the break itself; the loop moves start on
    // afterwards.
    auto take = [&](std::size_t end) {
        const std::string_view line = text.substr(start, end - start);
        if (line.empty() || Platform::trimmed(line).empty())
            return;
        try {
            values.push_back(JSONText(line).parse());
        } catch (const JSONText::Failure&) {
            // The quoted line is cut to 40 graphemes, which keeps the message short without
            // splitting a visible character.
            throw BakeError::document(std::string(name) + " has a line that isn't JSON: " +
                                      std::string(Platform::graphemePrefix(line, 40)));
        }
    };
    for (std::size_t i = 0; i < text.size();) {
        // Zero means there is no break at this byte. Otherwise the whole length is skipped, so a
        // break of several bytes doesn't leave a stray piece on the next line.
        const std::size_t breakLength = Platform::lineBreakLength(text, i);
        if (breakLength == 0) {
            ++i;
            continue;
        }
        take(i);
        i += breakLength;
        start = i;
    }
    // The last line may have no break after it. When the text does end with one, this line is
    // empty and is skipped.
    take(text.size());
    return DataValue::array(std::move(values));
}

// A value that isn't an array is written as one line. An empty array gives a lone line break
// rather than an empty text.
std::string writeJSONLines(const DataValue& value) {
    std::string out;
    if (!value.isArray()) {
        appendJSONLine(out, value);
        return out;
    }
    for (const DataValue& item : value.items())
        appendJSONLine(out, item);
    return value.items().empty() ? "\n" : out;
}

// JSON and YAML are streamed into the file in pieces and need finish as their last step; many
// other formats build their whole text first. Of the cases here, only the workbook writer is given
// the job.
void write(const DataValue& value, OutputFormat format, const fs::path& path, BakeJob* job) {
    switch (format) {
    case OutputFormat::json: {
        Platform::NewFile file(path);
        JSONText::write(value, 0, [&file](std::string_view piece) { file.write(piece); });
        file.write("\n");
        return file.finish();
    }
    case OutputFormat::jsonl:
        return Platform::writeNewFile(path, writeJSONLines(value));
    case OutputFormat::plist:
        return Platform::writeNewFile(path, PropertyList::write(value));
    case OutputFormat::yaml: {
        Platform::NewFile file(path);
        YAMLText::write(value, [&file](std::string_view piece) { file.write(piece); });
        return file.finish();
    }
    case OutputFormat::csv:
        return Platform::writeNewFile(path, Table::write(value, ","));
    case OutputFormat::tsv:
        return Platform::writeNewFile(path, Table::write(value, "\t"));
    case OutputFormat::xlsx: {
        const Table::Grid grid = Table::grid(value);
        return Services::officePDF().writeWorkbook(grid.header, grid.rows, path, job);
    }
    case OutputFormat::html:
        // The page's title comes from the target's name, not the source's; the PDF case prints the
        // same page.
        return Platform::writeNewFile(path, tablePage(value, path));
    case OutputFormat::pdf:
        return Services::document().printHTML(tablePage(value, path), path.parent_path(), path, true);
    case OutputFormat::md:
        return Platform::writeNewFile(path, StructuredText::markdownTable(value));
    case OutputFormat::xml:
        return Platform::writeNewFile(path, StructuredText::writeXML(value));
    case OutputFormat::toml:
        return Platform::writeNewFile(path, StructuredText::writeTOML(value));
    // INI and env share one writer, and the flag tells it which of the two to produce.
    case OutputFormat::ini:
        return Platform::writeNewFile(path, StructuredText::writeINI(value, false));
    case OutputFormat::env:
        return Platform::writeNewFile(path, StructuredText::writeINI(value, true));
    case OutputFormat::sql:
        return Platform::writeNewFile(path, sqlScript(value, tableTitle(path)));
    case OutputFormat::appleStrings:
    case OutputFormat::androidStrings:
    case OutputFormat::po:
        return Localization::write(Localization::entries(value), "value", format, path);
    // A false result means the records service doesn't write this format either, so the call fails
    // instead of returning without an output.
    default:
        // Contacts and calendars are written by the records' own writers.
        if (Services::records().writeData(value, format, path))
            return;
        throw BakeError::document(std::string(format.title()) + " isn't a data format.");
    }
}

void convert(const fs::path& source, OutputFormat format, const fs::path& target, BakeJob* job) {
    const std::string ext = extensionOf(source);
    // These shortcuts must come before the general route, which would hold all the records or the
    // whole document as a tree.
    if ((ext == "csv" || ext == "tsv") && (format == OutputFormat::json || format == OutputFormat::jsonl))
        return streamTable(readBytes(source), ext, source.filename().string(), format, target);
    if (ext == "json" && format == OutputFormat::json)
        return streamJSON(readBytes(source), source.filename().string(), target);
    // True means the service has done the conversion. On false, the source is read from scratch by
    // the general route below.
    if (Services::records().streamData(source, format, target, job))
        return;
    write(read(source), format, target, job);
}

} // namespace KilnhouseCore::DataConverter
