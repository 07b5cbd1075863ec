#include "KilnhouseCore/Documents/MOBIReader.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <cstdio>
#include <cstring>
#include <vector>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/ByteSignatures.h"
#include "Platform/ByteCursor.h"
#include "Platform/CodePages.h"
#include "Platform/FileSystem.h"
#include "Platform/NewFile.h"
#include "Platform/Regex.h"
#include "Platform/UTF8.h"
#include "Platform/XMLText.h"

namespace KilnhouseCore::MOBIReader {

namespace {

[[noreturn]] void fail(std::string_view name, std::string_view tail) {
    throw BakeError::document(std::string(name) + std::string(tail));
}

// The text in the book's encoding: 65001 is UTF-8, anything else Windows-1252. None when UTF-8
// doesn't decode.
std::optional<std::string> decoded(std::string_view bytes, bool utf8) {
    if (!utf8)
        return Platform::fromCodePage(bytes, 1252);
    if (!Platform::isValidUTF8(bytes))
        return std::nullopt;
    return std::string(bytes);
}

bool containsIgnoringCase(std::string_view text, std::string_view lowerNeedle) {
    return std::search(text.begin(), text.end(), lowerNeedle.begin(), lowerNeedle.end(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a + 32) : a) == b;
           }) != text.end();
}

// Every src="image<digits>" names its file by five digits; numbers past 64 bits stay as written.
std::string fiveDigitImageNames(std::string_view text) {
    static const Platform::Regex reference(R"re(src="image(\d+)")re");
    std::string out;
    out.reserve(text.size());
    std::size_t done = 0;
    for (const auto& match : reference.allMatches(text)) {
        const auto whole = *match.groups[0];
        const std::string digits(match.group(text, 1));
        out.append(text.substr(done, whole.location - done));
        done = whole.location + whole.length;
        errno = 0;
        char* end = nullptr;
        const long long number = std::strtoll(digits.c_str(), &end, 10);
        if (errno == ERANGE || *end != '\0') {
            out.append(text.substr(whole.location, whole.length));
            continue;
        }
        char name[48];
        std::snprintf(name, sizeof name, "src=\"image%05lld\"", number);
        out += name;
    }
    out.append(text.substr(done));
    return out;
}

} // namespace

bool isMOBI(std::span<const std::uint8_t> head) {
    return head.size() >= 68 && (ByteSignatures::hasAt(head, 60, "BOOKMOBI") || ByteSignatures::hasAt(head, 60, "TEXtREAd"));
}

bool palmDOC(std::string_view record, std::string& out, std::size_t limit) {
    const auto* in = reinterpret_cast<const std::uint8_t*>(record.data());
    const std::size_t size = record.size();
    std::size_t used = out.size(), i = 0;
    // Written through a pointer into room made ahead, a slice of input at a time: no token gives more
    // than five bytes for each byte it reads, so a slice can't write past the room.
    constexpr std::size_t slice = 65536;
    while (i < size) {
        const std::size_t sliceEnd = std::min(size, i + slice);
        const std::size_t room = used + 5 * (sliceEnd - i) + 64;
        if (out.size() < room)
            out.resize(room);
        char* o = out.data();
        while (i < sliceEnd) {
            const std::uint8_t b = in[i++];
            if (b == 0 || (b >= 0x09 && b <= 0x7F)) {
                o[used++] = static_cast<char>(b);
            } else if (b <= 0x08) {
                const std::size_t count = std::min<std::size_t>(b, size - i);
                std::memcpy(o + used, in + i, count);
                used += count;
                i += count;
            } else if (b <= 0xBF) {
                if (i >= size) {
                    i = size; // a back-reference cut off ends decoding
                    break;
                }
                const std::uint8_t c = in[i++];
                const std::size_t distance = ((static_cast<std::size_t>(b) << 8 | c) >> 3) & 0x7FF;
                const std::size_t length = (c & 7u) + 3;
                if (distance >= 1 && distance <= used) {
                    // One byte at a time: the copy may overlap what it writes.
                    for (std::size_t k = 0; k < length; ++k, ++used)
                        o[used] = o[used - distance];
                }
            } else {
                o[used++] = ' ';
                o[used++] = static_cast<char>(b ^ 0x80);
            }
            if (used > limit) {
                out.resize(used);
                return false;
            }
        }
    }
    out.resize(used);
    return true;
}

