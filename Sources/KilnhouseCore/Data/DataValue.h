#pragma once

#include <cassert>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace KilnhouseCore {

// The raw blocks behind DataList, out of line so that the header stays small.
namespace DataBlock {

// A list block starts with its count and its room; the elements follow.
struct ListHeader {
    std::uint32_t size;
    std::uint32_t capacity;
};

// The block resized to room for `capacity` elements (elements move by their bytes), or freed and null
// for none; the count is kept. Throws std::bad_alloc, or std::length_error past 2^32 - 1 elements.
ListHeader* resized(ListHeader* block, std::size_t capacity, std::size_t elementSize);

// The room a full list of `count` elements grows to.
std::size_t grown(std::size_t count);

} // namespace DataBlock

// A list for the data tree, one pointer wide: the count and room live in the block before the elements,
// so an empty list holds no block, and a list built from a known count (or shrunk) keeps no spare room.
// Elements move by their bytes, which DataValue and its members allow because they hold no pointer
// into themselves; that makes growing and shrinking one realloc.
template <class T> class DataList {
  public:
    using value_type = T;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = T&;
    using const_reference = const T&;
    using pointer = T*;
    using const_pointer = const T*;
    using iterator = T*;
    using const_iterator = const T*;
    using reverse_iterator = std::reverse_iterator<iterator>;
    using const_reverse_iterator = std::reverse_iterator<const_iterator>;

    DataList() noexcept = default;
    DataList(std::initializer_list<T> items) : DataList(items.begin(), items.end()) {}
    // Delegates, so that an element that fails to copy still lets the list free what it made.
    template <std::input_or_output_iterator It, std::sentinel_for<It> End>
    DataList(It first, End last) : DataList() {
        append(std::move(first), std::move(last));
    }
    DataList(const DataList& other) : DataList(other.begin(), other.end()) {}
    DataList(DataList&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    // The copy is made before the old elements go, so assigning a list that lives inside this one works.
    DataList& operator=(const DataList& other) {
        if (this != &other) {
            DataList copy(other);
            swap(copy);
        }
        return *this;
    }
    DataList& operator=(DataList&& other) noexcept {
        DataList taken(std::move(other));
        swap(taken);
        return *this;
    }
    ~DataList() {
        if (!block_)
            return;
        clear();
        DataBlock::resized(block_, 0, sizeof(T));
    }

    size_type size() const noexcept { return block_ ? block_->size : 0; }
    size_type capacity() const noexcept { return block_ ? block_->capacity : 0; }
    bool empty() const noexcept { return size() == 0; }

    T* data() noexcept { return block_ ? reinterpret_cast<T*>(block_ + 1) : nullptr; }
    const T* data() const noexcept { return block_ ? reinterpret_cast<const T*>(block_ + 1) : nullptr; }
    iterator begin() noexcept { return data(); }
    iterator end() noexcept { return data() + size(); }
    const_iterator begin() const noexcept { return data(); }
    const_iterator end() const noexcept { return data() + size(); }
    const_iterator cbegin() const noexcept { return begin(); }
    const_iterator cend() const noexcept { return end(); }
    reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
    reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
    const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
    const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }

    T& operator[](size_type index) noexcept {
        assert(index < size());
        return data()[index];
    }
    const T& operator[](size_type index) const noexcept {
        assert(index < size());
        return data()[index];
    }
    T& front() noexcept { return (*this)[0]; }
    const T& front() const noexcept { return (*this)[0]; }
    T& back() noexcept { return (*this)[size() - 1]; }
    const T& back() const noexcept { return (*this)[size() - 1]; }

    void reserve(size_type count) {
        if (count > capacity())
            block_ = DataBlock::resized(block_, count, sizeof(T));
    }
    void shrink_to_fit() {
        if (capacity() > size())
            block_ = DataBlock::resized(block_, size(), sizeof(T));
    }
    void clear() noexcept {
        for (T& item : *this)
            item.~T();
        if (block_)
            block_->size = 0;
    }

    template <class... Args> T& emplace_back(Args&&... args) {
        const size_type count = size();
        if (count < capacity())
            return place(count, std::forward<Args>(args)...);
        // Made before growing: the arguments may name an element of this list.
        T item(std::forward<Args>(args)...);
        block_ = DataBlock::resized(block_, DataBlock::grown(count), sizeof(T));
        return place(count, std::move(item));
    }
    void push_back(const T& item) { emplace_back(item); }
    void push_back(T&& item) { emplace_back(std::move(item)); }
    void pop_back() noexcept {
        back().~T();
        --block_->size;
    }

    iterator insert(const_iterator at, T item) {
        const size_type index = static_cast<size_type>(at - begin());
        const size_type count = size();
        if (count == capacity())
            block_ = DataBlock::resized(block_, DataBlock::grown(count), sizeof(T));
        T* slot = data() + index;
        std::memmove(static_cast<void*>(slot + 1), static_cast<const void*>(slot), (count - index) * sizeof(T));
        ::new (static_cast<void*>(slot)) T(std::move(item));
        ++block_->size;
        return slot;
    }
    template <std::input_iterator It> iterator insert(const_iterator at, It first, It last) {
        const size_type index = static_cast<size_type>(at - begin());
        DataList added(std::move(first), std::move(last));
        const size_type count = size(), extra = added.size();
        if (extra == 0)
            return begin() + index;
        reserve(count + extra);
        T* slot = data() + index;
        std::memmove(static_cast<void*>(slot + extra), static_cast<const void*>(slot), (count - index) * sizeof(T));
        std::memcpy(static_cast<void*>(slot), static_cast<const void*>(added.data()), extra * sizeof(T));
        block_->size = static_cast<std::uint32_t>(count + extra);
        added.block_->size = 0; // its elements moved by their bytes
        return slot;
    }
    iterator insert(const_iterator at, std::initializer_list<T> items) { return insert(at, items.begin(), items.end()); }
    iterator erase(const_iterator at) { return erase(at, at + 1); }
    iterator erase(const_iterator first, const_iterator last) {
        T* from = begin() + (first - begin());
        T* to = begin() + (last - begin());
        if (from == to)
            return from;
        for (T* item = from; item != to; ++item)
            item->~T();
        std::memmove(static_cast<void*>(from), static_cast<const void*>(to),
                     static_cast<size_type>(end() - to) * sizeof(T));
        block_->size -= static_cast<std::uint32_t>(to - from);
        return from;
    }
    void resize(size_type count) {
        while (size() > count)
            pop_back();
        reserve(count);
        while (size() < count)
            place(size());
    }

    void swap(DataList& other) noexcept { std::swap(block_, other.block_); }
    friend void swap(DataList& left, DataList& right) noexcept { left.swap(right); }

    friend bool operator==(const DataList& left, const DataList& right) {
        if (left.size() != right.size())
            return false;
        for (size_type i = 0; i < left.size(); ++i)
            if (!(left[i] == right[i]))
                return false;
        return true;
    }

  private:
    // Constructs the element at `index`, the first past the end, inside the room.
    template <class... Args> T& place(size_type index, Args&&... args) {
        static_assert(sizeof(DataBlock::ListHeader) % alignof(T) == 0 && alignof(T) <= alignof(std::max_align_t));
        T* item = ::new (static_cast<void*>(data() + index)) T(std::forward<Args>(args)...);
        block_->size = static_cast<std::uint32_t>(index + 1);
        return *item;
    }

    template <class It, class End> void append(It first, End last) {
        if constexpr (std::sized_sentinel_for<End, It>)
            reserve(static_cast<size_type>(last - first));
        else if constexpr (std::forward_iterator<It>)
            reserve(static_cast<size_type>(std::distance(first, last)));
        for (; first != last; ++first)
            emplace_back(*first);
        shrink_to_fit();
    }

    DataBlock::ListHeader* block_ = nullptr;
};

