/*
 * Turns inspected sources and options into a list of output names, and packs a finished folder
 * into a ZIP. plan() validates the batch, has planSource or planCombined collect candidates, then
 * applies the rename prefix and passes each stem through uniqueName with one shared set, so
 * candidate order decides who gets the plain name. Page text goes through pageNumbers, which
 * rejects bad input before anything is converted. The archive half is separate: makeArchive lists
 * the folder, writes entry by entry, and removes the target if anything throws.
 */
#include "KilnhouseCore/Engine/BakeEngine.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "KilnhouseCore/Engine/ConverterServices.h"
#include "Platform/FileDescriptor.h"
#include "Platform/Text.h"
#include "Platform/FileNames.h"

namespace fs = std::filesystem;

namespace KilnhouseCore::BakeEngine {
namespace {

using enum OutputFormat::Case;

// One output before its final name is settled. The stem may still be replaced by the rename
// prefix, shortened or numbered in plan().
struct Candidate {
    // Unset for a combined output, which belongs to the whole selection.
    std::optional<std::int64_t> sourceIndex;
    // A 1-based page, or the 1-based sheet number for workbooks and databases; unset when the
    // output covers the whole source.
    std::optional<std::int64_t> page;
    std::string stem;
    std::string ext;
};

// A name that ends in a dot has no extension; a leading dot starts the stem, not an extension.
NameParts splitName(const Path& path) {
    const Path name = path.filename();
    const std::string ext = name.extension().string();
    if (ext.size() <= 1)
        return {name.string(), ""};
    return {name.stem().string(), ext.substr(1)};
}

constexpr std::string_view tarCompressions[] = {"gz", "bz2", "xz", "zst"};

// Extensions of two parts, lower-cased: compressed tars and the formats whose extension has a dot.
const std::vector<std::string>& compoundExtensions() {
    // Built on first use and then kept; the search before each push keeps an extension from being
    // listed twice.
    static const std::vector<std::string> compounds = [] {
        std::vector<std::string> out;
        for (const std::string_view compression : tarCompressions)
            out.push_back("tar." + std::string(compression));
        for (const OutputFormat format : OutputFormat::allCases()) {
            const std::string ext = Platform::asciiLowercased(format.fileExtension());
            if (ext.find('.') != std::string::npos && std::ranges::find(out, ext) == out.end())
                out.push_back(ext);
        }
        return out;
    }();
    return compounds;
}

bool contains(std::span<const OutputFormat> formats, OutputFormat format) {
    return std::ranges::find(formats, format) != formats.end();
}

bool isAnyOf(OutputFormat format, std::initializer_list<OutputFormat> formats) {
    return std::ranges::find(formats, format) != formats.end();
}

bool every(std::span<const SourceInfo> sources, auto predicate) {
    return std::ranges::all_of(sources, predicate);
}

// A page count of 0 or 1 counts as still; images with two or more pages or frames don't.
bool isStillImage(const SourceInfo& source) {
    return source.family == FileFamily::image && source.pageCount < 2;
}

bool isImageOrPDF(const SourceInfo& source) {
    return source.family == FileFamily::image || source.family == FileFamily::pdf;
}

void appendMissing(std::vector<OutputFormat>& list, std::initializer_list<OutputFormat> formats) {
    for (OutputFormat format : formats)
        if (!contains(list, format))
            list.push_back(format);
}

std::string padded(std::int64_t number, std::size_t width) {
    std::string digits = std::to_string(number);
    if (digits.size() < width)
        digits.insert(0, width - digits.size(), '0');
    return digits;
}

std::size_t digitCount(std::int64_t number) {
    return std::to_string(number).size();
}

// Composing first makes an accented letter equal whether it is stored as one code point or two,
// and lower-casing makes "A.txt" and "a.txt" collide. Two outputs therefore can't overwrite each
// other on a file system that ignores such differences.
std::string comparisonKey(const std::string& name) {
    return Platform::lowercased(Platform::composed(name));
}

// --- Page ranges ---

struct PageSpan {
    std::int64_t first;
    std::int64_t last;
};

// Whole-text integer reading: an optional plus sign and decimal digits, nothing else.
std::optional<std::int64_t> readInteger(std::string_view text) {
    // std::from_chars doesn't accept a plus sign, so it is removed here; the digit test then
    // refuses a second sign.
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Digits too large for 64 bits end here and count as unreadable instead of wrapping round.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Empty pieces are kept, and there is always at least one: "-5" gives "" and "5", which is how
// readPart recognises an open range.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        pieces.emplace_back(
            text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos)
            return pieces;
        start = at + 1;
    }
}

