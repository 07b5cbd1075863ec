#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/OutputFormat.h"
#include "KilnhouseCore/Engine/SourceInfo.h"

// Jupyter notebooks as Markdown, HTML, a Python script with cell markers, or any document format.
namespace KilnhouseCore::Notebook {

// Notebooks above this size are refused before parsing.
inline constexpr std::uintmax_t maxNotebookBytes = 268435456;

struct Cell {
    std::string kind = "code";
    std::string source;
    std::vector<std::string> outputs;
};

// The notebook's language and cells; throws BakeError::document for anything but a notebook.
std::pair<std::string, std::vector<Cell>> cells(const std::filesystem::path& path);
// The same from the file's bytes; `name` begins the sentence of a failure.
std::pair<std::string, std::vector<Cell>> cells(std::string_view bytes, std::string_view name);

std::string markdown(const std::string& language, const std::vector<Cell>& cells);
std::string script(const std::vector<Cell>& cells);

void convert(const SourceInfo& source, const std::filesystem::path& target, OutputFormat format,
             const ConversionContext& context);

} // namespace KilnhouseCore::Notebook
