/*
 * Writes books of a single chapter and finds the chapters of unpacked ones. For writing, the text
 * becomes an XHTML body, `members` wraps it in the package's fixed files, and the ZIP of these is
 * saved as a new file. For reading, `chapterURLs` follows the book's own chain: the container
 * names the package file, its manifest maps ids to files, and its spine gives the order. Paths
 * found in a book are resolved and must lie inside the unpacked folder before they are used.
 */
#include "KilnhouseCore/Documents/EPUB.h"
#include "KilnhouseCore/Documents/Markdown.h"

#include <unicode/locid.h>

#include <ctime>
#include <map>
#include <unordered_map>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "Platform/CivilDates.h"
#include "Platform/FileSystem.h"
#include "Platform/NewFile.h"
#include "Platform/Regex.h"
#include "Platform/UTF8.h"
#include "Platform/UUID.h"
#include "Platform/XMLText.h"

namespace KilnhouseCore::EPUB {

namespace {

constexpr std::string_view xmlDeclaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";

// Escaped for XML, characters XML 1.0 forbids (a form feed in a licence text) left out: one of them
// makes the whole book unreadable.
std::string escapedText(std::string_view text) {
    // Made valid first, so the byte tests below can rely on whole UTF-8 sequences.
    const std::string valid = Platform::lossyUTF8(text);
    std::string kept;
    kept.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto byte = static_cast<unsigned char>(valid[i]);
        // Tab, line feed and carriage return are the only characters below 0x20 that XML 1.0
        // allows.
        if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r')
            continue;
        // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
        if (byte == 0xEF && i + 2 < valid.size() && valid[i + 1] == '\xBF' &&
            (valid[i + 2] == '\xBE' || valid[i + 2] == '\xBF')) {
            i += 2;
            continue;
        }
        kept += valid[i];
    }
    std::string out;
    // Escaping comes after the filter, so what it adds isn't filtered again.
    Platform::appendHTMLEscaped(out, kept);
    return out;
}

// Title and body go in as they are: the caller must pass an escaped title and well-formed XHTML.
std::string page(std::string_view title, std::string_view body) {
    std::string out(xmlDeclaration);
    out += "\n<!DOCTYPE html>\n"
           R"(<html xmlns="http://www.w3.org/1999/xhtml" xmlns:epub="http://www.idpf.org/2007/ops">)"
           "\n<head><meta charset=\"utf-8\"/><title>";
    out += title;
    out += "</title></head>\n<body>\n";
    out += body;
    out += "\n</body>\n</html>";
    return out;
}

// The search goes on behind each replacement, so a `to` that contains `from` doesn't loop: in
// "a<hr>b" the match at 1 becomes "<hr/>" and the search resumes at 6, on "b". `from` must not be
// empty, as an empty one is found again at every position.
std::string replacedAll(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

Stamp freshStamp() {
    Stamp stamp;
    stamp.uuid = Platform::uuidString();
    const char* language = icu::Locale::getDefault().getLanguage();
    // The package needs a language, so "en" stands in when the locale names none.
    stamp.language = language && *language ? language : "en";
    stamp.modified = Platform::isoUTCText(std::time(nullptr));
    return stamp;
}

[[noreturn]] void notFound() {
    throw BakeError::document("This book's contents couldn't be found.");
}

// Unreadable files and those over `limit` raise a file system error, unlike a book whose parts
// can't be located, which ends in `notFound`.
std::string fileText(const std::filesystem::path& path, std::uint64_t limit) {
    auto bytes = Platform::regularFileBytes(path, limit);
    if (!bytes)
        throw std::filesystem::filesystem_error("The file couldn't be read", path,
                                                std::make_error_code(std::errc::io_error));
    return Platform::lossyUTF8(*bytes);
}

std::optional<std::string> firstGroup(const Platform::Regex& pattern, std::string_view text) {
    const auto match = pattern.firstMatch(text);
    if (!match)
        return std::nullopt;
    // Copied, so the result doesn't depend on how long `text` lives.
    return std::string(match->group(text, 1));
}

// The path with symbolic links resolved and "." and ".." gone, whether or not it exists.
std::string resolved(const std::filesystem::path& path) {
    std::error_code error;
    const auto real = std::filesystem::weakly_canonical(path, error);
    // A failure gives an empty string. Callers must test for it before they compare prefixes.
    return error ? std::string() : real.string();
}

} // namespace

std::vector<ZipPackage::Member> members(std::string_view body, std::string_view title, const Stamp& stamp) {
    // Escaped once here and used as it is in the package, the navigation and both page titles;
    // escaping it again would show "&amp;amp;" for "&".
    const std::string t = escapedText(title);
    std::string container(xmlDeclaration);
    container += "\n"
                 R"(<container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">)"
                 "\n  "
                 R"(<rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles>)"
                 "\n</container>";
    // The value of unique-identifier has to equal the id of the dc:identifier element, here "uid",
    // and the spine's idref the id of a manifest item, here "text".
    std::string package(xmlDeclaration);
    package += "\n"
               R"(<package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="uid">)"
               "\n  "
               R"(<metadata xmlns:dc="http://purl.org/dc/elements/1.1/">)"
               "\n    "
               R"(<dc:identifier id="uid">urn:uuid:)";
    package += escapedText(stamp.uuid) + "</dc:identifier>\n    <dc:title>" + t +
               "</dc:title>\n    <dc:language>" + escapedText(stamp.language) +
               "</dc:language>\n    <meta property=\"dcterms:modified\">" + escapedText(stamp.modified) +
               "</meta>\n  </metadata>\n  <manifest>\n    "
               R"(<item id="nav" href="nav.xhtml" media-type="application/xhtml+xml" properties="nav"/>)"
               "\n    "
               R"(<item id="text" href="text.xhtml" media-type="application/xhtml+xml"/>)"
               "\n  </manifest>\n  "
               R"(<spine><itemref idref="text"/></spine>)"
               "\n</package>";
    const std::string nav = R"(<nav epub:type="toc"><ol><li><a href="text.xhtml">)" + t + "</a></li></ol></nav>";
    // The order is part of the format, with "mimetype" first. The two pages sit beside content.opf
    // because its hrefs are relative to its own folder. XHTML needs empty elements closed, hence
    // the change to "<hr/>".
    return {{"mimetype", "application/epub+zip"},
            {"META-INF/container.xml", std::move(container)},
            {"OEBPS/content.opf", std::move(package)},
            {"OEBPS/nav.xhtml", page(t, nav)},
            {"OEBPS/text.xhtml", page(t, replacedAll(std::string(body), "<hr>", "<hr/>"))}};
}