// The one structured-data tree: every data reader produces one, every data writer consumes one.
// Numbers keep the text their reader saw; objects are ordered lists of members in which a key may
// repeat, never maps.
//
// A value is 16 bytes: a tag byte, then a boolean, or a text of up to 15 bytes in place, or a pointer
// to an exact-size block (a longer text, or a list's elements), so that record-like data takes little
// more memory than its text.
class DataValue {
  public:
    // The cases in declaration order (`bool` and `null` are spelled boolean and null here).
    enum class Kind : std::uint8_t { boolean, number, string, array, object, null };

    class Key;
    struct Member;
    using Array = DataList<DataValue>;
    using Object = DataList<Member>;

    // An empty value (`null`).
    DataValue() noexcept = default;
    DataValue(const DataValue& other);
    DataValue(DataValue&& other) noexcept {
        std::memcpy(raw_, other.raw_, sizeof raw_);
        other.raw_[0] = nullTag;
    }
    DataValue& operator=(const DataValue& other);
    // Takes the other value's bytes before letting go of its own, so a value may take one it contains.
    DataValue& operator=(DataValue&& other) noexcept {
        unsigned char taken[sizeof raw_];
        std::memcpy(taken, other.raw_, sizeof raw_);
        other.raw_[0] = nullTag;
        release();
        std::memcpy(raw_, taken, sizeof raw_);
        return *this;
    }
    ~DataValue() { release(); }

