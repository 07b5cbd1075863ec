#pragma once

#include <string_view>
#include <vector>

#include "KilnhouseCore/Media/SubtitleConverter.h"

// The readers of EBU STL, LRC, SBV and TTML subtitles; each gives its cues in file order (LRC in
// time order, which it needs to find where each line ends).
namespace KilnhouseCore::SubtitleFormats {

using Cue = SubtitleConverter::Cue;

// EBU STL (EBU Tech 3264) bytes. Throws BakeError::document naming the file when it is too short or
// holds no subtitle with text.
std::vector<Cue> ebu(std::string_view bytes, std::string_view name);

// LRC lyrics; lines without a time tag are skipped.
std::vector<Cue> lrc(std::string_view text);

// SBV captions; blocks without a readable "start,end" line are skipped.
std::vector<Cue> sbv(std::string_view text);

// TTML and DFXP documents. Throws BakeError::document naming the file when the XML can't be read.
std::vector<Cue> ttml(std::string_view bytes, std::string_view name);

} // namespace KilnhouseCore::SubtitleFormats
