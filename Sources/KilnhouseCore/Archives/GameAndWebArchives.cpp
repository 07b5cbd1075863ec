/*
 * Recognizes WAD and WARC files from their first bytes, a WAD also by its extension, and unpacks
 * them through an ExtractionFolder, which does the writing and the counting. Both unpackers map
 * the whole source, check the offsets and sizes it declares against the mapped length, and
 * remember the paths already written so that a repeated name gets a number. The WAD side walks a
 * directory table and carries the current map from one lump to the next. The WARC side walks
 * records back to back, turns the address of a kept one into a path and undoes chunked bodies.
 */
#include "KilnhouseCore/Archives/GameAndWebArchives.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/ByteSignatures.h"
#include "Platform/ByteCursor.h"
#include "Platform/HexDigits.h"
#include "Platform/MappedFile.h"
#include "Platform/Text.h"
#include "Platform/UTF8.h"

namespace KilnhouseCore::GameAndWebArchives {
namespace {

namespace fs = std::filesystem;
using Archives::ExtractionFolder;

constexpr std::uintmax_t maxWADBytes = 1073741824;
constexpr std::uint64_t maxLumps = 100000;
constexpr std::uintmax_t maxWARCBytes = 4294967296;
constexpr std::int64_t maxCaptures = 200000;
// File names may hold 255 bytes on the usual file systems.
constexpr std::size_t maxComponentBytes = 255;

// The size checked is the size mapped: one descriptor serves both.
Platform::MappedFile readWhole(const fs::path& source, std::uintmax_t limit, const std::string& tooLarge) {
    std::optional<Platform::MappedFile> file = Platform::MappedFile::open(source, limit);
    if (!file)
        throw BakeError::archive(source.filename().string() + tooLarge);
    return std::move(*file);
}

// Takes exactly E, digit, M, digit, or MAP and two digits: E1M1 and MAP01 pass, E1M10 and MAP1
// don't. Case counts, so e1m1 is an ordinary lump.
bool isMapMarker(std::string_view name) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (name.size() == 4 && name[0] == 'E' && digit(name[1]) && name[2] == 'M' && digit(name[3]))
        return true;
    return name.size() == 5 && name.starts_with("MAP") && digit(name[3]) && digit(name[4]);
}

bool isMapLump(std::string_view name) {
    static const std::unordered_set<std::string_view> lumps = {
        "THINGS", "LINEDEFS", "SIDEDEFS", "VERTEXES", "SEGS",    "SSECTORS", "NODES",    "SECTORS",
        "REJECT", "BLOCKMAP", "BEHAVIOR", "SCRIPTS",  "TEXTMAP", "ZNODES",   "DIALOGUE", "ENDMAP"};
    return lumps.contains(name);
}

// Lump names are eight bytes of ASCII in every real WAD; other bytes are dropped with the punctuation.
std::string cleanLumpName(std::string_view raw, std::uint64_t index) {
    std::string name;
    for (const char c : raw)
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
            c == '[' || c == ']')
            name += c;
    // A name with nothing left takes its directory index, so entry 7 becomes LUMP7. Two names may
    // become the same here; unusedName tells them apart.
    return name.empty() ? "LUMP" + std::to_string(index) : name;
}

// "name.ext" unless taken, then "name-2.ext", "name-3.ext" …
std::string unusedName(const std::string& folder, const std::string& stem, std::string_view ext,
                       std::unordered_set<std::string>& written) {
    // The set holds whole paths, so THINGS in E1M1 and in E1M2 both keep their plain name, while a
    // second one in E1M1 becomes E1M1/THINGS-2.lmp.
    const std::string prefix = folder.empty() ? std::string() : folder + "/";
    std::string path = prefix + stem + std::string(ext);
    for (int number = 2; written.contains(path); ++number)
        path = prefix + stem + "-" + std::to_string(number) + std::string(ext);
    written.insert(path);
    return path;
}

} // namespace

