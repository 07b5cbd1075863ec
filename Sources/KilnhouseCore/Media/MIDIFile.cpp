#include "KilnhouseCore/Media/MIDIFile.h"

#include <algorithm>
#include <functional>
#include <string_view>

#include "Platform/ByteCursor.h"

namespace KilnhouseCore::MIDIFile {
namespace {

// Thrown inside the reader only; read() answers none.
struct Malformed {};

struct OnShort {
    [[noreturn]] void operator()() const { throw Malformed{}; }
};
using Cursor = Platform::ByteCursor<OnShort>;

constexpr std::uint32_t defaultTempo = 500000; // microseconds per quarter note: 120 beats a minute

// An event the synthesizer needs, pointing at its data in the file.
struct Kept {
    std::uint64_t tick;
    std::uint32_t at;     // offset of the data bytes (after the status, type or length)
    std::uint32_t length; // data bytes
    std::uint8_t status;  // a channel status, 0xF0 (system exclusive) or 0xFF (a tempo change)
};

struct TempoChange {
    std::uint64_t tick;
    std::uint32_t tempo;
};

struct Track {
    std::uint64_t end = 0;
    bool hasChannelEvents = false;
};

struct Division {
    bool smpte = false;
    std::uint32_t ticksPerQuarter = 0;
    int framesPerSecond = 0; // 29 stands for 29.97 (drop frame)
    std::uint32_t ticksPerFrame = 0;
};

bool isChunk(Bytes id, std::string_view name) {
    return std::equal(id.begin(), id.end(), name.begin(), name.end());
}

// At most four bytes, as the file format allows.
std::uint32_t variableLength(Cursor& cursor) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const std::uint8_t byte = cursor.u8();
        value = (value << 7) | (byte & 0x7F);
        if (!(byte & 0x80))
            return value;
    }
    throw Malformed{};
}

int channelDataBytes(std::uint8_t status) {
    const std::uint8_t kind = status & 0xF0;
    return kind == 0xC0 || kind == 0xD0 ? 1 : 2;
}

class Reader {
  public:
    explicit Reader(Bytes bytes) : bytes_(bytes) {}

    Song read() {
        Cursor file(bytes_);
        if (!isChunk(file.take(4), "MThd"))
            throw Malformed{};
        const std::uint32_t headerLength = file.u32be();
        if (headerLength < 6 || headerLength > file.remaining())
            throw Malformed{};
        const std::uint16_t format = file.u16be();
        file.skip(2); // the track count: every track present is read instead
        division_ = division(file.u16be());
        file.skip(headerLength - 6);
        if (format > 2)
            throw Malformed{};

        std::vector<Track> tracks;
        // A few stray bytes after the last chunk can't be a chunk; writers leave padding there.
        while (file.remaining() >= 8) {
            const Bytes id = file.take(4);
            const std::uint32_t length = file.u32be();
            if (length > file.remaining())
                throw Malformed{};
            const std::size_t begin = file.offset();
            file.skip(length);
            if (isChunk(id, "MTrk"))
                tracks.push_back(readTrack(begin, length));
        }

        Song song;
        song.format = format;
        const auto seconds = secondsOf();
        for (std::size_t i = 0; i < tracks.size(); ++i) {
            if (format == 1 && i == 0 && !tracks[i].hasChannelEvents)
                continue;
            song.trackSeconds.push_back(seconds(tracks[i].end));
        }
        std::uint64_t end = 0;
        for (const Track& track : tracks)
            end = std::max(end, track.end);
        song.playable = playable(end);
        return song;
    }

  private:
    static Division division(std::uint16_t value) {
        Division result;
        if (value & 0x8000) {
            result.smpte = true;
            result.framesPerSecond = -static_cast<std::int8_t>(value >> 8);
            result.ticksPerFrame = value & 0xFF;
            const int fps = result.framesPerSecond;
            if ((fps != 24 && fps != 25 && fps != 29 && fps != 30) || result.ticksPerFrame == 0)
                throw Malformed{};
        } else {
            result.ticksPerQuarter = value;
            if (value == 0)
                throw Malformed{};
        }
        return result;
    }

