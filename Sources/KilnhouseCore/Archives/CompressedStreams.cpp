/*
 * Expands one compressed file into one new target file, and tells the format and the resulting
 * name from the source's first bytes and file name. decompress opens a Pipe, which owns both
 * descriptors, the step buffers, the running total and the cancel check; one decoder per format
 * then loops over reading, decoding and writing. The gzip, bzip2, xz and brotli decoders insist on
 * their format's end mark, while uncompress lets libarchive read the source. Failures leave as
 * exceptions, and what was written by then isn't removed here.
 */
#include "KilnhouseCore/Archives/CompressedStreams.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <system_error>
#include <unistd.h>
#include <vector>

#include <archive.h>
#include <brotli/decode.h>
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/ByteSignatures.h"
#include "Platform/FileDescriptor.h"
#include "Platform/Text.h"

namespace KilnhouseCore::CompressedStreams {
namespace {

namespace fs = std::filesystem;
using ByteSignatures::startsWith;

constexpr std::size_t stepBytes = 1048576;
// The largest dictionary an xz file may ask for; real files use 64 MiB at most.
constexpr std::uint64_t xzMemoryLimit = 256ull << 20;

// Takes the reason from errno, so it has to come straight after the failed call.
[[noreturn]] void systemFailure(const std::string& what, const fs::path& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Reads the source in steps and writes what a decoder makes, counting against the limit.
class Pipe {
  public:
    Pipe(const fs::path& source, const fs::path& target, std::int64_t limit, const BakeJob* job)
        : source_(source), target_(target), name_(source.filename().string()), limit_(limit), job_(job),
          input_(stepBytes), output_(stepBytes) {
        // Opened before the target, so an unreadable source leaves no empty file behind.
        in_ = Platform::FileDescriptor(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
        if (!in_.valid())
            systemFailure("Couldn't read the file", source);
        // O_EXCL insists on a new file: an existing target, or a link of that name, fails instead
        // of being overwritten or followed.
        out_ = Platform::FileDescriptor(
            ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!out_.valid())
            systemFailure("Couldn't create the file", target);
    }

    // The next input step; empty at the end.
    std::span<const std::uint8_t> read() {
        if (job_ && job_->isCancelled())
            throw BakeError::cancelled();
        while (true) {
            // The returned span points into input_, which the next call overwrites, so a decoder
            // must use up one step before asking for another. A read of 0 bytes gives the empty
            // span that marks the end.
            const ssize_t got = ::read(in_.get(), input_.data(), input_.size());
            if (got >= 0)
                return {input_.data(), static_cast<std::size_t>(got)};
            if (errno != EINTR)
                systemFailure("Couldn't read the file", source_);
        }
    }

    std::uint8_t* buffer() { return output_.data(); }
    std::size_t capacity() const { return output_.size(); }

    void write(const std::uint8_t* bytes, std::size_t count) {
        // Checked before anything is written, and by subtraction so that no sum can overflow: with
        // a limit of 10 and a total of 8, a count of 3 fails and none of it reaches the file.
        if (static_cast<std::int64_t>(count) > limit_ - total_)
            throw BakeError::archive(name_ + " expands beyond 8 GB.");
        total_ += static_cast<std::int64_t>(count);
        while (count > 0) {
            const ssize_t done = ::write(out_.get(), bytes, count);
            if (done < 0) {
                if (errno == EINTR)
                    continue;
                systemFailure("Couldn't write the file", target_);
            }
            bytes += done;
            count -= static_cast<std::size_t>(done);
        }
    }

    [[noreturn]] void damaged() const {
        throw BakeError::archive(name_ + " is damaged or isn't really compressed.");
    }
    [[noreturn]] void endsEarly() const { throw BakeError::archive(name_ + " ends early."); }
    [[noreturn]] void noDecoder() const { throw BakeError::archive(name_ + " couldn't be decompressed."); }

  private:
    fs::path source_;
    fs::path target_;
    std::string name_;
    std::int64_t limit_;
    std::int64_t total_ = 0;
    const BakeJob* job_;
    std::vector<std::uint8_t> input_;
    std::vector<std::uint8_t> output_;
    Platform::FileDescriptor in_;
    Platform::FileDescriptor out_;
};

// gzip files may hold several members one after another; all are decoded, as gzip -d does.
void gunzip(Pipe& pipe) {
    z_stream z{};
    // 15 asks for the largest window, 32 KiB; the added 16 makes zlib expect a gzip header and
    // trailer.
    if (inflateInit2(&z, 15 + 16) != Z_OK)
        pipe.noDecoder();
    // Frees zlib's state on every way out, including an exception from the pipe. Declared after
    // `z`, it runs while `z` still exists.
    const std::unique_ptr<z_stream, int (*)(z_stream*)> owner(&z, inflateEnd);
    // False only between members. Starting with true makes an empty file count as damaged.
    bool inMember = true;
    while (true) {
        const auto input = pipe.read();
        if (input.empty())
            break;
        z.next_in = const_cast<Bytef*>(input.data());
        z.avail_in = static_cast<uInt>(input.size());
        while (z.avail_in > 0) {
            if (!inMember) {
                // Padding of zero bytes after the last member is left alone, as gzip does.
                if (z.next_in[0] == 0)
                    return;
                // The reset keeps next_in and avail_in, so decoding goes on at the next member's
                // header. Leftover bytes that form no header are reported as damaged.
                inflateReset(&z);
                inMember = true;
            }
            z.next_out = pipe.buffer();
            z.avail_out = static_cast<uInt>(pipe.capacity());
            const int status = inflate(&z, Z_NO_FLUSH);
            pipe.write(pipe.buffer(), pipe.capacity() - z.avail_out);
            if (status == Z_STREAM_END)
                inMember = false;
            else if (status != Z_OK && status != Z_BUF_ERROR)
                pipe.damaged();
        }
    }
    if (inMember)
        pipe.damaged();
}

void bunzip(Pipe& pipe) {
    bz_stream bz{};
    if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK)
        pipe.noDecoder();
    // `open` says whether `bz` still has to be released, which prevents a double release;
    // `inStream` says whether a stream still lacks its end, which finds truncated input.
    bool open = true;
    bool inStream = true;
    const auto finish = [&] {
        if (open)
            BZ2_bzDecompressEnd(&bz);
        open = false;
    };
    try {
        while (true) {
            const auto input = pipe.read();
            if (input.empty())
                break;
            bz.next_in = reinterpret_cast<char*>(const_cast<std::uint8_t*>(input.data()));
            bz.avail_in = static_cast<unsigned>(input.size());
            while (bz.avail_in > 0) {
                if (!inStream) {
                    // Concatenated streams (pbzip2, cat a.bz2 b.bz2) decode as one, as bzip2 -d does.
                    BZ2_bzDecompressEnd(&bz);
                    // bzlib has no reset, so the decoder is ended and begun anew. Clearing the
                    // struct would lose the unread input: with 500 bytes left, their position and
                    // count are saved here and put back below.
                    char* next = bz.next_in;
                    const unsigned left = bz.avail_in;
                    bz = {};
                    if (BZ2_bzDecompressInit(&bz, 0, 0) != BZ_OK) {
                        // The old state is already freed and the new one was never made, so
                        // finish, run by the catch below, mustn't release it.
                        open = false;
                        pipe.noDecoder();
                    }
                    bz.next_in = next;
                    bz.avail_in = left;
                    inStream = true;
                }
                bz.next_out = reinterpret_cast<char*>(pipe.buffer());
                bz.avail_out = static_cast<unsigned>(pipe.capacity());
                const int status = BZ2_bzDecompress(&bz);
                pipe.write(pipe.buffer(), pipe.capacity() - bz.avail_out);
                if (status == BZ_STREAM_END)
                    inStream = false;
                else if (status != BZ_OK)
                    pipe.damaged();
            }
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
    if (inStream)
        pipe.damaged();
}

void unxz(Pipe& pipe) {
    lzma_stream xz = LZMA_STREAM_INIT;
    // With LZMA_CONCATENATED, liblzma reports LZMA_STREAM_END only after it was told LZMA_FINISH,
    // which is why the end of input changes `action`. A file that needs more than the memory limit
    // gets the damaged message.
    if (lzma_stream_decoder(&xz, xzMemoryLimit, LZMA_CONCATENATED) != LZMA_OK)
        pipe.noDecoder();
    const std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> owner(&xz, lzma_end);
    lzma_action action = LZMA_RUN;
    while (true) {
        if (xz.avail_in == 0 && action == LZMA_RUN) {
            const auto input = pipe.read();
            xz.next_in = input.data();
            xz.avail_in = input.size();
            if (input.empty())
                action = LZMA_FINISH;
        }
        lzma_ret status = LZMA_OK;
        // A full output buffer may mean that more is waiting inside the decoder, so it is called
        // again before new input is read: 2.5 MiB from one step take three rounds.
        do {
            xz.next_out = pipe.buffer();
            xz.avail_out = pipe.capacity();
            status = lzma_code(&xz, action);
            pipe.write(pipe.buffer(), pipe.capacity() - xz.avail_out);
        } while (status == LZMA_OK && xz.avail_out == 0);
        if (status == LZMA_STREAM_END)
            return;
        // Here the decoder wants bytes that the file doesn't have, which is truncation rather than
        // damage.
        if (status == LZMA_BUF_ERROR && action == LZMA_FINISH)
            pipe.endsEarly();
        if (status != LZMA_OK)
            pipe.damaged();
        if (action == LZMA_FINISH)
            pipe.endsEarly();
    }
}

void unbrotli(Pipe& pipe) {
    const std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
    if (!state)
        pipe.noDecoder();
    while (true) {
        const auto input = pipe.read();
        if (input.empty())
            pipe.endsEarly();
        const std::uint8_t* next = input.data();
        std::size_t left = input.size();
        // This starting value lets the loop run at least once; it repeats while a step yields more
        // than one buffer. A call for more input falls through to the next read.
        BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
        while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            std::uint8_t* out = pipe.buffer();
            std::size_t room = pipe.capacity();
            result = BrotliDecoderDecompressStream(state.get(), &left, &next, &room, &out, nullptr);
            pipe.write(pipe.buffer(), pipe.capacity() - room);
        }
        if (result == BROTLI_DECODER_RESULT_SUCCESS)
            return;
        if (result == BROTLI_DECODER_RESULT_ERROR)
            pipe.damaged();
    }
}

// Unix compress through the archive library's own filter, read as one raw stream.
void uncompress(Pipe& pipe, const fs::path& source) {
    const std::unique_ptr<struct archive, int (*)(struct archive*)> reader(archive_read_new(), archive_read_free);
    archive_read_support_filter_compress(reader.get());
    archive_read_support_format_raw(reader.get());
    archive_entry* entry = nullptr;
    // The raw format presents the stream as a single entry and would also take uncompressed data.
    // The filter code therefore has to show that the compress filter took part, or a plain file
    // would be copied unchanged.
    if (archive_read_open_filename(reader.get(), source.c_str(), stepBytes) != ARCHIVE_OK ||
        archive_read_next_header(reader.get(), &entry) != ARCHIVE_OK ||
        archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_COMPRESS)
        pipe.damaged();
    while (true) {
        pipe.read(); // only for the cancel check; the library reads the file itself
        const la_ssize_t got = archive_read_data(reader.get(), pipe.buffer(), pipe.capacity());
        if (got == 0)
            return;
        if (got < 0)
            pipe.damaged();
        pipe.write(pipe.buffer(), static_cast<std::size_t>(got));
    }
}

} // namespace

bool isAppleArchive(std::span<const std::uint8_t> head) {
    if (startsWith(head, "AA01") || startsWith(head, "YAA1"))
        return true;
    if (head.size() < 4 || !startsWith(head, "pbz"))
        return false;
    // The fourth byte names the stream's compression: zlib, LZ4, LZMA or LZFSE.
    const char method = static_cast<char>(head[3]);
    return method == 'e' || method == '4' || method == 'x' || method == 'z';
}

void extractAppleArchive(const fs::path& source) {
    throw BakeError::archive(source.filename().string() +
                             " couldn't be unpacked. Apple Archives can't be read on this computer.");
}

// Brotli has no signature, so its extension decides, and only after the signatures: a .br file
// that starts with 1F 8B is taken as gzip.
std::optional<Kind> kind(std::span<const std::uint8_t> head, std::string_view ext) {
    if (startsWith(head, {0x1F, 0x8B}))
        return Kind::gzip;
    if (startsWith(head, "BZh"))
        return Kind::bzip2;
    if (startsWith(head, {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00}))
        return Kind::xz;
    if (startsWith(head, {0x1F, 0x9D}))
        return Kind::compress;
    if (ext == "br")
        return Kind::brotli;
    return std::nullopt;
}

// Suffixes are matched in lower case but cut from the original name: "Photos.TGZ" gives
// "Photos.tar", "Notes.txt.gz" gives "Notes.txt" and "data.bin" gives "data.bin.out".
std::string innerName(const fs::path& path) {
    const std::string name = path.filename().string();
    const std::string lower = Platform::lowercased(name);
    for (const std::string_view suffix : {".tgz", ".tbz", ".tbz2", ".txz", ".taz"})
        if (lower.ends_with(suffix))
            return name.substr(0, name.size() - suffix.size()) + ".tar";
    const std::size_t dot = name.rfind('.');
    // A dot at position 0 would leave an empty stem, so ".gz" becomes ".gz.out".
    if (dot != std::string::npos && dot > 0) {
        const std::string ext = lower.substr(dot + 1);
        const std::string stem = name.substr(0, dot);
        // "..gz" must not become "..": such a stem keeps the whole name instead.
        if ((ext == "gz" || ext == "bz2" || ext == "xz" || ext == "z" || ext == "br") && stem != "." &&
            stem != "..")
            return stem;
    }
    return name + ".out";
}

// Both files are opened before the kind is looked at, so `target` mustn't exist yet. `limit`
// counts expanded bytes, and `job` may be null, which turns the cancel check off. uncompress also
// needs the path because libarchive opens the source itself.
void decompress(const fs::path& source, Kind kind, const fs::path& target, std::int64_t limit, const BakeJob* job) {
    Pipe pipe(source, target, limit, job);
    switch (kind) {
    case Kind::gzip:
        return gunzip(pipe);
    case Kind::bzip2:
        return bunzip(pipe);
    case Kind::xz:
        return unxz(pipe);
    case Kind::compress:
        return uncompress(pipe, source);
    case Kind::brotli:
        return unbrotli(pipe);
    }
}

} // namespace KilnhouseCore::CompressedStreams
