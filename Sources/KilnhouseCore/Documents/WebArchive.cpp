/*
 * Unpacks a saved web archive into a folder that a browser engine can open offline. The property
 * list is parsed as a stream of events into ArchiveSink, which keeps the main resource and the
 * subresources and throws Refused to stop early. Subresources of a known type then get generated
 * file names, and a map from each spelling of their addresses to those names is filled before any
 * text is changed. That map drives the rewriting of the page and of its style sheets. The page is
 * written first and the resources after it.
 */
#include "KilnhouseCore/Documents/WebArchive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/CodePages.h"
#include "Platform/FileDescriptor.h"
#include "Platform/FileSystem.h"
#include "Platform/NewFile.h"
#include "Platform/PropertyList.h"
#include "Platform/Text.h"
#include "Platform/UTF8.h"

namespace KilnhouseCore::WebArchive {

namespace fs = std::filesystem;

namespace {

// Limits both the file read from disk and the bytes given to the property list parser.
constexpr std::size_t maxArchiveBytes = 256 << 20;
// The check counts the resource about to start: with 4095 stored the next one is accepted, with
// 4096 the archive is refused.
constexpr std::size_t maxResources = 4096;
// Shared objects of a binary list are delivered once per reference, so the kept bytes need their own cap.
constexpr std::size_t maxKeptBytes = 256 << 20;
// The longest text between delimiters that is looked up as an address. Longer spans are copied
// through, which bounds the string built for each lookup.
constexpr std::size_t maxAddress = 8192;

struct Resource {
    std::string data;
    std::string url;
    std::string mime;
    std::string encoding;
};

// Thrown inside the sink's callbacks to end parsing at once; unpack catches it and reports the
// archive as unreadable.
struct Refused {};

// Keeps the main resource and the subresources; everything else (subframes included) is only walked.
class ArchiveSink final : public Platform::PropertyList::Sink {
  public:
    // Filled when its dictionary closes, and a later one replaces it. Still empty after parsing,
    // it means that there is no page to unpack.
    std::optional<Resource> main;
    std::vector<Resource> subresources;

    void beginArray() override { open(false); }
    void beginDictionary() override {
        if (stack_.empty())
            rootIsDictionary_ = true;
        else if (!rootIsDictionary_)
            throw Refused{};
        // Both depths are taken before open() pushes the new frame. Depth 1 is directly inside the
        // root; depth 2 is inside an array that the root holds under WebSubresources. A
        // WebMainResource nested deeper, at depth 3 for example, matches neither and is passed
        // over.
        const bool mainStarts = stack_.size() == 1 && key_ == "WebMainResource";
        const bool subStarts = stack_.size() == 2 && stack_[1].key == "WebSubresources" && !stack_[1].dictionary;
        open(true);
        if (mainStarts || subStarts) {
            if (subresources.size() + 1 > maxResources)
                throw Refused{};
            current_ = Resource{};
            // Measured after open(), so it is 2 for the main resource and 3 for a subresource.
            // Only values found at exactly this depth are the resource's own fields.
            currentDepth_ = stack_.size();
            currentIsMain_ = mainStarts;
        }
    }
    void key(std::string_view key) override { key_ = key; }
    void end() override {
        // Must be tested before the pop: the resource's own frame is still on the stack, so equal
        // depths mean that this very dictionary is closing and not one nested in it.
        if (current_ && stack_.size() == currentDepth_) {
            if (currentIsMain_)
                main = std::move(*current_);
            else
                subresources.push_back(std::move(*current_));
            current_.reset();
        }
        stack_.pop_back();
        // Elements of an array have no key. Without this, the element after a dictionary would
        // inherit the last key read inside that dictionary.
        key_.clear();
    }
    void string(std::string_view text) override { value(text, false); }
    void data(std::string_view bytes) override { value(bytes, true); }
    void date(double) override { value({}, false, true); }
    void boolean(bool) override { value({}, false, true); }
    void integer(Platform::PropertyList::Integer) override { value({}, false, true); }
    void real(double) override { value({}, false, true); }
    void other() override { value({}, false, true); }

