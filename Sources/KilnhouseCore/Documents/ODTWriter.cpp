#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "KilnhouseCore/Documents/DocumentConverter.h"
#include "Platform/XMLText.h"

// OpenDocument text: Qt's package with a meta.xml carrying the title, which Qt doesn't write.
namespace KilnhouseCore::DocumentConverter {

namespace {

struct Member {
    std::string name;
    std::string bytes;
};

struct ReaderFree {
    void operator()(archive* handle) const { archive_read_free(handle); }
};

// The members of a package Qt just wrote; none when it can't be read.
std::optional<std::vector<Member>> members(const std::string& package) {
    std::unique_ptr<archive, ReaderFree> reader(archive_read_new());
    if (!reader || archive_read_support_format_zip(reader.get()) != ARCHIVE_OK ||
        archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK)
        return std::nullopt;
    std::vector<Member> result;
    archive_entry* entry = nullptr;
    while (archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK) {
        Member member{archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "", {}};
        char buffer[65536];
        la_ssize_t got;
        while ((got = archive_read_data(reader.get(), buffer, sizeof buffer)) > 0)
            member.bytes.append(buffer, static_cast<std::size_t>(got));
        if (got < 0)
            return std::nullopt;
        result.push_back(std::move(member));
    }
    return result;
}

void put16(std::string& out, std::uint16_t value) {
    out += static_cast<char>(value & 0xff);
    out += static_cast<char>(value >> 8);
}

void put32(std::string& out, std::uint32_t value) {
    put16(out, static_cast<std::uint16_t>(value & 0xffff));
    put16(out, static_cast<std::uint16_t>(value >> 16));
}

std::optional<std::string> deflated(const std::string& bytes) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return std::nullopt;
    std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (status != Z_STREAM_END)
        return std::nullopt;
    return out;
}

// A ZIP file of the members in order; the first one stored, the others deflated. No extra fields and
// no data descriptors, so the mimetype can be read at its fixed offset.
std::optional<std::string> zip(const std::vector<Member>& members) {
    constexpr std::uint16_t utf8Names = 0x0800, dosTime = 0, dosDate = (2000 - 1980) << 9 | 1 << 5 | 1;
    std::string out, directory;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const Member& member = members[i];
        if (member.bytes.size() > 0xfffffffe || out.size() > 0xfffffffe)
            return std::nullopt;
        const bool stored = i == 0;
        std::string packed;
        if (!stored) {
            auto compressed = deflated(member.bytes);
            if (!compressed)
                return std::nullopt;
            packed = std::move(*compressed);
        }
        const std::string& data = stored ? member.bytes : packed;
        const auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(member.bytes.data()), static_cast<uInt>(member.bytes.size())));
        const auto offset = static_cast<std::uint32_t>(out.size());
        auto header = [&](std::string& to, bool central) {
            put32(to, central ? 0x02014b50 : 0x04034b50);
            if (central)
                put16(to, 20);
            put16(to, 20);
            put16(to, utf8Names);
            put16(to, stored ? 0 : 8);
            put16(to, dosTime);
            put16(to, dosDate);
            put32(to, crc);
            put32(to, static_cast<std::uint32_t>(data.size()));
            put32(to, static_cast<std::uint32_t>(member.bytes.size()));
            put16(to, static_cast<std::uint16_t>(member.name.size()));
            put16(to, 0);
            if (central) {
                put16(to, 0); // comment
                put16(to, 0); // disk
                put16(to, 0); // internal attributes
                put32(to, 0100644u << 16);
                put32(to, offset);
            }
            to += member.name;
        };
        header(out, false);
        out += data;
        header(directory, true);
    }
    const auto directoryOffset = static_cast<std::uint32_t>(out.size());
    out += directory;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint16_t>(members.size()));
    put16(out, static_cast<std::uint16_t>(members.size()));
    put32(out, static_cast<std::uint32_t>(directory.size()));
    put32(out, directoryOffset);
    put16(out, 0);
    return out;
}

std::string metaXML(std::string_view title) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<office:document-meta xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
                      "xmlns:meta=\"urn:oasis:names:tc:opendocument:xmlns:meta:1.0\" "
                      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" office:version=\"1.2\">"
                      "<office:meta><meta:generator>Calyxa</meta:generator><dc:title>";
    Platform::appendXMLEscaped(xml, title);
    return xml + "</dc:title></office:meta></office:document-meta>\n";
}

} // namespace

std::string odt(const Platform::AttributedText& text, std::string_view title) {
    auto found = members(text.toODT());
    if (!found)
        return {};
    std::vector<Member> ordered;
    ordered.push_back({"mimetype", "application/vnd.oasis.opendocument.text"});
    for (auto& member : *found) {
        if (member.name == "mimetype" || member.name == "meta.xml")
            continue;
        if (member.name == "META-INF/manifest.xml") {
            const std::size_t end = member.bytes.rfind("</manifest:manifest>");
            if (end == std::string::npos)
                return {};
            member.bytes.insert(end, " <manifest:file-entry manifest:full-path=\"meta.xml\" "
                                     "manifest:media-type=\"text/xml\"/>\n");
        }
        ordered.push_back(std::move(member));
    }
    ordered.push_back({"meta.xml", metaXML(title)});
    return zip(ordered).value_or(std::string());
}

} // namespace KilnhouseCore::DocumentConverter
