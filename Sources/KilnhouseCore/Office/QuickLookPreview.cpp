/*
 * Makes a PNG preview of design files, either from the thumbnail a Blender file carries or by
 * running one of the desktop's thumbnailer programs. `render` tries the embedded thumbnail first,
 * then maps the extension to MIME types and goes through `thumbnailers()` until one draws a
 * picture that can be decoded. The programs come from .thumbnailer files, whose Exec lines are
 * unescaped, split into arguments and filled in without a shell. `app` stands apart from this: it
 * tells from extension and leading bytes whether a file belongs to a known app. The `apps` and
 * `mimeTypes` tables have the same keys, and an extension needs an entry in both to be recognised
 * and drawn by a thumbnailer.
 */
#include "KilnhouseCore/Office/QuickLookPreview.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <unistd.h>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/ProcessRunner.h"
#include "KilnhouseCore/Engine/SourceInspector.h"
#include "KilnhouseCore/Images/ImageConverter.h"
#include "Platform/ByteCursor.h"
#include "Platform/FileSystem.h"
#include "Platform/Paths.h"
#include "Platform/Places.h"

#include "KilnhouseCore/Engine/ByteSignatures.h"
#include "KilnhouseCore/Engine/SourceKinds.h"

namespace KilnhouseCore::QuickLookPreview {
namespace {

using ByteSignatures::startsWith;
using Head = std::span<const std::uint8_t>;

bool isAffinity(std::string_view ext) {
    return ext == "afphoto" || ext == "afdesign" || ext == "afpub" || ext == "af";
}

// SketchUp files open with a UTF-16 byte-order mark and name themselves within the first 40 bytes.
bool isSketchUp(Head head) {
    // The letters in little-endian UTF-16, each followed by a zero byte.
    static constexpr std::uint8_t name[] = {'S', 0, 'k', 0, 'e', 0, 't', 0, 'c', 0, 'h', 0, 'U', 0, 'p', 0};
    // Capped at the head's own length, because asking a span for more than it holds is undefined.
    const Head start = head.first(std::min<std::size_t>(40, head.size()));
    return startsWith(head, {0xFF, 0xFE, 0xFF}) &&
           std::search(start.begin(), start.end(), std::begin(name), std::end(name)) != start.end();
}

// Whether the content fits files of that extension; the extension is one of apps().
bool accepts(std::string_view ext, Head head, bool isDirectory) {
    // Only these two are written as packages; a folder with any other of the extensions isn't theirs.
    if (isDirectory)
        return ext == "pxd" || ext == "graffle";
    if (ext == "blend")
        return startsWith(head, "BLENDER");
    if (isAffinity(ext))
        return startsWith(head, {0x00, 0xFF, 0x4B, 0x41});
    if (ext == "skp")
        return isSketchUp(head);
    if (ext == "indd")
        return startsWith(head, {0x06, 0x06, 0xED, 0xF5, 0xD8, 0x1D, 0x46, 0xE5});
    // The others have no fixed signature; text with their extension is something else.
    return !SourceInspector::isText(head);
}

// Blender thumbnails: the reader's limits come first.
constexpr int maxBlockHeaders = 64;
// One byte under 64 MiB; a larger claimed size ends the search before the position moves.
constexpr std::uint32_t maxBlockSize = 0x3FFFFFF;
// With both sides at this limit the pixels take 2048 × 2048 × 4 bytes, so a thumbnail read never
// exceeds 16 MiB.
constexpr std::uint32_t maxThumbnailSide = 2048;

// The caller must already hold four bytes from `at`; nothing is checked here.
std::uint32_t little32(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint32_t>(Platform::ByteCursor(bytes).leAt(at, 4));
}

// The MIME types under which the desktop's thumbnailers know these files.
const std::map<std::string, std::vector<std::string>, std::less<>>& mimeTypes() {
    static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
        {"afphoto", {"application/x-affinity-photo"}},
        {"afdesign", {"application/x-affinity-designer"}},
        {"afpub", {"application/x-affinity-publisher"}},
        {"af", {"application/x-affinity"}},
        {"pxd", {"image/x-pixelmator-pro"}},
        {"pxm", {"image/x-pixelmator"}},
        {"graffle", {"application/x-omnigraffle"}},
        {"blend", {"application/x-blender"}},
        {"skp", {"application/vnd.sketchup.skp"}},
        {"indd", {"application/x-indesign"}},
        {"xd", {"application/x-adobe-xd"}},
        {"c4d", {"application/x-cinema4d"}},
    };
    return table;
}

// Going through unsigned char matters, since tolower is undefined for negative values, which bytes
// above 127 would be as plain char.
std::string lowercased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The desktop-entry value unescaped: \s, \n, \t, \r and \\.
std::string unescapeValue(std::string_view value) {
    // A backslash at the very end is kept, and an unlisted escape yields the character after it.
    // Exec values pass through here before `splitExec` applies its quoting rules, so a file's
    // "\\$x" in quotes becomes "\$x" and then the argument $x.
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        const char next = value[++i];
        out += next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
    }
    return out;
}

