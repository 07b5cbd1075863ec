#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "KilnhouseCore/Documents/Email.h"

// Outlook .msg files read into the same message the MIME reader makes: subject, sender, the display
// lists of recipients, the date, the body (plain, HTML or compressed RTF) and binary attachments.
namespace KilnhouseCore::OutlookMessage {

// Sentences: "<name> is larger than 256 MB.", "This Outlook message is damaged.", "<name> has no
// readable message.".
Email::Message read(const std::filesystem::path& path);
// The same for the file's bytes; `name` is the file name the sentences use.
Email::Message read(std::string bytes, const std::string& name);

// The RTF inside a compressed-RTF property (LZFu compressed or MELA stored); none when the header is
// short or names another type, or an LZFu raw size passes 64 MiB.
std::optional<std::string> decompressRTF(std::string_view bytes);

} // namespace KilnhouseCore::OutlookMessage
