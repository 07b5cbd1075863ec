#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KilnhouseCore/Documents/MIMEFields.h"

namespace KilnhouseCore {
class OutputFormat;
struct ConversionContext;
struct SourceInfo;
} // namespace KilnhouseCore

// Stored Internet messages (EML, EMLX) and Outlook messages as one decoded message, and the e-mail
// converter that shows a message as a page or packs its attachments.
namespace KilnhouseCore::Email {

// An attachment's bytes. Decoded ones are owned; stored ones may be viewed in place in the file the
// message was read from, which then stays mapped while any attachment refers to it.
class Bytes {
  public:
    Bytes() = default;
    explicit Bytes(std::string bytes) {
        auto owned = std::make_shared<const std::string>(std::move(bytes));
        view_ = *owned;
        owner_ = std::move(owned);
    }
    Bytes(std::string_view view, std::shared_ptr<const void> owner) : owner_(std::move(owner)), view_(view) {}

    std::string_view view() const { return view_; }
    operator std::string_view() const { return view_; }
    std::size_t size() const { return view_.size(); }
    friend bool operator==(const Bytes& bytes, std::string_view other) { return bytes.view_ == other; }

  private:
    std::shared_ptr<const void> owner_;
    std::string_view view_;
};

struct Attachment {
    std::string name;
    Bytes data;
};

// The top-level headers, the first plain-text and HTML bodies and every attached file in document
// order. A message handed out always has a body (possibly empty text) or an attachment.
struct Message {
    MIME::Headers headers;
    std::optional<std::string> text;
    std::optional<std::string> html;
    std::vector<Attachment> attachments;
};

inline constexpr std::uint64_t maxMessageBytes = 268'435'456;
// Parts nested 20 levels below the message are ignored.
inline constexpr int maxDepth = 19;
// A message of millions of empty parts would otherwise make millions of part records.
inline constexpr std::size_t maxParts = 20'000;

// An EML file, or an EMLX file when the extension is "emlx" (any case). Sentences: "<name> is larger
// than 256 MB.", "<name> has no readable message.".
Message read(const std::filesystem::path& path);
// The same for a message already in memory; `name` is the file name the sentences use.
Message read(std::string_view bytes, bool emlx, const std::string& name);

// The value of parameter `name` (lower case) of a structured header value; RFC 2231 extended
// values are percent-decoded.
std::optional<std::string> parameter(std::string_view name, std::string_view header);

// RFC 2047 encoded words decoded; white space between two encoded words disappears.
std::string words(std::string_view text);

// Bytes in the charset of that IANA name as UTF-8. No name or an unknown one means UTF-8; bytes the
// charset refuses are read as UTF-8 with replacement characters.
std::string decodedString(std::string_view bytes, std::optional<std::string_view> charset);
// Bytes in that charset, none when the name is unknown or the charset refuses a byte.
std::optional<std::string> strictlyDecoded(std::string_view bytes, std::string_view charset);

// An attachment name safe as a file name: path and control characters become "-", surrounding blanks
// go, a name that is empty or starts with "." gets "attachment" in front, at most 200 characters.
std::string sanitize(std::string_view name);

// The message as an HTML page: the From, To, Cc, Date and Subject rows, the body and the names of
// the attachments.
std::string page(const Message& message);

// An e-mail source (eml, emlx, msg) as a document in `format`, or as a ZIP of its attachments.
void convert(const SourceInfo& source, const std::filesystem::path& output, OutputFormat format,
             const ConversionContext& context);

} // namespace KilnhouseCore::Email
