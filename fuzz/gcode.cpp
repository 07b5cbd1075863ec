// Any bytes read as a G-code toolpath either are refused with a sentence or give a well-formed SVG.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "FuzzScratch.h"
#include "KilnhouseCore/Contributed/GCodeReader.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/XMLEvents.h"

using namespace KilnhouseCore;
namespace fs = std::filesystem;

// Each run passes the input through a fixed file in the scratch folder: it is described, converted
// to output.svg, then read back and parsed as XML. A BakeError from the conversion ends the run as
// a refusal; output that doesn't parse aborts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path file = scratchFolder() / "input.gcode";
    {
        // The inner block closes the stream, so the bytes are flushed before the reader sees the
        // file.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    SourceInfo info(file);
    GCodeReader::shared.describe(info, "gcode", {});
    ConversionContext context;
    context.options.format = OutputFormat::svg;
    context.job = std::make_shared<BakeJob>();
    context.work = scratchFolder();
    const fs::path output = scratchFolder() / "output.svg";
    // Without this, a conversion that returned without writing would be judged by the previous
    // run's SVG.
    fs::remove(output);
    const std::vector<fs::path> urls = {output};
    try {
        GCodeReader::shared.convert(info, {}, urls, context);
    } catch (const BakeError&) {
        return 0;
    }
    std::ifstream in(output, std::ios::binary);
    const std::string svg((std::istreambuf_iterator<char>(in)), {});
    if (!Platform::XMLEvents::parse(svg, {}, svg.size()))
        std::abort();
    return 0;
}
