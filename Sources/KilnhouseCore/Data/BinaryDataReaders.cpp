// MessagePack, CBOR and BSON decoded into the data tree. Numbers become decimal texts, blobs
// "base64:" strings; tags, extension types and binary subtypes are dropped.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "KilnhouseCore/Data/BinaryData.h"
#include "KilnhouseCore/Data/JSONText.h"
#include "KilnhouseCore/Data/NumberText.h"
#include "Platform/Base64.h"
#include "Platform/ByteCursor.h"
#include "Platform/CivilDates.h"
#include "Platform/HexDigits.h"
#include "Platform/UTF8.h"

namespace KilnhouseCore {

namespace {

constexpr int maxBinaryDepth = 63;
constexpr std::int64_t maxValues = 5'000'000;
// What the JSON texts of keys that aren't strings may add up to in one decode: a megabyte and 64
// bytes per input byte, at most 64 MiB. Each such key is written as text, and a key inside a key is
// quoted again, which doubles its backslashes: a few hundred bytes of nested keys would otherwise
// spell out an exabyte.
std::uint64_t keyTextBudget(std::size_t inputSize) {
    constexpr std::uint64_t most = 64 * 1024 * 1024;
    return std::min<std::uint64_t>(most, 1024 * 1024 + 64 * static_cast<std::uint64_t>(inputSize));
}

[[noreturn]] void fail(std::string message) {
    throw BinaryData::Failure(std::move(message));
}

// What every read past the end of the input fails with.
struct EndsEarly {
    [[noreturn]] void operator()() const { fail("ends early"); }
};

// A cursor over the input, with what one decode has spent. Lengths are checked against the bytes
// left before anything is taken.
struct Reader : Platform::ByteCursor<EndsEarly> {
    using ByteCursor::ByteCursor;

    std::int64_t valueCount = 0;
    std::uint64_t keyBytes = 0;
    std::uint64_t reserved = 0;

    // Depth first, then the count: an item one level too deep fails before it is counted.
    void begin(int depth) {
        if (depth > maxBinaryDepth)
            fail("is nested too deeply");
        count();
    }

    void count() {
        if (++valueCount > maxValues)
            fail("has too many values");
    }

