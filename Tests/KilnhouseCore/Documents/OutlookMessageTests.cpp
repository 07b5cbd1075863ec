/*
 * Checks the reading of Outlook messages against messages built in memory, and against what other
 * programs make of the same bytes. Helpers turn lists of named properties into compound file
 * nodes, the builder lays those out in sectors, and the resulting bytes go through
 * OutlookMessage::read, whose headers, bodies and attachments are compared with the expected ones.
 * A small writer produces compressed RTF token by token for the decompressor. The last two tests
 * need external tools and skip themselves without them; they compare stream by stream as well as
 * message by message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "CompoundFileBuilder.h"
#include "KilnhouseCore/Documents/CompoundFile.h"
#include "KilnhouseCore/Documents/OutlookMessage.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/Text.h"
#include "TestSupport.h"
#include "UTF16TestSupport.h"

namespace OutlookMessageTestsFile {

using namespace KilnhouseCore;
namespace Builder = CompoundFileBuilder;

namespace {

// Least significant byte first: le(0x0E1D001F, 4) gives 1F 00 1D 0E. The cast drops the higher
// bits, so a value too wide for `width` is cut without notice; `width` must not exceed 8, the
// bytes in the value.
std::string le(std::uint64_t value, int width) {
    std::string out;
    for (int i = 0; i < width; ++i)
        out += static_cast<char>(value >> (8 * i));
    return out;
}

// The property stream: a 32-byte header and one 16-byte record per time property.
std::string propertyStream(const std::vector<std::pair<std::uint32_t, std::uint64_t>>& times) {
    std::string stream(32, '\0');
    // One record that holds no time comes first, so the reader has to step over it in whole
    // 16-byte records (4 + 4 + 8) to reach the times.
    stream += le(0x0E1D001F, 4) + le(0, 4) + le(0, 8);
    for (const auto& [tag, value] : times)
        stream += le(tag, 4) + le(6, 4) + le(value, 8);
    return stream;
}

// FILETIME counts 100-nanosecond ticks from 1601, which lies 11,644,473,600 seconds before the
// Unix epoch. So 1,709,640,000 becomes 13,354,113,600 seconds, then 133,541,136,000,000,000 ticks.
// Times before 1601 would wrap around in the unsigned result.
std::uint64_t filetime(std::int64_t unixSeconds) {
    return static_cast<std::uint64_t>(unixSeconds + 11'644'473'600LL) * 10'000'000ULL;
}

// Property names here lack the "__substg1.0_" prefix; message() adds it to each one, with no
// exception for names that start with "__" as there is for root properties.
struct Attachment {
    std::vector<std::pair<std::string, std::string>> properties;
};

// A message of root properties (name after "__substg1.0_" to bytes) and attachments.
std::string message(const std::vector<std::pair<std::string, std::string>>& properties,
                    const std::vector<Attachment>& attachments = {}, std::uint32_t sectorSize = 512) {
    // A node is its name, its type (5 root, 1 storage, 2 stream), the index of its parent in this
    // vector, and its bytes. The root has to stay at index 0, because the root properties and
    // attachment storages name 0 as their parent.
    std::vector<Builder::Node> nodes{{"Root Entry", 5, 0, ""}};
    for (const auto& [name, bytes] : properties)
        nodes.push_back({name.starts_with("__") ? name : "__substg1.0_" + name, 2, 0, bytes});
    for (std::size_t i = 0; i < attachments.size(); ++i) {
        char name[40];
        // The number is eight upper-case hex digits, so the eleventh attachment ends in #0000000A.
        // Even a 16-digit index would fit the 40 characters.
        std::snprintf(name, sizeof name, "__attach_version1.0_#%08zX", i);
        // Taken before the push, so it is the index the storage is about to get, and the streams
        // below use it as their parent. With one root property the first attachment's storage is
        // node 2.
        const int storage = static_cast<int>(nodes.size());
        nodes.push_back({name, 1, 0, ""});
        for (const auto& [property, bytes] : attachments[i].properties)
            nodes.push_back({"__substg1.0_" + property, 2, storage, bytes});
    }
    return Builder::build(nodes, sectorSize).bytes;
}

// The name given here is the one that error sentences quote, as in "m.msg has no readable
// message."
Email::Message read(const std::string& bytes) {
    return OutlookMessage::read(bytes, "m.msg");
}

std::string failureOf(const std::string& bytes) {
    return TestSupport::sentenceOf<BakeError>([&] { read(bytes); });
}

// The "(absent)" marker keeps a missing header apart from one that is present but empty.
std::string header(const Email::Message& message, std::string_view name) {
    const auto found = message.headers.find(name);
    return found == message.headers.end() ? "(absent)" : found->second;
}

// Compressed RTF made of literal bytes and dictionary references, eight tokens per control byte.
class LZFuWriter {
  public:
    void literal(std::string_view bytes) {
        for (const char c : bytes)
            token(false, std::string(1, c));
    }
    // Packs a 12-bit dictionary offset and a 4-bit length into two bytes, high byte first. Two is
    // subtracted from the length, so it must be 2 to 17, and the offset 0 to 4095. Offset 4094
    // with length 5 gives 0xFFE3.
    void reference(unsigned offset, unsigned length) {
        const unsigned value = offset << 4 | (length - 2);
        token(true, std::string{static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)});
    }
    // The first field counts what follows it: the other three 4-byte fields and the body, hence
    // the 12. The default type is written as the bytes "LZFu". `rawSize` is whatever the caller
    // claims, which lets a test state a size that differs from the real output.
    std::string bytes(std::uint32_t rawSize, std::uint32_t type = 0x75465A4C) const {
        return le(body_.size() + 12, 4) + le(rawSize, 4) + le(type, 4) + le(0, 4) + body_;
    }

  private:
    void token(bool isReference, const std::string& bytes) {
        // A control byte goes in front of each group of eight tokens. It starts as zero and its
        // position is kept, since its bits are known only as the tokens arrive.
        if (count_ % 8 == 0) {
            control_ = body_.size();
            body_ += '\0';
        }
        // The lowest bit belongs to the group's first token; a set bit marks a reference, a clear
        // one a literal.
        if (isReference)
            body_[control_] = static_cast<char>(body_[control_] | 1 << (count_ % 8));
        body_ += bytes;
        ++count_;
    }
    std::string body_;
    // Index in body_ of the current group's control byte; it means nothing until the first token
    // has been added.
    std::size_t control_ = 0;
    // Counts tokens, not bytes: a reference adds two bytes but one token.
    std::size_t count_ = 0;
};

} // namespace

TEST(OutlookMessage, Headers) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> properties;
        std::string from;
    };
    // The cases fix the order in which sender addresses are tried: 5D01 before 0C1F, with 0065
    // read when neither is there. A name without an address stands bare, an address without a name
    // keeps its angle brackets, and the 001E string loses its closing null.
    const Case senders[] = {
        {{{"0C1A001F", TestSupport::utf16le("Ann Lee")}, {"5D01001F", TestSupport::utf16le("ann@example.com")}, {"0C1F001F", TestSupport::utf16le("x")}},
         "Ann Lee <ann@example.com>"},
        {{{"0C1F001E", std::string("/O=EXCHANGE/CN=ANN\0", 19)}}, "</O=EXCHANGE/CN=ANN>"},
        {{{"0C1A001F", TestSupport::utf16le("Ann")}}, "Ann"},
        {{{"5D01001F", ""}, {"0C1F001F", TestSupport::utf16le("second")}}, "<>"}, // present but empty counts
        {{{"0065001F", TestSupport::utf16le("third@x")}}, "<third@x>"},
        {{}, "(absent)"},
    };
    for (const Case& c : senders) {
        auto properties = c.properties;
        // A message with neither body nor attachment is refused, so each case gets a body to reach
        // the header check.
        properties.emplace_back("1000001F", TestSupport::utf16le("body"));
        EXPECT_EQ(header(read(message(properties)), "from"), c.from);
    }

    const auto full = read(message({{"0037001F", ""},
                                    {"0E04001F", TestSupport::utf16le("Bo; Cy") + std::string(4, '\0')},
                                    {"0E03001E", std::string("\x93quoted\x94\0rest", 13)},
                                    {"1000001F", TestSupport::utf16le("body")},
                                    {"__properties_version1.0",
                                     propertyStream({{0x0E060040, filetime(1'709'640'000)},
                                                     {0x00390040, filetime(1'577'836'800)}})}}));
    // An empty subject stream yields no header at all, unlike the empty sender address above,
    // which still gives "<>".
    EXPECT_EQ(header(full, "subject"), "(absent)");
    EXPECT_EQ(header(full, "to"), "Bo; Cy");
    // The 001E strings hold one byte per character: 0x93 and 0x94 come out as curly quotes, and
    // the text ends at the first null, so "rest" is dropped.
    EXPECT_EQ(header(full, "cc"), "\u201Cquoted\u201D");
    // 2024-03-05 12:00 UTC: the delivery time listed first wins; any zone within 11 hours keeps the day.
    const std::string date = header(full, "date");
    EXPECT_NE(date.find("5 Mar 2024 "), std::string::npos) << date;
    EXPECT_TRUE(date.starts_with("Tue, ")) << date;
    // The date ends in a zone such as +0100, so its sign is fifth from the end. The size check
    // comes first because the subtraction would wrap on a shorter string.
    EXPECT_TRUE(date.size() > 5 && (date[date.size() - 5] == '+' || date[date.size() - 5] == '-')) << date;
    EXPECT_EQ(full.text, "body");

    // The body stream is present but empty, and that is enough for the message to be accepted.
    EXPECT_EQ(header(read(message({{"0037001E", "caf\xE9"}, {"1000001F", ""}})), "subject"), "café");
}

TEST(OutlookMessage, BodiesAndAttachments) {
    // The \htmltag64 group must leave nothing in the text: the check below wants "Hello RTF" at
    // position 0, so a leaked "<p>" would push it along and fail.
    const std::string source = "{\\rtf1\\ansi{\\*\\htmltag64 <p>}Hello RTF\\par}";
    LZFuWriter rtf;
    rtf.literal(source);
    const std::string compressed = rtf.bytes(static_cast<std::uint32_t>(source.size()));

    auto onlyRTF = read(message({{"10090102", compressed}}));
    EXPECT_EQ(onlyRTF.text.value_or("(none)").find("Hello RTF"), 0u) << onlyRTF.text.value_or("(none)");
    EXPECT_FALSE(onlyRTF.html);
    auto withPlain = read(message({{"10090102", compressed}, {"1000001F", TestSupport::utf16le("plain")}}));
    EXPECT_EQ(withPlain.text, "plain");
    // With an HTML body present the RTF is not turned into text, so `text` stays unset. The byte
    // 0xFF is not valid UTF-8 and becomes U+FFFD.
    auto withHTML = read(message({{"10090102", compressed}, {"10130102", "<p>h\xFF</p>"}}));
    EXPECT_EQ(withHTML.html, "<p>h\uFFFD</p>");
    EXPECT_FALSE(withHTML.text);

    // Four attachments go in and three come out: the third has a name but no 37010102 data and is
    // dropped. The long name wins over the short one, and the last, which has no name, becomes
    // "attachment-3". Its 5000 bytes also pass the 4096-byte limit below which compound files keep
    // streams in the mini stream.
    const auto withFiles = read(message(
        {{"1000001F", TestSupport::utf16le("see attached")}},
        {{{{"37010102", "one"}, {"3707001F", TestSupport::utf16le("long name.txt")}, {"3704001F", TestSupport::utf16le("SHORT.TXT")}}},
         {{{"3704001E", "short.bin"}, {"37010102", "two"}}},
         {{{"3707001F", TestSupport::utf16le("embedded.msg")}}},
         {{{"37010102", std::string(5000, 'x')}}}}));
    ASSERT_EQ(withFiles.attachments.size(), 3u);
    EXPECT_EQ(withFiles.attachments[0].name, "long name.txt");
    EXPECT_EQ(withFiles.attachments[0].data, "one");
    EXPECT_EQ(withFiles.attachments[1].name, "short.bin");
    EXPECT_EQ(withFiles.attachments[2].name, "attachment-3");
    EXPECT_EQ(withFiles.attachments[2].data, std::string(5000, 'x'));

    // Sector size 4096 reads the same.
    const auto large = read(message({{"1000001F", TestSupport::utf16le("v4")}}, {{{{"37010102", std::string(9000, 'y')}}}}, 4096));
    EXPECT_EQ(large.text, "v4");
    EXPECT_EQ(large.attachments.at(0).data, std::string(9000, 'y'));

    // Read from a file, the attached bytes stay readable as long as the message, even once the file
    // is gone.
    const TestSupport::TemporaryFolder folder;
    // There is no body here, so this also shows that an attachment alone makes a message readable.
    const auto path = TestSupport::writeFile(folder / "m.msg", message({}, {{{{"37010102", std::string(9000, 'y')}}}}));
    Email::Message fromFile = OutlookMessage::read(path);
    std::filesystem::remove(path);
    // The copy has to keep the bytes reachable by itself: the file is already removed, and the
    // next line empties the message it was copied from.
    const Email::Message copy = fromFile;
    fromFile = {};
    EXPECT_EQ(copy.attachments.at(0).data, std::string(9000, 'y'));
}

TEST(OutlookMessage, CompressedRTF) {
    // A 16-byte header with a raw size of 3 and the type bytes "MELA". Longer data is cut to that
    // size, and shorter data is returned as it is.
    const std::string header16 = le(0, 4) + le(3, 4) + le(0x414C454D, 4) + le(0, 4);
    EXPECT_EQ(OutlookMessage::decompressRTF(header16 + "abcdef"), "abc");          // MELA: stored
    EXPECT_EQ(OutlookMessage::decompressRTF(header16 + "ab"), "ab");
    EXPECT_EQ(OutlookMessage::decompressRTF(le(0, 4) + le(3, 4) + "XXXX" + le(0, 4) + "abc"), std::nullopt);
    EXPECT_EQ(OutlookMessage::decompressRTF("short"), std::nullopt);
    // A claimed raw size of 64 MiB with no tokens behind it gives no result, whereas the end
    // marker below gives an empty string.
    EXPECT_EQ(OutlookMessage::decompressRTF(LZFuWriter().bytes(67'108'864)), std::nullopt);

    LZFuWriter end;
    end.reference(207, 2); // the initial write position: the end marker
    end.literal("never");
    EXPECT_EQ(OutlookMessage::decompressRTF(end.bytes(100)), "");

    LZFuWriter start;
    start.reference(0, 6); // the dictionary's own first bytes
    start.literal("x");
    EXPECT_EQ(OutlookMessage::decompressRTF(start.bytes(7)), "{\\rtf1x");

    // Enough literals to wrap the write position, then a reference across the dictionary's end.
    LZFuWriter wrap;
    // Writing starts at 207, so 3889 literals fill positions 207 to 4095 and the next write lands
    // on 0. "XYZ" then takes 0 to 2, and the reference reads 4094, 4095, 0, 1 and 2: the filler's
    // last two letters, "no", followed by "XYZ". That makes 3 + 5 = 8 bytes after the filler.
    std::string filler;
    for (int i = 0; i < 4096 - 207; ++i)
        filler += static_cast<char>('a' + i % 26);
    wrap.literal(filler);
    wrap.literal("XYZ");
    wrap.reference(4094, 5);
    const auto wrapped = OutlookMessage::decompressRTF(wrap.bytes(static_cast<std::uint32_t>(filler.size() + 8)));
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(wrapped->substr(filler.size()), "XYZ" + filler.substr(filler.size() - 2) + "XYZ");
    // The raw size stops the output early.
    EXPECT_EQ(OutlookMessage::decompressRTF(wrap.bytes(10))->size(), 10u);
}

TEST(OutlookMessage, Refusals) {
    EXPECT_EQ(failureOf("not a compound file at all"), "This Outlook message is damaged.");
    EXPECT_EQ(failureOf(message({{"0037001F", TestSupport::utf16le("subject only")}})), "m.msg has no readable message.");
    const TestSupport::TemporaryFolder folder;
    const auto big = folder / "big.msg";
    TestSupport::writeFile(big, "");
    // Growing an empty file gives it the length without writing 256 MB from here. Its content is
    // no compound file, so getting the size sentence and not the "damaged" one shows that the size
    // is judged first.
    std::filesystem::resize_file(big, Email::maxMessageBytes + 1);
    EXPECT_EQ(TestSupport::sentenceOf<BakeError>([&] { OutlookMessage::read(big); }), "big.msg is larger than 256 MB.");
}

namespace {

// Every stream of the file, by its path of names joined with "/".
std::map<std::string, std::string> allStreams(const CompoundFile& file, std::size_t storage, const std::string& path) {
    // Walks down from `storage`, adding each storage's name to the path, so attachment streams
    // come out as "__attach_version1.0_#00000000/__substg1.0_37010102". Entries of other types are
    // passed over.
    std::map<std::string, std::string> streams;
    for (const std::size_t index : file.children(storage)) {
        const auto& entry = file.entries()[index];
        if (entry.type == 2)
            streams[path + entry.name] = file.stream(entry);
        else if (entry.type == 1)
            streams.merge(allStreams(file, index, path + entry.name + "/"));
    }
    return streams;
}

// Python's olefile reading every stream of the file, dumped as files named by their paths.
std::map<std::string, std::string> oleStreams(const std::filesystem::path& file, const std::filesystem::path& dump) {
    // Path parts are joined with "|" because a file name cannot contain "/"; the loop below turns
    // them back so that the keys match those of allStreams.
    static const char* const dumper = R"py(
import olefile, os, sys
ole = olefile.OleFileIO(sys.argv[1])
for path in ole.listdir():
    with open(os.path.join(sys.argv[2], '|'.join(path)), 'wb') as out:
        out.write(ole.openstream(path).read())
)py";
    std::filesystem::create_directories(dump);
    EXPECT_TRUE(TestSupport::run({"/usr/bin/python3", "-c", dumper, file.string(), dump.string()}));
    std::map<std::string, std::string> streams;
    for (const auto& item : std::filesystem::directory_iterator(dump)) {
        std::string name = item.path().filename().string();
        std::replace(name.begin(), name.end(), '|', '/');
        streams[name] = TestSupport::readFile(item.path());
    }
    return streams;
}

bool hasOutlookTools() {
    return TestSupport::hasProgram("/usr/bin/gsf") && TestSupport::hasProgram("/usr/bin/msgconvert") &&
           TestSupport::run({"/usr/bin/python3", "-c", "import olefile"});
}

} // namespace

// A message packed from a folder of property streams by gsf: olefile sees the same streams, and
// msgconvert reads the same subject, body and attachment.
TEST(OutlookMessage, AgreesWithOtherReaders) {
    if (!hasOutlookTools())
        GTEST_SKIP() << "gsf, msgconvert or python3-olefile is missing";
    const TestSupport::TemporaryFolder folder;
    const auto streams = folder / "streams";
    std::filesystem::create_directories(streams / "__attach_version1.0_#00000000");
    std::filesystem::create_directories(streams / "__attach_version1.0_#00000001");
    std::string body;
    for (int i = 0; i < 60; ++i)
        body += "Line " + std::to_string(i) + " of the report.\r\n";
    // About 60 short lines of body stay below the 4096-byte mini stream limit even as UTF-16,
    // while this data goes well past it, so both ways of storing a stream are compared.
    std::string csv;
    for (int i = 0; i < 2000; ++i)
        csv += std::to_string(i) + "," + std::to_string(i * i) + "\n";
    const std::pair<std::string, std::string> files[] = {
        {"__substg1.0_0037001F", TestSupport::utf16le("Quarterly report")},
        {"__substg1.0_0C1A001F", TestSupport::utf16le("Ann Lee")},
        {"__substg1.0_5D01001F", TestSupport::utf16le("ann@example.com")},
        {"__substg1.0_0E04001F", TestSupport::utf16le("Bo Kim")},
        {"__substg1.0_1000001F", TestSupport::utf16le(body)},
        {"__properties_version1.0", propertyStream({{0x00390040, filetime(1'709'640'000)}})},
        {"__attach_version1.0_#00000000/__substg1.0_3707001F", TestSupport::utf16le("numbers.csv")},
        {"__attach_version1.0_#00000000/__substg1.0_37010102", csv},
        {"__attach_version1.0_#00000001/__substg1.0_3707001F", TestSupport::utf16le("tiny.txt")},
        {"__attach_version1.0_#00000001/__substg1.0_37010102", "tiny"},
    };
    for (const auto& [name, bytes] : files)
        TestSupport::writeFile(streams / name, bytes);
    const auto msg = folder / "packed.msg";
    // The shell receives the folder as $0 and the output file as $1, so neither path needs quoting
    // inside the script. Changing folder first makes "*" expand to bare names, which puts the
    // entries directly under the root; the output path must therefore be absolute.
    ASSERT_TRUE(TestSupport::run({"/bin/sh", "-c", "cd \"$0\" && /usr/bin/gsf createole \"$1\" *", streams.string(),
                                  msg.string()}));

    const CompoundFile file(TestSupport::readFile(msg));
    const auto ours = allStreams(file, 0, "");
    EXPECT_EQ(ours, oleStreams(msg, folder / "ole"));
    // Equal maps could both lack the same stream, so the count is also held against the ten files
    // that were packed.
    EXPECT_EQ(ours.size(), std::size(files));

    const auto message = OutlookMessage::read(msg);
    EXPECT_EQ(message.headers.at("subject"), "Quarterly report");
    EXPECT_EQ(message.headers.at("from"), "Ann Lee <ann@example.com>");
    ASSERT_EQ(message.attachments.size(), 2u);

    const auto eml = folder / "converted.eml";
    ASSERT_TRUE(TestSupport::run({"/usr/bin/msgconvert", "--outfile", eml.string(), msg.string()}));
    const auto converted = Email::read(eml);
    EXPECT_EQ(Email::words(converted.headers.at("subject")), message.headers.at("subject"));
    // Carriage returns and blank ends are removed on both sides, so that line-ending differences
    // from the conversion to mail don't count as a different body.
    const auto lines = [](std::string text) {
        std::erase(text, '\r');
        return std::string(Platform::trimmedWithBreaks(text));
    };
    EXPECT_EQ(lines(converted.text.value_or("")), lines(*message.text));
    ASSERT_EQ(converted.attachments.size(), message.attachments.size());
    for (std::size_t i = 0; i < message.attachments.size(); ++i) {
        EXPECT_EQ(converted.attachments[i].name, message.attachments[i].name);
        EXPECT_EQ(converted.attachments[i].data, message.attachments[i].data);
    }
}

// gsf writes 512-byte sectors only: the version-4 layout comes from the test's own writer and
// olefile reads the same bytes from it.
TEST(OutlookMessage, VersionFourAgreesWithOlefile) {
    if (!hasOutlookTools())
        GTEST_SKIP() << "python3-olefile is missing";
    // The parent numbers are positions in this list: the last two streams belong to node 2, the
    // attachment storage, so inserting a node before it means renumbering them. The 20,000 bytes
    // need five sectors of 4096, so the reader has to follow a chain.
    std::vector<Builder::Node> nodes{{"Root Entry", 5, 0, ""},
                                     {"__substg1.0_1000001F", 2, 0, TestSupport::utf16le("four k sectors")},
                                     {"__attach_version1.0_#00000000", 1, 0, ""},
                                     {"__substg1.0_37010102", 2, 2, std::string(20000, 'z')},
                                     {"__substg1.0_3707001F", 2, 2, TestSupport::utf16le("z.bin")}};
    const TestSupport::TemporaryFolder folder;
    const auto msg = TestSupport::writeFile(folder / "v4.msg", Builder::build(nodes, 4096).bytes);
    const CompoundFile file(TestSupport::readFile(msg));
    EXPECT_EQ(allStreams(file, 0, ""), oleStreams(msg, folder / "ole"));
    const auto message = OutlookMessage::read(msg);
    EXPECT_EQ(message.text, "four k sectors");
    EXPECT_EQ(message.attachments.at(0).data, std::string(20000, 'z'));
}

} // namespace OutlookMessageTestsFile