    friend void swap(DataValue& left, DataValue& right) noexcept {
        unsigned char bytes[sizeof raw_];
        std::memcpy(bytes, left.raw_, sizeof raw_);
        std::memcpy(left.raw_, right.raw_, sizeof raw_);
        std::memcpy(right.raw_, bytes, sizeof raw_);
    }

    // A true or false value.
    static DataValue boolean(bool value);
    // A number kept as its source text, never converted.
    static DataValue number(std::string_view text) { return DataValue(Kind::number, text); }
    // A string; the text is UTF-8.
    static DataValue string(std::string_view text) { return DataValue(Kind::string, text); }
    // An ordered list; its spare room is given back.
    static DataValue array(Array items = {});
    // An ordered list of members; repeated keys are kept; its spare room is given back.
    static DataValue object(Object members = {});
    // An empty value.
    static DataValue null() { return {}; }

    // Which case this value is.
    Kind kind() const { return static_cast<Kind>(raw_[0] & kindMask); }
    // Whether this value is a `bool`.
    bool isBool() const { return kind() == Kind::boolean; }
    // Whether this value is a `number`.
    bool isNumber() const { return kind() == Kind::number; }
    // Whether this value is a `string`.
    bool isString() const { return kind() == Kind::string; }
    // Whether this value is an `array`.
    bool isArray() const { return kind() == Kind::array; }
    // Whether this value is an `object`.
    bool isObject() const { return kind() == Kind::object; }
    // Whether this value is `null`.
    bool isNull() const { return kind() == Kind::null; }
    // Whether this value is an array or an object.
    bool isContainer() const { return isArray() || isObject(); }

    // The payload of a `bool`; asserts the case.
    bool boolValue() const {
        assert(isBool());
        return raw_[1] != 0;
    }
    // The text of a `number` or a `string`, valid while the value lives unchanged; asserts the case.
    std::string_view text() const {
        assert(isNumber() || isString());
        if (raw_[0] & heapFlag) {
            const char* block = heapText();
            std::size_t size;
            std::memcpy(&size, block, sizeof size);
            return {block + sizeof size, size};
        }
        return {reinterpret_cast<const char*>(raw_ + 1), static_cast<std::size_t>(raw_[0] >> lengthShift)};
    }
    // The elements of an `array`; asserts the case.
    const Array& items() const {
        assert(isArray());
        return *reinterpret_cast<const Array*>(raw_ + pointerOffset);
    }
    // The elements of an `array`, to change in place; asserts the case.
    Array& items() {
        assert(isArray());
        return *reinterpret_cast<Array*>(raw_ + pointerOffset);
    }
    // The members of an `object`; asserts the case.
    const Object& members() const {
        assert(isObject());
        return *reinterpret_cast<const Object*>(raw_ + pointerOffset);
    }
    // The members of an `object`, to change in place; asserts the case.
    Object& members() {
        assert(isObject());
        return *reinterpret_cast<Object*>(raw_ + pointerOffset);
    }

    // The value of the first member with this key, or null when this is no object or lacks the key.
    const DataValue* find(std::string_view key) const;

    // Same case and equal payloads; strings compare by canonical equivalence, number texts exactly
    // (so 1 and 1.0 differ), containers element by element and key by key in order.
    friend bool operator==(const DataValue& left, const DataValue& right);