    Track readTrack(std::size_t begin, std::uint32_t length) {
        Cursor chunk(bytes_.subspan(begin, length));
        Track track;
        std::uint64_t tick = 0;
        std::uint8_t running = 0;
        while (!chunk.atEnd()) {
            tick += variableLength(chunk);
            if (tick > maxTicks || ++events_ > maxEvents)
                throw Malformed{};
            std::uint8_t status = chunk.peek();
            if (status & 0x80)
                chunk.skip(1);
            else if (running)
                status = running;
            else
                throw Malformed{};
            const auto at = [&] { return static_cast<std::uint32_t>(begin + chunk.offset()); };

            if (status < 0xF0) {
                // Running status carries on past meta and system-exclusive events, as players read it.
                running = status;
                const int count = channelDataBytes(status);
                kept_.push_back({tick, at(), static_cast<std::uint32_t>(count), status});
                chunk.skip(static_cast<std::uint64_t>(count));
                track.hasChannelEvents = true;
            } else if (status == 0xF0 || status == 0xF7) {
                const std::uint32_t size = variableLength(chunk);
                // An 0xF7 escape carries raw bytes the synthesizer can't take; it is left out.
                if (status == 0xF0 && size > 0)
                    kept_.push_back({tick, at(), size, status});
                chunk.skip(size);
            } else if (status == 0xFF) {
                const std::uint8_t type = chunk.u8();
                const std::uint32_t size = variableLength(chunk);
                const std::uint32_t data = at();
                const Bytes payload = chunk.take(size);
                if (type == 0x2F) {
                    track.end = tick;
                    return track;
                }
                if (type == 0x51) {
                    if (size != 3)
                        throw Malformed{};
                    const std::uint32_t tempo = (payload[0] << 16) | (payload[1] << 8) | payload[2];
                    if (tempo == 0)
                        throw Malformed{};
                    // Time code runs at a fixed rate; tempo changes don't apply to it.
                    if (!division_.smpte) {
                        tempos_.push_back({tick, tempo});
                        kept_.push_back({tick, data, 3, 0xFF});
                    }
                }
            } else {
                // System common and real-time messages have no place in a file.
                throw Malformed{};
            }
        }
        track.end = tick;
        return track;
    }

    // Seconds at a tick through the tempo map (tempo changes of every track, in time order).
    std::function<double(std::uint64_t)> secondsOf() {
        if (division_.smpte) {
            const Division d = division_;
            return [d](std::uint64_t tick) {
                const long double perSecond =
                    d.framesPerSecond == 29 ? 30000.0L / 1001.0L * d.ticksPerFrame
                                            : static_cast<long double>(d.framesPerSecond) * d.ticksPerFrame;
                return static_cast<double>(tick / perSecond);
            };
        }
        std::stable_sort(tempos_.begin(), tempos_.end(),
                         [](const TempoChange& a, const TempoChange& b) { return a.tick < b.tick; });
        // Microseconds times the division at each change, so every sum stays an exact integer.
        std::vector<unsigned __int128> before(tempos_.size());
        unsigned __int128 sum = 0;
        std::uint64_t lastTick = 0;
        std::uint32_t tempo = defaultTempo;
        for (std::size_t i = 0; i < tempos_.size(); ++i) {
            sum += static_cast<unsigned __int128>(tempos_[i].tick - lastTick) * tempo;
            before[i] = sum;
            lastTick = tempos_[i].tick;
            tempo = tempos_[i].tempo;
        }
        const long double scale = static_cast<long double>(division_.ticksPerQuarter) * 1e6L;
        return [this, before = std::move(before), scale](std::uint64_t tick) {
            const auto after =
                std::upper_bound(tempos_.begin(), tempos_.end(), tick,
                                 [](std::uint64_t t, const TempoChange& c) { return t < c.tick; });
            if (after == tempos_.begin())
                return static_cast<double>(static_cast<long double>(tick) * defaultTempo / scale);
            const std::size_t i = static_cast<std::size_t>(after - tempos_.begin()) - 1;
            const unsigned __int128 total =
                before[i] + static_cast<unsigned __int128>(tick - tempos_[i].tick) * tempos_[i].tempo;
            return static_cast<double>(static_cast<long double>(total) / scale);
        };
    }

    static void putVariableLength(std::vector<std::uint8_t>& out, std::uint32_t value) {
        std::uint8_t groups[5];
        int count = 0;
        do {
            groups[count++] = value & 0x7F;
            value >>= 7;
        } while (value);
        while (count > 1)
            out.push_back(groups[--count] | 0x80);
        out.push_back(groups[0]);
    }