void write(const Platform::AttributedText& text, const std::string& title, const std::filesystem::path& path,
           BakeJob* job) {
    const std::string body = Markdown::xhtmlBody(text);
    // Checked between the two long steps, before anything is on disk.
    if (job && job->isCancelled())
        throw BakeError::cancelled();
    // Our own ZIP writer: the stored "mimetype" comes first, without extra fields or a data descriptor,
    // so "mimetypeapplication/epub+zip" reads at byte 30 as readers expect.
    const auto archive = ZipPackage::zip(members(body, title, freshStamp()), 9);
    if (!archive)
        throw BakeError::document("Couldn't create " + path.filename().string() + ".");
    Platform::writeNewFile(path, *archive);
}

std::vector<std::filesystem::path> chapterURLs(const std::filesystem::path& root) {
    static const Platform::Regex fullPath(R"re(full-path\s*=\s*"([^"]+)")re", Platform::Regex::caseInsensitive);
    // The word boundary keeps "<itemref" out of the manifest items: "m" and "r" are both word
    // characters, so there is none between them. In the same way the pattern for "id" passes over
    // "uid".
    static const Platform::Regex item(R"(<item\b[^>]*>)", Platform::Regex::caseInsensitive);
    static const Platform::Regex id(R"re(\bid\s*=\s*"([^"]+)")re", Platform::Regex::caseInsensitive);
    static const Platform::Regex href(R"re(\bhref\s*=\s*"([^"]+)")re", Platform::Regex::caseInsensitive);
    static const Platform::Regex itemref(R"(<itemref\b[^>]*>)", Platform::Regex::caseInsensitive);
    static const Platform::Regex idref(R"re(idref\s*=\s*"([^"]+)")re", Platform::Regex::caseInsensitive);

    const std::string container = fileText(root / "META-INF" / "container.xml", maxChapterBytes);
    const auto packagePath = firstGroup(fullPath, container);
    if (!packagePath)
        notFound();
    // Containment is judged on real paths, the folder's with a trailing "/", so "book-2" isn't in "book".
    std::string base = resolved(root);
    if (base.empty())
        notFound();
    if (!base.ends_with('/'))
        base += '/';
    // Joining with an absolute path drops `root`, and ".." can climb out of it. Both show after
    // resolving, where the prefix test catches them.
    const std::string opf = resolved(root / *packagePath);
    if (opf.empty() || !opf.starts_with(base))
        notFound();
    const std::string package = fileText(opf, maxChapterBytes);

    std::unordered_map<std::string, std::string> manifest;
    for (const auto& match : item.allMatches(package)) {
        const std::string_view tag = match.group(package, 0);
        const auto itemId = firstGroup(id, tag);
        const auto reference = firstGroup(href, tag);
        if (!itemId || !reference)
            continue;
        // Hrefs are URL-encoded, file names aren't: "part%201.xhtml" is the file "part 1.xhtml". A
        // reference that can't be decoded is kept as written. For a repeated id the last item
        // counts.
        manifest[*itemId] = Platform::percentDecoded(*reference).value_or(*reference);
    }

    // Manifest hrefs are relative to the package file, which often isn't at the root.
    const std::filesystem::path folder = std::filesystem::path(opf).parent_path();
    std::vector<std::filesystem::path> chapters;
    std::unordered_map<std::string, std::uint64_t> sizes;
    std::uint64_t total = 0;
    // Matches come in the order of the text, which makes the result the reading order. An itemref
    // that names no manifest item is passed over.
    for (const auto& match : itemref.allMatches(package)) {
        const auto ref = firstGroup(idref, match.group(package, 0));
        if (!ref)
            continue;
        const auto found = manifest.find(*ref);
        if (found == manifest.end())
            continue;
        const std::string chapter = resolved(folder / found->second);
        // A chapter outside the folder is skipped and the rest of the book kept, while a package
        // file outside it ends the whole read.
        if (chapter.empty() || !chapter.starts_with(base))
            continue;
        // Repeated itemrefs repeat their chapter: counted, so a small book can't expand without end.
        auto size = sizes.find(chapter);
        if (size == sizes.end()) {
            std::error_code error;
            const auto bytes = std::filesystem::file_size(chapter, error);
            // Kept by resolved path, so a chapter named many times is measured once. One whose
            // size can't be read counts as 0 bytes but still as a chapter.
            size = sizes.emplace(chapter, error ? 0 : bytes).first;
        }
        total += size->second;
        chapters.emplace_back(chapter);
        // Tested after each addition, so the list stops growing at once. A 200 MiB chapter named
        // three times is refused at the third: 600 MiB against 512. Values equal to the limits
        // pass.
        if (chapters.size() > maxChapters || total > maxChapterBytes)
            throw BakeError::document("This book is too large to convert.");
    }
    if (chapters.empty())
        notFound();
    return chapters;
}

} // namespace KilnhouseCore::EPUB
