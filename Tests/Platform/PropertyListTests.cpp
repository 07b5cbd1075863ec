/*
 * Checks the property list reader and writers in the XML, binary and old text forms. The reader
 * delivers a list as a stream of events to a sink; Trace is a sink that writes these events as one
 * line of text, so a test compares two strings. The writers are sinks too, which lets one sample
 * feed them and Trace alike. Broken binary lists are put together byte by byte, and Python's
 * plistlib serves as a second reader and writer, since a mistake shared by our own reader and
 * writer would cancel itself out.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <string>

#include "Platform/PropertyList.h"
#include "TestSupport.h"

namespace PropertyListTestsFile {

namespace {

namespace Plist = Platform::PropertyList;

// Events as one line: {"k": 1, "l": [true, 1.5r, data(0a), date(2001-01-01T00:00:00Z), uid]}.
// Reals are printed with 17 significant digits, as the Python peer prints them too.
class Trace final : public Plist::Sink {
  public:
    std::string text;

    void beginArray() override { open('['); }
    void beginDictionary() override { open('{'); }
    void key(std::string_view key) override {
        // The separator goes before the key, and afterKey_ then keeps separate() from putting
        // another between the key and its value.
        separate();
        text += "\"" + std::string(key) + "\": ";
        afterKey_ = true;
    }
    // Must match an earlier begin call, since it takes the innermost closer from the stack. The
    // closed container is itself an entry of its parent, so first_ becomes false and the next
    // entry gets a comma even after an empty container.
    void end() override {
        text += closers_.back();
        closers_.pop_back();
        first_ = false;
    }
    void string(std::string_view value) override { scalar("\"" + std::string(value) + "\""); }
    void data(std::string_view bytes) override {
        std::string hex;
        for (const char c : bytes) {
            char pair[3];
            // The cast matters where char is signed: 0x80 would become a negative int, print as
            // ffffff80 and be cut to ff. The buffer holds two digits and the NUL.
            std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(c));
            hex += pair;
        }
        scalar("data(" + hex + ")");
    }
    void date(double seconds) override { scalar("date(" + Plist::isoDate(seconds) + ")"); }
    void boolean(bool value) override { scalar(value ? "true" : "false"); }
    void integer(Plist::Integer value) override { scalar(value.text()); }
    void real(double value) override {
        char buffer[64];
        // 17 significant digits tell any two doubles apart. The r keeps the real 3, printed 3r,
        // distinct from the integer 3.
        std::snprintf(buffer, sizeof buffer, "%.17gr", value);
        scalar(buffer);
    }
    void other() override { scalar("uid"); }

  private:
    // Writes a comma except before the first entry of a container and between a key and its value,
    // so [1, 2] gets one comma and {"a": 1} none.
    void separate() {
        if (!first_ && !afterKey_)
            text += ", ";
    }
    void scalar(const std::string& value) {
        separate();
        text += value;
        first_ = false;
        afterKey_ = false;
    }
    // The separator belongs to the parent and must be written before first_ is set for the new
    // container.
    void open(char opener) {
        separate();
        text += opener;
        closers_ += opener == '[' ? ']' : '}';
        first_ = true;
        afterKey_ = false;
    }
    std::string closers_;
    bool first_ = true;
    bool afterKey_ = false;
};

// The trace of a list, or "failure" / "too deep".
std::string traced(std::string_view bytes) {
    Trace trace;
    // TooDeep is caught first so that it is named as such even where it is also a Failure. In both
    // cases the events delivered so far are dropped.
    try {
        Plist::parse(bytes, trace);
    } catch (const Plist::TooDeep&) {
        return "too deep";
    } catch (const Platform::Failure&) {
        return "failure";
    }
    return trace.text;
}

// The same trace made by Python's plistlib from a file.
constexpr const char* pythonTrace = R"(
import plistlib, sys, datetime
sys.stdout.reconfigure(encoding='utf-8')
def t(v):
    if isinstance(v, bool): return 'true' if v else 'false'
    if isinstance(v, int): return str(v)
    if isinstance(v, float): return '%.17gr' % v
    if isinstance(v, bytes): return 'data(' + v.hex() + ')'
    if isinstance(v, datetime.datetime): return 'date(' + v.strftime('%Y-%m-%dT%H:%M:%SZ') + ')'
    if isinstance(v, str): return '"' + v + '"'
    if isinstance(v, dict): return '{' + ', '.join('"' + k + '": ' + t(x) for k, x in v.items()) + '}'
    if isinstance(v, list): return '[' + ', '.join(t(x) for x in v) + ']'
    if isinstance(v, plistlib.UID): return 'uid'
    raise ValueError(type(v))
with open(sys.argv[1], 'rb') as f:
    print(t(plistlib.load(f)), end='')
)";

// Runs the script above on the file, which it finds in sys.argv[1]. The script asks for bool
// before int because Python's bool is a kind of int, and prints no line end, so its output
// compares directly with Trace's text.
std::string pythonTraceOf(const std::filesystem::path& file) {
    const auto outcome = TestSupport::capture({"/usr/bin/python3", "-c", pythonTrace, file.string()});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    return outcome.out;
}

// Builds a binary list from raw parts without checking them, so that broken ones can be made. The
// header takes 8 bytes, so the first object is at offset 8 and the table starts at 8 plus the size
// of the objects. The trailer has 32 bytes: six zeros, the two sizes, then count, top object and
// table offset as 8-byte big-endian numbers. For the single object 0x09 with offset 0x08, the
// table is at 9 and the whole list has 42 bytes.
std::string binary(std::string_view objects, std::string_view offsets, std::uint8_t offsetSize,
                   std::uint8_t refSize, std::uint64_t count, std::uint64_t top) {
    std::string out = "bplist00" + std::string(objects);
    const std::uint64_t tableOffset = out.size();
    out += offsets;
    out.append(6, '\0');
    out += static_cast<char>(offsetSize);
    out += static_cast<char>(refSize);
    for (const std::uint64_t value : {count, top, tableOffset})
        for (int shift = 56; shift >= 0; shift -= 8)
            out += static_cast<char>(value >> shift);
    return out;
}

// With "(", ")" and 2 levels this gives "(())"; inner goes in the middle.
std::string nested(const std::string& open, const std::string& close, int levels,
                   const std::string& inner = "") {
    std::string out;
    for (int i = 0; i < levels; ++i)
        out += open;
    out += inner;
    for (int i = 0; i < levels; ++i)
        out += close;
    return out;
}

// ReadsXMLInUTF16 looks for the encoding name in this head and replaces it.
const std::string xmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";

std::string xml(const std::string& body) {
    return xmlHead + "<plist version=\"1.0\">" + body + "</plist>";
}

// Feeds one list with every kind of value, including the integer edges and text XML can't carry.
void feedSample(Plist::Sink& sink) {
    sink.beginDictionary();
    sink.key("text");
    // The emoji lies beyond U+FFFF and needs a surrogate pair in UTF-16. An XML parser turns a
    // plain \r\n into \n, so the carriage return survives only if the writer escapes it.
    sink.string("caf\xC3\xA9 \xF0\x9F\x98\x80 <&> \"q\" line\r\nnext");
    sink.key("control");
    sink.string(std::string("a\x01z", 3));
    sink.key("numbers");
    sink.beginArray();
    // The values lie on both sides of the one, two, four and eight-byte widths of binary integers,
    // and at both ends of the signed range.
    for (const std::int64_t value : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{255}, std::int64_t{256},
                                     std::int64_t{65536}, std::int64_t{1} << 32, INT64_MAX, INT64_MIN})
        sink.integer(Plist::Integer::of(value));
    sink.integer({UINT64_MAX, false});
    sink.real(1.5);
    sink.real(-0.25);
    sink.real(1e300);
    // A whole number delivered as a real must come back as a real, not as an integer.
    sink.real(3);
    sink.end();
    sink.key("flags");
    sink.beginArray();
    sink.boolean(true);
    sink.boolean(false);
    sink.end();
    sink.key("empty");
    sink.beginDictionary();
    sink.end();
    sink.key("nothing");
    sink.beginArray();
    sink.end();
    sink.key("bytes");
    sink.data(std::string("\x00\x01\xFF", 3));
    sink.key("when");
    sink.date(736257600); // 2024-05-01T12:00:00Z
    sink.key("many");
    sink.beginArray();
    // Binary markers hold counts up to 14 themselves; 20 entries need the count written as a
    // separate integer.
    for (int i = 0; i < 20; ++i)
        sink.string("item number " + std::to_string(i));
    sink.end();
    sink.end();
}

} // namespace

TEST(PropertyListTests, ReadsXMLForm) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string trace;
    };
    // The integers -2^63 and 2^64 - 1 are the last ones accepted, and one step past either fails.
    // Reals that are too large become infinity instead. A date may stop early, and the parts left
    // out take their first value: 2024Z is January 1 at midnight. A carriage return written as
    // &#13; is kept, and an entity that names a file must fail the list, not bring in the file's
    // text.
    const Case cases[] = {
        {"every type",
         xml("<dict><key>a</key><integer>1</integer><key>b</key><array><true/><false/>"
             "<real>1.5</real><string>x</string><data>AAE=</data>"
             "<date>2024-05-01T12:00:00Z</date></array></dict>"),
         R"({"a": 1, "b": [true, false, 1.5r, "x", data(0001), date(2024-05-01T12:00:00Z)]})"},
        {"empty containers self-closed", xml("<array><dict/><array/><string/></array>"), R"([{}, [], ""])"},
        {"duplicate keys are all delivered",
         xml("<dict><key>k</key><string>1</string><key>k</key><string>2</string></dict>"),
         R"({"k": "1", "k": "2"})"},
        {"a root value without the plist element", "<array><integer>7</integer></array>", "[7]"},
        {"text kept exactly, CDATA and references", xml("<string> a&amp;<![CDATA[<b>]]>&#13; </string>"),
         "\" a&<b>\r \""},
        {"hexadecimal and extreme integers",
         xml("<array><integer>0x1F</integer><integer>-9223372036854775808</integer>"
             "<integer>18446744073709551615</integer><integer> 42 </integer></array>"),
         "[31, -9223372036854775808, 18446744073709551615, 42]"},
        {"reals in strtod forms",
         xml("<array><real>+infinity</real><real>-inf</real><real>1e400</real><real>.5</real></array>"),
         "[infr, -infr, infr, 0.5r]"},
        {"partial dates", xml("<array><date>2024Z</date><date>2024-05-01T12Z</date></array>"),
         "[date(2024-01-01T00:00:00Z), date(2024-05-01T12:00:00Z)]"},
        {"years far away",
         xml("<array><date>-0044-03-15T12:00:00Z</date><date>12345-01-01T00:00:00Z</date></array>"),
         "[date(-0044-03-15T12:00:00Z), date(12345-01-01T00:00:00Z)]"},
        {"three-digit year", xml("<date>999-01-01T00:00:00Z</date>"), "failure"},
        {"Base64 across lines", xml("<data>\n\tAAEC\n\tAw==\n</data>"), "data(00010203)"},
        {"integer past 64 bits", xml("<integer>18446744073709551616</integer>"), "failure"},
        {"integer below -2^63", xml("<integer>-9223372036854775809</integer>"), "failure"},
        {"integer with a fraction", xml("<integer>1.5</integer>"), "failure"},
        {"empty integer", xml("<integer/>"), "failure"},
        {"real that is no number", xml("<real>one</real>"), "failure"},
        {"bad Base64", xml("<data>A*==</data>"), "failure"},
        {"date without Z", xml("<date>2024-05-01T12:00:00</date>"), "failure"},
        {"date with month 13", xml("<date>2024-13-01T00:00:00Z</date>"), "failure"},
        {"key without value", xml("<dict><key>a</key></dict>"), "failure"},
        {"value without key", xml("<dict><string>a</string></dict>"), "failure"},
        {"two keys in a row", xml("<dict><key>a</key><key>b</key><true/></dict>"), "failure"},
        {"key outside a dictionary", xml("<array><key>a</key></array>"), "failure"},
        {"unknown element", xml("<set/>"), "failure"},
        {"element inside a string", xml("<string>a<b/></string>"), "failure"},
        {"text between elements", xml("<array>x<true/></array>"), "failure"},
        {"empty plist element", xml(""), "failure"},
        {"two values in plist", xml("<true/><false/>"), "failure"},
        {"malformed XML", xml("<array>"), "failure"},
        {"external entity pointing at a local file",
         "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
         "<plist><string>&x;</string></plist>",
         "failure"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(traced(c.bytes), c.trace) << c.name;
}

TEST(PropertyListTests, ReadsXMLInUTF16) {
    const std::string text = xml("<string>\xC3\xA9</string>");
    std::string utf16 = "\xFF\xFE";
    for (const char c : text) {
        // The document is ASCII apart from é, which is U+00E9.
        if (c == '\xC3')
            continue;
        // In little-endian order U+00E9 is E9 00. The byte C3 was skipped and A9 becomes E9, so
        // the two UTF-8 bytes end as one UTF-16 unit.
        utf16 += c == '\xA9' ? '\xE9' : c;
        utf16 += '\0';
    }
    std::string fixed = utf16;
    const auto at = fixed.find(std::string("U\0T\0F\0-\0\x38\0", 10));
    // The declaration has to name the encoding now used. The digits are written as \x31 and \x36
    // because a plain 1 after \0 would be read as part of the octal escape \01.
    fixed.replace(at, 10, std::string("U\0T\0F\0-\0\x31\0\x36\0", 12));
    EXPECT_EQ(traced(fixed), "\"\xC3\xA9\"");
}

TEST(PropertyListTests, ReadsOldTextForm) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string trace;
    };
    // This form has no numbers, so 1 arrives as the string "1". Keys and values without outer
    // braces still make a dictionary. The escapes \Ud83d\Ude00 join into one character, while a
    // lone half becomes U+FFFD. bplist15 has the letters and digits of a bare word such as hello,
    // yet it must be refused as another binary version.
    const Case cases[] = {
        {"dictionary, array, data, bare and quoted strings",
         "{ name = Calyxa; list = (a, \"b c\", <0aFF 01>); nested = { }; }",
         R"({"name": "Calyxa", "list": ["a", "b c", data(0aff01)], "nested": {}})"},
        {"comments anywhere", "// head\n( /* one */ 1, 2 // two\n)", R"(["1", "2"])"},
        {"trailing comma and missing last semicolon", "{ a = (x, y,); b = z }",
         R"({"a": ["x", "y"], "b": "z"})"},
        {"strings file without braces", "\"greeting\" = \"Hello\";\nfarewell = Bye;",
         R"({"greeting": "Hello", "farewell": "Bye"})"},
        {"escapes", R"("t\tn\n\"q\" \101 \U00e9 \Ud83d\Ude00 \x")",
         "\"t\tn\n\"q\" A \xC3\xA9 \xF0\x9F\x98\x80 x\""},
        {"lone surrogate escape", R"("\Ud83d.")", "\"\xEF\xBF\xBD.\""},
        {"single quotes", "'it is'", "\"it is\""},
        {"one bare string", "hello", "\"hello\""},
        {"UTF-8 byte-order mark", "\xEF\xBB\xBF(a)", R"(["a"])"},
        {"UTF-16 with byte-order mark", std::string("\xFE\xFF\0(\0a\0)", 8), R"(["a"])"},
        {"unterminated string", "\"abc", "failure"},
        {"unterminated comment", "(a) /* no end", "failure"},
        {"missing semicolon", "{ a = b c = d; }", "failure"},
        {"missing equals", "{ a b; }", "failure"},
        {"odd hex digits", "<abc>", "failure"},
        {"bad hex digit", "<zz>", "failure"},
        {"unterminated array", "(a, b", "failure"},
        {"text after the value", "(a) b", "failure"},
        {"only white space", "  \n", "failure"},
        {"no bytes", "", "failure"},
        {"other binary version", "bplist15\0\0\0\0", "failure"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(traced(c.bytes), c.trace) << c.name;
}

