#include "KilnhouseCore/Documents/WebRenderer.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#include "Helpers/calyxa-webpdf/WebPDFExit.h"
#include "KilnhouseCore/Documents/DocumentConverter.h"
#include "KilnhouseCore/Documents/Markdown.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/ConverterServices.h"
#include "KilnhouseCore/Engine/MediaTools.h"
#include "Platform/AttributedText.h"
#include "Platform/FileDescriptor.h"
#include "Platform/NewFile.h"
#include "Platform/UTF8.h"

namespace fs = std::filesystem;

namespace KilnhouseCore {
namespace {

constexpr double standardTimeLimit = 180;
constexpr std::uint64_t standardCopyBudget = std::uint64_t{512} << 20;
// A referenced folder with a huge number of small files costs time long before it costs bytes.
constexpr std::size_t copiedItemLimit = 100000;
// The helper writes nothing on its standard output.
constexpr std::size_t outputCap = 65536;

std::mutex limitsLock;
std::optional<double> timeLimitOverride;
std::optional<std::uint64_t> copyBudgetOverride;

double timeLimit() {
    std::lock_guard guard(limitsLock);
    return timeLimitOverride.value_or(standardTimeLimit);
}
std::uint64_t copyBudget() {
    std::lock_guard guard(limitsLock);
    return copyBudgetOverride.value_or(standardCopyBudget);
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool startsWithCaseless(std::string_view text, std::size_t at, std::string_view word) {
    if (text.size() - at < word.size())
        return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (lower(text[at + i]) != word[i])
            return false;
    return true;
}

// Letters, digits, "_" and anything beyond ASCII continue a word.
bool isWordByte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x80 || c == '_' || (c >= '0' && c <= '9') || (lower(c) >= 'a' && lower(c) <= 'z');
}

// The length of "img", "link" or "source" starting the tag at `at`, or 0.
std::size_t resourceTagName(std::string_view text, std::size_t at) {
    for (const std::string_view name : {"img", "link", "source"})
        if (startsWithCaseless(text, at, name) &&
            (at + name.size() == text.size() || !isWordByte(text[at + name.size()])))
            return name.size();
    return 0;
}

bool isQuote(char c) {
    return c == '"' || c == '\'';
}

// The first quote at or after a position. Remembers its last answer, so that the searches of one
// page, forwards from tag to tag and backwards within a tag, cover each stretch of text about once.
class QuoteFinder {
  public:
    explicit QuoteFinder(std::string_view text) : text_(text) {}

    std::size_t atOrAfter(std::size_t from) {
        constexpr auto none = std::string_view::npos;
        if (known_ && from >= from_ && (found_ == none || from <= found_))
            return found_;
        if (known_ && from < from_) {
            const std::size_t before = text_.substr(0, from_).find_first_of("\"'", from);
            if (before == none) {
                from_ = from;
                return found_;
            }
            found_ = before;
        } else {
            found_ = text_.find_first_of("\"'", from);
        }
        known_ = true;
        from_ = from;
        return found_;
    }

  private:
    std::string_view text_;
    bool known_ = false;
    std::size_t from_ = 0;
    std::size_t found_ = 0;
};

bool isInside(const fs::path& item, const fs::path& folder) {
    const std::string prefix = folder.string() + "/";
    return item.string().starts_with(prefix);
}

// Copies within a budget of bytes and items shared by one page.
class Copier {
  public:
    // `destination` is never copied into itself, should it lie inside a referenced folder.
    Copier(std::uint64_t budget, fs::path destination)
        : bytesLeft_(budget), destination_(std::move(destination)) {}

    void copy(const fs::path& from, const fs::path& to) {
        std::error_code ec;
        const auto status = fs::symlink_status(from, ec);
        if (ec)
            return;
        if (fs::is_regular_file(status))
            copyFile(from, to);
        else if (fs::is_directory(status))
            copyFolder(from, to);
    }

  private:
    bool takeItem() {
        if (itemsLeft_ == 0)
            return false;
        --itemsLeft_;
        return true;
    }

    // Opened without following a link and without waiting on a pipe; only what is a regular file
    // once open is copied.
    void copyFile(const fs::path& from, const fs::path& to) {
        if (!takeItem())
            return;
        Platform::FileDescriptor in(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        if (in.get() < 0 || ::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode))
            return;
        const auto size = static_cast<std::uint64_t>(info.st_size);
        if (size > bytesLeft_)
            return;
        bytesLeft_ -= size;
        try {
            Platform::NewFile out(to);
            Platform::copyContents(in.get(), out.descriptor(), from);
            out.finish();
        } catch (const fs::filesystem_error&) {
        }
    }

