/*
 * Feeds hand-written mail messages to the email reader and checks the headers, bodies and
 * attachments that come back, or the sentence of the error when nothing can be read. Most tests
 * pass bytes straight in through small helpers that fix the name to m.eml, while the size limit
 * and the Python corpus go through files on disk. Two builders make multipart messages: one sets
 * parts side by side, the other wraps a single part in many levels. The last test writes the
 * decoded attachments to a temporary folder and has a Python script decode the same messages for
 * comparison.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "KilnhouseCore/Documents/Email.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "TestSupport.h"

namespace EmailTestsFile {

using namespace KilnhouseCore;

namespace {

// The false marks the bytes as a bare message, so a leading number is not taken for an emlx byte
// count.
Email::Message readEML(std::string_view bytes) {
    return Email::read(bytes, false, "m.eml");
}

// Reading has to throw a BakeError for there to be a sentence to compare. The name passed here is
// the one the expected sentences start with.
std::string failureOf(std::string_view bytes, bool emlx = false) {
    return TestSupport::sentenceOf<BakeError>([&] { Email::read(bytes, emlx, "m.eml"); });
}

// A field that is absent comes back as an empty string, which the check on the forwarded subject
// relies on.
std::string header(const Email::Message& message, std::string_view name) {
    return std::string(MIME::field(message.headers, name));
}

// A multipart message around the given parts.
std::string multipart(std::string_view subtype, const std::vector<std::string>& parts) {
    // The boundary is the same on each call, so the result can't be put inside another message
    // built here. The preamble and epilogue lie outside the delimiters and must not turn up in a
    // body or an attachment.
    std::string message = "Content-Type: multipart/" + std::string(subtype) + "; boundary=\"b\"\r\n\r\npreamble\r\n";
    // Each part brings its own headers and blank line. The line break added after it belongs to
    // the next delimiter, not to the part's data.
    for (const std::string& part : parts)
        message += "--b\r\n" + part + "\r\n";
    return message + "--b--\r\nepilogue";
}

// A part wrapped in `levels` multiparts, each with its own boundary.
std::string nested(std::string part, int levels) {
    // The first pass makes the innermost multipart, so with two levels L0L sits inside L1L. The
    // closing L keeps one boundary from being the start of another, as L1 would be of L10. Zero
    // levels return the part unchanged.
    for (int level = 0; level < levels; ++level) {
        const std::string boundary = "L" + std::to_string(level) + "L";
        part = "Content-Type: multipart/mixed; boundary=" + boundary + "\n\n--" + boundary + "\n" + part + "\n--" +
               boundary + "--\n";
    }
    return part;
}

} // namespace

TEST(Email, HeadersAndEMLXCounts) {
    // The folded line joins the one before it, giving "Hello world". Lookup ignores case, but a
    // space before the colon is part of the name, so the third line is a different field and
    // doesn't replace the first.
    const auto message = readEML("Subject: Hello\r\n world\r\nSubject : not it\r\nFrom: a@b\r\n\r\nbody");
    EXPECT_EQ(header(message, "subject"), "Hello world");
    EXPECT_EQ(header(message, "subject "), "not it");
    EXPECT_EQ(message.text, "body");
    EXPECT_FALSE(message.html);

    // An emlx file is a line with a byte count, then the message, then a property list. This
    // message has 21 bytes: 16 for the subject and blank line, 5 for the body.
    const std::string inner = "Subject: inner\n\nhello";
    const std::string plist = "<plist/>";
    // With the count 21 the list is cut off and the body is "hello"; with 19 it loses two bytes
    // and is "hel". Blanks, a tab and a plus sign around the number are accepted. A negative,
    // overlong or absent count, or one past the end, leaves the list in the text.
    const std::pair<std::string, std::string> cases[] = {
        {std::to_string(inner.size()) + "\n", "hello"},
        {" +" + std::to_string(inner.size() - 2) + "\t\n", "hel"},
        {"999999\n", "hello" + plist},
        // CR is not trimmed, so the count doesn't parse and the whole file is the message.
        {std::to_string(inner.size()) + "\r\n", "hello" + plist},
        {"-5\n", "hello" + plist},
        {"99999999999999999999999999\n", "hello" + plist},
        {"", "hello" + plist},
    };
    for (const auto& [line, text] : cases)
        EXPECT_EQ(Email::read(line + inner + plist, true, "m.emlx").text, text) << line;
}

TEST(Email, EncodedWords) {
    // White space between two adjacent encoded words goes away, even a folded line break, while
    // the space next to plain text stays. In Q encoding an underscore is a space. An unknown
    // charset is read as UTF-8, a byte that ASCII lacks becomes U+FFFD, undecodable base64 gives
    // nothing, and an unknown encoding letter leaves the word as written.
    const std::pair<const char*, const char*> cases[] = {
        {"=?UTF-8?Q?caf=C3=A9_au_lait?=", "café au lait"},
        {"=?utf-8?q?caf=C3=A9?= =?utf-8?q?_au?=\r\n\t=?utf-8?Q?_lait?=", "café au lait"},
        {"Re: =?ISO-8859-1?B?Y2Fm6Q==?= ok", "Re: café ok"},
        {"=?x-unknown-charset?B?Y2Fmw6k=?=", "café"},
        {"=?us-ascii?Q?caf=E9?=", "caf\xEF\xBF\xBD"},
        {"=?windows-1252?Q?=80?=", "€"},
        {"=?utf-8?B?!!!?=", ""},
        {"=?utf-8?X?abc?= plain", "=?utf-8?X?abc?= plain"},
        {"no words here", "no words here"},
    };
    for (const auto& [encoded, decoded] : cases)
        EXPECT_EQ(Email::words(encoded), decoded) << encoded;
}

TEST(Email, BodiesAndAttachments) {
    // Plain and HTML alternatives fill both bodies; a second HTML part fills an empty text.
    auto message = readEML(multipart("alternative", {"Content-Type: text/plain\r\n\r\nplain",
                                                     "Content-Type: text/html\r\n\r\n<b>html</b>"}));
    EXPECT_EQ(message.text, "plain");
    EXPECT_EQ(message.html, "<b>html</b>");
    message = readEML(multipart("alternative", {"Content-Type: text/html\r\n\r\none", "Content-Type: text/html\r\n\r\ntwo"}));
    EXPECT_EQ(message.html, "one");
    EXPECT_EQ(message.text, "two");

    // The first part has a file name but is inline text, so it becomes the body. Its soft line
    // break joins "café " to the next line, and "=4" stays because it isn't a pair of hex digits.
    message = readEML(multipart(
        "mixed",
        {"Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n"
         "Content-Disposition: inline; filename=body.txt\r\n\r\ncaf=E9 =\r\nend=4",
         "Content-Type: image/png; name=\"pic.png\"\r\nContent-Transfer-Encoding: base64\r\n\r\naGVs\r\nbG8=",
         "Content-Type: application/octet-stream\r\nContent-Disposition: attachment\r\n\r\nfirst",
         "Content-Type: text/plain\r\nContent-Disposition: attachment\r\n\r\nsecond",
         "Content-Type: image/gif\r\n\r\ninline picture without a name is dropped",
         "Content-Type: application/pdf\r\nContent-Disposition: attachment; filename*=UTF-8''na%C3%AFve.txt\r\n\r\nx",
         "Content-Disposition: attachment; filename=\"a;b.txt\"\r\n\r\nx",
         "Content-Disposition: attachment; filename=\"../a:b\"\r\n\r\nx",
         "Content-Disposition: attachment; filename=.profile\r\n\r\nx",
         "Content-Disposition: attachment; filename=\"=?utf-8?Q?r=C3=A9sum=C3=A9.pdf?=\"\r\n\r\nx",
         "Content-Disposition: attachment; filename=" + std::string(300, 'n') + "\r\n\r\nx",
         "Content-Type: message/rfc822\r\n\r\nSubject: forwarded\r\n"
         "Content-Disposition: attachment; filename=inner.txt\r\n\r\ninner"}));
    EXPECT_EQ(message.text, "café end=4");
    // Nameless attachments are numbered by their place in the attachment list, not among the
    // parts: the octet-stream is the third part but the second attachment. Slashes and colons turn
    // into hyphens, a name that starts with a dot gets "attachment" in front, and 300 characters
    // are cut to 200. The unnamed GIF has no entry.
    const std::vector<std::string> names = {"pic.png",  "attachment-2",      "attachment-3",   "naïve.txt",
                                            "a",        "attachment..-a-b",  "attachment.profile", "résumé.pdf",
                                            std::string(200, 'n'), "inner.txt"};
    // A wrong count ends the test here, before the loop indexes past the end of the list.
    ASSERT_EQ(message.attachments.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(message.attachments[i].name, names[i]);
    // The base64 was split by a line break after "aGVs"; decoding skips it and yields one piece.
    EXPECT_EQ(message.attachments[0].data, "hello");
    EXPECT_EQ(message.attachments[1].data, "first");
    // A forwarded message is opened and read like a part of its own, so its disposition header
    // makes its body an attachment.
    EXPECT_EQ(message.attachments.back().data, "inner");
    EXPECT_EQ(header(message, "subject"), ""); // headers of forwarded messages aren't kept

    // The line break before a boundary belongs to it; the part's own last line break stays. A part that
    // opens with an empty line has no headers; a boundary inside a line or with more text after it is data.
    message = readEML("Content-Type: multipart/signed; boundary=\"s\"\r\n\r\n--s\r\nContent-Type: text/plain\r\n\r\n"
                      "signed x--s\r\n--sx\r\n\r\n--s \t\r\n"
                      "Content-Type: application/pgp-signature; name=signature.asc\r\n\r\n-----END-----\r\n\r\n"
                      "--s\r\nContent-Disposition: attachment; filename=open.bin\r\n\r\nleft open\r\n");
    // The delimiter that ends this part has a space and a tab after it and still counts. Only the
    // line break right before it is removed, so one of the two stays in the text.
    EXPECT_EQ(message.text, "signed x--s\r\n--sx\r\n");
    ASSERT_EQ(message.attachments.size(), 2u);
    EXPECT_EQ(message.attachments[0].data, "-----END-----\r\n");
    // The last part has no closing delimiter, so it runs to the end of the message and keeps its
    // final line break.
    EXPECT_EQ(message.attachments[1].data, "left open\r\n");
    // The same rules hold for bare line feeds. The first part starts with an empty line, has no
    // type and is taken as plain text.
    message = readEML("Content-Type: multipart/mixed; boundary=b\n\n--b\n\nfirst\n--b\nContent-Type: text/html\n\n<p>x</p>\n\n--b--");
    EXPECT_EQ(message.text, "first");
    EXPECT_EQ(message.html, "<p>x</p>\n");

    // No content type and an empty body: readable, with empty text.
    EXPECT_EQ(readEML("Subject: empty\r\n\r\n").text, "");
    // Without a blank line the whole input is headers. That is still a message with an empty body,
    // not a refusal.
    EXPECT_EQ(readEML("Subject: no blank line").text, "");
}

TEST(Email, Charsets) {
    // Unknown charsets fall back to UTF-8, an invalid byte becomes one U+FFFD without losing the
    // text around it, and the charset name may be quoted.
    const std::tuple<const char*, std::string, const char*> cases[] = {
        {"iso-8859-1", "caf\xE9", "café"},
        {"windows-1252", "\x93quoted\x94", "“quoted”"},
        {"shift_jis", "\x93\xFA\x96\x7B", "日本"},
        {"no-such-charset", "caf\xC3\xA9", "café"},
        {"utf-8", "bad \xFF byte", "bad \xEF\xBF\xBD byte"},
        {"\"UTF-8\"", "ok", "ok"},
    };
    for (const auto& [charset, bytes, text] : cases)
        EXPECT_EQ(readEML(std::string("Content-Type: text/plain; charset=") + charset + "\n\n" + bytes).text, text)
            << charset;
}

TEST(Email, DepthAndPartCeilings) {
    const std::string leaf = "Content-Type: text/plain\n\ndeep";
    // The leaf sits one level below its innermost multipart.
    EXPECT_EQ(readEML(nested(leaf, 19)).text, "deep");
    // One more level puts the leaf out of reach. It was the only content, so the message is
    // refused with the same sentence as one that has no usable part.
    EXPECT_EQ(failureOf(nested(leaf, 20)), "m.eml has no readable message.");

    // Only the first 20,000 parts are read.
    std::string many = "Content-Type: multipart/mixed; boundary=x\n\n";
    // Each part is a tiny attachment, so the attachment count equals the number of parts read. The
    // 5,000 beyond the ceiling are dropped without an error.
    for (int i = 0; i < 25'000; ++i)
        many += "--x\nContent-Disposition: attachment\n\n.\n";
    many += "--x--";
    EXPECT_EQ(readEML(many).attachments.size(), Email::maxParts);
}

TEST(Email, Refusals) {
    // The declared boundary never occurs in the body, so there are no parts to read.
    EXPECT_EQ(failureOf("Content-Type: multipart/mixed; boundary=never\n\nno delimiter"),
              "m.eml has no readable message.");
    // A picture with neither a name nor an attachment disposition is neither body nor attachment,
    // just like the GIF in the mixed message above.
    EXPECT_EQ(failureOf("Content-Type: image/png\n\nnot a body"), "m.eml has no readable message.");

    // The size is asked of the file system before anything is read.
    const TestSupport::TemporaryFolder folder;
    const auto big = folder / "big.eml";
    TestSupport::writeFile(big, "");
    // Extending the empty file sets its size one byte past the limit without writing the data. The
    // file has to exist first, because resize_file doesn't create it.
    std::filesystem::resize_file(big, Email::maxMessageBytes + 1);
    EXPECT_EQ(TestSupport::sentenceOf<BakeError>([&] { Email::read(big); }), "big.eml is larger than 256 MB.");
}

// Python's own test messages: every one reads or is refused with the sentence, and the attachments
// equal what Python's email package decodes for the same parts.
TEST(Email, PythonTestMessages) {
    // The corpus comes from a system package, so the test is skipped where that or the interpreter
    // isn't installed.
    const std::filesystem::path corpus = "/usr/lib/python3.11/test/test_email/data";
    if (!std::filesystem::is_directory(corpus) || !TestSupport::hasProgram("/usr/bin/python3"))
        GTEST_SKIP() << "libpython3.11-testsuite is missing";
    const TestSupport::TemporaryFolder folder;
    int read = 0;
    for (const auto& item : std::filesystem::directory_iterator(corpus)) {
        const std::string name = item.path().filename().string();
        // The script applies the same prefix test; the two must agree, or it would compare files
        // that were never read here.
        if (!name.starts_with("msg_"))
            continue;
        // Only BakeError counts as a refusal. Another exception leaves the loop and fails the
        // test.
        try {
            // Attachments are stored as the message's file name, a hyphen and an index from zero.
            // The script counts up until a file is missing, so the indexes must have no gaps.
            const auto message = Email::read(item.path());
            ++read;
            for (std::size_t i = 0; i < message.attachments.size(); ++i)
                TestSupport::writeFile(folder / (name + "-" + std::to_string(i)), message.attachments[i].data);
        } catch (const BakeError& error) {
            // A refused message writes no files, so the script accepts it only if Python finds no
            // attachments in it either.
            EXPECT_EQ(error.errorDescription(), name + " has no readable message.");
        }
    }
    // Without this floor, a reader that refused nearly everything could still pass the loop.
    EXPECT_GE(read, 40);
    // Attachments are compared byte for byte. Python parses message/external-body as a message of its
    // own, so only its place in the list is compared.
    static const char* const checker = R"py(
import email, os, sys
corpus, ours = sys.argv[1], sys.argv[2]
def expected(message):
    found = []
    for part in message.walk():
        kind = (part.get('content-type') or 'text/plain').lower()
        if kind.startswith('multipart/') or kind.startswith('message/rfc822'):
            continue
        disposition = (part.get('content-disposition') or '').lower()
        name = part.get_param('filename', header='content-disposition') or part.get_param('name')
        if disposition.startswith('attachment') or (name and not kind.startswith('text/')):
            found.append(None if part.is_multipart() else (part.get_payload(decode=True) or b''))
    return found
for file in sorted(os.listdir(corpus)):
    if not file.startswith('msg_'):
        continue
    with open(os.path.join(corpus, file), 'rb') as handle:
        wanted = expected(email.message_from_binary_file(handle))
    got = []
    while os.path.exists(os.path.join(ours, '%s-%d' % (file, len(got)))):
        with open(os.path.join(ours, '%s-%d' % (file, len(got))), 'rb') as handle:
            got.append(handle.read())
    if len(got) != len(wanted) or any(w is not None and g != w for g, w in zip(got, wanted)):
        print(file, len(got), len(wanted))
)py";
    // With -c the two folders arrive as argv[1] and argv[2]. The script prints one line for each
    // message that differs, so empty output means agreement, and the zero status shows that it ran
    // to its end.
    const auto outcome = TestSupport::capture({"/usr/bin/python3", "-c", checker, corpus.string(), folder.path().string()});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "");
}

} // namespace EmailTestsFile
