#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/OutputFormat.h"
#include "KilnhouseCore/Engine/SourceInfo.h"

// Pictures and text made from inputs that are not pictures of the kind asked for.
namespace KilnhouseCore::Visuals {

inline constexpr int asciiColumns = 120;

// The picture drawn with a ten-character brightness ramp, 120 columns wide, written as UTF-8 text to
// the output, which must not exist yet.
void asciiArt(const SourceInfo& source, const std::filesystem::path& output);

// How many text lines ASCII art of a decoded picture of that size has: each line stands for twice as
// many picture rows as a column stands for columns.
std::int64_t asciiLines(std::int64_t width, std::int64_t height);

// The ramp character of an 8-bit grey value, "@" for black to a blank for white.
char asciiCharacter(std::uint8_t grey);

// A font file's specimen sheet: a PDF for pdf, otherwise a picture 1600 pixels wide in the format.
void fontSpecimen(const SourceInfo& source, const std::filesystem::path& output, OutputFormat format,
                  const ConversionContext& context);

} // namespace KilnhouseCore::Visuals