// Reads a single page or a range, where a missing end means the first or last page. With 10 pages,
// "-5" is 1 to 5, "8-" is 8 to 10 and "-" is all of them. "1-2-3", "5-2" and "11" give nullopt.
std::optional<PageSpan> readPart(const std::string& part, std::int64_t count) {
    std::vector<std::string> pieces = split(part, '-');
    for (std::string& piece : pieces)
        piece = std::string(Platform::trimmed(piece));
    if (pieces.size() == 1) {
        const auto page = readInteger(pieces[0]);
        if (!page || *page < 1 || *page > count)
            return std::nullopt;
        return PageSpan{*page, *page};
    }
    if (pieces.size() != 2)
        return std::nullopt;
    const auto first = pieces[0].empty() ? std::optional<std::int64_t>(1) : readInteger(pieces[0]);
    const auto last = pieces[1].empty() ? std::optional<std::int64_t>(count) : readInteger(pieces[1]);
    if (!first || !last || *first < 1 || *first > count || *last < 1 || *last > count || *first > *last)
        return std::nullopt;
    return PageSpan{*first, *last};
}

[[noreturn]] void tooManyPages() {
    throw BakeError::invalid("Choose up to " + std::to_string(maxPages) + " pages at a time.");
}

// --- Planning ---

std::string combinedStem(std::span<const SourceInfo> sources) {
    if (sources.size() == 1)
        return splitName(sources.front().url).stem;
    return baseStem(sources.front().url) + " and " + std::to_string(sources.size() - 1) + " more";
}

// Collects candidates for the whole batch while bounding memory. The list stops growing at
// maxOutputs + 1 entries, that is 20001, but add() goes on counting.
class CandidateList {
  public:
    void add(Candidate candidate) {
        // Past the limit only the count matters; the plan fails once every source is checked.
        if (!tooMany())
            list_.push_back(std::move(candidate));
        ++count_;
    }
    bool tooMany() const { return count_ > maxOutputs; }
    std::vector<Candidate>& list() { return list_; }

  private:
    std::vector<Candidate> list_;
    std::int64_t count_ = 0;
};

// Adds one output per selected page. nameOf makes the stem from the page number, and pageNumbers
// throws for a selection that doesn't fit this source.
void addPages(CandidateList& out, std::int64_t index, const SourceInfo& source, const BakeOptions& options,
              auto nameOf) {
    for (std::int64_t page : pageNumbers(options.pageRange, source.pageCount))
        out.add({index, page, nameOf(page), std::string(options.format.fileExtension())});
}

// A resized original is written as PNG or JPEG, so the extension has to follow the new content.
// The source's own JPEG spelling survives in lower case, "Photo.JPEG" giving "jpeg"; other names
// get "jpg".
std::string originalResizedExtension(const SourceInfo& source) {
    if (originalResizeFormat(source) == png)
        return "png";
    const std::string ext = Platform::lowercased(splitName(source.url).ext);
    return ext == "jpg" || ext == "jpeg" ? ext : "jpg";
}

