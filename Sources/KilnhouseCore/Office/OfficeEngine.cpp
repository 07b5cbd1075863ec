#include "KilnhouseCore/Office/OfficeEngine.h"

#include <algorithm>
#include <array>
#include <arpa/inet.h>
#include <cctype>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "KilnhouseCore/Archives/ZipMembers.h"
#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/ProcessRunner.h"
#include "KilnhouseCore/Office/LinkedContent.h"
#include "KilnhouseCore/Office/PPTX.h"
#include "Platform/FileSystem.h"
#include "Platform/Graphemes.h"
#include "Platform/NewFile.h"
#include "Platform/Paths.h"
#include "Platform/Text.h"
#include "Platform/UTF8.h"

namespace KilnhouseCore::OfficeEngine {

namespace {

// A TCP port on the loopback address bound for as long as this lives and never listened on.
class ClosedPort {
  public:
    ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~ClosedPort() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    // Port 9 (discard) when no port could be held: nothing listens there on a desktop.
    int port() const { return port_; }

  private:
    int fd_;
    int port_ = 9;
};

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

// The suite's RTF reader loads the pictures and texts that INCLUDEPICTURE and INCLUDETEXT fields
// name, whatever the profile says: an RTF source, by content, goes in as a copy with such fields
// emptied, under its own name. Other sources go in as they are.
std::filesystem::path withoutLinks(const std::filesystem::path& source, const std::filesystem::path& run) {
    constexpr std::size_t maxRTFBytes = 512 << 20;
    try {
        const Platform::OpenedFile file = Platform::openRegularFile(source);
        if (!LinkedContent::isRTF(Platform::readToEnd(file, source, 64)))
            return source;
    } catch (const std::filesystem::filesystem_error&) {
        return source; // the suite reports what it can't open
    }
    const auto rtf = Platform::regularFileBytes(source, maxRTFBytes);
    if (!rtf)
        throw BakeError::document(source.filename().string() + " couldn't be read as a document.");
    const std::filesystem::path copy = run / "in" / source.filename();
    std::filesystem::create_directories(copy.parent_path());
    Platform::writeNewFile(copy, LinkedContent::withoutLinks(*rtf));
    return copy;
}

} // namespace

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

std::optional<std::filesystem::path> soffice() {
    auto program = ProcessRunner::soffice();
    if (program && !runsHere(*program))
        return std::nullopt;
    return program;
}

bool runsHere(const std::filesystem::path& program) {
#if defined(__x86_64__)
    constexpr std::uint16_t thisMachine = 62; // EM_X86_64
#elif defined(__aarch64__)
    constexpr std::uint16_t thisMachine = 183; // EM_AARCH64
#else
    return true;
#endif
    std::error_code error;
    const auto real = std::filesystem::canonical(program, error);
    if (error)
        return true;
    // The launcher is a script on Debian; the machine code lives in soffice.bin beside it.
    std::filesystem::path binary = real.parent_path() / "soffice.bin";
    if (!std::filesystem::is_regular_file(binary, error))
        binary = real;
    std::ifstream file(binary, std::ios::binary);
    unsigned char header[20] = {};
    if (!file.read(reinterpret_cast<char*>(header), sizeof header))
        return true;
    if (header[0] != 0x7F || header[1] != 'E' || header[2] != 'L' || header[3] != 'F')
        return true;
    const std::uint16_t machine = header[5] == 2 ? static_cast<std::uint16_t>(header[18] << 8 | header[19])
                                                 : static_cast<std::uint16_t>(header[19] << 8 | header[18]);
    return machine == thisMachine;
}

bool needsIntelDownload() { return false; }

bool isAvailable() {
    return soffice().has_value();
}

std::string profileSettings(int port) {
    const std::string portText = std::to_string(port);
    std::string items;
    const auto item = [&](std::string_view path, std::string_view name, const std::string& value) {
        items += "<item oor:path=\"" + std::string(path) + "\"><prop oor:name=\"" + std::string(name) +
                 "\" oor:op=\"fuse\"><value>" + value + "</value></prop></item>\n";
    };
    constexpr std::string_view scripting = "/org.openoffice.Office.Common/Security/Scripting";
    constexpr std::string_view internet = "/org.openoffice.Inet/Settings";
    item(scripting, "DisableMacrosExecution", "true");
    item(scripting, "MacroSecurityLevel", "3");
    // Linked pictures, texts and objects load only for documents in trusted places, and there are none;
    // links are never updated either.
    item(scripting, "BlockUntrustedRefererLinks", "true");
    items += "<item oor:path=\"" + std::string(scripting) +
             "\"><prop oor:name=\"SecureURL\" oor:op=\"fuse\"><value/></prop></item>\n";
    // The suite runs seconds of graphics self-tests whenever a profile last ran an older version than
    // its own, as a fresh profile always has; it compares the numbers, so a high one skips them.
    item("/org.openoffice.Setup/Product", "ooSetupLastVersion", "99.9");
    item("/org.openoffice.Office.Writer/Content/Update", "Link", "0");
    item("/org.openoffice.Office.Calc/Content/Update", "Link", "1");
    item(internet, "ooInetProxyType", "1");
    item(internet, "ooInetNoProxy", "");
    for (const std::string_view scheme : {"HTTP", "HTTPS", "FTP"}) {
        item(internet, "ooInet" + std::string(scheme) + "ProxyName", "127.0.0.1");
        item(internet, "ooInet" + std::string(scheme) + "ProxyPort", portText);
    }
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" "
           "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n" +
           items + "</oor:items>\n";
}

std::optional<std::filesystem::path> produced(const std::filesystem::path& out, const std::filesystem::path& source,
                                              std::string_view extension) {
    std::error_code error;
    const std::filesystem::path expected = out / (source.stem().string() + "." + std::string(extension));
    if (std::filesystem::is_regular_file(expected, error))
        return expected;
    for (auto it = std::filesystem::directory_iterator(out, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        if (!it->path().filename().string().starts_with("."))
            return it->path();
    return std::nullopt;
}

void convertPDF(const std::filesystem::path& pdf, OutputFormat format, const std::filesystem::path& destination,
                const ConversionContext& context) {
    using F = OutputFormat;
    if (format == F::docx || format == F::doc || format == F::rtf || format == F::odt)
        return convert(pdf, Kind::text, format, destination, context, "writer_pdf_import");
    if (format == F::pptx || format == F::ppt || format == F::odp)
        return convert(pdf, Kind::slides, format, destination, context, "impress_pdf_import");
    convert(pdf, Kind::drawing, format, destination, context, "draw_pdf_import");
}

void convert(const std::filesystem::path& source, Kind kind, OutputFormat format,
             const std::filesystem::path& destination, const ConversionContext& context,
             const std::optional<std::string>& importFilter) {
    const auto program = soffice();
    if (!program)
        throw BakeError::document("The office engine isn't installed in Calyxa.");
    const auto exportFilter = filter(format, kind);
    if (!exportFilter)
        throw BakeError::document(std::string(format.title()) + " isn't available for this document.");
    const std::filesystem::path run = context.scratch("office");
    const std::filesystem::path profile = run / "profile", out = run / "out";
    std::filesystem::create_directories(out);
    // Macros stay off, and whatever a document links to goes to a proxy that answers nobody: a port
    // held bound and never listened on, so connections are refused.
    const ClosedPort closed;
    std::filesystem::create_directories(profile / "user");
    Platform::writeNewFile(profile / "user" / "registrymodifications.xcu", profileSettings(closed.port()));
    // Every run has a profile of its own: two suites never share one, and nothing of one run stays.
    std::vector<std::string> arguments = {"--headless",
                                          "--invisible",
                                          "--norestore",
                                          "--nolockcheck",
                                          "--nodefault",
                                          "--nologo",
                                          "-env:UserInstallation=" + Platform::fileURI(profile) + "/"};
    if (importFilter)
        arguments.push_back("--infilter=" + *importFilter);
    arguments.insert(arguments.end(), {"--convert-to", std::string(*exportFilter), "--outdir", out.string(),
                                       std::filesystem::absolute(withoutLinks(source, run)).string()});
    ProcessRunner::RunOptions options;
    options.job = context.job;
    // The suite tells nothing of how far it has come.
    options.indeterminate = true;
    options.timeout = 300;
    options.outputLimit = 536870912;
    // HOME inside the run keeps the suite from leaving anything in the user's own folders.
    options.environment = {{"PYTHONDONTWRITEBYTECODE", "1"}, {"HOME", run.string()}};
    const ProcessRunner::RunResult result = ProcessRunner::run(*program, arguments, options);
    std::error_code error;
    const std::string_view filterText = *exportFilter;
    const auto file = produced(out, source, filterText.substr(0, filterText.find(':')));
    const auto size = file ? std::filesystem::file_size(*file, error) : 0;
    if (result.status != 0 || !file || error || size == 0)
        throw BakeError::document(source.filename().string() + " couldn't be converted to " +
                                  std::string(format.title()) + ". " + lastLine(result.errors));
    // The destination must not exist: a link made and the produced name removed is a move that never
    // replaces a file.
    std::filesystem::create_hard_link(*file, destination);
    std::filesystem::remove(*file);
}

std::optional<std::int64_t> slideCount(const std::filesystem::path& path) {
    constexpr std::size_t maxMemberBytes = 64 * 1024 * 1024;
    std::string ext = path.extension().string();
    if (!ext.empty())
        ext = Platform::lowercased(std::string_view(ext).substr(1));
    if (ext == "pptx" || ext == "pptm" || ext == "ppsx" || ext == "potx")
        return static_cast<std::int64_t>(PPTX::slideOrder(path, nullptr).size());
    if (ext != "odp" && ext != "otp")
        return std::nullopt;
    const std::optional<std::string> xml = ZipMembers::read(path, "content.xml", maxMemberBytes);
    if (!xml || xml->empty())
        return std::nullopt;
    // The blank keeps elements whose names only begin with draw:page from counting.
    constexpr std::string_view marker = "<draw:page ";
    std::int64_t count = 0;
    for (std::size_t at = xml->find(marker); at != std::string::npos; at = xml->find(marker, at + marker.size()))
        ++count;
    return count;
}

} // namespace KilnhouseCore::OfficeEngine
