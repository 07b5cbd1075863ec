/*
 * Feeds the same short message, with one attachment, through the bake program as .eml, .emlx and
 * Outlook .msg, and expects the same text, page, PDF and archive contents from each. A second test
 * gives it messages with nothing to extract and deliberately damaged or oversized ones, and checks
 * the refusal sentence along with processor time and memory. The attachment bytes are shared: both
 * message builders embed them and the archive check compares against them.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <filesystem>
#include <string>
#include <vector>

#include "../KilnhouseCore/Documents/CompoundFileBuilder.h"
#include "BakeTestSupport.h"
#include "TestSupport.h"
#include "BuildPaths.h"
#include "UTF16TestSupport.h"

namespace EmailBakeTestsFile {

namespace fs = std::filesystem;
using TestSupport::Outcome;
namespace Builder = CompoundFileBuilder;

namespace {

// Multiplying by 31, which is odd, runs through all 256 byte values before repeating (0, 31, 62
// and so on), so zeros, line ends and high bytes all occur. The length of 3000 divides by 3, which
// the base64 loop in eml() relies on.
const std::string attachmentBytes = [] {
    std::string bytes;
    for (int i = 0; i < 3000; ++i)
        bytes += static_cast<char>(i * 31 % 256);
    return bytes;
}();

// The subject is an encoded word, so it reads as a plain subject only after decoding. The lambda
// below encodes the attachment as base64 in place.
std::string eml() {
    return "From: Ann <ann@example.com>\r\nTo: Bo <bo@example.com>\r\nSubject: =?utf-8?Q?Budget_caf=C3=A9?=\r\n"
           "Content-Type: multipart/mixed; boundary=\"sep\"\r\n\r\n--sep\r\nContent-Type: text/plain\r\n\r\n"
           "Numbers are in the sheet.\r\n--sep\r\nContent-Type: application/octet-stream\r\n"
           "Content-Disposition: attachment; filename=\"sheet.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           [] {
               static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
               std::string out;
               // Takes whole groups of three bytes and has no padding step, so 3000 bytes become
               // 4000 digits. A length that doesn't divide by 3 would read past the end.
               for (std::size_t i = 0; i < attachmentBytes.size(); i += 3) {
                   // Without the cast, bytes from 128 up could be negative and spill set bits over
                   // the rest of the group.
                   const auto b = [&](std::size_t k) { return static_cast<unsigned char>(attachmentBytes[k]); };
                   // The first bytes 0, 31 and 62 make 0x001F3E, which splits into 0, 1, 60 and 62
                   // and comes out as AB8+.
                   const unsigned group = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
                   for (int shift = 18; shift >= 0; shift -= 6)
                       out += digits[(group >> shift) & 63];
                   // Breaks the line after the group that starts at byte 54 of each 57, the
                   // nineteenth, so lines hold 19 times 4, or 76 digits.
                   if (i % 57 == 54)
                       out += "\r\n";
               }
               return out;
           }() +
           "\r\n--sep--\r\n";
}

// Each row gives a name, an entry type (5 root, 1 storage, 2 stream), the index of its parent in
// this list, and the data. The last two rows name 4, the attachment storage, so adding a row
// before it means changing those numbers too.
std::string msg() {
    return Builder::build({{"Root Entry", 5, 0, ""},
                           {"__substg1.0_0037001F", 2, 0, TestSupport::utf16le("Budget cafe")},
                           {"__substg1.0_0C1A001F", 2, 0, TestSupport::utf16le("Ann")},
                           {"__substg1.0_1000001F", 2, 0, TestSupport::utf16le("Numbers are in the sheet.")},
                           {"__attach_version1.0_#00000000", 1, 0, ""},
                           {"__substg1.0_37010102", 2, 4, attachmentBytes},
                           {"__substg1.0_3707001F", 2, 4, TestSupport::utf16le("sheet.bin")}})
        .bytes;
}

class EmailBake : public BakeTestSupport::BakeTest {};

TEST_F(EmailBake, MessagesToPagesAndArchives) {
    const std::string emlBytes = eml();
    // The .emlx form puts the message's byte count on a line before it and a property list after
    // it. The count must equal the message size, since it tells where the message ends.
    const std::pair<std::string, std::string> sources[] = {
        {"budget.eml", emlBytes},
        {"budget.emlx", std::to_string(emlBytes.size()) + "\n" + emlBytes + "<?xml version=\"1.0\"?><plist/>"},
        {"budget.msg", msg()},
    };
    for (const auto& [name, bytes] : sources) {
        SCOPED_TRACE(name);
        const fs::path source = folder.write("in/" + name, bytes);
        const std::string text = TestSupport::readFile(convert(source, "txt"));
        EXPECT_NE(text.find("Numbers are in the sheet."), std::string::npos) << text;
        // Stops before the last letter because the .msg subject ends in a plain e and the others
        // in an accented one.
        EXPECT_NE(text.find("Budget caf"), std::string::npos) << text;
        EXPECT_NE(text.find("sheet.bin"), std::string::npos) << text;

        const std::string html = TestSupport::readFile(convert(source, "html"));
        EXPECT_TRUE(html.starts_with("<html><head><meta charset=\"utf-8\"></head><body><p>")) << html;

        if (TestSupport::hasProgram("/usr/bin/pdftotext")) {
            const std::string pdf = convert(source, "pdf");
            const std::string shown = TestSupport::capture({"/usr/bin/pdftotext", pdf, "-"}).out;
            EXPECT_NE(shown.find("Numbers are in the sheet."), std::string::npos) << shown;
        }
        if (TestSupport::hasProgram("/usr/bin/unzip")) {
            const std::string zip = convert(source, "zip");
            // The exact match also proves that the archive holds no other entry.
            EXPECT_EQ(TestSupport::capture({"/usr/bin/unzip", "-Z1", zip}).out, "sheet.bin\n");
            EXPECT_EQ(TestSupport::capture({"/usr/bin/unzip", "-p", zip, "sheet.bin"}).out, attachmentBytes);
        }
    }
}

TEST_F(EmailBake, RefusalsAndHostileFiles) {
    auto looped = Builder::build({{"Root Entry", 5, 0, ""}, {"__substg1.0_1000001F", 2, 0, TestSupport::utf16le("x")}}, 4096);
    // Makes the directory's first sector its own successor, so a reader that follows the chain
    // without a guard never reaches an end.
    looped.setFAT(looped.directoryStart, looped.directoryStart);
    auto difat = Builder::build({{"Root Entry", 5, 0, ""}, {"__substg1.0_1000001F", 2, 0, TestSupport::utf16le("x")}});
    difat.bytes += std::string(512, '\xFF');
    // The header fills the first 512 bytes, so sector 0 is the second block. A file of 2560 bytes
    // has 5 blocks, and its last sector is number 3, hence the minus 2.
    const auto self = static_cast<std::uint32_t>(difat.bytes.size() / 512 - 2);
    // The last four bytes of such a sector point to the next one in the chain, and offset 68 of
    // the header points to the first. Both now name the added sector, which closes the loop.
    difat.put32(difat.sectorOffset(self) + 508, self);
    difat.put32(68, self);
    std::string manyParts = "Content-Type: multipart/mixed; boundary=x\n\n";
    // Adds 200,000 empty parts of 5 bytes, about a megabyte, so work that grows with the square of
    // the part count would show in the time limit.
    for (int i = 0; i < 200'000; ++i)
        manyParts += "--x\n\n";
    manyParts += "--x--";

    const struct {
        std::string name, bytes, format, sentence;
    } cases[] = {
        {"plain.eml", "Subject: hi\r\n\r\nno files here", "zip", "This email has no attachments."},
        {"picture.eml", "Content-Type: image/png\r\n\r\nx", "txt", "picture.eml has no readable message."},
        {"broken.msg", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, '\0'), "txt",
         "This Outlook message is damaged."},
        {"looped.msg", looped.bytes, "txt", "This Outlook message is damaged."},
        {"difat.msg", difat.bytes, "txt", "This Outlook message is damaged."},
        {"parts.eml", manyParts, "zip", "This email has no attachments."},
    };
    const bool timed = TestSupport::hasProgram("/usr/bin/time");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path source = folder.write("bad/" + c.name, c.bytes);
        std::vector<std::string> command = {BuildPaths::bake, "convert", "--format", c.format, source.string()};
        // time has to stand before the program to measure it. It passes on the program's exit
        // status and prints its own line to standard error at the end.
        if (timed)
            command.insert(command.begin(), {"/usr/bin/time", "-f", "cpu %U %S peak %M"});
        const Outcome outcome = TestSupport::capture(command);
        if (!c.sentence.empty()) {
            EXPECT_NE(outcome.status, 0);
            EXPECT_NE((outcome.out + outcome.err).find(c.sentence), std::string::npos) << outcome.out << outcome.err;
        }
        if (timed) {
            // Processor time, not the clock: a loaded machine stretches the wall time of a quick run.
            double user = 0, system = 0;
            // Searches from the end because the program's own messages come first in the same
            // stream.
            const auto cpu = outcome.err.rfind("cpu ");
            ASSERT_NE(cpu, std::string::npos) << outcome.err;
            // Reads user and system seconds, two numbers, and leaves the peak figure that follows.
            std::istringstream(outcome.err.substr(cpu + 4)) >> user >> system;
            EXPECT_LT(user + system, 10.0) << "seconds";
        }
        // Sanitizers add a lot of memory of their own, so the peak is judged only in ordinary
        // builds.
        if (timed && !TestSupport::sanitizedBuild) {
            const auto peak = outcome.err.rfind("peak ");
            ASSERT_NE(peak, std::string::npos) << outcome.err;
            EXPECT_LT(std::stoll(outcome.err.substr(peak + 5)), 400'000) << "KB";
        }
    }
}

} // namespace

} // namespace EmailBakeTestsFile
