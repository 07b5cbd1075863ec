/*
 * Parses a bencoded file into a DataValue and hands it to the data writer. A recursive parser
 * moves a single position through the bytes and tells values apart by their first byte: d, l, i or
 * a digit. Input it can't parse ends in one document error. The conversion parses before it calls
 * the writer, so such a file stops it before any output is begun.
 */
#include "KilnhouseCore/Archives/Torrent.h"

#include <string>
#include <string_view>

#include "KilnhouseCore/Data/DataConverter.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/FileSystem.h"
#include "Platform/HexDigits.h"
#include "Platform/UTF8.h"

namespace KilnhouseCore::Torrent {
namespace {

// Depths 0 to 99: a hundred levels of nesting, as real files never come near.
constexpr int maxDepth = 99;

class Parser {
  public:
    Parser(std::string_view bytes, std::string name) : bytes_(bytes), name_(std::move(name)) {}

    // On entry the position is at the value's first byte, on return just past its end; the loops
    // below depend on that. The root has depth 0.
    DataValue value(int depth) {
        if (depth > maxDepth || at_ >= bytes_.size())
            fail();
        const char c = bytes_[at_];
        if (c == 'd') {
            ++at_;
            DataValue::Object members;
            while (at_ < bytes_.size() && bytes_[at_] != 'e') {
                // Keys are byte strings, parsed one level down like any value.
                if (depth + 1 > maxDepth || bytes_[at_] < '0' || bytes_[at_] > '9')
                    fail();
                const std::string key = string();
                // Piece hashes are binary, so they are skipped uncopied and only counted. A SHA-1
                // hash has 20 bytes, so a length of 40 gives a count of 2. A "pieces" value that
                // isn't a string is parsed like any other.
                if (key == "pieces" && at_ < bytes_.size() && bytes_[at_] >= '0' && bytes_[at_] <= '9') {
                    const std::size_t length = stringLength();
                    at_ += length;
                    members.emplace_back(key, DataValue::string("<" + std::to_string(length / 20) +
                                                                " SHA-1 piece hashes>"));
                    continue;
                }
                members.emplace_back(key, value(depth + 1));
            }
            ++at_;
            return DataValue::object(std::move(members));
        }
        if (c == 'l') {
            ++at_;
            DataValue::Array items;
            while (at_ < bytes_.size() && bytes_[at_] != 'e')
                items.emplace_back(value(depth + 1));
            ++at_;
            return DataValue::array(std::move(items));
        }
        if (c == 'i') {
            const std::size_t end = bytes_.find('e', at_ + 1);
            if (end == std::string_view::npos)
                fail();
            // The digits stay text, so i42e gives 42 and a very long number loses nothing to an
            // integer type.
            const std::string text = Platform::lossyUTF8(bytes_.substr(at_ + 1, end - at_ - 1));
            at_ = end + 1;
            return DataValue::number(text);
        }
        if (c >= '0' && c <= '9')
            return DataValue::string(string());
        fail();
    }

  private:
    [[noreturn]] void fail() const { throw BakeError::document(name_ + " isn't a valid torrent file."); }

    // The length before ":"; the position moves past the colon and the string must fit.
    std::size_t stringLength() {
        std::size_t length = 0;
        while (true) {
            if (at_ >= bytes_.size())
                fail();
            const char c = bytes_[at_++];
            if (c == ':')
                break;
            if (c < '0' || c > '9')
                fail();
            length = length * 10 + static_cast<std::size_t>(c - '0');
            // Checked after each digit, before the next multiplication, so a long run of digits
            // can't overflow.
            if (length > bytes_.size())
                fail();
        }
        // The string must fit in what is left, which lets both callers advance without a check of
        // their own; 4:spam returns 4 with the position on the s.
        if (length > bytes_.size() - at_)
            fail();
        return length;
    }

    // Text when UTF-8, else lower-case hex.
    std::string string() {
        const std::size_t length = stringLength();
        const std::string_view bytes = bytes_.substr(at_, length);
        at_ += length;
        if (Platform::isValidUTF8(bytes))
            return std::string(bytes);
        std::string hex;
        hex.reserve(bytes.size() * 2);
        for (const char b : bytes) {
            // The cast keeps bytes above 127 from becoming negative indexes; the byte 255 becomes
            // "ff".
            hex += Platform::lowerHexDigits[static_cast<unsigned char>(b) >> 4];
            hex += Platform::lowerHexDigits[static_cast<unsigned char>(b) & 15];
        }
        return hex;
    }

    // Only a view: the caller keeps the bytes alive until parsing is done.
    std::string_view bytes_;
    std::string name_;
    std::size_t at_ = 0;
};

} // namespace

DataValue read(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    if (std::filesystem::file_size(path) > maxBytes)
        throw BakeError::document(name + " is too large for a torrent file.");
    const std::optional<std::string> bytes = Platform::regularFileBytes(path, maxBytes);
    if (!bytes)
        throw std::filesystem::filesystem_error("Couldn't read the file", path,
                                                std::make_error_code(std::errc::io_error));
    // Bytes after the first value are not looked at.
    return Parser(*bytes, name).value(0);
}

void convert(const SourceInfo& source, const std::filesystem::path& target, OutputFormat format,
             const ConversionContext& context) {
    DataConverter::write(read(source.url), format, target, context.job.get());
}

} // namespace KilnhouseCore::Torrent