// Picks the naming rule for one source. The cases run from special to general and each returns, so
// their order matters: a copy is settled before requireRoute because it needs no conversion, and
// sheets are handled before the page rules.
void planSource(CandidateList& out, std::int64_t index, const SourceInfo& source,
                const BakeOptions& options) {
    const OutputFormat format = options.format;
    // A copy keeps its full name: archive.tar.gz stays archive.tar.gz (archive-2.tar.gz beside another).
    if (format == original) {
        const NameParts parts = partsForNumbering(source.url.filename().string());
        const std::string ext = options.maxPixelSize ? originalResizedExtension(source) : parts.ext;
        out.add({index, std::nullopt, parts.stem, ext});
        return;
    }
    requireRoute(source, format);
    const std::string stem = baseStem(source.url);
    const std::string ext(format.fileExtension());
    const FileFamily family = source.family;

    // These two formats don't fix their extension; it depends on what the source holds.
    if (format == sfnt)
        return out.add({index, std::nullopt, stem, Services::modelFont().fontOutputExtension(source)});
    if (format == decoded)
        return out.add({index, std::nullopt, stem, source.decodedExtension.value_or("bin")});
    // The office suite writes a whole workbook into one xlsx, xls or ods file.
    const bool wholeWorkbook = family == FileFamily::spreadsheet && (format == xlsx || format == xls || format == ods);
    // One output per sheet, unless the format can hold them all in one file. A source with a
    // single sheet falls through and gets a plain name.
    if ((family == FileFamily::spreadsheet || family == FileFamily::database) && source.sheets.size() >= 2 &&
        format != sql && !wholeWorkbook) {
        std::int64_t sheet = 0;
        for (std::string name : source.sheets) {
            // A slash would be read as a folder separator in the output name. If "a/b" and "a:b"
            // both become "a-b", uniqueName numbers the second.
            std::ranges::replace(name, '/', '-');
            std::ranges::replace(name, ':', '-');
            out.add({index, ++sheet, stem + " - " + name, ext});
        }
        return;
    }
    // The width comes from the source's full page count, not from the selection, so a page has the
    // same name whichever others are chosen and names sort in page order. Page 7 of 120 becomes
    // "007", page 7 of 8 becomes "07".
    const std::size_t digits = digitCount(source.pageCount);
    if (format == splitPDF) {
        const std::size_t width = std::max<std::size_t>(2, digits);
        addPages(out, index, source, options,
                 [&](std::int64_t p) { return stem + "-page-" + padded(p, width); });
        return;
    }
    if (family == FileFamily::mailbox) {
        const std::size_t width = std::max<std::size_t>(3, digits);
        addPages(out, index, source, options, [&](std::int64_t p) { return stem + "-" + padded(p, width); });
        return;
    }
    // Sources that give one picture per page. SVG from a presentation and ODG from a PDF are left
    // out and become a single file.
    const bool pageByPage = (family == FileFamily::image && source.pageCount >= 2) ||
                            (family == FileFamily::presentation && source.pageCount >= 1 && format != svg) ||
                            (family == FileFamily::pdf && format != odg);
    if (format.category() == OutputFormat::Category::image && pageByPage) {
        const std::size_t width = std::max<std::size_t>(2, digits);
        const std::string word = family == FileFamily::presentation ? "-slide-" : "-page-";
        addPages(out, index, source, options, [&](std::int64_t p) {
            // A lone page needs no number, so its picture takes the plain stem.
            return source.pageCount == 1 ? stem : stem + word + padded(p, width);
        });
        return;
    }
    // The converter applies the selection; a bad range still has to stop the batch here.
    if ((family == FileFamily::pdf || source.pageCount >= 2) && (format == txt || format == pdf))
        pageNumbers(options.pageRange, source.pageCount);
    // Everything else becomes one file, with the page left unset.
    out.add({index, std::nullopt, stem, ext});
}

void planCombined(CandidateList& out, std::span<const SourceInfo> sources, const BakeOptions& options,
                  const std::string& prefix) {
    const OutputFormat format = options.format;
    // A single source gets through only as a PDF going to PDF: this test lets one source pass for
    // that format alone, and canCombine refuses a lone source that isn't a PDF.
    if (!((sources.size() >= 2 || format == pdf) && canCombine(sources, format)))
        throw BakeError::invalid(std::string(format.title()) + " can't combine this selection.");
    for (const SourceInfo& source : sources)
        if (source.problem)
            throw BakeError::invalid(*source.problem);
    if (!format.isAvailable())
        throw BakeError::invalid(std::string(format.title()) + " output is not available on this computer.");
    // The prefix is the whole stem here, as there is just one output to name; plan() therefore
    // adds no number to it.
    out.add({std::nullopt, std::nullopt, prefix.empty() ? combinedStem(sources) : prefix,
             std::string(format.fileExtension())});
}

