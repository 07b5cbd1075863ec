#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "BakeTestSupport.h"
#include "TestSupport.h"

namespace UtilityBakeTestsFile {

// Files as code and back, certificates, notebooks, links, text transforms and QR codes through the
// calyxa-bake harness.
namespace fs = std::filesystem;
using TestSupport::Outcome;

namespace {

class UtilityBake : public BakeTestSupport::BakeTest {
  protected:
    // The converted file's bytes, or "! " and the error output.
    std::string converted(const fs::path& input, const std::string& format) {
        const Outcome outcome = run({"convert", "--format", format, input.string()});
        if (outcome.status != 0)
            return "! " + std::to_string(outcome.status) + " " + outcome.err;
        return TestSupport::readFile(outcome.out.substr(0, outcome.out.find('\n')));
    }
};

} // namespace

TEST_F(UtilityBake, EmbeddingAndDecoding) {
    const std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    const fs::path png = folder.write("in/pic.png", bytes);
    const std::string hex = converted(png, "hex");
    EXPECT_EQ(hex, TestSupport::capture({"/usr/bin/xxd", png.string()}).out);
    EXPECT_EQ(converted(png, "dataURI"), "data:image/png;base64,iVBORw0KGgoAAAANSUhEUg==\n");
    const fs::path b64 = folder.write("in/pic.b64", converted(png, "base64"));
    EXPECT_EQ(converted(b64, "decoded"), bytes);
    EXPECT_NE(converted(png, "rust").find("pub static PIC: &[u8] = &[\n    0x89, 0x50"), std::string::npos);
    const std::string refused = converted(folder.write("in/bad.b64", "!!!!"), "decoded");
    EXPECT_TRUE(refused.starts_with("! 1 ")) << refused;
}

TEST_F(UtilityBake, LinksTextAndRefusals) {
    const fs::path link =
        folder.write("in/Notes.url", "[InternetShortcut]\r\nURL=https://example.com/a?b&c\r\n");
    EXPECT_EQ(converted(link, "desktopEntry"),
              "[Desktop Entry]\nType=Link\nName=Notes\nURL=https://example.com/a?b&c\n");
    EXPECT_EQ(converted(link, "txt"), "https://example.com/a?b&c\n");
    const fs::path wide = folder.write("in/wide.txt", std::string(81, 'x'));
    const std::string refused = converted(wide, "barcode");
    EXPECT_TRUE(refused.starts_with("! 1 ")) << refused;
    EXPECT_NE(refused.find("Barcodes hold up to 80 plain (ASCII) characters on one line."), std::string::npos)
        << refused;

    const fs::path text = folder.write("in/sos.txt", "SOS Help\n");
    EXPECT_EQ(converted(text, "morse"), "... --- ... / .... . .-.. .--.\n\n");
    EXPECT_EQ(converted(text, "utf16Text").substr(0, 4), std::string("\xFF\xFE"
                                                                     "S\0",
                                                                     4));
    const fs::path emoji = folder.write("in/emoji.txt", "a \xF0\x9F\x98\x80\n");
    const std::string sjis = converted(emoji, "shiftJISText");
    EXPECT_TRUE(sjis.starts_with("! 1 ")) << sjis;
    EXPECT_NE(sjis.find("nothing was changed."), std::string::npos) << sjis;
}

TEST_F(UtilityBake, PicturesOfText) {
    const fs::path text = folder.write("in/code.txt", "CALYXA-34\n");
    const Outcome qr = run({"convert", "--format", "qrCode", text.string()});
    ASSERT_EQ(qr.status, 0) << qr.err;
    const std::string qrFile = qr.out.substr(0, qr.out.find('\n'));
    const Outcome bar = run({"convert", "--format", "barcode", text.string()});
    ASSERT_EQ(bar.status, 0) << bar.err;
    const std::string barFile = bar.out.substr(0, bar.out.find('\n'));
    if (!fs::exists("/usr/bin/zbarimg"))
        GTEST_SKIP() << "zbarimg is needed";
    EXPECT_EQ(TestSupport::capture({"/usr/bin/zbarimg", "-q", "--raw", qrFile}).out, "CALYXA-34\n\n");
    EXPECT_EQ(TestSupport::capture({"/usr/bin/zbarimg", "-q", "--raw", barFile}).out, "CALYXA-34\n");
}

TEST_F(UtilityBake, CertificatesAndNotebooks) {
    if (fs::exists("/usr/bin/openssl")) {
        const fs::path key = folder / "in/key.pem", cert = folder / "in/site.crt";
        fs::create_directories(folder / "in");
        ASSERT_TRUE(TestSupport::run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                      "ec_paramgen_curve:P-256", "-nodes", "-keyout", key.string(), "-out",
                                      cert.string(), "-days", "2", "-subj", "/CN=bake.test"}));
        EXPECT_TRUE(converted(cert, "txt").starts_with("Certificate: bake.test\n"));
        const std::string keyRefused = converted(
            folder.write("in/bundle.crt", TestSupport::readFile(cert) + TestSupport::readFile(key)), "der");
        EXPECT_NE(keyRefused.find("This file holds a private key. Calyxa doesn't convert keys."),
                  std::string::npos)
            << keyRefused;
    }
    const fs::path notebook =
        folder.write("in/nb.ipynb", R"({"cells": [{"cell_type": "markdown", "source": "Hi"},
            {"cell_type": "code", "source": "1+1", "outputs": [{"data": {"text/plain": "2"}}]}], "nbformat": 4})");
    EXPECT_EQ(converted(notebook, "md"), "Hi\n\n```python\n1+1\n```\n\n```\n2\n```\n");
    EXPECT_EQ(converted(notebook, "python"), "# %% [markdown]\n# Hi\n\n# %%\n1+1\n");
}

} // namespace UtilityBakeTestsFile
