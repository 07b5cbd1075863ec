/*
 * Prints HTML and Markdown documents to PDF through the separate calyxa-webpdf program. webPDF
 * writes the prepared page into a scratch folder, copyResources puts the local files it references
 * beside it, and pdf then runs the helper with that folder as its reading limit. The helper's exit
 * status and the output file decide between success and one of the error sentences. The time limit
 * and copy budget can be replaced through the testing functions, so both are read and set under
 * one lock.
 */
#include "KilnhouseCore/Documents/WebRenderer.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>

#include "Helpers/calyxa-webpdf/WebPDFExit.h"
#include "KilnhouseCore/Documents/DocumentConverter.h"
#include "KilnhouseCore/Documents/HTMLTree.h"
#include "KilnhouseCore/Documents/Markdown.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/ConverterServices.h"
#include "KilnhouseCore/Engine/ProcessRunner.h"
#include "Platform/AttributedText.h"
#include "Platform/ConfinedFolder.h"
#include "Platform/FileDescriptor.h"
#include "Platform/NewFile.h"
#include "Platform/UTF8.h"

namespace fs = std::filesystem;

namespace KilnhouseCore {
namespace {

constexpr double standardTimeLimit = 180;
constexpr std::uint64_t standardCopyBudget = std::uint64_t{512} << 20;
// A page naming a huge number of small files costs time long before it costs bytes.
constexpr std::size_t copiedItemLimit = 100000;
// The helper writes nothing on its standard output.
constexpr std::size_t outputCap = 65536;

// Guards the two overrides below. Each is read once per run or copy, so a change made meanwhile
// applies from the next one.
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

std::string paperName() {
    return Platform::usesLetterPaper() ? "letter" : "a4";
}

// A Markdown page opens with "<head>" once and escapes every "<" of its source, so the style sheet
// goes in by replacing that text.
std::string markdownPage(std::string_view page) {
    // Begins with "<head>" itself because it takes the place of the tag that was found.
    static constexpr std::string_view style =
        "<head><style>body{font:15px/1.5 -apple-system,sans-serif;max-width:46em;margin:auto}pre,code{font-family:"
        "ui-monospace,Menlo,monospace;background:#f4f4f4}pre{padding:10px;border-radius:6px;white-space:pre-wrap}"
        "img{max-width:100%}blockquote{border-left:3px solid #ccc;margin-left:0;padding-left:12px;color:#555}"
        "</style>";
    std::string out;
    out.reserve(page.size() + style.size());
    std::size_t copied = 0;
    // The 6 is the length of "<head>": copying resumes right behind the tag. A page without the
    // tag comes back unchanged.
    for (std::size_t at; (at = page.find("<head>", copied)) != std::string_view::npos; copied = at + 6)
        out.append(page, copied, at - copied).append(style);
    out.append(page, copied);
    return out;
}

} // namespace

bool WebRenderer::canRender() {
    // Only the exact value "off" disables the renderer; any other value, or none, leaves the
    // answer to the tool lookup.
    if (const char* value = std::getenv("KILNHOUSE_WEB_RENDERER"); value && std::string_view(value) == "off")
        return false;
    return ProcessRunner::tool("calyxa-webpdf").has_value();
}

void WebRenderer::pdf(const fs::path& page, const fs::path& readAccess, const fs::path& output,
                      const std::shared_ptr<BakeJob>& job) {
    // Looked up again here, so pdf doesn't depend on canRender having been asked first.
    const auto helper = ProcessRunner::tool("calyxa-webpdf");
    if (!helper)
        throw BakeError::document("The page couldn't be laid out.");
    ProcessRunner::RunOptions options;
    options.job = job;
    options.indeterminate = true;
    options.timeout = timeLimit();
    options.outputLimit = outputCap;
    const auto started = std::chrono::steady_clock::now();
    ProcessRunner::RunResult result;
    try {
        // The argument order is a contract with the helper: page, readable folder, output, paper
        // name.
        result = ProcessRunner::run(
            *helper, {page.string(), readAccess.string(), output.string(), paperName()}, options);
    } catch (const std::system_error&) {
        throw BakeError::document("The page couldn't be laid out.");
    }
    // With a limit of 180 seconds, a failure after 181 is reported as taking too long, while one
    // after 3 is explained by its status. A page printed right at the limit still counts as
    // printed.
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
    // A printed status must be backed by a regular file that isn't empty. On an error file_size
    // returns a huge value and not 0, so the error code is tested last.
    std::error_code ec;
    if (!fs::is_regular_file(output, ec) || fs::file_size(output, ec) == 0 || ec)
        throw BakeError::document("The PDF couldn't be saved.");
}

std::vector<std::string> WebRenderer::resourceReferences(std::string_view page) {
    std::vector<std::string> references;
    const HTMLTree tree(page);
    // An explicit stack replaces recursion, so a deeply nested page can't exhaust the call stack.
    // The nodes belong to the tree, which has to outlive this list.
    std::vector<const GumboNode*> pending{&tree.document()};
    while (!pending.empty()) {
        const GumboNode* node = pending.back();
        pending.pop_back();
        // Only the document and elements are ever pushed, so one of these two union members is the
        // valid one.
        const GumboVector& children =
            node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
        // Last child first onto the stack: the references come out in page order.
        for (unsigned int i = children.length; i-- > 0;) {
            const auto* child = static_cast<const GumboNode*>(children.data[i]);
            // Elements of other namespaces, such as SVG, are left out together with everything
            // below them.
            if (child->type == GUMBO_NODE_ELEMENT && child->v.element.tag_namespace == GUMBO_NAMESPACE_HTML)
                pending.push_back(child);
        }
        if (node->type != GUMBO_NODE_ELEMENT)
            continue;
        const GumboElement& element = node->v.element;
        const char* value = element.tag == GUMBO_TAG_IMG || element.tag == GUMBO_TAG_SOURCE
                                ? attributeValue(element, "src")
                            : element.tag == GUMBO_TAG_LINK ? attributeValue(element, "href")
                                                            : nullptr;
        // Missing and empty attributes are skipped. Repeated references stay in the list;
        // copyResources drops them.
        if (value && *value)
            references.emplace_back(value);
    }
    return references;
}

void WebRenderer::copyResources(std::string_view page, const fs::path& sourceFolder, const fs::path& into) {
    const Platform::ConfinedFolder source(sourceFolder);
    if (!source.isOpen())
        return;
    std::error_code ec;
    std::uint64_t bytesLeft = copyBudget();
    std::size_t itemsLeft = copiedItemLimit;
    // Holds normalised paths, so "a.png" and "./a.png" are tried once.
    std::set<fs::path> copied;
    for (const std::string& written : resourceReferences(page)) {
        const auto reference = Platform::ConfinedFolder::pathOfReference(written);
        if (!reference)
            continue;
        // The copy lands where the renderer will look for it: the reference as a path below the page.
        const fs::path relative = fs::path(*reference).lexically_normal();
        // "img/../a.png" has become "a.png" and passes; "../a.png" still starts with ".." and
        // "img/" names no file, so both are skipped. Each new path uses up one item even if it
        // can't be opened, which bounds the work for missing files too.
        if (relative.empty() || !relative.has_filename() || *relative.begin() == ".." ||
            !copied.insert(relative).second || itemsLeft == 0)
            continue;
        --itemsLeft;
        auto in = source.open(relative.string());
        // Only the file that doesn't fit is skipped: with 10 MiB left, one of 12 MiB is passed
        // over and a later one of 4 MiB is still copied.
        if (!in || in->size > bytesLeft)
            continue;
        const fs::path target = into / relative;
        fs::create_directories(target.parent_path(), ec);
        // symlink_status looks at the entry itself, so even a dangling link counts as taken.
        // Whatever already stands there, the page included, is kept.
        if (ec || fs::exists(fs::symlink_status(target, ec)))
            continue;
        // Charged before the copy and not given back if the copy fails.
        bytesLeft -= in->size;
        // A file that can't be copied costs the page only that resource; the loop goes on with the
        // next.
        try {
            Platform::NewFile out(target);
            Platform::copyContents(in->descriptor.get(), out.descriptor(), sourceFolder / relative);
            out.finish();
        } catch (const fs::filesystem_error&) {
        }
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
    // The references come from the prepared page, so a resource whose element was removed by
    // sanitising isn't copied. They resolve against the folder of the source document.
    WebRenderer::copyResources(page, source.parent_path(), folder);
    // The copies must be in place by now, since the scratch folder is all that the helper is given
    // to read.
    WebRenderer::pdf(written, folder, destination, context.job);
}

} // namespace KilnhouseCore