// --- Archive ---

struct WriterCloser {
    void operator()(archive* handle) const { archive_write_free(handle); }
};
struct EntryCloser {
    void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};

// Internal to the archive code: makeArchive catches it and turns it into the BakeError the user
// sees.
struct ArchiveFailure {
    std::string text;
};

// Regular files and folders below folder, parents before children, in name order.
void collectEntries(const Path& folder, const Path& relative, std::vector<Path>& entries) {
    std::vector<fs::directory_entry> children;
    for (const fs::directory_entry& child : fs::directory_iterator(folder / relative))
        children.push_back(child);
    // Directory iteration has no defined order; sorting gives the same entry order for the same
    // tree.
    std::ranges::sort(children, {}, [](const fs::directory_entry& child) { return child.path().filename(); });
    for (const fs::directory_entry& child : children) {
        // The status of the entry itself, not of a link's target. Symbolic links are thus neither
        // file nor folder here and are left out, and a link to a parent folder can't cause endless
        // recursion.
        const fs::file_status status = child.symlink_status();
        const Path name = relative / child.path().filename();
        if (fs::is_regular_file(status))
            entries.push_back(name);
        if (fs::is_directory(status)) {
            entries.push_back(name);
            collectEntries(folder, name, entries);
        }
    }
}

void check(archive* writer, int status) {
    // Libarchive's codes get lower as they get worse, so a warning passes and only a failed or
    // fatal status throws. The error text may be null, hence the fallback.
    if (status < ARCHIVE_WARN) {
        const char* text = archive_error_string(writer);
        throw ArchiveFailure{text ? text : "The archive writer failed."};
    }
}

void throwIfCancelled(const BakeJob* job) {
    if (job && job->isCancelled())
        throw BakeError::cancelled();
}

