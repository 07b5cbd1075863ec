#pragma once

#include <string>
#include <string_view>

// What a document may pull in from elsewhere when the office suite opens it.
namespace KilnhouseCore::LinkedContent {

// Whether the bytes open as RTF, whatever the file is called: the suite picks its reader by content.
bool isRTF(std::string_view bytes);

// The RTF with every field instruction emptied unless the field only shows or computes something
// (page numbers, dates, links to follow, references), and the data of linked objects emptied: the
// suite would otherwise load the picture, text or object a field or link names from anywhere on the
// disk. The fields' last shown results stay.
std::string withoutLinks(std::string_view rtf);

} // namespace KilnhouseCore::LinkedContent
