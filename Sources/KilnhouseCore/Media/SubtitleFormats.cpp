/*
 * Reads four subtitle formats into cues, each through one entry function at the end of the file.
 * ebu() walks fixed-size binary blocks and gathers text until a block closes the subtitle, with
 * ebuText() decoding the bytes by the file's code table. lrc() collects time tags first and sorts
 * them, because a line's end depends on the tag that follows it. sbv() takes blocks of lines from
 * SubtitleText, and ttml() feeds XML events to a TTMLParser that holds one open paragraph at a
 * time. Times are in seconds throughout, and ebu() and ttml() throw where lrc() and sbv() skip
 * what they can't read.
 */
#include "KilnhouseCore/Media/SubtitleFormats.h"

#include <algorithm>
#include <array>
#include <iconv.h>
#include <optional>
#include <string>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Media/SubtitleText.h"
#include "Platform/Scalars.h"
#include "Platform/Text.h"
#include "Platform/UTF8.h"
#include "Platform/XMLEvents.h"

namespace KilnhouseCore::SubtitleFormats {
namespace {

using SubtitleText::number;
using SubtitleText::trimmed;

// ---- EBU STL ----

// Limits: one 1024-byte GSI block, then whole 128-byte TTI blocks; trailing bytes are ignored.
constexpr std::size_t gsiBytes = 1024;
constexpr std::size_t ttiBytes = 128;
// The 16 header bytes and the 112 text bytes add up to one whole 128-byte block.
constexpr std::size_t textFieldOffset = 16;
constexpr std::size_t textFieldBytes = 112;

// The character code table the GSI block names (bytes 12-13).
enum class CodeTable { latin, cyrillic, arabic, greek, hebrew, other };

// Needs at least 14 bytes, since substr throws when it starts past the end; ebu() checks the
// file's length before calling.
CodeTable codeTable(std::string_view gsi) {
    const std::string_view code = gsi.substr(12, 2);
    if (code == "00")
        return CodeTable::latin;
    if (code == "01")
        return CodeTable::cyrillic;
    if (code == "02")
        return CodeTable::arabic;
    if (code == "03")
        return CodeTable::greek;
    if (code == "04")
        return CodeTable::hebrew;
    return CodeTable::other;
}

// Table 00: ISO 6937 with the teletext additions, 0xA0-0xFF; 0 is unassigned. 0xC1-0xCF are the
// non-spacing accents, which stand before their letter.
constexpr std::array<char16_t, 96> latinHigh = {
    0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x0024, 0x00A5, 0x0023, 0x00A7, 0x00A4, 0x2018, 0x201C, 0x00AB,
    0x2190, 0x2191, 0x2192, 0x2193, 0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00D7, 0x00B5, 0x00B6, 0x00B7,
    0x00F7, 0x2019, 0x201D, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF, 0,      0x0300, 0x0301, 0x0302,
    0x0303, 0x0304, 0x0306, 0x0307, 0x0308, 0x0308, 0x030A, 0x0327, 0x0332, 0x030B, 0x0328, 0x030C,
    0x2015, 0x00B9, 0x00AE, 0x00A9, 0x2122, 0x266A, 0x00AC, 0x00A6, 0,      0,      0,      0,
    0x215B, 0x215C, 0x215D, 0x215E, 0x2126, 0x00C6, 0x0110, 0x00AA, 0x0126, 0,      0x0132, 0x013F,
    0x0141, 0x00D8, 0x0152, 0x00BA, 0x00DE, 0x0166, 0x014A, 0x0149, 0x0138, 0x00E6, 0x0111, 0x00F0,
    0x0127, 0x0131, 0x0133, 0x0140, 0x0142, 0x00F8, 0x0153, 0x00DF, 0x00FE, 0x0167, 0x014B, 0x00AD};

// Each table entry in this range is assigned (0xC1 gives index 33, U+0300), so ebuText() uses it
// without testing for 0.
bool isAccent(unsigned char byte) {
    return byte >= 0xC1 && byte <= 0xCF;
}

// The characters of an ISO 8859 part for every byte, through iconv; 0 where the part has none.
using ByteTable = std::array<char32_t, 256>;
// Converts each byte on its own. When iconv doesn't know the encoding the table stays all 0, and
// ebuText() then drops the characters. UTF-32LE is named with its byte order so that the four
// output bytes can be put together the same way on any machine.
ByteTable iconvTable(const char* encoding) {
    ByteTable table{};
    const iconv_t converter = ::iconv_open("UTF-32LE", encoding);
    if (converter == reinterpret_cast<iconv_t>(-1))
        return table;
    for (int byte = 0; byte < 256; ++byte) {
        char in = static_cast<char>(byte);
        unsigned char out[4] = {};
        char* inPointer = &in;
        char* outPointer = reinterpret_cast<char*>(out);
        std::size_t inLeft = 1, outLeft = sizeof out;
        ::iconv(converter, nullptr, nullptr, nullptr, nullptr);
        // A byte the encoding leaves unassigned makes iconv fail and keeps its 0; an entry is
        // stored only when exactly four bytes came out.
        if (::iconv(converter, &inPointer, &inLeft, &outPointer, &outLeft) != static_cast<std::size_t>(-1) &&
            outLeft == 0)
            table[byte] = out[0] | out[1] << 8 | out[2] << 16 | static_cast<char32_t>(out[3]) << 24;
    }
    ::iconv_close(converter);
    return table;
}

// All four tables are built on the first call and kept for the life of the program, so the
// returned reference stays valid. The default case gives Hebrew, so latin and other must be
// handled before calling, as ebuText() does.
const ByteTable& isoTable(CodeTable table) {
    static const ByteTable cyrillic = iconvTable("ISO-8859-5");
    static const ByteTable arabic = iconvTable("ISO-8859-6");
    static const ByteTable greek = iconvTable("ISO-8859-7");
    static const ByteTable hebrew = iconvTable("ISO-8859-8");
    switch (table) {
    case CodeTable::cyrillic:
        return cyrillic;
    case CodeTable::arabic:
        return arabic;
    case CodeTable::greek:
        return greek;
    default:
        return hebrew;
    }
}

// A text field: control codes go first (0x8A breaks the line; 0x8F fills; 0x00-0x1F and the
// formatting codes 0x80-0x85 carry no text), then the code table decides the characters.
std::string ebuText(std::string_view field, CodeTable table) {
    std::string text;
    bool accented = false;
    for (std::size_t i = 0; i < field.size(); ++i) {
        const auto byte = static_cast<unsigned char>(field[i]);
        // Tested before the code tables, as 0x8A would otherwise be treated as a character.
        if (byte == 0x8A) {
            text += '\n';
            continue;
        }
        if (byte == 0x8F || byte < 0x20 || (byte >= 0x80 && byte <= 0x85))
            continue;
        switch (table) {
        // With an unknown table the byte value itself becomes the code point: 0xE9 gives U+00E9.
        case CodeTable::other:
            Platform::appendUTF8(text, byte);
            break;
        case CodeTable::latin:
            // Bytes that match none of the branches here, such as 0x7F or 0x90, add nothing.
            if (byte < 0x7F) {
                text += static_cast<char>(byte);
            } else if (isAccent(byte)) {
                // The accent goes after its letter as a combining mark; composed below.
                const auto letter = i + 1 < field.size() ? static_cast<unsigned char>(field[i + 1]) : 0;
                // For 0xC2 0x65 this writes "e" and then U+0301. If no printable letter follows,
                // the accent is dropped and the next byte is handled in its own turn.
                if (letter > 0x20 && letter < 0x7F) {
                    text += static_cast<char>(letter);
                    Platform::appendUTF8(text, latinHigh[byte - 0xA0]);
                    accented = true;
                    // The letter is already written; without this step it would appear twice.
                    ++i;
                }
            } else if (byte >= 0xA0 && latinHigh[byte - 0xA0] != 0) {
                Platform::appendUTF8(text, latinHigh[byte - 0xA0]);
            }
            break;
        default:
            if (const char32_t scalar = isoTable(table)[byte])
                Platform::appendUTF8(text, scalar);
            break;
        }
    }
    // Composition is needed only when a letter and a combining mark were written as a pair.
    return accented ? Platform::composed(text) : text;
}

// ---- LRC ----

std::size_t digitRun(std::string_view text, std::size_t at) {
    // Gives 0 when `at` is at or past the end, so callers may ask about the position after a
    // separator without checking it first.
    std::size_t end = at;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9')
        ++end;
    return end - at;
}

// "[mm:ss]", "[mm:ss.xx]" or "[mm:ss:xx]" at `at`: its end and its minutes and seconds text.
struct TimeTag {
    // Index just past the closing bracket, where the caller goes on searching.
    std::size_t end = 0;
    // Both views point into the searched text and are valid only as long as it is.
    std::string_view minutes;
    // Includes the fraction and its separator as written, so "[01:12:34]" leaves "12:34" here.
    std::string_view seconds;
};

// The tag "<open>d{1,3}:d{1,2}(<sep>d{1,3})?<close>" at `at`, with the fraction separators allowed.
std::optional<TimeTag> tagAt(std::string_view text, std::size_t at, char open, char close,
                             std::string_view separators) {
    // `at` must lie inside the text; both callers pass a position that find() returned.
    if (text[at] != open)
        return std::nullopt;
    std::size_t p = at + 1;
    const std::size_t minutes = digitRun(text, p);
    // Metadata such as "[ar:Name]" fails here because no digit follows the bracket. The length is
    // tested before the colon is read.
    if (minutes < 1 || minutes > 3 || p + minutes >= text.size() || text[p + minutes] != ':')
        return std::nullopt;
    const std::size_t secondsStart = p + minutes + 1;
    p = secondsStart;
    const std::size_t whole = digitRun(text, p);
    if (whole < 1 || whole > 2)
        return std::nullopt;
    p += whole;
    // The fraction may be missing, but a separator without digits, as in "[01:02.]", refuses the
    // whole tag.
    if (p < text.size() && separators.find(text[p]) != std::string_view::npos) {
        const std::size_t fraction = digitRun(text, p + 1);
        if (fraction < 1 || fraction > 3)
            return std::nullopt;
        p += 1 + fraction;
    }
    if (p >= text.size() || text[p] != close)
        return std::nullopt;
    // For "[01:02.50]" at 0, the seconds start at 4 and p stops on the bracket at 9, giving end
    // 10, minutes "01" and seconds "02.50".
    return TimeTag{p + 1, text.substr(at + 1, minutes), text.substr(secondsStart, p - secondsStart)};
}

// The text without word-timing tags such as "<00:12.34>"; blanks around them stay.
std::string withoutWordTimes(std::string_view text) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t open = text.find('<', at);
        if (open == std::string_view::npos)
            break;
        if (const auto tag = tagAt(text, open, '<', '>', ".")) {
            out += text.substr(at, open - at);
            at = tag->end;
        } else {
            // Copies up to and including the "<", so other markup such as "<i>" survives and the
            // search moves on by at least one character.
            out += text.substr(at, open + 1 - at);
            at = open + 1;
        }
    }
    out += text.substr(std::min(at, text.size()));
    return out;
}