    bool rootIsDictionary() const { return rootIsDictionary_; }

  private:
    struct Frame {
        bool dictionary;
        std::string key; // the key this container has in its parent
    };

    // The new frame takes the pending key, which is then cleared so that the container's children
    // don't see it. A root that is an array is refused here.
    void open(bool dictionary) {
        if (stack_.empty() && !dictionary)
            throw Refused{};
        stack_.push_back({dictionary, key_});
        key_.clear();
    }

    void value(std::string_view bytes, bool isData, bool scalar = false) {
        if (stack_.empty())
            throw Refused{}; // a lone value as the whole list
        // Scalars still pass the check above, so a list made of one number is refused too; after
        // that they have no field to fill.
        if (!current_ || stack_.size() != currentDepth_ || scalar)
            return;
        // Key and type must both fit: a WebResourceURL given as data, or WebResourceData given as
        // a string, is ignored.
        std::string* field = nullptr;
        if (key_ == "WebResourceData" && isData)
            field = &current_->data;
        else if (key_ == "WebResourceURL" && !isData)
            field = &current_->url;
        else if (key_ == "WebResourceMIMEType" && !isData)
            field = &current_->mime;
        else if (key_ == "WebResourceTextEncodingName" && !isData)
            field = &current_->encoding;
        if (!field)
            return;
        // Counted before copying and never reduced, even when a repeated key overwrites a field.
        // Counting the data alone, a shared 1 MiB object referenced again and again is refused at
        // its 257th copy.
        kept_ += bytes.size();
        if (kept_ > maxKeptBytes)
            throw Refused{};
        field->assign(bytes);
    }

