#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "KilnhouseCore/Data/PlainText.h"
#include "Platform/AttributedText.h"

namespace KilnhouseCore {
class BakeJob;
class OutputFormat;
struct ConversionContext;
struct SourceInfo;
} // namespace KilnhouseCore

// Rich-text documents through the text system; what other subsystems use of it.
namespace KilnhouseCore::DocumentConverter {

// One document or e-book source into one new output file at `destination`.
void convert(const SourceInfo& source, const std::filesystem::path& destination, OutputFormat format,
             const ConversionContext& context);

// A document file as attributed text, by its extension. Files the readers refuse end in
// "<name> couldn't be read as a document.".
Platform::AttributedText read(const std::filesystem::path& path, const ConversionContext& context);

// The text written as `format` into the new file `path`; `title` goes to the formats that carry one.
// A file already at `path` makes it fail, untouched.
void write(const Platform::AttributedText& text, OutputFormat format, const std::filesystem::path& path,
           const std::string& title, BakeJob* job);

// Whether `write` can produce the format here.
bool canWrite(OutputFormat format);

// RTF bytes as attributed text; none when they aren't RTF or pass the reader's limits.
std::optional<Platform::AttributedText> rtf(std::string_view bytes);
// The text as RTF with the title in its information group.
std::string rtf(const Platform::AttributedText& text, std::string_view title);

// The text as an OpenDocument package with `title` in its meta.xml; empty when Qt's writer fails.
std::string odt(const Platform::AttributedText& text, std::string_view title);

// The document readers' names for PlainText's limit and reader.
inline constexpr std::uint64_t maxPlainTextBytes = PlainText::maxBytes;
inline std::string plainText(const std::filesystem::path& path) {
    return PlainText::read(path);
}

// HTML parsed as a browser parses it and written back with only allowed elements, attributes and
// addresses: active, embedding and framing elements go whole, event attributes and @import rules go,
// web and script addresses become "blocked:"; when `confined`, file addresses and references that
// start at the root or climb out too. Never fails.
std::string sanitize(std::string_view html, bool confined);

// The HTML with tags nested deeper than a fixed limit dropped, their text kept.
std::string withinNesting(std::string_view html);

// CSS lengths in pt, pc, in, cm and mm inside tags and style blocks turned into px; text kept.
std::string cssLengthsInPixels(std::string_view html);

// The HTML sanitised (`confined` as for `sanitize`) and imported as attributed text; pictures from
// files only where relative references lead inside `base`'s folder tree, none when `base` is empty.
Platform::AttributedText html(std::string_view html, const std::filesystem::path& base, bool confined);

// The text printed as a new PDF file at `path`: Letter or A4 by the locale, 54 pt margins. Throws
// "Could not save <name>." when no file results. A table page is printed as tables read on paper
// (Platform::AttributedText::printPDF).
void printPDF(const Platform::AttributedText& text, const std::filesystem::path& path,
              bool tablePage = false);

// The HTML page imported (relative references against `base`, file references confined to it)
// and printed as a new PDF file at `path`.
void printHTML(std::string_view html, const std::filesystem::path& base, const std::filesystem::path& path,
               bool tablePage = false);

} // namespace KilnhouseCore::DocumentConverter
