/*
 * Checks the JSON reader and writer together with the DataValue tree that passes between them.
 * Small helpers turn a text into a value or into its refusal message, and tables of cases compare
 * the result with a value built by hand. The peer tests exchange files with Python's json module
 * and skip when the interpreter or the data is absent. The storage tests then copy, move, assign
 * and edit values directly, using texts on both sides of 15 bytes, where the way a text is kept
 * changes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>
#include <type_traits>
#include <vector>

#include "DataTestSupport.h"
#include "KilnhouseCore/Data/DataValue.h"
#include "KilnhouseCore/Data/JSONText.h"
#include "TestSupport.h"

namespace DataValueTestsFile {

using namespace KilnhouseCore;
namespace fs = std::filesystem;

using namespace DataTestSupport;

namespace {

using V = DataValue;

// Lets JSONText::Failure escape, which GoogleTest reports as a failure of the running test, so
// this is for text that must be accepted. Refusals go through failure() instead.
V parse(std::string_view text) {
    return JSONText(text).parse();
}

// Returns the message of the refusal rather than throwing it, so that a table can compare it as
// plain text. Other exception types still escape and fail the test.
std::string failure(std::string_view text) {
    try {
        JSONText(text).parse();
    } catch (const JSONText::Failure& failure) {
        return failure.message;
    }
    // Matches no message in the tables, so a text that is accepted by mistake shows up as a
    // mismatch.
    return "(no error)";
}

// Wraps the inner text in as many lists as depth says: nested(2, "1") gives "[[1]]". The depth
// must not be negative, because the cast to std::size_t would turn it into a huge length.
std::string nested(int depth, std::string_view inner = "") {
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
           std::string(static_cast<std::size_t>(depth), ']');
}

// Runs a Python snippet over a file; the snippet exits non-zero when its check fails.
bool python(const std::string& script, const fs::path& file) {
    // With -c, Python puts the file path in sys.argv[1], which is where strictLoad and the other
    // snippets look for it.
    return TestSupport::run({"/usr/bin/python3", "-c", script, file.string()});
}

bool hasPython() {
    return fs::exists("/usr/bin/python3");
}

// JSON's own parser, refusing the NaN and Infinity words Python would otherwise allow.
const std::string strictLoad = "import json,sys\n"
                               "def no(word): raise ValueError(word)\n"
                               "value = json.load(open(sys.argv[1], encoding='utf-8'), parse_constant=no)\n";

} // namespace

// The reader is more lenient than JSON here: it takes signs, leading zeros, bare points and raw
// line feeds in strings, and keeps both members of a repeated key. Numbers keep their spelling, so
// 1E5 is expected as "1E5" and not as 100000.
TEST(DataValueJSON, ParsesDocuments) {
    const struct {
        std::string text;
        V expected;
    } cases[] = {
        {"\xEF\xBB\xBF{}", V::object()},
        {"[]", V::array()},
        {"{ \t\r\n }", V::object()},
        {"{\"a\":1,\"a\":2}", V::object({{"a", num("1")}, {"a", num("2")}})},
        {"[true,false,null]", V::array({V::boolean(true), V::boolean(false), V::null()})},
        {"[+5, 1.0, 1E5, 01, .5, 5., -0]",
         V::array({num("+5"), num("1.0"), num("1E5"), num("01"), num(".5"), num("5."), num("-0")})},
        {"\"\\ud83d\\ude00\"", str("\xF0\x9F\x98\x80")},
        {"\"\\ud83d\"", str("\xEF\xBF\xBD")},
        {"\"\\ud83d\\u0041\"", str("\xEF\xBF\xBD"
                                   "A")},
        {"\"\\ude00\"", str("\xEF\xBF\xBD")},
        {"\"a\nb\"", str("a\nb")},
        {"\"\\q\\/\\\\\\\"\"", str("q/\\\"")},
        {"\"\\b\\f\\u+041\\u-000\"", V::string(std::string("\b\fA\0", 4))},
        {"\"\\\xC3\xA9\"", str("\xC3\xA9")},
        {"  \"x\"  \r\n", str("x")},
    };
    // The input is streamed into the message so that a failure names its row.
    for (const auto& c : cases)
        EXPECT_EQ(parse(c.text), c.expected) << c.text;
}

// The message depends on how far the reader got. "[" ends where a value is due and gives
// "unexpected end of file", while "[1" already has an item and gives "unclosed list". A complete
// value followed by more text is a different refusal again: "0x1F" reads as 0 with "x1F" left
// over, and "truex" as true with "x" left over.
TEST(DataValueJSON, RefusesWithItsMessages) {
    const struct {
        std::string text, message;
    } cases[] = {
        {" \xEF\xBB\xBF{}", "unexpected character"},
        {"[1,]", "unexpected character"},
        {"{\"a\":1,}", "expected a key"},
        {"{\"a\":1, ", "expected a key"},
        {"{1:2}", "expected a key"},
        {"{\"a\" 1}", "expected ':'"},
        {"{\"a\"", "expected ':'"},
        {"{\"a\":1", "unclosed object"},
        {"{\"a\":1 2}", "expected ',' or '}'"},
        {"[1 2]", "expected ',' or ']'"},
        {"[truefalse]", "expected ',' or ']'"},
        {"[", "unexpected end of file"},
        {"", "unexpected end of file"},
        {"[1", "unclosed list"},
        {"truex", "unexpected text after the data"},
        {"{} {}", "unexpected text after the data"},
        {"tru", "unexpected word"},
        {"nul", "unexpected word"},
        {"\"abc", "unclosed text"},
        {"\"abc\\", "unclosed text"},
        {"\"\\u12", "bad \\u escape"},
        {"\"\\u12g4\"", "bad \\u escape"},
        {"\"\\u-001\"", "bad \\u escape"},
        {"\"\\ud83d\\u12\"", "bad \\u escape"},
        {"-", "unexpected character"},
        {"1.2.3", "unexpected character"},
        {"1e", "unexpected character"},
        {"e5", "unexpected character"},
        {"0x1F", "unexpected text after the data"},
        {"NaN", "unexpected character"},
        {"'a'", "unexpected character"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure(c.text), c.message) << c.text;
}

// The limit is 200 levels, and a scalar takes up a level just as a list or an object does.
TEST(DataValueJSON, NestingStopsAt199) {
    // The point is that 200 empty lists parse without throwing; the comparison also walks two
    // separate trees of that depth.
    EXPECT_EQ(parse(nested(200)), parse(nested(200)));
    EXPECT_EQ(failure(nested(201)), "nesting is too deep");
    // 200 lists and the number inside them make 201 levels, one too many, although the same lists
    // pass when empty.
    EXPECT_EQ(failure(nested(200, "1")), "nesting is too deep");
    // 199 lists, the object and its number again make 201.
    EXPECT_EQ(failure(nested(199, "{\"a\":1}")), "nesting is too deep");
    // 199 lists and the number make exactly 200, the deepest scalar that is accepted.
    EXPECT_EQ(parse(nested(199, "1")).kind(), V::Kind::array);
    // Far deeper input fails cleanly instead of exhausting the stack.
    EXPECT_EQ(failure(std::string(1'000'000, '[')), "nesting is too deep");
}

TEST(DataValueJSON, WritesThePrettyForm) {
    const V value = V::object({{"a", V::array({num("1"), num("2")})}, {"b", V::object()}});
    EXPECT_EQ(JSONText::write(value), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}");
    // The second argument is the indent level the value starts at. Items go one level deeper, at 2
    // * 2 = 4 spaces, and the closing bracket returns to 1 * 2 = 2. The opening bracket gets no
    // indent, since the caller has already placed it on its line.
    EXPECT_EQ(JSONText::write(V::array({V::array()}), 1), "[\n    []\n  ]");
    // Repeated keys are written out in order, neither merged nor dropped.
    EXPECT_EQ(JSONText::write(V::object({{"a", num("1")}, {"a", num("2")}})),
              "{\n  \"a\": 1,\n  \"a\": 2\n}");
    // The reader takes a raw line feed inside a string, but the writer has to escape it, or the
    // output would not be valid JSON.
    EXPECT_EQ(JSONText::write(parse("\"a\nb\"")), "\"a\\nb\"");
}

TEST(DataValueJSON, QuotesStrings) {
    const struct {
        std::string text, quoted;
    } cases[] = {
        {"\x01", "\"\\u0001\""},
        {"\b\f", "\"\\u0008\\u000c\""},
        {"\t\n\r\"\\", "\"\\t\\n\\r\\\"\\\\\""},
        {"a/b\x7F", "\"a/b\x7F\""},
        {"\xE2\x80\xA8 \xC3\xA9", "\"\xE2\x80\xA8 \xC3\xA9\""},
        {"", "\"\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JSONText::quote(c.text), c.quoted);
}

// Number texts that are JSON keep their form; others (from YAML, TOML or binary readers, or the
// JSON reader's lenient runs) are written the way JSON spells the same number, so the output
// always parses.
TEST(DataValueJSON, WritesEveryNumberAsValidJSON) {
    // Plain decimals are rewritten as text: "+.5e-3" loses its plus, gains a zero before the point
    // and keeps its exponent. Passing them through a double would damage the 23-digit integer and
    // turn 1e400 into infinity. Other bases are evaluated: 0x1F is 16 + 15 = 31, 0o17 is 8 + 7 =
    // 15 and 0x1p-2 is 1 / 4 = 0.25. JSON has no infinity or NaN, so these become null, and a text
    // that is no number at all is written as a string.
    const struct {
        const char* text;
        const char* written;
    } cases[] = {
        {"1.0", "1.0"},
        {"12345678901234567890123", "12345678901234567890123"},
        {"-0", "-0"},
        {"1E+5", "1E+5"},
        {"1e400", "1e400"},
        {"+5", "5"},
        {"01", "1"},
        {"-00.50", "-0.50"},
        {".5", "0.5"},
        {"5.", "5"},
        {"+.5e-3", "0.5e-3"},
        {"1_000", "1000"},
        {"0x1F", "31"},
        {"-0x10", "-16"},
        {"0o17", "15"},
        {"0b101", "5"},
        {"0x1p-2", "0.25"},
        {"inf", "null"},
        {"-inf", "null"},
        {"nan", "null"},
        {".inf", "null"},
        {"-.Inf", "null"},
        {"twelve", "\"twelve\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JSONText::write(num(c.text)), c.written) << c.text;
}

TEST(DataValueJSON, ReadsAndWritesLargeInputInOnePass) {
    // Ten megabytes of members and a long string: a reader that copied its input per value or
    // per character would take minutes here. The sanitizer build reads a tenth of it.
    const int members = TestSupport::sanitizedBuild ? 40'000 : 400'000;
    // Shrinks by the same factor of ten as the member count, so both parts of the input stay in
    // proportion.
    const std::size_t length = TestSupport::sanitizedBuild ? 400'000 : 4'000'000;
    std::string text = "[";
    for (int i = 0; i < members; ++i)
        text += "{\"k\":" + std::to_string(i) + "},";
    // This last item also makes the comma left by the loop legal; the reader refuses a list that
    // ends in ",]".
    text += "\"" + std::string(length, 'x') + "\"]";
    const V value = parse(text);
    // The extra one is the long string. This has to be an ASSERT, because back() on an empty list
    // is not valid.
    ASSERT_EQ(value.items().size(), static_cast<std::size_t>(members) + 1);
    EXPECT_EQ(value.items().back().text().size(), length);
    EXPECT_EQ(parse(JSONText::write(value)), value);
}

TEST(DataValueEquality, FollowsCasesAndCanonicalEquivalence) {
    // Numbers compare by their text and not by their value, so 1 and 1.0 differ. Code that wants
    // numeric equality has to convert first.
    EXPECT_NE(num("1"), num("1.0"));
    EXPECT_NE(num("1"), str("1"));
    EXPECT_EQ(str("e\xCC\x81"), str("\xC3\xA9")); // e + combining acute equals precomposed é
    // Canonical equivalence holds for keys as well as for string values.
    EXPECT_EQ(V::object({{"e\xCC\x81", V::null()}}), V::object({{"\xC3\xA9", V::null()}}));
    // Member order is part of an object's value, so the same pairs in another order are a
    // different object.
    EXPECT_NE(V::object({{"a", num("1")}, {"b", num("2")}}), V::object({{"b", num("2")}, {"a", num("1")}}));
    EXPECT_NE(V::array({V::null()}), V::array({V::null(), V::null()}));
    EXPECT_NE(V::boolean(false), V::null());
    EXPECT_EQ(V(), V::null());
}

// find() returns a pointer to the value, or null when no member matches. With a repeated key the
// first member wins, even though both are kept.
TEST(DataValueModel, FindsTheFirstMemberWithAKey) {
    const V value = V::object({{"a", num("1")}, {"a", num("2")}});
    ASSERT_NE(value.find("a"), nullptr);
    EXPECT_EQ(*value.find("a"), num("1"));
    EXPECT_EQ(value.find("b"), nullptr);
    // The pointer leads into a temporary object that lives until the end of this statement, so it
    // can be read here but must not be stored.
    EXPECT_EQ(*V::object({{"\xC3\xA9", num("1")}}).find("e\xCC\x81"), num("1"));
    // Asking a value that is not an object is allowed and gives null, just like a missing key.
    EXPECT_EQ(num("1").find("a"), nullptr);
}

// Python's json module as the peer: what we write, it reads as the value we read.
TEST(DataValuePeer, PythonReadsWhatWeWrite) {
    if (!hasPython())
        GTEST_SKIP() << "no /usr/bin/python3";
    const TestSupport::TemporaryFolder folder;
    const V value =
        V::array({num("+5"), num("0x1F"), num(".5"), num("inf"), num("nan"), num("1.0"),
                  num("12345678901234567890"), str("tab\t\x01 \xE2\x80\xA8 \xF0\x9F\x98\x80 \"q\" \\"),
                  V::object({{"a", V::boolean(true)}, {"", V::null()}})});
    const fs::path file = folder.write("out.json", JSONText::write(value));
    // Python treats 1.0 and 1 as equal, so the list comparison alone would not notice a lost ".0";
    // the isinstance check does. inf and nan were written as null and therefore arrive as None.
    EXPECT_TRUE(python(strictLoad +
                           "assert value == [5, 31, 0.5, None, None, 1.0, 12345678901234567890,\n"
                           "  'tab\\t\\x01 \\u2028 \\U0001F600 \"q\" \\\\', {'a': True, '': None}], value\n"
                           "assert isinstance(value[5], float)\n",
                       file));
}

TEST(DataValuePeer, PythonWritesWhatWeRead) {
    if (!hasPython())
        GTEST_SKIP() << "no /usr/bin/python3";
    const TestSupport::TemporaryFolder folder;
    const fs::path file = folder / "python.json";
    ASSERT_TRUE(TestSupport::run({"/usr/bin/python3", "-c",
                                  "import json,sys\n"
                                  "json.dump({'s': 'caf\\u00e9 \\U0001F600 \\x00\\x1f', 'n': [0, -1.5e-7, "
                                  "2**70], 'e': {}, 'l': [[], [None]]},\n"
                                  "  open(sys.argv[1], 'w'), ensure_ascii=True, indent=3)\n",
                                  file.string()}));
    const V value = parse(TestSupport::readFile(file));
    // Numbers must be spelled as Python prints them, so -1.5e-7 is expected as "-1.5e-07" and
    // 2**70 with all its digits. The members follow the order of the dict, because order counts in
    // equality. The string length is 3 + 2 + 1 + 4 + 1 + 2 = 13 bytes and has to be given because
    // of the NUL inside.
    EXPECT_EQ(value, V::object({{"s", V::string(std::string("caf\xC3\xA9 \xF0\x9F\x98\x80 \0\x1F", 13))},
                                {"n", V::array({num("0"), num("-1.5e-07"), num("1180591620717411303424")})},
                                {"e", V::object()},
                                {"l", V::array({V::array(), V::array({V::null()})})}}));
}

// Real data shipped by Debian: our reading, written back, is the document Python reads.
TEST(DataValuePeer, IsoCodesRoundTrip) {
    if (!hasPython())
        GTEST_SKIP() << "no /usr/bin/python3";
    const fs::path folder = "/usr/share/iso-codes/json";
    if (!fs::exists(folder))
        GTEST_SKIP() << "iso-codes is not installed";
    const TestSupport::TemporaryFolder out;
    // Counts the files actually compared. A missing file is passed over, and the test skips only
    // if none was found, so that it can't pass without checking anything.
    int checked = 0;
    for (const char* name : {"iso_3166-1.json", "iso_639-3.json", "iso_4217.json", "iso_3166-2.json"}) {
        const fs::path source = folder / name;
        if (!fs::exists(source))
            continue;
        const V value = parse(TestSupport::readFile(source));
        ASSERT_TRUE(value.isObject()) << name;
        const fs::path written = out.write(name, JSONText::write(value) + "\n");
        // strictLoad reads our output from argv[1], and the added line loads the source from
        // argv[2]. Python compares objects without regard to member order, so this alone would not
        // catch reordered members.
        EXPECT_TRUE(
            TestSupport::run({"/usr/bin/python3", "-c",
                              strictLoad + "assert value == json.load(open(sys.argv[2], encoding='utf-8'))\n",
                              written.string(), source.string()}))
            << name;
        // Reading our own output again does check member order and number spelling, which Python's
        // comparison ignores.
        EXPECT_EQ(parse(TestSupport::readFile(written)), value) << name;
        ++checked;
    }
    if (checked == 0)
        GTEST_SKIP() << "no iso-codes JSON files";
}

namespace {

// Texts around the 15 bytes a value keeps in place, with NUL bytes and multi-byte scalars where
// the in-place and the block form meet.
std::vector<std::string> boundaryTexts() {
    std::vector<std::string> texts;
    // The lengths 14 to 17 surround the in-place limit; 255 is the largest length that fits one
    // byte, and 70,000 does not fit two.
    for (const std::size_t length : {0, 1, 7, 14, 15, 16, 17, 31, 255, 70'000})
        texts.push_back(std::string(length, 'x'));
    // The texts with a NUL pass their length, since a literal alone would be cut at the first NUL.
    texts.push_back(std::string("\0", 1));
    texts.push_back(std::string(15, '\0'));
    texts.push_back(std::string(16, '\0'));
    texts.push_back(std::string("abcdefghijklm\0o", 15));
    texts.push_back(std::string("abcdefghijklmn\0p", 16));
    texts.push_back(std::string(13, 'a') + "\xC3\xA9");         // é ends exactly at byte 15
    texts.push_back(std::string(14, 'a') + "\xC3\xA9");         // é straddles the boundary
    texts.push_back(std::string(12, 'a') + "\xF0\x9F\x98\x80"); // a 4-byte scalar ending at byte 16
    texts.push_back("Z\xC3\xBCrich");
    return texts;
}

} // namespace

TEST(DataValueStorage, TextsKeepEveryByteAtEveryLength) {
    for (const std::string& text : boundaryTexts()) {
        // The same bytes are stored once as a string and once as a number. V::number takes any
        // text as it is, so callers can't rely on a number's text being numeric.
        const V string = V::string(text), number = V::number(text);
        EXPECT_EQ(string.text(), text) << text.size();
        EXPECT_EQ(number.text(), text) << text.size();
        EXPECT_TRUE(string.isString());
        EXPECT_TRUE(number.isNumber());
        const V copied = string;
        EXPECT_EQ(copied.text(), text);
        // The addresses have to differ as well as the contents being equal; a shared block would
        // let an edit or the end of one value reach the other.
        EXPECT_NE(copied.text().data(), string.text().data()) << "a copy shares its text";
        // Starts as another kind, so the assignment has to replace both the kind and the content.
        V assigned = V::boolean(true);
        assigned = number;
        EXPECT_EQ(assigned, number);
        // An object keyed by the text finds it, keeps it through a copy, and writes it whole.
        const V object = V::object({{text, string}, {"z", V::array({string})}});
        const V objectCopy = object;
        EXPECT_EQ(objectCopy.members()[0].first, text);
        EXPECT_EQ(objectCopy.members()[0].first.size(), text.size());
        ASSERT_NE(objectCopy.find(text), nullptr);
        EXPECT_EQ(*objectCopy.find(text), string);
        EXPECT_EQ(parse(JSONText::write(objectCopy)), object);
    }
}

// Whether two texts are equal does not depend on which of them is kept in place.
TEST(DataValueStorage, EqualityIgnoresHowTextsAreKept) {
    const std::string precomposed = std::string(13, 'a') + "\xC3\xA9";  // 15 bytes, in place
    const std::string decomposed = std::string(13, 'a') + "e\xCC\x81"; // 16 bytes, in a block
    // Length and kind count too: "a" followed by a NUL differs from "a", and the same 20 letters
    // differ as a string and as a number. Normalization applies to strings and keys but not to
    // numbers.
    const struct {
        V left, right;
        bool equal;
    } cases[] = {
        {str(precomposed), str(decomposed), true},
        {V::object({{precomposed, V::null()}}), V::object({{decomposed, V::null()}}), true},
        {num(precomposed), num(decomposed), false}, // number texts compare exactly
        {str(std::string(16, 'x')), str(std::string(15, 'x')), false},
        {str(std::string("a\0", 2)), str("a"), false},
        {str(std::string(20, 'x')), num(std::string(20, 'x')), false},
        {V::array({str(std::string(40, 'y'))}), V::array({str(std::string(40, 'y'))}), true},
        {V::boolean(true), V::boolean(false), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.left == c.right, c.equal) << c.left << " " << c.right;
        // Checks the other direction too, since the left and the right text may be kept
        // differently.
        EXPECT_EQ(c.right == c.left, c.equal) << c.left << " " << c.right;
    }
}

TEST(DataValueStorage, CopiesAreDeepAndIndependent) {
    const std::string longText(40, 'l');
    V original = V::object({{"list", V::array({str(longText), num("1")})},
                            {std::string(20, 'k'), V::object({{"inner", str("short")}})}});
    // Built again from text, so it shares nothing with the original. An edit that leaked from the
    // copy into the original would show as a difference between the two.
    const V snapshot = parse(JSONText::write(original));
    V copy = original;
    // The edits cover list growth, replacing an item, changing a value two objects down and
    // renaming a key, so sharing at any of these places would be noticed.
    copy.members()[0].second.items().push_back(str("added"));
    copy.members()[0].second.items()[0] = num("2");
    copy.members()[1].second.members()[0].second = str(longText + "!");
    copy.members()[1].first = "renamed";
    EXPECT_EQ(original, snapshot);
    EXPECT_NE(copy, snapshot);
    // Assignment copies as deeply, and the source's end does not reach the copy.
    V assigned;
    {
        const V temporary = original;
        assigned = temporary;
    }
    EXPECT_EQ(assigned, snapshot);
}

// Assignments whose source lives inside the target, or is the target.
TEST(DataValueStorage, AssignsFromItselfAndFromItsOwnParts) {
    const V tree = V::array({V::object({{std::string(30, 'k'), str(std::string(30, 'v'))}}), num("7")});
    V value = tree;
    const V& alias = value;
    // Source and target are one object here, so releasing the old content before copying would
    // destroy what is to be copied.
    value = alias;
    EXPECT_EQ(value, tree);
    V& self = value;
    // Moving a value onto itself must keep it, unlike a move into another value, which leaves the
    // source null.
    value = std::move(self);
    EXPECT_EQ(value, tree);
    value = value.items()[0]; // a copy of a part, taken before the rest goes
    EXPECT_EQ(value, tree.items()[0]);
    // The source is a member of the tree being replaced. It has to be taken out before the old
    // tree is destroyed, or it would be destroyed along with it.
    value = std::move(value.members()[0].second);
    EXPECT_EQ(value, str(std::string(30, 'v')));

    V list = tree;
    list.items().push_back(list.items()[0]); // may grow the list it copies from
    // The inserted item is a reference into the same list, and making room at the front shifts it.
    // With A for the object, the list goes from [A, 7] to [A, 7, A] by the line above and to [7,
    // A, 7, A] here.
    list.items().insert(list.items().begin(), list.items()[1]);
    EXPECT_EQ(list, V::array({tree.items()[1], tree.items()[0], tree.items()[1], tree.items()[0]}));
}

TEST(DataValueStorage, MovesLeaveNullThatCanBeReused) {
    // The loop variable is a copy of each listed value, which is what allows it to be moved from;
    // the elements of an initializer list are const.
    for (V source : {str(std::string(40, 's')), str("s"), num("12"), V::array({V::null()}),
                     V::object({{"k", V::boolean(true)}}), V::boolean(true)}) {
        const V expected = source;
        V moved = std::move(source);
        EXPECT_EQ(moved, expected);
        // A moved-from value is null for every kind in the list, which is more than the
        // unspecified state that standard types usually promise.
        EXPECT_TRUE(source.isNull()); // NOLINT(bugprone-use-after-move): the moved-from state is the point
        source = str("again");
        EXPECT_EQ(source, str("again"));
        V target = num("1");
        target = std::move(moved);
        EXPECT_EQ(target, expected);
        EXPECT_TRUE(moved.isNull()); // NOLINT(bugprone-use-after-move)
    }
    // Keys follow a similar rule, but end up as the empty text, since a key has no null. The 20
    // letters exceed the in-place limit.
    V::Key key(std::string(20, 'k'));
    V::Key taken = std::move(key);
    EXPECT_EQ(taken, std::string(20, 'k'));
    EXPECT_TRUE(key.empty()); // NOLINT(bugprone-use-after-move)
    key = std::move(taken);
    EXPECT_EQ(key.size(), 20u);
    EXPECT_EQ(taken, ""); // NOLINT(bugprone-use-after-move)
    // Containers such as std::vector move their elements while growing only if the move can't
    // throw; otherwise they copy, which here would mean a deep copy of every item.
    static_assert(std::is_nothrow_move_constructible_v<V> && std::is_nothrow_move_assignable_v<V>);
    static_assert(std::is_nothrow_move_constructible_v<V::Member> && std::is_nothrow_move_assignable_v<V::Member>);
    // Pins the memory layout: a field added to a value or a key that makes either larger stops the
    // build here.
    static_assert(sizeof(V) == 16 && sizeof(V::Member) == 32);
}

// Lists change as std::vector would: one script run on both, checked after every step.
TEST(DataValueStorage, ListsEditLikeVectors) {
    V value = V::array();
    // A reference into value, so every edit below changes value itself, and value must not be
    // reassigned while it is in use.
    auto& items = value.items();
    std::vector<std::string> model;
    // A failed ASSERT inside the lambda leaves only the lambda, so the test carries on with its
    // next step. The step name in the message tells which edit first went wrong.
    auto check = [&](const char* step) {
        ASSERT_EQ(items.size(), model.size()) << step;
        for (std::size_t i = 0; i < model.size(); ++i)
            ASSERT_EQ(items[i].text(), model[i]) << step << " at " << i;
    };
    // Makes texts of changing length: 19 gives "19" and 19 dots, 21 bytes, while 20 gives just
    // "20". The list therefore mixes texts kept in place with texts kept in blocks.
    auto text = [](int i) { return std::to_string(i) + std::string(static_cast<std::size_t>(i % 20), '.'); };
    // Must stay above 2010, because the erase further down uses positions up to there.
    const int count = TestSupport::sanitizedBuild ? 5'000 : 50'000;
    for (int i = 0; i < count; ++i) {
        items.push_back(str(text(i)));
        model.push_back(text(i));
    }
    check("push_back");
    items.insert(items.begin(), str("front"));
    model.insert(model.begin(), "front");
    items.insert(items.begin() + 1000, str(text(count)));
    model.insert(model.begin() + 1000, text(count));
    items.insert(items.end(), str("back"));
    model.insert(model.end(), "back");
    check("insert");
    const V more[] = {str("m1"), str(std::string(33, 'm'))};
    items.insert(items.begin() + 5, std::begin(more), std::end(more));
    model.insert(model.begin() + 5, {"m1", std::string(33, 'm')});
    check("insert range");
    items.erase(items.begin() + 10, items.begin() + 2010);
    model.erase(model.begin() + 10, model.begin() + 2010);
    items.erase(items.begin());
    model.erase(model.begin());
    items.erase(items.end() - 1);
    model.erase(model.end() - 1);
    check("erase");
    items.pop_back();
    model.pop_back();
    // Only the real list grows here, so it can be seen that new items are null. The two have equal
    // sizes again after both are cut to 100.
    items.resize(items.size() + 3);
    EXPECT_TRUE(items.back().isNull() && items[items.size() - 3].isNull());
    items.resize(100);
    model.resize(100);
    items.shrink_to_fit();
    // std::vector treats shrink_to_fit as a mere request, but this list must come down to its
    // exact size.
    EXPECT_EQ(items.capacity(), 100u);
    std::reverse(model.begin(), model.end());
    std::reverse(items.begin(), items.end());
    check("resize and reverse");
    items.clear();
    EXPECT_TRUE(items.empty());
    // Clearing the items leaves an empty list and does not turn the value into null.
    EXPECT_EQ(value, V::array());
}

// The parser's lists and objects are built to their exact size, however they were read.
TEST(DataValueStorage, ParsedContainersKeepNoSpareRoom) {
    std::string text = "[";
    for (int i = 0; i < 1000; ++i)
        text += "{\"id\":" + std::to_string(i) + ",\"tags\":[\"a\",\"b\",\"c\"]},";
    // The empty object closes the list after the loop's last comma and adds a container with no
    // members.
    text += "{}]";
    const V value = parse(text);
    EXPECT_EQ(value.items().capacity(), value.items().size());
    for (const V& record : value.items()) {
        // The closing empty object has no second member to look at.
        if (record.members().empty())
            continue;
        EXPECT_EQ(record.members().capacity(), 2u);
        EXPECT_EQ(record.members()[1].second.items().capacity(), 3u);
    }
}

} // namespace DataValueTestsFile