// The added semicolon closes the last item, and empty items are dropped: "a;;b" and "a;b;" both
// give a and b.
std::vector<std::string> listValue(const std::string& value) {
    std::vector<std::string> items;
    std::string item;
    for (const char c : value + ";") {
        if (c != ';') {
            item += c;
        } else if (!item.empty()) {
            items.push_back(item);
            item.clear();
        }
    }
    return items;
}

// Takes Exec, TryExec and MimeType from the one group that counts; a repeated key keeps its last
// value. A file that can't be opened yields no lines, hence no Exec, and is turned down like one
// without a command.
std::optional<Thumbnailer> readThumbnailer(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    bool inEntry = false;
    Thumbnailer found;
    std::string exec;
    // The line limit bounds the work on a huge file that merely has the right extension.
    for (int lines = 0; std::getline(in, line) && lines < 1000; ++lines) {
        if (line.starts_with("[")) {
            // Any other group header switches reading off again, so its keys can't override the
            // entry's.
            inEntry = line == "[Thumbnailer Entry]";
            continue;
        }
        const std::size_t equals = line.find('=');
        if (!inEntry || equals == std::string::npos)
            continue;
        std::string key = line.substr(0, equals);
        while (!key.empty() && key.back() == ' ')
            key.pop_back();
        std::string value = line.substr(equals + 1);
        // Together with the trimmed key this accepts "Exec = tool"; a value of spaces alone
        // becomes empty.
        value.erase(0, value.find_first_not_of(' ') == std::string::npos ? value.size() : value.find_first_not_of(' '));
        if (key == "Exec")
            exec = unescapeValue(value);
        else if (key == "TryExec")
            found.tryExec = unescapeValue(value);
        else if (key == "MimeType")
            found.mimeTypes = listValue(unescapeValue(value));
    }
    // Only entries with at least one argument get through, which is what lets `render` take
    // `exec.front()` unchecked.
    std::optional<std::vector<std::string>> arguments = splitExec(exec);
    if (!arguments || arguments->empty())
        return std::nullopt;
    found.exec = std::move(*arguments);
    return found;
}

// The program of a thumbnailer: a name is looked up on PATH, never through a shell.
std::optional<std::filesystem::path> program(const std::string& name) {
    // A name with a slash is a path and skips the PATH search.
    if (name.find('/') != std::string::npos)
        return ::access(name.c_str(), X_OK) == 0 ? std::optional<std::filesystem::path>(name) : std::nullopt;
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "/usr/local/bin:/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const std::filesystem::path candidate = std::filesystem::path(folder) / name;
        // Empty PATH entries are passed over, so the current folder is never searched by way of
        // them.
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

// `render` recognises this failure by its opening words, "The preview of ", so the two texts must
// change together.
void save(const Platform::Bitmap& image, const std::filesystem::path& output, const std::string& name) {
    try {
        ImageConverter::write(image, "public.png", output, 1.0);
    } catch (const BakeError&) {
        throw BakeError::image("The preview of " + name + " couldn't be saved.");
    }
}

} // namespace

