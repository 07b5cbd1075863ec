/*
 * Checks QR codes in both directions and speech output, using external programs as independent
 * judges. Codes made by QRCode::make are measured with identify and read back with zbarimg, while
 * codes drawn by qrencode are read by QRCode::payloads. Speech::speak is checked through ffprobe
 * for codec and duration, and for its text limit and cancellation. Tests skip themselves when
 * certain of these programs aren't installed, and the fixture supplies one conversion context
 * whose work folder is temporary.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Utilities/QRCode.h"
#include "KilnhouseCore/Utilities/Speech.h"
#include "Platform/Bitmap.h"
#include "TestSupport.h"

#include <vips/vips.h>

namespace QRCodeTestsFile {

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using F = OutputFormat;

namespace {

class QRCodeTests : public ::testing::Test {
  protected:
    // The body runs after all members are initialised, so the folder already exists when its path
    // is stored.
    QRCodeTests() { context.work = temporary.path(); }

    // Returns the path of the new picture, or "! " and the error sentence, so callers must check
    // for the "!" before using the result as a path. The counter gives each picture its own name,
    // and the name ends in ".png" whatever the format.
    std::string made(const std::string& text, OutputFormat format = F::qrCode) {
        const fs::path target = temporary / ("qr" + std::to_string(++count) + ".png");
        const std::string sentence =
            TestSupport::sentenceOf<BakeError>([&] { QRCode::make(text, format, target, context); });
        // sentenceOf answers "(no error)" when nothing was thrown; that text is the success signal
        // here.
        if (sentence != "(no error)")
            return "! " + sentence;
        return target.string();
    }

    static std::string sizeOf(const std::string& picture) {
        return TestSupport::capture({"/usr/bin/identify", "-format", "%w %h", picture}).out;
    }

    const TestSupport::TemporaryFolder temporary;
    ConversionContext context;
    int count = 0;
};

} // namespace

TEST(QRCodeScale, PictureSides) {
    // The added 8 is the empty margin of four modules on each side. The expected scales match 1000
    // / (modules + 8) rounded to the nearest whole number: 1000 / 29 = 34.5 gives 34, 1000 / 257 =
    // 3.9 gives 4, and 1000 / 185 = 5.4 gives 5. Sides therefore land near 1000 pixels, not
    // exactly on it.
    EXPECT_EQ(QRCode::scale(21), 34);
    EXPECT_EQ((21 + 8) * QRCode::scale(21), 986);
    EXPECT_EQ(QRCode::scale(249), 4);
    EXPECT_EQ((249 + 8) * QRCode::scale(249), 1028);
    EXPECT_EQ(QRCode::scale(177), 5);
}

TEST_F(QRCodeTests, LimitsAndZbarReadsTheCodesBack) {
    // One character above the 2900 that the same test accepts further down.
    EXPECT_EQ(made(std::string(2901, 'a')),
              "! QR codes hold up to about 2,900 characters; this text is longer.");
    // 1000 characters of three UTF-8 bytes each make 3000 bytes, so this is refused although it
    // has far fewer than 2900 characters: the limit works on bytes.
    std::string threeByte;
    for (int i = 0; i < 1000; ++i)
        threeByte += "€";
    EXPECT_EQ(made(threeByte), "! QR codes hold up to about 2,900 characters; this text is longer.");
    const std::string small = made("Hello, Calyxa");
    EXPECT_EQ(sizeOf(small), "986 986");
    // Past what level M holds, the code still comes out at level L.
    std::string long2900;
    // Steps of 7 modulo 90 visit every character from "!" to "z" before repeating. The lower-case
    // letters among them rule out the denser numeric and alphanumeric modes, so the text needs
    // byte mode.
    for (int i = 0; long2900.size() < 2900; ++i)
        long2900 += static_cast<char>('!' + (i * 7) % 90);
    const std::string large = made(long2900);
    ASSERT_FALSE(large.starts_with("!")) << large;
    EXPECT_EQ(sizeOf(large), "925 925"); // version 40: 177 modules at 5 pixels
    // Still above the 2331 bytes that version 40 holds at level M, so the code read back by
    // zbarimg is one made at level L.
    std::string long2800 = long2900.substr(0, 2800);
    const std::string medium = made(long2800);
    ASSERT_FALSE(medium.starts_with("!")) << medium;
    // Placed after the size checks so that those still run on a machine without zbarimg.
    if (!fs::exists("/usr/bin/zbarimg"))
        GTEST_SKIP() << "zbarimg is needed";
    EXPECT_EQ(TestSupport::capture({"/usr/bin/zbarimg", "-q", "--raw", small}).out, "Hello, Calyxa\n");
    EXPECT_EQ(TestSupport::capture({"/usr/bin/zbarimg", "-q", "--raw", medium}).out, long2800 + "\n");
    // The file is named ".png" all the same; identify goes by the content, so "JPEG" shows that
    // the format argument decided the encoding.
    const std::string jpeg = made("in another format", F::jpeg);
    EXPECT_EQ(TestSupport::capture({"/usr/bin/identify", "-format", "%m", jpeg}).out, "JPEG");
}

TEST_F(QRCodeTests, PayloadsFindEveryCode) {
    if (!fs::exists("/usr/bin/qrencode") || !fs::exists("/usr/bin/convert"))
        GTEST_SKIP() << "qrencode and ImageMagick are needed";
    const fs::path one = temporary / "one.png", two = temporary / "two.png", both = temporary / "both.png";
    ASSERT_TRUE(TestSupport::run({"/usr/bin/qrencode", "-s", "6", "-o", one.string(), "first payload"}));
    ASSERT_TRUE(TestSupport::run({"/usr/bin/qrencode", "-s", "6", "-o", two.string(), "second payload"}));
    // "+append" places the two pictures side by side, giving one picture with two codes.
    ASSERT_TRUE(TestSupport::run({"/usr/bin/convert", one.string(), two.string(), "+append", both.string()}));
    const Platform::Bitmap picture(vips_image_new_from_file(both.c_str(), nullptr));
    std::vector<std::string> found = QRCode::payloads(picture);
    // Sorting keeps the test independent of the order in which the codes are found.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"first payload", "second payload"}));
    EXPECT_TRUE(QRCode::payloads(Platform::Bitmap()).empty());
}

TEST_F(QRCodeTests, SpeechInEveryFormat) {
    if (!fs::exists("/usr/bin/espeak-ng") || !fs::exists("/usr/bin/ffprobe"))
        GTEST_SKIP() << "espeak-ng and FFmpeg are needed";
    const std::pair<OutputFormat, std::string> formats[] = {
        {F::aiff, "pcm_s16be"}, {F::mp3, "mp3"}, {F::wav, "pcm_s16le"}};
    for (const auto& [format, codec] : formats) {
        const fs::path target = temporary / ("speech." + std::string(format.fileExtension()));
        Speech::speak("Hello from Calyxa.", target, format, context);
        // These options print bare values, one per line, with the codec first and the duration
        // second. The checks below split the output at the first line feed and depend on that
        // order.
        const auto probe = TestSupport::capture({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                                                 "stream=codec_name:format=duration", "-of",
                                                 "default=nw=1:nk=1", target.string()});
        EXPECT_EQ(probe.out.substr(0, probe.out.find('\n')), codec) << format.title();
        EXPECT_GT(std::stod(probe.out.substr(probe.out.find('\n') + 1)), 0.5) << format.title();
    }
    // One byte over the limit must be refused with this sentence.
    EXPECT_EQ(TestSupport::sentenceOf<BakeError>([&] {
                  Speech::speak(std::string(Speech::maxTextBytes + 1, 'a'), temporary / "x.mp3", F::mp3,
                                context);
              }),
              "Text for speech is limited to 512 KB.");
}

TEST_F(QRCodeTests, CancellingStopsTheSpeechProgram) {
    if (!fs::exists("/usr/bin/espeak-ng"))
        GTEST_SKIP() << "espeak-ng is needed";
    context.job = std::make_shared<BakeJob>();
    // The job is cancelled before speaking starts, so speak meets the cancellation in its first
    // run and must throw instead of finishing the long text.
    context.job->cancel();
    const fs::path target = temporary / "cancelled.mp3";
    EXPECT_THROW(Speech::speak(std::string(100000, 'a') + " word", target, F::mp3, context), BakeError);
    EXPECT_FALSE(fs::exists(target));
    // pgrep fails when no process matches, so false means that no speech program is left running.
    // The temporary folder in the pattern keeps unrelated espeak-ng processes from matching.
    EXPECT_FALSE(TestSupport::run({"/usr/bin/pgrep", "-f", "espeak-ng -w " + temporary.path().string()}));
}

} // namespace QRCodeTestsFile
