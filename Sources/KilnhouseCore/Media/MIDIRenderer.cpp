/*
 * Plays a MIDI file through FluidSynth faster than real time and stores the sound as a float WAV.
 * Control runs from convert to render, which loads the instrument bank, has plan check and measure
 * the file, and only then pulls audio block by block. The length is fixed before the first sample
 * exists, so the WAV header is written once with final sizes. For other formats the WAV is a
 * scratch file handed on to MediaConverter. The only state shared between calls is the bank
 * override, guarded by a mutex, and the one-time log setup.
 */
#include "KilnhouseCore/Media/MIDIRenderer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <fluidsynth.h>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Media/MIDIFile.h"
#include "KilnhouseCore/Media/MediaConverter.h"
#include "Platform/FileSystem.h"
#include "Platform/NewFile.h"

namespace KilnhouseCore::MIDIRenderer {
namespace fs = std::filesystem;
namespace {

const fs::path debianDefaultBank = "/usr/share/sounds/sf2/default-GM.sf2";
const fs::path fluidBank = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

std::mutex bankLock;
std::optional<fs::path> bankOverride;

// The synthesizer writes its complaints to standard error; the sentences here say what matters.
void silenceSynthesizerLog() {
    // FluidSynth's log functions belong to the whole process, so one pass is enough; call_once
    // also makes concurrent renders wait until it is complete.
    static std::once_flag once;
    std::call_once(once, [] {
        for (int level = FLUID_PANIC; level < LAST_LOG_LEVEL; ++level)
            fluid_set_log_function(level, nullptr, nullptr);
    });
}

// These deleters let unique_ptr own the C handles. render declares settings, synth and player in
// that order, so they are destroyed in reverse; each handle depends on the one before it.
struct SettingsFree {
    void operator()(fluid_settings_t* settings) const { delete_fluid_settings(settings); }
};
struct SynthFree {
    void operator()(fluid_synth_t* synth) const { delete_fluid_synth(synth); }
};
struct PlayerFree {
    // A render that throws midway leaves the player running, so it is stopped before it is
    // deleted.
    void operator()(fluid_player_t* player) const {
        fluid_player_stop(player);
        delete_fluid_player(player);
    }
};

// WAV numbers are little-endian, whatever the host's byte order: 44100 (0xAC44) is written as 44
// AC.
void putU16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}
void putU32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// A RIFF header for IEEE float samples: format 3 needs the extended "fmt " chunk and a "fact" chunk
// holding the frame count.
std::string floatWAVHeader(std::int64_t frames) {
    const std::uint32_t blockAlign = channels * sizeof(float);
    // The size fields hold 32 bits. The longest plan, 3601.5 s, is 158,826,150 frames of 8 bytes,
    // or 1,270,609,200 bytes, which fits. Raising maxSeconds a lot would overflow here.
    const auto dataBytes = static_cast<std::uint32_t>(frames * blockAlign);
    std::string header = "RIFF";
    // Counts everything after this field: "WAVE", the fmt chunk, the fact chunk, the data chunk's
    // own 8-byte header and the samples, so 50 + dataBytes.
    putU32(header, 4 + (8 + 18) + (8 + 4) + 8 + dataBytes);
    header += "WAVEfmt ";
    // 18 is the basic 16 bytes plus the extension's 2-byte length, written as 0 at the end of the
    // chunk.
    putU32(header, 18);
    putU16(header, 3);
    putU16(header, channels);
    putU32(header, sampleRate);
    putU32(header, sampleRate * blockAlign);
    putU16(header, static_cast<std::uint16_t>(blockAlign));
    putU16(header, 32);
    putU16(header, 0);
    header += "fact";
    putU32(header, 4);
    putU32(header, static_cast<std::uint32_t>(frames));
    header += "data";
    putU32(header, dataBytes);
    return header;
}

} // namespace

// The override is copied out under the lock, so a concurrent setSoundBank can't change it
// mid-read. A dangling link or a failed lookup counts as absent and selects the FluidR3 path,
// which isn't checked here; a missing bank shows up when render loads it.
fs::path soundBank() {
    {
        std::lock_guard guard(bankLock);
        if (bankOverride)
            return *bankOverride;
    }
    std::error_code ec;
    return fs::exists(debianDefaultBank, ec) ? debianDefaultBank : fluidBank;
}

Plan plan(std::span<const std::uint8_t> bytes, std::string_view name) {
    const std::string file(name);
    const auto unreadable = [&] { return BakeError::media(file + " isn't a readable MIDI file."); };
    const std::optional<MIDIFile::Bytes> smf = MIDIFile::unwrapRMID(bytes);
    if (!smf)
        throw unreadable();
    std::optional<MIDIFile::Song> song = MIDIFile::read(*smf);
    if (!song)
        throw unreadable();
    const double longest = song->longest();
    // Written as a negated comparison so that a NaN length is refused along with zero.
    if (song->trackSeconds.empty() || !(longest > 0))
        throw BakeError::media(file + " has no notes.");
    // The limit applies to the music alone: a piece of exactly 3600 s passes and becomes 3601.5 s
    // with its release.
    if (longest > maxSeconds)
        throw BakeError::media(file + " is longer than an hour.");
    Plan result;
    result.seconds = longest + 1.5;
    // The cast drops any partial frame. A 2 s piece becomes 3.5 s, or 154,350 frames.
    result.frames = static_cast<std::int64_t>(sampleRate * result.seconds);
    result.playable = std::move(song->playable);
    return result;
}