// The lines of a text split at every line-break character, as LRC files from any system use them.
template <class Body> void forEachLine(std::string_view text, Body body) {
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t breakLength = Platform::lineBreakCharacterLength(text, i);
        if (breakLength == 0) {
            ++i;
            continue;
        }
        body(text.substr(start, i - start));
        i += breakLength;
        start = i;
    }
    // The rest after the last break is passed on even when empty, so body must accept empty lines.
    body(text.substr(start));
}

// The text without its last character (a whole UTF-8 sequence); empty stays empty.
std::string_view withoutLastCharacter(std::string_view text) {
    if (text.empty())
        return text;
    // The second value serves as the index where the last character starts, which is also the
    // length to keep.
    return text.substr(0, Platform::scalarBefore(text, text.size()).second);
}

// ---- SBV ----

// "0:00:01.500": one to three colon-separated pieces, with no upper bound.
std::optional<double> clock(std::string_view text) {
    // colonSeconds() gives 0 seconds for text without any piece, such as an empty one; the count
    // tells that apart from a real zero. "0:01:02.5" gives (0 * 60 + 1) * 60 + 2.5 = 62.5.
    int pieces = 0;
    const auto value = SubtitleText::colonSeconds(text, pieces);
    if (!value || pieces == 0)
        return std::nullopt;
    return value;
}

