#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Office Open XML workbooks, read straight from the package.
namespace KilnhouseCore::XLSX {

struct Sheet {
    std::string name; // as the workbook shows it
    std::string path; // the worksheet part, such as "xl/worksheets/sheet1.xml"
};

// The worksheets in workbook order, hidden ones too; empty when the workbook can't be read. Never throws.
std::vector<Sheet> sheets(const std::filesystem::path& url);

// The names of sheets(url), in the same order.
std::vector<std::string> sheetNames(const std::filesystem::path& url);

} // namespace KilnhouseCore::XLSX