// The output is created only after the bank, the MIDI file and the player have all been accepted,
// so a failure in any of those steps happens before there is anything to write.
double render(const fs::path& path, const fs::path& output, BakeJob* job) {
    const std::string name = path.filename().string();
    silenceSynthesizerLog();
    const auto unavailable = [] { return BakeError::media("Audio isn't available."); };

    std::unique_ptr<fluid_settings_t, SettingsFree> settings(new_fluid_settings());
    if (!settings)
        throw unavailable();
    fluid_settings_setnum(settings.get(), "synth.sample-rate", sampleRate);
    // FluidSynth counts stereo pairs here, so 1 gives the left and right buffers used below.
    fluid_settings_setint(settings.get(), "synth.audio-channels", 1);
    // Locked memory keeps live playback from stalling on paging; an offline render has no deadline
    // to miss.
    fluid_settings_setint(settings.get(), "synth.lock-memory", 0);
    // Only the instruments a piece plays are read from the bank: the same sound from a fraction of
    // the time and memory of loading all of it.
    fluid_settings_setint(settings.get(), "synth.dynamic-sample-loading", 1);
    // The player's clock advances with the samples rendered instead of the system timer, so tempo
    // stays right however fast the loop runs. It must be set before the player is created.
    fluid_settings_setstr(settings.get(), "player.timing-source", "sample");
    std::unique_ptr<fluid_synth_t, SynthFree> synth(new_fluid_synth(settings.get()));
    if (!synth)
        throw unavailable();
    if (fluid_synth_sfload(synth.get(), soundBank().c_str(), 1) == FLUID_FAILED)
        throw BakeError::media("The built-in instrument sounds couldn't be loaded.");

    const std::optional<std::string> bytes = Platform::regularFileBytes(path, MIDIFile::maxBytes);
    if (!bytes)
        throw BakeError::media(name + " isn't a readable MIDI file.");
    const Plan song = plan({reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()}, name);

    std::unique_ptr<fluid_player_t, PlayerFree> player(new_fluid_player(synth.get()));
    if (!player)
        throw unavailable();
    // The player gets the rewritten song from plan, not the bytes read from disk.
    if (fluid_player_add_mem(player.get(), song.playable.data(), song.playable.size()) != FLUID_OK ||
        fluid_player_play(player.get()) != FLUID_OK)
        throw unavailable();

    Platform::NewFile file(output);
    file.write(floatWAVHeader(song.frames));
    std::vector<float> left(blockFrames), right(blockFrames),
        frames(static_cast<std::size_t>(blockFrames) * 2);
    std::int64_t done = 0;
    // The last block is cut to what remains: 154,350 frames take 37 full blocks and one of 2,798.
    while (done < song.frames) {
        if (job && job->isCancelled())
            throw BakeError::cancelled();
        const int count = static_cast<int>(std::min<std::int64_t>(song.frames - done, blockFrames));
        // Each call renders exactly the frames asked for or fails; a failure never loops.
        if (fluid_synth_write_float(synth.get(), count, left.data(), 0, 1, right.data(), 0, 1) != FLUID_OK)
            throw BakeError::media(name + " couldn't be played.");
        // The synthesizer fills one buffer per side, while WAV wants left and right alternating.
        for (int i = 0; i < count; ++i) {
            frames[2 * i] = left[i];
            frames[2 * i + 1] = right[i];
        }
        file.write({reinterpret_cast<const char*>(frames.data()),
                    static_cast<std::size_t>(count) * 2 * sizeof(float)});
        done += count;
        if (job)
            job->report(static_cast<double>(done) / static_cast<double>(song.frames) * renderShare);
    }
    // Reached only when every planned frame is written; an exception above skips it.
    file.finish();
    return song.seconds;
}

void convert(const SourceInfo& source, const fs::path& target, OutputFormat format,
             const ConversionContext& context) {
    if (format == OutputFormat::wav) {
        render(source.url, target, context.job.get());
        return;
    }
    const fs::path wav = context.scratch("midi.wav");
    const double seconds = render(source.url, wav, context.job.get());
    // The scratch WAV is described by hand from what render returned. Its duration, release
    // included, is what MediaConverter measures progress against.
    SourceInfo rendered(wav);
    rendered.family = FileFamily::audio;
    rendered.frameCount = 1;
    rendered.duration = seconds;
    rendered.hasAudio = true;
    MediaConverter::convert(rendered, target, format, context);
}

namespace testing {
// Takes effect at the next soundBank call; a render that has already loaded its bank keeps it.
void setSoundBank(std::optional<fs::path> bank) {
    std::lock_guard guard(bankLock);
    bankOverride = std::move(bank);
}
} // namespace testing

} // namespace KilnhouseCore::MIDIRenderer
