/*
 * Splits a mailbox file into messages at lines that begin with "From ", counts them, and writes
 * chosen ones out as files. All three public functions read through Source, which checks the
 * file's type and size when it opens it. messages loads the file whole and cuts it up, while
 * messageCount streams it in chunks and keeps just a match position. Both apply the same separator
 * rule, so a count from one gives the valid range of the 1-based numbers that convert looks up in
 * the other's result.
 */
#include "KilnhouseCore/Utilities/Mailbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/ConverterServices.h"
#include "Platform/NewFile.h"
#include "Platform/UTF8.h"

namespace fs = std::filesystem;

namespace KilnhouseCore::Mailbox {
namespace {

// The trailing space matters: a "From:" header has a colon in that position and so doesn't start a
// new message.
constexpr std::string_view separator = "From ";
constexpr std::size_t chunkBytes = 1 << 20;

// The code is a parameter so that callers can pass errno before building the exception can change
// it, or pick one themselves, as for a directory.
[[noreturn]] void failRead(const fs::path& path, int error) {
    throw fs::filesystem_error("couldn't read the mailbox", path,
                               std::error_code(error, std::generic_category()));
}

// An open regular file whose size is within the limit; anything else throws before a byte is read.
class Source {
  public:
    explicit Source(const fs::path& path) : url_(path) {
        // Non-blocking so that a FIFO can't hang the open; it is refused just below.
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd_ < 0)
            failRead(path, errno);
        struct stat status {};
        if (::fstat(fd_, &status) != 0)
            failRead(path, errno);
        if (S_ISDIR(status.st_mode))
            failRead(path, EISDIR);
        if (!S_ISREG(status.st_mode))
            failRead(path, EINVAL);
        if (static_cast<std::uint64_t>(status.st_size) > maxBytes)
            throw BakeError::document(path.filename().string() + " is larger than 2 GB.");
        size_ = static_cast<std::uint64_t>(status.st_size);
    }
    ~Source() { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    std::uint64_t size() const { return size_; }

    // Up to capacity bytes; 0 at the end. A file that grows after the open is read only up to the
    // size checked, so the limit holds.
    std::size_t read(char* buffer, std::size_t capacity) {
        // offset_ never passes size_, because a read returns at most what was asked for, so the
        // subtraction can't wrap.
        const std::size_t wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(capacity, size_ - offset_));
        if (wanted == 0)
            return 0;
        ssize_t got;
        // A signal can interrupt the read before any bytes arrive; nothing was consumed, so the
        // same request is repeated.
        do
            got = ::read(fd_, buffer, wanted);
        while (got < 0 && errno == EINTR);
        if (got < 0)
            failRead(url_, errno);
        offset_ += static_cast<std::uint64_t>(got);
        return static_cast<std::size_t>(got);
    }

  private:
    fs::path url_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::uint64_t offset_ = 0;
};

std::string readAll(Source& source) {
    std::string bytes(static_cast<std::size_t>(source.size()), '\0');
    std::size_t filled = 0;
    // One read may return less than was asked for, so this continues until the buffer is full or
    // the file ends.
    while (filled < bytes.size()) {
        const std::size_t got = source.read(bytes.data() + filled, bytes.size() - filled);
        if (got == 0)
            break; // the file shrank after the open
        filled += got;
    }
    bytes.resize(filled);
    return bytes;
}

bool isSeparatorAt(std::string_view bytes, std::size_t lineStart) {
    // Near the end substr gives a shorter view, which compares unequal; lineStart itself must not
    // exceed the size, or substr throws.
    return bytes.substr(lineStart, separator.size()) == separator;
}

// Turns body lines starting ">From " back into "From ". The match includes the preceding newline,
// so the same text in mid-line stays, as does ">>From ".
std::vector<std::uint8_t> unquoted(std::string_view message) {
    std::string text = Platform::lossyUTF8(message);
    constexpr std::string_view quoted = "\n>From ";
    std::string result;
    result.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t at = text.find(quoted); at != std::string::npos; at = text.find(quoted, from)) {
        result.append(text, from, at - from);
        result += "\nFrom ";
        from = at + quoted.size();
    }
    result.append(text, from);
    return {result.begin(), result.end()};
}