// Adds one file or folder. Type, size and times come from the opened descriptor rather than the
// path, so they describe the very object whose bytes are read. The header has to be written before
// the data.
void writeEntry(archive* writer, const Path& folder, const Path& relative, const BakeJob* job) {
    const Path full = folder / relative;
    // O_NOFOLLOW: an entry swapped for a link after listing is refused, not followed.
    Platform::FileDescriptor fd(::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        throw ArchiveFailure{full.string() + ": " + std::strerror(errno)};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw ArchiveFailure{full.string() + ": " + std::strerror(errno)};
    const bool isFolder = S_ISDIR(st.st_mode);
    if (!isFolder && !S_ISREG(st.st_mode))
        throw ArchiveFailure{full.string() + ": not a regular file"};

    std::unique_ptr<archive_entry, EntryCloser> entry(archive_entry_new());
    // A name in a legacy encoding would end the writer; read as Latin-1 it is kept.
    const std::string name = Platform::nameAsUTF8(relative.generic_string() + (isFolder ? "/" : ""));
    archive_entry_set_pathname_utf8(entry.get(), name.c_str());
    archive_entry_set_filetype(entry.get(), isFolder ? AE_IFDIR : AE_IFREG);
    // Keeps the ordinary permission bits and drops set-user-ID, set-group-ID and sticky.
    archive_entry_set_perm(entry.get(), st.st_mode & 0777);
    archive_entry_set_mtime(entry.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (!isFolder)
        archive_entry_set_size(entry.get(), st.st_size);
    check(writer, archive_write_header(writer, entry.get()));
    if (isFolder)
        return;

    std::vector<char> block(1 << 16);
    for (;;) {
        throwIfCancelled(job);
        const ssize_t got = ::read(fd.get(), block.data(), block.size());
        // A signal interrupted the read before any data arrived; the retry also passes the
        // cancellation check again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw ArchiveFailure{full.string() + ": " + std::strerror(errno)};
        if (got == 0)
            break;
        // This call returns a byte count or a negative status, so the failure is passed to check
        // as a fatal code to throw with the writer's own message.
        if (archive_write_data(writer, block.data(), static_cast<std::size_t>(got)) < 0)
            check(writer, ARCHIVE_FATAL);
    }
    check(writer, archive_write_finish_entry(writer));
}

void writeArchive(const Path& folder, const Path& target, const BakeJob* job) {
    // Listed in full before the target is created, so a new archive placed inside the folder
    // doesn't pack itself.
    std::vector<Path> entries;
    try {
        collectEntries(folder, {}, entries);
    } catch (const fs::filesystem_error& error) {
        throw ArchiveFailure{error.what()};
    }
    std::unique_ptr<archive, WriterCloser> writer(archive_write_new());
    if (!writer)
        throw ArchiveFailure{"Out of memory."};
    check(writer.get(), archive_write_set_format_zip(writer.get()));
    check(writer.get(), archive_write_zip_set_compression_deflate(writer.get()));
    // Names are UTF-8 whatever the process locale is.
    check(writer.get(), archive_write_set_format_option(writer.get(), "zip", "hdrcharset", "UTF-8"));
    check(writer.get(), archive_write_open_filename(writer.get(), target.c_str()));
    for (const Path& relative : entries) {
        throwIfCancelled(job);
        writeEntry(writer.get(), folder, relative, job);
    }
    // Last chance to cancel before the archive is completed.
    throwIfCancelled(job);
    // Closing writes the ZIP's central directory and can still fail, for example on a full disk.
    // Without this check a truncated archive would pass as finished.
    check(writer.get(), archive_write_close(writer.get()));
}

// At most `limit` code points, never cutting one in half.
std::string firstCharacters(const std::string& text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // UTF-8 continuation bytes look like 10xxxxxx and belong to the character already counted.
        // With a limit of 2, "aéb" is cut at byte 3, before the b, and gives "aé".
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue;
        if (count++ == limit)
            return text.substr(0, i);
    }
    return text;
}

} // namespace

BakePlan plan(std::span<const SourceInfo> sources, const BakeOptions& options) {
    std::vector<Path> urls;
    urls.reserve(sources.size());
    for (const SourceInfo& source : sources)
        urls.push_back(source.url);
    // Runs before any naming, so bad options or an oversized batch fail first. The trimmed prefix
    // it returns is the one used below.
    const std::string prefix = validate(static_cast<std::int64_t>(sources.size()), urls, options);

    CandidateList candidates;
    if (options.combine && options.format != original) {
        planCombined(candidates, sources, options, prefix);
    } else {
        for (std::size_t i = 0; i < sources.size(); ++i)
            planSource(candidates, static_cast<std::int64_t>(i), sources[i], options);
    }
    // Checked after the loop, so a source that can't be converted or a bad page range is reported
    // ahead of the total.
    if (candidates.tooMany())
        throw BakeError::invalid("This would create more than " + std::to_string(maxOutputs) +
                                 " files. Choose fewer pages or files.");

    // The plan carries its own copy of the sources, in the same order, so each output's
    // sourceIndex points into that copy.
    BakePlan result{{sources.begin(), sources.end()}, {}};
    std::unordered_set<std::string> used;
    std::int64_t k = 0;
    for (Candidate& candidate : candidates.list()) {
        // Counts across all sources, not per source: prefix "trip" gives trip-001, trip-002 and so
        // on. Three digits are a minimum, so output 1000 is trip-1000.
        ++k;
        const std::string stem =
            !prefix.empty() && !options.combine ? prefix + "-" + padded(k, 3) : candidate.stem;
        // An empty stem can come from a name such as ".tar.gz", which baseStem reduces to nothing.
        // "." and ".." without an extension would name a folder.
        if (stem.empty() || stem == "." || stem == "..")
            throw BakeError::invalid("A file has an unusable output name.");
        result.outputs.push_back(
            {candidate.sourceIndex, candidate.page, uniqueName(stem, candidate.ext, used)});
    }
    return result;
}