// Splits at spaces and tabs outside double quotes. `any` records that quotes were seen, so ""
// still counts as an argument: tool "" "a b" gives tool, an empty string and a b. Quoted and bare
// text that touch form one argument.
std::optional<std::vector<std::string>> splitExec(std::string_view exec) {
    std::vector<std::string> arguments;
    std::string current;
    bool quoted = false;
    bool any = false;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\' && i + 1 < exec.size() && std::string_view("\"`$\\").find(exec[i + 1]) != std::string_view::npos) {
                // Steps over the escaped character, so \" adds a quote instead of closing the
                // string. A backslash before anything but these four characters is kept as it is.
                current += exec[++i];
            } else {
                current += c;
            }
        } else if (c == '"') {
            quoted = true;
            any = true;
        } else if (c == ' ' || c == '\t') {
            if (any || !current.empty())
                arguments.push_back(current);
            current.clear();
            any = false;
        } else {
            current += c;
        }
    }
    // A quote left open makes the whole line unusable, and the thumbnailer is dropped.
    if (quoted)
        return std::nullopt;
    if (any || !current.empty())
        arguments.push_back(current);
    return arguments;
}

// Folders are searched in order of precedence, the user's own first, and that order carries over
// to the result, so `render` tries the user's thumbnailers before the system's.
std::vector<Thumbnailer> thumbnailers() {
    std::vector<std::filesystem::path> folders = {Platform::Places::dataHome()};
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::stringstream list(dirs && *dirs ? dirs : "/usr/local/share:/usr/share");
    std::string folder;
    while (std::getline(list, folder, ':'))
        if (!folder.empty())
            folders.emplace_back(folder);
    std::set<std::string> seen;
    std::vector<Thumbnailer> found;
    for (const std::filesystem::path& base : folders) {
        std::error_code error;
        std::vector<std::filesystem::path> files;
        // With the error code a missing folder simply gives no entries instead of throwing.
        for (const auto& entry : std::filesystem::directory_iterator(base / "thumbnailers", error))
            if (entry.path().extension() == ".thumbnailer")
                files.push_back(entry.path());
        // Directory order is unspecified; sorting makes the choice between thumbnailers
        // repeatable.
        std::sort(files.begin(), files.end());
        for (const std::filesystem::path& file : files) {
            // The name is claimed before the file is parsed, so a user's file hides the system
            // file of the same name even when it yields no thumbnailer.
            if (!seen.insert(file.filename().string()).second)
                continue;
            if (std::optional<Thumbnailer> thumbnailer = readThumbnailer(file))
                found.push_back(std::move(*thumbnailer));
        }
    }
    return found;
}