// The extension is compared as given, so the caller passes it in lower case and without the dot.
bool isWAD(std::span<const std::uint8_t> head, std::string_view ext) {
    return ext == "wad" && (ByteSignatures::startsWith(head, "IWAD") || ByteSignatures::startsWith(head, "PWAD"));
}

bool isWARC(std::span<const std::uint8_t> head) { return ByteSignatures::startsWith(head, "WARC/"); }

void extractWAD(const fs::path& source, ExtractionFolder& folder) {
    const std::string name = source.filename().string();
    const Platform::MappedFile file = readWhole(source, maxWADBytes, " is larger than 1 GB.");
    const std::string_view bytes = file.bytes();
    const auto damaged = [&name] { throw BakeError::archive(name + " is damaged."); };
    const Platform::ByteCursor wad(bytes, damaged);
    wad.require(0, 12);
    // The 12-byte header holds the signature, the lump count at 4 and the directory's offset at 8,
    // both little-endian. The directory may not begin inside the header and must fit in the file
    // whole: 2 lumps at offset 100 need 132 bytes.
    const std::uint64_t count = wad.leAt(4, 4);
    const std::uint64_t directory = wad.leAt(8, 4);
    if (count > maxLumps || directory < 12 || directory + 16 * count > bytes.size())
        damaged();

    std::string map; // the current map's folder; empty at the top
    std::unordered_set<std::string> written;
    for (std::uint64_t i = 0; i < count; ++i) {
        folder.checkCancelled();
        const std::uint64_t entry = directory + 16 * i;
        const std::uint64_t offset = wad.leAt(entry, 4);
        const std::uint64_t size = wad.leAt(entry + 4, 4);
        std::string_view raw = wad.textAt(entry + 8, 8);
        // A short name ends at its first zero byte; one that fills all eight has none and is kept
        // whole.
        raw = raw.substr(0, raw.find('\0'));
        const std::string lump = cleanLumpName(raw, i);
        // A lump without data makes no file. A marker such as E1M1 opens a folder for the lumps
        // after it; with any other name they go to the top.
        if (size == 0) {
            map = isMapMarker(lump) ? lump : std::string();
            if (!map.empty())
                folder.makeFolder(map);
            continue;
        }
        // The first lump that isn't part of a map closes the folder: after E1M1 and THINGS,
        // PLAYPAL is written as PLAYPAL.lmp at the top.
        if (!map.empty() && !isMapLump(lump))
            map.clear();
        // Both values come from four bytes, so their 64-bit sum can't wrap. A lump that runs past
        // the end is left out and the rest are still unpacked.
        if (offset + size > bytes.size())
            continue;
        // Lumps may overlap or repeat one range; the folder's byte budget stops a WAD written many times over.
        const std::string path = unusedName(map, lump, ".lmp", written);
        folder.write(path, wad.bytesAt(offset, size));
    }
}

// Reads a size line, copies that many bytes and steps over the line break after them, until
// something doesn't fit; what was decoded by then is kept. With a first line of 4, the line break
// at 1 puts the data at 3 and the next size line at 3 + 4 + 2 = 9.
std::string dechunk(std::string_view body) {
    std::string output;
    std::size_t q = 0;
    while (q < body.size()) {
        const std::size_t lineEnd = body.find("\r\n", q);
        if (lineEnd == std::string_view::npos)
            break;
        std::string_view line = body.substr(q, lineEnd - q);
        line = line.substr(0, line.find(';'));
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        // Fifteen hex digits fill 60 bits, so the sum below can't overflow.
        if (line.empty() || line.size() > 15)
            break;
        std::uint64_t size = 0;
        bool hex = true;
        for (const char c : line) {
            const int digit = Platform::hexDigitValue(c);
            if (digit < 0)
                hex = false;
            size = size * 16 + static_cast<std::uint64_t>(std::max(digit, 0));
        }
        if (!hex || size == 0)
            break;
        const std::size_t data = lineEnd + 2;
        if (size > body.size() - data)
            break;
        output.append(body.substr(data, size));
        q = data + size + 2;
    }
    return output.empty() ? std::string(body) : output;
}

