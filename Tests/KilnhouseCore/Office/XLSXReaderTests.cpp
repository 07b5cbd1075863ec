#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "KilnhouseCore/Office/XLSX.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
using namespace KilnhouseCore;

namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

class XLSXTests : public ::testing::Test {
  protected:
    fs::path zip(const Members& members) {
        const fs::path path = folder / ("book" + std::to_string(++made) + ".xlsx");
        archive* writer = archive_write_new();
        archive_write_set_format_zip(writer);
        EXPECT_EQ(archive_write_open_filename(writer, path.c_str()), ARCHIVE_OK);
        for (const auto& [name, contents] : members) {
            archive_entry* entry = archive_entry_new();
            archive_entry_set_pathname(entry, name.c_str());
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_perm(entry, 0644);
            archive_entry_set_size(entry, static_cast<la_int64_t>(contents.size()));
            EXPECT_EQ(archive_write_header(writer, entry), ARCHIVE_OK);
            EXPECT_EQ(archive_write_data(writer, contents.data(), contents.size()),
                      static_cast<la_ssize_t>(contents.size()));
            archive_entry_free(entry);
        }
        archive_write_close(writer);
        archive_write_free(writer);
        return path;
    }

    const TestSupport::TemporaryFolder temporary;
    const fs::path folder = temporary.path();
    int made = 0;
};

std::string workbook(const std::string& sheets) {
    return R"(<?xml version="1.0" encoding="UTF-8"?><workbook xmlns:r="urn:r"><sheets>)" + sheets +
           "</sheets></workbook>";
}

std::string rels(const std::string& relationships) {
    return R"(<?xml version="1.0"?><Relationships xmlns="urn:p">)" + relationships + "</Relationships>";
}

} // namespace

TEST_F(XLSXTests, SheetsInWorkbookOrderWithTheirParts) {
    struct Case {
        const char* name;
        Members members;
        std::vector<std::pair<std::string, std::string>> sheets;
    };
    const Case cases[] = {
        {"parts come from the relationships, order from the workbook",
         {{"xl/workbook.xml",
           workbook(R"(<sheet name="Zeta" r:id="rId2"/><sheet name="Alpha" r:id="rId1"/>)")},
          {"xl/_rels/workbook.xml.rels",
           rels(
               R"(<Relationship Id="rId1" Target="worksheets/a.xml"/><Relationship Id="rId2" Target="/xl/worksheets/z.xml"/>)")}},
         {{"Zeta", "xl/worksheets/z.xml"}, {"Alpha", "xl/worksheets/a.xml"}}},
        {"without relationships the parts are numbered",
         {{"xl/workbook.xml", workbook(R"(<sheet name="One" r:id="rId7"/><sheet name="Two"/>)")}},
         {{"One", "xl/worksheets/sheet1.xml"}, {"Two", "xl/worksheets/sheet2.xml"}}},
        {"prefixed elements, any id prefix, hidden sheets, escaped names",
         {{"xl/workbook.xml",
           R"(<x:workbook xmlns:x="urn:x" xmlns:rel="urn:r"><x:sheets><x:sheet name="R&amp;D" state="hidden" rel:id="a"/></x:sheets></x:workbook>)"},
          {"xl/_rels/workbook.xml.rels", rels(R"(<Relationship Id="a" Target="worksheets/sheet3.xml"/>)")}},
         {{"R&D", "xl/worksheets/sheet3.xml"}}},
        {"a sheet without a name is skipped and not counted",
         {{"xl/workbook.xml", workbook(R"(<sheet r:id="x"/><sheet name="B"/>)")}},
         {{"B", "xl/worksheets/sheet1.xml"}}},
        {"a later duplicate relationship wins; incomplete ones are ignored",
         {{"xl/workbook.xml", workbook(R"(<sheet name="S" r:id="r1"/>)")},
          {"xl/_rels/workbook.xml.rels",
           rels(
               R"(<Relationship Id="r1" Target="old.xml"/><Relationship Id="r1" Target="new.xml"/><Relationship Target="x.xml"/>)")}},
         {{"S", "xl/new.xml"}}},
        {"sheets before a parse error stand",
         {{"xl/workbook.xml", R"(<workbook><sheets><sheet name="Kept"/><sheet name="Also"/><broken)"}},
         {{"Kept", "xl/worksheets/sheet1.xml"}, {"Also", "xl/worksheets/sheet2.xml"}}},
        {"a workbook declaring entities is refused",
         {{"xl/workbook.xml",
           R"(<!DOCTYPE w [<!ENTITY x SYSTEM "file:///etc/passwd">]><workbook><sheet name="&x;"/></workbook>)"}},
         {}},
        {"no workbook part", {{"xl/other.xml", workbook(R"(<sheet name="A"/>)")}}, {}},
        {"an empty workbook part", {{"xl/workbook.xml", ""}}, {}},
        {"a workbook part over 16 MiB",
         {{"xl/workbook.xml", workbook(R"(<sheet name="A"/>)" + std::string(16 << 20, ' '))}},
         {}},
    };
    for (const auto& c : cases) {
        const fs::path path = zip(c.members);
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& sheet : XLSX::sheets(path))
            got.emplace_back(sheet.name, sheet.path);
        EXPECT_EQ(got, c.sheets) << c.name;
        std::vector<std::string> names;
        for (const auto& sheet : c.sheets)
            names.push_back(sheet.first);
        EXPECT_EQ(XLSX::sheetNames(path), names) << c.name;
    }
}

TEST_F(XLSXTests, FilesThatAreNotPackagesHaveNoSheets) {
    temporary.write("plain.xlsx", workbook(R"(<sheet name="A"/>)"));
    for (const fs::path& path : {folder / "plain.xlsx", folder / "missing.xlsx", folder})
        EXPECT_TRUE(XLSX::sheetNames(path).empty()) << path;
}