// Walks the file's blocks until the one coded TEST, which holds width, height and RGBA pixels.
// Every way of not finding it, from an unopenable file to a truncated one, ends in the same "no
// saved preview" error.
Platform::Bitmap blenderThumbnail(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const auto none = [&] { return BakeError::image(name + " has no saved preview."); };
    Platform::OpenedFile file;
    try {
        file = Platform::openRegularFile(path);
    } catch (const std::filesystem::filesystem_error&) {
        throw none();
    }
    // Exactly count bytes from `at`, which then moves past them; blocks skipped are never read.
    std::uint64_t at = 0;
    // A failed seek or read leaves `bytes` short, so it is handled like the end of the file. `at`
    // moves only after a full read.
    const auto next = [&](std::size_t count) {
        std::string bytes;
        if (::lseek(file.descriptor.get(), static_cast<off_t>(at), SEEK_SET) >= 0) {
            try {
                bytes = Platform::readToEnd(file, path, count);
            } catch (const std::filesystem::filesystem_error&) {
            }
        }
        if (bytes.size() < count)
            throw none();
        bytes.resize(count);
        at += count;
        return bytes;
    };
    const std::string header = next(12);
    if (!header.starts_with("BLENDER"))
        throw none();
    // In a Blender header '_' means 4-byte pointers, '-' means 8-byte ones, and 'v' means
    // little-endian, the only byte order read here.
    if ((header[7] != '_' && header[7] != '-') || header[8] != 'v')
        throw none();
    // Each block header contains one pointer, hence the difference of four bytes.
    const std::size_t blockHeader = header[7] == '-' ? 24 : 20;
    for (int i = 0; i < maxBlockHeaders; ++i) {
        const std::string block = next(blockHeader);
        const std::string_view code(block.data(), 4);
        const std::uint32_t size = little32(block, 4);
        if (code == "ENDB" || size > maxBlockSize)
            throw none();
        if (code != "TEST") {
            // Only the position moves, so large scene data costs no reading.
            at += size;
            continue;
        }
        if (size < 8)
            throw none();
        const std::string sides = next(8);
        const std::uint32_t width = little32(sides, 0);
        const std::uint32_t height = little32(sides, 4);
        // The block must hold its two sides and all pixels: 128 × 128 needs 8 + 65,536 = 65,544
        // bytes. Checking this first keeps the pixel read within the block; extra bytes after the
        // pixels are ignored.
        if (width < 1 || width > maxThumbnailSide || height < 1 || height > maxThumbnailSide ||
            size < 8 + std::uint64_t(width) * height * 4)
            throw none();
        const std::size_t row = std::size_t(width) * 4;
        const std::string stored = next(row * height);
        // Rows are stored from the bottom of the picture up.
        std::vector<std::uint8_t> rgba(stored.size());
        // Stored row r lands in row height - 1 - r, so with three rows the first one stored
        // becomes the last.
        for (std::uint32_t r = 0; r < height; ++r)
            std::copy_n(stored.begin() + std::ptrdiff_t(r * row), row, rgba.begin() + std::ptrdiff_t((height - 1 - r) * row));
        return Platform::Bitmap::fromRGBA(static_cast<int>(width), static_cast<int>(height), rgba);
    }
    // Reached when none of the first 64 blocks is a thumbnail.
    throw none();
}

