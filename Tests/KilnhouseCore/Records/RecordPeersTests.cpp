// Record readers and writers checked against other programs that make or read the same files.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "KilnhouseCore/Data/DataConverter.h"
#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/ProcessRunner.h"
#include "KilnhouseCore/Records/CalendarFile.h"
#include "KilnhouseCore/Records/Contacts.h"
#include "KilnhouseCore/Records/RecordFormats.h"
#include "TestSupport.h"

namespace RecordPeersTestsFile {

namespace fs = std::filesystem;
using namespace KilnhouseCore;

namespace {

// Runs installed command-line tools and Python libraries over record files and requires the
// project's converters to agree with them on counts, names or field values. Samples come from
// installed packages, or are made in a temporary folder by the peer program or byte by byte. The
// helpers start the peer and return its printed text, which a test compares with text built from
// the converted rows. For contacts and calendars the check also runs the other way: the project
// writes a file and the peer reads it back. Tests skip when the peer they look for first isn't
// installed.
const fs::path python = "/usr/bin/python3";

// The program's standard output, or none when it isn't installed or fails.
std::optional<std::string> output(const fs::path& program, const std::vector<std::string>& arguments,
                                  std::optional<std::string> input = std::nullopt) {
    // A missing program is no failure here, so the caller decides whether to skip or to assert on
    // the empty result.
    if (!fs::exists(program))
        return std::nullopt;
    ProcessRunner::RunOptions options;
    options.timeout = 60;
    if (input)
        options.stdinData = std::vector<std::uint8_t>(input->begin(), input->end());
    const auto result = ProcessRunner::run(program, arguments, options);
    // An EXPECT and not an ASSERT, because ASSERT macros return without a value and won't compile
    // in a function that returns one. The failure is recorded here, with the program's error text,
    // and the empty result then stops callers that assert on it.
    EXPECT_EQ(result.status, 0) << program << " " << std::string(result.errors.begin(), result.errors.end());
    if (result.status != 0)
        return std::nullopt;
    return std::string(result.output.begin(), result.output.end());
}

// Tries the import in a fresh interpreter and reads the exit status, which Python makes nonzero
// when the import raises. It goes round output(), which would record a test failure for a module
// that is merely absent.
bool hasModule(const char* module) {
    return fs::exists(python) &&
           ProcessRunner::run(python, {"-c", std::string("import ") + module}).status == 0;
}

std::size_t rows(const fs::path& file) {
    return DataConverter::read(file).items().size();
}

TEST(RecordPeers, ChessGamesMatchPgnExtract) {
    const fs::path eco = "/usr/share/pgn-extract/eco.pgn";
    // Only whether this run succeeds matters. The text it returns isn't looked at, and the count
    // comes from the log of the second run.
    const auto report = output("/usr/games/pgn-extract", {"-r", "-s", eco.string()});
    if (!report || !fs::exists(eco))
        GTEST_SKIP() << "pgn-extract is not installed";
    const TestSupport::TemporaryFolder folder;
    const fs::path log = folder / "log";
    // The option letter and the path form one argument, so the log goes to the temporary folder.
    output("/usr/games/pgn-extract", {"-r", "-l" + log.string(), eco.string()});
    const std::string text = TestSupport::readFile(log);
    // The number stands directly before this phrase, at the start of its line. With "\n12 games
    // matched out of 12", the match is at the blank after the first 12, the backward search finds
    // the line break, and the text between them is "12". Without an earlier line break the number
    // starts at position 0.
    const std::size_t at = text.find(" games matched out of ");
    ASSERT_NE(at, std::string::npos) << text;
    std::size_t start = text.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    EXPECT_EQ(rows(eco), std::stoul(text.substr(start, at - start)));
}

TEST(RecordPeers, VariantsAndAlignmentsMatchSamtoolsAndPysam) {
    const std::vector<fs::path> sams{"/usr/share/doc/samtools/examples/toy.sam",
                                     "/usr/share/EMBOSS/test/data/samspec1.4example.sam",
                                     "/usr/share/EMBOSS/test/data/xxx.sam"};
    // The second sample stands for the whole EMBOSS data set, so its absence skips the test before
    // the loop reaches a file that isn't there.
    if (!fs::exists("/usr/bin/samtools") || !hasModule("pysam") || !fs::exists(sams[1]))
        GTEST_SKIP() << "samtools, pysam or the EMBOSS test data are not installed";
    for (const fs::path& sam : sams) {
        const auto counted = output("/usr/bin/samtools", {"view", "-c", sam.string()});
        ASSERT_TRUE(counted);
        // std::stoul stops at the first character that isn't a digit, so the line break after the
        // printed count does no harm.
        EXPECT_EQ(rows(sam), std::stoul(*counted)) << sam;
        // check_sq=False lets pysam open a file whose header names no reference sequences, which
        // it otherwise refuses.
        const auto names = output(python, {"-c", "import pysam,sys\n"
                                                 "for r in pysam.AlignmentFile(sys.argv[1],'r',check_sq=False): "
                                                 "print(r.query_name)",
                                           sam.string()});
        ASSERT_TRUE(names);
        std::string ours;
        // Held in a named variable so that the table outlives the loop over its items.
        const DataValue table = DataConverter::read(sam);
        for (const DataValue& row : table.items())
            ours += std::string(row.find("qname")->text()) + "\n";
        // Names are joined in file order, one per line, so this one comparison catches a missing
        // row, an extra row, a wrong name and a changed order.
        EXPECT_EQ(ours, *names) << sam;
    }
    const fs::path vcf = "/usr/share/EMBOSS/test/data/valid-4.1.vcf";
    // The doubled backslash passes the two characters \n to bcftools, which turns them into a line
    // break after each record, matching the string built below.
    const auto records = output("/usr/bin/bcftools", {"query", "-f", "%CHROM:%POS\\n", vcf.string()});
    ASSERT_TRUE(records);
    std::string ours;
    const DataValue variants = DataConverter::read(vcf);
    for (const DataValue& row : variants.items())
        ours += std::string(row.find("CHROM")->text()) + ":" + std::string(row.find("POS")->text()) + "\n";
    EXPECT_EQ(ours, *records);
}

TEST(RecordPeers, PhotoEditsFromPlistlib) {
    if (!fs::exists(python))
        GTEST_SKIP() << "python3 is not installed";
    const TestSupport::TemporaryFolder folder;
    // The same dictionary is saved in both property list encodings, XML and binary, so one
    // expected text can serve for both. It mixes bytes, a string, a boolean, a date, an integer
    // and a nested list to cover the value kinds that need converting.
    const char* script = R"(import plistlib, sys, datetime
edits = {'version': 1, 'adjustmentData': b'\x00\x01', 'adjustmentFormatIdentifier': 'com.x', 'on': True,
         'when': datetime.datetime(2024, 3, 1, 9, 30), 'list': [1.5, 'a']}
open(sys.argv[1] + '/xml.aae', 'wb').write(plistlib.dumps(edits))
open(sys.argv[1] + '/binary.aae', 'wb').write(plistlib.dumps(edits, fmt=plistlib.FMT_BINARY))
)";
    ASSERT_TRUE(output(python, {"-c", script, folder.path().string()}));
    // Bytes come out as Base64, so 00 01 becomes "AAE=", and the date without a zone is written as
    // UTC. The keys stand in alphabetical order, not in the order the script lists them.
    const std::string expected =
        R"({"adjustmentData":"AAE=","adjustmentFormatIdentifier":"com.x","list":[1.5,"a"],"on":true,"version":1,)"
        R"("when":"2024-03-01T09:30:00Z"})";
    for (const char* name : {"xml.aae", "binary.aae"}) {
        std::string compact;
        // Blanks and line breaks are dropped so that the writer's layout doesn't matter. This
        // works because no expected key or value contains either.
        for (const char c : JSONText::write(DataConverter::read(folder / name)))
            if (c != ' ' && c != '\n')
                compact += c;
        EXPECT_EQ(compact, expected) << name;
    }
    // A binary list whose only array holds itself.
    std::string cyclic = "bplist00";
    // The length is given because the second byte is zero, and a plain literal would end there.
    cyclic += std::string("\xA1\x00", 2); // object 0: an array of one reference, to object 0
    // The offset table follows the 8-byte signature and the 2-byte object, so it starts at 10. Its
    // single entry, the byte 8 added next, says where object 0 begins.
    const std::size_t table = cyclic.size();
    cyclic += '\x08';
    // The 32-byte trailer: six zero bytes, an offset size of 1 and a reference size of 1, then
    // three big-endian 8-byte numbers, which are the object count 1, the top object 0 and the
    // table position 10.
    cyclic += std::string(6, '\0') + "\x01\x01" + std::string(7, '\0') + "\x01" + std::string(8, '\0');
    cyclic += std::string(7, '\0') + static_cast<char>(table);
    const fs::path file = folder.write("cyclic.aae", cyclic);
    try {
        // A reader that followed references without noticing the loop would recurse until the
        // stack ran out. It has to stop with a BakeError, as any other exception passes the
        // handler below and fails the test.
        DataConverter::read(file);
        ADD_FAILURE() << "a cyclic list was read";
    } catch (const BakeError& error) {
        // The message carries the bare file name, not the temporary folder's path.
        EXPECT_STREQ(error.what(), "cyclic.aae isn't a valid AAE file.");
    }
}

TEST(RecordPeers, ProvisioningProfileSignedByOpenssl) {
    const fs::path openssl = "/usr/bin/openssl";
    if (!fs::exists(openssl))
        GTEST_SKIP() << "openssl is not installed";
    const TestSupport::TemporaryFolder folder;
    const std::string key = (folder / "key.pem").string();
    const std::string cert = (folder / "cert.pem").string();
    // Makes a throwaway key and a self-signed certificate. -nodes leaves the key unencrypted, so
    // the signing step below doesn't stop to ask for a passphrase.
    ASSERT_TRUE(output(openssl, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                 "-keyout", key, "-out", cert, "-subj", "/CN=Calyxa test", "-days", "1"}));
    const std::string plist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>Name</key><string>Team profile</string>
<key>DeveloperCertificates</key><array><data>AAE=</data><data>AgM=</data><data>BAU=</data></array>
<key>DER-Encoded-Profile</key><data>AAAA</data>
<key>ExpirationDate</key><date>2030-01-02T03:04:05Z</date>
</dict></plist>
)";
    const fs::path content = folder.write("content.plist", plist);
    const fs::path profile = folder / "team.mobileprovision";
    // -nodetach embeds the property list in the signed message, so the profile holds the content
    // the reader has to find. -binary keeps openssl from rewriting the line ends.
    ASSERT_TRUE(output(openssl, {"cms", "-sign", "-nodetach", "-binary", "-outform", "DER", "-in", content.string(),
                                 "-signer", cert, "-inkey", key, "-out", profile.string()}));
    const DataValue value = DataConverter::read(profile);
    // The three data elements are reported as a count instead of their bytes, and the embedded DER
    // copy is left out of the result altogether.
    EXPECT_EQ(value.find("DeveloperCertificates")->text(), "3 certificate(s)");
    EXPECT_EQ(value.find("DER-Encoded-Profile"), nullptr);
    EXPECT_EQ(value.find("ExpirationDate")->text(), "2030-01-02T03:04:05Z");
    // Name comes first in the source, so this also pins that the members don't simply follow
    // document order.
    EXPECT_EQ(value.members().front().first, "DeveloperCertificates");
}

