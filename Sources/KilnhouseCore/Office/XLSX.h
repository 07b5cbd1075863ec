#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "KilnhouseCore/Data/DataValue.h"

// Office Open XML workbooks, read straight from the package and written as one-sheet packages.
namespace KilnhouseCore {

class BakeJob;

namespace XLSX {

struct Sheet {
    std::string name; // as the workbook shows it
    std::string path; // the worksheet part, such as "xl/worksheets/sheet1.xml"
};

// The worksheets in workbook order, hidden ones too; empty when the workbook can't be read. Never throws.
std::vector<Sheet> sheets(const std::filesystem::path& url);

// The names of sheets(url), in the same order.
std::vector<std::string> sheetNames(const std::filesystem::path& url);

// A one-sheet workbook (header in bold in row 1, data from row 2), created at `url`.
void write(const std::vector<std::string>& header, const std::vector<std::vector<DataValue>>& rows,
           const std::filesystem::path& url, BakeJob* job);

} // namespace XLSX

} // namespace KilnhouseCore
