#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "KilnhouseCore/Engine/DocumentKinds.h"
#include "KilnhouseCore/Engine/SourceInfo.h"

// The closer looks that inspection takes once it suspects a kind. None of them throws; a false
// answer leaves the record untouched so the next test can try.
namespace KilnhouseCore::SourceInspector {

using Head = std::span<const std::uint8_t>;

bool isText(Head bytes);

// A subtitle file's timing lines or header in the first bytes, whatever the text's encoding: the
// structure is ASCII in every encoding subtitles are written in. UTF-16 heads pass `isText`.
bool hasSubtitleStructure(std::string_view ext, Head head);
// Text as the plain-text reader takes it: what isText accepts, or Windows-1252.
bool isPlainText(Head bytes);
// "0:00", "3:25", "1:02:03".
std::string timecode(double seconds);
std::optional<std::string> fontFamily(Head head);
bool isArchive(Head head);
std::string archiveTitle(Head head, std::string_view ext);
std::optional<std::string> moreDocument(std::string_view ext, Head head);

void inspectPDF(SourceInfo& info);
bool inspectImage(SourceInfo& info);
// The same with the file's first 1024 bytes, already read.
bool inspectImage(SourceInfo& info, Head head);
bool inspectMedia(SourceInfo& info);
bool inspectOffice(SourceInfo& info, OfficeEngine::Kind kind, std::string_view ext, Head head);
void inspectData(SourceInfo& info, std::string_view ext, Head head);
void inspectDocument(SourceInfo& info, std::string_view ext, Head head);

} // namespace KilnhouseCore::SourceInspector