    // Room for a declared count, which comes from the file and can't size memory by itself: every
    // element takes at least a byte, and the counts of one honest decode add up to fewer than its
    // values, so no more than the bytes left and what is left of that total is reserved.
    std::size_t reservation(std::uint64_t declared) {
        const auto room =
            std::min({declared, static_cast<std::uint64_t>(remaining()),
                      static_cast<std::uint64_t>(maxValues) - std::min<std::uint64_t>(reserved, maxValues)});
        reserved += room;
        return static_cast<std::size_t>(room);
    }
};

std::string text(std::string_view bytes) {
    return Platform::isValidUTF8(bytes) ? std::string(bytes) : Platform::lossyUTF8(bytes);
}

DataValue blob(std::string_view bytes) {
    return DataValue::string("base64:" + Platform::base64(bytes));
}

DataValue integer(std::uint64_t value) {
    return DataValue::number(std::to_string(value));
}

DataValue integer(std::int64_t value) {
    return DataValue::number(std::to_string(value));
}

// Two's complement of the low `bits` bits.
std::int64_t signedValue(std::uint64_t value, int bits) {
    if (bits < 64 && (value >> (bits - 1) & 1))
        value |= ~std::uint64_t{0} << bits;
    return static_cast<std::int64_t>(value);
}

// At least as many bytes as JSONText::write gives for the value: a quoted byte takes at most six,
// a number's JSON form at most twice its text, and a line at most its indentation and punctuation.
std::uint64_t writtenBound(const DataValue& value, std::uint64_t indent) {
    const std::uint64_t line = 2 * (indent + 1) + 4;
    switch (value.kind()) {
    case DataValue::Kind::string:
        return 6 * value.text().size() + 2;
    case DataValue::Kind::number:
        return 2 * value.text().size() + 8;
    case DataValue::Kind::boolean:
    case DataValue::Kind::null:
        return 5;
    case DataValue::Kind::array: {
        std::uint64_t total = line + 2;
        for (const DataValue& item : value.items())
            total += line + writtenBound(item, indent + 1);
        return total;
    }
    case DataValue::Kind::object: {
        std::uint64_t total = line + 2;
        for (const auto& [key, item] : value.members())
            total += line + 6 * key.size() + 4 + writtenBound(item, indent + 1);
        return total;
    }
    }
    return 0;
}

// A string key is its text; any other key is its JSON text, within the decode's budget for them.
std::string keyText(const DataValue& key, Reader& reader) {
    if (key.isString())
        return std::string(key.text());
    if (key.isContainer()) {
        reader.keyBytes += writtenBound(key, 0);
        if (reader.keyBytes > keyTextBudget(reader.size()))
            fail("has keys that are too large");
    }
    return JSONText::write(key, 0);
}

DataValue number(double x) {
    if (std::isfinite(x) && std::fabs(x) < 1e15 && x == std::round(x))
        return DataValue::number(std::to_string(static_cast<std::int64_t>(x)));
    return DataValue::number(NumberText::shortest(x));
}

double single(std::uint64_t bits) {
    return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
}

double half(std::uint64_t bits) {
    const int exponent = static_cast<int>(bits >> 10 & 0x1F);
    const int mantissa = static_cast<int>(bits & 0x3FF);
    double value;
    if (exponent == 0)
        value = std::ldexp(mantissa, -24);
    else if (exponent == 31)
        value = mantissa == 0 ? std::numeric_limits<double>::infinity()
                              : std::numeric_limits<double>::quiet_NaN();
    else
        value = std::ldexp(mantissa + 1024, exponent - 25);
    return bits & 0x8000 ? -value : value;
}

// One value, or a list when more values follow it in the input.
template <class Decoder> DataValue sequence(Decoder& decoder, Reader& reader) {
    DataValue first = decoder.value(0);
    if (reader.atEnd())
        return first;
    DataValue::Array values;
    values.push_back(std::move(first));
    while (!reader.atEnd())
        values.push_back(decoder.value(0));
    return DataValue::array(std::move(values));
}

struct MessagePack {
    Reader& reader;

    DataValue value(int depth) {
        reader.begin(depth);
        const std::uint8_t first = reader.u8();
        if (first <= 0x7F)
            return integer(std::uint64_t{first});
        if (first <= 0x8F)
            return map(first & 0x0F, depth);
        if (first <= 0x9F)
            return array(first & 0x0F, depth);
        if (first <= 0xBF)
            return DataValue::string(text(reader.takeText(first & 0x1F)));
        if (first >= 0xE0)
            return integer(signedValue(first, 8));
        switch (first) {
        case 0xC0:
            return DataValue::null();
        case 0xC2:
        case 0xC3:
            return DataValue::boolean(first == 0xC3);
        case 0xC4:
        case 0xC5:
        case 0xC6:
            return blob(reader.takeText(reader.be(1 << (first - 0xC4))));
        case 0xC7:
        case 0xC8:
        case 0xC9: {
            const std::uint64_t length = reader.be(1 << (first - 0xC7));
            reader.u8(); // the extension type
            return blob(reader.takeText(length));
        }
        case 0xCA:
            return number(single(reader.u32be()));
        case 0xCB:
            return number(std::bit_cast<double>(reader.u64be()));
        case 0xCC:
        case 0xCD:
        case 0xCE:
        case 0xCF:
            return integer(reader.be(1 << (first - 0xCC)));
        case 0xD0:
        case 0xD1:
        case 0xD2:
        case 0xD3: {
            const int size = 1 << (first - 0xD0);
            return integer(signedValue(reader.be(size), size * 8));
        }
        case 0xD4:
        case 0xD5:
        case 0xD6:
        case 0xD7:
        case 0xD8:
            reader.u8(); // the extension type
            return blob(reader.takeText(std::uint64_t{1} << (first - 0xD4)));
        case 0xD9:
        case 0xDA:
        case 0xDB:
            return DataValue::string(text(reader.takeText(reader.be(1 << (first - 0xD9)))));
        case 0xDC:
        case 0xDD:
            return array(reader.be(first == 0xDC ? 2 : 4), depth);
        case 0xDE:
        case 0xDF:
            return map(reader.be(first == 0xDE ? 2 : 4), depth);
        default:
            fail("uses an unknown MessagePack type");
        }
    }

