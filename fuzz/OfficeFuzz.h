#pragma once

// Word-processing packages from fuzz input: a ZIP file as it is, or else parts separated by two zero
// bytes, packed with fixed relationships and a picture so that the XML inside is what gets fuzzed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzScratch.h"
#include "KilnhouseCore/Archives/Packaging.h"
#include "KilnhouseCore/Documents/OfficeDocuments.h"
#include "KilnhouseCore/Engine/BakeError.h"

// A 4 x 3 PNG.
inline const std::string
    fuzzPNG("\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x04\x00\x00\x00\x03"
            "\x08\x02\x00"
            "\x00\x00\x3b\x96\x39\x91\x00\x00\x00\x10\x49\x44\x41\x54\x78\x9c\x63\xfc\xcf\x80\x00\x4c\x0c\xb8"
            "\x38\x00\x26"
            "\x76\x01\x05\xe4\xf3\xb8\xd5\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
            73);

// The package file for this input; `names` are the members the separated parts become, `fixed` the
// members every package holds.
inline std::filesystem::path fuzzPackage(const std::uint8_t* data, std::size_t size,
                                         const std::string& extension, const std::vector<std::string>& names,
                                         const std::vector<KilnhouseCore::Packaging::Entry>& fixed) {
    const auto file = scratchFolder() / ("input." + extension);
    std::filesystem::remove(file);
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (bytes.starts_with("PK\x03\x04")) {
        std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return file;
    }
    std::vector<KilnhouseCore::Packaging::Entry> entries = fixed;
    std::size_t start = 0;
    for (std::size_t part = 0; part < names.size() && start <= bytes.size(); ++part) {
        const auto end = std::min(bytes.find(std::string_view("\0\0", 2), start), bytes.size());
        entries.push_back({names[part], std::string(bytes.substr(start, end - start))});
        start = end + 2;
    }
    KilnhouseCore::Packaging::zip(entries, file, nullptr);
    return file;
}

// The package reads or ends in the one sentence; what reads is written as a Word document of ours,
// which always reads back (an exception stops the fuzzer).
template <typename Reader> void fuzzRead(const std::filesystem::path& file, Reader read) {
    Platform::AttributedText text;
    try {
        text = read(file);
    } catch (const KilnhouseCore::BakeError& error) {
        if (error.errorDescription() != file.filename().string() + " couldn't be read as a document.")
            std::abort();
        return;
    }
    const auto ours = scratchFolder() / "ours.docx";
    std::filesystem::remove(ours);
    KilnhouseCore::DocumentConverter::writeDOCX(text, ours, text.title());
    (void)KilnhouseCore::DocumentConverter::readDOCX(ours).blocks();
}