// ---- TTML ----

// Limit: the engine's largest input.
constexpr std::size_t maxTTMLBytes = 512 * 1024 * 1024;
// Seconds a paragraph lasts when it has neither a readable end nor a readable duration.
constexpr double defaultDuration = 3;

// Compares elements without their prefix, so "tt:p" and "p" are both paragraphs; the prefix isn't
// checked against a namespace.
std::string_view localName(std::string_view name) {
    const std::size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Follows the paragraphs of a TTML document. Nesting inside a paragraph is a counter, so any depth
// costs nothing; a timed paragraph inside an open one replaces it.
class TTMLParser {
  public:
    // Filled as paragraphs close; ttml() moves it out after parsing.
    std::vector<Cue> cues;

    void start(std::string_view name, const Platform::XMLEvents::Attributes& attributes) {
        using Platform::XMLEvents::attribute;
        const std::string_view local = localName(name);
        if (local == "tt") {
            // Only a positive rate can divide a frame or tick count.
            if (const auto rate = attribute(attributes, "ttp:frameRate"); rate && positive(*rate))
                frameRate = *number(*rate);
            if (const auto rate = attribute(attributes, "ttp:tickRate"); rate && positive(*rate))
                tickRate = *number(*rate);
        }
        if (local == "p") {
            // A paragraph without a readable begin falls through: inside an open one it counts as
            // ordinary nesting, otherwise it is ignored.
            if (const auto begin = attribute(attributes, "begin"); begin && time(*begin)) {
                Paragraph paragraph{*time(*begin), {}, {}};
                if (const auto end = attribute(attributes, "end"))
                    paragraph.end = time(*end);
                if (const auto duration = attribute(attributes, "dur"))
                    paragraph.duration = time(*duration);
                current = paragraph;
                text.clear();
                depth = 0;
                // Returns before the counter goes up, so the paragraph's own closing tag arrives
                // at depth 0.
                return;
            }
        }
        if (!current)
            return;
        if (local == "br")
            text += '\n';
        // Line breaks are counted too, because their end event also lowers the counter. In a
        // paragraph holding a span with a br, depth goes 0, 1, 2, 1, 0 before the paragraph
        // closes.
        ++depth;
    }

    // Appends, since an XML parser may deliver one run of text in several pieces.
    void characters(std::string_view data) {
        if (current)
            text += data;
    }

    void end(std::string_view name) {
        if (!current)
            return;
        // A nested paragraph closes at a depth above 0 and so doesn't finish the outer one.
        if (localName(name) == "p" && depth == 0) {
            // An explicit end wins over a duration. With begin 10 and a duration of 2 the cue ends
            // at 12; with neither it ends at 13.
            const double finish = current->end        ? *current->end
                                  : current->duration ? current->begin + *current->duration
                                                      : current->begin + defaultDuration;
            std::string lines = SubtitleText::tidyLines(text);
            if (!lines.empty())
                cues.push_back({current->begin, finish, std::move(lines)});
            current.reset();
            text.clear();
            return;
        }
        // The counter is unsigned, so going below 0 would wrap to a huge value and the paragraph
        // would never close.
        if (depth > 0)
            --depth;
    }

    // Offset times ("1.5s", "200ms", "2h", "25f", "10000000t") and clock times ("00:00:01.5",
    // "00:00:01:12" with frames).
    std::optional<double> time(std::string_view expression) const {
        expression = trimmed(expression);
        static constexpr std::pair<std::string_view, double> metrics[] = {
            {"ms", 0.001}, {"h", 3600}, {"m", 60}, {"s", 1}};
        // A suffix whose remainder isn't a number is passed over and the next form is tried.
        // "200ms" gives 200 * 0.001 = 0.2 and "2h" gives 7200.
        for (const auto& [suffix, factor] : metrics)
            if (expression.ends_with(suffix))
                if (const auto value = number(expression.substr(0, expression.size() - suffix.size())))
                    return *value * factor;
        // Depends on the rate read from the root element: "25f" is 1 second at 25 frames and about
        // 0.83 at the default 30.
        if (expression.ends_with('f'))
            if (const auto value = number(expression.substr(0, expression.size() - 1)))
                return *value / frameRate;
        if (expression.ends_with('t'))
            if (const auto value = number(expression.substr(0, expression.size() - 1)))
                return *value / tickRate;

        std::optional<double> parts[4];
        std::size_t count = 0;
        std::size_t at = 0;
        // Splits at colons, skips empty pieces and stops after four, which is all that `parts` can
        // hold.
        while (at <= expression.size() && count < 4) {
            std::size_t colon = expression.find(':', at);
            if (colon == std::string_view::npos)
                colon = expression.size();
            if (colon > at)
                parts[count++] = number(expression.substr(at, colon - at));
            at = colon + 1;
        }
        if (count < 3 || !parts[0] || !parts[1] || !parts[2])
            return std::nullopt;
        // At 30 frames "00:00:01:12" gives 1 + 12 / 30 = 1.4. An unreadable fourth piece adds
        // nothing.
        const double frames = count == 4 && parts[3] ? *parts[3] / frameRate : 0;
        return *parts[0] * 3600 + *parts[1] * 60 + *parts[2] + frames;
    }

  private:
    struct Paragraph {
        double begin = 0;
        // Empty when the attribute is missing or its time can't be read; both cases are treated
        // alike when the cue's end is chosen.
        std::optional<double> end;
        std::optional<double> duration;
    };

    static bool positive(std::string_view text) {
        const auto value = number(text);
        return value && *value > 0;
    }

    // The rates start with the values used when the root element gives none, and stay above 0
    // because they are divisors.
    double frameRate = 30;
    double tickRate = 10000000;
    // Set only between a timed paragraph's start and its end; text and nested elements count only
    // while it is set.
    std::optional<Paragraph> current;
    std::string text;
    std::size_t depth = 0;
};

} // namespace

