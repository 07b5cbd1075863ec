#pragma once

// Values written the short way in the data format tests.
#include <string>
#include <string_view>

#include "KilnhouseCore/Data/DataValue.h"
#include "KilnhouseCore/Data/JSONText.h"

namespace DataTestSupport {

// The value of a JSON text.
inline KilnhouseCore::DataValue json(std::string_view text) {
    return KilnhouseCore::JSONText(text).parse();
}

inline KilnhouseCore::DataValue str(std::string text) {
    return KilnhouseCore::DataValue::string(std::move(text));
}

inline KilnhouseCore::DataValue num(std::string text) {
    return KilnhouseCore::DataValue::number(std::move(text));
}

} // namespace DataTestSupport
