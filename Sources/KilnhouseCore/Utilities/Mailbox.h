#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "KilnhouseCore/Engine/BakeRecords.h"

// mbox mailboxes, split into their messages.
namespace KilnhouseCore::Mailbox {

// Mailboxes above this many bytes are refused.
inline constexpr std::uint64_t maxBytes = 2147483648ULL;

// The messages of an mbox file, split at lines beginning "From ", each without its separator line
// and with one ">" taken off every ">From " line. Throws BakeError::document when the file is over
// 2 GB and std::filesystem::filesystem_error when it can't be read.
std::vector<std::vector<std::uint8_t>> messages(const std::filesystem::path& path);

// How many messages `messages` would return, read in small pieces; throws as `messages` does.
std::size_t messageCount(const std::filesystem::path& path);

// The chosen messages (1-based numbers, one output each, in step) written as .eml files or, for any
// other format, through the e-mail converter. Numbers outside the mailbox are skipped.
void convert(const SourceInfo& source, std::span<const std::int64_t> messages,
             std::span<const std::filesystem::path> targets, OutputFormat format, const ConversionContext& context);

} // namespace KilnhouseCore::Mailbox