TEST(RecordPeers, ShellLinkReadByLnkinfo) {
    const fs::path lnkinfo = "/usr/bin/lnkinfo";
    if (!fs::exists(lnkinfo))
        GTEST_SKIP() << "liblnk-utils is not installed";
    // A Unicode link with LinkInfo (local path) and a description, to the published layout.
    std::string link(76, '\0');
    // Writes the low bytes of a number in little-endian order, growing the buffer with zeros when
    // the field reaches past its end. put(0, 0x4C, 4) stores 4C 00 00 00, the header's own length
    // of 76.
    auto put = [&link](std::size_t at, std::uint64_t value, int width) {
        if (link.size() < at + width)
            link.resize(at + width, '\0');
        for (int i = 0; i < width; ++i)
            link[at + i] = static_cast<char>(value >> (8 * i));
    };
    put(0, 0x4C, 4);
    // Declared unsigned because 0xC0 doesn't fit a signed char, and a braced list rejects a
    // narrowing constant.
    const unsigned char clsid[16]{0x01, 0x14, 0x02, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
    link.replace(4, 16, reinterpret_cast<const char*>(clsid), 16);
    // The flags announce LinkInfo, a description and Unicode strings. The bit for a target ID list
    // stays clear, which is why LinkInfo can start right after the header, at 76.
    put(20, 0x02 | 0x04 | 0x80, 4);
    // Counts 100-nanosecond steps since 1601. Divided by ten million and less 11644473600 seconds
    // it gives 1683195072 in Unix time, which is the 2023-05-04T10:11:12Z expected below.
    put(28, 133276686720000000ULL, 8);
    put(44, 133276686720000000ULL, 8);
    put(52, 4096, 4);
    put(60, 1, 4); // show normal
    const std::string path = "C:\\Tools\\app.exe";
    const std::size_t info = 76;
    // Offsets count from the start of LinkInfo, not of the file. The path has 16 characters, so
    // base is 45, suffix is 45 + 16 + 1 = 62 and the whole block takes 63 bytes, the last being
    // the empty suffix's terminator.
    const std::size_t volume = 28, base = volume + 17, suffix = base + path.size() + 1, size = suffix + 1;
    put(info, size, 4);
    put(info + 4, 28, 4);
    put(info + 8, 1, 4);
    put(info + 12, volume, 4);
    put(info + 16, base, 4);
    put(info + 24, suffix, 4);
    put(info + volume, 17, 4);     // VolumeID size
    put(info + volume + 4, 3, 4);  // fixed drive
    put(info + volume + 12, 16, 4); // label offset: the empty label at its end
    // Has to come before the path is copied. The buffer ends at 120 so far and the path starts at
    // 121, where replace would throw. The zeros added here also terminate the path and the suffix.
    link.resize(info + size, '\0');
    link.replace(info + base, path.size(), path);
    const std::u16string description = u"Täst";
    // The description is stored as a count of UTF-16 units, here 4, followed by the units without
    // a terminator.
    put(info + size, description.size(), 2);
    // Writing at the current end makes put grow the buffer by two bytes for every unit.
    for (const char16_t c : description)
        put(link.size(), c, 2);
    link.append(4, '\0'); // terminal block
    const TestSupport::TemporaryFolder folder;
    const fs::path file = folder.write("app.lnk", link);
    const auto report = output(lnkinfo, {file.string()});
    ASSERT_TRUE(report);
    // The peer is asked first, so a mistake in the bytes built above shows up here and not only as
    // a wrong value from the converter.
    EXPECT_NE(report->find("Täst"), std::string::npos) << *report;
    EXPECT_NE(report->find(path), std::string::npos) << *report;
    const DataValue value = DataConverter::read(file);
    EXPECT_EQ(value.find("target")->text(), path);
    EXPECT_EQ(value.find("description")->text(), "Täst");
    EXPECT_EQ(value.find("created")->text(), "2023-05-04T10:11:12Z");
    EXPECT_EQ(value.find("target_size")->text(), "4096");
}

TEST(RecordPeers, ContactsBothWaysWithVobject) {
    if (!hasModule("vobject"))
        GTEST_SKIP() << "python3-vobject is not installed";
    const TestSupport::TemporaryFolder folder;
    // The values are chosen to need care: a comma and a line break that vCard text must escape,
    // and a note of 150 characters that is too long for one line and gets folded. newline='' stops
    // Python from changing the line ends.
    const char* make = R"(import vobject, sys
out = ''
for i, (fn, mail) in enumerate([('Ann, Lee', 'a@x.org'), ('Bo Chen', 'b@x.org'), ('Cy\nNewline', 'c@x.org')]):
    c = vobject.vCard()
    c.add('fn').value = fn
    c.add('n').value = vobject.vcard.Name(family='F%d' % i, given='G%d' % i)
    c.add('email').value = mail
    c.add('note').value = 'long ' * 30
    out += c.serialize()
open(sys.argv[1], 'w', newline='').write(out)
)";
    const fs::path cards = folder / "made.vcf";
    ASSERT_TRUE(output(python, {"-c", make, cards.string()}));
    const DataValue table = Contacts::read(cards);
    ASSERT_EQ(table.items().size(), 3u);
    EXPECT_EQ(table.items()[0].find("Name")->text(), "Ann, Lee");
    EXPECT_EQ(table.items()[2].find("Name")->text(), "Cy\nNewline");
    EXPECT_EQ(table.items()[1].find("First")->text(), "G1");
    std::string note;
    for (int i = 0; i < 30; ++i)
        note += "long ";
    // The note ends in a blank, so a reader that trims values or loses a blank where a line was
    // folded fails here.
    EXPECT_EQ(table.items()[1].find("Note")->text(), note);
    const fs::path ours = folder / "ours.vcf";
    Contacts::write(table, ours);
    // repr keeps a name with a line break on one printed line, and the sorted property names
    // reveal a property that was lost or added on the way.
    const char* check = R"(import vobject, sys
for c in vobject.readComponents(open(sys.argv[1]).read()):
    print(repr((c.fn.value, c.n.value.family, c.n.value.given, c.email.value, sorted(c.contents))))
)";
    const auto read = output(python, {"-c", check, ours.string()});
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, "('Ann, Lee', 'F0', 'G0', 'a@x.org', ['email', 'fn', 'n', 'note', 'version'])\n"
                     "('Bo Chen', 'F1', 'G1', 'b@x.org', ['email', 'fn', 'n', 'note', 'version'])\n"
                     "('Cy\\nNewline', 'F2', 'G2', 'c@x.org', ['email', 'fn', 'n', 'note', 'version'])\n");
}

