#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace KilnhouseCore {

// The one structured-data tree: every data reader produces one, every data writer consumes one.
// Numbers keep the text their reader saw; objects are ordered lists of members in which a key may
// repeat, never maps.
class DataValue {
  public:
    // The cases in declaration order (`bool` and `null` are spelled boolean and null here).
    enum class Kind : std::uint8_t { boolean, number, string, array, object, null };

    using Array = std::vector<DataValue>;
    using Member = std::pair<std::string, DataValue>;
    using Object = std::vector<Member>;

    // An empty value (`null`).
    DataValue() = default;

    // A true or false value.
    static DataValue boolean(bool value);
    // A number kept as its source text, never converted.
    static DataValue number(std::string text);
    // A string; the text is UTF-8.
    static DataValue string(std::string text);
    // An ordered list.
    static DataValue array(Array items = {});
    // An ordered list of members; repeated keys are kept.
    static DataValue object(Object members = {});
    // An empty value.
    static DataValue null();

    // Which case this value is.
    Kind kind() const { return static_cast<Kind>(storage_.index()); }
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
    bool boolValue() const;
    // The text of a `number` or a `string`; asserts the case.
    const std::string& text() const;
    // The elements of an `array`; asserts the case.
    const Array& items() const;
    // The elements of an `array`, to change in place; asserts the case.
    Array& items();
    // The members of an `object`; asserts the case.
    const Object& members() const;
    // The members of an `object`, to change in place; asserts the case.
    Object& members();

    // The value of the first member with this key, or null when this is no object or lacks the key.
    const DataValue* find(std::string_view key) const;

    // Same case and equal payloads; strings compare by canonical equivalence, number texts exactly
    // (so 1 and 1.0 differ), containers element by element and key by key in order.
    friend bool operator==(const DataValue& left, const DataValue& right);

    // The value's JSON text, so that logs and test failures show values readably.
    friend std::ostream& operator<<(std::ostream& out, const DataValue& value);

  private:
    // Alternatives in the order of Kind: the index is the case.
    using Storage = std::variant<bool, std::string, std::string, Array, Object, std::monostate>;
    Storage storage_{std::in_place_index<5>};
};

} // namespace KilnhouseCore
