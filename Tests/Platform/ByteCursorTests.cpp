/*
 * Checks a cursor over a block of bytes, which reads numbers, text and spans either at a given
 * offset or from its own position, which then moves on. The central rule is that a read that
 * doesn't fit calls the failure once and leaves the position alone. The tests cover correct values
 * first, then the borders of small buffers, then offsets so large that adding to them wraps
 * around. Most use a failure that counts its calls and throws, and one uses a failure that
 * returns.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ByteCursor.h"

namespace ByteCursorTestsFile {

namespace {

// Heap bytes of exactly this size, so that the address sanitizer sees any read past their end.
const std::vector<std::uint8_t> sample{0x80, 0xFF, 0x01, 0x02, 0xFE, 0xDC,
                                       0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};

// The failure a reader would throw, and how often the cursor asked for it.
struct Short {};
// Holds a pointer to the test's own counter, so a copy of this object still counts in the same
// place.
struct CountingFailure {
    int* calls;
    void operator()() const {
        ++*calls;
        throw Short{};
    }
};
using Cursor = Platform::ByteCursor<CountingFailure>;

// Adding one to this value gives zero, which is what makes it useful for wrapping.
constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();

} // namespace

TEST(ByteCursor, ReadsEachWidthInBothByteOrders) {
    // Offset 3 with width 3 covers the bytes 02 FE DC, which make 0x02FEDC in big-endian and
    // 0xDCFE02 in little-endian order. A width of zero reads nothing and gives zero.
    const struct {
        std::size_t offset, width;
        std::uint64_t big, little;
    } cases[] = {
        {0, 0, 0, 0},
        {0, 1, 0x80, 0x80},
        {11, 1, 0x10, 0x10},
        {0, 2, 0x80FF, 0xFF80},
        {3, 3, 0x02FEDC, 0xDCFE02},
        {0, 4, 0x80FF0102, 0x0201FF80},
        {7, 5, 0x9876543210, 0x1032547698},
        {1, 7, 0xFF0102FEDCBA98, 0x98BADCFE0201FF},
        {2, 8, 0x0102FEDCBA987654, 0x547698BADCFE0201},
        {4, 8, 0xFEDCBA9876543210, 0x1032547698BADCFE}, // ends at the last byte
    };
    int calls = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << ", width " << c.width);
        Cursor cursor(sample, CountingFailure{&calls});
        EXPECT_EQ(cursor.beAt(c.offset, c.width), c.big);
        EXPECT_EQ(cursor.leAt(c.offset, c.width), c.little);
        // Reads at a given offset must not move the cursor.
        EXPECT_EQ(cursor.offset(), 0u);

        cursor.seek(c.offset);
        EXPECT_EQ(cursor.be(c.width), c.big);
        EXPECT_EQ(cursor.offset(), c.offset + c.width);
        // The read before moved the cursor past the field, so it has to go back before the same
        // bytes can be read in the other order.
        cursor.seek(c.offset);
        EXPECT_EQ(cursor.le(c.width), c.little);
        EXPECT_EQ(cursor.remaining(), sample.size() - c.offset - c.width);
    }
    EXPECT_EQ(calls, 0);
}

// Each fixed-width read takes its own width, and fails when one byte of it is missing.
TEST(ByteCursor, FixedWidthReadsTakeTheirWidth) {
    // The function type widens each result to 64 bits, so one table can hold reads of different
    // return types.
    const struct {
        const char* name;
        std::function<std::uint64_t(Cursor&)> read;
        std::size_t width;
        std::uint64_t expected;
    } cases[] = {
        {"u8", [](Cursor& c) { return c.u8(); }, 1, 0xFE},
        {"u16be", [](Cursor& c) { return c.u16be(); }, 2, 0xFEDC},
        {"u32be", [](Cursor& c) { return c.u32be(); }, 4, 0xFEDCBA98},
        {"u64be", [](Cursor& c) { return c.u64be(); }, 8, 0xFEDCBA9876543210},
        {"u16le", [](Cursor& c) { return c.u16le(); }, 2, 0xDCFE},
        {"u32le", [](Cursor& c) { return c.u32le(); }, 4, 0x98BADCFE},
        {"u64le", [](Cursor& c) { return c.u64le(); }, 8, 0x1032547698BADCFE},
    };
    int calls = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Cursor cursor(sample, CountingFailure{&calls});
        // Starts at the byte FE with eight bytes left, so the widest reads end exactly at the end
        // of the sample.
        cursor.skip(4);
        EXPECT_EQ(c.read(cursor), c.expected);
        EXPECT_EQ(cursor.offset(), 4 + c.width);
        EXPECT_EQ(calls, 0);

        // The first offset at which the read no longer fits. For a width of 4 this is 12 - 4 + 1 =
        // 9, which leaves three bytes.
        const std::size_t oneShort = sample.size() - c.width + 1;
        cursor.seek(oneShort);
        EXPECT_THROW(c.read(cursor), Short);
        EXPECT_EQ(cursor.offset(), oneShort);
        EXPECT_EQ(calls, 1);
        // The counter is shared by all rows, so it goes back to zero before the next one expects
        // no calls.
        calls = 0;
    }
}

// Every offset and width around the end: a read that fits gives the bytes' value, one that doesn't
// calls the failure once and leaves the cursor where it was.
TEST(ByteCursor, EveryReadPastTheEndCallsTheFailure) {
    for (std::size_t size = 0; size <= 9; ++size) {
        // A copy of the first bytes and not a view into the sample, so a read past them leaves the
        // allocation instead of finding the sample's next byte.
        const std::vector<std::uint8_t> bytes(sample.begin(),
                                              sample.begin() + static_cast<std::ptrdiff_t>(size));
        // Goes one past the end position. An offset equal to the size is still valid for a read of
        // width zero, but size + 1 isn't valid for any width.
        for (std::size_t offset = 0; offset <= size + 1; ++offset) {
            for (std::size_t width = 0; width <= 8; ++width) {
                SCOPED_TRACE(testing::Message()
                             << "size " << size << ", offset " << offset << ", width " << width);
                int calls = 0;
                Cursor cursor(bytes, CountingFailure{&calls});
                const bool fits = offset + width <= size;
                if (fits) {
                    std::uint64_t expected = 0;
                    // Builds the big-endian value by hand: 80 then FF gives 0x80, then 0x80FF.
                    for (std::size_t i = 0; i < width; ++i)
                        expected = expected << 8 | bytes[offset + i];
                    EXPECT_EQ(cursor.beAt(offset, width), expected);
                    EXPECT_EQ(cursor.bytesAt(offset, width).size(), width);
                    cursor.seek(offset);
                    EXPECT_EQ(cursor.be(width), expected);
                    EXPECT_EQ(calls, 0);
                    continue;
                }
                EXPECT_THROW(cursor.beAt(offset, width), Short);
                EXPECT_THROW(cursor.leAt(offset, width), Short);
                EXPECT_THROW(cursor.bytesAt(offset, width), Short);
                EXPECT_THROW(cursor.textAt(offset, width), Short);
                EXPECT_THROW(cursor.require(offset, width), Short);
                EXPECT_EQ(calls, 5);
                // Seeking to the end itself is allowed, so the reads from the cursor's own
                // position can be tried here. Their four failures bring the count from five to
                // nine.
                if (offset <= size) {
                    cursor.seek(offset);
                    EXPECT_THROW(cursor.be(width), Short);
                    EXPECT_THROW(cursor.le(width), Short);
                    EXPECT_THROW(cursor.take(width), Short);
                    EXPECT_THROW(cursor.skip(width), Short);
                    EXPECT_EQ(cursor.offset(), offset);
                    EXPECT_EQ(calls, 9);
                } else {
                    // Beyond the end the seek already fails, so the cursor stays at the start and
                    // the count rises by one, to six.
                    EXPECT_THROW(cursor.seek(offset), Short);
                    EXPECT_EQ(cursor.offset(), 0u);
                    EXPECT_EQ(calls, 6);
                }
            }
        }
    }
}

// Offsets and counts from a file can be anything; none of them may wrap around into the buffer.
TEST(ByteCursor, HugeOffsetsAndCountsFailWithoutWrapping) {
    // With 64-bit sizes, (most - 3) + 4 wraps to 0 and most + 2 wraps to 1. Both would pass a
    // check that simply adds offset and count and compares the sum with 12, so the cursor must
    // compare without that sum.
    const struct {
        const char* name;
        // Where the cursor stands before the read. For take and skip this is the number that the
        // count is added to: 3 + (most - 2) wraps to 0.
        std::size_t start;
        std::function<void(Cursor&)> read;
    } cases[] = {
        {"offset at the top", 0, [](Cursor& c) { c.require(most, 1); }},
        {"count at the top", 0, [](Cursor& c) { c.require(1, most); }},
        {"sum wraps to zero", 0, [](Cursor& c) { c.require(most - 3, 4); }},
        {"sum wraps inside", 0, [](Cursor& c) { c.bytesAt(2, most - 1); }},
        {"text wraps inside", 0, [](Cursor& c) { c.textAt(most, 2); }},
        {"byte far out", 0, [](Cursor& c) { c.u8At(most); }},
        {"field far out", 0, [](Cursor& c) { c.beAt(most - 1, 2); }},
        {"take wraps", 3, [](Cursor& c) { c.take(most - 2); }},
        {"text take wraps", 1, [](Cursor& c) { c.takeText(most); }},
        {"skip wraps", 1, [](Cursor& c) { c.skip(most); }},
        {"seek far out", 0, [](Cursor& c) { c.seek(most); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int calls = 0;
        Cursor cursor(sample, CountingFailure{&calls});
        // This seek is within the sample and must not call the failure, so the single call counted
        // below comes from the read.
        cursor.seek(c.start);
        EXPECT_THROW(c.read(cursor), Short);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(cursor.offset(), c.start);
    }
}

TEST(ByteCursor, EdgesThatFitSucceed) {
    int calls = 0;
    Cursor cursor(sample, CountingFailure{&calls});
    // An empty range that starts at the end is still inside the buffer.
    cursor.require(sample.size(), 0);
    EXPECT_TRUE(cursor.bytesAt(sample.size(), 0).empty());
    EXPECT_EQ(cursor.u8At(sample.size() - 1), 0x10);
    cursor.seek(sample.size());
    EXPECT_TRUE(cursor.atEnd());
    EXPECT_TRUE(cursor.take(0).empty());
    EXPECT_EQ(cursor.be(0), 0u);
    EXPECT_EQ(calls, 0);
    // At the end, reads of zero bytes succeed, but peek needs one byte even though it wouldn't
    // move the cursor.
    EXPECT_THROW(cursor.peek(), Short);
    EXPECT_THROW(cursor.u8(), Short);
    EXPECT_EQ(calls, 2);
}

// A failure that returns can't let a read go on: the cursor throws its own failure instead.
TEST(ByteCursor, AFailureThatReturnsStillStopsTheRead) {
    int calls = 0;
    // This failure counts and then returns, unlike the throwing one in the other tests.
    Platform::ByteCursor cursor(sample, [&calls] { ++calls; });
    cursor.seek(10);
    // Four bytes are wanted at offset 10 and two are left.
    EXPECT_THROW(cursor.u32le(), Platform::Failure);
    EXPECT_THROW(cursor.beAt(12, 1), Platform::Failure);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(cursor.offset(), 10u);

    // Without a failure of the caller's own, a short read throws Platform::Failure as well.
    Platform::ByteCursor plain(std::string_view("ab"));
    EXPECT_THROW(plain.u32be(), Platform::Failure);
}

// A record read field by field gives what reads at its offsets give, and those don't move the cursor.
TEST(ByteCursor, SequentialReadsAgreeWithAbsoluteOnes) {
    // The literal is split after \x03 because the letters a, b and c are hex digits and would join
    // the escape. The length is given because the record contains a zero byte.
    const std::string record("\x03"
                             "abc\x00\x10\x20\x30\x40\x50\x60\x70\x80\xAA",
                             14);
    Platform::ByteCursor cursor(record);
    EXPECT_EQ(cursor.size(), record.size());
    EXPECT_EQ(cursor.peek(), 3);
    // The first byte says how long the text after it is, so this value drives the next read.
    const std::uint8_t length = cursor.u8();
    EXPECT_EQ(cursor.takeText(length), "abc");
    EXPECT_EQ(cursor.u16le(), 0x1000);
    // One length byte, three of text and two of number put the field at offset 6.
    const std::size_t fieldAt = cursor.offset();
    EXPECT_EQ(cursor.beAt(fieldAt, 4), 0x20304050u);
    EXPECT_EQ(cursor.textAt(1, 3), "abc");
    EXPECT_EQ(cursor.offset(), fieldAt);
    // The same value as the read at fieldAt shows that the reads in between left the cursor in
    // place.
    EXPECT_EQ(cursor.u32be(), 0x20304050u);
    const auto rest = cursor.take(cursor.remaining());
    EXPECT_EQ(std::vector<std::uint8_t>(rest.begin(), rest.end()),
              (std::vector<std::uint8_t>{0x60, 0x70, 0x80, 0xAA}));
    EXPECT_TRUE(cursor.atEnd());
    // The cursor still gives the whole record after reaching its end, not just what is left to
    // read.
    EXPECT_EQ(cursor.bytes().size(), record.size());
}

} // namespace ByteCursorTestsFile
