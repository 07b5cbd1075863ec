/*
 * Tests the separate steps of file inspection: recognising text, fonts and archives from leading
 * bytes, reading ZIP members, counting slides, and the inspectors that fill in a SourceInfo. The
 * builders at the top assemble small files byte by byte, so a test can set a length, an offset or
 * a count wrong on purpose. describe turns a record into one line for comparison, and untouched
 * tells whether an inspector that declined left the record as it found it. Picture tests share one
 * folder filled by FFmpeg, while tests that depend on installed programs either skip or use a
 * BareMachine.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "KilnhouseCore/Archives/CompressedStreams.h"
#include "KilnhouseCore/Archives/ZipMembers.h"
#include "KilnhouseCore/Engine/ProcessRunner.h"
#include "KilnhouseCore/Engine/SourceKinds.h"
#include "KilnhouseCore/Office/OfficeEngine.h"
#include "TestSupport.h"

namespace SourceKindsTestsFile {

using namespace KilnhouseCore;
namespace SI = KilnhouseCore::SourceInspector;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Kind = OfficeEngine::Kind;
using TestSupport::bytes;

namespace {

// Takes its left side by value and appends to that copy, so neither operand changes and a chain of
// additions reads in the order of the file's fields.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// The parentheses matter: braces would be read as a list of two bytes instead of a count and a
// value.
Bytes repeated(std::uint8_t value, std::size_t count) {
    return Bytes(count, value);
}
// The count must not exceed the size of the data, as nothing is clamped here. InspectOffice takes
// the minimum first for that reason.
Bytes cut(const Bytes& data, std::size_t count) {
    return Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(count));
}
// Low byte first: 42 becomes 2A 00. The casts keep the lowest eight bits of what is left after the
// shift.
Bytes le16(std::uint16_t v) {
    return {std::uint8_t(v), std::uint8_t(v >> 8)};
}
Bytes le32(std::uint32_t v) {
    return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
}
Bytes be16(std::uint16_t v) {
    return {std::uint8_t(v >> 8), std::uint8_t(v)};
}
// High byte first, for the formats that store numbers that way: 22 becomes 00 00 00 16.
Bytes be32(std::uint32_t v) {
    return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

// The start of a ZIP entry and no more. It satisfies a signature check, but there is no member in
// it to read.
const Bytes zipHead = {0x50, 0x4B, 0x03, 0x04, 0x14, 0x00};
// The signature of the compound file container used by the older binary Office formats.
const Bytes compoundHead = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
// RTF is plain text as well, so records made from it carry the text flag, unlike those made from
// compoundHead.
const Bytes rtfHead = bytes("{\\rtf1\\ansi hello}");
// Holds zero bytes, which is enough for isText to refuse it.
const Bytes binaryBytes = {0x00, 0x9F, 0x92, 0x96, 0x00, 0xFF, 0x01, 0x02};

// Every field inspection may write, as one comparable line.
std::string describe(const SourceInfo& info) {
    // Absent values print as "-", and the two doubles get six decimals from std::to_string. The
    // expected strings below spell out this layout, so a changed order or format means changing
    // them too.
    std::string text = std::string(rawValue(info.family)) + "|" + info.detail + "|" +
                       info.problem.value_or("-") + "|p" + std::to_string(info.pageCount) + "|f" +
                       std::to_string(info.frameCount) + "|" + std::to_string(info.pixelWidth) + "x" +
                       std::to_string(info.pixelHeight) + "|d" + std::to_string(info.duration) + "|r" +
                       std::to_string(info.frameRate) + "|" + (info.hasAudio ? "A" : "-") +
                       (info.hasVideo ? "V" : "-") + (info.hasSubtitles ? "S" : "-") + "|" +
                       info.imageType.value_or("-") + "|" +
                       (info.office ? std::string(OfficeEngine::rawValue(*info.office)) : "-") + "|" +
                       (info.needsOffice ? "office" : "-") + "|" + (info.isText ? "text" : "-");
    return text;
}
// Compares with a new record for the same URL, so whatever the constructor sets counts as
// untouched. A field that describe leaves out would change unnoticed.
bool untouched(const SourceInfo& info) {
    return describe(info) == describe(SourceInfo(info.url));
}

// The CRC-32 of ZIP headers, computed bit by bit without a table. Empty data gives 0, because the
// starting value of all ones is inverted again at the end.
std::uint32_t crc32(const std::string& data) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (unsigned char c : data) {
        crc ^= c;
        // Shifts out one bit per round. 0u - (crc & 1) is all ones when that bit was set and zero
        // otherwise, so the polynomial is mixed in only for a set bit.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// One file for zipArchive. Tests fill it by position, so the order of the fields matters.
struct ZipMember {
    std::string name;
    std::string data;
    bool deflated = false;                    // method 8, written as stored deflate blocks
    std::optional<std::uint32_t> claimedSize; // an uncompressed size that lies
};

// Deflate's uncompressed block form: no compression library needed, still method 8 to the reader.
std::string storedDeflate(const std::string& data) {
    // Splits the data into blocks of a 5-byte header and raw content. 200000 bytes become three
    // blocks of 65535 and one of 3395, 200020 bytes in all.
    std::string out;
    std::size_t at = 0;
    // The body runs before the test, so empty data still gets one final block; a deflate stream
    // without one would be incomplete.
    do {
        // The block length is a 16-bit field, so 65535 is the most one block can hold.
        const std::size_t length = std::min<std::size_t>(data.size() - at, 65535);
        const bool last = at + length == data.size();
        // The lowest bit of the first byte marks the last block, and the zero bits above it mean
        // "stored". The length follows with its complement: 3395 is 43 0D, then BC F2.
        const Bytes header =
            Bytes{std::uint8_t(last ? 1 : 0)} + le16(std::uint16_t(length)) + le16(std::uint16_t(~length));
        out.append(header.begin(), header.end());
        out.append(data, at, length);
        at += length;
    } while (at < data.size());
    return out;
}

// Writes the members first, then the central directory, then the end record that points back to
// the directory. Sizes, offsets and the member count must fit their 32-bit and 16-bit fields;
// nothing checks that.
Bytes zipArchive(const std::vector<ZipMember>& members) {
    Bytes out, directory;
    for (const ZipMember& member : members) {
        const std::string payload = member.deflated ? storedDeflate(member.data) : member.data;
        // Taken before the member is appended, since the directory entry has to point at the start
        // of its local header.
        const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        // The 26 bytes that the local header and the directory entry have in common, from the
        // version needed to the length of the extra field. The checksum covers the plain data, not
        // the deflated form, and a false size from claimedSize ends up in both places.
        const Bytes common =
            le16(20) + le16(0) + le16(member.deflated ? 8 : 0) + le16(0) + le16(0) +
            le32(crc32(member.data)) + le32(static_cast<std::uint32_t>(payload.size())) +
            le32(member.claimedSize.value_or(static_cast<std::uint32_t>(member.data.size()))) +
            le16(static_cast<std::uint16_t>(member.name.size())) + le16(0);
        out = out + bytes("PK\x03\x04") + common + bytes(member.name) + bytes(payload);
        // The directory grows in a buffer of its own because it must follow the last member. Its
        // entry adds the version that made it, comment length, disk, attributes and the member's
        // offset.
        directory = directory + bytes("PK\x01\x02") + le16(20) + common + le16(0) + le16(0) + le16(0) +
                    le32(0) + le32(offset) + bytes(member.name);
    }
    // Right only after the loop, when out holds the members and nothing else.
    const std::uint32_t directoryOffset = static_cast<std::uint32_t>(out.size());
    const std::uint16_t count = static_cast<std::uint16_t>(members.size());
    // The zeros are disk numbers. The member count appears twice, for this disk and for the whole
    // archive, and the last field says that no comment follows.
    return out + directory + bytes("PK\x05\x06") + le16(0) + le16(0) + le16(count) + le16(count) +
           le32(static_cast<std::uint32_t>(directory.size())) + le32(directoryOffset) + le16(0);
}

// The usual case: members stored without compression and with honest sizes.
Bytes storedZip(const std::vector<std::pair<std::string, std::string>>& members) {
    std::vector<ZipMember> stored;
    for (const auto& [name, data] : members)
        stored.push_back({name, data, false, std::nullopt});
    return zipArchive(stored);
}

// Slide ids count from 256, the lowest the format allows, and relationship ids from rId2: two
// slides get 256 with rId2 and 257 with rId3. The list's own tag also begins with p:sldId, so a
// search for that prefix alone would count one too many.
std::string presentationXML(int slides) {
    std::string xml = "<?xml version=\"1.0\"?><p:presentation><p:sldIdLst>";
    for (int i = 0; i < slides; ++i)
        xml += "<p:sldId id=\"" + std::to_string(256 + i) + "\" r:id=\"rId" + std::to_string(i + 2) + "\"/>";
    return xml + "</p:sldIdLst><p:sldSz cx=\"9144000\"/></p:presentation>";
}

// A deck whose presentation lists its slide parts through the relationships.
std::vector<std::pair<std::string, std::string>> deckMembers(int slides) {
    std::vector<std::pair<std::string, std::string>> members = {{"ppt/presentation.xml", presentationXML(slides)}};
    std::string rels = "<Relationships>";
    // The same offset as in presentationXML: rId2 leads to slide1.xml, rId3 to slide2.xml. Both
    // functions must keep to it, or the references point at the wrong parts. Targets are relative
    // to the ppt folder.
    for (int i = 0; i < slides; ++i) {
        const std::string n = std::to_string(i + 1);
        rels += "<Relationship Id=\"rId" + std::to_string(i + 2) + "\" Target=\"slides/slide" + n + ".xml\"/>";
        members.push_back({"ppt/slides/slide" + n + ".xml", "<p:sld/>"});
    }
    members.push_back({"ppt/_rels/presentation.xml.rels", rels + "</Relationships>"});
    return members;
}

// Gives each page a nested frame element, so the pages are not the only draw: tags in the content.
// A count of 0 leaves an empty presentation.
std::string odpContent(int slides) {
    std::string xml = "<office:document-content><office:body><office:presentation>";
    for (int i = 0; i < slides; ++i)
        xml += "<draw:page draw:name=\"page" + std::to_string(i + 1) + "\"><draw:frame/></draw:page>";
    return xml + "</office:presentation></office:body></office:document-content>";
}

// A PDF with a correct cross-reference table, from its numbered objects (1 is the catalog).
Bytes pdf(const std::vector<std::string>& objects, const std::string& trailerExtra = "") {
    std::string text = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // The byte position where the object's number begins. The header line takes 9 bytes, so
        // the first object is at 9.
        offsets.push_back(text.size());
        text += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = text.size();
    // One more than the number of objects, because entry 0 is the head of the free list and is
    // always in the table.
    text += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
        char line[32];
        // Table entries must be exactly 20 bytes, since readers find them by multiplication. Ten
        // digits, five digits, the letter, the blanks and the newline add up to that; the first
        // reads 0000000009 00000 n.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        text += line;
    }
    // startxref gives the position of the table, the number a reader takes from the end of the
    // file to find everything else.
    text += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R " + trailerExtra +
            ">>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return bytes(text);
}

// Numbers the objects in a fixed way: 1 is the catalog, 2 the page tree, pages start at 3, and
// extra objects follow. With two pages the first extra object is number 5.
Bytes pdfWithPages(int count, const std::string& trailerExtra = "", std::vector<std::string> extra = {}) {
    std::string kids;
    // The empty second entry keeps number 2 for the page tree, whose text can't be written until
    // the list of pages is complete.
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
    for (int i = 0; i < count; ++i) {
        kids += std::to_string(3 + i) + " 0 R ";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>");
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(count) + " >>";
    objects.insert(objects.end(), extra.begin(), extra.end());
    return pdf(objects, trailerExtra);
}

// Standard security handler, revision 2 with a 40-bit key: /U is the padding string encrypted
// with the key made from the user password, so only the right user password opens the file.
Bytes encryptedPDF(bool emptyUserPassword) {
    // The file key also depends on /O, /P and the first /ID string. Changing one of them here
    // would make the stored /U wrong, and neither variant would open as the tests expect.
    const std::string owner = emptyUserPassword
                                  ? "C92422687FACEE686E373F10B5C7D04738053152F7E2EE30E11C69EC442576AB"
                                  : "92FE0F4454AD4C9644693F33C07CB54F587DCE1E2682FE9ECEA6107A1EF630DD";
    const std::string user = emptyUserPassword
                                 ? "91A4F16B87FD8157DD732C62B6A3F48092323F6724CD42CA18380DE0C1140675"
                                 : "E47B7886A175221774C702C47FC1996C06C7BE2EA6089441BC7A7D3FDD0293A9";
    const std::string encrypt =
        "<< /Filter /Standard /V 1 /R 2 /P -44 /O <" + owner + "> /U <" + user + "> >>";
    // The reference 5 0 R relies on the numbering in pdfWithPages: two pages take 3 and 4, so the
    // encryption dictionary becomes object 5.
    return pdfWithPages(
        2, "/Encrypt 5 0 R /ID [<000102030405060708090A0B0C0D0E0F> <000102030405060708090A0B0C0D0E0F>] ",
        {encrypt});
}

// Uncompressed 8-bit grey TIFF with one directory per page.
Bytes tiff(int pages, std::uint16_t width, std::uint16_t height) {
    // One byte per pixel, so this is also the length of a strip.
    const std::uint32_t pixels = std::uint32_t(width) * height;
    // The header points at the first directory, which lies behind the first strip. For 4 × 2
    // pixels that is 8 + 8 = 16.
    Bytes out = bytes("II") + le16(42) + le32(8 + pixels); // each page: its strip, then its directory
    for (int page = 0; page < pages; ++page) {
        const std::uint32_t strip = static_cast<std::uint32_t>(out.size());
        out = out + repeated(static_cast<std::uint8_t>(page * 60), pixels);
        // At this moment out ends where the current directory will begin. The next one comes after
        // its 2 + 108 + 4 bytes and another strip: for 4 × 2 pixels the directories are at 16, 138
        // and 260. A zero ends the chain.
        const std::uint32_t next =
            page + 1 < pages ? static_cast<std::uint32_t>(out.size() + 2 + 9 * 12 + 4 + pixels) : 0;
        // A directory entry has 12 bytes. Type 3 is a 16-bit value, which sits in the first half
        // of the 4-byte value field and is padded; type 4 fills the field.
        auto entry = [](std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
            return le16(tag) + le16(type) + le32(1) +
                   (type == 3 ? le16(std::uint16_t(value)) + le16(0) : le32(value));
        };
        // The nine entries must match the count written before them and the 9 * 12 above, and TIFF
        // wants their tags in ascending order.
        out = out + le16(9) + entry(256, 3, width) + entry(257, 3, height) + entry(258, 3, 8) +
              entry(259, 3, 1) + entry(262, 3, 1) + entry(273, 4, strip) + entry(277, 3, 1) +
              entry(278, 3, height) + entry(279, 4, pixels) + le32(next);
    }
    return out;
}

// An Exif segment with only the orientation tag, placed right after the JPEG's start marker.
Bytes withOrientation(const Bytes& jpeg, std::uint16_t orientation) {
    // A complete small TIFF structure in big-endian order: header, one directory with the tag
    // 0x0112, and no further directory. The explicit length of 6 keeps the two zero bytes after
    // "Exif".
    const Bytes exif = bytes(std::string_view("Exif\0\0", 6)) + bytes("MM") + be16(42) + be32(8) + be16(1) +
                       be16(0x0112) + be16(3) + be32(1) + be16(orientation) + be16(0) + be32(0);
    // The segment length counts its own two bytes but not the marker: 32 bytes of Exif data give
    // 34.
    const Bytes segment = Bytes{0xFF, 0xE1} + be16(static_cast<std::uint16_t>(exif.size() + 2)) + exif;
    // Splits behind the two-byte start marker, so the input must have at least those two bytes.
    return Bytes(jpeg.begin(), jpeg.begin() + 2) + segment + Bytes(jpeg.begin() + 2, jpeg.end());
}

// The pixels start at 54, after a 14-byte file header and a 40-byte information header. A negative
// height, stored in two's complement, means rows from top to bottom. Just 16 pixel bytes follow
// whatever the dimensions are, so the file serves for reading headers, not for decoding.
Bytes bmpHeader(std::int32_t width, std::int32_t height) {
    return bytes("BM") + le32(54 + 16) + le32(0) + le32(54) + le32(40) + le32(std::uint32_t(width)) +
           le32(std::uint32_t(height)) + le16(1) + le16(24) + le32(0) + le32(16) + le32(2835) + le32(2835) +
           le32(0) + le32(0) + repeated(0x7F, 16);
}

// Each size pair becomes a directory entry, and a size byte of 0 stands for 256. The first
// picture's data can be replaced by firstData, for example a PNG; otherwise it is 40 zero bytes.
Bytes icoFile(const std::vector<std::pair<std::uint8_t, std::uint8_t>>& sizes, const Bytes& firstData = {}) {
    Bytes directory, data;
    // The data begins after the 6-byte header and 16 bytes per entry. With two pictures that is
    // 38, and the second one, after 40 bytes, is at 78.
    const std::uint32_t start = static_cast<std::uint32_t>(6 + 16 * sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const Bytes payload = i == 0 && !firstData.empty() ? firstData : repeated(0, 40);
        directory = directory + Bytes{sizes[i].first, sizes[i].second, 0, 0} + le16(1) + le16(32) +
                    le32(static_cast<std::uint32_t>(payload.size())) +
                    le32(static_cast<std::uint32_t>(start + data.size()));
        data = data + payload;
    }
    return le16(0) + le16(1) + le16(static_cast<std::uint16_t>(sizes.size())) + directory + data;
}

// Element types must have four characters. An element's length counts its own 8-byte header, so 12
// bytes of content give 20, and the file's length counts its header in the same way.
Bytes icnsFile(const std::vector<std::string>& types) {
    Bytes elements;
    for (const std::string& type : types)
        elements = elements + bytes(type) + be32(8 + 12) + repeated(0xAB, 12);
    return bytes("icns") + be32(static_cast<std::uint32_t>(8 + elements.size())) + elements;
}

// Height comes before width in this format. Version 1 is the ordinary PSD and version 2 the
// large-document form; the result is the 26-byte header without any picture data.
Bytes psdHeader(std::uint16_t version, std::uint32_t width, std::uint32_t height) {
    return bytes("8BPS") + be16(version) + repeated(0, 6) + be16(3) + be32(height) + be32(width) + be16(8) +
           be16(3);
}

Bytes exrFile(std::int32_t xMin, std::int32_t yMin, std::int32_t xMax, std::int32_t yMax) {
    // An attribute is its name and its type, both ended by a zero byte, then a 4-byte size and the
    // value.
    auto attribute = [](std::string_view name, std::string_view type, const Bytes& value) {
        return bytes(name) + Bytes{0} + bytes(type) + Bytes{0} +
               le32(static_cast<std::uint32_t>(value.size())) + value;
    };
    const Bytes box = le32(std::uint32_t(xMin)) + le32(std::uint32_t(yMin)) + le32(std::uint32_t(xMax)) +
                      le32(std::uint32_t(yMax));
    // The compression attribute comes first, which puts its size field at byte 32.
    // DamagedHeadersAreRefusedCleanly overwrites it there. The single zero byte after the
    // attributes ends the header.
    return Bytes{0x76, 0x2F, 0x31, 0x01} + le32(2) + attribute("compression", "compression", {0}) +
           attribute("dataWindow", "box2i", box) + attribute("displayWindow", "box2i", box) + Bytes{0} +
           repeated(0, 64);
}

Bytes jp2File(std::uint32_t width, std::uint32_t height) {
    // The box length of 22 covers its 8-byte header and 14 bytes of content. Height comes before
    // width here too.
    const Bytes ihdr = be32(22) + bytes("ihdr") + be32(height) + be32(width) + be16(3) + Bytes{7, 7, 0, 0};
    // A 12-byte signature box, a 20-byte file type box, then the header box that wraps ihdr: 8 +
    // 22 = 30 bytes. No image data follows.
    return Bytes{0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A} + be32(20) + bytes("ftypjp2 ") +
           be32(0) + bytes("jp2 ") + be32(static_cast<std::uint32_t>(8 + ihdr.size())) + bytes("jp2h") + ihdr;
}

// The shared temporary folder, read and written in byte buffers.
class ScratchFolder : public TestSupport::TemporaryFolder {
  public:
    // Hides the write function of the base class, so text has to go through bytes() first when it
    // is written with a ScratchFolder.
    fs::path write(const std::string& name, const Bytes& data) const {
        return TemporaryFolder::write(name, TestSupport::text(data));
    }
    Bytes read(const std::string& name) const { return bytes(TestSupport::readFile(path() / name)); }
};

// Makes a file with the FFmpeg the lookup finds; false when there is none or it fails.
bool ffmpeg(const fs::path& output, const std::vector<std::string>& arguments) {
    // The check on program comes first, as it would be wrong to dereference it when no FFmpeg was
    // found.
    const auto program = ProcessRunner::ffmpeg();
    return program && TestSupport::makeWithFFmpeg(output, arguments, program->string());
}

} // namespace

// A UTF-16 mark is accepted whatever follows it, a zero byte refuses the data, and otherwise it
// must be valid UTF-8. A character cut off at the very end is allowed, because a sample of fixed
// length can stop in the middle of one.
TEST(SourceKinds, IsText) {
    // Ends with two of the three bytes of a euro sign; the complete one earlier shows that the
    // rest is valid.
    const Bytes cutEuro = bytes("price: \xE2\x82\xAC 5, or \xE2\x82");
    // Some literals are split after a hex escape because the next letter is a hex digit as well:
    // \xE9abc in one piece would be a single escape.
    const struct {
        const char* name;
        Bytes data;
        bool expected;
    } rows[] = {
        {"empty", {}, true},
        {"UTF-16 LE mark then anything", Bytes{0xFF, 0xFE, 0x00, 0xD8, 0x00, 0x00}, true},
        {"UTF-16 BE mark then anything", Bytes{0xFE, 0xFF, 0x00, 0x41, 0xC0}, true},
        {"zero byte", bytes(std::string_view("abc\0", 4)), false},
        {"zero byte inside valid UTF-8", bytes(std::string_view("caf\xC3\xA9\0x", 7)), false},
        {"plain ASCII", bytes("hello, world\n"), true},
        {"valid UTF-8", bytes("na\xC3\xAFve \xF0\x9F\x98\x80"), true},
        {"three-byte character cut at the end", cutEuro, true},
        {"four-byte character cut after three", bytes("ok \xF0\x9F\x98"), true},
        {"lone E9 then three letters",
         bytes("\xE9"
               "abc"),
         false},
        {"lone E9 in the middle", bytes("caf\xE9 au lait"), false},
        {"lone E9 alone", bytes("\xE9"), true}, // dropping the last three bytes leaves nothing to refuse
        {"overlong slash",
         bytes("a\xC0\xAF"
               "bcd"),
         false},
        {"encoded surrogate",
         bytes("\xED\xA0\x80"
               "abcd"),
         false},
        {"past U+10FFFF",
         bytes("\xF4\x90\x80\x80"
               "abcd"),
         false},
        {"stray continuation",
         bytes("ab\x80"
               "cdef"),
         false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(SI::isText(row.data), row.expected) << row.name;
}

TEST(SourceKinds, Timecode) {
    const struct {
        double seconds;
        const char* expected;
    } rows[] = {
        {0, "0:00"},
        {-5, "0:00"},
        {std::nan(""), "0:00"},
        {std::numeric_limits<double>::infinity(), "0:00"},
        {-std::numeric_limits<double>::infinity(), "0:00"},
        {0.4, "0:00"},
        {0.5, "0:01"},
        {59.5, "1:00"},
        {205, "3:25"},
        {3599.4, "59:59"},
        {3599.5, "1:00:00"},
        {3725, "1:02:05"},
        {3723.0, "1:02:03"},
        {100 * 3600 + 61, "100:01:01"},
    };
    // Seconds are rounded before they are split into fields, so 59.5 gives 1:00 instead of 0:60,
    // and 3599.5 moves on to 1:00:00. Negative and non-finite input gives 0:00, and hours go on
    // past 99.
    for (const auto& row : rows)
        EXPECT_EQ(SI::timecode(row.seconds), row.expected) << row.seconds;
    // Far beyond the range of any integer type. The exact text isn't fixed here, just that a
    // non-empty one comes back.
    EXPECT_FALSE(SI::timecode(std::numeric_limits<double>::max()).empty());
}

// The first four bytes decide, and no file name is passed in. Heads that are too short and near
// misses such as "wOF3" give no answer rather than a guess.
TEST(SourceKinds, FontFamily) {
    const struct {
        Bytes head;
        std::optional<std::string> expected;
    } rows[] = {
        {bytes("OTT"), std::nullopt},
        {{}, std::nullopt},
        {Bytes{0x00, 0x01, 0x00, 0x00, 0x00, 0x0A}, "ttf"},
        {bytes("true\0\x0A"), "ttf"},
        {bytes("OTTO"), "otf"},
        {bytes("wOFF...."), "woff"},
        {bytes("wOF2...."), "woff2"},
        {bytes("ttcf\0\x01"), "ttc"},
        {bytes("wOF3"), std::nullopt},
        {Bytes{0x00, 0x01, 0x00, 0x01}, std::nullopt},
    };
    for (const auto& row : rows)
        EXPECT_EQ(SI::fontFamily(row.head), row.expected) << std::string(row.head.begin(), row.head.end());
}

TEST(SourceKinds, IsArchive) {
    // A head filled with letters and "ustar" at a chosen position, for testing the position and
    // the length separately.
    auto tarHead = [](std::size_t size, std::size_t at) {
        Bytes head(size, 'a');
        // Skips the mark when it doesn't fit, so the copy can't write past the end.
        if (at + 5 <= size)
            std::copy_n("ustar", 5, head.begin() + static_cast<std::ptrdiff_t>(at));
        return head;
    };
    // The 262-byte row holds the whole word, since 257 + 5 = 262, and is still refused; one byte
    // more is accepted. The LHA rows need seven bytes in the same way, up to the second hyphen.
    const struct {
        const char* name;
        Bytes head;
        bool expected;
    } rows[] = {
        {"ar with its newline", bytes("!<arch>\n"), true},
        {"ar signature alone", bytes("!<arch>"), true},
        {"ar cut short", bytes("!<arc"), false},
        {"ustar at 257 in 600 bytes", tarHead(600, 257), true},
        {"ustar at 256 in 600 bytes", tarHead(600, 256), false},
        {"ustar at 257 but only 262 bytes", tarHead(262, 257), false},
        {"ustar at 257 in exactly 263 bytes", tarHead(263, 257), true},
        {"ZIP entry", zipHead, true},
        {"empty ZIP", Bytes{0x50, 0x4B, 0x05, 0x06}, true},
        {"PK then other bytes", Bytes{0x50, 0x4B, 0x07, 0x08}, false},
        {"gzip", Bytes{0x1F, 0x8B, 0x08}, true},
        {"bzip2", bytes("BZh91AY"), true},
        {"xz", Bytes{0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00, 0x00}, true},
        {"xz missing its zero", Bytes{0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x01}, false},
        {"7-Zip", Bytes{0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C}, true},
        {"RAR", bytes("Rar!\x1A\x07"), true},
        {"XAR", bytes("xar!"), true},
        {"Unix compress", Bytes{0x1F, 0x9D, 0x90}, true},
        {"cabinet", bytes("MSCF\0\0\0\0"), true},
        {"ARJ", Bytes{0x60, 0xEA, 0x22}, true},
        {"RPM", Bytes{0xED, 0xAB, 0xEE, 0xDB, 0x03}, true},
        {"Apple Archive", bytes("AA01"), true},
        {"pbz stream", bytes("pbzx"), true},
        {"pbz with an unknown method", bytes("pbzq"), false},
        {"LHA", bytes("!\x1E-lh5-"), true},
        {"LHA cut to 6 bytes", bytes("!\x1E-lh5"), false},
        {"text", bytes("just some text, nothing packed here"), false},
        {"empty", {}, false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(SI::isArchive(row.head), row.expected) << row.name;
}

// After "pbz" comes a letter or digit for the method. e, 4, x and z are accepted, while a capital
// E or nothing at all is not, so matching the three letters alone would be too loose.
TEST(SourceKinds, AppleArchiveSignatures) {
    const struct {
        Bytes head;
        bool expected;
    } rows[] = {
        {bytes("AA01"), true}, {bytes("YAA1xyz"), true}, {bytes("pbze"), true}, {bytes("pbz4"), true},
        {bytes("pbzx"), true}, {bytes("pbzz"), true},    {bytes("pbz"), false}, {bytes("pbzE"), false},
        {bytes("AA0"), false}, {bytes("aa01"), false},   {{}, false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(CompressedStreams::isAppleArchive(row.head), row.expected)
            << std::string(row.head.begin(), row.head.end());
}

TEST(SourceKinds, ArchiveTitle) {
    const Bytes gzip = {0x1F, 0x8B, 0x08, 0x00};
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(7);
    Bytes noise(64);
    for (auto& byte : noise)
        byte = static_cast<std::uint8_t>(random());
    noise[0] = 'q'; // no signature begins with it
    // Extensions with a title of their own win over the bytes: deb gives "Debian package" even on
    // a ZIP head. Otherwise the signature decides, and TAR is the answer when nothing matches. For
    // gzip the extension matters again: gz stays GZip, while tgz or no extension becomes TAR.GZ.
    const struct {
        Bytes head;
        const char* ext;
        const char* expected;
    } rows[] = {
        {gzip, "gz", "GZip"},
        {gzip, "tgz", "TAR.GZ"},
        {gzip, "", "TAR.GZ"},
        {noise, "deb", "Debian package"},
        {zipHead, "deb", "Debian package"},
        {zipHead, "apk", "Android app (ZIP)"},
        {zipHead, "jar", "Java"},
        {{}, "z", "Unix compress"},
        {{}, "ova", "Virtual appliance (TAR)"},
        {{}, "mcaddon", "Minecraft add-on (ZIP)"},
        {bytes("!<arch>\n"), "a", "AR"},
        {bytes("!<arch>\n"), "deb", "Debian package"},
        {bytes("!<arch"), "a", "TAR"},
        {noise, "bin", "TAR"},
        {{}, "", "TAR"},
        {bytes("AA01"), "bin", "Apple Archive"},
        {bytes("pbzx"), "", "Apple Archive"},
        {Bytes{0x1F, 0x9D}, "", "Unix compress"},
        {bytes("MSCF"), "", "Windows cabinet"},
        {Bytes{0xED, 0xAB, 0xEE, 0xDB}, "", "RPM package"},
        {Bytes{0x50, 0x4B, 0x05, 0x06}, "", "ZIP"},
        {Bytes{0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C}, "", "7-Zip"},
        {bytes("Rar!"), "", "RAR"},
        {bytes("BZh9"), "", "BZip2"},
        {Bytes{0xFD, 0x37, 0x7A}, "", "XZ"},
        {bytes("xar!"), "", "XAR"},
        {bytes("ZIP"), "zip", "TAR"}, // the extension alone says nothing outside the table
    };
    for (const auto& row : rows)
        EXPECT_EQ(SI::archiveTitle(row.head, row.ext), row.expected) << row.ext;
}

TEST(SourceKinds, MoreDocument) {
    std::string manualLate;
    for (int i = 0; i < 40; ++i)
        manualLate += ".\\\" c\n";
    // One long line, so here the distance is what counts: the macro begins at byte 521, although
    // it is on the second line.
    std::string manualFar(520, 'x');
    // In the row with 1020 blanks just four bytes of the marker lie within the first 1024. The
    // rows for ".THX" and the indented macro show that a macro must start its line and end after
    // its name.
    const struct {
        const char* ext;
        Bytes head;
        std::optional<std::string> expected;
    } rows[] = {
        {"fountain", bytes("INT. KITCHEN - DAY\n"), "Fountain screenplay"},
        {"spmd", bytes("Title: X\n"), "Fountain screenplay"},
        {"fountain", binaryBytes, std::nullopt},
        {"fdx", bytes("<?xml version=\"1.0\"?>\n<FinalDraft DocumentType=\"Script\">"),
         "Final Draft screenplay"},
        {"fdx", bytes("<?xml version=\"1.0\"?><Other/>"), std::nullopt},
        {"fdx", bytes(std::string(1020, ' ') + "<FinalDraft"), std::nullopt}, // past the first 1024 bytes
        {"fb2", bytes("\xEF\xBB\xBF<?xml?><FictionBook xmlns=\"x\">"), "FictionBook"},
        {"fb2", bytes("\xFF\xFE<FictionBook"), "FictionBook"}, // invalid bytes don't hide the marker
        {"enex", bytes("<?xml?><en-export application=\"Evernote\">"), "Evernote notes"},
        {"textile", bytes("h1. Title\n"), "Textile document"},
        {"xps", zipHead, "XPS document"},
        {"xps", bytes("<FixedDocument/>"), std::nullopt},
        {"oxps", zipHead, "OpenXPS document"},
        {"man", bytes("anything textual"), "Manual page"},
        {"mdoc", bytes(".Dd $Mdocdate$\n"), "Manual page"},
        {"man", binaryBytes, std::nullopt},
        {"1", bytes(".TH LS 1\n.SH NAME\n"), "Manual page"},
        {"3p", bytes(".\\\" comment\n.Dt PRINTF 3\n"), "Manual page"},
        {"n", bytes(".SH NAME\n"), "Manual page"},
        {"8", bytes(".THX\n"), std::nullopt},
        {"1m", bytes("  .TH indented\n"), std::nullopt},
        {"5", bytes(manualLate + ".TH X\n"), std::nullopt},              // line 41
        {"5", bytes(manualLate.substr(6) + ".TH X 5\n"), "Manual page"}, // line 40
        {"7", bytes(manualFar + "\n.TH X 7\n"), std::nullopt},           // past 512 bytes
        {"1", bytes(std::string_view(".TH X\0", 6)), std::nullopt},      // manual macro but not text
        {"10", bytes(".TH X 10\n"), std::nullopt},
        {"txt", bytes("hello"), std::nullopt},
    };
    for (const auto& row : rows)
        EXPECT_EQ(SI::moreDocument(row.ext, row.head), row.expected) << row.ext;
}

// Names must match exactly, with folder and letter case. The cap is inclusive: 5000 bytes pass at
// 5000 and fail at 4999. An empty member gives an empty string, which differs from the missing
// value used for every kind of failure here.
TEST(SourceKindsZipMembers, ReadsOneMemberWithinItsCap) {
    ScratchFolder folder;
    const std::string big(5000, 'z');
    const fs::path zip =
        folder.write("a.zip", storedZip({{"first.txt", "one"}, {"dir/big.bin", big}, {"empty", ""}}));
    // Begins with a valid signature but has no directory, so it must fail at opening rather than
    // at the signature.
    const fs::path notZip = folder.write("b.zip", bytes("PK\x03\x04 but nothing more"));
    const struct {
        fs::path file;
        const char* member;
        std::size_t cap;
        std::optional<std::string> expected;
    } rows[] = {
        {zip, "first.txt", 100, "one"},
        {zip, "dir/big.bin", 5000, big},
        {zip, "dir/big.bin", 4999, std::nullopt},
        {zip, "empty", 0, ""},
        {zip, "big.bin", 10000, std::nullopt},
        {zip, "FIRST.TXT", 100, std::nullopt},
        {notZip, "first.txt", 100, std::nullopt},
        {folder.path() / "missing.zip", "first.txt", 100, std::nullopt},
        {folder.path(), "first.txt", 100, std::nullopt},
    };
    for (const auto& row : rows)
        EXPECT_EQ(ZipMembers::read(row.file, row.member, row.cap), row.expected)
            << row.file.filename() << " " << row.member;
}

TEST(SourceKindsZipMembers, CountsWhatInflatesNotWhatIsDeclared) {
    ScratchFolder folder;
    // Longer than one stored block can hold, so the reader has to carry its count across several
    // blocks.
    const std::string big(200000, 'q');
    const fs::path honest = folder.write("honest.zip", zipArchive({{"m", big, true, std::nullopt}}));
    // Declares 10 bytes and inflates to 200000. A check against the declared size would pass the
    // cap of 1000 below, so the refusal proves that the output itself is counted.
    const fs::path lying = folder.write("lying.zip", zipArchive({{"m", big, true, 10}}));
    EXPECT_EQ(ZipMembers::read(honest, "m", 200000), big);
    EXPECT_EQ(ZipMembers::read(honest, "m", 199999), std::nullopt);
    EXPECT_EQ(ZipMembers::read(lying, "m", 1000), std::nullopt);
}

TEST(SourceKinds, SlideCount) {
    ScratchFolder folder;
    // A missing value means the extension isn't one whose slides are counted; 0 means it is, but
    // no slides were found, even in a torn file. That is why deck.ppt and deck.key give no value
    // for the same ZIP data that gives 0 as a .pptx.
    const struct {
        const char* name;
        Bytes data;
        std::optional<std::int64_t> expected;
    } rows[] = {
        {"deck.pptx", storedZip(deckMembers(3)), 3},
        {"Deck.PPTM", storedZip(deckMembers(1)), 1},
        {"show.ppsx", storedZip(deckMembers(0)), 0},
        {"plan.potx", storedZip(deckMembers(12)), 12},
        // Slides are counted, not the presentation's list: parts it names that are missing don't count,
        // and without a presentation part the slide parts themselves do.
        {"listonly.pptx", storedZip({{"ppt/presentation.xml", presentationXML(3)}}), 0},
        {"nodeck.pptx", storedZip({{"ppt/slides/slide1.xml", "<p:sld/>"}}), 1},
        {"broken.pptx", bytes("PK\x03\x04 torn"), 0},
        {"talk.odp",
         storedZip({{"mimetype", "application/vnd.oasis.opendocument.presentation"},
                    {"content.xml", odpContent(4)}}),
         4},
        {"master.otp", storedZip({{"content.xml", odpContent(0) + "<draw:page-thumbnail/>"}}), 0},
        {"deck.ppt", storedZip({{"ppt/presentation.xml", presentationXML(3)}}), std::nullopt},
        {"deck.key", storedZip({{"ppt/presentation.xml", presentationXML(3)}}), std::nullopt},
    };
    for (const auto& row : rows)
        EXPECT_EQ(OfficeEngine::slideCount(folder.write(row.name, row.data)), row.expected) << row.name;
}

TEST(SourceKinds, InspectOffice) {
    ScratchFolder folder;
    const Bytes pptx = storedZip(deckMembers(3));
    // No slides at all, for the case where the detail falls back to the plain name without a
    // number.
    const Bytes emptyPptx = storedZip({{"ppt/presentation.xml", presentationXML(0)}});
    const Bytes odp = storedZip({{"content.xml", odpContent(2)}});
    const Bytes oneSlideOdp = storedZip({{"content.xml", odpContent(1)}});
    const std::string missing = "The office engine is missing, so ";
    // The answer says whether the office step settled the file, not whether it wrote something:
    // for b.doc it is false, yet the office kind is set. Each format needs its own signature, so
    // d.docx with a compound head stays untouched.
    const struct {
        const char* name;
        Kind kind;
        Bytes data;
        bool suite;
        bool answer;
        std::string expected; // describe() of the record afterwards; empty for untouched
    } rows[] = {
        {"a.doc", Kind::text, bytes("plain words"), false, false, ""},
        {"b.doc", Kind::text, compoundHead, false, false,
         "other||-|p0|f1|0x0|d0.000000|r0.000000|---|-|text|-|-"},
        {"c.doc", Kind::text, rtfHead, false, false, "other||-|p0|f1|0x0|d0.000000|r0.000000|---|-|text|-|-"},
        {"d.docx", Kind::text, compoundHead, false, false, ""},
        {"e.docx", Kind::text, zipHead, false, false,
         "other||-|p0|f1|0x0|d0.000000|r0.000000|---|-|text|-|-"},
        {"f.dot", Kind::text, rtfHead, false, false, ""},
        {"g.wps", Kind::text, compoundHead, false, true,
         "document|WPS document|" + missing +
             "WPS files can't be opened.|p0|f1|0x0|d0.000000|r0.000000|---|-|text|office|-"},
        {"h.wps", Kind::text, compoundHead, true, true,
         "document|WPS document|-|p0|f1|0x0|d0.000000|r0.000000|---|-|text|office|-"},
        {"i.xlsx", Kind::sheet, zipHead, false, false,
         "other||-|p0|f1|0x0|d0.000000|r0.000000|---|-|sheet|-|-"},
        {"j.xls", Kind::sheet, compoundHead, false, true,
         "spreadsheet|XLS spreadsheet|" + missing +
             "XLS files can't be opened.|p0|f1|0x0|d0.000000|r0.000000|---|-|sheet|office|-"},
        {"k.xls", Kind::sheet, rtfHead, false, false, ""},
        {"l.pptx", Kind::slides, pptx, false, true,
         "presentation|PowerPoint · 3 slides|-|p3|f1|0x0|d0.000000|r0.000000|---|-|slides|-|-"},
        {"m.pptx", Kind::slides, emptyPptx, false, true,
         "presentation|PowerPoint presentation|-|p0|f1|0x0|d0.000000|r0.000000|---|-|slides|-|-"},
        {"n.pptx", Kind::slides, bytes("not a zip"), false, false, ""},
        {"o.odp", Kind::slides, odp, false, true,
         "presentation|ODP · 2 slides|" + missing +
             "ODP files can't be opened.|p2|f1|0x0|d0.000000|r0.000000|---|-|slides|office|-"},
        {"p.odp", Kind::slides, oneSlideOdp, true, true,
         "presentation|ODP · 1 slides|-|p1|f1|0x0|d0.000000|r0.000000|---|-|slides|office|-"},
        {"q.ppt", Kind::slides, compoundHead, true, true,
         "presentation|PPT presentation|-|p0|f1|0x0|d0.000000|r0.000000|---|-|slides|office|-"},
        {"r.vsdx", Kind::drawing, zipHead, false, true,
         "drawing|VSDX drawing|" + missing +
             "VSDX files can't be opened.|p0|f1|0x0|d0.000000|r0.000000|---|-|drawing|office|-"},
        {"s.cdr", Kind::drawing, bytes("RIFF"), true, true,
         "drawing|CDR drawing|-|p0|f1|0x0|d0.000000|r0.000000|---|-|drawing|office|-"},
    };
    for (const auto& row : rows) {
        // Made anew in each round, so the suite setting of one row can't reach the next. It must
        // exist before isAvailable or inspectOffice is called.
        const TestSupport::BareMachine machine;
        machine.setOfficeSuite(row.suite);
        // Makes sure the setting has reached the engine; otherwise the rows would be judged
        // against the wrong machine.
        ASSERT_EQ(OfficeEngine::isAvailable(), row.suite);
        const fs::path file = folder.write(row.name, row.data);
        // Drops the dot. The names in the table must have an extension, as substr(1) on an empty
        // string would throw.
        const std::string ext = file.extension().string().substr(1);
        const Bytes head = folder.read(row.name);
        SourceInfo info(file);
        // Passes at most the first 1024 bytes as the head, while the slide counts come from the
        // file itself, which therefore has to be written first.
        EXPECT_EQ(SI::inspectOffice(info, row.kind, ext, cut(head, std::min<std::size_t>(head.size(), 1024))),
                  row.answer)
            << row.name;
        if (row.expected.empty())
            EXPECT_TRUE(untouched(info)) << row.name << ": " << describe(info);
        else
            EXPECT_EQ(describe(info), row.expected) << row.name;
    }
}

TEST(SourceKinds, InspectData) {
    // A property list in binary form: accepted as data although it isn't text, so its record lacks
    // the text flag that the XML form gets.
    const Bytes binaryPlist = bytes("bplist00") + Bytes{0xD1, 0x01, 0x02, 0x00, 0x08, 0x00, 0x00};
    const struct {
        const char* name;
        const char* ext;
        Bytes head;
        std::string expected;
    } rows[] = {
        {"prefs.plist", "plist", binaryPlist, "data|PLIST data|-|p0|f1|0x0|d0.000000|r0.000000|---|-|-|-|-"},
        {"prefs.plist", "plist", bytes("<?xml version=\"1.0\"?><plist/>"),
         "data|PLIST data|-|p0|f1|0x0|d0.000000|r0.000000|---|-|-|-|text"},
        {"blob.json", "json", binaryBytes,
         "other|JSON data|blob.json isn't readable text.|p0|f1|0x0|d0.000000|r0.000000|---|-|-|-|text"},
        {"config.json", "json", bytes("{\"a\": 1}"),
         "data|JSON data|-|p0|f1|0x0|d0.000000|r0.000000|---|-|-|-|text"},
        {"ci.yml", "yml", bytes("a: 1\n"), "data|YAML data|-|p0|f1|0x0|d0.000000|r0.000000|---|-|-|-|text"},
        {"ci.yaml", "yaml", bytes("a: 1\n"), "data|YAML data|-|p0|f1|0x0|d0.000000|r0.000000|---|-|-|-|text"},
        {"x.csv", "csv", {}, "data|CSV data|-|p0|f1|0x0|d0.000000|r0.000000|---|-|-|-|text"},
    };
    for (const auto& row : rows) {
        // The folder doesn't exist, which shows that the extension and the head are enough here.
        // In the blob.json row the family stays "other", and the problem explains why.
        SourceInfo info(fs::path("/nowhere") / row.name);
        SI::inspectData(info, row.ext, row.head);
        EXPECT_EQ(describe(info), row.expected) << row.name;
    }
}

TEST(SourceKinds, InspectDocument) {
    // Shares its first eight bytes with binary property lists; the extension makes it a web
    // archive. The same extension on HTML text is left untouched.
    const Bytes webarchive = bytes("bplist00") + Bytes{0xD2, 0x00, 0x01};
    const struct {
        const char* ext;
        Bytes head;
        std::string expected; // empty for untouched
    } rows[] = {
        {"", bytes("Just a note\n"), "document|Text|-|p0|f1|0x0|d0.000000|r0.000000|---|-|-|-|text"},
        {"", binaryBytes, ""},
        {"doc", rtfHead, "document|DOC document|-|p0|f1|0x0|d0.000000|r0.000000|---|-|-|-|text"},
        {"doc", compoundHead, "document|DOC document|-|p0|f1|0x0|d0.000000|r0.000000|---|-|-|-|-"},
        {"doc", bytes("plain words"), ""},
        {"docx", zipHead, "document|DOCX document|-|p0|f1|0x0|d0.000000|r0.000000|---|-|-|-|-"},
        {"odt", zipHead, "document|ODT document|-|p0|f1|0x0|d0.000000|r0.000000|---|-|-|-|-"},
        {"docx", bytes("plain words"), ""},
        {"rtf", rtfHead, "document|RTF document|-|p0|f1|0x0|d0.000000|r0.000000|---|-|-|-|text"},
        {"rtf", bytes("plain words"), ""},
        {"webarchive", webarchive,
         "document|WEBARCHIVE document|-|p0|f1|0x0|d0.000000|r0.000000|---|-|-|-|-"},
        {"webarchive", bytes("<html>"), ""},
        {"md", bytes("# Title\n"), "document|MD document|-|p0|f1|0x0|d0.000000|r0.000000|---|-|-|-|text"},
        {"md", binaryBytes, ""},
    };
    for (const auto& row : rows) {
        // One path without an extension serves for every row, because the inspector gets the
        // extension as an argument.
        SourceInfo info(fs::path("/nowhere/file"));
        SI::inspectDocument(info, row.ext, row.head);
        if (row.expected.empty())
            EXPECT_TRUE(untouched(info)) << row.ext << ": " << describe(info);
        else
            EXPECT_EQ(describe(info), row.expected) << "'" << row.ext << "'";
    }
}

TEST(SourceKinds, InspectPDF) {
    ScratchFolder folder;
    const Bytes onePage = pdfWithPages(1);
    // The next lines damage copies of one good file in different ways, so the tests can tell which
    // part the reader depends on.
    Bytes eofOnly = onePage;
    const std::string marker = "startxref";
    // The size is added on the left side so that nothing is subtracted from an unsigned number.
    // The replacement has the same length, so the offsets in the file stay right and just the
    // keyword is missing.
    for (std::size_t at = 0; at + marker.size() <= eofOnly.size(); ++at)
        if (std::equal(marker.begin(), marker.end(), eofOnly.begin() + static_cast<std::ptrdiff_t>(at)))
            eofOnly[at] = 'S'; // "Startxref": the keyword is gone
    Bytes farTrailer = onePage;
    // The last 6 bytes are "%%EOF" and its newline. Blanks go in before them, so the end mark
    // stays in place while startxref moves 3000 bytes away.
    farTrailer.insert(farTrailer.end() - 6, 3000, ' '); // keywords pushed out of the last 2048 bytes
    // Here the tail has both keywords, but startxref gives 0, which is the header and not a table.
    // One page is still expected, so a wrong offset alone must not condemn a file.
    Bytes padded = onePage + bytes("\n%") + repeated('x', 4000) + bytes("\nstartxref\n0\n%%EOF\n");
    // In each failing row the count stays 0 and the detail is a bare "PDF". A locked file gets its
    // own message, since its user can do something about it.
    const struct {
        const char* name;
        Bytes data;
        std::string detail;
        std::optional<std::string> problem;
        std::int64_t pages;
    } rows[] = {
        {"one.pdf", onePage, "PDF · 1 page", std::nullopt, 1},
        {"three.pdf", pdfWithPages(3), "PDF · 3 pages", std::nullopt, 3},
        {"empty.pdf", pdfWithPages(0), "PDF", "empty.pdf has no pages.", 0},
        {"eof-only.pdf", eofOnly, "PDF", "eof-only.pdf is a damaged or unreadable PDF.", 0},
        {"far.pdf", farTrailer, "PDF", "far.pdf is a damaged or unreadable PDF.", 0},
        {"cut.pdf", cut(onePage, 60), "PDF", "cut.pdf is a damaged or unreadable PDF.", 0},
        {"noise.pdf", bytes("no document here\nstartxref\n0\n%%EOF\n"), "PDF",
         "noise.pdf is a damaged or unreadable PDF.", 0},
        {"zero.pdf", {}, "PDF", "zero.pdf is a damaged or unreadable PDF.", 0},
        {"padded.pdf", padded, "PDF · 1 page", std::nullopt, 1},
        {"open.pdf", encryptedPDF(true), "PDF · 2 pages", std::nullopt, 2},
        {"locked.pdf", encryptedPDF(false), "PDF",
         "locked.pdf is password-protected. Unlock it in your PDF viewer first.", 0},
    };
    for (const auto& row : rows) {
        SourceInfo info(folder.write(row.name, row.data));
        SI::inspectPDF(info);
        EXPECT_EQ(info.family, FileFamily::pdf) << row.name;
        EXPECT_EQ(info.detail, row.detail) << row.name;
        EXPECT_EQ(info.problem, row.problem) << row.name;
        EXPECT_EQ(info.pageCount, row.pages) << row.name;
    }
    // A file that doesn't exist gets the same message as a damaged one.
    SourceInfo absent(folder.path() / "absent.pdf");
    SI::inspectPDF(absent);
    EXPECT_EQ(absent.problem, "absent.pdf is a damaged or unreadable PDF.");
}

// Prepares the pictures once for the suite. Tests that read them must first assert made_, because
// set-up doesn't stop when FFmpeg is missing. They may add files of their own to the folder, under
// names the others don't rely on.
class SourceKindsImage : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        folder_ = new ScratchFolder;
        const fs::path& at = folder_->path();
        const std::vector<std::string> red = {"-f", "lavfi", "-i", "color=red:s=64x48", "-frames:v", "1"};
        const std::vector<std::string> moving = {"-f",        "lavfi", "-i", "testsrc=s=64x48:r=10",
                                                 "-frames:v", "3"};
        // The chain stops at the first picture that fails, so true means that the whole set
        // exists.
        made_ =
            ffmpeg(at / "red.png", red) && ffmpeg(at / "red.jpg", red) && ffmpeg(at / "red.gif", red) &&
            ffmpeg(at / "red.tiff",
                   [&] {
                       auto arguments = red;
                       arguments.insert(arguments.end(), {"-pix_fmt", "rgb24"}); // the default is subsampled
                       return arguments;
                   }()) &&
            ffmpeg(at / "red.webp", red) && ffmpeg(at / "red.bmp", red) && ffmpeg(at / "red.tga", red) &&
            ffmpeg(at / "three.gif", moving) &&
            ffmpeg(at / "three.png",
                   [&] {
                       auto arguments = moving;
                       // Names the format because the .png extension alone would choose the writer
                       // for still pictures.
                       arguments.insert(arguments.end(), {"-f", "apng", "-plays", "0"});
                       return arguments;
                   }()) &&
            ffmpeg(at / "three.webp", [&] {
                auto arguments = moving;
                // Asks for the animation encoder, so that the three frames end up in one animated
                // file.
                arguments.insert(arguments.end(), {"-c:v", "libwebp_anim", "-loop", "0"});
                return arguments;
            }());
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }
    static inline ScratchFolder* folder_ = nullptr;
    static inline bool made_ = false;
};

TEST_F(SourceKindsImage, ReadsHeaders) {
    ASSERT_TRUE(made_) << "FFmpeg couldn't make the image fixtures";
    const ScratchFolder& folder = *folder_;
    // Orientation 6 is a quarter turn, so 64 × 48 is reported as 48 × 64. The value 3 in the next
    // line is a half turn and leaves the size alone.
    folder.write("turned.jpg", withOrientation(folder.read("red.jpg"), 6));
    folder.write("upright.jpg", withOrientation(folder.read("red.jpg"), 3));
    folder.write("pages.tiff", tiff(3, 4, 2));
    // Rows from top to bottom are stored as a negative height; the report must show 48.
    folder.write("topdown.bmp", bmpHeader(64, -48));
    folder.write("two.ico", icoFile({{16, 16}, {32, 32}}));
    // The directory says 256 × 256 through its zero bytes, but the data is a 64 × 48 PNG. The
    // expected detail shows that the embedded picture's own size is used.
    folder.write("big.ico", icoFile({{0, 0}, {48, 48}}, folder.read("red.png")));
    // Three of the six elements are pictures: is32, ic08 and ic07. The contents list, the mask and
    // the info element don't count, and the size comes from ic08, the largest at 256.
    folder.write("app.icns", icnsFile({"TOC ", "is32", "s8mk", "ic08", "ic07", "info"}));
    folder.write("art.psd", psdHeader(1, 64, 48));
    // A PSD side may be at most 30000 pixels, so 40000 is refused here, while the same size under
    // version 2 is accepted.
    folder.write("wide.psd", psdHeader(1, 40000, 48));
    folder.write("wide.psb", psdHeader(2, 40000, 48));
    // The corners are inclusive and don't start at zero: 73 - 10 + 1 = 64 and 67 - 20 + 1 = 48.
    folder.write("light.exr", exrFile(10, 20, 73, 67));
    folder.write("still.jp2", jp2File(64, 48));
    // TGA has no signature at its start, so without the extension these bytes must not be taken
    // for a picture.
    folder.write("copy.dat", folder.read("red.tga"));
    folder.write("paper.png", pdfWithPages(1));
    // Still pictures with several parts count them as pages too, while animations leave the page
    // count at 0. The frame count is filled in both cases.
    const struct {
        const char* name;
        const char* type;
        const char* detail;
        FileFamily family;
        std::int64_t frames;
        std::int64_t pages;
    } rows[] = {
        {"red.png", "public.png", "PNG · 64 × 48 px", FileFamily::image, 1, 0},
        {"red.jpg", "public.jpeg", "JPEG · 64 × 48 px", FileFamily::image, 1, 0},
        {"turned.jpg", "public.jpeg", "JPEG · 48 × 64 px", FileFamily::image, 1, 0},
        {"upright.jpg", "public.jpeg", "JPEG · 64 × 48 px", FileFamily::image, 1, 0},
        {"red.gif", "com.compuserve.gif", "GIF · 64 × 48 px", FileFamily::image, 1, 0},
        {"three.gif", "com.compuserve.gif", "GIF · 64 × 48 px · 3 frames", FileFamily::animation, 3, 0},
        {"three.png", "public.png", "PNG · 64 × 48 px · 3 frames", FileFamily::animation, 3, 0},
        {"red.webp", "org.webmproject.webp", "WEBP · 64 × 48 px", FileFamily::image, 1, 0},
        {"three.webp", "org.webmproject.webp", "WEBP · 64 × 48 px · 3 frames", FileFamily::animation, 3, 0},
        {"red.tiff", "public.tiff", "TIFF · 64 × 48 px", FileFamily::image, 1, 0},
        {"pages.tiff", "public.tiff", "TIFF · 4 × 2 px · 3 pages", FileFamily::image, 3, 3},
        {"red.bmp", "com.microsoft.bmp", "BMP · 64 × 48 px", FileFamily::image, 1, 0},
        {"topdown.bmp", "com.microsoft.bmp", "BMP · 64 × 48 px", FileFamily::image, 1, 0},
        {"red.tga", "com.truevision.tga-image", "TGA · 64 × 48 px", FileFamily::image, 1, 0},
        {"two.ico", "com.microsoft.ico", "ICO · 32 × 32 px · 2 pages", FileFamily::image, 2, 2},
        {"big.ico", "com.microsoft.ico", "ICO · 64 × 48 px · 2 pages", FileFamily::image, 2, 2},
        {"app.icns", "com.apple.icns", "ICNS · 256 × 256 px · 3 pages", FileFamily::image, 3, 3},
        {"art.psd", "com.adobe.photoshop-image", "PSD · 64 × 48 px", FileFamily::image, 1, 0},
        {"wide.psb", "com.adobe.photoshop-image", "PSD · 40000 × 48 px", FileFamily::image, 1, 0},
        {"light.exr", "com.ilm.openexr-image", "EXR · 64 × 48 px", FileFamily::image, 1, 0},
        {"still.jp2", "public.jpeg-2000", "JP2 · 64 × 48 px", FileFamily::image, 1, 0},
    };
    for (const auto& row : rows) {
        SourceInfo info(folder.path() / row.name);
        ASSERT_TRUE(SI::inspectImage(info)) << row.name;
        EXPECT_EQ(info.imageType, row.type) << row.name;
        EXPECT_EQ(info.detail, row.detail) << row.name;
        EXPECT_EQ(info.family, row.family) << row.name;
        EXPECT_EQ(info.frameCount, row.frames) << row.name;
        EXPECT_EQ(info.pageCount, row.pages) << row.name;
    }
    // Not images here: a PDF in disguise, TGA bytes without the extension, a PSD past its size limit.
    for (const char* name : {"paper.png", "copy.dat", "wide.psd"}) {
        SourceInfo info(folder.path() / name);
        EXPECT_FALSE(SI::inspectImage(info)) << name;
        EXPECT_TRUE(untouched(info)) << name << ": " << describe(info);
    }
}

// Files are sniffed by their leading bytes before any reader is asked: text, also text that starts
// like a picture format, and an empty file are no pictures, and the pictures of every reader still are
// (ReadsHeaders).
TEST_F(SourceKindsImage, TextIsNoPictureWhateverItStartsWith) {
    const ScratchFolder& folder = *folder_;
    // Most of these begin with letters that open a picture format, or have "ftyp" at byte 4, where
    // the movie-based formats keep it.
    for (const char* text : {"Plain words, nothing more.\n", "GIF is how the word is spelt.\n",
                             "RIFF raff\n", "....ftyp\n", "P1 is a page number\n", "BM\n", "icns\n", "8BPS\n"}) {
        // The same file is overwritten in each round, and its .png name claims a picture, so a
        // refusal has to come from the content.
        SourceInfo info(folder.write("text.png", bytes(text)));
        EXPECT_FALSE(SI::inspectImage(info)) << text;
        EXPECT_TRUE(untouched(info)) << text << ": " << describe(info);
    }
    SourceInfo empty(folder.write("empty.png", Bytes{}));
    EXPECT_FALSE(SI::inspectImage(empty));
}

// The inspector must return false and leave the record alone, even when the damage shows up after
// some fields were already read. Sizes and offsets that are too large, zero or negative are there
// to catch overruns and endless loops.
TEST_F(SourceKindsImage, DamagedHeadersAreRefusedCleanly) {
    ASSERT_TRUE(made_) << "FFmpeg couldn't make the image fixtures";
    const ScratchFolder& folder = *folder_;
    const Bytes png = folder.read("red.png"), gif = folder.read("three.gif"), apng = folder.read("three.png");
    Bytes icoFarData = icoFile({{16, 16}});
    // Byte 18 is the lowest byte of the offset in the first entry: 6 + 12. The offset goes from 22
    // to 255 in a file of 62 bytes.
    icoFarData[18] = 0xFF; // the entry's data offset now points far past the end
    Bytes icnsZeroLength = icnsFile({"ic07", "ic08"});
    // Bytes 12 to 15 are the first element's length, after the 8-byte file header and its
    // four-letter type.
    std::fill_n(icnsZeroLength.begin() + 12, 4, 0); // an element that never advances
    Bytes icnsLongerThanFile = icnsFile({"ic07"});
    // The lowest byte of the file length: 28 becomes 240, though the file still has 28 bytes.
    icnsLongerThanFile[7] = 0xF0;
    Bytes exrHugeAttribute = exrFile(0, 0, 63, 47);
    // Eight bytes of signature and version, then the name and the type with their zero bytes, 12
    // each. The size becomes 0x7F7F7F7F, far more than the file holds.
    std::fill_n(exrHugeAttribute.begin() + 8 + 24, 4, 0x7F); // compression's size field
    Bytes exrNegativeAttribute = exrFile(0, 0, 63, 47);
    // All bits set: -1 when read as signed and about four billion when unsigned. Added to a
    // position, either could lead backwards or wrap around.
    std::fill_n(exrNegativeAttribute.begin() + 8 + 24, 4, 0xFF);
    Bytes jp2HugeBox = jp2File(64, 48);
    // Byte 12 is the length of the second box, right after the 12-byte signature box.
    std::fill_n(jp2HugeBox.begin() + 12, 4, 0x7F);
    // The lowest 32-bit height can't be negated within 32 bits, so a reader that just flips the
    // sign would overflow. The backwards window gives a width of 9 - 10 + 1 = 0, and short.tga has
    // 14 of the 18 header bytes.
    const struct {
        const char* name;
        Bytes data;
    } rows[] = {
        {"cut.png", cut(png, 20)},
        {"cut.gif", cut(gif, 10)},
        {"cut-apng.png", cut(apng, 40)},
        {"signature.jpg", Bytes{0xFF, 0xD8, 0xFF}},
        {"empty.png", {}},
        {"cut.bmp", cut(bmpHeader(64, 48), 20)},
        {"zero-width.bmp", bmpHeader(0, 48)},
        {"no-height.bmp", bmpHeader(64, 0)},
        {"most-negative.bmp", bmpHeader(64, std::numeric_limits<std::int32_t>::min())},
        {"cut.ico", cut(icoFile({{16, 16}, {32, 32}}), 30)},
        {"far.ico", icoFarData},
        {"none.ico", le16(0) + le16(1) + le16(0)},
        {"zero.icns", icnsZeroLength},
        {"long.icns", icnsLongerThanFile},
        {"masks.icns", icnsFile({"s8mk", "TOC "})},
        {"cut.psd", cut(psdHeader(1, 64, 48), 20)},
        {"zero.psd", psdHeader(1, 0, 48)},
        {"cut.exr", cut(exrFile(0, 0, 63, 47), 40)},
        {"backwards.exr", exrFile(10, 0, 9, 47)},
        {"huge.exr", exrHugeAttribute},
        {"negative.exr", exrNegativeAttribute},
        {"huge.jp2", jp2HugeBox},
        {"cut.jp2", cut(jp2File(64, 48), 30)},
        {"short.tga", Bytes{0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0}},
        {"wrong-depth.tga", Bytes{0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 48, 0, 7, 0}},
        {"mapped-without-map.tga", Bytes{0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 48, 0, 8, 0}},
    };
    for (const auto& row : rows) {
        SourceInfo info(folder.write(row.name, row.data));
        EXPECT_FALSE(SI::inspectImage(info)) << row.name << ": " << describe(info);
        EXPECT_TRUE(untouched(info)) << row.name;
    }
    SourceInfo missing(folder.path() / "missing.png");
    EXPECT_FALSE(SI::inspectImage(missing));
}

TEST(SourceKinds, InspectMediaWithoutHelper) {
    ScratchFolder folder;
    // Has to be in place before ffprobe is looked up. The assertion after it makes sure that the
    // helper really can't be found, even on a machine that has FFmpeg.
    const TestSupport::BareMachine machine;
    ASSERT_FALSE(ProcessRunner::ffprobe());
    const std::string missing = "The media helper is missing, so audio and video can't be converted.";
    // Without the helper only the extension can decide. The row for notes.txt shows that a false
    // answer can still leave a message in the record, while unknown extensions leave nothing.
    const struct {
        const char* name;
        bool answer;
        std::string expected; // empty for untouched
    } rows[] = {
        {"clip.mp4", true, "video||" + missing + "|p0|f1|0x0|d0.000000|r0.000000|---|-|-|-|-"},
        {"song.MP3", true, "audio||" + missing + "|p0|f1|0x0|d0.000000|r0.000000|---|-|-|-|-"},
        {"notes.txt", false, "other||" + missing + "|p0|f1|0x0|d0.000000|r0.000000|---|-|-|-|-"},
        {"thing.qqzx", false, ""},
        {"noextension", false, ""},
    };
    for (const auto& row : rows) {
        SourceInfo info(folder.write(row.name, bytes("whatever")));
        EXPECT_EQ(SI::inspectMedia(info), row.answer) << row.name;
        if (row.expected.empty())
            EXPECT_TRUE(untouched(info)) << row.name << ": " << describe(info);
        else
            EXPECT_EQ(describe(info), row.expected) << row.name;
    }
}

TEST(SourceKinds, InspectMediaWithHelper) {
    // ffmpeg makes the samples and ffprobe is what the inspector needs, so one without the other
    // isn't enough.
    if (!ProcessRunner::ffprobe() || !ProcessRunner::ffmpeg())
        GTEST_SKIP() << "FFmpeg isn't installed";
    ScratchFolder folder;
    const fs::path silent = folder.path() / "silent.mp4";
    const fs::path tone = folder.path() / "tone.wav";
    const fs::path both = folder.path() / "both.mkv";
    // The codec is named because its name appears in the detail line; a default could differ
    // between FFmpeg builds.
    ASSERT_TRUE(ffmpeg(silent, {"-f", "lavfi", "-i", "testsrc=s=64x48:r=10:d=2", "-c:v", "mpeg4"}));
    ASSERT_TRUE(ffmpeg(tone, {"-f", "lavfi", "-i", "sine=d=3"}));
    // Two generated inputs in one file, so that picture and sound are both present and the detail
    // must leave out "No sound".
    ASSERT_TRUE(ffmpeg(both, {"-f", "lavfi", "-i", "testsrc=s=64x48:r=10:d=2", "-f", "lavfi", "-i",
                              "sine=d=2", "-c:v", "mpeg4", "-c:a", "pcm_s16le", "-shortest"}));

    SourceInfo video(silent);
    ASSERT_TRUE(SI::inspectMedia(video));
    EXPECT_EQ(video.family, FileFamily::video);
    EXPECT_EQ(video.detail, "0:02 · 64 × 48 · MPEG4 · No sound");
    EXPECT_TRUE(video.hasVideo);
    EXPECT_FALSE(video.hasAudio);
    EXPECT_EQ(video.pixelWidth, 64);
    // A frame rate comes from a division, so it is compared with a tolerance.
    EXPECT_NEAR(video.frameRate, 10, 0.01);

    SourceInfo audio(tone);
    ASSERT_TRUE(SI::inspectMedia(audio));
    EXPECT_EQ(audio.family, FileFamily::audio);
    EXPECT_EQ(audio.detail, "0:03 · PCM_S16LE");
    // A sound file has no picture size, so the width keeps its starting value of 0.
    EXPECT_EQ(audio.pixelWidth, 0);

    SourceInfo film(both);
    ASSERT_TRUE(SI::inspectMedia(film));
    EXPECT_EQ(film.family, FileFamily::video);
    EXPECT_EQ(film.detail, "0:02 · 64 × 48 · MPEG4");

    // Streams of neither kind (subtitles only), and no media at all, leave the record as it was.
    for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
             {"lines.srt", "1\n00:00:01,000 --> 00:00:02,000\nHello\n"}, {"plain.mp4", "not a movie"}}) {
        // The .mp4 name on plain text shows that with the helper present the extension alone is no
        // longer enough, unlike in the test without it.
        SourceInfo info(folder.write(name, bytes(content)));
        EXPECT_FALSE(SI::inspectMedia(info)) << name;
        EXPECT_TRUE(untouched(info)) << name << ": " << describe(info);
    }
}

} // namespace SourceKindsTestsFile
