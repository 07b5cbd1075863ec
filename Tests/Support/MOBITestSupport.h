#pragma once

// Kindle books made in memory: a Palm database with an optional MOBI header, PalmDOC text records of
// 4096 bytes and picture records after them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace TestSupport {

struct MOBIBook {
    std::string databaseName = "Database";
    std::string text;
    bool mobiHeader = true;      // without it, a PalmDOC book ("TEXtREAd")
    std::uint16_t compression = 2;
    std::uint16_t encryption = 0;
    std::uint32_t encoding = 65001;
    std::string fullName = "Full Name";
    std::vector<std::string> images; // records after the text, the first at the first image index
    std::uint16_t extraFlags = 0;
    std::string trailer; // bytes added to every text record, after compression
};

inline void putBE(std::string& out, std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// PalmDOC without back-references: ASCII as itself, blank + letter as one byte, the rest escaped.
inline std::string palmDOCCompressed(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == ' ' && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x40 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x7F) {
            out += static_cast<char>(text[++i] ^ 0x80);
        } else if (c == 0 || (c >= 0x09 && c <= 0x7F)) {
            out += static_cast<char>(c);
        } else {
            out += '\x01';
            out += static_cast<char>(c);
        }
    }
    return out;
}

inline std::string mobiFile(const MOBIBook& book) {
    std::vector<std::string> records;
    std::string zero;
    const std::size_t textRecords = (book.text.size() + 4095) / 4096;
    putBE(zero, book.compression, 2);
    putBE(zero, 0, 2);
    putBE(zero, book.text.size(), 4);
    putBE(zero, textRecords, 2);
    putBE(zero, 4096, 2);
    putBE(zero, book.encryption, 2);
    putBE(zero, 0, 2);
    if (book.mobiHeader) {
        std::string header(232, '\0');
        const auto at = [&](std::size_t offset, std::uint64_t value, int width) {
            std::string bytes;
            putBE(bytes, value, width);
            header.replace(offset - 16, width, bytes);
        };
        header.replace(0, 4, "MOBI");
        // Index fields that other readers take as present unless they read 0xFFFFFFFF.
        header.replace(40 - 16, 40, std::string(40, '\xFF'));
        header.replace(244 - 16, 4, std::string(4, '\xFF'));
        at(20, 232, 4);
        at(24, 2, 4);
        at(28, book.encoding, 4);
        at(32, 1, 4); // unique id
        at(36, 6, 4); // file version
        at(84, 16 + 232, 4);
        at(88, book.fullName.size(), 4);
        at(80, 1 + textRecords, 4); // first record after the text
        at(108, 1 + textRecords, 4);
        at(242, book.extraFlags, 2);
        zero += header + book.fullName + std::string(4, '\0');
    }
    records.push_back(zero);
    for (std::size_t i = 0; i < textRecords; ++i) {
        const std::string_view chunk = std::string_view(book.text).substr(i * 4096, 4096);
        records.push_back((book.compression == 2 ? palmDOCCompressed(chunk) : std::string(chunk)) + book.trailer);
    }
    for (const auto& image : book.images)
        records.push_back(image);
    records.push_back("\xE9\x8E\r\n"); // the end-of-file record real books close with

    std::string file = book.databaseName.substr(0, 31);
    file.resize(60, '\0');
    file += book.mobiHeader ? "BOOKMOBI" : "TEXtREAd";
    file.resize(76, '\0');
    putBE(file, records.size(), 2);
    std::size_t offset = 78 + 8 * records.size() + 2;
    for (std::size_t i = 0; i < records.size(); ++i) {
        putBE(file, offset, 4);
        putBE(file, 2 * i, 4);
        offset += records[i].size();
    }
    file += std::string(2, '\0');
    for (const auto& record : records)
        file += record;
    return file;
}

} // namespace TestSupport
