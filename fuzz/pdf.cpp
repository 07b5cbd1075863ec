// Any bytes as a PDF: page 1 rendered small and drawn as SVG, or a clean refusal.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "FuzzScratch.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/SourceInspector.h"
#include "KilnhouseCore/Office/PDFConverter.h"

using namespace KilnhouseCore;

// Puts the input in a scratch file, inspects it and asks for page 1 twice, as PNG and then as SVG.
// Each attempt has its own try block, so a refused PNG still leaves the SVG path to run. A
// BakeError counts as a refusal.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    static const char* const extensions[] = {"pdf"};
    const auto input = namedInput(data, size, extensions);
    const SourceInfo source = SourceInspector::inspect(input);
    ConversionContext context;
    context.job = std::make_shared<BakeJob>();
    context.work = scratchFolder();
    context.options.pdfDPI = 36;
    context.options.maxPixelSize = 256;
    const std::int64_t pages[] = {1};
    // The output names are the same on every run, so a page left by an earlier input goes first.
    // The error code keeps a failed removal from throwing.
    for (const char* name : {"page.png", "page.svg"}) {
        std::error_code ignored;
        std::filesystem::remove(scratchFolder() / name, ignored);
    }
    const std::filesystem::path png[] = {scratchFolder() / "page.png"};
    const std::filesystem::path svg[] = {scratchFolder() / "page.svg"};
    try {
        PDFConverter::renderPages(source, pages, png, OutputFormat::png, context);
    } catch (const BakeError&) {
    }
    try {
        PDFConverter::svgPages(source, pages, svg, context);
    } catch (const BakeError&) {
    }
    return 0;
}
