#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// PDF structure by qpdf: pages gathered from many files, single pages, files rewritten smaller.
// qpdf's headers build with clang only as C++17, so this work is compiled as C++17 in every build and
// this header names no qpdf type. Failures are BakeError::document with the sentence the user sees;
// the checkpoint runs before each page, and a BakeError it throws (cancellation) passes unchanged.
namespace KilnhouseCore::PDFStructure {

using Path = std::filesystem::path;
using Checkpoint = std::function<void()>;

// Pages of many files as one PDF. A source's file is reopened only while it is read, so thousands of
// sources hold no descriptors; their page contents are copied when the result is written.
class Combination {
  public:
    Combination();
    ~Combination();
    Combination(const Combination&) = delete;
    Combination& operator=(const Combination&) = delete;

    // The pages `choose` names from the file's page count, in its order; numbers outside the file are
    // skipped. "Could not open <name>." when the file or one of its pages can't be read.
    void addPages(const Path& pdf, const std::function<std::vector<std::int64_t>(std::int64_t)>& choose,
                  const Checkpoint& checkpoint);
    // The page of a one-page PDF; false when there is none to read.
    bool addOnlyPage(const Path& pdf);
    bool empty() const;
    // "Could not save <name>."
    void write(const Path& output);

  private:
    struct Files;
    std::unique_ptr<Files> files_;
};

// Each page as a one-page PDF, paired with the outputs in order; numbers outside the file are skipped.
// `progress` gets the share of pairs done after each saved page.
// "Could not open <name>.", "Page <n> couldn't be saved."
void split(const Path& pdf, const std::vector<std::int64_t>& pages, const std::vector<Path>& outputs,
           const Checkpoint& checkpoint, const std::function<void(double)>& progress);

// An 8-bit grey or RGB photo of the file and the share of its size worth keeping: either its samples,
// rows packed, or the JPEG the file stores, for the encoder to decode at the size it needs. A stored
// JPEG is either in memory at `samples` or, when `descriptor` is open, `size` bytes of that file from
// `offset`, to be read in place rather than held.
struct Picture {
    const unsigned char* samples = nullptr;
    std::size_t size = 0;
    bool isJPEG = false; // the bytes are a stored JPEG rather than samples
    int descriptor = -1;
    std::uint64_t offset = 0;
    int width = 0;
    int height = 0;
    int bands = 0;
    double scale = 1; // at most 1
};

// A picture stored again as a JPEG, with its new size.
struct JPEG {
    std::string bytes;
    int width = 0;
    int height = 0;
};
using PictureEncoder = std::function<std::optional<JPEG>(const Picture&)>;

// The file rewritten with object streams, recompressed streams and unused objects dropped. Each
// photo the encoder can store again is replaced when the JPEG is smaller than the stored stream;
// pictures that need their exact samples (masks, other depths than 8 bits, palettes, colour-keyed or
// few-coloured pictures) stay as they are. One picture is decoded at a time.
// "Could not open <name>.", "Couldn't save the smaller PDF." (the output is removed).
// Re-encoded pictures, and each stored JPEG while it is encoded, wait in a file made at `spool` (gone
// again at once) until the copy is written.
void rewriteSmaller(const Path& pdf, const Path& output, const Path& spool, const PictureEncoder& encode,
                    const Checkpoint& checkpoint);

} // namespace KilnhouseCore::PDFStructure
