#pragma once

// What every binary data reader must do with any bytes: never crash, overflow the stack, hang or
// reserve memory for counts the input can't hold; fail only with its own failure; and what it reads
// writes as JSON that reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "KilnhouseCore/Data/BinaryData.h"
#include "KilnhouseCore/Data/JSONText.h"

template <class Reader> int fuzzBinaryReader(Reader reader, const std::uint8_t* data, std::size_t size) {
    using KilnhouseCore::JSONText;
    KilnhouseCore::DataValue value;
    try {
        value = reader({data, size});
    } catch (const KilnhouseCore::BinaryData::Failure&) {
        return 0;
    }
    const std::string written = JSONText::write(value);
    try {
        (void)JSONText(written).parse();
    } catch (const JSONText::Failure&) {
        std::abort();
    }
    return 0;
}