// The message that starts with a separator line at [start, end): everything after that line.
std::vector<std::uint8_t> message(std::string_view bytes, std::size_t start, std::size_t end) {
    const std::string_view whole = bytes.substr(start, end - start);
    const std::size_t lineEnd = whole.find('\n');
    // A separator line with no newline after it has no content, but still yields an empty message,
    // so the numbering agrees with messageCount.
    if (lineEnd == std::string_view::npos)
        return {};
    return unquoted(whole.substr(lineEnd + 1));
}

} // namespace

std::vector<std::vector<std::uint8_t>> messages(const fs::path& path) {
    Source source(path);
    const std::string bytes = readAll(source);
    const std::string_view view = bytes;

    // Text before the first separator belongs to no message and is dropped. For "From a\nX\nFrom
    // b\nY\n" the starts are 0 and 9, giving "X\n" and "Y\n".
    std::vector<std::size_t> starts;
    for (std::size_t lineStart = 0; lineStart < view.size();) {
        if (isSeparatorAt(view, lineStart))
            starts.push_back(lineStart);
        const std::size_t lineEnd = view.find('\n', lineStart);
        if (lineEnd == std::string_view::npos)
            break;
        lineStart = lineEnd + 1;
    }

    std::vector<std::vector<std::uint8_t>> result;
    result.reserve(starts.size());
    for (std::size_t i = 0; i < starts.size(); ++i)
        result.push_back(message(view, starts[i], i + 1 < starts.size() ? starts[i + 1] : view.size()));
    return result;
}

std::size_t messageCount(const fs::path& path) {
    Source source(path);
    std::string buffer(chunkBytes, '\0');
    std::size_t count = 0;
    // How many bytes of "From " the current line has matched so far; npos once it can't be a separator.
    std::size_t matched = 0;
    for (std::size_t got; (got = source.read(buffer.data(), buffer.size())) > 0;) {
        const std::string_view chunk(buffer.data(), got);
        std::size_t at = 0;
        while (at < chunk.size()) {
            if (matched == std::string_view::npos) {
                const std::size_t lineEnd = chunk.find('\n', at);
                // The rest of this line is in a later chunk; matched stays npos, so the skipping
                // resumes there.
                if (lineEnd == std::string_view::npos)
                    break;
                matched = 0;
                at = lineEnd + 1;
                continue;
            }
            if (chunk[at] == separator[matched]) {
                if (++matched == separator.size()) {
                    ++count;
                    matched = std::string_view::npos;
                }
            } else {
                // A newline that breaks a partial match already begins the next line, so matching
                // restarts at 0 instead of skipping that line.
                matched = chunk[at] == '\n' ? 0 : std::string_view::npos;
            }
            ++at;
        }
    }
    return count;
}

// Pairs numbers[i] with targets[i] and stops at the shorter span. Cancelling throws between
// messages, leaving targets already written in place.
void convert(const SourceInfo& source, std::span<const std::int64_t> numbers, std::span<const fs::path> targets,
             OutputFormat format, const ConversionContext& context) {
    const std::vector<std::vector<std::uint8_t>> all = messages(source.url);
    for (std::size_t i = 0; i < numbers.size() && i < targets.size(); ++i) {
        if (context.job && context.job->isCancelled())
            throw BakeError::cancelled();
        const std::int64_t number = numbers[i];
        // Zero must be refused before the subtraction below. With three messages and numbers 2 and
        // 9, the first target gets the second message and the other is skipped without an error.
        if (number < 1 || static_cast<std::size_t>(number) > all.size())
            continue;
        const auto& bytes = all[static_cast<std::size_t>(number - 1)];
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (format == OutputFormat::eml) {
            Platform::writeNewFile(targets[i], text);
            continue;
        }
        // Other formats go through the email converter, which takes its input as a file, so the
        // message is first written to a scratch path.
        const fs::path scratch = context.scratch("message.eml");
        Platform::writeNewFile(scratch, text);
        SourceInfo message(scratch);
        message.family = FileFamily::email;
        Services::document().emailConvert(message, targets[i], format, context);
    }
}

} // namespace KilnhouseCore::Mailbox
