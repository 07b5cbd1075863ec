/*
 * Tests ContributedFontReader on fonts wrapped as EOT and on font collections, from claiming a
 * file by its first bytes to the converted output. EOT::bytes and collectionOf build well-formed
 * inputs from the shared font fixtures, and the tables of failure cases alter them and compare the
 * sentence reported. The fixture's convert calls describe and then the reader's convert on a file
 * in its temporary folder, and returns either the output's bytes or the error text. The parsing
 * functions eot and collection are also called directly, for which a job is optional.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "../Fonts/FontFixtures.h"
#include "KilnhouseCore/Contributed/ContributedFontReader.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/Paths.h"
#include "TestSupport.h"

namespace ContributedFontReaderTestsFile {

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using namespace FontFixtures;
using F = OutputFormat;

namespace {

const ContributedFontReader& reader = ContributedFontReader::shared;

void addLE(Bytes& out, std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
// Overwrites in place and doesn't grow out, so at + width must already lie inside it; addLE is the
// one that appends.
void putLE(Bytes& out, std::size_t at, std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i)
        out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// An uncompressed EOT by default. Tests change the fields before calling bytes(), which works out
// the sizes from them. signature is a number of bytes and has an effect for version 0x00020002
// alone.
struct EOT {
    Bytes font = face();
    std::uint32_t version = 0x00020001;
    std::uint32_t flags = 0;
    std::size_t signature = 0;

    // Writes the fixed 82 bytes, then the names, which vary in length, then the font. The
    // wrapper's numbers are little-endian, unlike those inside the font. The total size is at 0,
    // font size at 4, version at 8, flags at 12 and the magic 0x504C at 34; the total goes in
    // last, once it is known.
    Bytes bytes() const {
        Bytes out(82, 0);
        putLE(out, 4, static_cast<std::uint32_t>(font.size()), 4);
        putLE(out, 8, version, 4);
        putLE(out, 12, flags, 4);
        putLE(out, 34, 0x504C, 2);
        // A byte length and UTF-16LE text, so Face is 08 00 and 8 more bytes. Characters are
        // widened one by one, which suits ASCII only.
        auto name = [&](const std::string& text) {
            addLE(out, static_cast<std::uint32_t>(2 * text.size()), 2);
            for (const char c : text)
                addLE(out, static_cast<std::uint8_t>(c), 2);
        };
        name("Face");
        for (const char* text : {"Regular", "Version 1", "Face Regular"}) {
            addLE(out, 0, 2);
            name(text);
        }
        // Versions after 0x00010000 carry one more string, the root string, left empty here.
        if (version != 0x00010000) {
            addLE(out, 0, 2);
            name("");
        }
        // Fields of version 0x00020002: root string checksum, EUDC code page, padding, signature
        // size, the signature, EUDC flags and EUDC font size. The EUDC fields stay zero, which
        // means no such font is embedded.
        if (version == 0x00020002) {
            addLE(out, 0, 4);
            addLE(out, 0, 4);
            addLE(out, 0, 2);
            addLE(out, static_cast<std::uint32_t>(signature), 2);
            out.insert(out.end(), signature, 0x5A);
            addLE(out, 0, 4);
            addLE(out, 0, 4);
        }
        out.insert(out.end(), font.begin(), font.end());
        putLE(out, 0, static_cast<std::uint32_t>(out.size()), 4);
        return out;
    }
};

// A collection whose faces share every table with equal bytes.
Bytes collectionOf(const std::vector<std::vector<Table>>& faces, std::uint32_t version = 0x00010000) {
    // Version 2 adds three 4-byte signature fields after the face offsets, left zero here. For two
    // faces the header is 20 bytes in version 1 and 32 in version 2, with those fields at 20.
    const std::size_t header = (version == 0x00010000 ? 12 : 24) + 4 * faces.size();
    std::size_t directories = 0;
    for (const auto& tables : faces)
        directories += 12 + 16 * tables.size();
    Bytes out(header + directories, 0);
    put32(out, 0, tag("ttcf"));
    put32(out, 4, version);
    put32(out, 8, static_cast<std::uint32_t>(faces.size()));
    // Points into faces, which must stay unchanged meanwhile, and keeps the offset where each
    // table was first written. A table with the same tag and bytes is pointed to again, not stored
    // again.
    std::vector<std::pair<const Table*, std::uint32_t>> stored;
    std::size_t at = header;
    for (std::size_t f = 0; f < faces.size(); ++f) {
        put32(out, 12 + 4 * f, static_cast<std::uint32_t>(at));
        const bool cff = std::ranges::any_of(faces[f], [](const Table& t) { return t.tag == tag("CFF "); });
        put32(out, at, cff ? tag("OTTO") : 0x00010000);
        put16(out, at + 4, static_cast<std::uint32_t>(faces[f].size()));
        for (std::size_t i = 0; i < faces[f].size(); ++i) {
            const Table& table = faces[f][i];
            auto same = std::ranges::find_if(stored, [&](const auto& s) {
                return s.first->tag == table.tag && s.first->data == table.data;
            });
            if (same == stored.end()) {
                stored.push_back({&table, static_cast<std::uint32_t>(out.size())});
                out.insert(out.end(), table.data.begin(), table.data.end());
                // Tables start on 4-byte boundaries, so a size of 21 rounds up to 24; the record
                // keeps the true length.
                out.resize((out.size() + 3) & ~std::size_t{3}, 0);
                // push_back may move the vector's storage, so the iterator found earlier can't be
                // used any more.
                same = stored.end() - 1;
            }
            // Records of 16 bytes follow the directory's first 12: tag, checksum, offset from the
            // start of the file, length. The checksum at record + 4 stays zero.
            const std::size_t record = at + 12 + 16 * i;
            put32(out, record, table.tag);
            put32(out, record + 8, same->second);
            put32(out, record + 12, static_cast<std::uint32_t>(table.data.size()));
        }
        at += 12 + 16 * faces[f].size();
    }
    return out;
}

class ContributedFontReaderTest : public ::testing::Test {
  protected:
    // Converts through the reader; the sentence on failure, else the output bytes.
    std::string convert(const std::string& name, const Bytes& data, OutputFormat format) {
        const fs::path source = folder.write("in/" + name, text(data));
        SourceInfo info(source);
        reader.describe(info, Platform::lowercasedExtension(source), {});
        return convertInfo(info, format);
    }
    std::string convertInfo(const SourceInfo& info, OutputFormat format) {
        ConversionContext context;
        context.options.format = format;
        context.job = std::make_shared<BakeJob>();
        context.work = folder.path();
        // A fresh path for each call, since the reader won't write over an existing file.
        const fs::path out = folder / ("out-" + std::to_string(++count));
        std::vector<fs::path> urls = {out};
        const std::string failure = sentence([&] { EXPECT_TRUE(reader.convert(info, {}, urls, context)); });
        return failure == "(no error)" ? TestSupport::readFile(out) : "ERROR: " + failure;
    }
    TestSupport::TemporaryFolder folder;
    int count = 0;
};

} // namespace

TEST_F(ContributedFontReaderTest, ClaimsDescribesAndRoutes) {
    // The magic's two bytes are at 34 and 35, so 36 is the shortest head that can be recognised
    // and 35 bytes fail. The extension has to fit as well: the same bytes are turned down as ttf.
    Bytes eotHead(36, 0);
    eotHead[34] = 0x4C;
    eotHead[35] = 0x50;
    EXPECT_TRUE(reader.claims("eot", eotHead, "a.eot"));
    EXPECT_FALSE(reader.claims("eot", Bytes(eotHead.begin(), eotHead.end() - 1), "a.eot"));
    EXPECT_FALSE(reader.claims("ttf", eotHead, "a.ttf"));
    EXPECT_TRUE(reader.claims("ttc", bytes("ttcf...."), "a.ttc"));
    EXPECT_TRUE(reader.claims("otc", bytes("ttcf"), "a.otc"));
    EXPECT_FALSE(reader.claims("ttc", bytes("OTTO"), "a.ttc"));
    EXPECT_FALSE(reader.claims("ttf", bytes("ttcf"), "a.ttf"));

    // A file holding just x is described without a problem, so describe doesn't judge the
    // contents; damage comes out on converting.
    SourceInfo eot(folder.write("a.eot", "x"));
    reader.describe(eot, "eot", {});
    EXPECT_EQ(eot.family, FileFamily::font);
    EXPECT_EQ(eot.fontFlavor, "ttf");
    EXPECT_EQ(eot.detail, "Embedded TrueType · uncompressed only; signatures omitted");
    EXPECT_FALSE(eot.problem);
    EXPECT_EQ(reader.allowedRoutes(eot),
              (std::vector<OutputFormat>{F::sfnt, F::woff, F::woff2, F::pdf, F::png}));
    EXPECT_TRUE(reader.extraRoutes(eot).empty());

    const fs::path big = folder.write("big.ttc", "ttcf");
    // One byte over 64 * 1024 * 1024 = 67108864. resize_file extends the file, so nothing that
    // large has to be built in memory.
    fs::resize_file(big, 67'108'865);
    SourceInfo collection(big);
    reader.describe(collection, "ttc", {});
    EXPECT_EQ(collection.fontFlavor, "collection");
    EXPECT_EQ(collection.detail, "Font collection · ZIP of individual faces; signatures omitted");
    EXPECT_EQ(collection.problem, "Font inputs must be at most 64 MB.");
    EXPECT_EQ(reader.allowedRoutes(collection), std::vector<OutputFormat>{F::zip});
    EXPECT_EQ(reader.extraRoutes(collection), std::vector<OutputFormat>{F::zip});
}

TEST_F(ContributedFontReaderTest, EOTSentences) {
    // change edits the EOT before it is written, so sizes and layout follow it; patch edits the
    // finished bytes and can make them disagree. Either may be empty, and an empty expected means
    // the font must be accepted.
    struct Case {
        const char* what;
        std::function<void(EOT&)> change;
        std::function<void(Bytes&)> patch;
        std::string expected;
    };
    const std::string mtx =
        "MTX-compressed EOT fonts aren't supported. Export an uncompressed EOT or TrueType font first.";
    // The first name's length is at 82, its text from 84 to 91, and the padding before the style
    // at 92. D8 at 85 turns F into the unpaired surrogate D846, and 40 at 83 makes the length
    // 0x4008, far past the header. A font size of b.size() - 92 leaves a header that ends right
    // after Face, while one 4 bytes too small leaves 4 bytes over. With the MTX flag among others,
    // the MTX sentence wins.
    const Case cases[] = {
        {"version 1", [](EOT& e) { e.version = 0x00010000; }, {}, ""},
        {"subset flag", [](EOT& e) { e.flags = 0x1; }, {}, ""},
        {"signature",
         [](EOT& e) {
             e.version = 0x00020002;
             e.signature = 100;
         },
         {},
         ""},
        {"MTX with others", [](EOT& e) { e.flags = 0x4 | 0x1 | 0x10000000; }, {}, mtx},
        {"obfuscated",
         [](EOT& e) { e.flags = 0x10000000; },
         {},
         "This EOT version or flags aren't supported."},
        {"version 3",
         [](EOT& e) { e.version = 0x00030000; },
         {},
         "This EOT version or flags aren't supported."},
        {"EOTSize",
         {},
         [](Bytes& b) { putLE(b, 0, static_cast<std::uint32_t>(b.size() + 1), 4); },
         "The EOT header or file length is invalid."},
        {"magic", {}, [](Bytes& b) { b[35] = 0; }, "The EOT header or file length is invalid."},
        {"font data too large",
         {},
         [](Bytes& b) { putLE(b, 4, static_cast<std::uint32_t>(b.size() - 83), 4); },
         "This EOT version or flags aren't supported."},
        {"Padding1", {}, [](Bytes& b) { b[80] = 1; }, "This font has damaged or unsupported tables."},
        {"padding before the style",
         {},
         [](Bytes& b) { b[82 + 2 + 8] = 1; },
         "The EOT header has invalid padding."},
        {"odd name", {}, [](Bytes& b) { b[82] = 7; }, "An EOT name isn't valid UTF-16."},
        {"unpaired surrogate", {}, [](Bytes& b) { b[82 + 3] = 0xD8; }, "An EOT name isn't valid UTF-16."},
        {"name into the font", {}, [](Bytes& b) { b[82 + 1] = 0x40; }, "An EOT name isn't valid UTF-16."},
        {"header cut short",
         {},
         [](Bytes& b) { putLE(b, 4, static_cast<std::uint32_t>(b.size() - 92), 4); },
         "The EOT variable header is truncated."},
        {"extra header bytes",
         {},
         [](Bytes& b) { putLE(b, 4, static_cast<std::uint32_t>(face().size() - 4), 4); },
         "The EOT wrapper has unexpected header data."},
        {"EUDC data", [](EOT& e) { e.version = 0x00020002; },
         [](Bytes& b) {
             // The EUDC font size is the last field before the font, 4 bytes long.
             const std::size_t eudc = b.size() - face().size() - 4;
             b[eudc] = 1;
         },
         "EOT fonts with embedded EUDC data aren't supported."},
        {"CFF inside",
         [](EOT& e) { e.font = FontFixtures::face(true); },
         {},
         "CFF-based EOT fonts aren't supported; use their original OTF file."},
        {"damaged inside",
         [](EOT& e) { put16(e.font, 4, 0); },
         {},
         "This font has damaged or unsupported tables."},
    };
    for (const Case& row : cases) {
        EOT eot;
        if (row.change)
            row.change(eot);
        Bytes data = eot.bytes();
        if (row.patch)
            row.patch(data);
        std::string failure = sentence([&] { ContributedFontReader::eot(data, nullptr); });
        EXPECT_EQ(failure, row.expected.empty() ? "(no error)" : row.expected) << row.what;
    }
    // The job is cancelled beforehand, so even a valid font must stop with this sentence.
    BakeJob job;
    job.cancel();
    EXPECT_EQ(sentence([&] { ContributedFontReader::eot(EOT().bytes(), &job); }),
              "Cancelled. No files were saved.");
}

TEST_F(ContributedFontReaderTest, EOTBecomesAStandaloneFont) {
    EOT eot;
    eot.version = 0x00020002;
    eot.signature = 100;
    const Bytes ttf = bytes(convert("face.eot", eot.bytes(), F::sfnt));
    ASSERT_GT(ttf.size(), 12u) << text(ttf);
    // A whole sfnt sums to 0xB1B0AFBA when the checksum adjustment in head fits the rest of the
    // bytes, so a stale value there shows up here.
    EXPECT_EQ(FontConverter::checksum(ttf), 0xB1B0AFBAu);
    EXPECT_EQ(get32(ttf, 12), tag("cmap"));
    // The 100 signature bytes of 5A belong to the wrapper and must not get into the output.
    EXPECT_EQ(std::ranges::search(ttf, Bytes(100, 0x5A)).begin(), ttf.end());

    const std::string woff = convert("face2.eot", eot.bytes(), F::woff2);
    EXPECT_TRUE(woff.starts_with("wOF2")) << woff;
    EXPECT_EQ(convert("face3.eot", eot.bytes(), F::zip),
              "ERROR: This output isn't supported for embedded TrueType fonts.");

    // An existing file at the destination is never replaced.
    SourceInfo info(folder.write("in/again.eot", text(eot.bytes())));
    ConversionContext context;
    context.options.format = F::sfnt;
    context.job = std::make_shared<BakeJob>();
    context.work = folder.path();
    const std::vector<fs::path> urls = {folder.write("taken.ttf", "mine")};
    // Calls the reader directly, as convertInfo would pick a new path.
    EXPECT_THROW(reader.convert(info, {}, urls, context), fs::filesystem_error);
    EXPECT_EQ(TestSupport::readFile(urls[0]), "mine");
    const std::vector<fs::path> two = {folder / "1.ttf", folder / "2.ttf"};
    EXPECT_EQ(sentence([&] { reader.convert(info, {}, two, context); }),
              "This font conversion needs one output file.");
}

TEST_F(ContributedFontReaderTest, CollectionSentences) {
    const std::vector<Table> face = faceTables();
    const Bytes two = collectionOf({face, face});
    ASSERT_EQ(ContributedFontReader::collection(two, nullptr).size(), 2u);

    const std::string offsets = "The font collection has invalid offsets or more than 128 faces.";
    // In two, the face offsets are at 12 and 16, the first directory at 20 and its first record at
    // 32, with the table offset 8 bytes in. The patches at 16 make the second face repeat the
    // first, fall inside the header or sit off a 4-byte boundary; the last one points a table at
    // 12, inside the header.
    const std::pair<std::function<void(Bytes&)>, std::string> cases[] = {
        {[](Bytes& b) { put32(b, 8, 0); }, offsets},
        {[](Bytes& b) { put32(b, 8, 129); }, offsets},
        {[](Bytes& b) { put32(b, 4, 0x00030000); }, offsets},
        {[](Bytes& b) { b[0] = 'x'; }, "This isn't a font collection."},
        {[](Bytes& b) { put32(b, 16, get32(b, 12)); },
         "The collection face offsets are invalid or duplicated."},
        {[](Bytes& b) { put32(b, 16, 8); }, "The collection face offsets are invalid or duplicated."},
        {[](Bytes& b) { put32(b, 16, get32(b, 16) + 2); },
         "The collection face offsets are invalid or duplicated."},
        {[](Bytes& b) { put32(b, 32 + 8, 12); }, "Collection tables overlap a directory."},
    };
    for (const auto& [patch, expected] : cases) {
        Bytes data = two;
        patch(data);
        EXPECT_EQ(sentence([&] { ContributedFontReader::collection(data, nullptr); }), expected) << expected;
    }
    // Version 2: a zero signature tag needs zero fields; a DSIG must lie in the data.
    Bytes second = collectionOf({face, face}, 0x00020000);
    ASSERT_EQ(ContributedFontReader::collection(second, nullptr).size(), 2u);
    // The signature fields from 20 on are tag, length and offset, so this sets an offset of 40
    // under a zero tag. Once the tag is DSIG, the same offset with length 0 is accepted.
    put32(second, 20 + 8, 40);
    EXPECT_EQ(sentence([&] { ContributedFontReader::collection(second, nullptr); }),
              "The collection signature offsets are invalid.");
    put32(second, 20, tag("DSIG"));
    EXPECT_EQ(ContributedFontReader::collection(second, nullptr).size(), 2u);
    // Starting at 40, a length equal to the file's size runs 40 bytes past the end.
    put32(second, 20 + 4, static_cast<std::uint32_t>(second.size()));
    EXPECT_EQ(sentence([&] { ContributedFontReader::collection(second, nullptr); }),
              "The collection signature offsets are invalid.");
}

TEST_F(ContributedFontReaderTest, CollectionBecomesAZipOfFaces) {
    std::vector<Table> other = faceTables();
    // Offset 18 in head is unitsPerEm. The change makes this table differ from the first face's,
    // so collectionOf stores it separately while equal tables stay shared.
    put16(std::ranges::find(other, tag("head"), &Table::tag)->data, 18, 2048);
    const Bytes data = collectionOf({faceTables(), faceTables(true), other});
    for (const OutputFormat format : {F::sfnt, F::woff, F::pdf})
        EXPECT_EQ(convert("three.ttc", data, format),
                  "ERROR: Choose ZIP to split this collection into individual font files, then convert the "
                  "desired face.");
    const std::string zip = convert("three.ttc", data, F::zip);
    ASSERT_TRUE(zip.starts_with("PK")) << zip;
    if (!fs::exists("/usr/bin/python3"))
        GTEST_SKIP() << "python3 lists the archive";
    const fs::path archive = folder.write("faces.zip", zip);
    // The script pads each face to 4 bytes and adds it up as big-endian 32-bit words; the low 32
    // bits must again be 0xB1B0AFBA. Names count from 1 and the extension follows the outlines, so
    // the CFF face is .otf.
    const TestSupport::Outcome listing = TestSupport::capture(
        {"/usr/bin/python3", "-c",
         "import sys,zipfile,struct\nz=zipfile.ZipFile(sys.argv[1])\nfor n in z.namelist():\n"
         " d=z.read(n);d+=bytes(-len(d)%4)\n "
         "print(n,hex(sum(struct.unpack('>%dI'%(len(d)//4),d))&0xffffffff))",
         archive.string()});
    EXPECT_EQ(listing.out, "face-0001.ttf 0xb1b0afba\nface-0002.otf 0xb1b0afba\nface-0003.ttf 0xb1b0afba\n");

    // Code outputs are left to the engine without reading the file.
    SourceInfo missing(folder / "gone.ttc");
    ConversionContext context;
    context.options.format = F::hex;
    context.job = std::make_shared<BakeJob>();
    const std::vector<fs::path> urls = {folder / "x.txt"};
    EXPECT_FALSE(reader.convert(missing, {}, urls, context));
}

} // namespace ContributedFontReaderTestsFile