    // Folders and regular files only; links and special files inside are left out.
    void copyFolder(const fs::path& from, const fs::path& to) {
        std::error_code ec;
        if (!takeItem() || (!fs::create_directory(to, ec) && !fs::is_directory(fs::symlink_status(to, ec))))
            return;
        fs::recursive_directory_iterator walk(from, fs::directory_options::skip_permission_denied, ec);
        for (const fs::recursive_directory_iterator end; !ec && walk != end; walk.increment(ec)) {
            const fs::path target = to / walk->path().lexically_relative(from);
            const auto status = walk->symlink_status(ec);
            if (ec)
                break;
            if (walk->path() == destination_) {
                walk.disable_recursion_pending();
                continue;
            }
            if (fs::is_directory(status)) {
                if (!takeItem() || !fs::create_directory(target, ec)) {
                    walk.disable_recursion_pending();
                    ec.clear();
                }
            } else if (fs::is_regular_file(status)) {
                copyFile(walk->path(), target);
            }
        }
    }

    std::uint64_t bytesLeft_;
    fs::path destination_;
    std::size_t itemsLeft_ = copiedItemLimit;
};

std::string paperName() {
    return Platform::usesLetterPaper() ? "letter" : "a4";
}

// A Markdown page opens with "<head>" once and escapes every "<" of its source, so the style sheet
// goes in by replacing that text.
std::string markdownPage(std::string_view page) {
    static constexpr std::string_view style =
        "<head><style>body{font:15px/1.5 -apple-system,sans-serif;max-width:46em;margin:auto}pre,code{font-family:"
        "ui-monospace,Menlo,monospace;background:#f4f4f4}pre{padding:10px;border-radius:6px;white-space:pre-wrap}"
        "img{max-width:100%}blockquote{border-left:3px solid #ccc;margin-left:0;padding-left:12px;color:#555}"
        "</style>";
    std::string out;
    out.reserve(page.size() + style.size());
    std::size_t copied = 0;
    for (std::size_t at; (at = page.find("<head>", copied)) != std::string_view::npos; copied = at + 6)
        out.append(page, copied, at - copied).append(style);
    out.append(page, copied);
    return out;
}

} // namespace

bool WebRenderer::canRender() {
    if (const char* value = std::getenv("KILNHOUSE_WEB_RENDERER"); value && std::string_view(value) == "off")
        return false;
    return MediaTools::tool("calyxa-webpdf").has_value();
}

void WebRenderer::pdf(const fs::path& page, const fs::path& readAccess, const fs::path& output,
                      const std::shared_ptr<BakeJob>& job) {
    const auto helper = MediaTools::tool("calyxa-webpdf");
    if (!helper)
        throw BakeError::document("The page couldn't be laid out.");
    MediaTools::RunOptions options;
    options.job = job;
    options.timeout = timeLimit();
    options.outputLimit = outputCap;
    const auto started = std::chrono::steady_clock::now();
    MediaTools::RunResult result;
    try {
        result = MediaTools::run(*helper, {page.string(), readAccess.string(), output.string(), paperName()},
                                 options);
    } catch (const std::system_error&) {
        throw BakeError::document("The page couldn't be laid out.");
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    // The runner ends a child at the limit and hands back its non-zero status.
    if (result.status != WebPDFExit::printed && elapsed.count() >= *options.timeout)
        throw BakeError::document("The page took too long to lay out.");
    switch (result.status) {
    case WebPDFExit::printed:
        break;
    case WebPDFExit::notOpened:
        throw BakeError::document("The page couldn't be opened.");
    case WebPDFExit::notSaved:
        throw BakeError::document("The PDF couldn't be saved.");
    default:
        throw BakeError::document("The page couldn't be laid out.");
    }
    std::error_code ec;
    if (!fs::is_regular_file(output, ec) || fs::file_size(output, ec) == 0 || ec)
        throw BakeError::document("The PDF couldn't be saved.");
}

// Follows the case-insensitive pattern <(?:img|link|source)\b[^>]*(?:src|href)=["']([^"']+)["'] with
// its greedy choice (the last attribute in the tag wins), in one pass: a regular expression engine
// backtracks quadratically on a long run of tags that never close.
std::vector<std::string> WebRenderer::resourceReferences(std::string_view page) {
    std::vector<std::string> references;
    QuoteFinder quotes(page);
    std::size_t at = 0;
    while ((at = page.find('<', at)) != std::string_view::npos) {
        const std::size_t nameLength = resourceTagName(page, at + 1);
        if (nameLength == 0) {
            ++at;
            continue;
        }
        const std::size_t attributesStart = at + 1 + nameLength;
        const std::size_t tagEnd = std::min(page.find('>', attributesStart), page.size());
        std::size_t resumeAt = tagEnd;
        // The last place in the tag where an attribute opens with a quote and a non-empty value that a
        // quote closes.
        for (std::size_t candidate = tagEnd; candidate-- > attributesStart;) {
            std::size_t valueStart = 0;
            if (startsWithCaseless(page, candidate, "src=") && candidate + 4 < page.size() &&
                isQuote(page[candidate + 4]))
                valueStart = candidate + 5;
            else if (startsWithCaseless(page, candidate, "href=") && candidate + 5 < page.size() &&
                     isQuote(page[candidate + 5]))
                valueStart = candidate + 6;
            else
                continue;
            if (valueStart >= page.size() || isQuote(page[valueStart]))
                continue;
            const std::size_t valueEnd = quotes.atOrAfter(valueStart);
            if (valueEnd == std::string_view::npos)
                continue;
            references.emplace_back(page.substr(valueStart, valueEnd - valueStart));
            resumeAt = std::max(tagEnd, valueEnd + 1);
            break;
        }
        // Every later tag start before this point would find no more than this one did.
        at = resumeAt;
    }
    return references;
}

void WebRenderer::copyResources(std::string_view page, const fs::path& sourceFolder, const fs::path& into) {
    std::error_code ec;
    const fs::path sourceRoot = fs::canonical(sourceFolder, ec);
    if (ec)
        return;
    const fs::path destination = fs::canonical(into, ec);
    if (ec)
        return;
    Copier copier(copyBudget(), destination);
    std::set<fs::path> copied;
    for (const std::string& written : resourceReferences(page)) {
        const std::string reference = Platform::percentDecoded(written).value_or(written);
        if (reference.empty() || reference.find("://") != std::string::npos || reference.starts_with("/") ||
            reference.find('\0') != std::string::npos)
            continue;
        // The browser resolves the reference by its letters from the page's folder: a target that
        // climbs out of the scratch folder is no place to copy to, whatever the source side resolves to.
        fs::path relative = fs::path(reference).lexically_normal();
        if (!relative.has_filename())
            relative = relative.parent_path();
        if (relative.empty() || *relative.begin() == ".." || relative == ".")
            continue;
        const fs::path candidate = fs::canonical(sourceRoot / reference, ec);
        if (ec || !isInside(candidate, sourceRoot) || !copied.insert(relative).second)
            continue;
        const fs::path target = destination / relative;
        fs::create_directories(target.parent_path(), ec);
        if (ec || fs::exists(fs::symlink_status(target, ec)))
            continue;
        copier.copy(candidate, target);
    }
}

void WebRenderer::testing::setTimeLimit(std::optional<double> seconds) {
    std::lock_guard guard(limitsLock);
    timeLimitOverride = seconds;
}

void WebRenderer::testing::setCopyBudget(std::optional<std::uint64_t> bytes) {
    std::lock_guard guard(limitsLock);
    copyBudgetOverride = bytes;
}

void DocumentConverter::webPDF(const fs::path& source, std::string_view ext, const fs::path& destination,
                               const ConversionContext& context) {
    const bool markdown = ext == "md" || ext == "markdown";
    if (ext != "html" && ext != "htm" && ext != "xhtml" && !markdown)
        NotYet::convert(source, OutputFormat::pdf);
    const fs::path folder = context.scratch("web");
    fs::create_directories(folder);
    const std::string page =
        markdown ? markdownPage(Markdown::html(plainText(source))) : sanitize(plainText(source), false);
    // Sanitising drops meta tags, charset included, and a browser reads an undeclared local page in a
    // legacy encoding: the byte-order mark says UTF-8. Written before the copies, so that a resource
    // called page.html can't take its place.
    const fs::path written = folder / "page.html";
    Platform::writeNewFile(written, "\xEF\xBB\xBF" + page);
    WebRenderer::copyResources(page, source.parent_path(), folder);
    WebRenderer::pdf(written, folder, destination, context.job);
}

} // namespace KilnhouseCore
