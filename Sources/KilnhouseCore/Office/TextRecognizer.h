#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/SourceInfo.h"
#include "Platform/Bitmap.h"

// Text in pictures, by the tesseract engine.
namespace KilnhouseCore::TextRecognizer {

// One recognised line: its text and box, normalised to 0...1 with the origin at the lower left.
struct Line {
    std::string text;
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// The lines in the order the engine found them. The job, when given, can stop a long page midway
// (BakeError::cancelled). Throws BakeError::image when the language data is missing.
std::vector<Line> lines(const Platform::Bitmap& picture, const BakeJob* job = nullptr);

// Lines put in reading order: top to bottom, and left to right within a band of 0.01.
void readingOrder(std::vector<Line>& lines);

// The picture's text, one line per text line in reading order, joined by "\n".
std::string recognize(const Platform::Bitmap& picture, const BakeJob* job = nullptr);

// Every chosen frame's text and barcode payloads ("QR: …") as one UTF-8 text file.
void recognize(const SourceInfo& source, const std::filesystem::path& output, const ConversionContext& context);

} // namespace KilnhouseCore::TextRecognizer
