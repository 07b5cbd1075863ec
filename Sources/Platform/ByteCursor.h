#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "Platform/Failure.h"

namespace Platform {

// No failure of its own: a short read then ends in the cursor's last resort.
struct NoShortAction {
    void operator()() const {}
};

// Fixed-width fields of a byte buffer, each checked against the end before it is loaded. Sequential
// reads advance the cursor; the ...At reads take an absolute offset and leave it where it is.
// A read that would run past the end calls onShort, which is meant to throw the reader's own
// failure; should it return, the cursor throws Failure itself, so nothing is ever read out of bounds.
// Offsets and counts come from files, so they are 64-bit and checked as count <= size - offset,
// which can't overflow.
template <class OnShort = NoShortAction> class ByteCursor {
  public:
    using Bytes = std::span<const std::uint8_t>;

    explicit ByteCursor(Bytes bytes, OnShort onShort = {}) : bytes_(bytes), onShort_(std::move(onShort)) {}
    explicit ByteCursor(std::string_view bytes, OnShort onShort = {})
        : ByteCursor(Bytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                     std::move(onShort)) {}

    Bytes bytes() const noexcept { return bytes_; }
    std::size_t size() const noexcept { return bytes_.size(); }
    std::size_t offset() const noexcept { return position_; }
    std::size_t remaining() const noexcept { return bytes_.size() - position_; }
    bool atEnd() const noexcept { return position_ >= bytes_.size(); }

    // ---- Sequential ----

    // The next byte, without moving past it.
    std::uint8_t peek() const {
        if (atEnd()) [[unlikely]]
            shortRead();
        return bytes_[position_];
    }

    std::uint8_t u8() {
        if (atEnd()) [[unlikely]]
            shortRead();
        return bytes_[position_++];
    }
    std::uint16_t u16be() { return static_cast<std::uint16_t>(field<true, 2>(advance(2))); }
    std::uint32_t u32be() { return static_cast<std::uint32_t>(field<true, 4>(advance(4))); }
    std::uint64_t u64be() { return field<true, 8>(advance(8)); }
    std::uint16_t u16le() { return static_cast<std::uint16_t>(field<false, 2>(advance(2))); }
    std::uint32_t u32le() { return static_cast<std::uint32_t>(field<false, 4>(advance(4))); }
    std::uint64_t u64le() { return field<false, 8>(advance(8)); }

    // An unsigned integer of 0 to 8 bytes.
    std::uint64_t be(std::size_t width) {
        assert(width <= 8);
        return field<true>(advance(width), width);
    }
    std::uint64_t le(std::size_t width) {
        assert(width <= 8);
        return field<false>(advance(width), width);
    }

    Bytes take(std::uint64_t count) {
        const std::uint8_t* at = advance(count);
        return {at, static_cast<std::size_t>(count)};
    }
    std::string_view takeText(std::uint64_t count) {
        const std::uint8_t* at = advance(count);
        return {reinterpret_cast<const char*>(at), static_cast<std::size_t>(count)};
    }
    void skip(std::uint64_t count) { advance(count); }
    // Moves to an offset from the start; the end itself is a valid place to be.
    void seek(std::uint64_t offset) {
        if (offset > bytes_.size()) [[unlikely]]
            shortRead();
        position_ = static_cast<std::size_t>(offset);
    }

    // ---- At an absolute offset; the cursor stays where it is ----

    // Fails unless count bytes lie at offset.
    void require(std::uint64_t offset, std::uint64_t count) const {
        if (!fits(offset, count)) [[unlikely]]
            shortRead();
    }
    std::uint8_t u8At(std::uint64_t offset) const {
        require(offset, 1);
        return bytes_[static_cast<std::size_t>(offset)];
    }
    std::uint64_t beAt(std::uint64_t offset, std::size_t width) const {
        assert(width <= 8);
        require(offset, width);
        return field<true>(bytes_.data() + offset, width);
    }
    std::uint64_t leAt(std::uint64_t offset, std::size_t width) const {
        assert(width <= 8);
        require(offset, width);
        return field<false>(bytes_.data() + offset, width);
    }
    Bytes bytesAt(std::uint64_t offset, std::uint64_t count) const {
        require(offset, count);
        return bytes_.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(count));
    }
    std::string_view textAt(std::uint64_t offset, std::uint64_t count) const {
        require(offset, count);
        return {reinterpret_cast<const char*>(bytes_.data()) + offset, static_cast<std::size_t>(count)};
    }

  private:
    bool fits(std::uint64_t offset, std::uint64_t count) const noexcept {
        return offset <= bytes_.size() && count <= bytes_.size() - offset;
    }

    // Where count bytes start, moving past them.
    const std::uint8_t* advance(std::uint64_t count) {
        if (count > remaining()) [[unlikely]]
            shortRead();
        const std::uint8_t* at = bytes_.data() + position_;
        position_ += static_cast<std::size_t>(count);
        return at;
    }

    // Out of line and cold, so that a read inlines to a compare, a branch and the loads.
    [[noreturn, gnu::cold, gnu::noinline]] void shortRead() const {
        onShort_();
        throw Failure("A read runs past the end of the bytes.");
    }

    // Written as one expression of shifted bytes, which compilers turn into a single load (and a byte
    // swap); a loop over the bytes stays a loop.
    template <bool Big, std::size_t Width> static std::uint64_t field(const std::uint8_t* at) noexcept {
        return joined<Big, Width>(at, std::make_index_sequence<Width>{});
    }
    template <bool Big, std::size_t Width, std::size_t... I>
    static std::uint64_t joined(const std::uint8_t* at, std::index_sequence<I...>) noexcept {
        return ((std::uint64_t{at[I]} << (8 * (Big ? Width - 1 - I : I))) | ...);
    }
    // A width known only at run time goes through a jump to its fixed-width load.
    template <bool Big> static std::uint64_t field(const std::uint8_t* at, std::size_t width) noexcept {
        switch (width) {
        case 1:
            return at[0];
        case 2:
            return field<Big, 2>(at);
        case 3:
            return field<Big, 3>(at);
        case 4:
            return field<Big, 4>(at);
        case 5:
            return field<Big, 5>(at);
        case 6:
            return field<Big, 6>(at);
        case 7:
            return field<Big, 7>(at);
        case 8:
            return field<Big, 8>(at);
        default:
            return 0;
        }
    }

    Bytes bytes_;
    std::size_t position_ = 0;
    [[no_unique_address]] OnShort onShort_;
};

} // namespace Platform
