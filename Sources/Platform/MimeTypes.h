#pragma once

#include <string_view>

// What the desktop's shared MIME database says about a file-name extension.
namespace Platform::MimeTypes {

enum class Kind { unknown, video, audio, text, other };

// The kind of the type the database associates with the lower-case extension (without the dot);
// unknown when the extension names no type.
Kind kindForExtension(std::string_view ext);

inline bool conformsToAudiovisual(std::string_view ext) {
    const Kind kind = kindForExtension(ext);
    return kind == Kind::video || kind == Kind::audio;
}
inline bool conformsToText(std::string_view ext) { return kindForExtension(ext) == Kind::text; }

} // namespace Platform::MimeTypes