    // A delta time as four bytes at most. Left-out events can leave a longer gap between the kept
    // ones; empty markers, which carry no sound, bridge it.
    static void putDelta(std::vector<std::uint8_t>& out, std::uint64_t delta) {
        constexpr std::uint64_t longest = 0x0FFFFFFF;
        for (; delta > longest; delta -= longest) {
            putVariableLength(out, static_cast<std::uint32_t>(longest));
            out.insert(out.end(), {0xFF, 0x06, 0x00});
        }
        putVariableLength(out, static_cast<std::uint32_t>(delta));
    }

    static void putU32(std::vector<std::uint8_t>& out, std::uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<std::uint8_t>(value >> shift));
    }

    std::vector<std::uint8_t> playable(std::uint64_t end) {
        // Tracks were read one after another, so a stable sort by time merges them in the order a
        // player takes simultaneous events: by track, then as written.
        std::stable_sort(kept_.begin(), kept_.end(),
                         [](const Kept& a, const Kept& b) { return a.tick < b.tick; });
        std::uint32_t division = division_.ticksPerQuarter;
        std::vector<std::uint8_t> body;
        body.reserve(kept_.size() * 4 + 16);
        if (division_.smpte) {
            // Ticks per second = division × 1,000,000 ÷ tempo; 29.97 frames a second is 30 × 1000/1001.
            const bool drop = division_.framesPerSecond == 29;
            division = (drop ? 30u : static_cast<std::uint32_t>(division_.framesPerSecond)) *
                       division_.ticksPerFrame;
            const std::uint32_t tempo = drop ? 1001000 : 1000000;
            body.insert(body.end(),
                        {0x00, 0xFF, 0x51, 0x03, static_cast<std::uint8_t>(tempo >> 16),
                         static_cast<std::uint8_t>(tempo >> 8), static_cast<std::uint8_t>(tempo)});
        }
        std::uint64_t last = 0;
        for (const Kept& event : kept_) {
            putDelta(body, event.tick - last);
            last = event.tick;
            const Bytes data = bytes_.subspan(event.at, event.length);
            body.push_back(event.status);
            if (event.status == 0xFF) {
                body.insert(body.end(), {0x51, 0x03});
            } else if (event.status == 0xF0) {
                putVariableLength(body, event.length);
            }
            body.insert(body.end(), data.begin(), data.end());
        }
        putDelta(body, end - last);
        body.insert(body.end(), {0xFF, 0x2F, 0x00});

        std::vector<std::uint8_t> out = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1};
        out.push_back(static_cast<std::uint8_t>(division >> 8));
        out.push_back(static_cast<std::uint8_t>(division));
        out.insert(out.end(), {'M', 'T', 'r', 'k'});
        putU32(out, static_cast<std::uint32_t>(body.size()));
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }

    Bytes bytes_;
    Division division_;
    std::uint64_t events_ = 0;
    std::vector<Kept> kept_;
    std::vector<TempoChange> tempos_;
};

} // namespace

double Song::longest() const {
    double result = 0;
    for (double seconds : trackSeconds)
        result = std::max(result, seconds);
    return result;
}

std::optional<Bytes> unwrapRMID(Bytes bytes) {
    if (bytes.size() < 4 || !isChunk(bytes.first(4), "RIFF"))
        return bytes;
    try {
        Cursor riff(bytes);
        riff.skip(8); // the RIFF size isn't trusted; the chunks are read to the end of the bytes
        if (!isChunk(riff.take(4), "RMID"))
            return std::nullopt;
        while (riff.remaining() >= 8) {
            const Bytes id = riff.take(4);
            const std::uint32_t length = riff.u32le();
            if (length > riff.remaining())
                return std::nullopt;
            const Bytes data = riff.take(length);
            if (isChunk(id, "data"))
                return data;
            // Chunks are padded to an even length.
            if (length % 2 && !riff.atEnd())
                riff.skip(1);
        }
    } catch (const Malformed&) {
    }
    return std::nullopt;
}

std::optional<Song> read(Bytes bytes) {
    if (bytes.size() > maxBytes)
        return std::nullopt;
    try {
        return Reader(bytes).read();
    } catch (const Malformed&) {
        return std::nullopt;
    }
}

} // namespace KilnhouseCore::MIDIFile
