#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "CompoundFileBuilder.h"
#include "KilnhouseCore/Documents/OutlookMessage.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "TestSupport.h"

using namespace KilnhouseCore;
namespace Builder = CompoundFileBuilder;

namespace {

std::string utf16(std::string_view ascii) {
    std::string out;
    for (const char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

std::string le(std::uint64_t value, int width) {
    std::string out;
    for (int i = 0; i < width; ++i)
        out += static_cast<char>(value >> (8 * i));
    return out;
}

// The property stream: a 32-byte header and one 16-byte record per time property.
std::string propertyStream(const std::vector<std::pair<std::uint32_t, std::uint64_t>>& times) {
    std::string stream(32, '\0');
    stream += le(0x0E1D001F, 4) + le(0, 4) + le(0, 8);
    for (const auto& [tag, value] : times)
        stream += le(tag, 4) + le(6, 4) + le(value, 8);
    return stream;
}

std::uint64_t filetime(std::int64_t unixSeconds) {
    return static_cast<std::uint64_t>(unixSeconds + 11'644'473'600LL) * 10'000'000ULL;
}

struct Attachment {
    std::vector<std::pair<std::string, std::string>> properties;
};

// A message of root properties (name after "__substg1.0_" to bytes) and attachments.
std::string message(const std::vector<std::pair<std::string, std::string>>& properties,
                    const std::vector<Attachment>& attachments = {}, std::uint32_t sectorSize = 512) {
    std::vector<Builder::Node> nodes{{"Root Entry", 5, 0, ""}};
    for (const auto& [name, bytes] : properties)
        nodes.push_back({name.starts_with("__") ? name : "__substg1.0_" + name, 2, 0, bytes});
    for (std::size_t i = 0; i < attachments.size(); ++i) {
        char name[40];
        std::snprintf(name, sizeof name, "__attach_version1.0_#%08zX", i);
        const int storage = static_cast<int>(nodes.size());
        nodes.push_back({name, 1, 0, ""});
        for (const auto& [property, bytes] : attachments[i].properties)
            nodes.push_back({"__substg1.0_" + property, 2, storage, bytes});
    }
    return Builder::build(nodes, sectorSize).bytes;
}

Email::Message read(const std::string& bytes) {
    return OutlookMessage::read(bytes, "m.msg");
}

std::string failureOf(const std::string& bytes) {
    return TestSupport::sentenceOf<BakeError>([&] { read(bytes); });
}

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
    void reference(unsigned offset, unsigned length) {
        const unsigned value = offset << 4 | (length - 2);
        token(true, std::string{static_cast<char>(value >> 8), static_cast<char>(value & 0xFF)});
    }
    std::string bytes(std::uint32_t rawSize, std::uint32_t type = 0x75465A4C) const {
        return le(body_.size() + 12, 4) + le(rawSize, 4) + le(type, 4) + le(0, 4) + body_;
    }

  private:
    void token(bool isReference, const std::string& bytes) {
        if (count_ % 8 == 0) {
            control_ = body_.size();
            body_ += '\0';
        }
        if (isReference)
            body_[control_] = static_cast<char>(body_[control_] | 1 << (count_ % 8));
        body_ += bytes;
        ++count_;
    }
    std::string body_;
    std::size_t control_ = 0;
    std::size_t count_ = 0;
};

} // namespace

TEST(OutlookMessage, Headers) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> properties;
        std::string from;
    };
    const Case senders[] = {
        {{{"0C1A001F", utf16("Ann Lee")}, {"5D01001F", utf16("ann@example.com")}, {"0C1F001F", utf16("x")}},
         "Ann Lee <ann@example.com>"},
        {{{"0C1F001E", std::string("/O=EXCHANGE/CN=ANN\0", 19)}}, "</O=EXCHANGE/CN=ANN>"},
        {{{"0C1A001F", utf16("Ann")}}, "Ann"},
        {{{"5D01001F", ""}, {"0C1F001F", utf16("second")}}, "<>"}, // present but empty counts
        {{{"0065001F", utf16("third@x")}}, "<third@x>"},
        {{}, "(absent)"},
    };
    for (const Case& c : senders) {
        auto properties = c.properties;
        properties.emplace_back("1000001F", utf16("body"));
        EXPECT_EQ(header(read(message(properties)), "from"), c.from);
    }