TEST(PropertyListTests, RefusesBrokenBinaryLists) {
    // An array marker whose count follows as an eight-byte integer, here 2^63 - 1. Reserving room
    // for that many entries before checking it against the data would exhaust memory.
    const std::string hugeCount = "\xAF\x13\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF";
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Most rows hold one object at offset 8. In the dictionary cycle, object 0 takes three bytes,
    // so its key "k" is at 0x0B, and its value refers to object 0 again. The overflowing UTF-16
    // count is 2^63 units: doubled to bytes it wraps to 0 in 64 bits, so a check made after the
    // multiplication would pass.
    const Case cases[] = {
        {"array holding itself", binary("\xA1\x00", "\x08", 1, 1, 1, 0)},
        {"cycle through a dictionary",
         binary(std::string("\xD1\x01\x00\x51k", 5), std::string("\x08\x0B", 2), 1, 1, 2, 0)},
        {"array declaring a huge count", binary(hugeCount, "\x08", 1, 1, 1, 0)},
        {"trailer declaring a huge object count", binary("\x09", "\x08", 1, 1, std::uint64_t{1} << 62, 0)},
        {"top object past the count", binary("\x09", "\x08", 1, 1, 1, 1)},
        {"offset pointing into the table", binary("\x09", "\x09", 1, 1, 1, 0)},
        {"reference past the count", binary("\xA1\x05", "\x08", 1, 1, 1, 0)},
        {"string running into the table", binary("\x5F\x10\x40", "\x08", 1, 1, 1, 0)},
        {"UTF-16 count overflowing",
         binary(std::string("\x6F\x13\x80\x00\x00\x00\x00\x00\x00\x00", 10), "\x08", 1, 1, 1, 0)},
        {"non-ASCII byte in an ASCII string", binary("\x51\xE9", "\x08", 1, 1, 1, 0)},
        {"dictionary key that is no string",
         binary(std::string("\xD1\x01\x01\x09", 4), std::string("\x08\x0B", 2), 1, 1, 2, 0)},
        {"unknown marker", binary("\x70", "\x08", 1, 1, 1, 0)},
        {"integer wider than 128 bits", binary("\x15", "\x08", 1, 1, 1, 0)},
        {"three-byte reals", binary(std::string("\x21\x00\x00", 3), "\x08", 1, 1, 1, 0)},
        {"zero-sized references", binary("\x09", "\x08", 1, 0, 1, 0)},
        {"nine-byte offsets", binary("\x09", "\x08", 9, 1, 1, 0)},
        {"non-finite date",
         binary(std::string("\x33\x7F\xF8\x00\x00\x00\x00\x00\x00", 9), "\x08", 1, 1, 1, 0)},
        {"truncated trailer", std::string("bplist00\x09\x08", 10)},
    };
    for (const auto& c : cases) {
        // traced() would drop the partial output, so the sink is kept here. A comma in it would
        // mean that a container had already delivered a second entry.
        Trace trace;
        EXPECT_THROW(Plist::parse(c.bytes, trace), Platform::Failure) << c.name;
        // Refused when the object is reached, before any of its contents is delivered.
        EXPECT_EQ(trace.text.find(", "), std::string::npos) << c.name;
    }
}

