/*
 * Checks how Mailbox splits an mbox file into messages and counts them. Each sample is written to
 * a temporary file and passed to both messages and messageCount, which have to agree on the number
 * of messages. Further samples place a separator around a read boundary, and the last test expects
 * both calls to refuse the same files with the same errors.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Utilities/Mailbox.h"
#include "TestSupport.h"

namespace MailboxTestsFile {

namespace fs = std::filesystem;
using namespace KilnhouseCore;

namespace {

// Holds the temporary folder and the conversion from message bytes to strings, which lets expected
// messages be written as literals.
class MailboxTests : public ::testing::Test {
  protected:
    fs::path write(const std::string& bytes, const std::string& name = "box.mbox") const {
        return temporary.write(name, bytes);
    }

    static std::vector<std::string> texts(const std::vector<std::vector<std::uint8_t>>& messages) {
        std::vector<std::string> result;
        for (const auto& message : messages)
            result.push_back(TestSupport::text(message));
        return result;
    }

    // Must be declared ahead of folder, which is initialised from its path.
    const TestSupport::TemporaryFolder temporary;
    const fs::path folder = temporary.path();
};

} // namespace

TEST_F(MailboxTests, SplitsAtSeparatorLinesAndCountsAlike) {
    struct Case {
        const char* name;
        std::string mbox;
        std::vector<std::string> messages;
    };
    // A separator is a line that starts with "From" and a blank, matched by case; the message runs
    // from the next line to the following separator and keeps its final line feeds. Unquoting
    // looks for a line feed before ">From ", so a quoted line at the very top of a message keeps
    // its ">", and ">>From " isn't changed.
    const Case cases[] = {
        {"three messages", "From a\nA\nFrom b\nB\n\nFrom c\nC", {"A\n", "B\n\n", "C"}},
        {"one quote taken off, two kept", "From a\nx\n>From me\n>>From you\n", {"x\nFrom me\n>>From you\n"}},
        {"a quoted first body line has no line feed before it", "From a\n>From b\n", {">From b\n"}},
        {"an unquoted From line mid-body starts a message",
         "From a\nhi\nFrom the start\nyo\n",
         {"hi\n", "yo\n"}},
        {"no separator", "Subject: x\n\nbody\n", {}},
        {"empty file", "", {}},
        {"case and the blank matter", "From a\nfrom b\nFrom\tc\nFrom\n", {"from b\nFrom\tc\nFrom\n"}},
        {"text before the first separator is dropped", "junk\nFrom a\nA\n", {"A\n"}},
        {"a separator without a line feed is an empty message", "From a\nA\nFrom z", {"A\n", ""}},
        {"carriage returns stay in the message", "From a\r\nA\r\n", {"A\r\n"}},
        {"invalid UTF-8 is replaced", "From a\n\xff\n", {"\xEF\xBF\xBD\n"}},
    };
    for (const auto& c : cases) {
        const fs::path path = write(c.mbox);
        EXPECT_EQ(texts(Mailbox::messages(path)), c.messages) << c.name;
        // Counting must follow the same separator rules as splitting, including zero without a
        // separator and an empty message after a final one.
        EXPECT_EQ(Mailbox::messageCount(path), c.messages.size()) << c.name;
    }
}

TEST_F(MailboxTests, CountFindsSeparatorsAcrossReadPieces) {
    // Lines that start just before, at and just after the 1 MiB piece boundary.
    for (std::size_t start : {(1u << 20) - 2, 1u << 20, (1u << 20) + 1}) {
        // The first line takes 7 bytes and the line feed before "From b" one more, so start - 8
        // filler letters put the second separator exactly at offset start. At 2 bytes before the
        // boundary, "Fr" ends one piece and "om " begins the next; at one byte after it, the
        // preceding line feed opens the new piece.
        const std::string mbox = "From a\n" + std::string(start - 8, 'x') + "\nFrom b\nB\n";
        const fs::path path = write(mbox);
        EXPECT_EQ(Mailbox::messageCount(path), 2u) << start;
        EXPECT_EQ(Mailbox::messages(path).size(), 2u) << start;
    }
}

TEST_F(MailboxTests, RefusesOversizedAndUnreadableFiles) {
    const fs::path big = write("From a\n", "big.mbox");
    fs::resize_file(big, Mailbox::maxBytes + 1); // sparse: nothing is written
    // Runs the same checks twice, first through messages and then through messageCount.
    for (auto count : {false, true}) {
        try {
            // The casts to void give both branches the same type, which the conditional operator
            // needs here, and drop the results.
            count ? (void)Mailbox::messageCount(big) : (void)Mailbox::messages(big);
            ADD_FAILURE() << "accepted an oversized mailbox";
        } catch (const BakeError& error) {
            EXPECT_EQ(error.kind(), BakeError::Kind::document);
            EXPECT_EQ(error.errorDescription(), "big.mbox is larger than 2 GB.");
        }
        EXPECT_THROW(count ? (void)Mailbox::messageCount(folder / "missing")
                           : (void)Mailbox::messages(folder / "missing"),
                     fs::filesystem_error);
        // A folder exists but can't be read as a file, so it must fail like the missing path
        // above.
        EXPECT_THROW(count ? (void)Mailbox::messageCount(folder) : (void)Mailbox::messages(folder),
                     fs::filesystem_error);
    }
}

} // namespace MailboxTestsFile
