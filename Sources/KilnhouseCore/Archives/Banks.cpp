#include "KilnhouseCore/Archives/Banks.h"

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/ByteSignatures.h"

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

// Big-endian fields of a resource fork; every read is checked against the end of the file.
class ForkReader {
  public:
    ForkReader(const std::vector<std::uint8_t>& bytes, std::string name) : bytes_(bytes), name_(std::move(name)) {}

    std::uint32_t read(std::uint64_t offset, int width) const {
        if (offset + static_cast<std::uint64_t>(width) > bytes_.size())
            damaged();
        std::uint32_t value = 0;
        for (int i = 0; i < width; ++i)
            value = (value << 8) | bytes_[offset + static_cast<std::uint64_t>(i)];
        return value;
    }
    [[noreturn]] void damaged() const { throw BakeError::document(name_ + " is damaged."); }

  private:
    const std::vector<std::uint8_t>& bytes_;
    std::string name_;
};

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

    const ForkReader fork(bytes, name);
    if (bytes.size() < 16)
        fork.damaged();
    const std::uint64_t dataOffset = fork.read(0, 4);
    const std::uint64_t map = fork.read(4, 4);
    if (map + 30 > bytes.size())
        fork.damaged();
    const std::uint64_t typeList = map + fork.read(map + 24, 2);
    const std::uint64_t typeCount = fork.read(typeList, 2) + 1ull;

    std::vector<std::vector<std::uint8_t>> faces;
    for (std::uint64_t t = 0; t < typeCount; ++t) {
        const std::uint64_t entry = typeList + 2 + t * 8;
        fork.read(entry, 4); // the whole entry must be there before its type is looked at
        fork.read(entry + 4, 4);
        // Bitmap font resources (NFNT, FONT) have no outlines to convert.
        if (!ByteSignatures::hasAt(bytes, entry, "sfnt"))
            continue;
        const std::uint64_t referenceCount = fork.read(entry + 4, 2) + 1ull;
        const std::uint64_t references = typeList + fork.read(entry + 6, 2);
        for (std::uint64_t r = 0; r < referenceCount; ++r) {
            const std::uint64_t reference = references + r * 12;
            fork.read(reference, 4);
            fork.read(reference + 4, 4);
            fork.read(reference + 8, 4);
            const std::uint64_t resource = dataOffset + fork.read(reference + 5, 3);
            const std::uint64_t length = fork.read(resource, 4);
            if (length < 13 || resource + 4 + length > bytes.size())
                fork.damaged();
            const auto start = bytes.begin() + static_cast<std::ptrdiff_t>(resource + 4);
            faces.emplace_back(start, start + static_cast<std::ptrdiff_t>(length));
        }
    }
    if (faces.empty())
        throw BakeError::document(name +
                                  " has no TrueType or OpenType faces. Older bitmap-only Mac fonts aren't converted.");
    return faces;
}

} // namespace KilnhouseCore::Banks
