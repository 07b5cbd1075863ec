// Any bytes read as a DXF drawing either are refused with a sentence or give an SVG (or OBJ text) that
// is well-formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "FuzzScratch.h"
#include "KilnhouseCore/Contributed/DXFReader.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/XMLEvents.h"

using namespace KilnhouseCore;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path file = scratchFolder() / "input.dxf";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    SourceInfo info(file);
    DXFReader::shared.describe(info, "dxf", {});
    if (info.problem)
        return 0;
    ConversionContext context;
    context.options.format = info.family == FileFamily::model3D ? OutputFormat::obj : OutputFormat::svg;
    context.job = std::make_shared<BakeJob>();
    context.work = scratchFolder();
    const fs::path output = scratchFolder() / "output";
    fs::remove(output);
    const std::vector<fs::path> urls = {output};
    try {
        if (!DXFReader::shared.convert(info, {}, urls, context))
            std::abort();
    } catch (const BakeError&) {
        std::abort(); // inspection parsed the same file without a problem
    }
    if (context.options.format == OutputFormat::svg) {
        std::ifstream in(output, std::ios::binary);
        const std::string svg((std::istreambuf_iterator<char>(in)), {});
        if (!Platform::XMLEvents::parse(svg, {}, svg.size()))
            std::abort();
    }
    return 0;
}