std::vector<Cue> ebu(std::string_view bytes, std::string_view name) {
    // Also makes the later fixed offsets into the header valid and guarantees at least one block
    // for the loop.
    if (bytes.size() < gsiBytes + ttiBytes)
        throw BakeError::document(std::string(name) + " is too short to be EBU subtitles.");
    const std::string formatCode = Platform::lossyUTF8(bytes.substr(3, 8));
    // The rate turns the frame byte of each timecode into seconds; a format code other than these
    // two is read at 25.
    const double rate = formatCode.starts_with("STL30") ? 30 : formatCode.starts_with("STL24") ? 24 : 25;
    const CodeTable table = codeTable(bytes.substr(0, gsiBytes));
    // Four binary bytes hold hours, minutes, seconds and frames: 1, 2, 3, 12 at 25 frames gives
    // 3600 + 120 + 3 + 0.48 = 3723.48. The unsigned cast keeps bytes from 0x80 up from turning
    // negative.
    const auto timecode = [rate](std::string_view field) {
        const auto at = [&](std::size_t i) {
            return static_cast<double>(static_cast<unsigned char>(field[i]));
        };
        return at(0) * 3600 + at(1) * 60 + at(2) + at(3) / rate;
    };

    std::vector<Cue> cues;
    std::optional<Cue> pending;
    // The offset grows only after a whole block was found to fit, so it never passes the size and
    // the unsigned subtraction can't wrap.
    for (std::size_t offset = gsiBytes; ttiBytes <= bytes.size() - offset; offset += ttiBytes) {
        const std::string_view block = bytes.substr(offset, ttiBytes);
        if (block[15] != 0)
            continue; // a comment block
        // The times come from the subtitle's first block; the blocks that extend it add only text.
        if (!pending)
            pending = Cue{timecode(block.substr(5, 4)), timecode(block.substr(9, 4)), {}};
        pending->text += ebuText(block.substr(textFieldOffset, textFieldBytes), table);
        // Any value but 0xFF means that more blocks of the same subtitle follow.
        if (static_cast<unsigned char>(block[3]) != 0xFF)
            continue;
        std::string text = SubtitleText::tidyLines(pending->text);
        // Subtitles without text, or whose end isn't after their start, give no cue.
        if (!text.empty() && pending->end > pending->start)
            cues.push_back({pending->start, pending->end, std::move(text)});
        pending.reset();
    }
    if (cues.empty())
        throw BakeError::document(std::string(name) + " has no subtitle text.");
    return cues;
}

