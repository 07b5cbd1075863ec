/*
 * Pins down the fixed tables of OfficeEngine without starting a suite: the filter for a target
 * format and a kind of document, the formats each kind can become, the kind behind a file
 * extension, and the text names of the kinds. Results are compared whole, so the spelling of a
 * filter and the order of a route list are part of what callers can rely on.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

#include "KilnhouseCore/Office/OfficeEngine.h"

namespace OfficeEngineTestsFile {

using namespace KilnhouseCore;
using Kind = OfficeEngine::Kind;

TEST(OfficeEngine, Filters) {
    struct Row {
        OutputFormat format;
        Kind kind;
        // The text before the first colon is the new file's extension, the next part names the
        // suite's export filter, and a third part such as UTF8 is an option for it. No value means
        // that this kind can't be turned into that format.
        std::optional<std::string_view> filter;
    };
    const Row rows[] = {
        {OutputFormat::pdf, Kind::text, "pdf:writer_pdf_Export"},
        {OutputFormat::pdf, Kind::sheet, "pdf:calc_pdf_Export"},
        {OutputFormat::pdf, Kind::slides, "pdf:impress_pdf_Export"},
        {OutputFormat::pdf, Kind::drawing, "pdf:draw_pdf_Export"},
        {OutputFormat::html, Kind::text, "html:XHTML Writer File:UTF8"},
        {OutputFormat::html, Kind::sheet, "html:HTML (StarCalc)"},
        {OutputFormat::html, Kind::slides, std::nullopt},
        {OutputFormat::html, Kind::drawing, std::nullopt},
        {OutputFormat::txt, Kind::text, "txt:Text (encoded):UTF8"},
        {OutputFormat::xlsx, Kind::sheet, "xlsx:Calc MS Excel 2007 XML"},
        {OutputFormat::xlsx, Kind::text, std::nullopt},
        {OutputFormat::pptx, Kind::slides, "pptx:Impress MS PowerPoint 2007 XML"},
        {OutputFormat::odg, Kind::drawing, "odg:draw8"},
        {OutputFormat::odg, Kind::slides, std::nullopt},
        {OutputFormat::png, Kind::drawing, "png:draw_png_Export"},
        {OutputFormat::png, Kind::slides, std::nullopt},
        {OutputFormat::jpeg, Kind::drawing, std::nullopt},
        {OutputFormat::md, Kind::text, std::nullopt},
    };
    for (const Row& row : rows)
        EXPECT_EQ(OfficeEngine::filter(row.format, row.kind), row.filter)
            << row.format.rawValue() << " from " << OfficeEngine::rawValue(row.kind);
}

// A drawing does have a PNG filter in the table above, yet PNG is absent from its routes. Having a
// filter therefore doesn't make a format a route.
TEST(OfficeEngine, RoutesKeepCandidateOrderAndNeverListPng) {
    using F = OutputFormat;
    const std::pair<Kind, std::vector<OutputFormat>> rows[] = {
        {Kind::text, {F::pdf, F::docx, F::doc, F::odt, F::rtf, F::html, F::txt, F::epub}},
        {Kind::sheet, {F::pdf, F::html, F::xlsx, F::xls, F::ods}},
        {Kind::slides, {F::pdf, F::pptx, F::ppt, F::odp}},
        {Kind::drawing, {F::pdf, F::odg, F::svg}},
    };
    for (const auto& [kind, routes] : rows)
        EXPECT_EQ(OfficeEngine::routes(kind), routes) << OfficeEngine::rawValue(kind);
}

TEST(OfficeEngine, ExtensionsAreLowerCaseKeys) {
    const auto& extensions = OfficeEngine::extensions();
    // The total catches an extension added or lost that the sample rows don't name, so it has to
    // change along with the table.
    EXPECT_EQ(extensions.size(), 76u);
    // Lookup is by exact key: "docx" is found and "DOCX" isn't, so a caller has to lower the case
    // first.
    const std::pair<std::string_view, std::optional<Kind>> rows[] = {
        {"docx", Kind::text},   {"602", Kind::text},    {"nb", Kind::text},     {"123", Kind::sheet},
        {"sdc", Kind::sheet},   {"sdd", Kind::slides},  {"fodp", Kind::slides}, {"cmx", Kind::drawing},
        {"odg", Kind::drawing}, {"DOCX", std::nullopt}, {"pdf", std::nullopt},  {"key", std::nullopt},
    };
    for (const auto& [extension, kind] : rows) {
        const auto found = extensions.find(std::string(extension));
        // An extension that isn't found becomes an empty optional, so one comparison serves both
        // known and unknown rows.
        const std::optional<Kind> actual =
            found == extensions.end() ? std::nullopt : std::optional(found->second);
        EXPECT_EQ(actual, kind) << extension;
    }
}

TEST(OfficeEngine, KindRawValues) {
    for (Kind kind : {Kind::text, Kind::sheet, Kind::slides, Kind::drawing})
        EXPECT_EQ(OfficeEngine::kindFromRawValue(OfficeEngine::rawValue(kind)), kind);
    EXPECT_EQ(OfficeEngine::rawValue(Kind::slides), "slides");
    // Names are matched with their case, and an unknown name gives no value rather than a default
    // kind.
    EXPECT_EQ(OfficeEngine::kindFromRawValue("Text"), std::nullopt);
    EXPECT_EQ(OfficeEngine::kindFromRawValue("presentation"), std::nullopt);
}

} // namespace OfficeEngineTestsFile