    DataValue array(std::uint64_t count, int depth) {
        DataValue::Array items;
        items.reserve(reader.reservation(count));
        for (std::uint64_t i = 0; i < count; ++i)
            items.push_back(value(depth + 1));
        return DataValue::array(std::move(items));
    }

    DataValue map(std::uint64_t count, int depth) {
        DataValue::Object members;
        members.reserve(reader.reservation(count));
        for (std::uint64_t i = 0; i < count; ++i) {
            std::string key = keyText(value(depth + 1), reader);
            members.emplace_back(std::move(key), value(depth + 1));
        }
        return DataValue::object(std::move(members));
    }
};

struct CBOR {
    Reader& reader;

    struct Argument {
        std::uint64_t value = 0;
        bool indefinite = false;
    };

    Argument argument(int info) {
        if (info < 24)
            return {static_cast<std::uint64_t>(info), false};
        if (info <= 27)
            return {reader.be(1 << (info - 24)), false};
        if (info == 31)
            return {0, true};
        fail("uses a reserved CBOR value");
    }

    // The end of an indefinite container: its break byte is consumed.
    bool closes() {
        if (reader.peek() != 0xFF) // at the end of the input, peek fails with "ends early"
            return false;
        reader.skip(1);
        return true;
    }

    DataValue value(int depth) {
        reader.begin(depth);
        const std::uint8_t initial = reader.u8();
        const int major = initial >> 5;
        const int info = initial & 0x1F;
        if (major == 7)
            return simple(info);
        const Argument head = argument(info);
        switch (major) {
        case 0:
            return integer(head.value);
        case 1:
            // -1 - n, written from n + 1 so that the whole 65-bit range keeps its exact digits.
            if (head.value == std::numeric_limits<std::uint64_t>::max())
                return DataValue::number("-18446744073709551616");
            return DataValue::number("-" + std::to_string(head.value + 1));
        case 2:
            if (head.indefinite)
                return blob(chunks(2));
            return blob(reader.takeText(head.value));
        case 3:
            if (head.indefinite)
                return DataValue::string(text(chunks(3)));
            return DataValue::string(text(reader.takeText(head.value)));
        case 4: {
            DataValue::Array items;
            if (head.indefinite) {
                while (!closes())
                    items.push_back(value(depth + 1));
            } else {
                items.reserve(reader.reservation(head.value));
                for (std::uint64_t i = 0; i < head.value; ++i)
                    items.push_back(value(depth + 1));
            }
            return DataValue::array(std::move(items));
        }
        case 5: {
            DataValue::Object members;
            auto entry = [&] {
                std::string key = keyText(value(depth + 1), reader);
                members.emplace_back(std::move(key), value(depth + 1));
            };
            if (head.indefinite) {
                while (!closes())
                    entry();
            } else {
                members.reserve(reader.reservation(head.value));
                for (std::uint64_t i = 0; i < head.value; ++i)
                    entry();
            }
            return DataValue::object(std::move(members));
        }
        default: // 6, a tag: its number is dropped and its content stands for it
            return value(depth + 1);
        }
    }

    DataValue simple(int info) {
        switch (info) {
        case 20:
        case 21:
            return DataValue::boolean(info == 21);
        case 24:
            reader.u8();
            return DataValue::null();
        case 25:
            return number(half(reader.u16be()));
        case 26:
            return number(single(reader.u32be()));
        case 27:
            return number(std::bit_cast<double>(reader.u64be()));
        default:
            return DataValue::null();
        }
    }

    // The chunks of an indefinite-length string joined; chunks are no values of their own.
    std::string chunks(int major) {
        std::string joined;
        while (!reader.atEnd()) {
            const std::uint8_t header = reader.u8();
            if (header == 0xFF)
                return joined;
            if (header >> 5 != major || (header & 0x1F) == 31)
                fail("has a broken string");
            joined += reader.takeText(argument(header & 0x1F).value);
        }
        fail("ends early");
    }
};

// ISO 8601 in UTC with whole seconds; the fraction is dropped toward the past, so -1 ms is
// 23:59:59 on the day before. Years outside 0-9999 take a sign or more digits.
std::string isoDate(std::int64_t milliseconds) {
    std::int64_t seconds = milliseconds / 1000;
    if (milliseconds % 1000 < 0)
        --seconds;
    return Platform::isoUTCText(seconds);
}

struct BSON {
    Reader& reader;