// Matching uses a lower-cased copy, but the parts are cut from the original, so "A.Tar.GZ" gives
// "A" and "Tar.GZ".
NameParts partsForNumbering(const std::string& name) {
    NameParts parts = splitName(name);
    if (parts.ext.empty())
        return parts;
    const std::string lowered = Platform::asciiLowercased(name);
    for (const std::string& compound : compoundExtensions()) {
        // The stem keeps at least one character that isn't a leading dot.
        if (lowered.size() > compound.size() + 1 && lowered.ends_with("." + compound)) {
            const std::size_t stemSize = name.size() - compound.size() - 1;
            // For "..tar.gz" the stem would be a single dot, so the compound is refused and the
            // plain split stands.
            if (name.find_first_not_of('.') < stemSize)
                return {name.substr(0, stemSize), name.substr(stemSize + 1)};
        }
    }
    return parts;
}

std::string baseStem(const Path& path) {
    NameParts parts = splitName(path);
    const std::string ext = Platform::lowercased(parts.ext);
    // Only a compression extension makes a trailing ".tar" part of the extension: "x.tar.gz" gives
    // "x", while "x.tar.txt" gives "x.tar".
    const bool compressed = std::ranges::find(tarCompressions, ext) != std::end(tarCompressions);
    if (compressed && Platform::lowercased(parts.stem).ends_with(".tar"))
        parts.stem.resize(parts.stem.size() - 4);
    return parts.stem;
}

// Tries the plain name, then -2, -3 and so on, recording the winner in used so later calls see it.
// A second "report" with "pdf" becomes "report-2.pdf". The stem is cut afresh on each try because
// the number takes room: with ".pdf" it may have 251 bytes, with "-2.pdf" only 249.
std::string uniqueName(const std::string& stem, const std::string& ext,
                       std::unordered_set<std::string>& used) {
    static constexpr std::size_t maxNameBytes = 255;
    static constexpr std::size_t maxSuffixBytes = 239;
    for (std::int64_t n = 1;; ++n) {
        std::string suffix = n == 1 ? "" : "-" + std::to_string(n);
        if (!ext.empty())
            suffix += "." + ext;
        // Leaves at least 255 - 239 = 16 bytes for the stem and keeps the subtraction below from
        // wrapping round.
        if (suffix.size() > maxSuffixBytes)
            throw BakeError::invalid("A file extension is too long to export safely.");
        std::string name =
            std::string(Platform::prefixWithinBytes(stem, maxNameBytes - suffix.size())) + suffix;
        if (used.insert(comparisonKey(name)).second)
            return name;
    }
}

// Reads the parts, merges overlapping or touching ranges, then lists the pages, so each page
// appears once however often it was given. Blank text selects every page, within the same limit.
std::vector<std::int64_t> pageNumbers(const std::string& text, std::int64_t count) {
    const std::string_view trimmed = Platform::trimmed(text);
    if (count < 1)
        throw BakeError::invalid("This PDF has no pages.");
    std::vector<std::int64_t> pages;
    if (trimmed.empty()) {
        if (count > maxPages)
            tooManyPages();
        for (std::int64_t page = 1; page <= count; ++page)
            pages.push_back(page);
        return pages;
    }

    // Every part is read before the size is judged, so a bad part wins over a large selection.
    std::vector<PageSpan> spans;
    for (const std::string& part : split(trimmed, ',')) {
        // Doubled or trailing commas are tolerated: "1-3,,5" reads as "1-3,5".
        if (part.empty())
            continue;
        const auto span = readPart(part, count);
        if (!span)
            throw BakeError::invalid("Use pages like 1-3, 5. This PDF has " + std::to_string(count) +
                                     " page" + (count == 1 ? "" : "s") + ".");
        spans.push_back(*span);
    }
    // Ranges may be as wide as the count; they are merged before any page is listed.
    std::ranges::sort(spans, {}, &PageSpan::first);
    std::vector<PageSpan> merged;
    std::int64_t total = 0;
    for (const PageSpan& span : spans) {
        // The + 1 joins neighbours as well as overlaps. "4-6, 1-3, 5-9" sorts to 1-3, 4-6, 5-9;
        // the total grows 3, 6, 9 and one span 1-9 remains. Sorting by first page is what makes
        // comparing with the last span enough.
        if (!merged.empty() && span.first <= merged.back().last + 1) {
            const std::int64_t grown = std::max(merged.back().last, span.last);
            total += grown - merged.back().last;
            merged.back().last = grown;
        } else {
            merged.push_back(span);
            total += span.last - span.first + 1;
        }
        // Judged on the arithmetic total, so an enormous range is refused before memory is spent
        // on its pages.
        if (total > maxPages)
            tooManyPages();
    }
    for (const PageSpan& span : merged)
        for (std::int64_t page = span.first; page <= span.last; ++page)
            pages.push_back(page);
    return pages;
}