namespace {

// Cut to at most 255 bytes without splitting a character; ":" and control characters (also from
// percent escapes) become "_".
std::string component(std::string_view part) {
    std::string out;
    for (const char c : part) {
        const unsigned char byte = static_cast<unsigned char>(c);
        out += (byte < 0x20 || byte == 0x7F || c == ':') ? '_' : c;
    }
    if (out.size() > maxComponentBytes) {
        // The byte at the cut is the first one dropped; while it continues a character, the cut
        // moves back. A three-byte character starting at 254 moves it from 255 to 254, so the
        // whole character goes.
        std::size_t cut = maxComponentBytes;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80)
            --cut;
        out.resize(cut);
    }
    return out;
}

} // namespace

// Builds the path from host, path and query: a host of shop, a path of /a/ and a query of q=1/2
// give shop/a/index.html_q=1_2. The scheme is checked for its characters only and then dropped,
// and an address without a host goes under site.
std::string capturePath(std::string_view uri) {
    while (!uri.empty() && (uri.front() == '<' || uri.front() == '>'))
        uri.remove_prefix(1);
    while (!uri.empty() && (uri.back() == '<' || uri.back() == '>'))
        uri.remove_suffix(1);
    const std::size_t colon = uri.find(':');
    if (colon == std::string_view::npos || colon == 0 || uri.find_first_of(" \t\r\n") != std::string_view::npos)
        return {};
    for (const char c : uri.substr(0, colon))
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return {};
    std::string_view rest = uri.substr(colon + 1);
    rest = rest.substr(0, rest.find('#'));
    std::string host;
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const std::size_t end = rest.find_first_of("/?");
        std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
            authority.remove_prefix(at + 1);
        // A bracketed IPv6 host has colons of its own, so it is cut after the bracket instead;
        // component later turns those colons into "_".
        if (authority.starts_with("[")) {
            authority = authority.substr(0, authority.find(']') + 1);
        } else if (const std::size_t port = authority.find(':'); port != std::string_view::npos) {
            authority = authority.substr(0, port);
        }
        host = Platform::lowercased(authority);
    }
    const std::size_t question = rest.find('?');
    const std::string_view rawPath = rest.substr(0, question);
    const std::string_view query = question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
    // Decoded before the split below, so an escaped slash separates folders and an escaped ".." is
    // dropped like a plain one. A path that can't be decoded is used as it stands.
    std::string path = Platform::percentDecoded(rawPath).value_or(std::string(rawPath));
    if (path.empty() || path.back() == '/')
        path += "index.html";
    if (!query.empty()) {
        std::string flat(query);
        std::replace(flat.begin(), flat.end(), '/', '_');
        path += "_" + flat;
    }
    std::vector<std::string> parts{host.empty() ? std::string("site") : host};
    for (std::size_t start = 0; start <= path.size();) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    std::string result;
    for (const std::string& part : parts) {
        // Dropping empty parts keeps the result relative. A ".." is skipped, not resolved, so
        // a/../b becomes a/b.
        if (part.empty() || part == "." || part == "..")
            continue;
        if (!result.empty())
            result += '/';
        result += component(part);
    }
    return result;
}