    DataValue document(int depth, bool isArray) {
        if (depth > maxBinaryDepth)
            fail("is nested too deeply");
        const std::size_t start = reader.offset();
        const std::uint64_t length = reader.u32le();
        if (length <= 4 || length > reader.size() - start)
            fail("has a broken document length");
        const std::size_t terminator = start + static_cast<std::size_t>(length) - 1;
        DataValue::Array items;
        DataValue::Object members;
        // An element that runs past the terminator isn't caught here; reading goes on after it.
        while (reader.offset() < terminator) {
            reader.count();
            const std::uint8_t type = reader.u8();
            std::string key = name();
            DataValue item = element(type, depth);
            if (isArray)
                items.push_back(std::move(item));
            else
                members.emplace_back(std::move(key), std::move(item));
        }
        reader.u8(); // the terminator, whatever it holds
        return isArray ? DataValue::array(std::move(items)) : DataValue::object(std::move(members));
    }

    // Up to the next zero byte, or to the end of the input when none comes.
    std::string name() {
        const auto rest = reader.bytes().subspan(reader.offset());
        const void* zero = std::memchr(rest.data(), 0, rest.size());
        const std::size_t length =
            zero ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - rest.data())
                 : rest.size();
        std::string out = text(reader.takeText(length));
        if (zero)
            reader.skip(1);
        return out;
    }

    DataValue element(std::uint8_t type, int depth) {
        switch (type) {
        case 0x01:
            return number(std::bit_cast<double>(reader.u64le()));
        case 0x02:
        case 0x0D:
        case 0x0E: {
            const std::uint64_t length = reader.u32le();
            std::string value = text(reader.takeText(length == 0 ? 0 : length - 1));
            reader.u8(); // the string's terminator, unchecked
            return DataValue::string(std::move(value));
        }
        case 0x03:
            return document(depth + 1, false);
        case 0x04:
            return document(depth + 1, true);
        case 0x05: {
            const std::uint64_t length = reader.u32le();
            reader.u8(); // the subtype
            return blob(reader.takeText(length));
        }
        case 0x06:
        case 0x0A:
        case 0x7F:
        case 0xFF:
            return DataValue::null();
        case 0x07: {
            std::string hex;
            for (const char c : reader.take(12)) {
                hex += Platform::lowerHexDigits[static_cast<std::uint8_t>(c) >> 4];
                hex += Platform::lowerHexDigits[static_cast<std::uint8_t>(c) & 0x0F];
            }
            return DataValue::string(std::move(hex));
        }
        case 0x08:
            return DataValue::boolean(reader.u8() != 0);
        case 0x09:
            return DataValue::string(isoDate(static_cast<std::int64_t>(reader.u64le())));
        case 0x10:
            return integer(signedValue(reader.u32le(), 32));
        case 0x11:
        case 0x12:
            return integer(static_cast<std::int64_t>(reader.u64le()));
        case 0x13:
            return blob(reader.takeText(16));
        default:
            fail("uses an unsupported BSON type " + std::to_string(type));
        }
    }
};

} // namespace

DataValue BinaryData::messagePack(std::span<const std::uint8_t> bytes) {
    Reader reader{bytes};
    MessagePack decoder{reader};
    return sequence(decoder, reader);
}

DataValue BinaryData::cbor(std::span<const std::uint8_t> bytes) {
    Reader reader{bytes};
    CBOR decoder{reader};
    return sequence(decoder, reader);
}

DataValue BinaryData::bson(std::span<const std::uint8_t> bytes) {
    Reader reader{bytes};
    BSON decoder{reader};
    DataValue::Array documents;
    while (!reader.atEnd())
        documents.push_back(decoder.document(0, false));
    if (documents.size() == 1)
        return std::move(documents.front());
    return DataValue::array(std::move(documents));
}

} // namespace KilnhouseCore
