#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "CompoundFileBuilder.h"
#include "KilnhouseCore/Documents/CompoundFile.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "TestSupport.h"

namespace CompoundFileTestsFile {

using namespace KilnhouseCore;
namespace Builder = CompoundFileBuilder;

namespace {

constexpr const char* damagedSentence = "This Outlook message is damaged.";

std::string filled(std::size_t size, char seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>(seed + i * 7 + i / 251);
    return bytes;
}

// Root, a storage holding two streams, and two streams at the cutoff's edges in the root.
std::vector<Builder::Node> sampleTree() {
    return {{"Root Entry", 5, 0, ""},
            {"folder", 1, 0, ""},
            {"inner", 2, 1, "inside the folder"},
            {"small", 2, 0, filled(4095, 'a')},
            {"large", 2, 0, filled(4096, 'b')},
            {"empty", 2, 1, ""}};
}

using TestSupport::bakeSentence;

std::map<std::string, std::string> streamsOf(const CompoundFile& file, std::size_t storage) {
    std::map<std::string, std::string> streams;
    for (const std::size_t index : file.children(storage)) {
        const auto& entry = file.entries()[index];
        streams[entry.name] = entry.type == 2 ? file.stream(entry) : "<storage>";
    }
    return streams;
}

} // namespace

TEST(CompoundFile, ReadsStreamsOfBothSectorSizes) {
    for (const std::uint32_t sectorSize : {512u, 4096u}) {
        const auto built = Builder::build(sampleTree(), sectorSize);
        const CompoundFile file(built.bytes);
        EXPECT_EQ(file.sectorSize(), sectorSize);
        const auto root = streamsOf(file, 0);
        ASSERT_EQ(root.size(), 3u) << sectorSize;
        EXPECT_EQ(root.at("small"), filled(4095, 'a')); // below the cutoff: the mini stream
        EXPECT_EQ(root.at("large"), filled(4096, 'b')); // at the cutoff: regular sectors
        EXPECT_EQ(root.at("folder"), "<storage>");
        const auto inner = streamsOf(file, 1);
        EXPECT_EQ(inner.at("inner"), "inside the folder");
        EXPECT_EQ(inner.at("empty"), "");
        EXPECT_TRUE(file.children(99).empty());
    }
    // A version-4 file keeps its first sector right after the 4096-byte header.
    const auto built = Builder::build(sampleTree(), 4096);
    EXPECT_EQ(built.sectorOffset(0), 4096u);
    EXPECT_EQ(built.bytes.substr(4096, 4096), filled(4096, 'b'));
}

TEST(CompoundFile, RefusesBrokenHeadersAndTables) {
    const auto built = Builder::build(sampleTree());
    const std::string& good = built.bytes;
    const auto patched = [&](std::size_t offset, std::string_view bytes) {
        std::string copy = good;
        copy.replace(offset, bytes.size(), bytes);
        return copy;
    };
    const std::pair<const char*, std::string> cases[] = {
        {"511 bytes", good.substr(0, 511)},
        {"wrong first byte", patched(0, "\xD1")},
        {"sector shift 10", patched(30, std::string("\x0A\x00", 2))},
        {"mini sector shift 7", patched(32, std::string("\x07\x00", 2))},
        {"FAT sector past the end", patched(76, std::string("\x00\x10\x00\x00", 4))},
        {"DIFAT sector past the end", patched(68, std::string("\x00\x10\x00\x00", 4))},
        {"no root in first place", patched(built.sectorOffset(built.directoryStart) + 66, "\x01")},
    };
    for (const auto& [name, bytes] : cases)
        EXPECT_EQ(bakeSentence([&] { CompoundFile file(bytes); }), damagedSentence) << name;
}

TEST(CompoundFile, LoopingChainsAreDamagedAtOnce) {
    // The directory's sector names itself as next.
    {
        auto built = Builder::build(sampleTree(), 4096);
        built.setFAT(built.directoryStart, built.directoryStart);
        EXPECT_EQ(bakeSentence([&] { CompoundFile file(built.bytes); }), damagedSentence);
    }
    // A stream of known size that loops back before it has its bytes is damaged; one that has them
    // already stops.
    {
        auto built = Builder::build(sampleTree());
        const std::uint32_t large = built.starts[4];
        built.setFAT(large, large);
        const CompoundFile file(built.bytes);
        EXPECT_EQ(bakeSentence([&] { (void)file.stream(file.entries()[4]); }), damagedSentence);
        built.setFAT(large, large + 1);
        built.setFAT(large + 7, large); // the chain's last sector points back to its first
        const CompoundFile whole(built.bytes);
        EXPECT_EQ(whole.stream(whole.entries()[4]), filled(4096, 'b'));
    }
    // A mini chain that loops.
    {
        auto built = Builder::build(sampleTree());
        const CompoundFile clean(built.bytes);
        // The mini FAT is the chain right after the mini stream; its first entry is mini sector 0.
        const std::uint32_t miniFatSector = built.starts[0] + (clean.entries()[0].size + 511) / 512;
        built.put32(built.sectorOffset(miniFatSector) + 4 * built.starts[3], built.starts[3]);
        const CompoundFile file(built.bytes);
        EXPECT_EQ(bakeSentence([&] { (void)file.stream(file.entries()[3]); }), damagedSentence);
    }
    // A DIFAT sector that names itself as next.
    {
        auto built = Builder::build(sampleTree());
        const auto self = static_cast<std::uint32_t>(built.bytes.size() / 512 - 1);
        std::string sector(512, '\xFF');
        built.bytes += sector;
        built.put32(built.sectorOffset(self + 1) + 508, self + 1);
        built.put32(68, self + 1);
        EXPECT_EQ(bakeSentence([&] { CompoundFile file(built.bytes); }), damagedSentence);
    }
}

// Streams in one run of sectors are viewed in the file; any other is gathered. Both give what
// stream() gives.
TEST(CompoundFile, StreamsInPlace) {
    struct Case {
        const char* name;
        std::uint32_t from, to; // FAT entry of the large stream's sector `from` (offset from its start)
        bool inPlace;
        std::size_t bytes;
    };
    const Case cases[] = {
        {"as written", 0, 1, true, 4096},
        {"chain cut after four sectors", 3, Builder::endOfChain, true, 2048},
        {"a sector skipped", 1, 3, false, 3584},
    };
    for (const Case& c : cases) {
        auto built = Builder::build(sampleTree());
        const std::uint32_t large = built.starts[4];
        built.setFAT(large + c.from, c.to == Builder::endOfChain ? c.to : large + c.to);
        const CompoundFile file(built.bytes);
        const auto& entry = file.entries()[4];
        const std::string gathered = file.stream(entry);
        EXPECT_EQ(gathered.size(), c.bytes) << c.name;
        const std::optional<std::string_view> inPlace = file.streamInPlace(entry);
        ASSERT_EQ(inPlace.has_value(), c.inPlace) << c.name;
        if (inPlace) {
            EXPECT_EQ(*inPlace, gathered) << c.name;
        }
    }
    // Streams below the cutoff live in the mini stream and are always gathered.
    const CompoundFile file(Builder::build(sampleTree()).bytes);
    EXPECT_FALSE(file.streamInPlace(file.entries()[3]));
    EXPECT_EQ(file.stream(file.entries()[3]), filled(4095, 'a'));
}

TEST(CompoundFile, NamesAndSiblingCycles) {
    auto built = Builder::build(sampleTree());
    const std::uint64_t directory = built.sectorOffset(built.directoryStart);
    const auto nameLength = [&](std::size_t entry, std::uint16_t length) {
        built.bytes[directory + 128 * entry + 64] = static_cast<char>(length);
        built.bytes[directory + 128 * entry + 65] = static_cast<char>(length >> 8);
    };
    nameLength(1, 0);
    nameLength(2, 2);
    nameLength(3, 200); // treated as 64: 31 code units, the rest of the name field is zeros
    nameLength(4, 4);   // one code unit
    // Entries 3 and 4 name each other as siblings.
    built.put32(directory + 128 * 4 + 72, 3);
    built.put32(directory + 128 * 3 + 68, 4);
    const CompoundFile file(built.bytes);
    EXPECT_EQ(file.entries()[1].name, "");
    EXPECT_EQ(file.entries()[2].name, "");
    EXPECT_EQ(file.entries()[3].name, std::string("small") + std::string(26, '\0'));
    EXPECT_EQ(file.entries()[4].name, "l");
    const auto children = file.children(0);
    EXPECT_EQ(children, (std::vector<std::size_t>{1, 3, 4}));
}

} // namespace CompoundFileTestsFile
