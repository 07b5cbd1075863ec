#include "KilnhouseCore/Images/EXRFormat.h"

#include <algorithm>
#include <cstdint>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <Iex.h>
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfRgbaFile.h>
#include <openexr.h>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Images/CodecLimits.h"
#include "Platform/FileDescriptor.h"
#include "Platform/NewFile.h"

namespace KilnhouseCore::EXRFormat {
namespace {

namespace fs = std::filesystem;

// Rows converted at a time, so that no full-size half-float copy of the picture is ever held.
constexpr int stripRows = 32;
// No side above this: a row buffer of a wider picture alone would take hundreds of megabytes.
constexpr std::int64_t maxSide = 65536;
// A 16384-pixel line of 8 float channels in the format's largest blocks (256 lines) is 128 MiB.
constexpr std::uint64_t largestChunk = std::uint64_t{128} << 20;

// The bytes of the file, read at any offset: the header check and the pixel reader share it.
class Source {
  public:
    virtual ~Source() = default;
    virtual std::uint64_t size() const = 0;
    // Exactly count bytes at offset, or false.
    virtual bool readAt(void* buffer, std::uint64_t count, std::uint64_t offset) const = 0;
};

class MemorySource final : public Source {
  public:
    explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    bool readAt(void* buffer, std::uint64_t count, std::uint64_t offset) const override {
        if (offset > bytes_.size() || count > bytes_.size() - offset)
            return false;
        std::memcpy(buffer, bytes_.data() + offset, count);
        return true;
    }

  private:
    std::span<const std::uint8_t> bytes_;
};

class FileSource final : public Source {
  public:
    explicit FileSource(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        struct stat info {};
        if (fd_.valid() && ::fstat(fd_.get(), &info) == 0 && S_ISREG(info.st_mode))
            size_ = std::uint64_t(info.st_size);
        else
            fd_.reset();
    }
    bool valid() const { return fd_.valid(); }
    std::uint64_t size() const override { return size_; }
    bool readAt(void* buffer, std::uint64_t count, std::uint64_t offset) const override {
        auto* at = static_cast<char*>(buffer);
        while (count > 0) {
            const ssize_t got = ::pread(fd_.get(), at, count, off_t(offset));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            at += got;
            offset += std::uint64_t(got);
            count -= std::uint64_t(got);
        }
        return true;
    }

  private:
    Platform::FileDescriptor fd_;
    std::uint64_t size_ = 0;
};

class SourceStream final : public Imf::IStream {
  public:
    explicit SourceStream(const Source& source) : Imf::IStream("picture"), source_(source) {}
    bool read(char c[], int n) override {
        if (n < 0 || position_ > source_.size() || std::uint64_t(n) > source_.size() - position_ ||
            !source_.readAt(c, std::uint64_t(n), position_))
            throw Iex::InputExc("Unexpected end of file.");
        position_ += std::uint64_t(n);
        return position_ < source_.size();
    }
    std::uint64_t tellg() override { return position_; }
    void seekg(std::uint64_t position) override { position_ = position; }
    void clear() override {}

