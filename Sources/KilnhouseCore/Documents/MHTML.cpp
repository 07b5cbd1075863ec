/*
 * Turns a saved web page, held as one MIME message, into a single HTML string. The path overload
 * loads the file and hands its bytes to the other one, which parses the top headers, cuts the rest
 * at the boundary, decodes each part and picks the first text/html part as the page. That page and
 * all the parts then go through one pass that swaps picture references for data: addresses. The
 * lookup tables of that pass hold views into the part headers, so the parts must stay unchanged
 * while it runs.
 */
#include "KilnhouseCore/Documents/MHTML.h"
#include "KilnhouseCore/Documents/MIMEFields.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/ByteSignatures.h"
#include "Platform/Base64.h"
#include "Platform/FileSystem.h"
#include "Platform/Text.h"
#include "Platform/UTF8.h"

namespace KilnhouseCore {

namespace {

// The body is kept after its transfer encoding is undone, so size limits count the picture's own
// bytes, not its base64 text.
struct Part {
    MIME::Headers headers;
    std::string body;
};

// Where the first blank line starts and where the text after it begins. Lines may end in LF or CR LF:
// the file is split as bytes, so parts sent as 8bit or binary keep theirs.
std::optional<std::pair<std::size_t, std::size_t>> blankLine(std::string_view text) {
    // For "a\r\n\r\nb" the first LF is at 2, the CR at 3 is stepped over and the LF at 4 matches,
    // giving {2, 5}. The header block then ends in a stray CR, which MIME::headers removes.
    for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) {
        std::size_t next = at + 1;
        if (next < text.size() && text[next] == '\r')
            ++next;
        if (next < text.size() && text[next] == '\n')
            return std::pair{at, next + 1};
    }
    return std::nullopt;
}

// Compacts in place: `kept` never passes `i`, so no unread byte is overwritten. Only a CR right
// before an LF goes; a lone CR stays.
std::string withoutCarriageReturns(std::string text) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            text[kept++] = text[i];
    text.resize(kept);
    return text;
}

std::string_view encodingOf(const MIME::Headers& headers) {
    return MIME::field(headers, "content-transfer-encoding");
}

// The picture type of a part that may be inlined, else empty.
std::string_view pictureType(const Part& part) {
    if (part.body.size() > MHTML::maxInlinedBytes)
        return {};
    std::string_view type = MIME::field(part.headers, "content-type");
    std::size_t start = 0;
    // Leading semicolons would make the type empty, so they are passed first: ";image/png; name=x"
    // gives "image/png". With no later ";" the count is huge and substr cuts it to the end.
    while (start < type.size() && type[start] == ';')
        ++start;
    type = Platform::trimmed(type.substr(start, type.find(';', start) - start));
    return type.starts_with("image/") ? type : std::string_view();
}

// The two sets differ on purpose: "=" opens an unquoted attribute value but can't close a
// reference, since addresses may contain it, while ">" only closes, as in src=a.png>.
bool opensReference(char c) {
    return c == '"' || c == '\'' || c == '(' || c == '=' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool closesReference(char c) {
    return c == '"' || c == '\'' || c == ')' || c == '>' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Every whole reference to a picture (bounded by quotes, parentheses, "=" or white space) replaced by
// its data: address in one pass; the first part with a location or id wins.
std::string inlined(std::string page, const std::vector<Part>& parts) {
    std::unordered_map<std::string_view, std::size_t> locations, ids;
    // The range of key lengths lets most candidates be dropped before any hashing.
    std::size_t shortest = SIZE_MAX, longest = 0;
    const auto note = [&](std::unordered_map<std::string_view, std::size_t>& table, std::string_view key,
                          std::size_t index, std::size_t extra) {
        if (key.empty())
            return; // an empty id would stand for every "cid:" of the page
        table.try_emplace(key, index);
        shortest = std::min(shortest, key.size() + extra);
        longest = std::max(longest, key.size() + extra);
    };
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (pictureType(parts[i]).empty())
            continue;
        note(locations, MIME::field(parts[i].headers, "content-location"), i, 0);
        std::string_view id = MIME::field(parts[i].headers, "content-id");
        while (!id.empty() && (id.front() == '<' || id.front() == '>'))
            id.remove_prefix(1);
        while (!id.empty() && (id.back() == '<' || id.back() == '>'))
            id.remove_suffix(1);
        // The 4 counts the "cid:" written in the page: id "img1" is looked for as the 8 characters
        // "cid:img1".
        note(ids, id, i, 4);
    }
    if (locations.empty() && ids.empty())
        return page;

    // Each picture is encoded at its first use and kept here by part index, so repeated references
    // don't encode it again.
    std::unordered_map<std::size_t, std::string> addresses;
    std::string out;
    out.reserve(page.size());
    // Everything in the page before `done` is already in `out`, replaced or copied; the text after
    // it still has to be copied.
    std::size_t done = 0;
    bool full = false;
    std::size_t closer = 0; // the first closing character at or after `at`; only moves forward
    for (std::size_t at = 0; at < page.size() && !full; ++at) {
        if (at > 0 && !opensReference(page[at - 1]))
            continue;
        if (closer < at)
            closer = at;
        while (closer < page.size() && !closesReference(page[closer]))
            ++closer;
        const std::size_t end = closer, length = end - at;
        // An empty candidate, where `at` is itself a closing character, also drops out here,
        // because keys are never empty and `shortest` is therefore at least 1.
        if (length < shortest || length > longest)
            continue;
        const std::string_view reference(page.data() + at, length);
        std::optional<std::size_t> found;
        if (auto location = locations.find(reference); location != locations.end())
            found = location->second;
        else if (reference.starts_with("cid:"))
            if (auto id = ids.find(reference.substr(4)); id != ids.end())
                found = id->second;
        if (!found)
            continue;
        auto address = addresses.find(*found);
        if (address == addresses.end()) {
            const Part& part = parts[*found];
            address = addresses
                          .emplace(*found, "data:" + std::string(pictureType(part)) + ";base64," +
                                               Platform::base64(part.body))
                          .first;
        }
        // The sum is the size of the whole result if this were the last replacement: with 100
        // bytes written, 50 pending, an address of 1000 and 200 left after the reference, 1350.
        // The first address that doesn't fit ends all inlining, even if a later one is smaller.
        if (out.size() + (at - done) + address->second.size() + (page.size() - end) > MHTML::maxPageBytes) {
            full = true;
            break;
        }
        out.append(page, done, at - done);
        out += address->second;
        done = end;
        // The loop's increment lands on the closing character, which may also open the next
        // reference, as a space does.
        at = end - 1;
    }
    out.append(page, done);
    return out;
}

} // namespace