// Throws when no picture results. A thumbnailer that fails quickly or draws something undecodable
// gives way to the next; cancellation, a timeout and a failed save end the search at once.
void render(const std::filesystem::path& source, const std::filesystem::path& output, std::int64_t size,
            BakeJob* job) {
    const std::string name = source.filename().string();
    std::string ext = source.extension().string();
    if (!ext.empty())
        ext.erase(0, 1);
    ext = lowercased(ext);
    if (ext == "blend") {
        std::optional<Platform::Bitmap> thumbnail;
        try {
            thumbnail = blenderThumbnail(source);
        } catch (const std::exception&) {
        }
        // Saving happens outside the try block, so a write error is reported rather than taken for
        // a missing thumbnail.
        if (thumbnail)
            return save(*thumbnail, output, name);
    }
    const auto known = apps().find(ext);
    const std::string appName = known == apps().end() ? "the app that made it" : known->second;
    const BakeError noPreview =
        BakeError::image("Linux has no preview of " + name + ". Install or update " + appName +
                         " on this computer, then try again.");
    const auto types = mimeTypes().find(ext);
    if (types == mimeTypes().end())
        throw noPreview;

    for (const Thumbnailer& thumbnailer : thumbnailers()) {
        const bool matches = std::any_of(thumbnailer.mimeTypes.begin(), thumbnailer.mimeTypes.end(), [&](const auto& t) {
            return std::find(types->second.begin(), types->second.end(), t) != types->second.end();
        });
        // TryExec names a program whose absence means the thumbnailer isn't really installed.
        if (!matches || (!thumbnailer.tryExec.empty() && !program(thumbnailer.tryExec)))
            continue;
        const std::optional<std::filesystem::path> executable = program(thumbnailer.exec.front());
        if (!executable)
            continue;
        // The program draws to a file beside the output, such as cover-thumbnail.png for
        // cover.png, so the output itself is written only after the drawing has been decoded.
        const std::filesystem::path drawn = output.parent_path() / (output.stem().string() + "-thumbnail.png");
        std::vector<std::string> arguments;
        // Starts at 1 because the first item is the program. Codes are filled in after splitting,
        // so a path with spaces stays one argument, and they work inside a word: with size 256,
        // --size=%s becomes --size=256. An unknown code vanishes, while a lone % at the end is
        // kept.
        for (std::size_t i = 1; i < thumbnailer.exec.size(); ++i) {
            std::string argument;
            const std::string& field = thumbnailer.exec[i];
            for (std::size_t at = 0; at < field.size(); ++at) {
                if (field[at] != '%' || at + 1 == field.size()) {
                    argument += field[at];
                    continue;
                }
                const char code = field[++at];
                if (code == 'i')
                    argument += source.string();
                else if (code == 'o')
                    argument += drawn.string();
                else if (code == 's')
                    argument += std::to_string(size);
                else if (code == 'u')
                    argument += Platform::fileURI(source);
                else if (code == '%')
                    argument += '%';
            }
            arguments.push_back(std::move(argument));
        }
        ProcessRunner::RunOptions options;
        // A shared pointer without ownership: it never deletes the job, so the caller must keep
        // the job alive until the run returns.
        options.job = job ? std::shared_ptr<BakeJob>(std::shared_ptr<BakeJob>{}, job) : nullptr;
        // The elapsed-time test after the run uses the same 60 seconds to recognise a timeout;
        // change both together.
        options.timeout = 60;
        options.outputLimit = 1 << 20;
        const auto started = std::chrono::steady_clock::now();
        const ProcessRunner::RunResult result = ProcessRunner::run(*executable, arguments, options);
        // Checked before the result, or a cancelled run could pass for a failed thumbnailer and
        // start the next one.
        if (job && job->isCancelled())
            throw BakeError::cancelled();
        std::error_code error;
        // An exit status of 0 isn't enough; the picture must also exist.
        if (result.status != 0 || !std::filesystem::exists(drawn, error)) {
            if (std::chrono::steady_clock::now() - started >= std::chrono::seconds(60))
                throw BakeError::image("Linux took too long to draw a preview of " + name + ".");
            continue;
        }
        try {
            const Platform::Bitmap picture = ImageConverter::decode(SourceInspector::inspect(drawn), size, 0);
            return save(picture, output, name);
        } catch (const BakeError& failure) {
            // A failed save would fail for the next thumbnailer too, so it goes to the caller; an
            // undecodable drawing only moves on to the next.
            if (failure.errorDescription().starts_with("The preview of "))
                throw;
        }
    }
    throw noPreview;
}

const std::map<std::string, std::string, std::less<>>& apps() {
    static const std::map<std::string, std::string, std::less<>> table = {
        {"afphoto", "Affinity Photo"},
        {"afdesign", "Affinity Designer"},
        {"afpub", "Affinity Publisher"},
        {"af", "Affinity"},
        {"pxd", "Pixelmator Pro"},
        {"pxm", "Pixelmator"},
        {"graffle", "OmniGraffle"},
        {"blend", "Blender"},
        {"skp", "SketchUp"},
        {"indd", "InDesign"},
        {"xd", "Adobe XD"},
        {"c4d", "Cinema 4D"},
    };
    return table;
}

// Expects the extension in lower case and without its dot, as the table's keys are. A known
// extension with contents that don't fit gives nothing, so a text file named .c4d isn't claimed.
std::optional<std::string> app(std::string_view ext, std::span<const std::uint8_t> head, bool isDirectory) {
    const auto found = apps().find(ext);
    if (found == apps().end() || !accepts(ext, head, isDirectory))
        return std::nullopt;
    return found->second;
}

} // namespace KilnhouseCore::QuickLookPreview
