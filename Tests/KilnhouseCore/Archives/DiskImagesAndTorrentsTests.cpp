/*
 * Runs disk image, torrent and mailbox conversions on inputs made on the spot and checks the files
 * or sentences they give. Disk images go from raw bytes or an ISO to a DMG and back, with damaged
 * and refused inputs beside them. Torrent values are flattened to short text so that one table can
 * hold both results and errors. Outside programs read some of the outputs, which catches mistakes
 * that a writer and reader of the same program could share.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

#include "ArchiveTestSupport.h"
#include "KilnhouseCore/Archives/DiskImages.h"
#include "KilnhouseCore/Archives/Torrent.h"
#include "KilnhouseCore/Utilities/Mailbox.h"
#include "TestSupport.h"

namespace DiskImagesAndTorrentsTestsFile {

using namespace KilnhouseCore;
using ArchiveTestSupport::contextIn;
using ArchiveTestSupport::sentence;
namespace fs = std::filesystem;

namespace {

// An ISO 9660 image of a few files, written by the archive library's own ISO writer.
void makeISO(const fs::path& file, const ArchiveTestSupport::Members& files) {
    // The order matters: format and options are set before the file is opened, and members are
    // added after it. The library lays out the image when the writer is closed, so the file isn't
    // complete until then. The pointer's deleter frees the writer.
    ArchiveTestSupport::Writer writer(archive_write_new(), archive_write_free);
    archive_write_set_format_iso9660(writer.get());
    archive_write_set_option(writer.get(), "iso9660", "rockridge", "1");
    archive_write_open_filename(writer.get(), file.c_str());
    ArchiveTestSupport::writeMembers(writer.get(), files, 0644);
    archive_write_close(writer.get());
}

// Compact text of a data value: numbers bare, strings quoted, containers bracketed.
std::string shape(const DataValue& value) {
    // Numbers, strings and arrays are told apart first; whatever is left is written as a
    // dictionary. Members are walked in order without merging keys, so a repeated key shows twice,
    // as in {a:1,a:2}.
    if (value.isNumber())
        return std::string(value.text());
    if (value.isString())
        return "\"" + std::string(value.text()) + "\"";
    std::string out;
    if (value.isArray()) {
        for (const DataValue& item : value.items())
            out += (out.empty() ? "" : ",") + shape(item);
        return "[" + out + "]";
    }
    for (const auto& [key, member] : value.members())
        out += (out.empty() ? "" : ",") + key.str() + ":" + shape(member);
    return "{" + out + "}";
}

} // namespace

TEST(DiskImagesTests, UDZORoundTripGivesTheExactImage) {
    TestSupport::TemporaryFolder folder;
    const ConversionContext context = contextIn(folder);
    // Text, a long zero run (zero chunks) and a tail that isn't a whole chunk.
    std::string raw;
    for (int i = 0; i < 60000; ++i)
        raw += "sector text " + std::to_string(i) + "\n";
    // The text is 1,068,890 bytes and the zeros 3,145,728, so the raw image is 4,214,622 bytes. A
    // quarter of that is 1,053,655, a little less than the text alone, so the size check below
    // fails unless the text is compressed as well as the zeros left out.
    raw += std::string(3 << 20, '\0') + "tail";
    const fs::path image = folder.write("disk.iso", raw);
    const fs::path dmg = folder / "disk.dmg";
    DiskImages::writeUDZO(image, dmg, nullptr);
    EXPECT_TRUE(DiskImages::isUDIF(dmg));
    EXPECT_LT(fs::file_size(dmg), raw.size() / 4);
    const fs::path back = folder / "back.iso";
    DiskImages::readUDIF(dmg, back, context);
    // The image comes back filled up to whole 512-byte sectors. Here 4,214,622 leaves 350 over, so
    // 162 zeros are added; the outer remainder makes it 0 rather than 512 when the size already
    // fits.
    const std::string padded = raw + std::string((512 - raw.size() % 512) % 512, '\0');
    EXPECT_TRUE(TestSupport::readFile(back) == padded);
    // An independent reader checks the DMG where it is installed; elsewhere this part is skipped.
    if (fs::exists("/usr/bin/dmg2img")) {
        const fs::path other = folder / "dmg2img.iso";
        ASSERT_TRUE(TestSupport::run({"/usr/bin/dmg2img", "-s", dmg.string(), other.string()}));
        EXPECT_TRUE(TestSupport::readFile(other) == padded);
    }
    // A limit smaller than the image stops the reading.
    EXPECT_EQ(sentence([&] { DiskImages::readUDIF(dmg, folder / "small.iso", context, 1 << 20); }),
              "disk.dmg expands beyond 8 GB.");
}

TEST(DiskImagesTests, ConversionsAndRefusals) {
    TestSupport::TemporaryFolder folder;
    const ConversionContext context = contextIn(folder);
    const fs::path iso = folder / "cd.iso";
    makeISO(iso, {{"readme.txt", "read me\n"}, {"data/blob.bin", std::string(70000, 'b')}});
    const SourceInfo isoSource(iso);
    // The steps depend on each other: cd.dmg is made here, then read for the ISO, for the zip, and
    // for the damaged copy further down.
    DiskImages::convert(isoSource, folder / "cd.dmg", OutputFormat::dmg, context);
    const SourceInfo dmgSource(folder / "cd.dmg");
    DiskImages::convert(dmgSource, folder / "again.iso", OutputFormat::iso, context);
    // Sizes can match exactly because an ISO is made of 2,048-byte sectors, so no filling to 512
    // is needed.
    EXPECT_EQ(fs::file_size(folder / "again.iso"), fs::file_size(iso));
    DiskImages::convert(dmgSource, folder / "contents.zip", OutputFormat::zip, context);
    const auto listing = TestSupport::capture(
        {"/usr/bin/python3", "-c",
         "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\n"
         "print(z.read('readme.txt').decode(), end='')\nprint(len(z.read('data/blob.bin')))",
         (folder / "contents.zip").string()});
    EXPECT_EQ(listing.out, "read me\n70000\n") << listing.err;

    const SourceInfo encrypted(folder.write("locked.dmg", "encrcdsa" + std::string(4096, 'x')));
    EXPECT_EQ(sentence([&] { DiskImages::convert(encrypted, folder / "l.iso", OutputFormat::iso, context); }),
              "locked.dmg couldn't be opened. It may be encrypted or damaged.");
    EXPECT_EQ(sentence([&] { DiskImages::convert(isoSource, folder / "x.png", OutputFormat::png, context); }),
              "PNG isn't a disk image format.");
    // A table claiming chunks past the file is damage, not a read out of bounds.
    std::string broken = TestSupport::readFile(folder / "cd.dmg");
    // Replaces 64 bytes with 64 others, so the length and everything after them stay in place.
    // Where they land depends on the layout, which is why both a refusal and a completed read are
    // accepted below.
    broken.replace(broken.size() / 3, 64, std::string(64, '\xff'));
    const fs::path bad = folder.write("bad.dmg", broken);
    const std::string said = sentence([&] { DiskImages::readUDIF(bad, folder / "bad.iso", context); });
    EXPECT_TRUE(said == "bad.dmg couldn't be opened. It may be encrypted or damaged." || said == "(no error)")
        << said;
}

TEST(TorrentTests, BencodeEdgeCases) {
    TestSupport::TemporaryFolder folder;
    struct Case {
        std::string bytes;
        std::string shape; // or the sentence
    };
    const std::string invalid = "t.torrent isn't a valid torrent file.";
    // Forty bytes that can't be UTF-8. Under an ordinary key they show as 80 hex digits; under
    // "pieces" they count as two SHA-1 hashes of 20 bytes each.
    const std::string nonText(40, '\xff');
    // The table pins down leniency as well as refusals: "i-0e" keeps its text, "ie" gives an empty
    // number and an unclosed "l" an empty list, but an unclosed "i12" is invalid. Nesting is
    // accepted at 100 lists and refused at 101.
    const std::vector<Case> cases = {
        {"d3:key5:valuee", "{key:\"value\"}"},
        {"i-0e", "-0"},
        {"ie", ""},
        {"dl1:ae1:be", invalid},
        {"3 :abc", invalid},
        {"d1:x40:" + nonText + "e", "{x:\"" + std::string(80, 'f') + "\"}"},
        {"d6:pieces40:" + nonText + "e", "{pieces:\"<2 SHA-1 piece hashes>\"}"},
        {"l", "[]"},
        {"i12", invalid},
        {"d1:ai1e1:ai2ee", "{a:1,a:2}"},
        {std::string(101, 'l') + std::string(101, 'e'), invalid},
        {std::string(100, 'l') + std::string(100, 'e'), ""},
        {"x", invalid},
        {"9999999999999999999999:a", invalid},
    };
    for (const Case& c : cases) {
        const fs::path file = folder.write("t.torrent", c.bytes);
        std::string got;
        try {
            got = shape(Torrent::read(file));
        } catch (const BakeError& error) {
            got = error.errorDescription();
        }
        // Only the case of 100 nested lists is 200 bytes long, and its expected text is left empty
        // and not compared. A new case of that length would also land in this branch.
        if (c.bytes.size() == 200)
            EXPECT_EQ(got.substr(0, 4), "[[[[") << "100 nested lists";
        else
            EXPECT_EQ(got, c.shape) << c.bytes.substr(0, 20);
    }
}

TEST(MailboxConvertTests, MessagesAsEmailFiles) {
    TestSupport::TemporaryFolder folder;
    const ConversionContext context = contextIn(folder);
    const fs::path mbox = folder.write(
        "inbox.mbox", "From a@example.com Mon Jan  1 00:00:00 2024\nSubject: one\n\nbody\n>From quoted\n>>From kept\n"
                      "From b@example.com Tue Jan  2 00:00:00 2024\nSubject: two\n\ntext\n"
                      "From c@example.com Wed Jan  3 00:00:00 2024\nSubject: three\n\nlast\n");
    // Messages count from 1 and pair with the targets by position. The mailbox holds three, so 0
    // and 4 are out of range and must leave no file, without stopping the others.
    const std::vector<std::int64_t> numbers = {1, 3, 0, 4};
    const std::vector<fs::path> targets = {folder / "1.eml", folder / "3.eml", folder / "0.eml", folder / "4.eml"};
    Mailbox::convert(SourceInfo(mbox), numbers, targets, OutputFormat::eml, context);
    // The separator line is dropped and ">From" loses its quote mark, while ">>From" stays as it
    // was.
    EXPECT_EQ(TestSupport::readFile(folder / "1.eml"), "Subject: one\n\nbody\nFrom quoted\n>>From kept\n");
    EXPECT_FALSE(fs::exists(folder / "0.eml"));
    EXPECT_FALSE(fs::exists(folder / "4.eml"));
    // Python's own parser reads the third message, the last in the mailbox, which has no separator
    // after it to mark its end.
    const auto parsed = TestSupport::capture(
        {"/usr/bin/python3", "-c",
         "import sys, email\nm = email.message_from_binary_file(open(sys.argv[1], 'rb'))\n"
         "print(m['Subject'], m.get_payload(), end='')",
         (folder / "3.eml").string()});
    EXPECT_EQ(parsed.out, "three last\n") << parsed.err;
}

} // namespace DiskImagesAndTorrentsTestsFile
