#include "KilnhouseCore/Archives/Banks.h"

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/ByteSignatures.h"
#include "Platform/ByteCursor.h"

#include <fstream>
#include <iterator>

namespace KilnhouseCore::Banks {

bool isSoundFont(std::span<const std::uint8_t> head) {
    return head.size() >= 12 && ByteSignatures::startsWith(head, "RIFF") && ByteSignatures::hasAt(head, 8, "sfbk");
}

bool isDFont(std::span<const std::uint8_t> head, std::string_view ext) {
    return ext == "dfont" && head.size() >= 16 && ByteSignatures::startsWith(head, {0x00, 0x00, 0x01, 0x00});
}

namespace {

constexpr std::uintmax_t maxSuitcaseBytes = 268435456;

} // namespace

std::vector<std::vector<std::uint8_t>> dfontFaces(const std::filesystem::path& url) {
    const std::string name = url.filename().string();
    std::error_code ec;
    const auto size = std::filesystem::file_size(url, ec);
    if (ec)
        throw std::filesystem::filesystem_error("Couldn't read the file", url, ec);
    if (size > maxSuitcaseBytes)
        throw BakeError::document(name + " is larger than 256 MB.");
    std::ifstream in(url, std::ios::binary);
    if (!in)
        throw std::filesystem::filesystem_error("Couldn't read the file", url,
                                                std::make_error_code(std::errc::io_error));
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    // Big-endian fields of a resource fork; every read is checked against the end of the file.
    const auto damaged = [&name] { throw BakeError::document(name + " is damaged."); };
    const Platform::ByteCursor fork(bytes, damaged);
    fork.require(0, 16);
    const std::uint64_t dataOffset = fork.beAt(0, 4);
    const std::uint64_t map = fork.beAt(4, 4);
    fork.require(map, 30);
    const std::uint64_t typeList = map + fork.beAt(map + 24, 2);
    const std::uint64_t typeCount = fork.beAt(typeList, 2) + 1ull;

    std::vector<std::vector<std::uint8_t>> faces;
    for (std::uint64_t t = 0; t < typeCount; ++t) {
        const std::uint64_t entry = typeList + 2 + t * 8;
        fork.require(entry, 8); // the whole entry must be there before its type is looked at
        // Bitmap font resources (NFNT, FONT) have no outlines to convert.
        if (!ByteSignatures::hasAt(bytes, entry, "sfnt"))
            continue;
        const std::uint64_t referenceCount = fork.beAt(entry + 4, 2) + 1ull;
        const std::uint64_t references = typeList + fork.beAt(entry + 6, 2);
        for (std::uint64_t r = 0; r < referenceCount; ++r) {
            const std::uint64_t reference = references + r * 12;
            fork.require(reference, 12);
            const std::uint64_t resource = dataOffset + fork.beAt(reference + 5, 3);
            const std::uint64_t length = fork.beAt(resource, 4);
            if (length < 13)
                damaged();
            const auto face = fork.bytesAt(resource + 4, length);
            faces.emplace_back(face.begin(), face.end());
        }
    }
    if (faces.empty())
        throw BakeError::document(name +
                                  " has no TrueType or OpenType faces. Older bitmap-only Mac fonts aren't converted.");
    return faces;
}

} // namespace KilnhouseCore::Banks
