/*
 * Expands and packs one row at a time: unpack moves through packets until the row is full, while
 * pack picks a run or a literal at each position, and neither keeps state between calls.
 */
#include "KilnhouseCore/Images/PackBits.h"

#include <algorithm>
#include <cstring>

namespace KilnhouseCore::PackBits {

bool unpack(std::span<const std::uint8_t> packed, std::span<std::uint8_t> row) {
    std::size_t in = 0;
    std::size_t out = 0;
    while (out < row.size()) {
        if (in >= packed.size())
            return false;
        const auto header = static_cast<std::int8_t>(packed[in++]);
        if (header == -128)
            continue;
        if (header >= 0) {
            const std::size_t count = std::size_t(header) + 1;
            // Both limits are written as subtractions from the size, which can't wrap because in
            // and out never pass their ends.
            if (count > packed.size() - in || count > row.size() - out)
                return false;
            std::memcpy(row.data() + out, packed.data() + in, count);
            in += count;
            out += count;
            continue;
        }
        const std::size_t count = std::size_t(1 - header);
        if (in >= packed.size() || count > row.size() - out)
            return false;
        std::memset(row.data() + out, packed[in++], count);
        out += count;
    }
    return true;
}

void pack(std::span<const std::uint8_t> row, std::vector<std::uint8_t>& out) {
    constexpr std::size_t longest = 128;
    std::size_t at = 0;
    while (at < row.size()) {
        std::size_t run = 1;
        while (at + run < row.size() && run < longest && row[at + run] == row[at])
            ++run;
        // Inside a literal only three equal bytes pay for ending it; at a packet's start two do.
        if (run >= 2) {
            // A run of 2 gives -1, stored as 255, and a run of 128 gives -127, stored as 129, so
            // the no-op header is never written.
            out.push_back(static_cast<std::uint8_t>(1 - static_cast<int>(run)));
            out.push_back(row[at]);
            at += run;
            continue;
        }
        std::size_t end = at + 1;
        while (end < row.size() && end - at < longest) {
            // A B B C stays one literal of 5 bytes; ending it at the pair would take 6.
            if (end + 2 < row.size() && row[end] == row[end + 1] && row[end] == row[end + 2])
                break;
            ++end;
        }
        out.push_back(static_cast<std::uint8_t>(end - at - 1));
        out.insert(out.end(), row.begin() + static_cast<std::ptrdiff_t>(at), row.begin() + static_cast<std::ptrdiff_t>(end));
        at = end;
    }
}

} // namespace KilnhouseCore::PackBits
