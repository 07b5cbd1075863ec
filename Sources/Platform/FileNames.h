#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// File names as text: names of unknown encoding, and paths inside sentences.
namespace Platform {

// A file name of unknown encoding as UTF-8: itself when valid, else its bytes read as ISO 8859-1,
// which maps every byte, so names that differ stay different.
std::string nameAsUTF8(std::string_view bytes);

// A path as a sentence names it: UTF-8, and when longer than `limit` characters only its last parts
// after "…/" (the end of the last part alone, after "…", when even that is too long).
std::string pathForSentence(std::string_view path, std::size_t limit = 60);

} // namespace Platform
