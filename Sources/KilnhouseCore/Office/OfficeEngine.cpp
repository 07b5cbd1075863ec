#include "KilnhouseCore/Office/OfficeEngine.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/MediaTools.h"
#include "KilnhouseCore/Office/ZipMembers.h"
#include "Platform/Graphemes.h"
#include "Platform/Text.h"
#include "Platform/UTF8.h"

namespace KilnhouseCore::OfficeEngine {

namespace {

std::string fileAddress(const std::filesystem::path& folder) {
    std::string address = "file://";
    // Percent-encode everything outside the unreserved set and "/".
    static constexpr char hex[] = "0123456789ABCDEF";
    for (unsigned char c : std::filesystem::absolute(folder).string()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            address += static_cast<char>(c);
        } else {
            address += '%';
            address += hex[c >> 4];
            address += hex[c & 15];
        }
    }
    return address + "/";
}

// The last non-empty line of the suite's complaints, at most 140 characters.
std::string lastLine(std::string_view errors) {
    std::string_view line;
    std::size_t start = 0;
    while (start <= errors.size()) {
        const std::size_t end = std::min(errors.find('\n', start), errors.size());
        if (end > start)
            line = errors.substr(start, end - start);
        start = end + 1;
    }
    return std::string(Platform::graphemePrefix(Platform::lossyUTF8(line), 140));
}

} // namespace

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
        add(Kind::text,
            {"doc",  "docx", "docm", "dot", "dotx", "odt", "ott", "rtf", "wpd", "wps", "lwp", "sxw",
             "fodt", "abw",  "hwp",  "cwk", "mcw",  "mwd", "mw",  "wn",  "wri", "sdw", "602", "nb"});
        add(Kind::sheet, {"xls", "xlsx", "xlsm", "xlsb", "xlt", "xltx", "ods", "ots", "fods", "sxc", "wk1",
                          "wks", "dbf", "123", "sdc"});
        add(Kind::slides,
            {"ppt", "pptx", "pptm", "pps", "ppsx", "pot", "potx", "odp", "otp", "fodp", "sxi", "sdd"});
        add(Kind::drawing,
            {"vsd", "vsdx", "vdx", "odg", "otg", "pub", "cdr", "wmf", "emf",  "cgm",  "fodg", "sxd", "sda",
             "qxp", "qxd",  "pmd", "pm6", "p65", "fh",  "fh8", "fh9", "fh10", "fh11", "zmf",  "cmx"});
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

bool isAvailable() {
    return MediaTools::soffice().has_value();
}

void convert(const std::filesystem::path& source, Kind kind, OutputFormat format,
             const std::filesystem::path& destination, const ConversionContext& context,
             const std::optional<std::string>& importFilter) {
    const auto program = MediaTools::soffice();
    if (!program)
        throw BakeError::document("The office engine isn't installed in Calyxa.");
    const auto exportFilter = filter(format, kind);
    if (!exportFilter)
        throw BakeError::document(std::string(format.title()) + " isn't available for this document.");
    const std::filesystem::path run = context.scratch("office");
    const std::filesystem::path profile = run / "profile", out = run / "out";
    std::filesystem::create_directories(out);
    // Every run has a profile of its own: two suites never share one, and nothing of one run stays.
    std::vector<std::string> arguments = {"--headless",
                                          "--invisible",
                                          "--norestore",
                                          "--nolockcheck",
                                          "--nodefault",
                                          "--nologo",
                                          "-env:UserInstallation=" + fileAddress(profile)};
    if (importFilter)
        arguments.push_back("--infilter=" + *importFilter);
    arguments.insert(arguments.end(), {"--convert-to", std::string(*exportFilter), "--outdir", out.string(),
                                       std::filesystem::absolute(source).string()});
    MediaTools::RunOptions options;
    options.job = context.job;
    options.timeout = 300;
    options.outputLimit = 536870912;
    options.environment = {{"PYTHONDONTWRITEBYTECODE", "1"}};
    const MediaTools::RunResult result = MediaTools::run(*program, arguments, options);
    std::optional<std::filesystem::path> produced;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(out, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        if (!it->path().filename().string().starts_with(".")) {
            produced = it->path();
            break;
        }
    const auto size = produced ? std::filesystem::file_size(*produced, error) : 0;
    if (result.status != 0 || !produced || error || size == 0)
        throw BakeError::document(source.filename().string() + " couldn't be converted to " +
                                  std::string(format.title()) + ". " + lastLine(result.errors));
    // The destination must not exist: a link made and the produced name removed is a move that never
    // replaces a file.
    std::filesystem::create_hard_link(*produced, destination);
    std::filesystem::remove(*produced);
}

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