void extractWARC(const fs::path& source, ExtractionFolder& folder) {
    const std::string name = source.filename().string();
    const Platform::MappedFile file = readWhole(source, maxWARCBytes, " is larger than 4 GB.");
    const std::string_view bytes = file.bytes();
    const auto damaged = [&name]() -> BakeError { return BakeError::archive(name + " is damaged."); };
    std::unordered_set<std::string> written;
    std::int64_t files = 0;
    std::size_t p = 0;
    while (p < bytes.size()) {
        folder.checkCancelled();
        const std::size_t separator = bytes.find("\r\n\r\n", p);
        if (separator == std::string_view::npos)
            break;
        const std::string header = Platform::lossyUTF8(bytes.substr(p, separator - p));
        std::unordered_map<std::string, std::string> fields;
        // The search begins at the first line break, so the version line is not taken as a field.
        // Names are lower-cased to match in any case, and a repeated field keeps its last value.
        std::size_t lineStart = header.find("\r\n");
        while (lineStart != std::string::npos) {
            lineStart += 2;
            const std::size_t lineEnd = header.find("\r\n", lineStart);
            const std::string line = header.substr(lineStart, lineEnd == std::string::npos ? std::string::npos
                                                                                           : lineEnd - lineStart);
            if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
                std::string value = line.substr(colon + 1);
                const std::size_t first = value.find_first_not_of(" \t");
                const std::size_t last = value.find_last_not_of(" \t");
                value = first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
                fields[Platform::lowercased(line.substr(0, colon))] = std::move(value);
            }
            lineStart = lineEnd;
        }
        // Without a usable length the next record can't be found, so the unpacking ends here.
        // Eighteen digits fit in 64 bits, so stoull can't throw for range.
        const auto length = fields.find("content-length");
        if (!header.starts_with("WARC/") || fields.empty() || length == fields.end() || length->second.empty() ||
            length->second.size() > 18 ||
            length->second.find_first_not_of("0123456789") != std::string::npos)
            throw damaged();
        const std::uint64_t size = std::stoull(length->second);
        const std::size_t blockStart = separator + 4;
        if (size > bytes.size() - blockStart)
            throw damaged();
        const std::string_view block = bytes.substr(blockStart, size);
        // Moves on before the record is judged, so each continue below lands on the next record.
        // Line breaks between records are skipped, however many.
        p = blockStart + size;
        while (p < bytes.size() && (bytes[p] == '\r' || bytes[p] == '\n'))
            ++p;

        const auto type = fields.find("warc-type");
        if (type == fields.end() || (type->second != "response" && type->second != "resource"))
            continue;
        const auto uri = fields.find("warc-target-uri");
        if (uri == fields.end())
            continue;
        const std::string relative = capturePath(uri->second);
        if (relative.empty())
            continue;
        std::string body(block);
        if (type->second == "response" && block.starts_with("HTTP/")) {
            if (const std::size_t headEnd = block.find("\r\n\r\n"); headEnd != std::string_view::npos) {
                const std::string head = Platform::lowercased(Platform::lossyUTF8(block.substr(0, headEnd)));
                // In "http/1.1 200 ok" the code starts at 9, and its first digit decides: other
                // than 2 drops the capture.
                const std::size_t codeStart = head.find_first_not_of(" ", head.find(' '));
                if (head.find(' ') == std::string::npos || codeStart == std::string::npos || head[codeStart] != '2')
                    continue;
                body = std::string(block.substr(headEnd + 4));
                if (head.find("transfer-encoding: chunked") != std::string::npos)
                    body = dechunk(body);
            }
        }
        const std::size_t slash = relative.rfind('/');
        const std::string parent = slash == std::string::npos ? std::string() : relative.substr(0, slash);
        const std::string last = relative.substr(slash == std::string::npos ? 0 : slash + 1);
        std::string chosen = relative;
        // Here the number goes in front, which keeps the extension: a second a/b.html becomes
        // a/2-b.html.
        for (int number = 2; written.contains(chosen); ++number)
            chosen = (parent.empty() ? std::string() : parent + "/") + std::to_string(number) + "-" + last;
        written.insert(chosen);
        // Tested before the write, so the 200,000th capture is still written and the next one
        // throws.
        if (files >= maxCaptures)
            throw BakeError::archive(name + " holds more than 200,000 captures.");
        folder.write(chosen, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
        ++files;
    }
    if (files == 0)
        throw BakeError::archive(name + " has no saved pages or files.");
}

} // namespace KilnhouseCore::GameAndWebArchives
