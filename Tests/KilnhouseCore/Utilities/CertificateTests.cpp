/*
 * Runs the certificate converter on files that openssl makes once for the suite and checks the
 * results against openssl's own output, against fixed texts or against each other. Most tests
 * write or pick a file in the shared folder, pass it to converted, and get back either the output
 * or the error sentence behind "! ", so success and refusal are compared in the same way. The
 * suite setup has to succeed before the fixture's tests run; otherwise each of them is skipped.
 * The test of describe needs no files and runs without openssl.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Utilities/Certificate.h"
#include "TestSupport.h"

namespace CertificateTestsFile {

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using F = OutputFormat;

namespace {

const std::string openssl = "/usr/bin/openssl";

// Certificates, a request, keys and stores made once with openssl for the whole suite.
class CertificateTests : public ::testing::Test {
  protected:
    // Runs once before the first test of the suite. Without openssl it returns early, which leaves
    // folder null and ready false.
    static void SetUpTestSuite() {
        if (!fs::exists(openssl))
            return;
        folder = new TestSupport::TemporaryFolder;
        const auto at = [](const char* name) { return (*folder / name).string(); };
        // The order matters, since later commands read what earlier ones wrote: the first makes
        // cert.pem and key.pem, the second ec.pem and ec.key. The chain stops at the first failure
        // and leaves ready false, so no test runs on half a set of files.
        ready = TestSupport::run({openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                  at("key.pem"), "-out", at("cert.pem"), "-days", "30", "-subj",
                                  "/C=DE/O=Calyxa Test/CN=calyxa.test", "-addext",
                                  "subjectAltName=DNS:calyxa.test"}) &&
                TestSupport::run({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                  "ec_paramgen_curve:P-256", "-nodes", "-keyout", at("ec.key"), "-out",
                                  at("ec.pem"), "-days", "1", "-subj", "/O=Only Org"}) &&
                TestSupport::run(
                    {openssl, "x509", "-in", at("cert.pem"), "-outform", "DER", "-out", at("cert.der")}) &&
                TestSupport::run({openssl, "req", "-new", "-key", at("key.pem"), "-out", at("request.pem"),
                                  "-subj", "/CN=request.test"}) &&
                TestSupport::run({openssl, "crl2pkcs7", "-nocrl", "-certfile", at("cert.pem"), "-certfile",
                                  at("ec.pem"), "-out", at("chain.p7b"), "-outform", "DER"}) &&
                TestSupport::run(
                    {openssl, "crl2pkcs7", "-nocrl", "-certfile", at("cert.pem"), "-out", at("chain.pem")}) &&
                TestSupport::run({openssl, "rsa", "-in", at("key.pem"), "-outform", "DER", "-traditional",
                                  "-out", at("key-pkcs1.der")}) &&
                TestSupport::run({openssl, "pkcs8", "-topk8", "-nocrypt", "-in", at("key.pem"), "-outform",
                                  "DER", "-out", at("key-pkcs8.der")}) &&
                TestSupport::run(
                    {openssl, "ec", "-in", at("ec.key"), "-outform", "DER", "-out", at("key-sec1.der")}) &&
                TestSupport::run({openssl, "pkcs12", "-export", "-in", at("cert.pem"), "-inkey",
                                  at("key.pem"), "-passout", "pass:x", "-out", at("store.p12")});
    }
    // Also runs when the setup returned early, where deleting the null pointer does nothing.
    static void TearDownTestSuite() {
        delete folder;
        folder = nullptr;
    }
    // A skip in SetUp keeps the test body from running, so file never dereferences a null folder.
    void SetUp() override {
        if (!ready)
            GTEST_SKIP() << "openssl is needed to make the certificates";
    }

    static fs::path file(const std::string& name) { return *folder / name; }

    // The output, or "! " and the sentence.
    std::string converted(const fs::path& source, OutputFormat format) {
        // The counter gives each call a target that doesn't exist yet. Without it, output left by
        // an earlier call would spoil the check below that a refused conversion leaves no file
        // behind.
        const fs::path target = file("out-" + std::to_string(++count));
        try {
            // Only a BakeError becomes text. Another exception escapes and fails the test, so it
            // can't pass for an expected refusal.
            Certificate::convert(SourceInfo(source), target, format);
        } catch (const BakeError& error) {
            EXPECT_FALSE(fs::exists(target));
            return "! " + error.errorDescription();
        }
        return TestSupport::readFile(target);
    }

    // The output keeps its final newline, which is why the expected strings below end in one.
    static std::string opensslOut(const std::vector<std::string>& arguments) {
        std::vector<std::string> command = {openssl};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return TestSupport::capture(command).out;
    }

    static inline TestSupport::TemporaryFolder* folder = nullptr;
    static inline bool ready = false;
    static inline int count = 0;
};

// Finds the value of one summary line. The newline and two spaces in the search tie the label to
// the start of a line, so it can't match inside another value. For "Version" the value starts 3 +
// 7 + 2 = 12 characters after the match, which skips the newline and indent, the label, and the
// colon with its space.
std::string line(const std::string& text, const std::string& label) {
    const std::size_t at = text.find("\n  " + label + ": ");
    if (at == std::string::npos)
        return "(missing)";
    const std::size_t start = at + 3 + label.size() + 2;
    return text.substr(start, text.find('\n', start) - start);
}

} // namespace

TEST(CertificateDescribe, ValueKinds) {
    using Value = Certificate::Property::Value;
    using Kind = Value::Kind;
    EXPECT_EQ(Certificate::describe({}), "");
    // Bytes are shown in hex up to 64 of them: two digits each and a colon between, so 64 * 3 - 1
    // = 191 characters. From 65 on only the count is shown.
    EXPECT_EQ(Certificate::describe({Kind::bytes, std::string(64, '\xAB')}).size(), 64u * 3 - 1);
    EXPECT_EQ(Certificate::describe({Kind::bytes, std::string(65, '\x01')}), "<65 bytes>");
    EXPECT_EQ(Certificate::describe({Kind::bytes, std::string("\x0a\xff", 2)}), "0A:FF");
    Value date{Kind::date};
    date.seconds = 1714564800;
    EXPECT_EQ(Certificate::describe(date), "2024-05-01T12:00:00Z");
    Value list{Kind::list};
    // An item with a label becomes "label=value" and one without is just its value.
    list.items = {{"CN", {Kind::text, "a"}}, {std::nullopt, {Kind::number, "3"}}};
    EXPECT_EQ(Certificate::describe(list), "CN=a, 3");
}

TEST_F(CertificateTests, SummaryAgreesWithOpenSSL) {
    // The source is DER while openssl reads the PEM copy below, so agreement also shows that both
    // encodings lead to the same certificate.
    const std::string text = converted(file("cert.der"), F::txt);
    EXPECT_TRUE(text.starts_with("Certificate: calyxa.test\n")) << text;
    EXPECT_TRUE(text.ends_with("\n\n"));
    const std::string sha256 =
        opensslOut({"x509", "-in", file("cert.pem").string(), "-noout", "-fingerprint", "-sha256"});
    EXPECT_EQ("sha256 Fingerprint=" + line(text, "SHA-256 Fingerprint") + "\n", sha256);
    const std::string sha1 =
        opensslOut({"x509", "-in", file("cert.pem").string(), "-noout", "-fingerprint", "-sha1"});
    EXPECT_EQ("sha1 Fingerprint=" + line(text, "SHA-1 Fingerprint") + "\n", sha1);
    std::string serial = opensslOut({"x509", "-in", file("cert.pem").string(), "-noout", "-serial"});
    std::string ours = line(text, "Serial Number");
    // openssl prints the serial without colons. A positive DER integer whose first byte is 80 or
    // higher gets a zero byte in front, so 00:9F:12 turns into 009F12 and then into 9F12.
    std::erase(ours, ':');
    // openssl leaves out the sign octet the encoding may carry.
    if (ours.starts_with("00") && ours.size() > 2 && ours[2] >= '8')
        ours.erase(0, 2);
    EXPECT_EQ("serial=" + ours + "\n", serial);
    EXPECT_EQ(line(text, "Subject Name"), "C=DE, O=Calyxa Test, CN=calyxa.test");
    EXPECT_EQ(line(text, "Version"), "3");
    EXPECT_EQ(line(text, "Public Key Size"), "2048");
    // A 2048-bit RSA key takes 270 bytes in DER: 4 for the outer header, 4 + 257 for the modulus
    // with its sign byte, and 5 for the exponent. That is above the limit for hex, so the summary
    // gives the count.
    EXPECT_EQ(line(text, "Public Key Data"), "<270 bytes>");
    EXPECT_EQ(line(text, "X509v3 Subject Alternative Name"), "DNS:calyxa.test");
    const std::string notAfter =
        opensslOut({"x509", "-in", file("cert.pem").string(), "-noout", "-enddate", "-dateopt", "iso_8601"});
    // openssl prints "notAfter=", the date, a space and the time. Cutting the name and the newline
    // and putting a T for the space gives the summary's form.
    std::string expectedDate = notAfter.substr(notAfter.find('=') + 1);
    expectedDate.erase(expectedDate.find_last_not_of("\n") + 1);
    std::replace(expectedDate.begin(), expectedDate.end(), ' ', 'T');
    EXPECT_EQ(line(text, "Not Valid After"), expectedDate);
    // Labels sort by their characters, upper case first.
    EXPECT_LT(text.find("  Issuer Name"), text.find("  Not Valid After"));
    // This certificate has no common name, so the heading falls back to the organization. The 23
    // characters reach one past the line break, and the last space shows that indented lines
    // follow directly.
    EXPECT_EQ(converted(file("ec.pem"), F::txt).substr(0, 23), "Certificate: Only Org\n ");
}

TEST_F(CertificateTests, PEMAndDERReadBackByOpenSSL) {
    // The fingerprint is a hash over the DER bytes, so an equal one after the round trip means
    // that the certificate came through unchanged.
    const std::string fingerprint =
        opensslOut({"x509", "-in", file("cert.pem").string(), "-noout", "-fingerprint", "-sha256"});
    const fs::path pem = TestSupport::writeFile(file("back.pem"), converted(file("cert.der"), F::pem));
    EXPECT_EQ(opensslOut({"x509", "-in", pem.string(), "-noout", "-fingerprint", "-sha256"}), fingerprint);
    const fs::path der = TestSupport::writeFile(file("back.der"), converted(file("cert.pem"), F::der));
    EXPECT_EQ(
        opensslOut({"x509", "-in", der.string(), "-inform", "DER", "-noout", "-fingerprint", "-sha256"}),
        fingerprint);
    // Any line length in, 64 out.
    const std::string wide = TestSupport::readFile(file("cert.pem"));
    // The text between the marker lines is joined into one long line. 28 is the length of the
    // BEGIN line, 27 characters and its newline.
    std::string oneLine;
    for (const char c : wide.substr(28, wide.find("-----END") - 28))
        if (c != '\n')
            oneLine += c;
    const fs::path joined = TestSupport::writeFile(
        file("joined.crt"), "-----BEGIN CERTIFICATE-----\n" + oneLine + "\n-----END CERTIFICATE-----\n");
    EXPECT_EQ(converted(joined, F::pem), converted(file("cert.pem"), F::pem));
}

// The first certificate comes twice on purpose: repeats are kept, and so is the order of the file.
TEST_F(CertificateTests, ChainsAndBundles) {
    const std::string bundle = TestSupport::readFile(file("cert.pem")) +
                               TestSupport::readFile(file("ec.pem")) +
                               TestSupport::readFile(file("cert.pem"));
    const fs::path three = TestSupport::writeFile(file("three.pem"), bundle);
    const std::string summary = converted(three, F::txt);
    EXPECT_EQ(std::count(summary.begin(), summary.end(), '\n') > 10, true);
    // The first heading opens the text, while later ones are found by the blank line in front of
    // them. This also checks that the blocks are separated.
    std::size_t blocks = 0;
    for (std::size_t at = summary.find("Certificate: "); at != std::string::npos;
         at = summary.find("\n\nCertificate: ", at + 1))
        ++blocks;
    EXPECT_EQ(blocks, 3u);
    const std::string pem = converted(three, F::pem);
    EXPECT_EQ(pem, converted(file("cert.pem"), F::pem) + converted(file("ec.pem"), F::pem) +
                       converted(file("cert.pem"), F::pem));
    // A DER file holds a single certificate, so of the three only the first is written.
    EXPECT_EQ(converted(three, F::der), TestSupport::readFile(file("cert.der")));
    EXPECT_EQ(converted(file("chain.p7b"), F::pem),
              converted(file("cert.pem"), F::pem) + converted(file("ec.pem"), F::pem));
    // This .pem file holds a PKCS#7 block instead of a plain certificate, so the extension alone
    // can't tell the converter what is inside.
    const fs::path pemChain = file("chain-copy.pem");
    fs::copy_file(file("chain.pem"), pemChain);
    EXPECT_EQ(converted(pemChain, F::pem), converted(file("cert.pem"), F::pem));
    // One broken block is skipped; all broken gives the singular sentence.
    const std::string broken = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
    EXPECT_EQ(
        converted(TestSupport::writeFile(file("partly.pem"), broken + TestSupport::readFile(file("ec.pem"))),
                  F::pem),
        converted(file("ec.pem"), F::pem));
    EXPECT_EQ(converted(TestSupport::writeFile(file("broken.pem"), broken), F::pem),
              "! broken.pem has no readable certificate.");
    // "0000" is four bytes of 30 hex: a sequence tag, then a length of 48 with only two bytes
    // left, so it starts like a PKCS#7 file and can't be parsed. The sentence is plural here, as a
    // .p7b is a collection.
    EXPECT_EQ(converted(TestSupport::writeFile(file("bad.p7b"), "0000"), F::pem),
              "! bad.p7b has no readable certificates.");
}

// The text form of a request has to be exactly what openssl prints, unlike the converter's own
// summary for certificates.
TEST_F(CertificateTests, RequestsGoThroughOpenSSL) {
    EXPECT_EQ(converted(file("request.pem"), F::txt),
              opensslOut({"req", "-in", file("request.pem").string(), "-noout", "-text"}));
    const fs::path der = TestSupport::writeFile(file("request.csr"), converted(file("request.pem"), F::der));
    EXPECT_EQ(opensslOut({"req", "-in", der.string(), "-inform", "DER", "-noout", "-subject"}),
              "subject=CN = request.test\n");
    EXPECT_EQ(converted(TestSupport::writeFile(file("junk.csr"), "junk"), F::txt),
              "! junk.csr isn't a readable certificate request.");
}

TEST_F(CertificateTests, KeysAndNonCertificatesAreRefused) {
    const std::string key = "! This file holds a private key. Calyxa doesn't convert keys.";
    const std::pair<std::string, std::string> cases[] = {
        {"key.pem", key},      {"key-pkcs1.der", key}, {"key-pkcs8.der", key},
        {"key-sec1.der", key}, {"store.p12", key},
    };
    // The refusal holds for each output format, even for text, and in PEM, the three DER layouts
    // and the PKCS#12 store alike. converted also checks that nothing was written.
    for (const auto& [name, expected] : cases)
        for (const OutputFormat format : {F::der, F::pem, F::txt})
            EXPECT_EQ(converted(file(name), format), expected) << name;
    // A key anywhere in the file decides, even after a certificate that could be converted by
    // itself.
    const std::string bundle =
        TestSupport::readFile(file("cert.pem")) + TestSupport::readFile(file("key.pem"));
    EXPECT_EQ(converted(TestSupport::writeFile(file("with-key.pem"), bundle), F::pem), key);
    EXPECT_EQ(converted(TestSupport::writeFile(file("empty.cer"), ""), F::der),
              "! empty.cer isn't a certificate.");
    EXPECT_EQ(converted(TestSupport::writeFile(file("text.cer"), "hello"), F::der),
              "! text.cer isn't a certificate.");
    // These five bytes are well-formed DER, a sequence of 3 bytes that holds the integer 1. Being
    // valid DER is therefore not enough to count as a certificate.
    EXPECT_EQ(
        converted(TestSupport::writeFile(file("seq.cer"), std::string("\x30\x03\x02\x01\x01", 5)), F::der),
        "! seq.cer isn't a certificate.");
    // The source is fine here, so the sentence is about the output format and doesn't name the
    // file.
    EXPECT_EQ(converted(file("cert.der"), F::json), "! JSON isn't a certificate format.");
}

TEST_F(CertificateTests, SizeLimit) {
    std::string bytes = TestSupport::readFile(file("cert.pem"));
    // Newlines after the END line don't change a PEM file, so only the size varies. The limit is
    // inclusive: exactly maxCertificateBytes still converts and one byte more is refused.
    bytes.resize(Certificate::maxCertificateBytes, '\n');
    EXPECT_TRUE(
        converted(TestSupport::writeFile(file("exact.pem"), bytes), F::pem).starts_with("-----BEGIN"));
    bytes.push_back('\n');
    EXPECT_EQ(converted(TestSupport::writeFile(file("over.pem"), bytes), F::pem),
              "! over.pem is too large for a certificate.");
}

TEST_F(CertificateTests, SystemRootsAllConvert) {
    const fs::path roots = "/usr/share/ca-certificates/mozilla";
    if (!fs::exists(roots))
        GTEST_SKIP() << "no ca-certificates";
    // The counter hides the fixture's method of the same name, which is why the call below goes
    // through this.
    int converted = 0;
    for (const auto& entry : fs::directory_iterator(roots)) {
        const std::string summary = this->converted(entry.path(), F::txt);
        EXPECT_TRUE(summary.starts_with("Certificate: ")) << entry.path() << summary;
        // A sanitized build runs slower and stops after 10 files; other builds stop at 1000 at the
        // latest. The final check needs 10, so an almost empty folder fails and the shortened run
        // still passes.
        if (++converted == (TestSupport::sanitizedBuild ? 10 : 1000))
            break;
    }
    EXPECT_GE(converted, 10);
}

} // namespace CertificateTestsFile
