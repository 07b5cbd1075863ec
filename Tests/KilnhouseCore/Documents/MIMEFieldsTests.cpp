/*
 * Checks the steps that read MIME text: splitting a header block into fields, taking one parameter
 * out of a value and undoing transfer encodings. For the odd inputs here the answer is an empty,
 * absent or unchanged value, not an exception.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "KilnhouseCore/Documents/MIMEFields.h"

namespace MIMEFieldsTestsFile {

using namespace KilnhouseCore;

TEST(MIMEFields, HeaderBlocksUnfoldAndKeepTheLastValue) {
    const auto headers = MIME::headers("Subject: Hello\r\n world\r\nSubject : spaced\r\n"
                                       "\tindented\r\nno colon here\r\nContent-Type:  text/html ; charset=utf-8 \r\n"
                                       "X-A: 1\r\nx-a: 2\r\n",
                                       MIME::Blanks::spacesAndTabs);
    // Unfolding leaves one space, also where the next line began with a tab. Names are looked up
    // in lower case.
    EXPECT_EQ(MIME::field(headers, "subject"), "Hello world");
    // The blank before the colon belongs to the name, so this is not the subject.
    EXPECT_EQ(MIME::field(headers, "subject "), "spaced indented");
    EXPECT_EQ(MIME::field(headers, "content-type"), "text/html ; charset=utf-8");
    EXPECT_EQ(MIME::field(headers, "x-a"), "2");
    // A missing field reads as empty, so a caller can't tell it from one without a value.
    EXPECT_EQ(MIME::field(headers, "missing"), "");
    // A continuation before any header is an ordinary line.
    EXPECT_EQ(MIME::field(MIME::headers(" Lead: x\n", MIME::Blanks::spacesAndTabs), " lead"), "x");
}

TEST(MIMEFields, Parameters) {
    struct Case {
        const char* name;
        const char* value;
        MIME::Parameters lookup;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"boundary", "multipart/related; boundary=\"----=_abc\"", MIME::Parameters::everySegment, "----=_abc"},
        {"charset", "text/plain; CHARSET = utf-8", MIME::Parameters::afterValue, "utf-8"},
        {"filename", "attachment; filename*=UTF-8''na%C3%AFve.txt", MIME::Parameters::afterValue, "naïve.txt"},
        {"filename", "attachment; filename*=UTF-8''bad%ZZ", MIME::Parameters::afterValue, "UTF-8''bad%ZZ"},
        {"filename", "attachment; filename=\"a;b.txt\"", MIME::Parameters::afterValue, "a"},
        {"name", "name=x", MIME::Parameters::afterValue, std::nullopt},
        {"name", "name=x", MIME::Parameters::everySegment, "x"},
        {"name", "text/plain; name=; =y; name", MIME::Parameters::afterValue, std::nullopt},
        {"name", "text/plain; name*=x", MIME::Parameters::everySegment, std::nullopt},
    };
    // afterValue skips the first segment, so name=x alone yields nothing, while everySegment reads
    // it. Semicolons split inside quotes too. An escape that doesn't decode leaves the whole value
    // as it stood, charset prefix included.
    for (const auto& c : cases)
        EXPECT_EQ(MIME::parameter(c.name, c.value, c.lookup), c.expected) << c.value;
}

TEST(MIMEFields, TransferDecoding) {
    // The expected literal is split because the hex escape would otherwise take the a of aulait as
    // another digit.
    EXPECT_EQ(MIME::quotedPrintable("caf=C3=A9=\nau=\r\nlait =3d =4 =G1 ="), "caf\xC3\xA9" "aulait = =4 =G1 =");
    EXPECT_EQ(MIME::quotedPrintable("end=4"), "end=4");
    EXPECT_EQ(MIME::quotedPrintable(""), "");
    EXPECT_EQ(MIME::transferDecoded("aGVs\r\nbG8=\r\n", "Base64"), "hello");
    // A single character is no valid base64, so the input comes back unchanged.
    EXPECT_EQ(MIME::transferDecoded("a", "base64"), "a");
    EXPECT_EQ(MIME::transferDecoded("=41", "QUOTED-PRINTABLE"), "A");
    EXPECT_EQ(MIME::transferDecoded("=41", "8bit"), "=41");
    EXPECT_EQ(MIME::transferDecoded("=41", ""), "=41");
}

} // namespace MIMEFieldsTestsFile