bool isVideoWithSubtitles(std::span<const SourceInfo> sources) {
    if (sources.size() != 2)
        return false;
    const FileFamily a = sources[0].family;
    const FileFamily b = sources[1].family;
    return (a == FileFamily::video && b == FileFamily::subtitle) ||
           (a == FileFamily::subtitle && b == FileFamily::video);
}

// Decides by format group whether the selection can become one file. A lone source qualifies only
// if it is a PDF.
bool canCombine(std::span<const SourceInfo> sources, OutputFormat format) {
    if (sources.empty())
        return false;
    if (sources.size() == 1 && sources.front().family != FileFamily::pdf)
        return false;
    if (isAnyOf(format, {gif, webp, mp4, hevc, mov, m4v, mkv, webm})) {
        if (sources.size() < 2)
            return false;
        // Tested before the rules below, because MKV is accepted for this pair and for no other
        // mix.
        if (isVideoWithSubtitles(sources))
            return isAnyOf(format, {mp4, mov, m4v, mkv});
        if (format == mkv)
            return false;
        if (every(sources, [](const SourceInfo& s) { return s.family == FileFamily::video; }))
            return format != gif && format != webp;
        return isAnyOf(format, {gif, webp, mp4, mov}) && every(sources, isStillImage);
    }
    if (format == pdf || format == searchablePDF)
        return every(sources, isImageOrPDF);
    return format.category() == OutputFormat::Category::audio &&
           every(sources, [](const SourceInfo& s) { return s.family == FileFamily::audio; });
}

// Keeps the first source's routes that all the others share, in the first source's order, then
// appends formats reachable only by combining.
std::vector<OutputFormat> commonRoutes(std::span<const SourceInfo> sources) {
    if (sources.empty())
        return {};
    std::vector<OutputFormat> formats = sources.front().routes();
    for (const SourceInfo& source : sources.subspan(1)) {
        const std::vector<OutputFormat> routes = source.routes();
        std::erase_if(formats, [&](OutputFormat format) { return !contains(routes, format); });
    }
    if (sources.size() >= 2 && every(sources, isImageOrPDF))
        appendMissing(formats, {pdf});
    if (isVideoWithSubtitles(sources))
        appendMissing(formats, {mp4, mov, mkv});
    if (sources.size() >= 2 && every(sources, isStillImage))
        appendMissing(formats, {mp4, mov});
    // Comes last so that the appended formats are checked for availability too.
    std::erase_if(formats, [](OutputFormat format) { return !format.isAvailable(); });
    return formats;
}

// The writer has already been freed by stack unwinding when a handler runs, so the partial file
// can be removed. Removal errors are ignored so that they don't replace the real failure.
void makeArchive(const Path& folder, const Path& archive, BakeJob* job) {
    try {
        writeArchive(folder, archive, job);
    } catch (const ArchiveFailure& failure) {
        std::error_code ignored;
        fs::remove(archive, ignored);
        throw BakeError::archive("Could not create the ZIP archive. " + firstCharacters(failure.text, 400));
    } catch (...) {
        std::error_code ignored;
        fs::remove(archive, ignored);
        throw;
    }
}

} // namespace KilnhouseCore::BakeEngine
