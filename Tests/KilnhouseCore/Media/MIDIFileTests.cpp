/*
 * Checks how MIDI files are parsed and timed before they are rendered. MIDIFile::read takes raw
 * bytes and returns an empty optional for a malformed file, while MIDIRenderer::plan takes the
 * bytes and a display name, throws a BakeError sentence on failure, and otherwise gives the length
 * and frame count. Ordinary songs are written by Python's mido through the MIDIFiles fixture;
 * files that mido wouldn't write are put together byte by byte with smf. Lengths from plan include
 * 1.5 seconds added after the music, while trackSeconds and longest do not.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Media/MIDIFile.h"
#include "KilnhouseCore/Media/MIDIRenderer.h"
#include "MIDITestSupport.h"
#include "TestSupport.h"

namespace MIDIFileTestsFile {

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using TestSupport::sentenceOf;

namespace {

// Conversion to an unsigned byte keeps the bit pattern, so a negative char such as '\x90' becomes
// 0x90.
std::vector<std::uint8_t> bytesOf(const std::string& text) {
    return {text.begin(), text.end()};
}

// Standard MIDI files store numbers with the highest byte first: 6 becomes 00 00 00 06. The casts
// keep the low eight bits of each shifted value.
std::string u32(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

// A file from a header (format, claimed track count, division) and the bodies of its tracks.
std::string smf(int format, int claimed, std::uint16_t division, const std::vector<std::string>& tracks) {
    // The header body is 6 bytes long: three 16-bit numbers. The claimed count is written as given
    // and never compared with the tracks, so a test can make the two disagree.
    std::string out = "MThd" + u32(6);
    out += {'\0',
            static_cast<char>(format),
            static_cast<char>(claimed >> 8),
            static_cast<char>(claimed),
            static_cast<char>(division >> 8),
            static_cast<char>(division)};
    // The length comes from the body itself, so bad events sit in a chunk whose size is right.
    for (const std::string& track : tracks)
        out += "MTrk" + u32(static_cast<std::uint32_t>(track.size())) + track;
    return out;
}

// One second of middle C at 120 beats a minute and 480 ticks a beat.
const std::string oneSecond = std::string("\x00\x90\x3C\x40\x87\x40\x80\x3C\x00\x00\xFF\x2F\x00", 13);

class MIDIFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!MIDITestSupport::hasMido())
            GTEST_SKIP() << "python3-mido is not installed";
    }
    // Goes through a real file: mido writes it, and its bytes are read back and planned. A failed
    // write is reported with EXPECT because the ASSERT macros can't be used in a function that
    // returns a value.
    MIDIRenderer::Plan plan(const std::string& name, const std::string& program) {
        const fs::path file = folder / name;
        EXPECT_TRUE(MIDITestSupport::mido(file, program)) << name;
        const std::string bytes = TestSupport::readFile(file);
        return MIDIRenderer::plan(bytesOf(bytes), name);
    }
    TestSupport::TemporaryFolder folder;
};

// Without a tempo event a beat lasts half a second, so 9600 ticks at 480 a beat are 20 beats, or
// 10 seconds. In the second case 1920 ticks take 2 seconds, and the next 1920, at a second a beat,
// take 4, making 6; the marker 50000 ticks later lies in a track without notes and adds nothing.
// The hour is 27 × 128000 = 3456000 ticks, or 7200 beats.
TEST_F(MIDIFiles, LengthsFollowTheTempoMapAndTheTracksThatCount) {
    const struct {
        const char* name;
        const char* program;
        double seconds; // the longest track
    } cases[] = {
        {"type 0, ten seconds at 120 bpm",
         "mid = MidiFile(type=0, ticks_per_beat=480); t = MidiTrack(); mid.tracks.append(t)\n"
         "t.append(Message('note_on', note=60, velocity=90, time=0))\n"
         "t.append(Message('note_off', note=60, velocity=0, time=9600))",
         10},
        {"type 1: the conductor's tempo halves after two seconds; its late end doesn't count",
         "mid = MidiFile(type=1, ticks_per_beat=480)\n"
         "c = MidiTrack(); mid.tracks.append(c)\n"
         "c.append(MetaMessage('set_tempo', tempo=500000, time=0))\n"
         "c.append(MetaMessage('set_tempo', tempo=1000000, time=1920))\n"
         "c.append(MetaMessage('marker', text='coda', time=50000))\n"
         "m = MidiTrack(); mid.tracks.append(m)\n"
         "m.append(Message('program_change', program=40, time=0))\n"
         "m.append(Message('note_on', note=64, velocity=90, time=0))\n"
         "m.append(Message('note_off', note=64, velocity=0, time=3840))",
         6},
        {"type 1 whose first track plays, with an empty second track",
         "mid = MidiFile(type=1, ticks_per_beat=96); a = MidiTrack(); mid.tracks.append(a)\n"
         "a.append(Message('note_on', note=60, velocity=90, time=0))\n"
         "a.append(Message('note_off', note=60, velocity=0, time=288))\n"
         "mid.tracks.append(MidiTrack())",
         1.5},
        {"running status: note-offs written as note-ons of velocity 0",
         "mid = MidiFile(type=0, ticks_per_beat=480); t = MidiTrack(); mid.tracks.append(t)\n"
         "for n in range(8):\n"
         "    t.append(Message('note_on', note=60 + n, velocity=80, time=0))\n"
         "    t.append(Message('note_on', note=60 + n, velocity=0, time=240))",
         2},
        {"the end-of-track event's time, after the last note",
         "mid = MidiFile(type=0, ticks_per_beat=480); t = MidiTrack(); mid.tracks.append(t)\n"
         "t.append(Message('note_on', note=60, velocity=90, time=0))\n"
         "t.append(Message('note_off', note=60, velocity=0, time=480))\n"
         "t.append(MetaMessage('end_of_track', time=1440))",
         2},
        {"exactly an hour is accepted",
         "mid = MidiFile(type=0, ticks_per_beat=480); t = MidiTrack(); mid.tracks.append(t)\n"
         "t.append(Message('note_on', note=60, velocity=90, time=0))\n"
         "for i in range(27):\n"
         "    t.append(Message('control_change', control=7, value=100, time=128000))",
         3600},
    };
    for (const auto& c : cases) {
        const MIDIRenderer::Plan made = plan("song.mid", c.program);
        EXPECT_DOUBLE_EQ(made.seconds, c.seconds + 1.5) << c.name;
        EXPECT_EQ(made.frames, static_cast<std::int64_t>(44100 * (c.seconds + 1.5))) << c.name;
        // A write that fails in the next round then can't leave this song behind to be planned in
        // its place.
        fs::remove(folder / "song.mid");
    }
    // A literal check on the formula used above: 11.5 seconds × 44100 = 507150.
    EXPECT_EQ(plan("ten.mid", cases[0].program).frames, 507150);
}

// The division's high byte is the negative frame rate in two's complement and the low byte the
// ticks per frame. 0xE7 is -25, so 25 × 40 = 1000 ticks a second and 2500 ticks last 2.5 seconds.
// 0xE8 is -24, giving 1200 a second. 0xE3 is -29, which stands for 30000/1001 frames a second. The
// set_tempo event must make no difference.
TEST_F(MIDIFiles, SMPTETimeCountsTicksPerFrameAndIgnoresTempo) {
    const fs::path file = folder / "timecode.mid";
    ASSERT_TRUE(MIDITestSupport::mido(file, "mid = MidiFile(type=0, ticks_per_beat=480); t = MidiTrack()\n"
                                            "mid.tracks.append(t)\n"
                                            "t.append(MetaMessage('set_tempo', tempo=250000, time=0))\n"
                                            "t.append(Message('note_on', note=60, velocity=90, time=0))\n"
                                            "t.append(Message('note_off', note=60, velocity=0, time=2500))"));
    std::string bytes = TestSupport::readFile(file);
    const struct {
        std::uint8_t framesByte;
        std::uint8_t ticksPerFrame;
        double seconds;
    } divisions[] = {{0xE7, 40, 2.5}, {0xE8, 50, 2500.0 / 1200}, {0xE3, 100, 2500.0 * 1001 / 3000000}};
    for (const auto& d : divisions) {
        // The division fills bytes 12 and 13, after the 8-byte chunk header, the format and the
        // track count. Patching it there reuses one mido file for all three rates.
        bytes[12] = static_cast<char>(d.framesByte);
        bytes[13] = static_cast<char>(d.ticksPerFrame);
        const MIDIRenderer::Plan made = MIDIRenderer::plan(bytesOf(bytes), "timecode.mid");
        // The last two lengths have no exact binary form, hence the tolerance. The cast prints the
        // byte as a number instead of a character.
        EXPECT_NEAR(made.seconds, d.seconds + 1.5, 1e-9) << int(d.framesByte);
        // The synthesizer is handed ticks per quarter note at a fixed tempo instead.
        EXPECT_EQ(made.playable[12] & 0x80, 0);
    }
}

// The names in the sentences come from the argument and not from a path: the text file is
// notes.mid on disk but is planned as tune.mid. long.mid is the accepted hour plus 480 ticks, so
// it is over by half a second.
TEST_F(MIDIFiles, Sentences) {
    const fs::path text = folder.write("notes.mid", "These are not the notes you are looking for.\n");
    const struct {
        const char* name;
        const char* program; // empty: the text file
        const char* sentence;
    } cases[] = {
        {"tune.mid", "", "tune.mid isn't a readable MIDI file."},
        {"silent.mid",
         "mid = MidiFile(type=1); mid.tracks.append(MidiTrack()); mid.tracks.append(MidiTrack())",
         "silent.mid has no notes."},
        {"conductor.mid",
         "mid = MidiFile(type=1); c = MidiTrack(); mid.tracks.append(c)\n"
         "c.append(MetaMessage('set_tempo', tempo=400000, time=960))",
         "conductor.mid has no notes."},
        {"long.mid",
         "mid = MidiFile(type=0, ticks_per_beat=480); t = MidiTrack(); mid.tracks.append(t)\n"
         "t.append(Message('note_on', note=60, velocity=90, time=0))\n"
         "for i in range(27):\n"
         "    t.append(Message('control_change', control=7, value=100, time=128000))\n"
         "t.append(Message('note_off', note=60, velocity=0, time=480))",
         "long.mid is longer than an hour."},
    };
    for (const auto& c : cases) {
        const fs::path file = *c.program ? folder / c.name : text;
        if (*c.program) {
            ASSERT_TRUE(MIDITestSupport::mido(file, c.program)) << c.name;
        }
        const auto bytes = bytesOf(TestSupport::readFile(file));
        EXPECT_EQ(sentenceOf<BakeError>([&] { MIDIRenderer::plan(bytes, c.name); }), c.sentence);
    }
}

TEST(MIDIFileReader, RMIDIsReadFromItsDataChunk) {
    // In oneSecond the delta time 87 40 is 7 × 128 + 64 = 960 ticks, two beats, which makes the
    // second.
    const std::string song = smf(0, 1, 480, {oneSecond});
    std::string body = "RMID";
    // A chunk ahead of the data, so the reader has to step over it by its size to find the song.
    body += "LIST" + std::string("\x04\x00\x00\x00INFO", 8);
    body += "data";
    const auto size = static_cast<std::uint32_t>(song.size());
    // RIFF sizes are stored lowest byte first, the reverse of u32. The song is 14 + 8 + 13 = 35
    // bytes, so the upper bytes are zero.
    body += {static_cast<char>(size), static_cast<char>(size >> 8), static_cast<char>(size >> 16), '\0'};
    body += song;
    std::string riff = "RIFF";
    const auto total = static_cast<std::uint32_t>(body.size());
    riff += {static_cast<char>(total), static_cast<char>(total >> 8), static_cast<char>(total >> 16), '\0'};
    riff += body;
    const MIDIRenderer::Plan made = MIDIRenderer::plan(bytesOf(riff), "song.rmi");
    EXPECT_DOUBLE_EQ(made.seconds, 2.5);

    // A data chunk claiming more than is there.
    std::string cut = riff.substr(0, riff.size() - 3);
    EXPECT_EQ(sentenceOf<BakeError>([&] { MIDIRenderer::plan(bytesOf(cut), "cut.rmi"); }),
              "cut.rmi isn't a readable MIDI file.");
    // A RIFF file of another form type is not unwrapped.
    EXPECT_FALSE(MIDIFile::unwrapRMID(bytesOf(std::string("RIFF\x04\x00\x00\x00WAVE", 12))).has_value());
}

TEST(MIDIFileReader, MalformedFilesAreRefused) {
    // Each entry breaks one rule. The first keeps 30 of 35 bytes, so the track has 8 of the 13 it
    // claims. A delta time may take four bytes at most. A data byte where a status belongs needs
    // an earlier channel status, and a meta event doesn't supply one. In 0xE928 the high byte is
    // -23, which is not a frame rate the format knows.
    const struct {
        const char* name;
        std::string bytes;
    } refused[] = {
        {"a track chunk running past the end", smf(0, 1, 480, {oneSecond}).substr(0, 30)},
        {"a header longer than the file", "MThd" + u32(0xFFFFFFF0) + std::string(6, '\0')},
        {"a five-byte delta time", smf(0, 1, 480, {std::string("\x81\x81\x81\x81\x01\x90\x3C\x40", 8)})},
        {"running status before any status byte",
         smf(0, 1, 480, {std::string("\x00\x3C\x40\x00\xFF\x2F\x00", 7)})},
        {"running status after only a meta event",
         smf(0, 1, 480, {std::string("\x00\xFF\x51\x03\x07\xA1\x20\x00\x3C\x40", 10)})},
        {"a note cut short by its chunk", smf(0, 1, 480, {std::string("\x00\x90\x3C", 3)})},
        {"a meta event longer than its chunk", smf(0, 1, 480, {std::string("\x00\xFF\x01\x7F\x41", 5)})},
        {"a tempo of two bytes", smf(0, 1, 480, {std::string("\x00\xFF\x51\x02\x07\xA1", 6)})},
        {"a tempo of zero", smf(0, 1, 480, {std::string("\x00\xFF\x51\x03\x00\x00\x00", 7)})},
        {"a system real-time byte", smf(0, 1, 480, {std::string("\x00\xF8\x00\xFF\x2F\x00", 6)})},
        {"division zero", smf(0, 1, 0, {oneSecond})},
        {"SMPTE at 23 frames a second", smf(0, 1, 0xE928, {oneSecond})},
        {"format 3", smf(3, 1, 480, {oneSecond})},
        {"no header", "MTrk" + u32(4) + std::string("\x00\xFF\x2F\x00", 4)},
    };
    for (const auto& c : refused)
        EXPECT_FALSE(MIDIFile::read(bytesOf(c.bytes)).has_value()) << c.name;

    // The header's count isn't trusted either way: the tracks present are read.
    for (int claimed : {0, 5, 65535}) {
        const auto song = MIDIFile::read(bytesOf(smf(1, claimed, 480, {oneSecond, oneSecond})));
        ASSERT_TRUE(song.has_value()) << claimed;
        EXPECT_EQ(song->trackSeconds.size(), 2u) << claimed;
    }
    // Running status carries over a meta event once a channel status was seen.
    const auto carried = MIDIFile::read(
        bytesOf(smf(0, 1, 480, {std::string("\x00\x90\x3C\x40\x00\xFF\x01\x01x\x87\x40\x3C\x00", 13)})));
    // After the text event, 87 40 3C 00 is a note-on of velocity 0 under the earlier 0x90, 960
    // ticks later, so the length is 1 second. The track has no end-of-track event; the end of its
    // chunk serves.
    ASSERT_TRUE(carried.has_value());
    EXPECT_DOUBLE_EQ(carried->longest(), 1);
}

TEST(MIDIFileReader, EventCountIsBounded) {
    // Two-byte events under running status: the cheapest a file can make them.
    const std::uint64_t count = MIDIFile::maxEvents + 1;
    // A program change takes one data byte, so once its status is given, a zero delta time and a
    // data byte make a whole event.
    std::string track = std::string("\x00\xC0\x01", 3);
    track.reserve(count * 2 + 8);
    // Starts at 1 because the line that creates the track already holds the first event.
    for (std::uint64_t i = 1; i < count; ++i)
        track += std::string("\x00\x01", 2);
    EXPECT_FALSE(MIDIFile::read(bytesOf(smf(0, 1, 480, {track}))).has_value());
    // Dropping the last two bytes removes one event and leaves exactly maxEvents, the largest
    // count accepted. The track has no notes, which read allows; it is plan that refuses a silent
    // song.
    track.resize(track.size() - 2);
    EXPECT_TRUE(MIDIFile::read(bytesOf(smf(0, 1, 480, {track}))).has_value());
}

TEST(MIDIFileReader, TheSynthesizerGetsOneTrackInTimeOrder) {
    // Two tracks whose notes interleave; a 0xF7 escape is left out.
    const std::string first = std::string("\x00\x90\x3C\x40\x83\x60\x80\x3C\x00\x00\xFF\x2F\x00", 13);
    // Starts at 81 70 = 240 ticks and ends 83 60 = 480 ticks later, at 720, while the first
    // track's note runs from 0 to 480.
    const std::string second =
        std::string("\x81\x70\x91\x40\x40\x00\xF7\x01\x01\x83\x60\x81\x40\x00\x00\xFF\x2F\x00", 18);
    const auto song = MIDIFile::read(bytesOf(smf(1, 2, 480, {first, second})));
    ASSERT_TRUE(song.has_value());
    // The events fall at 0, 240, 480 and 720, so the delta times after the first are all 240, or
    // 81 70. The channels stay apart as 0x90 and 0x91 in the single track.
    const std::string expected = smf(0, 1, 480,
                                     {std::string("\x00\x90\x3C\x40\x81\x70\x91\x40\x40\x81\x70\x80\x3C\x00"
                                                  "\x81\x70\x81\x40\x00\x00\xFF\x2F\x00",
                                                  23)});
    EXPECT_EQ(std::string(song->playable.begin(), song->playable.end()), expected);
    // The lengths still describe the two source tracks, though the playable copy has one. At 960
    // ticks a second, 720 ticks are 0.75 seconds.
    EXPECT_EQ(song->trackSeconds.size(), 2u);
    EXPECT_DOUBLE_EQ(song->longest(), 0.75);

    // Two notes whose gap, once the text event between them is left out, needs more than four
    // bytes of delta time: the synthesizer's copy bridges it and reads back the same.
    const std::string gap =
        std::string("\x00\x90\x3C\x40\xFF\xFF\xFF\x7F\xFF\x01\x01x\xFF\xFF\xFF\x7F\x3C\x00", 18);
    // This song lasts for days, so it goes through read, which sets no limit on length; the
    // one-hour limit belongs to plan.
    const auto wide = MIDIFile::read(bytesOf(smf(0, 1, 480, {gap})));
    ASSERT_TRUE(wide.has_value());
    const auto again = MIDIFile::read(wide->playable);
    ASSERT_TRUE(again.has_value());
    // Copying the copy must change nothing, and whatever bridges the gap must not alter the time.
    EXPECT_EQ(again->playable, wide->playable);
    EXPECT_DOUBLE_EQ(again->longest(), wide->longest());
    // FF FF FF 7F is 0x0FFFFFFF ticks, the largest delta time four bytes can hold, and it occurs
    // twice.
    EXPECT_DOUBLE_EQ(wide->longest(), 2.0 * 0x0FFFFFFF / 960);
}

} // namespace

} // namespace MIDIFileTestsFile
