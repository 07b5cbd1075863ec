// Inspection must never crash, hang or read out of bounds, whatever a file holds and is named.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "FuzzScratch.h"
#include "KilnhouseCore/Engine/SourceInspector.h"

namespace {

// The first byte picks the name, so the fuzzer reaches the extension-guarded tests too.
constexpr const char* extensions[] = {
    "",     "pdf",  "png",  "jpg",   "gif",  "tif",   "bmp",   "ico",  "icns", "tga",   "psd",   "exr",
    "svg",  "webp", "heic", "mid",   "ttf",  "stl",   "cbz",   "wad",  "zip",  "gz",    "br",    "docx",
    "doc",  "xlsx", "pptx", "odp",   "mobi", "epub",  "fdx",   "man",  "1",    "obj",   "mp3",   "mp4",
    "b64",  "hex",  "txt",  "ipynb", "env",  "xml",   "sav",   "sf2",  "dfont", "json", "plist", "csv",
    "iso",  "cpio", "db",   "vcf",   "ics",  "ora",   "kmz",   "gpx",  "eml",  "mbox",  "msg",   "pem",
    "p7b",  "csr",  "torrent", "jsonl", "webloc", "srt", "md",  "rtf",  "clip", "mht",   "deb",   "apk"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string ext = extensions[data[0] % std::size(extensions)];
    const auto file = scratchFolder() / (ext.empty() ? std::string("input") : "input." + ext);
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    (void)KilnhouseCore::SourceInspector::inspect(file);
    return 0;
}
