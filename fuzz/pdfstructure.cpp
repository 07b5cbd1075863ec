// Any bytes as a PDF structure: combined, split and rewritten smaller, or refused cleanly.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "FuzzScratch.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/SourceInspector.h"
#include "KilnhouseCore/Office/PDFConverter.h"
#include "KilnhouseCore/Office/PDFTools.h"

using namespace KilnhouseCore;

// Runs one input through combining, splitting and compressing in turn, all from the same
// SourceInfo. Each step has its own try block, so a BakeError from one does not keep the next from
// running.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    static const char* const extensions[] = {"pdf"};
    const auto input = namedInput(data, size, extensions);
    SourceInfo source = SourceInspector::inspect(input);
    source.problem.reset(); // the structure reader sees even what inspection refuses
    // Set by hand so that the steps below get a PDF source whatever family inspection settled on.
    source.family = FileFamily::pdf;
    ConversionContext context;
    context.job = std::make_shared<BakeJob>();
    context.work = scratchFolder();
    // Removes what an earlier run left under this name, then returns the path, so each step starts
    // without its old output.
    const auto out = [](const char* name) {
        std::error_code ignored;
        std::filesystem::remove(scratchFolder() / name, ignored);
        return scratchFolder() / name;
    };
    // Page numbers and split paths have two entries each: page 1 stands beside one.pdf, page 2
    // beside two.pdf.
    const std::int64_t pages[] = {1, 2};
    const std::filesystem::path splits[] = {out("one.pdf"), out("two.pdf")};
    try {
        PDFConverter::combine(std::span<const SourceInfo>(&source, 1), out("combined.pdf"), context);
    } catch (const BakeError&) {
    }
    try {
        PDFTools::split(source, pages, splits, context);
    } catch (const BakeError&) {
    }
    try {
        PDFTools::compress(source, out("smaller.pdf"), context);
    } catch (const BakeError&) {
    }
    return 0;
}