std::vector<Cue> lrc(std::string_view text) {
    struct Entry {
        double time;
        std::string text;
    };
    std::vector<Entry> entries;
    double offset = 0;
    std::vector<TimeTag> tags;
    forEachLine(text, [&](std::string_view rawLine) {
        const std::string_view line = trimmed(rawLine);
        // The prefix is eight characters long; substr shortens itself on shorter lines, which then
        // simply don't match.
        if (Platform::asciiLowercased(line.substr(0, 8)) == "[offset:") {
            // "[offset:+500]" in milliseconds; a later offset applies from its line on.
            if (const auto value = number(trimmed(withoutLastCharacter(line.substr(8))))) {
                // Kept in seconds and subtracted below, so a positive offset shows lines earlier.
                offset = *value / 1000;
                return;
            }
        }
        tags.clear();
        // Collects every tag in the line, because a repeated lyric may carry several:
        // "[00:10][00:50]Chorus" makes two entries with the same text.
        for (std::size_t at = line.find('['); at != std::string_view::npos; at = line.find('[', at)) {
            if (const auto tag = tagAt(line, at, '[', ']', ".:")) {
                tags.push_back(*tag);
                at = tag->end;
            } else {
                ++at;
            }
        }
        if (tags.empty())
            return;
        const std::string lyric = withoutWordTimes(trimmed(line.substr(tags.back().end)));
        for (const TimeTag& tag : tags) {
            std::string seconds(tag.seconds);
            std::ranges::replace(seconds, ':', '.');
            // tagAt() has already checked the digits, so both numbers are there. "[01:12:34]" with
            // an offset of 0.5 gives 60 + 12.34 - 0.5 = 71.84.
            const double time = *number(tag.minutes) * 60 + *number(seconds) - offset;
            // An offset can push a time below zero; it is held at 0, as negative times can't be
            // written.
            entries.push_back({std::max(time, 0.0), lyric});
        }
    });

    // Repeated tags put times out of order in the file. The stable sort keeps lines with equal
    // times in file order.
    std::ranges::stable_sort(entries, {}, &Entry::time);
    std::vector<Cue> cues;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // An entry without text gives no cue but stays in the list, where its time has already
        // limited the line before it.
        if (entries[i].text.empty())
            continue;
        const double start = entries[i].time;
        // A line shows until the next tag (a tag without text ends it too), briefly at least and
        // not for ever.
        const double next = i + 1 < entries.size() ? entries[i + 1].time : start + 4;
        // A line starting at 10 ends at 12 if the next tag is at 12, at 10.5 if it is at 10.2, at
        // 18 if it is at 30, and at 14 if none follows. Moving the text is fine, as later steps
        // read only the times of later entries and their own text.
        cues.push_back({start, std::max(start + 0.5, std::min(start + 8, next)), std::move(entries[i].text)});
    }
    return cues;
}