TEST(RecordPeers, CalendarsReadByIcalendar) {
    if (!hasModule("icalendar"))
        GTEST_SKIP() << "python3-icalendar is not installed";
    // Its own sample files: one row per event.
    const char* count = R"(import icalendar, sys
for f in sys.argv[1:]:
    try:
        print(len(icalendar.Calendar.from_ical(open(f, 'rb').read()).walk('VEVENT')))
    except ValueError:
        print('unread')
)";
    const fs::path samples = "/usr/lib/python3/dist-packages/icalendar/tests";
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(samples))
        if (entry.path().extension() == ".ics")
            files.push_back(entry.path().string());
    // Directory order is unspecified, so sorting keeps the run and its failure text the same each
    // time.
    std::sort(files.begin(), files.end());
    std::vector<std::string> arguments{"-c", count};
    arguments.insert(arguments.end(), files.begin(), files.end());
    const auto counts = output(python, arguments);
    ASSERT_TRUE(counts);
    std::string ours;
    std::size_t checked = 0;
    // Steps through the peer's lines in parallel with the files. For "3\nunread\n" the first view
    // is "3", at then moves to 2, and the second view is "unread".
    for (std::size_t i = 0, at = 0; i < files.size(); ++i) {
        const std::string_view line(counts->data() + at, counts->find('\n', at) - at);
        at += line.size() + 1;
        if (line == "unread") { // a sample its own reader refuses
            ours += "unread\n";
            continue;
        }
        ++checked;
        const std::string& file = files[i];
        try {
            // The reader throws for a calendar without events, where the peer prints 0. A file
            // that has events but is refused also gives 0 here and then differs from the peer's
            // count.
            ours += std::to_string(CalendarFile::read(file).items().size()) + "\n";
        } catch (const BakeError&) {
            ours += "0\n"; // a calendar without events
        }
    }
    EXPECT_EQ(ours, *counts);
    // Without a floor, a run in which the peer refused nearly every sample would still pass.
    EXPECT_GE(checked, 10u);

    // Ours, read by it: whole days as DATE, times in UTC, no property injected by a cell.
    const TestSupport::TemporaryFolder folder;
    const fs::path written = folder / "ours.ics";
    // The JSON escapes put a real carriage return and line feed in the location, followed by what
    // looks like a property of its own. The last row's start has a one-digit hour, and no event is
    // expected for it.
    CalendarFile::write(JSONText(R"([
      {"Title":"Day, off","Start":"2024-03-01","End":"2024-03-02"},
      {"Title":"Call","Start":"2024-03-01T09:30:00+02:00","Location":"x\r\nATTENDEE:mailto:evil@x.org"},
      {"Title":"Float","Start":"2024-03-01T09:30"},
      {"Title":"Bad","Start":"2024-03-01T9:30"}])").parse(), written);
    const char* check = R"(import icalendar, sys
for e in icalendar.Calendar.from_ical(open(sys.argv[1], 'rb').read()).walk('VEVENT'):
    s = e.decoded('dtstart')
    print(str(e['summary']), type(s).__name__, s.isoformat(), 'ATTENDEE' in e, str(e.get('location', '')).replace('\n', '|'))
)";
    const auto read = output(python, {"-c", check, written.string()});
    ASSERT_TRUE(read);
    // 09:30 at +02:00 becomes 07:30 UTC, while the time without a zone stays without one. The
    // location's line break survives as text, shown as "|", and no ATTENDEE property appears.
    EXPECT_EQ(*read, "Day, off date 2024-03-01 False \n"
                     "Call datetime 2024-03-01T07:30:00+00:00 False x|ATTENDEE:mailto:evil@x.org\n"
                     "Float datetime 2024-03-01T09:30:00 False \n");
}

} // namespace

} // namespace RecordPeersTestsFile
