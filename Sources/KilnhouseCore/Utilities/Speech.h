#pragma once

#include <filesystem>
#include <string_view>

#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/OutputFormat.h"

// Text read aloud by the system's speech program.
namespace KilnhouseCore::Speech {

inline constexpr std::size_t maxTextBytes = 524288;

// Speaks the text into the work folder and converts the recording to the audio format at `target`.
// Cancelling the batch stops the speech program.
void speak(std::string_view text, const std::filesystem::path& target, OutputFormat format,
           const ConversionContext& context);

} // namespace KilnhouseCore::Speech