std::vector<Cue> sbv(std::string_view text) {
    std::vector<Cue> cues;
    SubtitleText::forEachBlock(text, [&](const std::vector<std::string_view>& lines) {
        // A block needs its timing line and at least one line of text.
        if (lines.size() < 2)
            return;
        std::string_view pieces[2];
        std::size_t count = 0;
        const std::string_view timing = lines.front();
        std::size_t at = 0;
        while (at <= timing.size()) {
            std::size_t comma = timing.find(',', at);
            if (comma == std::string_view::npos)
                comma = timing.size();
            if (comma > at) {
                // A third piece makes the timing line unreadable and skips the block. As commas
                // part the two times, fractions here need a dot.
                if (count == 2)
                    return;
                pieces[count++] = timing.substr(at, comma - at);
            }
            at = comma + 1;
        }
        if (count != 2)
            return;
        const auto start = clock(pieces[0]);
        const auto end = clock(pieces[1]);
        if (!start || !end)
            return;
        // Text starts at the second line. The order of the two times isn't checked, so the end may
        // lie before the start.
        cues.push_back({*start, *end, SubtitleText::joinedLines(lines, 1)});
    });
    return cues;
}

std::vector<Cue> ttml(std::string_view bytes, std::string_view name) {
    // The handlers hold a reference to this parser, so it must live until parsing is done.
    TTMLParser parser;
    Platform::XMLEvents::Handlers handlers;
    handlers.onStart = [&](std::string_view element, const Platform::XMLEvents::Attributes& attributes) {
        parser.start(element, attributes);
    };
    handlers.onEnd = [&](std::string_view element) { parser.end(element); };
    handlers.onText = [&](std::string_view data) { parser.characters(data); };
    handlers.includeCDATA = false;
    // On a failed parse the cues gathered so far are discarded with the parser.
    if (!Platform::XMLEvents::parse(bytes, handlers, maxTTMLBytes))
        throw BakeError::document(std::string(name) + " isn't valid TTML.");
    // A member of a local object isn't moved on return by itself; without std::move the whole list
    // would be copied. The list may be empty, which isn't an error here.
    return std::move(parser.cues);
}

} // namespace KilnhouseCore::SubtitleFormats