    // The open containers, outermost first; an empty stack means that the root hasn't started or
    // has ended.
    std::vector<Frame> stack_;
    std::string key_;
    bool rootIsDictionary_ = false;
    std::optional<Resource> current_;
    // Meaningful only while current_ holds a resource.
    std::size_t currentDepth_ = 0;
    bool currentIsMain_ = false;
    std::size_t kept_ = 0;
};

// Being noreturn, it lets unpack use the bytes and the main resource after its checks without
// further branches.
[[noreturn]] void unreadable(const fs::path& path) {
    throw BakeError::document(path.filename().string() + " couldn't be read as a document.");
}

// The page's bytes as UTF-8 by the archive's encoding name; unknown names are guessed like plain text.
std::string pageText(const std::string& bytes, const std::string& encodingName) {
    const std::string name = Platform::lowercased(encodingName);
    if (name == "utf-8" || name == "utf8")
        return Platform::lossyUTF8(bytes);
    // Code page 1252 agrees with ISO-8859-1 except from 0x80 to 0x9F, where it has printable
    // characters such as curly quotes. Browsers read these labels the same way.
    if (name == "iso-8859-1" || name == "latin1" || name == "us-ascii" || name == "ascii")
        return Platform::fromCodePage(bytes, 1252);
    for (const std::string_view prefix : {"windows-", "cp"}) {
        if (name.starts_with(prefix)) {
            int page = 0;
            const char* first = name.data() + prefix.size();
            const auto [end, error] = std::from_chars(first, name.data() + name.size(), page);
            // The whole rest of the name must be the number: "windows-1251" gives page 1251, while
            // "cp1252x" stops at the "x" and falls through to the guess below.
            if (error == std::errc{} && end == name.data() + name.size())
                return Platform::fromCodePage(bytes, page);
        }
    }
    if (name == "shift_jis" || name == "shift-jis")
        return Platform::fromCodePage(bytes, 932);
    return Platform::lossyUTF8(Platform::decodedText(bytes).value_or(bytes));
}

// The file extension for a resource worth keeping, or none: pictures, style sheets and fonts only.
std::optional<std::string> keptExtension(const std::string& mimeType) {
    // The extension comes from this fixed table and ends a file name. unpack also goes by "css" to
    // decide which files to rewrite, so a new style sheet type must map to it.
    static const std::unordered_map<std::string, std::string> kept = {
        {"image/png", "png"},        {"image/jpeg", "jpg"},         {"image/jpg", "jpg"},
        {"image/gif", "gif"},        {"image/webp", "webp"},        {"image/bmp", "bmp"},
        {"image/svg+xml", "svg"},    {"image/x-icon", "ico"},       {"image/vnd.microsoft.icon", "ico"},
        {"text/css", "css"},         {"font/woff", "woff"},         {"font/woff2", "woff2"},
        {"font/ttf", "ttf"},         {"font/otf", "otf"},           {"application/font-woff", "woff"},
        {"application/x-font-ttf", "ttf"}, {"application/x-font-otf", "otf"},
        {"application/vnd.ms-fontobject", "eot"}};
    // "Text/CSS ; charset=utf-8" becomes "text/css ; charset=utf-8", is cut at the semicolon to
    // "text/css " and loses its last space, which gives "css".
    std::string type = Platform::lowercased(mimeType);
    if (const auto parameters = type.find(';'); parameters != std::string::npos)
        type.resize(parameters);
    while (!type.empty() && type.back() == ' ')
        type.pop_back();
    const auto found = kept.find(type);
    if (found == kept.end())
        return std::nullopt;
    return found->second;
}

// The result is a view into the caller's text and lives no longer than that text.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// Every quoted or parenthesised value that names a kept resource replaced by our name for it; one pass.
std::string rewritten(std::string_view text, const std::unordered_map<std::string, std::string>& names) {
    std::string out;
    out.reserve(text.size());
    // The next closing character of each kind, found again only once passed: stray quotes or
    // parentheses without partners can't make this quadratic.
    constexpr char closers[] = {'"', '\'', ')'};
    std::size_t next[3] = {0, 0, 0};
    bool known[3] = {false, false, false};
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        // The kind is the index into closers, next and known; -1 marks an ordinary character.
        const int kind = c == '"' ? 0 : c == '\'' ? 1 : c == '(' ? 2 : -1;
        if (kind >= 0) {
            if (!known[kind] || (next[kind] != std::string_view::npos && next[kind] <= at)) {
                next[kind] = text.find(closers[kind], at + 1);
                known[kind] = true;
            }
            const std::size_t close = next[kind];
            // In src="a.png" the quotes stand at 4 and 10, so 10 - 4 - 1 = 5 characters are looked
            // up.
            if (close != std::string_view::npos && close - at - 1 <= maxAddress) {
                std::string_view inside = trimmed(text.substr(at + 1, close - at - 1));
                // A style sheet may quote the address inside the parentheses. A match drops those
                // inner quotes: url('a.png') becomes url(resource-1.png).
                if (kind == 2 && inside.size() >= 2 && (inside.front() == '"' || inside.front() == '\'') &&
                    inside.back() == inside.front())
                    inside = inside.substr(1, inside.size() - 2);
                if (const auto found = names.find(std::string(inside)); found != names.end()) {
                    out += c;
                    out += found->second;
                    out += closers[kind];
                    // Jumps past the closing character, which would otherwise be taken as the
                    // opening of the next value.
                    at = close + 1;
                    continue;
                }
            }
        }
        // Without a match only this one character is copied, so the inside is scanned as well.
        // That is how the address in style="background:url(a.png)" is found after the whole quoted
        // value has failed.
        out += c;
        ++at;
    }
    return out;
}

std::string replacedAll(std::string text, std::string_view from, std::string_view to) {
    // The search resumes behind the inserted text, so the "&" of a new "&amp;" isn't replaced
    // again. The text searched for must not be empty, as an empty one matches everywhere and the
    // loop wouldn't end.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The ways a page may write a resource's address: whole, relative to the page's folder, from the
// site's root, and each with "&" escaped.
void addSpellings(std::unordered_map<std::string, std::string>& names, const std::string& url,
                  const std::string& mainURL, const std::string& name) {
    std::vector<std::string> spellings = {url};
    // The folder keeps its slash: for a page "s/docs/index.html", the resource "s/docs/img/a.png"
    // is also known as "img/a.png".
    if (const auto slash = mainURL.rfind('/'); slash != std::string::npos) {
        const std::string folder = mainURL.substr(0, slash + 1);
        if (url.size() > folder.size() && url.starts_with(folder))
            spellings.push_back(url.substr(folder.size()));
    }
    if (const auto scheme = url.find("://"); scheme != std::string::npos) {
        const auto path = url.find('/', scheme + 3);
        // Scheme and host must be equal, and the host must end there in the page's address too.
        // Otherwise a resource on host "a.co" would pass as belonging to a page on "a.com".
        if (path != std::string::npos && mainURL.compare(0, path, url, 0, path) == 0 &&
            (mainURL.size() == path || mainURL[path] == '/'))
            spellings.push_back(url.substr(path));
    }
    for (const std::string& spelling : spellings) {
        if (spelling.empty())
            continue;
        // emplace leaves an existing entry alone, so the first resource to claim a spelling keeps
        // it.
        names.emplace(spelling, name);
        names.emplace(replacedAll(spelling, "&", "&amp;"), name);
    }
}

} // namespace

Unpacked unpack(const fs::path& path, const fs::path& folder) {
    const auto bytes = Platform::regularFileBytes(path, maxArchiveBytes);
    if (!bytes)
        unreadable(path);
    ArchiveSink sink;
    try {
        Platform::PropertyList::parse(*bytes, sink, {.maxBytes = maxArchiveBytes, .maxDepth = 64});
    } catch (const Refused&) {
        unreadable(path);
    } catch (const Platform::Failure&) {
        unreadable(path);
    }
    if (!sink.rootIsDictionary() || !sink.main || sink.main->data.empty())
        unreadable(path);

    // Created only once the archive has been accepted, so a refused one leaves no folder behind.
    fs::create_directories(folder);
    std::unordered_map<std::string, std::string> names;
    struct Kept {
        std::string name;
        // Points into sink.subresources, which must not change from here on.
        const Resource* resource;
    };
    std::vector<Kept> kept;
    for (const Resource& resource : sink.subresources) {
        const auto ext = keptExtension(resource.mime);
        // An address already in the map, whether as a duplicate or as another resource's spelling,
        // is skipped. Numbering goes by what is kept, so skipped resources leave no gaps.
        if (!ext || resource.url.empty() || resource.data.empty() || names.contains(resource.url))
            continue;
        // Our own names only: nothing the archive says becomes part of a path.
        const std::string name = "resource-" + std::to_string(kept.size() + 1) + "." + *ext;
        addSpellings(names, resource.url, sink.main->url, name);
        kept.push_back({name, &resource});
    }
    Unpacked result;
    result.page = folder / "index.html";
    // Rewriting has to wait until the map is complete, since the page may name any of the
    // resources. The html handed back lacks the byte-order mark that the file gets.
    result.html = rewritten(pageText(sink.main->data, sink.main->encoding), names);
    // Written first, so that nothing else can take its name; with a byte-order mark, as the page's own
    // charset declaration no longer holds. Not sanitised: its style sheets are what the browser engine is
    // for, and the engine itself runs no scripts and reads nothing outside this folder.
    Platform::writeNewFile(result.page, "\xEF\xBB\xBF" + result.html);
    for (const Kept& resource : kept) {
        const bool css = resource.name.ends_with(".css");
        // Style sheets are rewritten as raw bytes, without decoding. The bare names work in them
        // because all files share one folder.
        Platform::writeNewFile(folder / resource.name,
                               css ? rewritten(resource.resource->data, names) : resource.resource->data);
    }
    return result;
}

} // namespace KilnhouseCore::WebArchive
