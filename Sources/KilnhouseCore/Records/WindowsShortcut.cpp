// Windows shell links (.lnk): time stamps, target size and path, network share and the link's texts.

#include <cstdio>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Records/RecordFormats.h"
#include "Platform/CivilDates.h"
#include "Platform/Scalars.h"
#include "Platform/UTF8.h"

namespace KilnhouseCore::MoreRecords {
namespace {

class LinkReader {
  public:
    LinkReader(Bytes bytes, std::string_view name) : bytes_(bytes), name_(name) {}

    [[noreturn]] void damaged() const { throw BakeError::document(std::string(name_) + " is damaged."); }
    // Damaged unless the file holds at least `size` bytes; sizes are 64-bit so that offset sums never wrap.
    void need(std::uint64_t size) const {
        if (bytes_.size() < size)
            damaged();
    }
    std::uint64_t le(std::uint64_t offset, std::size_t width) const {
        need(offset + width);
        std::uint64_t value = 0;
        for (std::size_t i = width; i-- > 0;)
            value = value << 8 | bytes_[offset + i];
        return value;
    }
    std::uint32_t u16(std::uint64_t offset) const { return static_cast<std::uint32_t>(le(offset, 2)); }
    std::uint64_t u32(std::uint64_t offset) const { return le(offset, 4); }

    // Null for a zero FILETIME, else whole seconds in UTC; years past 9999 keep all their digits.
    DataValue filetime(std::uint64_t offset) const {
        const std::uint64_t ticks = le(offset, 8);
        if (ticks == 0)
            return DataValue::null();
        // From 1601 on, so the year always has four or more digits.
        const std::int64_t seconds = static_cast<std::int64_t>(ticks / 10'000'000) - 11'644'473'600;
        return DataValue::string(Platform::isoUTCText(seconds));
    }

    // A NUL-terminated byte string; empty when the offset lies past the end.
    std::string cString(std::uint64_t offset) const {
        if (offset >= bytes_.size())
            return {};
        const std::string_view rest(reinterpret_cast<const char*>(bytes_.data()) + offset, bytes_.size() - offset);
        return Platform::lossyUTF8(rest.substr(0, rest.find('\0')));
    }

    std::string text(std::uint64_t offset, std::uint64_t count, bool wide) const {
        const std::string_view raw(reinterpret_cast<const char*>(bytes_.data()) + offset, wide ? count * 2 : count);
        if (!wide)
            return Platform::lossyUTF8(raw);
        std::string out;
        for (std::size_t i = 0; i < count; ++i) {
            char32_t unit = static_cast<unsigned char>(raw[2 * i]) | static_cast<unsigned char>(raw[2 * i + 1]) << 8;
            if (unit >= 0xD800 && unit < 0xDC00) {
                if (i + 1 >= count)
                    return {};
                const char32_t low =
                    static_cast<unsigned char>(raw[2 * i + 2]) | static_cast<unsigned char>(raw[2 * i + 3]) << 8;
                if (low < 0xDC00 || low > 0xDFFF)
                    return {};
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                return {};
            }
            Platform::appendUTF8(out, unit);
        }
        return out;
    }

  private:
    Bytes bytes_;
    std::string_view name_;
};

} // namespace

DataValue windowsShortcut(Bytes bytes, std::string_view name) {
    const LinkReader link(bytes, name);
    link.need(76);
    const std::uint64_t flags = link.u32(20);
    DataValue::Object members;
    members.emplace_back(DataValue::Key("created"), link.filetime(28));
    members.emplace_back(DataValue::Key("modified"), link.filetime(44));
    members.emplace_back(DataValue::Key("target_size"), DataValue::number(std::to_string(link.u32(52))));
    std::uint64_t position = 76;
    if (flags & 0x01)
        position = 78 + link.u16(76);
    if (flags & 0x02) {
        const std::uint64_t base = position;
        const std::uint64_t size = link.u32(base);
        const std::uint64_t infoFlags = link.u32(base + 8);
        if (infoFlags & 0x1) {
            std::string target = link.cString(base + link.u32(base + 16));
            target += link.cString(base + link.u32(base + 24));
            members.emplace_back(DataValue::Key("target"), DataValue::string(target));
        }
        if (infoFlags & 0x2) {
            const std::uint64_t network = base + link.u32(base + 20);
            if (bytes.size() >= network + 20)
                members.emplace_back(DataValue::Key("network_share"),
                                     DataValue::string(link.cString(network + link.u32(network + 8))));
        }
        position = base + size;
    }
    static constexpr std::pair<std::uint64_t, const char*> entries[]{
        {0x04, "description"}, {0x08, "relative_path"}, {0x10, "working_directory"}, {0x20, "arguments"}, {0x40, "icon"}};
    const bool wide = flags & 0x80;
    for (const auto& [bit, key] : entries) {
        if (!(flags & bit))
            continue;
        const std::uint64_t count = link.u16(position);
        const std::uint64_t length = wide ? count * 2 : count;
        link.need(position + 2 + length);
        members.emplace_back(DataValue::Key(key), DataValue::string(link.text(position + 2, count, wide)));
        position += 2 + length;
    }
    return DataValue::object(std::move(members));
}

} // namespace KilnhouseCore::MoreRecords