std::string palmDOC(std::string_view record) {
    std::string out;
    palmDOC(record, out);
    return out;
}

std::string_view trimTrailing(std::string_view record, std::uint16_t flags) {
    std::size_t size = record.size();
    const auto byteAt = [&](std::size_t index) { return static_cast<std::uint8_t>(record[index]); };
    for (int bit = 1; bit < 16 && (flags >> bit) != 0 && size > 0; ++bit) {
        if (!(flags & (1u << bit)))
            continue;
        std::uint64_t entry = 0;
        for (std::size_t k = 0; k < 4 && k < size; ++k) {
            const std::uint8_t byte = byteAt(size - 1 - k);
            entry |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * k);
            if (byte & 0x80)
                break;
        }
        size = entry >= size ? 0 : size - static_cast<std::size_t>(entry);
    }
    if ((flags & 1) && size > 0) {
        const std::size_t overlap = (byteAt(size - 1) & 3u) + 1;
        size = overlap >= size ? 0 : size - overlap;
    }
    return record.substr(0, size);
}

Book read(std::string_view file, std::string_view name) {
    if (file.size() < 78 || file.size() > maxFileBytes)
        fail(name, " isn't a readable Kindle book.");
    const auto unreadable = [name] { fail(name, " isn't a readable Kindle book."); };
    const Platform::ByteCursor cursor(file, unreadable);
    const std::size_t count = cursor.beAt(76, 2);
    if (count < 2 || file.size() < 78 + 8 * count)
        unreadable();
    std::vector<std::uint64_t> offsets(count + 1);
    for (std::size_t i = 0; i < count; ++i)
        offsets[i] = cursor.beAt(78 + 8 * i, 4);
    offsets[count] = file.size();

    const auto record = [&](std::size_t i) -> std::string_view {
        if (i >= count || offsets[i + 1] < offsets[i] || offsets[i + 1] > file.size())
            return {};
        return file.substr(offsets[i], offsets[i + 1] - offsets[i]);
    };
    const std::string_view zero = record(0);
    if (zero.size() < 16)
        unreadable();
    const Platform::ByteCursor header(zero);
    const auto z32 = [&](std::size_t at) -> std::uint32_t {
        return at + 4 <= zero.size() ? static_cast<std::uint32_t>(header.beAt(at, 4)) : 0;
    };
    const auto compression = header.beAt(0, 2);
    const std::size_t textRecords = header.beAt(8, 2);
    if (header.beAt(12, 2) != 0)
        fail(name, " is protected with DRM, so it can't be converted.");
    if (compression != 1 && compression != 2)
        fail(name, " uses Kindle's HUFF/CDIC compression, which isn't supported yet.");

    Book book;
    const std::string_view databaseName = file.substr(0, std::min<std::size_t>(file.find('\0'), 32));
    book.title = Platform::lossyUTF8(databaseName);
    bool utf8 = false;
    std::uint16_t flags = 0;
    std::optional<std::size_t> firstImage;
    if (zero.size() >= 24 && zero.substr(16, 4) == "MOBI") {
        utf8 = z32(28) == 65001;
        const std::uint64_t nameOffset = z32(84), nameLength = z32(88);
        if (nameOffset > 0 && nameLength < 4096 && zero.size() >= nameOffset + nameLength)
            if (auto title = decoded(zero.substr(nameOffset, nameLength), utf8))
                book.title = std::move(*title);
        firstImage = z32(108);
        if (z32(20) >= 228 && zero.size() >= 244)
            flags = static_cast<std::uint16_t>(header.beAt(242, 2));
    }

    // The budget is counted while decompressing: PalmDOC grows up to five-fold inside one record.
    // The declared text length only sizes the buffer, within what the file could hold.
    std::string text;
    text.reserve(std::min<std::uint64_t>({z32(4) + std::uint64_t{400} * 1024, file.size() * 8, maxTextBytes}));
    const std::size_t last = std::min(count - 1, textRecords);
    for (std::size_t i = 1; i <= last; ++i) {
        const std::string_view bytes = trimTrailing(record(i), flags);
        if (compression == 2) {
            if (!palmDOC(bytes, text, maxTextBytes))
                fail(name, " is too large to convert.");
        } else {
            text.append(bytes);
        }
        if (text.size() > maxTextBytes)
            fail(name, " is too large to convert.");
    }

    if (firstImage)
        for (std::size_t i = *firstImage; i < count; ++i) {
            const std::string_view bytes = record(i);
            if (bytes.size() < 5)
                continue;
            if (bytes.starts_with("\xFF\xD8") || bytes.starts_with("\x89PNG") || bytes.starts_with("GIF8"))
                book.images.emplace(static_cast<int>(i - *firstImage + 1), std::string(bytes));
        }

    if (utf8 && Platform::isValidUTF8(text))
        book.text = std::move(text); // no second copy of a large book
    else if (auto decodedText = decoded(text, utf8))
        book.text = std::move(*decodedText);
    else
        book.text = Platform::lossyUTF8(text);
    return book;
}

