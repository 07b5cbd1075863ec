/*
 * Manages the memory behind the data tree and copies, frees, searches and compares its values. The
 * tag byte picks the path: null, booleans and short texts are plain bytes, while long texts and
 * non-empty lists own a block, so copying one copies deeply and destroying one frees it. Blocks
 * come from malloc or realloc and must go back through free, and list elements change blocks by
 * their bytes, with no constructor or destructor run.
 */
#include "KilnhouseCore/Data/DataValue.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <stdexcept>

#include "Platform/Text.h"
#include "Platform/UTF8.h"

namespace KilnhouseCore {

namespace DataBlock {

namespace {

// Up to this size a shrunk list is copied to a new block rather than cut in place.
constexpr std::size_t smallShrink = 4096;

} // namespace

// The caller must store the returned pointer, since the old block may be gone. Elements beyond the
// new capacity must already be destroyed and uncounted, because nothing here runs destructors and
// the count is carried over unchanged.
ListHeader* resized(ListHeader* block, std::size_t capacity, std::size_t elementSize) {
    if (capacity == 0) {
        std::free(block);
        return nullptr;
    }
    constexpr std::size_t most = std::numeric_limits<std::uint32_t>::max();
    // Dividing rather than multiplying keeps this test itself from overflowing; once it passes,
    // the byte count below can't wrap.
    if (capacity > most || capacity > (std::numeric_limits<std::size_t>::max() - sizeof(ListHeader)) / elementSize)
        throw std::length_error("A data list is too long.");
    const std::uint32_t size = block ? block->size : 0;
    const std::size_t bytes = sizeof(ListHeader) + capacity * elementSize;
    ListHeader* moved = nullptr;
    // With an 8-byte header and 16-byte values, a shrink to 255 elements needs 4088 bytes and is
    // copied, while one to 256 needs 4104 and goes to realloc.
    if (block && capacity < block->capacity && bytes <= smallShrink) {
        // A small list shrunk in place would leave its tail as a hole between the blocks of the
        // tree; a fresh block leaves the whole old one free for the next list that grows.
        moved = static_cast<ListHeader*>(std::malloc(bytes));
        if (!moved)
            throw std::bad_alloc();
        std::memcpy(static_cast<void*>(moved), block, sizeof(ListHeader) + size * elementSize);
        std::free(block);
    } else {
        moved = static_cast<ListHeader*>(std::realloc(block, bytes));
        // A failed realloc leaves the old block intact, so the list that asked is still valid when
        // this throws.
        if (!moved)
            throw std::bad_alloc();
    }
    moved->size = size;
    moved->capacity = static_cast<std::uint32_t>(capacity);
    return moved;
}

// The result always exceeds the count, so the caller has room for one more: 0 gives 4, 4 gives 8,
// and doubling stops at 2^32 - 1.
std::size_t grown(std::size_t count) {
    constexpr std::size_t most = std::numeric_limits<std::uint32_t>::max();
    if (count >= most)
        throw std::length_error("A data list is too long.");
    return count < 4 ? 4 : std::min(count * 2, most);
}

} // namespace DataBlock

namespace {

// Byte equality decides for ASCII; other texts may differ only in composition.
bool canonicallyEqual(std::string_view left, std::string_view right) {
    if (left == right)
        return true;
    if (Platform::isASCII(left) && Platform::isASCII(right))
        return false;
    // An é stored as one code point and an e followed by a combining acute accent differ in bytes
    // but compose to the same text.
    return Platform::composed(left) == Platform::composed(right);
}

} // namespace

// A long text's block: its length, then its bytes, allocated to the byte.
void DataValue::placeHeapText(Kind kind, std::string_view text) {
    // The value must not own a block yet, as its pointer would be overwritten unfreed. With an
    // 8-byte size, a 20-byte text takes 28 bytes; the tag's length bits stay zero because text()
    // reads the length from the block.
    const std::size_t size = text.size();
    char* block = static_cast<char*>(std::malloc(sizeof size + size));
    if (!block)
        throw std::bad_alloc();
    std::memcpy(block, &size, sizeof size);
    std::memcpy(block + sizeof size, text.data(), size);
    raw_[0] = static_cast<unsigned char>(static_cast<unsigned>(kind) | heapFlag);
    std::memcpy(raw_ + pointerOffset, &block, sizeof block);
}

DataValue::DataValue(const DataValue& other) {
    switch (other.kind()) {
    case Kind::array:
        raw_[0] = other.raw_[0];
        ::new (static_cast<void*>(raw_ + pointerOffset)) Array(other.items());
        return;
    case Kind::object:
        raw_[0] = other.raw_[0];
        ::new (static_cast<void*>(raw_ + pointerOffset)) Object(other.members());
        return;
    case Kind::number:
    case Kind::string:
        if (other.raw_[0] & heapFlag) {
            placeHeapText(other.kind(), other.text());
            return;
        }
        break;
    case Kind::boolean:
    case Kind::null:
        break;
    }
    // Everything left here lies wholly within the 16 bytes, so no pointer ends up shared between
    // two values.
    std::memcpy(raw_, other.raw_, sizeof raw_);
}

DataValue& DataValue::operator=(const DataValue& other) {
    // Copied before the old payload goes, so that a value may take a copy of one it contains.
    if (this != &other)
        *this = DataValue(other);
    return *this;
}

// Numbers and strings may come here only with heapFlag set, as release() ensures; otherwise text
// bytes would be freed as a pointer. The tag isn't reset, so the caller must overwrite the value
// or end its life.
void DataValue::releaseBlock() noexcept {
    switch (kind()) {
    case Kind::array:
        items().~Array();
        return;
    case Kind::object:
        members().~Object();
        return;
    case Kind::number:
    case Kind::string:
        std::free(const_cast<char*>(heapText()));
        return;
    case Kind::boolean:
    case Kind::null:
        return;
    }
}

DataValue DataValue::boolean(bool value) {
    DataValue result;
    result.raw_[0] = static_cast<unsigned char>(Kind::boolean);
    result.raw_[1] = value ? 1 : 0;
    return result;
}

DataValue DataValue::array(Array items) {
    // Five elements appended one by one sit in room for eight, and this cuts it to five. An empty
    // list with spare room gives up its block altogether.
    items.shrink_to_fit();
    DataValue result;
    result.raw_[0] = static_cast<unsigned char>(Kind::array);
    ::new (static_cast<void*>(result.raw_ + pointerOffset)) Array(std::move(items));
    return result;
}

DataValue DataValue::object(Object members) {
    members.shrink_to_fit();
    DataValue result;
    result.raw_[0] = static_cast<unsigned char>(Kind::object);
    ::new (static_cast<void*>(result.raw_ + pointerOffset)) Object(std::move(members));
    return result;
}

const DataValue* DataValue::find(std::string_view key) const {
    if (!isObject())
        return nullptr;
    // The search is linear, and of repeated keys the first wins. The returned pointer refers into
    // the member list, so it lasts only until that list changes.
    for (const auto& [name, value] : members())
        if (canonicallyEqual(name, key))
            return &value;
    return nullptr;
}

bool operator==(const DataValue& left, const DataValue& right) {
    if (left.kind() != right.kind())
        return false;
    switch (left.kind()) {
    case DataValue::Kind::boolean:
        return left.boolValue() == right.boolValue();
    case DataValue::Kind::number:
        return left.text() == right.text();
    case DataValue::Kind::string:
        return canonicallyEqual(left.text(), right.text());
    case DataValue::Kind::array:
        return left.items() == right.items();
    case DataValue::Kind::object: {
        const auto& a = left.members();
        const auto& b = right.members();
        if (a.size() != b.size())
            return false;
        // Position counts: members a, b and b, a are unequal, since the first pair of keys already
        // differs.
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!canonicallyEqual(a[i].first, b[i].first) || !(a[i].second == b[i].second))
                return false;
        return true;
    }
    case DataValue::Kind::null:
        return true;
    }
    return false;
}

// Writes the key's text as it is, without quotes or escapes.
std::ostream& operator<<(std::ostream& out, const DataValue::Key& key) {
    return out << key.view();
}

} // namespace KilnhouseCore
