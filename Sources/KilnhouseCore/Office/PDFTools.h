#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/SourceInfo.h"

// Whole-file PDF tools: comic books both ways, smaller PDFs, one PDF per page.
namespace KilnhouseCore::PDFTools {

using Path = std::filesystem::path;

// Lower-case extensions of the pictures that count as comic pages.
const std::set<std::string, std::less<>>& pictureExtensions();

// The chosen pages as JPEG pictures 001.jpg, 002.jpg … packed into a CBZ archive.
void toComic(const SourceInfo& source, const Path& output, const ConversionContext& context);

// The PDF rewritten smaller: object streams, unused objects dropped, large photos downsampled and
// stored as JPEG at the batch's quality, at most a screen's; pictures that need exact pixels keep
// them. Refused, with no output left, when it isn't smaller.
void compress(const SourceInfo& source, const Path& output, const ConversionContext& context);

// Each chosen page as a one-page PDF, paired with the outputs in order.
void split(const SourceInfo& source, std::span<const std::int64_t> pages, std::span<const Path> outputs,
           const ConversionContext& context);

// The pictures below the folder, in natural order of their whole paths (2 before 10, case ignored);
// hidden files and anything under "__MACOSX" left out.
std::vector<Path> comicPages(const Path& folder);

// A comic book archive as one PDF, a page per picture.
void comicToPDF(const SourceInfo& source, const Path& output, const ConversionContext& context);

} // namespace KilnhouseCore::PDFTools
