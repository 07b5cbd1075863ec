#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "Platform/AttributedText.h"

// Rich-text documents through the text system; what other subsystems use of it.
namespace KilnhouseCore::DocumentConverter {

// The whole file as text: by its byte-order mark, else as strict UTF-8, else as Windows-1252; the
// text exactly as decoded. Callers check sizes first.
std::string plainText(const std::filesystem::path& url);

// HTML with active elements, event attributes and web references removed; when `confined`, file
// addresses and references starting with "/" or "../" too. Works on the text; never fails.
std::string sanitize(std::string_view html, bool confined);

// The HTML with tags nested deeper than a fixed limit dropped, their text kept.
std::string withinNesting(std::string_view html);

// CSS lengths in pt, pc, in, cm and mm inside tags and style blocks turned into px; text kept.
std::string cssLengthsInPixels(std::string_view html);

// The HTML sanitised and imported as attributed text; pictures relative to `base`, files outside it
// refused when `confined`.
Platform::AttributedText html(std::string_view html, const std::filesystem::path& base, bool confined);

// The text printed as a new PDF file at `url`: Letter or A4 by the locale, 54 pt margins. Throws
// "Could not save <name>." when no file results.
void printPDF(const Platform::AttributedText& text, const std::filesystem::path& url);

// The HTML page imported (relative references against `base`, file references confined to it)
// and printed as a new PDF file at `url`.
void printHTML(std::string_view html, const std::filesystem::path& base, const std::filesystem::path& url);

} // namespace KilnhouseCore::DocumentConverter
