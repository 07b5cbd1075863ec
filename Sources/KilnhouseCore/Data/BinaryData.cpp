/*
 * Holds two fixed sets of lower-case file extensions without their dots, each built on its first
 * call and handed out by reference from then on.
 */
#include "KilnhouseCore/Data/BinaryData.h"

namespace KilnhouseCore::BinaryData {

const std::unordered_set<std::string>& binaryExtensions() {
    static const std::unordered_set<std::string> extensions = {"msgpack", "mpk", "cbor", "bson"};
    return extensions;
}

const std::unordered_set<std::string>& textExtensions() {
    static const std::unordered_set<std::string> extensions = {"properties", "reg", "har"};
    return extensions;
}

} // namespace KilnhouseCore::BinaryData
