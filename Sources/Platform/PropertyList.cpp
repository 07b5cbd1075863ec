/*
 * Reads property lists in binary, XML and old text form and writes the binary and XML ones, with
 * the same begin, key, value and end calls on both sides. parse picks a reader from the first
 * bytes, which passes values to the sink as it meets them, so the sink may hold part of a list
 * when a Failure or TooDeep is thrown. A container arrives as a begin call, its contents and an
 * end call, with a key call before each dictionary value. The writers give up their bytes through
 * finish, once one top value is complete.
 */
#include "Platform/PropertyList.h"

#include "Platform/CivilDates.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

#include "Platform/Base64.h"
#include "Platform/ByteCursor.h"
#include "Platform/HexDigits.h"
#include "Platform/Scalars.h"
#include "Platform/UTF8.h"
#include "Platform/XMLEvents.h"
#include "Platform/XMLText.h"

namespace Platform::PropertyList {
namespace {

// Recursion in the readers is bounded by this, whatever a caller asks for.
constexpr std::size_t hardMaxDepth = 1024;
// About three million years either way: keeps the calendar arithmetic exact.
constexpr double maxDateSeconds = 1e14;
constexpr std::int64_t secondsPerDay = 86'400;
// 2001-01-01 counted in days from 1970-01-01.
constexpr std::int64_t referenceDay = 11'323;

[[noreturn]] void fail(const std::string& why) {
    throw Failure("Not a valid property list: " + why + ".");
}

// Spelled out instead of using <cctype>, so the answer depends neither on the locale nor on
// whether char is signed.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trimmedSpace(std::string_view text) {
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

std::size_t effectiveDepth(const Limits& limits) {
    return std::min(limits.maxDepth, hardMaxDepth);
}

// UTF-16 code units as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16Text(std::string_view bytes, bool littleEndian) {
    std::string out;
    out.reserve(bytes.size());
    // The casts to an unsigned byte come first; a signed char above 0x7F would otherwise spread
    // its sign bits over the other half of the unit.
    auto unit = [&](std::size_t i) -> char32_t {
        const auto first = static_cast<std::uint8_t>(bytes[i]);
        const auto second = static_cast<std::uint8_t>(bytes[i + 1]);
        return littleEndian ? (second << 8 | first) : (first << 8 | second);
    };
    const std::size_t units = bytes.size() / 2;
    for (std::size_t i = 0; i < units; ++i) {
        char32_t scalar = unit(2 * i);
        // A high surrogate joins the unit after it only if that one is a low surrogate. D83D DE00
        // gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600, and the extra step of i skips the half
        // already used.
        if (scalar >= 0xD800 && scalar <= 0xDBFF && i + 1 < units) {
            const char32_t low = unit(2 * i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                scalar = 0x10000 + ((scalar - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        // A joined pair is at least 0x10000 by now, so only a lone half is replaced here. The unit
        // after a lone high half is still read on its own in the next round.
        if (scalar >= 0xD800 && scalar <= 0xDFFF)
            scalar = 0xFFFD;
        appendUTF8(out, scalar);
    }
    if (bytes.size() % 2 != 0)
        appendUTF8(out, 0xFFFD);
    return out;
}

// A binary date is a raw double, so any bit pattern can turn up; NaN and infinity are refused here
// together with values past the limit.
double checkedDate(double seconds) {
    if (!std::isfinite(seconds) || std::fabs(seconds) > maxDateSeconds)
        fail("date out of range");
    return seconds;
}

// The XML form's date: a year, then optionally month, day, hour, minute and second, always with Z.
// Years take four digits, or more and a minus sign as written for dates far from now.
std::optional<double> parseDate(std::string_view text) {
    text = trimmedSpace(text);
    // The shortest date is a four-digit year and its Z, five characters.
    if (text.size() < 5 || text.back() != 'Z')
        return std::nullopt;
    text.remove_suffix(1);
    const bool negative = text.front() == '-';
    if (negative)
        text.remove_prefix(1);
    std::size_t yearDigits = 0;
    // The year takes nine digits at most, which keeps the seconds computed below far inside 64
    // bits. A tenth digit would then stand where a separator is expected, and the date is refused.
    while (yearDigits < text.size() && yearDigits < 9 && text[yearDigits] >= '0' && text[yearDigits] <= '9')
        ++yearDigits;
    if (yearDigits < 4)
        return std::nullopt;
    // The character at field - 1 stands before that field: '-' before month and day, 'T' before
    // the hour, ':' before minute and second.
    static constexpr std::string_view separators = "--T::";
    // Fields the text leaves out keep these values, so "2001Z" means midnight on 1 January 2001,
    // which is 0 seconds.
    std::array<std::int64_t, 6> fields = {0, 1, 1, 0, 0, 0};
    auto digits = [](std::string_view part, std::size_t count) -> std::optional<std::int64_t> {
        if (part.size() < count)
            return std::nullopt;
        std::int64_t value = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (part[i] < '0' || part[i] > '9')
                return std::nullopt;
            value = value * 10 + (part[i] - '0');
        }
        return value;
    };
    std::size_t at = 0;
    for (std::size_t field = 0; field < fields.size(); ++field) {
        if (field > 0) {
            // The text may stop only between fields. "2001-05Z" is complete, while "2001-05-Z"
            // goes on to ask for two digits of a day and fails.
            if (at == text.size())
                break;
            if (text[at] != separators[field - 1])
                return std::nullopt;
            ++at;
        }
        const std::size_t width = field == 0 ? yearDigits : 2;
        const auto value = digits(text.substr(at), width);
        if (!value)
            return std::nullopt;
        fields[field] = *value;
        at += width;
    }
    if (at != text.size())
        return std::nullopt;
    const auto [year, month, day, hour, minute, second] = fields;
    // The fields hold digits only, so none can be negative and the hour, minute and second need
    // just an upper bound. Second 60 admits a leap second and counts as the first second of the
    // next minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    const std::int64_t days =
        daysFromCivil(negative ? -year : year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // 2001-01-02T01:00:00Z is one day past the reference day plus an hour: 86,400 + 3,600 =
    // 90,000.
    const auto seconds =
        static_cast<double>((days - referenceDay) * secondsPerDay + hour * 3600 + minute * 60 + second);
    if (std::fabs(seconds) > maxDateSeconds)
        return std::nullopt;
    return seconds;
}

// An optional sign and decimal or 0x hexadecimal digits, within -2^63 to 2^64 - 1.
std::optional<Integer> parseInteger(std::string_view text) {
    text = trimmedSpace(text);
    Integer result;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        result.negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    // A bare "0x" is too short to count as a prefix; it is read as decimal, stops at the x and is
    // refused.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty())
        return std::nullopt;
    // For an unsigned target from_chars accepts no sign, so a second one, as in "--5", fails here,
    // as does a magnitude past 2^64 - 1. Comparing the end refuses trailing characters.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), result.magnitude, base);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    // A magnitude of exactly 2^63 is still allowed with a minus, being the lowest signed 64-bit
    // value.
    if (result.negative && result.magnitude > (std::uint64_t{1} << 63))
        return std::nullopt;
    // "-0" becomes plain 0, so zero has a single representation.
    if (result.magnitude == 0)
        result.negative = false;
    return result;
}

// C's strtod forms without hexadecimal: digits, exponents, "inf", "infinity" and "nan", any sign.
std::optional<double> parseReal(std::string_view text) {
    text = trimmedSpace(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // from_chars takes a minus of its own for floating point, so without this test "--1" would be
    // read as 1.
    if (text.empty() || text.front() == '-' || text.front() == '+')
        return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (end != text.data() + text.size())
        return std::nullopt;
    // from_chars leaves value untouched when the number is out of range, without telling which
    // way; strtod does tell: 1e400 becomes infinity and 1e-400 becomes 0.
    if (error == std::errc::result_out_of_range)
        value = std::strtod(std::string(text).c_str(), nullptr);
    else if (error != std::errc())
        return std::nullopt;
    return negative ? -value : value;
}

// ---- Binary form ----

// What a cursor over the list fails with when a read would run past its bytes.
struct Fails {
    const char* why;
    [[noreturn]] void operator()() const { fail(why); }
};
using Cursor = ByteCursor<Fails>;
constexpr Fails tooShort{"binary list too short"};
constexpr Fails pastRegion{"object runs past its region"};

// Walks the object graph from the top object and turns references into nested sink calls. Objects
// are read through objects_, which ends where the offset table begins, so no object can take in
// bytes of the table or the trailer. Objects may be shared, so the count of objects doesn't bound
// the work: spend limits the expansion, onPath_ catches cycles and maxDepth_ bounds the recursion.
class BinaryReader {
  public:
    // Both budgets grow with the input. A list of 100 bytes may yield 100 values and 800 +
    // 1,048,576 bytes of payload; the constant part leaves room for small lists that repeat a long
    // string.
    BinaryReader(std::string_view bytes, Sink& sink, std::size_t maxDepth)
        : file_(bytes, tooShort), objects_(std::string_view(), pastRegion), sink_(sink), maxDepth_(maxDepth),
          maxValues_(bytes.size()), maxPayload_(8 * bytes.size() + (1 << 20)) {}

    void run() {
        // The smallest list has the 8-byte header, one byte of object, one byte of offset table
        // and the 32-byte trailer.
        file_.require(0, 8 + 1 + 1 + 32);
        const std::size_t trailer = file_.size() - 32;
        // The first six bytes of the trailer are not looked at. Then come the two widths and three
        // eight-byte big-endian numbers: object count, top object and table offset.
        offsetSize_ = file_.u8At(trailer + 6);
        refSize_ = file_.u8At(trailer + 7);
        objectCount_ = file_.beAt(trailer + 8, 8);
        const std::uint64_t top = file_.beAt(trailer + 16, 8);
        tableOffset_ = file_.beAt(trailer + 24, 8);
        if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8)
            fail("bad integer sizes in the trailer");
        // The table can start at 9 at the earliest, after the header and at least one byte of
        // object, and must start before the trailer. The subtraction in the next check relies on
        // this.
        if (tableOffset_ < 9 || tableOffset_ >= trailer)
            fail("offset table out of bounds");
        // Checked before anything is allocated for the objects.
        if (objectCount_ == 0 || objectCount_ > (trailer - tableOffset_) / offsetSize_)
            fail("object count larger than the offset table");
        if (top >= objectCount_)
            fail("top object out of range");
        // Objects lie between the header and the offset table.
        objects_ = Cursor(file_.bytes().first(static_cast<std::size_t>(tableOffset_)), pastRegion);
        // One flag for each object, allocated only now that the count is known to fit the table.
        onPath_.assign(static_cast<std::size_t>(objectCount_), false);
        object(top, 0);
    }

  private:
    // The object number must be below objectCount_, which run checks for the top object and
    // reference for the others; the count was checked against the table's length, so the product
    // stays inside it. With the table at 100 and two-byte offsets, object 3 has its offset at 106.
    std::uint64_t offsetOf(std::uint64_t object) const {
        const std::uint64_t offset = file_.beAt(tableOffset_ + object * offsetSize_, offsetSize_);
        if (offset < 8 || offset >= tableOffset_)
            fail("object offset out of range");
        return offset;
    }

    // The check comes before the number is used as an index, both into the offset table and into
    // onPath_.
    std::uint64_t reference(std::uint64_t at) const {
        const std::uint64_t ref = objects_.beAt(at, refSize_);
        if (ref >= objectCount_)
            fail("object reference out of range");
        return ref;
    }

    // The element count of a marker: its low nibble, or an integer object after it when that is 15.
    std::uint64_t count(std::uint64_t& at, std::uint8_t low) const {
        if (low != 0x0F)
            return low;
        // The integer object may be 1, 2, 4 or 8 bytes wide, and at is moved past it so that the
        // caller goes on at the contents. In 5F 10 14 the nibble is 15, the marker 0x10 means one
        // byte, and the count is 20.
        const std::uint8_t marker = objects_.u8At(at);
        if ((marker & 0xF0) != 0x10 || (marker & 0x0F) > 3)
            fail("bad count");
        const std::size_t width = std::size_t{1} << (marker & 0x0F);
        const std::uint64_t value = objects_.beAt(at + 1, width);
        at += 1 + width;
        return value;
    }

    // Charged on every visit, so a shared object is paid for again each time it is reached.
    // Without the budgets, 30 arrays that each refer twice to the next would expand to 2^30 leaves
    // from a few hundred bytes. Callers check the payload against the region first, so one charge
    // can't exceed the size of the list.
    void spend(std::uint64_t payload) {
        if (++values_ > maxValues_)
            fail("shared objects expand too far");
        payload_ += payload;
        if (payload_ > maxPayload_)
            fail("shared objects expand too far");
    }

    // A string object's text (ASCII or UTF-16), for values and dictionary keys.
    std::optional<std::string> text(std::uint8_t marker, std::uint64_t at) {
        // Other kinds of object give nothing: object then goes on to its own switch, while
        // dictionary refuses the key.
        const auto high = marker >> 4;
        if (high != 0x5 && high != 0x6)
            return std::nullopt;
        const std::uint64_t n = count(at, marker & 0x0F);
        if (high == 0x5) {
            const std::string_view ascii = objects_.textAt(at, n);
            spend(n);
            if (std::any_of(ascii.begin(), ascii.end(),
                            [](char c) { return static_cast<std::uint8_t>(c) >= 0x80; }))
                fail("non-ASCII byte in an ASCII string");
            return std::string(ascii);
        }
        // Comparing n with half the remaining bytes avoids doubling it first, since a huge n would
        // wrap around to a small length. The min keeps the subtraction from going below zero.
        if (n > (tableOffset_ - std::min(at, tableOffset_)) / 2)
            fail("string runs past its region");
        spend(2 * n);
        return utf16Text(objects_.textAt(at, 2 * n), false);
    }

    // The flag stays set only while the container is open; array and dictionary clear it after
    // their end call. The same object may therefore appear twice side by side, but not inside
    // itself.
    void enter(std::uint64_t ref) {
        if (onPath_[ref])
            fail("reference cycle");
        onPath_[ref] = true;
    }

    // Reports one value and everything below it. The top value has depth 0 and scalars are tested
    // too, so with a limit of 1 an array of strings passes, while a string in an array in an array
    // throws.
    void object(std::uint64_t ref, std::size_t depth) {
        if (depth > maxDepth_)
            throw TooDeep("Property list nested too deeply.");
        std::uint64_t at = offsetOf(ref);
        const std::uint8_t marker = objects_.u8At(at++);
        const std::uint8_t low = marker & 0x0F;
        // Strings go first, through the same function that reads dictionary keys, and do their own
        // spending there.
        if (auto string = text(marker, at)) {
            sink_.string(*string);
            return;
        }
        switch (marker >> 4) {
        case 0x0:
            spend(0);
            if (marker == 0x08 || marker == 0x09)
                return sink_.boolean(marker == 0x09);
            if (marker == 0x00)
                return sink_.other();
            // fail doesn't return, so control can't run on into the integer case.
            fail("unknown marker");
        case 0x1:
            spend(0);
            return sink_.integer(integer(at, low));
        case 0x2:
            spend(0);
            return sink_.real(real(at, low));
        case 0x3:
            spend(0);
            // A date has one valid marker, 0x33, whose contents are an eight-byte double.
            if (low != 3)
                fail("bad date");
            return sink_.date(checkedDate(real(at, 3)));
        case 0x4: {
            const std::uint64_t n = count(at, low);
            const std::string_view data = objects_.textAt(at, n);
            spend(n);
            return sink_.data(data);
        }
        case 0x8:
            // Such an object holds low + 1 bytes. The sink isn't told their value, but they still
            // have to lie inside the region.
            objects_.require(at, low + 1u);
            spend(0);
            return sink_.other();
        case 0xA:
            return array(ref, at, low, depth);
        case 0xD:
            return dictionary(ref, at, low, depth);
        default:
            fail("unknown marker");
        }
    }

    // low is the power of two of the width, so 0 to 4 stand for 1, 2, 4, 8 and 16 bytes.
    Integer integer(std::uint64_t at, std::uint8_t low) const {
        if (low > 4)
            fail("bad integer size");
        const std::size_t width = std::size_t{1} << low;
        objects_.require(at, width);
        if (width == 16) {
            // 128-bit integers: only the 64-bit range, unsigned or sign-extended.
            const std::uint64_t upper = objects_.beAt(at, 8);
            const std::uint64_t lower = objects_.beAt(at + 8, 8);
            // With the upper half zero, the lower half is the value, up to 2^64 - 1. With the
            // upper half all ones the number is negative, and it fits 64 bits only if the lower
            // half has its top bit set as well.
            if (upper == 0)
                return {lower, false};
            if (upper == ~std::uint64_t{0} && (lower >> 63) == 1)
                return Integer::of(static_cast<std::int64_t>(lower));
            fail("integer out of range");
        }
        // The single byte FF is therefore 255, while eight of them are -1.
        const std::uint64_t value = objects_.beAt(at, width);
        // Only eight-byte integers are signed.
        return width == 8 ? Integer::of(static_cast<std::int64_t>(value)) : Integer{value, false};
    }

    // As with integers, low gives the width: 2 is a four-byte float, 3 an eight-byte double. The
    // bits are copied with memcpy because reading them through a cast pointer would break the
    // aliasing rules.
    double real(std::uint64_t at, std::uint8_t low) const {
        if (low == 2) {
            const auto bits = static_cast<std::uint32_t>(objects_.beAt(at, 4));
            float value;
            std::memcpy(&value, &bits, sizeof value);
            return value;
        }
        if (low != 3)
            fail("bad real size");
        const std::uint64_t bits = objects_.beAt(at, 8);
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

    void array(std::uint64_t ref, std::uint64_t at, std::uint8_t low, std::size_t depth) {
        const std::uint64_t n = count(at, low);
        // Tested before beginArray, so a count the region can't hold fails before the sink hears
        // of the array. With 40 bytes left and two-byte references, up to 20 elements pass.
        if (n > (tableOffset_ - std::min(at, tableOffset_)) / refSize_)
            fail("array runs past its region");
        spend(0);
        enter(ref);
        sink_.beginArray();
        for (std::uint64_t i = 0; i < n; ++i)
            object(reference(at + i * refSize_), depth + 1);
        sink_.end();
        onPath_[ref] = false;
    }

    // The references to the n keys come first, then those to the n values. With n = 2, one-byte
    // references and at = 50, the keys are at 50 and 51 and their values at 52 and 53; the loop
    // brings each pair together for the sink.
    void dictionary(std::uint64_t ref, std::uint64_t at, std::uint8_t low, std::size_t depth) {
        const std::uint64_t n = count(at, low);
        if (n > (tableOffset_ - std::min(at, tableOffset_)) / (2u * refSize_))
            fail("dictionary runs past its region");
        spend(0);
        enter(ref);
        sink_.beginDictionary();
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint64_t keyAt = offsetOf(reference(at + i * refSize_));
            // Keys are read directly instead of through object, so that a string that is a key
            // reaches the sink as key and any other kind of object is refused.
            const auto key = text(objects_.u8At(keyAt), keyAt + 1);
            if (!key)
                fail("dictionary key is no string");
            sink_.key(*key);
            object(reference(at + (n + i) * refSize_), depth + 1);
        }
        sink_.end();
        onPath_[ref] = false;
    }

    Cursor file_;    // the whole list: trailer and offset table
    Cursor objects_; // the objects, up to the offset table
    Sink& sink_;
    std::size_t maxDepth_;
    std::uint64_t maxValues_;
    std::uint64_t maxPayload_;
    std::uint64_t values_ = 0;
    std::uint64_t payload_ = 0;
    std::uint8_t offsetSize_ = 0;
    std::uint8_t refSize_ = 0;
    std::uint64_t objectCount_ = 0;
    std::uint64_t tableOffset_ = 0;
    // True for the containers open between the top object and the current one, by object number.
    std::vector<bool> onPath_;
};

// ---- XML form ----

class XMLReader {
  public:
    XMLReader(Sink& sink, std::size_t maxDepth) : sink_(sink), maxDepth_(maxDepth) {}

    // The parser vouches for matching tags, so finish can ignore the name it is given and simply
    // close the innermost frame. The handlers hold this reader by pointer and are used only during
    // the call.
    void run(std::string_view document, std::size_t maxBytes) {
        XMLEvents::Handlers handlers;
        handlers.onStart = [this](std::string_view name, const XMLEvents::Attributes&) { start(name); };
        handlers.onEnd = [this](std::string_view) { finish(); };
        handlers.onText = [this](std::string_view text) { characters(text); };
        if (!XMLEvents::parse(document, handlers, maxBytes))
            fail("XML not well-formed");
        if (!complete_)
            fail("no value");
    }

  private:
    enum class Tag { plist, array, dict, key, string, data, date, integer, real, yes, no };

    // One open element. Scalars gather their characters in text and reach the sink when they
    // close; containers are announced when they open.
    struct Frame {
        Tag tag;
        // A dictionary holding a key that awaits its value; a plist element holding its value.
        bool pending = false;
        std::string text;
    };

    static bool isContainer(Tag tag) { return tag == Tag::plist || tag == Tag::array || tag == Tag::dict; }

    // key and plist are left out on purpose: a key outside a dictionary or a plist inside another
    // element then fails as an unknown element.
    static std::optional<Tag> valueTag(std::string_view name) {
        static constexpr std::pair<std::string_view, Tag> tags[] = {
            {"array", Tag::array}, {"dict", Tag::dict}, {"string", Tag::string},
            {"data", Tag::data},   {"date", Tag::date}, {"integer", Tag::integer},
            {"real", Tag::real},   {"true", Tag::yes},  {"false", Tag::no}};
        for (const auto& [text, tag] : tags)
            if (name == text)
                return tag;
        return std::nullopt;
    }

    // Checks that the parent can take this element, then opens a frame for it. In a dictionary
    // pending alternates: closing <key> sets it and the next value's start clears it, which
    // catches both two keys in a row and a value without one.
    void start(std::string_view name) {
        // plist counts only as the root, and a bare value without it is accepted too. It doesn't
        // add to depth_, so both spellings have the same depth limit.
        if (frames_.empty() && name == "plist") {
            frames_.push_back({Tag::plist, false, {}});
            return;
        }
        if (!frames_.empty()) {
            Frame& parent = frames_.back();
            if (!isContainer(parent.tag))
                fail("element inside a scalar");
            if (parent.tag == Tag::dict) {
                if (name == "key") {
                    if (parent.pending)
                        fail("two keys in a row");
                    frames_.push_back({Tag::key, false, {}});
                    return;
                }
                if (!parent.pending)
                    fail("value without a key");
                parent.pending = false;
            } else if (parent.tag == Tag::plist) {
                if (parent.pending)
                    fail("two top values");
                parent.pending = true;
            }
        }
        const auto tag = valueTag(name);
        if (!tag)
            fail("unknown element");
        // depth_ is the number of arrays and dictionaries around this value, 0 for the top one, so
        // the limit means the same as in the binary form.
        if (depth_ > maxDepth_)
            throw TooDeep("Property list nested too deeply.");
        if (*tag == Tag::array || *tag == Tag::dict) {
            ++depth_;
            *tag == Tag::array ? sink_.beginArray() : sink_.beginDictionary();
        }
        frames_.push_back({*tag, false, {}});
    }

    // The parser may deliver one run of text in several pieces, so a scalar's text is appended,
    // not assigned. Between elements only white space is allowed.
    void characters(std::string_view text) {
        if (!frames_.empty() && !isContainer(frames_.back().tag)) {
            frames_.back().text += text;
            return;
        }
        if (!trimmedSpace(text).empty())
            fail("text between elements");
    }

    void finish() {
        // The frame is taken off first, so from here on the back of frames_ is the parent.
        Frame frame = std::move(frames_.back());
        frames_.pop_back();
        switch (frame.tag) {
        case Tag::plist:
            if (!frame.pending)
                fail("empty plist element");
            complete_ = true;
            return;
        case Tag::key:
            // The parent is a dictionary, since start opens a key frame nowhere else.
            frames_.back().pending = true;
            return sink_.key(frame.text);
        case Tag::dict:
            if (frame.pending)
                fail("key without a value");
            // Dictionaries and arrays end the same way once the pending key is ruled out.
            [[fallthrough]];
        case Tag::array:
            --depth_;
            sink_.end();
            break;
        case Tag::string:
            sink_.string(frame.text);
            break;
        case Tag::data: {
            const auto bytes = fromBase64(frame.text);
            if (!bytes)
                fail("bad Base64 data");
            sink_.data(*bytes);
            break;
        }
        case Tag::date: {
            const auto seconds = parseDate(frame.text);
            if (!seconds)
                fail("bad date");
            sink_.date(*seconds);
            break;
        }
        case Tag::integer: {
            const auto value = parseInteger(frame.text);
            if (!value)
                fail("bad integer");
            sink_.integer(*value);
            break;
        }
        case Tag::real: {
            const auto value = parseReal(frame.text);
            if (!value)
                fail("bad real");
            sink_.real(*value);
            break;
        }
        case Tag::yes:
        case Tag::no:
            if (!trimmedSpace(frame.text).empty())
                fail("text in a boolean");
            sink_.boolean(frame.tag == Tag::yes);
            break;
        }
        // This covers a top value with no plist around it; otherwise the plist's own end sets the
        // flag.
        if (frames_.empty())
            complete_ = true;
    }

    Sink& sink_;
    std::size_t maxDepth_;
    std::vector<Frame> frames_;
    std::size_t depth_ = 0;
    bool complete_ = false;
};

// ---- Old text form ----

class TextReader {
  public:
    // A recursive-descent parser over its own copy of the text. at_ is the one shared position:
    // each method that reads a construct leaves it just past the end of that construct, and the
    // callers skip white space and comments in between.
    TextReader(std::string text, Sink& sink, std::size_t maxDepth)
        : text_(std::move(text)), sink_(sink), maxDepth_(maxDepth) {}

    void run() {
        skip();
        if (at_ == text_.size())
            fail("empty text");
        if (isStringStart(text_[at_]) && startsBracelessDictionary()) {
            sink_.beginDictionary();
            // Members start at depth 1, just as they do in a top dictionary written with braces.
            members(1, false);
            sink_.end();
        } else {
            value(0);
        }
        skip();
        if (at_ != text_.size())
            fail("text after the value");
    }

  private:
    static bool isUnquoted(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '$' || c == '/' || c == ':' || c == '.' || c == '-';
    }
    static bool isStringStart(char c) { return c == '"' || c == '\'' || isUnquoted(c); }

    bool more() const { return at_ < text_.size(); }

    // White space and both kinds of comment.
    void skip() {
        while (more()) {
            if (isSpace(text_[at_])) {
                ++at_;
            } else if (text_.compare(at_, 2, "//") == 0) {
                const auto end = text_.find('\n', at_);
                at_ = end == std::string::npos ? text_.size() : end + 1;
            } else if (text_.compare(at_, 2, "/*") == 0) {
                const auto end = text_.find("*/", at_ + 2);
                if (end == std::string::npos)
                    fail("unterminated comment");
                at_ = end + 2;
            } else {
                return;
            }
        }
    }

    // A strings file: "key" = "value"; pairs with no braces around them.
    bool startsBracelessDictionary() {
        // Reads the string for real, looks for '=' and then rewinds, so run can start over at the
        // same place. Nothing has gone to the sink yet; a malformed string already fails here.
        const std::size_t saved = at_;
        (void)string();
        skip();
        const bool braceless = more() && text_[at_] == '=';
        at_ = saved;
        return braceless;
    }

    void value(std::size_t depth) {
        if (depth > maxDepth_)
            throw TooDeep("Property list nested too deeply.");
        skip();
        if (!more())
            fail("value missing");
        // Opening braces and parentheses are consumed here, while data and string expect at_ to be
        // still on their first character.
        const char c = text_[at_];
        if (c == '{') {
            ++at_;
            sink_.beginDictionary();
            members(depth + 1, true);
            sink_.end();
        } else if (c == '(') {
            ++at_;
            sink_.beginArray();
            elements(depth + 1);
            sink_.end();
        } else if (c == '<') {
            sink_.data(data());
        } else if (isStringStart(c)) {
            sink_.string(string());
        } else {
            fail("unexpected character");
        }
    }

    void members(std::size_t depth, bool braced) {
        while (true) {
            skip();
            if (!more()) {
                if (braced)
                    fail("unterminated dictionary");
                return;
            }
            if (braced && text_[at_] == '}') {
                ++at_;
                return;
            }
            // string relies on this test: on a character that starts no string it would return an
            // empty one without moving on.
            if (!isStringStart(text_[at_]))
                fail("dictionary key is no string");
            sink_.key(string());
            skip();
            if (!more() || text_[at_] != '=')
                fail("missing =");
            ++at_;
            value(depth);
            skip();
            // The ';' may be missing before a closing brace, which is left for the next round to
            // consume. Without braces every pair needs its ';', even the last one in the text.
            if (more() && text_[at_] == ';')
                ++at_;
            else if (!more() || text_[at_] != '}')
                fail("missing ;");
        }
    }

    void elements(std::size_t depth) {
        while (true) {
            skip();
            if (!more())
                fail("unterminated array");
            if (text_[at_] == ')') {
                ++at_;
                return;
            }
            value(depth);
            skip();
            // A comma may stand before the closing parenthesis, so "(a, b,)" has two elements. In
            // "(a,,b)" the second comma is taken for a value and fails.
            if (more() && text_[at_] == ',')
                ++at_;
            else if (!more() || text_[at_] != ')')
                fail("missing ,");
        }
    }

    std::string data() {
        ++at_;
        std::string bytes;
        // The first digit of a byte still waiting for its second, or -1. White space may fall
        // anywhere, so "<0f b d>" is the two bytes 0F BD, while "<0fb>" ends with a digit left
        // over and fails.
        int high = -1;
        for (; more(); ++at_) {
            const char c = text_[at_];
            if (c == '>') {
                ++at_;
                if (high >= 0)
                    fail("odd number of hex digits");
                return bytes;
            }
            if (isSpace(c))
                continue;
            const int nibble = hexDigitValue(c);
            if (nibble < 0)
                fail("bad hex digit");
            if (high < 0) {
                high = nibble;
            } else {
                bytes += static_cast<char>(high << 4 | nibble);
                high = -1;
            }
        }
        fail("unterminated data");
    }

    std::string string() {
        const char quote = text_[at_];
        if (quote != '"' && quote != '\'') {
            const std::size_t start = at_;
            while (more() && isUnquoted(text_[at_]))
                ++at_;
            return text_.substr(start, at_ - start);
        }
        ++at_;
        std::string out;
        // A high surrogate from one \U escape, waiting for its low half in the next. Anything else
        // that follows flushes it as U+FFFD: \UD83D\UDE00 is U+1F600, but \UD83Dx is U+FFFD and
        // then x.
        char16_t pendingHigh = 0;
        auto flushHigh = [&] {
            if (pendingHigh != 0)
                appendUTF8(out, 0xFFFD);
            pendingHigh = 0;
        };
        while (true) {
            if (!more())
                fail("unterminated string");
            const char c = text_[at_++];
            if (c == quote) {
                flushHigh();
                return out;
            }
            if (c != '\\') {
                flushHigh();
                out += c;
                continue;
            }
            if (!more())
                fail("unterminated string");
            const char e = text_[at_++];
            if (e == 'U') {
                char32_t unit = 0;
                // Takes up to four hex digits and stops early at any other character, so \U41
                // before the closing quote is the letter A.
                for (int i = 0; i < 4 && more() && hexDigitValue(text_[at_]) >= 0; ++i)
                    unit = unit * 16 + static_cast<char32_t>(hexDigitValue(text_[at_++]));
                if (unit >= 0xDC00 && unit <= 0xDFFF && pendingHigh != 0) {
                    appendUTF8(out, 0x10000 + ((pendingHigh - 0xD800) << 10) + (unit - 0xDC00));
                    pendingHigh = 0;
                    continue;
                }
                // Also reached when a second high surrogate follows a first one: the first becomes
                // U+FFFD and the second starts waiting.
                flushHigh();
                if (unit >= 0xD800 && unit <= 0xDBFF)
                    pendingHigh = static_cast<char16_t>(unit);
                else
                    appendUTF8(out, unit >= 0xDC00 && unit <= 0xDFFF ? 0xFFFD : unit);
                continue;
            }
            flushHigh();
            // One to three octal digits name a code point, cut to eight bits: \101 is 65, the
            // letter A, and \351 is U+00E9.
            if (e >= '0' && e <= '7') {
                unsigned code = static_cast<unsigned>(e - '0');
                for (int i = 0; i < 2 && more() && text_[at_] >= '0' && text_[at_] <= '7'; ++i)
                    code = code * 8 + static_cast<unsigned>(text_[at_++] - '0');
                appendUTF8(out, code & 0xFF);
                continue;
            }
            static constexpr std::string_view from = "abfnrtv";
            static constexpr std::string_view to = "\a\b\f\n\r\t\v";
            // The two strings match by position: n is at index 3 of both. A character not listed
            // stands for itself, which covers escaped quotes and backslashes.
            const auto escape = from.find(e);
            out += escape == std::string_view::npos ? e : to[escape];
        }
    }

    std::string text_;
    std::size_t at_ = 0;
    Sink& sink_;
    std::size_t maxDepth_;
};

// "<" opens XML unless what follows up to ">" is hex digits and space: the text form's data.
bool looksLikeXML(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && isSpace(text[at]))
        ++at;
    if (at == text.size() || text[at] != '<')
        return false;
    // "<?xml" is settled at the '?' and "<dict>" at the i, since d is a hex digit. "<0fbd>"
    // reaches its '>' with nothing but digits and goes to the text reader, as does an unclosed run
    // of digits.
    for (++at; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '>')
            return false;
        if (!isSpace(c) && hexDigitValue(c) < 0)
            return true;
    }
    return false;
}

} // namespace

Integer Integer::of(std::int64_t value) {
    if (value >= 0)
        return {static_cast<std::uint64_t>(value), false};
    // Adding 1 before negating keeps the lowest value from overflowing: for -2^63 the negation
    // gives 2^63 - 1, and the last 1, added as unsigned, makes 2^63.
    return {static_cast<std::uint64_t>(-(value + 1)) + 1, true};
}

std::string Integer::text() const {
    return (negative ? "-" : "") + std::to_string(magnitude);
}

Form parse(std::string_view bytes, Sink& sink, const Limits& limits) {
    if (bytes.size() > limits.maxBytes)
        fail("larger than the limit");
    if (bytes.empty())
        fail("no bytes");
    const std::size_t maxDepth = effectiveDepth(limits);
    if (bytes.starts_with("bplist00")) {
        BinaryReader(bytes, sink, maxDepth).run();
        return Form::binary;
    }
    // Must follow the test for the known version. Without it such bytes would go on to the text
    // reader, where the letters of the header could begin an unquoted string.
    if (bytes.starts_with("bplist"))
        fail("unknown binary version");
    // UTF-8 text for telling XML from the text form, which works on single bytes, and then for the
    // text reader itself. The byte-order mark is dropped; FF FE means little-endian.
    std::string text;
    if (bytes.starts_with("\xFE\xFF") || bytes.starts_with("\xFF\xFE"))
        text = utf16Text(bytes.substr(2), bytes[0] == '\xFF');
    else
        text = lossyUTF8(bytes.starts_with("\xEF\xBB\xBF") ? bytes.substr(3) : bytes);
    if (looksLikeXML(text)) {
        // Expat reads the original bytes: it honours byte-order marks and encoding declarations.
        XMLReader(sink, maxDepth).run(bytes, limits.maxBytes);
        return Form::xml;
    }
    TextReader(std::move(text), sink, maxDepth).run();
    return Form::text;
}

std::string isoDate(double secondsSince2001) {
    // floor rounds times before 2001 downwards too: -0.5 becomes -1, the last second of 2000.
    // Clamping comes before the conversion to an integer, which would be undefined for a double
    // out of its range; NaN passes through the clamp and is turned into 0 below.
    const double seconds = std::clamp(std::floor(secondsSince2001), -maxDateSeconds, maxDateSeconds);
    const auto whole = static_cast<std::int64_t>(std::isnan(seconds) ? 0 : seconds);
    return isoUTCText(whole + referenceDay * secondsPerDay);
}

std::string realText(double value) {
    if (std::isnan(value))
        return "nan";
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// ---- XML writer ----

XMLWriter::XMLWriter() {
    out_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n";
}

// Called as each value begins, to note that the container around it isn't empty; end chooses its
// closing form by that. The assertion catches a second top value.
void XMLWriter::valueStarts() {
    assert(!done_);
    if (!filled_.empty())
        filled_.back() = true;
}

// The line is indented by the containers already open, and only then is the new one pushed. end
// relies on the text finishing in ">\n" for an empty container. The callers push the name on
// tags_, so filled_ and tags_ stay equally long.
void XMLWriter::open(std::string_view tag) {
    valueStarts();
    out_.append(filled_.size(), '\t');
    out_ += '<';
    out_ += tag;
    out_ += ">\n";
    filled_.push_back(false);
}

// The text goes out as it is, so it must be escaped already. Numbers, dates and Base64 contain
// nothing that needs escaping.
void XMLWriter::line(std::string_view tag, std::string_view escapedText) {
    valueStarts();
    out_.append(filled_.size(), '\t');
    out_ += '<';
    out_ += tag;
    out_ += '>';
    out_ += escapedText;
    out_ += "</";
    out_ += tag;
    out_ += ">\n";
    done_ = filled_.empty();
}

void XMLWriter::beginArray() {
    open("array");
    tags_.push_back("array");
}

void XMLWriter::beginDictionary() {
    open("dict");
    tags_.push_back("dict");
}

// Doesn't touch filled_: the value that has to follow does that.
void XMLWriter::key(std::string_view key) {
    assert(!tags_.empty() && tags_.back() == "dict");
    std::string escaped;
    appendXMLEscaped(escaped, key, true);
    out_.append(filled_.size(), '\t');
    out_ += "<key>" + escaped + "</key>\n";
}

void XMLWriter::end() {
    assert(!filled_.empty());
    const bool filled = filled_.back();
    // Popped before indenting, so the closing tag lines up with the opening one.
    filled_.pop_back();
    const std::string_view tag = tags_.back();
    tags_.pop_back();
    if (filled) {
        out_.append(filled_.size(), '\t');
        out_ += "</";
        out_ += tag;
        out_ += ">\n";
    } else {
        // An empty container closes itself: <array/>.
        out_.resize(out_.size() - 2);
        out_ += "/>\n";
    }
    done_ = filled_.empty();
}

void XMLWriter::string(std::string_view text) {
    std::string escaped;
    appendXMLEscaped(escaped, text, true);
    line("string", escaped);
}

void XMLWriter::data(std::string_view bytes) {
    line("data", base64(bytes));
}

void XMLWriter::date(double secondsSince2001) {
    line("date", isoDate(secondsSince2001));
}

void XMLWriter::boolean(bool value) {
    valueStarts();
    out_.append(filled_.size(), '\t');
    out_ += value ? "<true/>\n" : "<false/>\n";
    done_ = filled_.empty();
}

void XMLWriter::integer(Integer value) {
    line("integer", value.text());
}

void XMLWriter::real(double value) {
    // Infinity is written in words, which parseReal takes back after removing the sign.
    if (std::isinf(value))
        return line("real", value > 0 ? "+infinity" : "-infinity");
    line("real", realText(value));
}

// Values the XML form isn't given a tag for become an empty string, so a dictionary key still has
// a value after it.
void XMLWriter::other() {
    line("string", "");
}

// The buffer is moved out, so finish is the last call on a writer.
std::string XMLWriter::finish() {
    assert(done_);
    out_ += "</plist>\n";
    return std::move(out_);
}

// ---- Binary writer ----

struct BinaryWriter::State {
    // Objects are held in memory until finish because a container's bytes can't be written
    // earlier: the width of its references depends on how many objects there are in the end.
    struct Object {
        // The whole encoding of a scalar; the marker's high nibble of a container.
        std::string encoded;
        // A container's children; a dictionary's keys come first, then its values.
        std::vector<std::uint64_t> refs;
        bool container = false;
    };
    // A container still being filled. It becomes an Object only in end, so its children have lower
    // numbers than it has.
    struct Open {
        bool dictionary;
        std::vector<std::uint64_t> keys;
        std::vector<std::uint64_t> values;
    };
    std::vector<Object> objects;
    std::vector<Open> open;
    std::optional<std::uint64_t> top;

    std::uint64_t add(Object object) {
        objects.push_back(std::move(object));
        return objects.size() - 1;
    }
    // Hands a finished value to the innermost open container, or makes it the top object when none
    // is open. Keys don't come through here; key records them itself.
    void place(std::uint64_t index) {
        if (open.empty()) {
            assert(!top);
            top = index;
            return;
        }
        open.back().values.push_back(index);
    }
    void scalar(std::string encoded) { place(add({std::move(encoded), {}, false})); }
};

namespace {

// Writes the lowest width bytes, highest first: 0x0102 in two bytes is 01 02. Higher bytes are
// dropped, so the width must come from widthFor or be known to suffice.
void appendBigEndian(std::string& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = width; i-- > 0;)
        out += static_cast<char>(value >> (8 * i));
}

// Three bytes round up to four and five to eight, because an integer marker can state only powers
// of two.
std::size_t widthFor(std::uint64_t value) {
    if (value <= 0xFF)
        return 1;
    if (value <= 0xFFFF)
        return 2;
    if (value <= 0xFFFF'FFFF)
        return 4;
    return 8;
}

std::uint8_t log2Width(std::size_t width) {
    return width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3;
}

// A count of 15 already needs the long form, since the nibble 15 announces a separate integer.
// Three elements of an array give A3, while 300 give AF 11 01 2C.
void appendMarker(std::string& out, std::uint8_t high, std::uint64_t count) {
    if (count < 15) {
        out += static_cast<char>(high << 4 | count);
        return;
    }
    out += static_cast<char>(high << 4 | 0x0F);
    const std::size_t width = widthFor(count);
    out += static_cast<char>(0x10 | log2Width(width));
    appendBigEndian(out, count, width);
}

std::string encodedString(std::string_view text) {
    // Repaired first, so the loop below decodes valid UTF-8 and the ASCII test sees the bytes that
    // will be written.
    const std::string valid = lossyUTF8(text);
    std::string out;
    if (std::all_of(valid.begin(), valid.end(), [](char c) { return static_cast<std::uint8_t>(c) < 0x80; })) {
        appendMarker(out, 0x5, valid.size());
        return out + valid;
    }
    std::string units;
    auto unit = [&](char32_t value) {
        units += static_cast<char>(value >> 8);
        units += static_cast<char>(value);
    };
    for (std::size_t at = 0; at < valid.size();) {
        const auto [scalar, length] = scalarAt(valid, at);
        at += length;
        // The reverse of utf16Text: for U+1F600 the rest is 0xF600, whose upper ten bits 0x3D give
        // D83D and lower ten bits 0x200 give DE00.
        if (scalar >= 0x10000) {
            unit(0xD800 + ((scalar - 0x10000) >> 10));
            unit(0xDC00 + ((scalar - 0x10000) & 0x3FF));
        } else {
            unit(scalar);
        }
    }
    // The count is in 16-bit units, not in bytes or characters, so a character written as a pair
    // counts as two.
    appendMarker(out, 0x6, units.size() / 2);
    return out + units;
}

std::string encodedDouble(std::uint8_t marker, double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    std::string out(1, static_cast<char>(marker));
    appendBigEndian(out, bits, 8);
    return out;
}

} // namespace

BinaryWriter::BinaryWriter() : state_(std::make_unique<State>()) {}
// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
BinaryWriter::~BinaryWriter() = default;

void BinaryWriter::beginArray() {
    state_->open.push_back({false, {}, {}});
}

void BinaryWriter::beginDictionary() {
    state_->open.push_back({true, {}, {}});
}

// Keys and values are paired by position, so exactly one value has to follow each key. Equal keys
// are stored again each time, not shared.
void BinaryWriter::key(std::string_view key) {
    assert(!state_->open.empty() && state_->open.back().dictionary);
    state_->open.back().keys.push_back(state_->add({encodedString(key), {}, false}));
}

void BinaryWriter::end() {
    assert(!state_->open.empty());
    // Taken off the stack before place is called, which then files the finished container under
    // its parent instead of under itself.
    State::Open container = std::move(state_->open.back());
    state_->open.pop_back();
    State::Object object;
    object.container = true;
    object.encoded = std::string(1, static_cast<char>(container.dictionary ? 0xD : 0xA));
    object.refs = std::move(container.keys);
    // Keys before values is the order in which BinaryReader::dictionary looks for them.
    object.refs.insert(object.refs.end(), container.values.begin(), container.values.end());
    state_->place(state_->add(std::move(object)));
}

void BinaryWriter::string(std::string_view text) {
    state_->scalar(encodedString(text));
}

void BinaryWriter::data(std::string_view bytes) {
    std::string out;
    appendMarker(out, 0x4, bytes.size());
    state_->scalar(out.append(bytes));
}

void BinaryWriter::date(double secondsSince2001) {
    state_->scalar(encodedDouble(0x33, secondsSince2001));
}

void BinaryWriter::boolean(bool value) {
    state_->scalar(std::string(1, value ? '\x09' : '\x08'));
}

void BinaryWriter::integer(Integer value) {
    std::string out;
    // Negative numbers take eight bytes however small they are, because narrower integers are read
    // as unsigned. Inverting and adding 1 gives two's complement: magnitude 1 becomes eight bytes
    // of FF.
    if (value.negative) {
        out += '\x13';
        appendBigEndian(out, ~value.magnitude + 1, 8);
    } else if (value.magnitude > static_cast<std::uint64_t>(INT64_MAX)) {
        // Past the signed range the form has only its 16-byte integer.
        out += '\x14';
        appendBigEndian(out, 0, 8);
        appendBigEndian(out, value.magnitude, 8);
    } else {
        // Unsigned widths suffice here: 200 is written as 10 C8.
        const std::size_t width = widthFor(value.magnitude);
        out += static_cast<char>(0x10 | log2Width(width));
        appendBigEndian(out, value.magnitude, width);
    }
    state_->scalar(std::move(out));
}

void BinaryWriter::real(double value) {
    state_->scalar(encodedDouble(0x23, value));
}

// The null marker, which the binary reader reports as other again.
void BinaryWriter::other() {
    state_->scalar(std::string(1, '\0'));
}

std::string BinaryWriter::finish() {
    assert(state_->top && state_->open.empty());
    const std::uint64_t count = state_->objects.size();
    // References run from 0 to count - 1, so 256 objects still fit one-byte references.
    const std::size_t refSize = widthFor(count - 1);
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    offsets.reserve(static_cast<std::size_t>(count));
    for (const State::Object& object : state_->objects) {
        offsets.push_back(out.size());
        if (!object.container) {
            out += object.encoded;
            continue;
        }
        const auto high = static_cast<std::uint8_t>(object.encoded[0]);
        // A dictionary's count is its number of pairs, half of its references.
        appendMarker(out, high, high == 0xD ? object.refs.size() / 2 : object.refs.size());
        for (const std::uint64_t ref : object.refs)
            appendBigEndian(out, ref, refSize);
    }
    const std::uint64_t tableOffset = out.size();
    // Offsets only grow, so the last one decides the width for the whole table.
    const std::size_t offsetSize = widthFor(offsets.empty() ? 0 : offsets.back());
    for (const std::uint64_t offset : offsets)
        appendBigEndian(out, offset, offsetSize);
    // Six zero bytes, the two widths and three eight-byte numbers make up the 32 bytes that
    // BinaryReader::run takes from the end.
    out.append(6, '\0');
    out += static_cast<char>(offsetSize);
    out += static_cast<char>(refSize);
    appendBigEndian(out, count, 8);
    appendBigEndian(out, *state_->top, 8);
    appendBigEndian(out, tableOffset, 8);
    return out;
}

} // namespace Platform::PropertyList