    // The value's JSON text, so that logs and test failures show values readably.
    friend std::ostream& operator<<(std::ostream& out, const DataValue& value);

  private:
    // The tag byte: the kind in the low bits, whether a text lives in a block, and the length of a
    // text kept in place.
    static constexpr unsigned char kindMask = 0x07;
    static constexpr unsigned char heapFlag = 0x08;
    static constexpr int lengthShift = 4;
    static constexpr std::size_t inlineCapacity = 15;
    static constexpr std::size_t pointerOffset = 8;
    static constexpr unsigned char nullTag = static_cast<unsigned char>(Kind::null);

    DataValue(Kind kind, std::string_view text) {
        if (text.size() > inlineCapacity) {
            placeHeapText(kind, text);
            return;
        }
        raw_[0] = static_cast<unsigned char>(static_cast<unsigned>(kind) | (text.size() << lengthShift));
        if (!text.empty())
            std::memcpy(raw_ + 1, text.data(), text.size());
    }
    void placeHeapText(Kind kind, std::string_view text);

    const char* heapText() const {
        const char* block;
        std::memcpy(&block, raw_ + pointerOffset, sizeof block);
        return block;
    }
    // Gives back a block the value owns; leaves the bytes as they are.
    void release() noexcept {
        const Kind k = kind();
        if ((raw_[0] & heapFlag) || k == Kind::array || k == Kind::object)
            releaseBlock();
    }
    void releaseBlock() noexcept;

    alignas(8) unsigned char raw_[16] = {nullTag};
};

// An object's key: a text kept as compactly as a string value, read as a std::string_view.
class DataValue::Key {
  public:
    Key() noexcept : text_(Kind::string, {}) {}
    template <class Text>
        requires(std::is_convertible_v<const Text&, std::string_view> &&
                 !std::is_same_v<std::remove_cvref_t<Text>, Key>)
    Key(const Text& text) : text_(Kind::string, std::string_view(text)) {}
    Key(const Key&) = default;
    Key& operator=(const Key&) = default;
    // A key moved from is the empty key, as a string moved from is the empty string.
    Key(Key&& other) noexcept : text_(std::move(other.text_)) { other.text_.raw_[0] = emptyTag; }
    Key& operator=(Key&& other) noexcept {
        if (this != &other) {
            text_ = std::move(other.text_);
            other.text_.raw_[0] = emptyTag;
        }
        return *this;
    }

    std::string_view view() const noexcept { return text_.text(); }
    operator std::string_view() const noexcept { return view(); }
    // The key as an owned string.
    std::string str() const { return std::string(view()); }

    std::size_t size() const noexcept { return view().size(); }
    bool empty() const noexcept { return view().empty(); }
    const char* data() const noexcept { return view().data(); }
    std::string_view::const_iterator begin() const noexcept { return view().begin(); }
    std::string_view::const_iterator end() const noexcept { return view().end(); }
    char operator[](std::size_t index) const noexcept { return view()[index]; }
    bool starts_with(std::string_view prefix) const noexcept { return view().starts_with(prefix); }
    bool starts_with(char c) const noexcept { return view().starts_with(c); }
    bool ends_with(std::string_view suffix) const noexcept { return view().ends_with(suffix); }
    bool ends_with(char c) const noexcept { return view().ends_with(c); }

    // Byte comparison; DataValue's equality compares keys by canonical equivalence instead.
    friend bool operator==(const Key& left, std::string_view right) noexcept { return left.view() == right; }
    friend std::strong_ordering operator<=>(const Key& left, std::string_view right) noexcept {
        return left.view() <=> right;
    }
    friend std::ostream& operator<<(std::ostream& out, const Key& key);

  private:
    static constexpr unsigned char emptyTag = static_cast<unsigned char>(Kind::string);

    DataValue text_;
};

// One member of an object. Public `first` and `second`, so members read like pairs and bind to
// structured bindings.
struct DataValue::Member {
    Key first;
    DataValue second;

    Member() = default;
    Member(Key key, DataValue value) noexcept : first(std::move(key)), second(std::move(value)) {}
};

static_assert(sizeof(DataValue) == 16);
static_assert(sizeof(DataValue::Member) == 32);

} // namespace KilnhouseCore