bool MHTML::isMHTML(std::span<const std::uint8_t> head, std::string_view ext) {
    if (ext != "mht" && ext != "mhtml")
        return false;
    const auto start = head.first(std::min<std::size_t>(head.size(), 2048));
    const std::string text = Platform::lowercased(ByteSignatures::asText(start));
    return text.find("multipart/related") != std::string::npos || text.find("mime-version") != std::string::npos;
}

std::string MHTML::html(std::string_view file, std::string_view name, BakeJob* job) {
    // This always throws, so the code after each check may use the value that was checked.
    const auto fail = [name](std::string_view tail) { throw BakeError::document(std::string(name) + std::string(tail)); };
    if (file.size() > maxFileBytes)
        fail(" is larger than 256 MB.");
    const auto top = blankLine(file);
    if (!top)
        fail(" isn't a saved web page.");
    const MIME::Headers headers = MIME::headers(file.substr(0, top->first), MIME::Blanks::unicodeSpaces);
    const std::string_view rest = file.substr(top->second);
    const auto boundary =
        MIME::parameter("boundary", MIME::field(headers, "content-type"), MIME::Parameters::everySegment);
    // Without a boundary there are no parts: the whole text after the headers is the page, and no
    // pictures are inlined.
    if (!boundary || boundary->empty())
        return withoutCarriageReturns(Platform::lossyUTF8(MIME::transferDecoded(rest, encodingOf(headers))));

    const std::string delimiter = "--" + *boundary;
    // The searcher keeps iterators into `delimiter`, which must stay alive and unchanged as long
    // as it is used.
    const std::boyer_moore_horspool_searcher searcher(delimiter.begin(), delimiter.end());
    const auto nextDelimiter = [&](std::size_t from) -> std::size_t {
        const auto found = std::search(rest.begin() + static_cast<std::ptrdiff_t>(from), rest.end(), searcher);
        return found == rest.end() ? std::string_view::npos : static_cast<std::size_t>(found - rest.begin());
    };
    std::vector<Part> parts;
    std::size_t at = nextDelimiter(0); // the preamble is skipped
    while (at != std::string_view::npos) {
        if (job && parts.size() % 64 == 0 && job->isCancelled())
            throw BakeError::cancelled();
        const std::size_t start = at + delimiter.size();
        const std::size_t next = nextDelimiter(start);
        std::string_view piece = rest.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
        // Moved on before any `continue`, or a skipped piece would be read forever. The last piece
        // may run to the end of the file, so a file cut short still gives its final part.
        at = next;
        // A delimiter followed by "--" closes the message; whatever comes after it is ignored.
        if (piece.starts_with("--"))
            break;
        // Removes the rest of the delimiter's line ending and any empty lines, which blankLine
        // would otherwise take for the end of the headers.
        while (!piece.empty() && (piece.front() == '\n' || piece.starts_with("\r\n")))
            piece.remove_prefix(piece.front() == '\n' ? 1 : 2);
        const auto blank = blankLine(piece);
        if (!blank)
            continue;
        Part part;
        part.headers = MIME::headers(piece.substr(0, blank->first), MIME::Blanks::unicodeSpaces);
        part.body = MIME::transferDecoded(piece.substr(blank->second), encodingOf(part.headers));
        parts.push_back(std::move(part));
        if (parts.size() > maxParts)
            break;
    }

    const auto page = std::find_if(parts.begin(), parts.end(), [](const Part& part) {
        return Platform::asciiLowercased(MIME::field(part.headers, "content-type")).starts_with("text/html");
    });
    if (page == parts.end())
        fail(" has no web page inside.");
    // Only the page loses its carriage returns; picture bodies are binary and must keep every
    // byte.
    std::string text = withoutCarriageReturns(Platform::lossyUTF8(page->body));
    return inlined(std::move(text), parts);
}

std::string MHTML::html(const std::filesystem::path& path, BakeJob* job) {
    const std::string name = path.filename().string();
    // Asked of the file system first, so a huge file is refused unread.
    if (std::filesystem::file_size(path) > maxFileBytes)
        throw BakeError::document(name + " is larger than 256 MB.");
    const auto bytes = Platform::regularFileBytes(path, maxFileBytes);
    if (!bytes)
        throw std::filesystem::filesystem_error("The file couldn't be read", path,
                                                std::make_error_code(std::errc::io_error));
    return html(*bytes, name, job);
}

} // namespace KilnhouseCore
