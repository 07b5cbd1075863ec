#include "KilnhouseCore/Data/DataValue.h"

#include <cassert>

#include "Platform/Text.h"

namespace KilnhouseCore {

namespace {

bool isASCII(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            return false;
    return true;
}

// Byte equality decides for ASCII; other texts may differ only in composition.
bool canonicallyEqual(std::string_view left, std::string_view right) {
    if (left == right)
        return true;
    if (isASCII(left) && isASCII(right))
        return false;
    return Platform::composed(left) == Platform::composed(right);
}

} // namespace

DataValue DataValue::boolean(bool value) {
    DataValue result;
    result.storage_.emplace<0>(value);
    return result;
}

DataValue DataValue::number(std::string text) {
    DataValue result;
    result.storage_.emplace<1>(std::move(text));
    return result;
}

DataValue DataValue::string(std::string text) {
    DataValue result;
    result.storage_.emplace<2>(std::move(text));
    return result;
}

DataValue DataValue::array(Array items) {
    DataValue result;
    result.storage_.emplace<3>(std::move(items));
    return result;
}

DataValue DataValue::object(Object members) {
    DataValue result;
    result.storage_.emplace<4>(std::move(members));
    return result;
}

DataValue DataValue::null() {
    return {};
}

bool DataValue::boolValue() const {
    assert(isBool());
    return std::get<0>(storage_);
}

const std::string& DataValue::text() const {
    assert(isNumber() || isString());
    return isNumber() ? std::get<1>(storage_) : std::get<2>(storage_);
}

const DataValue::Array& DataValue::items() const {
    assert(isArray());
    return std::get<3>(storage_);
}

DataValue::Array& DataValue::items() {
    assert(isArray());
    return std::get<3>(storage_);
}

const DataValue::Object& DataValue::members() const {
    assert(isObject());
    return std::get<4>(storage_);
}

DataValue::Object& DataValue::members() {
    assert(isObject());
    return std::get<4>(storage_);
}

const DataValue* DataValue::find(std::string_view key) const {
    if (!isObject())
        return nullptr;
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

} // namespace KilnhouseCore
