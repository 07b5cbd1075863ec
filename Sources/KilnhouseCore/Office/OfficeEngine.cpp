#include "KilnhouseCore/Office/OfficeEngine.h"

#include <algorithm>
#include <array>

#include "KilnhouseCore/Engine/MediaTools.h"
#include "KilnhouseCore/Office/ZipMembers.h"
#include "Platform/Text.h"

namespace KilnhouseCore::OfficeEngine {

std::string_view rawValue(Kind kind) {
    switch (kind) {
    case Kind::text:
        return "text";
    case Kind::sheet:
        return "sheet";
    case Kind::slides:
        return "slides";
    case Kind::drawing:
        return "drawing";
    }
    return "text";
}

std::optional<Kind> kindFromRawValue(std::string_view raw) {
    for (Kind kind : {Kind::text, Kind::sheet, Kind::slides, Kind::drawing})
        if (rawValue(kind) == raw)
            return kind;
    return std::nullopt;
}

const std::unordered_map<std::string, Kind>& extensions() {
    static const std::unordered_map<std::string, Kind> table = [] {
        std::unordered_map<std::string, Kind> map;
        auto add = [&](Kind kind, std::initializer_list<const char*> names) {
            for (const char* name : names)
                map.emplace(name, kind);
        };
        add(Kind::text, {"doc", "docx", "docm", "dot", "dotx", "odt", "ott", "rtf", "wpd", "wps", "lwp", "sxw",
                         "fodt", "abw", "hwp", "cwk", "mcw", "mwd", "mw", "wn", "wri", "sdw", "602", "nb"});
        add(Kind::sheet, {"xls", "xlsx", "xlsm", "xlsb", "xlt", "xltx", "ods", "ots", "fods", "sxc", "wk1", "wks",
                          "dbf", "123", "sdc"});
        add(Kind::slides,
            {"ppt", "pptx", "pptm", "pps", "ppsx", "pot", "potx", "odp", "otp", "fodp", "sxi", "sdd"});
        add(Kind::drawing, {"vsd", "vsdx", "vdx", "odg",  "otg", "pub", "cdr", "wmf", "emf",
                            "cgm", "fodg", "sxd", "sda",  "qxp", "qxd", "pmd", "pm6", "p65",
                            "fh",  "fh8",  "fh9", "fh10", "fh11", "zmf", "cmx"});
        return map;
    }();
    return table;
}

std::optional<std::string_view> filter(OutputFormat format, Kind kind) {
    struct Row {
        OutputFormat::Case format;
        std::array<const char*, 4> byKind; // text, sheet, slides, drawing
    };
    static constexpr Row rows[] = {
        {OutputFormat::pdf,
         {"pdf:writer_pdf_Export", "pdf:calc_pdf_Export", "pdf:impress_pdf_Export", "pdf:draw_pdf_Export"}},
        {OutputFormat::docx, {"docx:MS Word 2007 XML", nullptr, nullptr, nullptr}},
        {OutputFormat::doc, {"doc:MS Word 97", nullptr, nullptr, nullptr}},
        {OutputFormat::rtf, {"rtf:Rich Text Format", nullptr, nullptr, nullptr}},
        {OutputFormat::odt, {"odt:writer8", nullptr, nullptr, nullptr}},
        {OutputFormat::html, {"html:XHTML Writer File:UTF8", "html:HTML (StarCalc)", nullptr, nullptr}},
        {OutputFormat::txt, {"txt:Text (encoded):UTF8", nullptr, nullptr, nullptr}},
        {OutputFormat::epub, {"epub:EPUB", nullptr, nullptr, nullptr}},
        {OutputFormat::xlsx, {nullptr, "xlsx:Calc MS Excel 2007 XML", nullptr, nullptr}},
        {OutputFormat::xls, {nullptr, "xls:MS Excel 97", nullptr, nullptr}},
        {OutputFormat::ods, {nullptr, "ods:calc8", nullptr, nullptr}},
        {OutputFormat::pptx, {nullptr, nullptr, "pptx:Impress MS PowerPoint 2007 XML", nullptr}},
        {OutputFormat::ppt, {nullptr, nullptr, "ppt:MS PowerPoint 97", nullptr}},
        {OutputFormat::odp, {nullptr, nullptr, "odp:impress8", nullptr}},
        {OutputFormat::odg, {nullptr, nullptr, nullptr, "odg:draw8"}},
        {OutputFormat::png, {nullptr, nullptr, nullptr, "png:draw_png_Export"}},
        {OutputFormat::svg, {nullptr, nullptr, nullptr, "svg:draw_svg_Export"}},
    };
    for (const Row& row : rows) {
        if (row.format != format)
            continue;
        const char* name = row.byKind[static_cast<std::size_t>(kind)];
        if (!name)
            return std::nullopt;
        return std::string_view(name);
    }
    return std::nullopt;
}

std::vector<OutputFormat> routes(Kind kind) {
    static constexpr OutputFormat::Case candidates[] = {
        OutputFormat::pdf,  OutputFormat::docx, OutputFormat::doc, OutputFormat::odt,
        OutputFormat::rtf,  OutputFormat::html, OutputFormat::txt, OutputFormat::epub,
        OutputFormat::xlsx, OutputFormat::xls,  OutputFormat::ods, OutputFormat::pptx,
        OutputFormat::ppt,  OutputFormat::odp,  OutputFormat::odg, OutputFormat::svg};
    std::vector<OutputFormat> result;
    for (OutputFormat candidate : candidates)
        if (filter(candidate, kind))
            result.push_back(candidate);
    return result;
}

bool isAvailable() { return MediaTools::soffice().has_value(); }

std::optional<std::int64_t> slideCount(const std::filesystem::path& url) {
    struct Package {
        std::vector<std::string_view> extensions;
        std::string_view member;
        std::string_view marker; // one per slide; the blank keeps list elements from counting
    };
    static const Package packages[] = {
        {{"pptx", "pptm", "ppsx", "potx"}, "ppt/presentation.xml", "<p:sldId "},
        {{"odp", "otp"}, "content.xml", "<draw:page "},
    };
    constexpr std::size_t maxMemberBytes = 64 * 1024 * 1024;
    std::string ext = url.extension().string();
    if (!ext.empty())
        ext = Platform::lowercased(std::string_view(ext).substr(1));
    for (const Package& package : packages) {
        if (std::find(package.extensions.begin(), package.extensions.end(), ext) == package.extensions.end())
            continue;
        const std::optional<std::string> xml = ZipMembers::read(url, package.member, maxMemberBytes);
        if (!xml)
            return std::nullopt;
        std::int64_t count = 0;
        for (std::size_t at = xml->find(package.marker); at != std::string::npos;
             at = xml->find(package.marker, at + package.marker.size()))
            ++count;
        return count;
    }
    return std::nullopt;
}

} // namespace KilnhouseCore::OfficeEngine
