#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

// mbox mailboxes, split into their messages.
namespace KilnhouseCore::Mailbox {

// Mailboxes above this many bytes are refused.
inline constexpr std::uint64_t maxBytes = 2147483648ULL;

// The messages of an mbox file, split at lines beginning "From ", each without its separator line
// and with one ">" taken off every ">From " line. Throws BakeError::document when the file is over
// 2 GB and std::filesystem::filesystem_error when it can't be read.
std::vector<std::vector<std::uint8_t>> messages(const std::filesystem::path& url);

// How many messages `messages` would return, read in small pieces; throws as `messages` does.
std::size_t messageCount(const std::filesystem::path& url);

} // namespace KilnhouseCore::Mailbox