    const auto full = read(message({{"0037001F", ""},
                                    {"0E04001F", utf16("Bo; Cy") + std::string(4, '\0')},
                                    {"0E03001E", std::string("\x93quoted\x94\0rest", 13)},
                                    {"1000001F", utf16("body")},
                                    {"__properties_version1.0",
                                     propertyStream({{0x0E060040, filetime(1'709'640'000)},
                                                     {0x00390040, filetime(1'577'836'800)}})}}));
    EXPECT_EQ(header(full, "subject"), "(absent)");
    EXPECT_EQ(header(full, "to"), "Bo; Cy");
    EXPECT_EQ(header(full, "cc"), "\u201Cquoted\u201D");
    // 2024-03-05 12:00 UTC: the delivery time listed first wins; any zone within 11 hours keeps the day.
    const std::string date = header(full, "date");
    EXPECT_NE(date.find("5 Mar 2024 "), std::string::npos) << date;
    EXPECT_TRUE(date.starts_with("Tue, ")) << date;
    EXPECT_TRUE(date.size() > 5 && (date[date.size() - 5] == '+' || date[date.size() - 5] == '-')) << date;
    EXPECT_EQ(full.text, "body");

    EXPECT_EQ(header(read(message({{"0037001E", "caf\xE9"}, {"1000001F", ""}})), "subject"), "café");
}

TEST(OutlookMessage, BodiesAndAttachments) {
    const std::string source = "{\\rtf1\\ansi{\\*\\htmltag64 <p>}Hello RTF\\par}";
    LZFuWriter rtf;
    rtf.literal(source);
    const std::string compressed = rtf.bytes(static_cast<std::uint32_t>(source.size()));

    auto onlyRTF = read(message({{"10090102", compressed}}));
    EXPECT_EQ(onlyRTF.text.value_or("(none)").find("Hello RTF"), 0u) << onlyRTF.text.value_or("(none)");
    EXPECT_FALSE(onlyRTF.html);
    auto withPlain = read(message({{"10090102", compressed}, {"1000001F", utf16("plain")}}));
    EXPECT_EQ(withPlain.text, "plain");
    auto withHTML = read(message({{"10090102", compressed}, {"10130102", "<p>h\xFF</p>"}}));
    EXPECT_EQ(withHTML.html, "<p>h\uFFFD</p>");
    EXPECT_FALSE(withHTML.text);

    const auto withFiles = read(message(
        {{"1000001F", utf16("see attached")}},
        {{{{"37010102", "one"}, {"3707001F", utf16("long name.txt")}, {"3704001F", utf16("SHORT.TXT")}}},
         {{{"3704001E", "short.bin"}, {"37010102", "two"}}},
         {{{"3707001F", utf16("embedded.msg")}}},
         {{{"37010102", std::string(5000, 'x')}}}}));
    ASSERT_EQ(withFiles.attachments.size(), 3u);
    EXPECT_EQ(withFiles.attachments[0].name, "long name.txt");
    EXPECT_EQ(withFiles.attachments[0].data, "one");
    EXPECT_EQ(withFiles.attachments[1].name, "short.bin");
    EXPECT_EQ(withFiles.attachments[2].name, "attachment-3");
    EXPECT_EQ(withFiles.attachments[2].data, std::string(5000, 'x'));

    // Sector size 4096 reads the same.
    const auto large = read(message({{"1000001F", utf16("v4")}}, {{{{"37010102", std::string(9000, 'y')}}}}, 4096));
    EXPECT_EQ(large.text, "v4");
    EXPECT_EQ(large.attachments.at(0).data, std::string(9000, 'y'));
}

TEST(OutlookMessage, CompressedRTF) {
    const std::string header16 = le(0, 4) + le(3, 4) + le(0x414C454D, 4) + le(0, 4);
    EXPECT_EQ(OutlookMessage::decompressRTF(header16 + "abcdef"), "abc");          // MELA: stored
    EXPECT_EQ(OutlookMessage::decompressRTF(header16 + "ab"), "ab");
    EXPECT_EQ(OutlookMessage::decompressRTF(le(0, 4) + le(3, 4) + "XXXX" + le(0, 4) + "abc"), std::nullopt);
    EXPECT_EQ(OutlookMessage::decompressRTF("short"), std::nullopt);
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
    EXPECT_EQ(failureOf(message({{"0037001F", utf16("subject only")}})), "m.msg has no readable message.");
    const TestSupport::TemporaryFolder folder;
    const auto big = folder / "big.msg";
    TestSupport::writeFile(big, "");
    std::filesystem::resize_file(big, Email::maxMessageBytes + 1);
    EXPECT_EQ(TestSupport::sentenceOf<BakeError>([&] { OutlookMessage::read(big); }), "big.msg is larger than 256 MB.");
}
