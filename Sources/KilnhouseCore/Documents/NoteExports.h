#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "KilnhouseCore/Documents/OtherTextDocuments.h"

namespace KilnhouseCore::MoreDocuments {

// An Evernote export as one page: every note's title, creation date and body, notes between rules;
// to-do boxes as ☑ and ☐, attachments as "[attachment]". `name` is the file's name for the sentences
// "… isn't a valid Evernote export." and "… has no notes.".
std::string evernote(const XMLInput& data, std::string_view name);

// A creation time written as 20240131T093000Z, shown in the user's locale and time zone (long date,
// short time). None for any other form.
std::optional<std::string> noteDate(std::string_view stamp);

} // namespace KilnhouseCore::MoreDocuments