  private:
    const Source& source_;
    std::uint64_t position_ = 0;
};

// The size of each attribute type the pixel reader reads at a fixed length whatever the file declares.
std::optional<std::int32_t> fixedSize(std::string_view type) {
    static constexpr std::pair<std::string_view, std::int32_t> sizes[] = {
        {"box2i", 16},   {"box2f", 16},   {"v2i", 8},      {"v2f", 8},      {"v2d", 16},
        {"v3i", 12},     {"v3f", 12},     {"v3d", 24},     {"int", 4},      {"float", 4},
        {"double", 8},   {"compression", 1}, {"lineOrder", 1}, {"envmap", 1}, {"deepImageState", 1},
        {"chromaticities", 32}, {"m33f", 36}, {"m44f", 64}, {"m33d", 72}, {"m44d", 128},
        {"rational", 8}, {"timecode", 8}, {"keycode", 28}, {"tiledesc", 9}};
    for (const auto& [name, size] : sizes)
        if (name == type)
            return size;
    return std::nullopt;
}

// A channel list is read up to its empty name; that must be where its declared size ends.
bool channelListFits(const Source& source, std::uint64_t at, std::uint64_t size) {
    const std::uint64_t end = at + size;
    while (at < end) {
        char c = 0;
        std::size_t length = 0;
        for (; length < 256; ++length) {
            if (at + length >= end || !source.readAt(&c, 1, at + length))
                return false;
            if (c == 0)
                break;
        }
        if (length == 256)
            return false;
        at += length + 1;
        if (length == 0)
            return at == end;
        at += 16; // type, linearity and reserved bytes, sampling
    }
    return false;
}

// Every attribute's declared size against the bytes left and against what the pixel reader will read:
// it allocates an unknown attribute's size before reading it, reads fixed-size types and channel lists
// and previews by their contents, and a disagreement leaves it reading sizes out of attribute data.
bool attributesFit(const Source& source) {
    std::uint64_t at = 4;
    std::uint8_t version[4];
    if (!source.readAt(version, 4, at))
        return false;
    at += 4;
    const bool multipart = (version[1] & 0x10) != 0;
    // The next NUL-terminated text (at most 255 bytes and its NUL); false when there is none.
    auto text = [&](std::string& value) {
        value.clear();
        for (std::size_t length = 0; length < 256; ++length) {
            char c = 0;
            if (!source.readAt(&c, 1, at + length))
                return false;
            if (c == 0) {
                at += length + 1;
                return true;
            }
            value.push_back(c);
        }
        return false;
    };
    for (int header = 0; header < 10000; ++header) {
        for (;;) {
            std::string name, type;
            if (!text(name))
                return false;
            if (name.empty())
                break;
            std::int32_t size = 0;
            if (!text(type) || !source.readAt(&size, 4, at)) // little-endian, as the format
                return false;
            at += 4;
            if (size < 0 || std::uint64_t(size) > source.size() - std::min(at, source.size()))
                return false;
            const auto fixed = fixedSize(type);
            if (fixed && size != *fixed)
                return false;
            if (type == "chlist" && !channelListFits(source, at, std::uint64_t(size)))
                return false;
            if (type == "preview") {
                std::uint32_t sides[2] = {};
                if (size < 8 || !source.readAt(sides, 8, at) ||
                    std::uint64_t(sides[0]) * sides[1] * 4 != std::uint64_t(size) - 8)
                    return false;
            }
            at += std::uint64_t(size);
        }
        // A multi-part file ends its list of headers with an empty one.
        char next = 0;
        if (!multipart || (source.readAt(&next, 1, at) && next == 0))
            return true;
    }
    return false;
}

// Reads the headers alone (the library's C layer leaves the chunk tables for later) and checks every
// part's data window and chunk count before the pixel reader allocates anything by them.
bool plausible(const Source& source) {
    if (!attributesFit(source))
        return false;
    exr_context_initializer_t init = EXR_DEFAULT_CONTEXT_INITIALIZER;
    init.user_data = const_cast<Source*>(&source);
    init.read_fn = [](exr_const_context_t, void* user, void* buffer, std::uint64_t count, std::uint64_t offset,
                      exr_stream_error_func_ptr_t) -> std::int64_t {
        const auto* from = static_cast<const Source*>(user);
        const std::uint64_t available = offset < from->size() ? std::min(count, from->size() - offset) : 0;
        return from->readAt(buffer, available, offset) ? std::int64_t(available) : -1;
    };
    init.size_fn = [](exr_const_context_t, void* user) -> std::int64_t {
        return std::int64_t(static_cast<const Source*>(user)->size());
    };
    init.error_handler_fn = [](exr_const_context_t, exr_result_t, const char*) {};
    init.flags = EXR_CONTEXT_FLAG_SILENT_HEADER_PARSE;

    exr_context_t context = nullptr;
    const exr_result_t started = exr_start_read(&context, "picture", &init);
    const std::unique_ptr<exr_context_t, void (*)(exr_context_t*)> finish(&context, [](exr_context_t* c) {
        if (*c)
            exr_finish(c);
    });
    int parts = 0;
    if (started != EXR_ERR_SUCCESS || exr_get_count(context, &parts) != EXR_ERR_SUCCESS || parts < 1)
        return false;
    for (int part = 0; part < parts; ++part) {
        exr_storage_t storage{};
        exr_attr_box2i_t window{};
        std::int32_t chunks = 0;
        std::uint64_t chunkBytes = 0;
        if (exr_get_storage(context, part, &storage) != EXR_ERR_SUCCESS ||
            (storage != EXR_STORAGE_SCANLINE && storage != EXR_STORAGE_TILED) ||
            exr_get_data_window(context, part, &window) != EXR_ERR_SUCCESS ||
            exr_get_chunk_count(context, part, &chunks) != EXR_ERR_SUCCESS ||
            exr_get_chunk_unpacked_size(context, part, &chunkBytes) != EXR_ERR_SUCCESS)
            return false;
        const std::int64_t width = std::int64_t(window.max.x) - window.min.x + 1;
        const std::int64_t height = std::int64_t(window.max.y) - window.min.y + 1;
        // Each chunk has an eight-byte offset in the file, so the file's size bounds the chunk table.
        // The decompressor's buffers are sized by one chunk's pixels, which many channels on a wide
        // line can make huge within the pixel limit.
        if (!CodecLimits::withinPixelLimit(width, height) || width > maxSide || height > maxSide || chunks < 1 ||
            std::uint64_t(chunks) > source.size() / 8 || chunkBytes > largestChunk)
            return false;
    }
    return true;
}

// Linear light to the sRGB curve, 0…1 in and out.
float encodeSRGB(float linear) {
    return linear <= 0.0031308f ? linear * 12.92f : 1.055f * std::pow(linear, 1.0f / 2.4f) - 0.055f;
}

float decodeSRGB(float encoded) {
    return encoded <= 0.04045f ? encoded / 12.92f : std::pow((encoded + 0.055f) / 1.055f, 2.4f);
}

std::uint8_t toByte(float unit) {
    if (!(unit > 0.0f)) // NaN too
        return 0;
    return unit >= 1.0f ? 255 : static_cast<std::uint8_t>(std::lround(unit * 255.0f));
}

// Every half value through the curve once: the table is indexed by the half's bits.
const std::vector<std::uint8_t>& encodedHalves() {
    static const std::vector<std::uint8_t> table = [] {
        std::vector<std::uint8_t> t(65536);
        for (unsigned bits = 0; bits < t.size(); ++bits) {
            half h;
            h.setBits(static_cast<unsigned short>(bits));
            const float value = h;
            t[bits] = toByte(value > 0.0f ? encodeSRGB(std::min(value, 1.0f)) : 0.0f);
        }
        return t;
    }();
    return table;
}

Platform::Bitmap decode(const Source& source, const std::string& name) {
    if (!plausible(source))
        throw CodecLimits::undecodable(name);
    try {
        SourceStream stream(source);
        Imf::RgbaInputFile file(stream);
        const Imath::Box2i window = file.dataWindow();
        const std::int64_t width = std::int64_t(window.max.x) - window.min.x + 1;
        const std::int64_t height = std::int64_t(window.max.y) - window.min.y + 1;
        if (!CodecLimits::withinPixelLimit(width, height))
            throw CodecLimits::undecodable(name);
        const bool alpha = (file.channels() & Imf::WRITE_A) != 0;
        const std::size_t bands = alpha ? 4 : 3;
        const auto& encoded = encodedHalves();

        std::vector<std::uint8_t> out(std::size_t(width * height) * bands);
        std::vector<Imf::Rgba> strip(std::size_t(width) * std::size_t(std::min<std::int64_t>(stripRows, height)));
        for (std::int64_t top = window.min.y; top <= window.max.y; top += stripRows) {
            const std::int64_t bottom = std::min<std::int64_t>(top + stripRows - 1, window.max.y);
            // The library addresses pixel (x, y) as base + x + y * width, so the base is offset by the
            // window's corner; computed as an integer, since it may lie far outside the strip.
            const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(strip.data()) -
                                        std::uintptr_t(window.min.x + top * width) * sizeof(Imf::Rgba);
            file.setFrameBuffer(reinterpret_cast<Imf::Rgba*>(base), 1, std::size_t(width));
            file.readPixels(int(top), int(bottom));
            for (std::int64_t y = top; y <= bottom; ++y) {
                const Imf::Rgba* from = strip.data() + (y - top) * width;
                std::uint8_t* to = out.data() + std::size_t((y - window.min.y) * width) * bands;
                for (std::int64_t x = 0; x < width; ++x, to += bands) {
                    const Imf::Rgba& p = from[x];
                    const float a = alpha ? std::clamp(float(p.a), 0.0f, 1.0f) : 1.0f;
                    if (a >= 1.0f || a <= 0.0f || std::isnan(float(p.a))) {
                        to[0] = encoded[p.r.bits()];
                        to[1] = encoded[p.g.bits()];
                        to[2] = encoded[p.b.bits()];
                    } else {
                        // Colour is stored multiplied by alpha; divide it out before the curve.
                        const half* channels[] = {&p.r, &p.g, &p.b};
                        for (int c = 0; c < 3; ++c) {
                            const float straight = float(*channels[c]) / a;
                            to[c] = toByte(straight > 0.0f ? encodeSRGB(std::min(straight, 1.0f)) : 0.0f);
                        }
                    }
                    if (alpha)
                        to[3] = toByte(a);
                }
            }
        }
        return Platform::Bitmap::fromSamples(int(width), int(height), int(bands), 8, out);
    } catch (const BakeError&) {
        throw;
    } catch (...) {
        // The library reports damage with its own exceptions, and bad_alloc for sizes it believed.
        throw CodecLimits::undecodable(name);
    }
}

// Writes into a file made for this output alone; a failure is remembered, since the library writes its
// chunk table from a destructor that swallows exceptions.
class NewFileStream final : public Imf::OStream {
  public:
    explicit NewFileStream(int fd) : Imf::OStream("picture"), fd_(fd) {}
    void write(const char c[], int n) override {
        std::size_t done = 0;
        while (done < std::size_t(n)) {
            const ssize_t put = ::pwrite(fd_, c + done, std::size_t(n) - done, off_t(position_ + done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0) {
                failed_ = true;
                throw Iex::ErrnoExc("The picture couldn't be written.");
            }
            done += std::size_t(put);
        }
        position_ += std::uint64_t(n);
    }
    std::uint64_t tellp() override { return position_; }
    void seekp(std::uint64_t position) override { position_ = position; }
    bool failed() const { return failed_; }

  private:
    int fd_;
    std::uint64_t position_ = 0;
    bool failed_ = false;
};

} // namespace

Platform::Bitmap read(const fs::path& path, const std::string& name) {
    const FileSource source(path);
    if (!source.valid())
        throw CodecLimits::undecodable(name);
    return decode(source, name);
}

Platform::Bitmap read(std::span<const std::uint8_t> bytes, const std::string& name) {
    return decode(MemorySource(bytes), name);
}

void write(const Platform::Bitmap& image, const fs::path& target) {
    const std::string name = target.filename().string();
    const int width = image.width();
    const int height = image.height();
    if (width < 1 || height < 1)
        throw BakeError::image("Could not create " + name + ".");
    const std::vector<std::uint8_t> rgba = image.rgba();
    std::array<float, 256> linear{};
    for (std::size_t v = 0; v < linear.size(); ++v)
        linear[v] = decodeSRGB(float(v) / 255.0f);

    // Refuses anything already at the target, and removes the file again unless finished.
    std::optional<Platform::NewFile> file;
    try {
        file.emplace(target);
    } catch (const fs::filesystem_error&) {
        throw BakeError::image("Could not create " + name + ".");
    }
    NewFileStream stream(file->descriptor());
    try {
        {
            // Colour multiplied by alpha, as the format stores it.
            Imf::RgbaOutputFile out(stream, Imf::Header(width, height), Imf::WRITE_RGBA);
            std::vector<Imf::Rgba> strip(std::size_t(width) * std::size_t(std::min<std::int64_t>(stripRows, height)));
            for (int top = 0; top < height; top += stripRows) {
                const int rows = std::min(stripRows, height - top);
                for (std::size_t i = 0; i < std::size_t(rows) * std::size_t(width); ++i) {
                    const std::uint8_t* p = rgba.data() + (std::size_t(top) * std::size_t(width) + i) * 4;
                    const float a = float(p[3]) / 255.0f;
                    strip[i] = Imf::Rgba(linear[p[0]] * a, linear[p[1]] * a, linear[p[2]] * a, a);
                }
                out.setFrameBuffer(strip.data() - std::ptrdiff_t(top) * width, 1, std::size_t(width));
                out.writePixels(rows);
            }
        }
        if (stream.failed())
            throw BakeError::image("Could not finish " + name + ".");
    } catch (const BakeError&) {
        throw;
    } catch (...) {
        throw BakeError::image("Could not finish " + name + ".");
    }
    file->finish();
}

} // namespace KilnhouseCore::EXRFormat