Book read(const std::filesystem::path& url) {
    const std::string name = url.filename().string();
    // The size is asked of the file system first: a huge file is refused unread.
    if (std::filesystem::file_size(url) > maxFileBytes)
        fail(name, " isn't a readable Kindle book.");
    const auto bytes = Platform::regularFileBytes(url, maxFileBytes);
    if (!bytes)
        throw std::filesystem::filesystem_error("The book couldn't be read", url,
                                                std::make_error_code(std::errc::io_error));
    return read(*bytes, name);
}

std::string page(const Book& book) {
    return page(std::string(book.text), book.title);
}

std::string page(std::string text, std::string_view title) {
    if (containsIgnoringCase(text, "<mbp:pagebreak")) {
        static const Platform::Regex pageBreak(R"(<mbp:pagebreak\s*/?>)", Platform::Regex::caseInsensitive);
        text = pageBreak.replaceAll(text, R"(<div style="page-break-after: always"></div>)");
    }
    if (text.find("recindex=\"") != std::string::npos) {
        static const Platform::Regex recindex(R"re(recindex="0*(\d+)")re");
        text = recindex.replaceAll(text, R"(src="image0000$1")");
    }
    if (text.find("src=\"image") != std::string::npos) {
        static const Platform::Regex padded(R"re(src="image0+(\d{5})")re");
        text = fiveDigitImageNames(padded.replaceAll(text, R"(src="image$1")"));
    }
    if (containsIgnoringCase(text, "<html"))
        return text;
    std::string out;
    out.reserve(text.size() + title.size() + 96);
    out = R"(<html><head><meta charset="utf-8"><title>)";
    Platform::appendHTMLEscaped(out, title);
    out += "</title></head><body>";
    out += text;
    out += "</body></html>";
    return out;
}

std::filesystem::path html(const std::filesystem::path& url, const std::filesystem::path& folder) {
    Book book = read(url);
    std::filesystem::create_directories(folder);
    for (const auto& [number, bytes] : book.images) {
        char name[32];
        std::snprintf(name, sizeof name, "image%05d", number);
        Platform::writeNewFile(folder / name, bytes);
    }
    const std::filesystem::path pageFile = folder / "book.html";
    Platform::writeNewFile(pageFile, page(std::move(book.text), book.title));
    return pageFile;
}

} // namespace KilnhouseCore::MOBIReader
