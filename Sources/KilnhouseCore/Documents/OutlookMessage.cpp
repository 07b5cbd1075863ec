/*
 * Reads an Outlook .msg, a compound file of storages and streams, into an Email::Message. Both
 * read overloads hold the input to a size limit, wrap it in a CompoundFile and pass it to
 * messageOf, which maps the root storage's property streams by key, picks headers and body from
 * that map, then does the same for the attachment storages. Compressed RTF is unpacked by
 * decompressRTF and imported when there is neither a plain nor an HTML body. Missing values travel
 * between the steps as empty optionals, and a message left with no body and no attachment ends in
 * a BakeError.
 */
#include "KilnhouseCore/Documents/OutlookMessage.h"

#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <unicode/udat.h>
#include <unicode/ustring.h>

#include "KilnhouseCore/Documents/CompoundFile.h"
#include "KilnhouseCore/Documents/DocumentConverter.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/ByteCursor.h"
#include "Platform/Scalars.h"
#include "Platform/Text.h"
#include "Platform/UTF8.h"

namespace KilnhouseCore::OutlookMessage {
namespace {

// Property key (identifier and type as eight upper-case hex digits) to the property's bytes.
using Properties = std::map<std::string, Email::Bytes, std::less<>>;

constexpr std::string_view propertyPrefix = "__substg1.0_";
constexpr std::string_view attachmentPrefix = "__attach_version1.0_";
constexpr std::string_view propertyStream = "__properties_version1.0";
constexpr std::uint8_t storageType = 1;
constexpr std::uint8_t streamType = 2;
// The signatures "LZFu" and "MELA" as little-endian integers: the bytes 4C 5A 46 75 read as
// 0x75465A4C.
constexpr std::uint32_t lzfu = 0x75465A4C;
constexpr std::uint32_t mela = 0x414C454D;
// One byte under 64 MiB (67,108,864), so an LZFu raw size of exactly 64 MiB is already refused.
constexpr std::uint32_t maxRawRTF = 67'108'863;

// The dictionary every compressed-RTF stream starts from.
constexpr std::string_view initialDictionary =
    "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss \\fmodern \\fscript "
    "\\fdecor MS Sans SerifSymbolArialTimes New RomanCourier{\\colortbl\\red0\\green0\\blue0\r\n\\par "
    "\\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx";
// References in the compressed data are absolute dictionary offsets and writing starts right after
// this text, so one character too many or too few would shift the rest of the output.
static_assert(initialDictionary.size() == 207);

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

Properties properties(const CompoundFile& file, std::size_t storage) {
    Properties map;
    for (const std::size_t index : file.children(storage)) {
        const CompoundFile::Entry& entry = file.entries()[index];
        if (entry.type != streamType || !startsWith(entry.name, propertyPrefix))
            continue;
        // Streams in one run of sectors, attached files above all, are viewed in the mapped message
        // rather than copied out of it.
        const std::optional<std::string_view> inPlace = file.streamInPlace(entry);
        // The key is what follows the prefix, upper-cased so that lookups such as "10130102" match
        // however the name was written; a repeated key keeps the last stream. Bytes viewed in
        // place are paired with file.owner() because the finished message outlives the
        // CompoundFile they were viewed through.
        map.insert_or_assign(Platform::uppercased(std::string_view(entry.name).substr(propertyPrefix.size())),
                             inPlace ? Email::Bytes(*inPlace, file.owner()) : Email::Bytes(file.stream(entry)));
    }
    return map;
}

// Looks a property up by its four-digit identifier, trying the UTF-16 form (type 001F) before the
// 8-bit one (001E). Padding NULs are stripped from both ends of the UTF-16 text, while the 8-bit
// text stops at its first NUL. A UTF-16 value of nothing but NULs gives an empty string, not
// nullopt, so callers see the property as present.
std::optional<std::string> text(const Properties& map, std::string_view identifier) {
    const std::string id(identifier);
    if (const auto unicode = map.find(id + "001F"); unicode != map.end()) {
        std::string decoded = CompoundFile::utf16Text(unicode->second.view());
        const auto first = decoded.find_first_not_of('\0');
        if (first == std::string::npos)
            return std::string();
        return decoded.substr(first, decoded.find_last_not_of('\0') - first + 1);
    }
    if (const auto eightBit = map.find(id + "001E"); eightBit != map.end()) {
        const std::string_view bytes = eightBit->second.view();
        return Email::strictlyDecoded(bytes.substr(0, bytes.find('\0')), "windows-1252");
    }
    return std::nullopt;
}

// RFC 5322 style, in the machine's time zone: "Tue, 5 Mar 2024 14:03:09 +0100".
std::optional<std::string> formattedDate(double unixSeconds) {
    static constexpr char16_t pattern[] = u"EEE, d MMM yyyy HH:mm:ss Z";
    UErrorCode status = U_ZERO_ERROR;
    // ICU takes the pattern when both styles are UDAT_PATTERN; the null zone stands for the
    // default time zone, and -1 marks NUL-terminated strings. The POSIX locale keeps day and month
    // names English on any machine.
    UDateFormat* format = udat_open(UDAT_PATTERN, UDAT_PATTERN, "en_US_POSIX", nullptr, -1,
                                    reinterpret_cast<const UChar*>(pattern), -1, &status);
    if (U_FAILURE(status))
        return std::nullopt;
    const std::unique_ptr<UDateFormat, decltype(&udat_close)> owned(format, &udat_close);
    std::array<UChar, 128> units{};
    const int32_t length =
        udat_format(format, unixSeconds * 1000.0, units.data(), static_cast<int32_t>(units.size()), nullptr, &status);
    if (U_FAILURE(status))
        return std::nullopt;
    std::array<char, 512> utf8{};
    int32_t written = 0;
    u_strToUTF8(utf8.data(), static_cast<int32_t>(utf8.size()), &written, units.data(), length, &status);
    if (U_FAILURE(status))
        return std::nullopt;
    return std::string(utf8.data(), static_cast<std::size_t>(written));
}

// The client submit time or the delivery time, whichever the property stream lists first.
std::optional<std::string> date(const CompoundFile& file) {
    for (const std::size_t index : file.children(0)) {
        const CompoundFile::Entry& entry = file.entries()[index];
        if (entry.name != propertyStream)
            continue;
        std::string bytes;
        try {
            bytes = file.stream(entry);
        } catch (const BakeError&) {
            return std::nullopt;
        }
        if (bytes.size() < 48)
            return std::nullopt;
        const Platform::ByteCursor records(bytes);
        // The stream has a 32-byte header and then 16-byte records: a four-byte tag first, the
        // value at offset 8. In the tag, the low half is the type (0040, a time) and the high half
        // the identifier. The 48 bytes asked for above are the header plus one record.
        for (std::uint64_t at = 32; at + 16 <= bytes.size(); at += 16) {
            const auto tag = records.leAt(at, 4);
            if (tag != 0x00390040 && tag != 0x0E060040)
                continue;
            const auto filetime = records.leAt(at + 8, 8);
            // FILETIME counts 100-nanosecond steps from 1601, and 11,644,473,600 seconds lie
            // between 1601 and 1970. So 116,444,736,000,000,000 steps become 11,644,473,600
            // seconds and then 0, the start of 1970 in UTC.
            const double seconds = std::floor(static_cast<double>(filetime) / 10'000'000.0) - 11'644'473'600.0;
            return formattedDate(seconds);
        }
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> rtfText(std::string_view compressed) {
    const std::optional<std::string> rtf = decompressRTF(compressed);
    if (!rtf)
        return std::nullopt;
    const std::optional<Platform::AttributedText> imported = DocumentConverter::rtf(*rtf);
    if (!imported)
        return std::nullopt;
    return imported->plainText();
}

} // namespace

std::optional<std::string> decompressRTF(std::string_view bytes) {
    if (bytes.size() < 16)
        return std::nullopt;
    const Platform::ByteCursor header(bytes);
    const auto rawSize = static_cast<std::uint32_t>(header.leAt(4, 4));
    const auto type = static_cast<std::uint32_t>(header.leAt(8, 4));
    // Stored data follows the 16-byte header as it is; substr stops at the end of the input when
    // rawSize claims more than is there.
    if (type == mela)
        return std::string(bytes.substr(16, rawSize));
    if (type != lzfu || rawSize > maxRawRTF)
        return std::nullopt;

    std::array<char, 4096> dictionary{};
    std::copy(initialDictionary.begin(), initialDictionary.end(), dictionary.begin());
    std::size_t write = initialDictionary.size();
    std::string out;
    // rawSize is just a claim, so the reservation is also bounded by the input. The densest run is
    // a control byte and eight two-byte references, 17 bytes giving 8 × 17 = 136, which is eight
    // times the input.
    out.reserve(std::min<std::size_t>(rawSize, bytes.size() * 8));
    std::size_t at = 16;
    while (out.size() < rawSize && at < bytes.size()) {
        const auto control = static_cast<unsigned char>(bytes[at++]);
        // Control bits are taken from the lowest up: 0 means one literal byte, 1 a two-byte
        // reference. Both kinds also go into the dictionary, a ring of 4096 bytes that wraps at
        // its end.
        for (int bit = 0; bit < 8; ++bit) {
            if (at >= bytes.size() || out.size() >= rawSize)
                break;
            if (!(control & (1u << bit))) {
                out += bytes[at];
                dictionary[write] = bytes[at++];
                write = (write + 1) % dictionary.size();
                continue;
            }
            if (at + 1 >= bytes.size())
                return out;
            const unsigned reference =
                static_cast<unsigned char>(bytes[at]) << 8 | static_cast<unsigned char>(bytes[at + 1]);
            at += 2;
            // The reference is big-endian, with a 12-bit offset above a 4-bit length that is
            // stored less 2. As the first token, 00 05 copies 7 characters from offset 0,
            // "{\rtf1\", while 0C F0 points at 207, the write position itself, and so marks the
            // end.
            std::size_t offset = reference >> 4;
            if (offset == write)
                return out;
            const std::size_t length = (reference & 0xF) + 2;
            // Copying has to go byte by byte: a reference may run into bytes it has just written,
            // which is how a short pattern repeats.
            for (std::size_t i = 0; i < length; ++i) {
                const char c = dictionary[offset];
                out += c;
                dictionary[write] = c;
                offset = (offset + 1) % dictionary.size();
                write = (write + 1) % dictionary.size();
            }
        }
    }
    return out;
}

namespace {

Email::Message messageOf(const CompoundFile& file, const std::string& name) {
    const Properties root = properties(file, 0);

    Email::Message message;
    if (auto subject = text(root, "0037"))
        message.headers["subject"] = std::move(*subject);
    const std::optional<std::string> sender = text(root, "0C1A");
    std::optional<std::string> address;
    // The first identifier that is present wins, so their order is the order of preference. With
    // both parts the header reads "name <address>"; without a name it is just "<address>".
    for (const std::string_view identifier : {"5D01", "0C1F", "0065"})
        if ((address = text(root, identifier)))
            break;
    std::string from = sender.value_or("");
    if (address) {
        if (sender)
            from += ' ';
        from += "<" + *address + ">";
    }
    message.headers["from"] = std::move(from);
    message.headers["to"] = text(root, "0E04").value_or("");
    message.headers["cc"] = text(root, "0E03").value_or("");
    message.headers["date"] = date(file).value_or("");
    // Headers were filled with "" where a property was missing; dropping them here makes an absent
    // header and an empty one look the same to readers of the message.
    std::erase_if(message.headers, [](const auto& header) { return header.second.empty(); });

    message.text = text(root, "1000");
    if (const auto html = root.find("10130102"); html != root.end())
        message.html = Email::decodedString(html->second.view(), std::nullopt);
    // An empty plain body still counts as a body here, because the test is for presence and not
    // for length.
    if (!message.text && !message.html)
        if (const auto rtf = root.find("10090102"); rtf != root.end())
            message.text = rtfText(rtf->second.view());

    for (const std::size_t index : file.children(0)) {
        const CompoundFile::Entry& entry = file.entries()[index];
        if (entry.type != storageType || !startsWith(entry.name, attachmentPrefix))
            continue;
        // Left non-const so that the data can be moved into the message. A storage without a
        // 37010102 stream adds no attachment.
        Properties attachment = properties(file, index);
        const auto data = attachment.find("37010102");
        if (data == attachment.end())
            continue;
        std::optional<std::string> fileName = text(attachment, "3707");
        if (!fileName)
            fileName = text(attachment, "3704");
        // The number follows the attachments kept so far: an unnamed one after one kept attachment
        // is "attachment-2", and skipped storages use up no number.
        message.attachments.push_back(
            {fileName ? std::move(*fileName) : "attachment-" + std::to_string(message.attachments.size() + 1),
             std::move(data->second)});
    }

    if (!message.text && !message.html && message.attachments.empty())
        throw BakeError::document(name + " has no readable message.");
    return message;
}

} // namespace

Email::Message read(std::string bytes, const std::string& name) {
    if (bytes.size() > Email::maxMessageBytes)
        throw BakeError::document(name + " is larger than 256 MB.");
    return messageOf(CompoundFile(std::move(bytes)), name);
}

Email::Message read(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    // The limit goes to open, and an empty result is reported as passing it.
    std::optional<Platform::MappedFile> bytes = Platform::MappedFile::open(path, Email::maxMessageBytes);
    if (!bytes)
        throw BakeError::document(name + " is larger than 256 MB.");
    return messageOf(CompoundFile(std::move(*bytes)), name);
}

} // namespace KilnhouseCore::OutlookMessage