TEST(PropertyListTests, ReadsHandMadeBinaryDetails) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string trace;
    };
    // The null marker arrives as other(), as a UID does, hence uid twice. Sixteen bytes are read
    // as two's complement, so fifteen FF and one FE make -2, but four bytes are unsigned, so four
    // FF make 4294967295. The real 3F C0 00 00 is 1.5 as a float. The unit D800 has no partner and
    // becomes U+FFFD, and the A after it is kept.
    const Case cases[] = {
        {"the same string shared by two parents",
         binary(std::string("\xA2\x01\x01\x51s", 5), std::string("\x08\x0B", 2), 1, 1, 2, 0),
         R"(["s", "s"])"},
        {"keyed archiver UID and null marker",
         binary(std::string("\xA2\x01\x02\x80\x05\x00", 6), std::string("\x08\x0B\x0D", 3), 1, 1, 3, 0),
         "[uid, uid]"},
        {"negative 128-bit integer",
         binary(std::string("\x14") + std::string(8, '\xFF') + std::string(7, '\xFF') + "\xFE", "\x08", 1, 1,
                1, 0),
         "-2"},
        {"unsigned four-byte integer", binary("\x12\xFF\xFF\xFF\xFF", "\x08", 1, 1, 1, 0), "4294967295"},
        {"four-byte real", binary(std::string("\x22\x3F\xC0\x00\x00", 5), "\x08", 1, 1, 1, 0), "1.5r"},
        {"unpaired surrogate in UTF-16", binary(std::string("\x62\xD8\x00\x00\x41", 5), "\x08", 1, 1, 1, 0),
         "\"\xEF\xBF\xBD"
         "A\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(traced(c.bytes), c.trace) << c.name;
}

TEST(PropertyListTests, BoundsNestingAndSharedExpansion) {
    // 600 levels are refused in XML and in the text form, while 100 must pass unharmed.
    EXPECT_EQ(traced(xml(nested("<array>", "</array>", 600))), "too deep");
    EXPECT_EQ(traced(nested("(", ")", 600)), "too deep");
    EXPECT_EQ(traced(xml(nested("<array>", "</array>", 100))), nested("[", "]", 100));

    // Object i is an array holding object i + 1 twice: forty levels would expand to 2^40 values.
    std::string objects, offsets;
    // Each array takes three bytes, so object i is at 8 + 3i and the last one, the value true, at
    // 128, which still fits a one-byte offset. Forty levels are fewer than the 100 accepted above,
    // so the depth limit doesn't stop this list: the reader has to bound the number of values it
    // delivers, and the answer is "failure", not "too deep".
    constexpr int levels = 40;
    for (int i = 0; i < levels; ++i) {
        offsets += static_cast<char>(8 + objects.size());
        objects += "\xA2";
        objects += static_cast<char>(i + 1);
        objects += static_cast<char>(i + 1);
    }
    offsets += static_cast<char>(8 + objects.size());
    objects += "\x09";
    EXPECT_EQ(traced(binary(objects, offsets, 1, 1, levels + 1, 0)), "failure");

    // A chain of 600 arrays, each holding the next.
    std::string chain, chainOffsets;
    // Offsets and references take two bytes here, high byte first: the last object is number 600
    // and lies at 8 + 3 * 600 = 1808, both past 255. The offset is noted before the object is
    // appended, while the chain's size is still its start.
    for (int i = 0; i < 600; ++i) {
        chainOffsets += static_cast<char>((8 + chain.size()) >> 8);
        chainOffsets += static_cast<char>(8 + chain.size());
        chain += "\xA1";
        chain += static_cast<char>((i + 1) >> 8);
        chain += static_cast<char>(i + 1);
    }
    chainOffsets += static_cast<char>((8 + chain.size()) >> 8);
    chainOffsets += static_cast<char>(8 + chain.size());
    chain += "\x09";
    EXPECT_EQ(traced(binary(chain, chainOffsets, 2, 2, 601, 0)), "too deep");

    Trace trace;
    EXPECT_THROW(Plist::parse(std::string(100, ' '), trace, {.maxBytes = 99}), Platform::Failure);
}

TEST(PropertyListTests, OurXMLAndBinaryReadBackInPython) {
    const TestSupport::TemporaryFolder folder;
    Trace fed;
    feedSample(fed);
    // XML 1.0 can't carry U+0001: the XML form holds U+FFFD in its place.
    std::string expectedXML = fed.text;
    // Three bytes give way to five, as U+FFFD takes three in UTF-8. The binary form keeps U+0001,
    // so it is compared with the unchanged text.
    expectedXML.replace(expectedXML.find(std::string("a\x01z", 3)), 3, "a\xEF\xBF\xBDz");

    Plist::XMLWriter xmlWriter;
    feedSample(xmlWriter);
    // finish() comes after the last end(), when the outer dictionary is closed.
    const auto xmlFile = folder.write("ours.plist", xmlWriter.finish());
    EXPECT_EQ(pythonTraceOf(xmlFile), expectedXML);
    EXPECT_EQ(traced(TestSupport::readFile(xmlFile)), expectedXML);
    // A third opinion on whether the XML is well formed; --noout prints errors but not the
    // document.
    const auto lint = TestSupport::capture({"xmllint", "--noout", xmlFile.string()});
    EXPECT_EQ(lint.status, 0) << lint.err;

    Plist::BinaryWriter binaryWriter;
    feedSample(binaryWriter);
    const auto binaryFile = folder.write("ours.bplist", binaryWriter.finish());
    EXPECT_EQ(pythonTraceOf(binaryFile), fed.text);
    EXPECT_EQ(traced(TestSupport::readFile(binaryFile)), fed.text);
}

TEST(PropertyListTests, ReadsListsPythonMade) {
    const TestSupport::TemporaryFolder folder;
    // The values aim at the places where the binary form changes: text of 300 characters needs a
    // longer count, 1000 different integers need references of two bytes, and the list named twice
    // can be stored once and referred to twice. 5e-324 is the smallest double above zero.
    const std::string make = R"(
import plistlib, sys, datetime
shared = ['shared', 2]
value = {
    'text': 'plain', 'unicode': 'caf\u00e9 \U0001F600', 'long': 'x' * 300,
    'ints': [0, 1, -1, 255, 256, 65535, 65536, 2**31, 2**32, 2**63 - 1, -2**63, 2**64 - 1],
    'reals': [1.5, -0.25, 1e300, 5e-324, 3.0],
    'bools': [True, False], 'bytes': bytes(range(40)), 'empty': {}, 'none': [],
    'when': datetime.datetime(2024, 5, 1, 12, 0, 0), 'old': datetime.datetime(1900, 2, 28, 23, 59, 59),
    'twice': [shared, shared], 'many': list(range(1000)),
    'deep': {'a': {'b': {'c': [[[]]]}}},
}
for name, fmt in (('binary', plistlib.FMT_BINARY), ('xml', plistlib.FMT_XML)):
    with open(sys.argv[1] + '/' + name + '.plist', 'wb') as f:
        plistlib.dump(value, f, fmt=fmt, sort_keys=False)
)";
    const auto made = TestSupport::capture({"/usr/bin/python3", "-c", make, folder.path().string()});
    ASSERT_EQ(made.status, 0) << made.err;
    for (const char* name : {"binary.plist", "xml.plist"}) {
        const auto file = folder / name;
        // What is expected comes from Python reading the same file, so the test fixes no order or
        // format of its own.
        const std::string expected = pythonTraceOf(file);
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(traced(TestSupport::readFile(file)), expected) << name;
    }
}

TEST(PropertyListTests, FormatsDatesAndReals) {
    EXPECT_EQ(Plist::isoDate(0), "2001-01-01T00:00:00Z");
    EXPECT_EQ(Plist::isoDate(736257600.75), "2024-05-01T12:00:00Z");
    // Dates count seconds from 2001 and are rounded down, not towards zero: -0.5 belongs to the
    // last second of 2000.
    EXPECT_EQ(Plist::isoDate(-0.5), "2000-12-31T23:59:59Z");
    EXPECT_EQ(Plist::isoDate(-978307200), "1970-01-01T00:00:00Z");
    EXPECT_EQ(Plist::realText(3), "3");
    EXPECT_EQ(Plist::realText(1.5), "1.5");
    // The shortest text that reads back as the same number, where 17 digits would give
    // 0.10000000000000001.
    EXPECT_EQ(Plist::realText(0.1), "0.1");
    EXPECT_EQ(Plist::realText(1e20), "1e+20");
    // The sign of a NaN is dropped; printf may write it as -nan.
    EXPECT_EQ(Plist::realText(-std::numeric_limits<double>::quiet_NaN()), "nan");
}

} // namespace PropertyListTestsFile
