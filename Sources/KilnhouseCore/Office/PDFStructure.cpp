#include "KilnhouseCore/Office/PDFStructure.h"

// qpdf's own smart pointers give way to std::shared_ptr.
#define POINTERHOLDER_TRANSITION 4

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <qpdf/ClosedFileInputSource.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFAcroFormDocumentHelper.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "KilnhouseCore/Engine/BakeError.h"

namespace KilnhouseCore::PDFStructure {
namespace {

namespace fs = std::filesystem;

std::string fileName(const Path& path) {
    return path.filename().string();
}

// The structure of the file, read through an input that reopens the file only while reading, so that
// many open documents hold no descriptors; null when it can't be parsed. When `held` is given, the
// file stays open until the caller lets it close (`stayOpen(false)`), so that pages are copied
// without reopening it for every object.
std::unique_ptr<QPDF> openStructure(const Path& path,
                                    std::shared_ptr<ClosedFileInputSource>* held = nullptr) {
    auto input = std::make_shared<ClosedFileInputSource>(path.c_str());
    if (held) {
        input->stayOpen(true);
        *held = input;
    }
    auto pdf = std::make_unique<QPDF>();
    pdf->setSuppressWarnings(true);
    try {
        pdf->processInputSource(input, "");
        // Reading the page tree here turns a damaged tree into a refusal now rather than mid-copy.
        pdf->getAllPages();
    } catch (const std::exception&) {
        return nullptr;
    }
    return pdf;
}

std::unique_ptr<QPDF> openOrRefuse(const Path& path) {
    std::unique_ptr<QPDF> pdf = openStructure(path);
    if (!pdf)
        throw BakeError::document("Could not open " + fileName(path) + ".");
    return pdf;
}

struct EmptyPDF {
    EmptyPDF() {
        pdf.emptyPDF();
        pdf.setSuppressWarnings(true);
    }
    QPDF pdf;
};

// Photos larger than this many samples are left as they are rather than decoded.
constexpr long long maxImageSamples = 300000000;

// Whether the samples hold so few colours (at most 256, or 16 greys) that they are a drawing, a chart
// or a screenshot, which JPEG would blur.
bool fewColours(const unsigned char* samples, std::size_t size, int bands) {
    const std::size_t most = bands == 1 ? 16 : 256;
    std::unordered_set<std::uint32_t> seen;
    std::uint32_t last = 0xFFFFFFFF;
    for (std::size_t at = 0; at + static_cast<std::size_t>(bands) <= size;
         at += static_cast<std::size_t>(bands)) {
        std::uint32_t colour = samples[at];
        if (bands == 3)
            colour = colour << 16 | std::uint32_t{samples[at + 1]} << 8 | samples[at + 2];
        if (colour == last)
            continue;
        last = colour;
        if (seen.insert(colour).second && seen.size() > most)
            return false;
    }
    return true;
}

// Whether the stream's only filter is the JPEG one.
bool storedAsJPEG(QPDFObjectHandle dict) {
    QPDFObjectHandle filter = dict.getKey("/Filter");
    if (filter.isArray() && filter.getArrayNItems() == 1)
        filter = filter.getArrayItem(0);
    return filter.isNameAndEquals("/DCTDecode");
}

// A stream's bytes gathered in one string sized ahead, keeping at most `most` and counting the rest:
// qpdf's own buffer grows by doubling and is copied once more at the end, so a large picture was held
// two or three times over.
class StreamBytes : public Pipeline {
  public:
    StreamBytes(std::size_t expected, std::size_t most) : Pipeline("stream bytes", nullptr), most_(most) {
        bytes.reserve(std::min(expected, most));
    }

    void write(unsigned char const* data, size_t length) override {
        const bool keep = whole() && length <= most_ - bytes.size();
        count += length;
        if (keep)
            bytes.append(reinterpret_cast<const char*>(data), length);
    }
    void finish() override {}

    // Whether every byte written was kept.
    bool whole() const { return count == bytes.size(); }

    std::string bytes;
    std::uint64_t count = 0;

  private:
    std::size_t most_;
};

// The stream's data through the pipeline, decoded to `level`; false when it can't be.
bool readStream(QPDFObjectHandle stream, Pipeline& into, qpdf_stream_decode_level_e level) {
    bool decoded = false;
    try {
        const bool read = stream.pipeStreamData(&into, &decoded, 0, level);
        return read && (level == qpdf_dl_none || decoded);
    } catch (const std::exception&) {
        return false;
    }
}

// The stored length the dictionary gives, trusted only as a size to reserve.
std::size_t declaredLength(QPDFObjectHandle dict) {
    QPDFObjectHandle length = dict.getKey("/Length");
    if (!length.isInteger() || length.getIntValue() < 0)
        return 0;
    return static_cast<std::size_t>(std::min<long long>(length.getIntValue(), maxImageSamples));
}

// Re-encoded pictures wait in a scratch file until the writer asks for them, so that only the picture
// being encoded is in memory. A stored JPEG is staged at the file's end while it is encoded, read in
// place from there; the picture made from it takes its place. The file leaves its folder as soon as
// it is open.
class SpooledPictures : public QPDFObjectHandle::StreamDataProvider {
  public:
    explicit SpooledPictures(const Path& file) {
        descriptor_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (descriptor_ >= 0)
            ::unlink(file.c_str());
    }
    ~SpooledPictures() override {
        if (descriptor_ >= 0)
            ::close(descriptor_);
    }
    SpooledPictures(const SpooledPictures&) = delete;
    SpooledPictures& operator=(const SpooledPictures&) = delete;

    int descriptor() const { return descriptor_; }
    std::uint64_t end() const { return end_; }

    // False when the bytes couldn't be written at `at`.
    bool write(std::uint64_t at, const unsigned char* bytes, std::size_t size) {
        if (descriptor_ < 0)
            return false;
        std::size_t written = 0;
        while (written < size) {
            const ssize_t done =
                ::pwrite(descriptor_, bytes + written, size - written, static_cast<off_t>(at + written));
            if (done < 0 && errno == EINTR)
                continue;
            if (done <= 0)
                return false;
            written += static_cast<std::size_t>(done);
        }
        return true;
    }

    // False when the bytes couldn't be kept in the file.
    bool add(QPDFObjGen object, const std::string& bytes) {
        if (!write(end_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()))
            return false;
        pieces_[object] = {end_, bytes.size()};
        end_ += bytes.size();
        return true;
    }

    void provideStreamData(QPDFObjGen const& object, Pipeline* pipeline) override {
        const auto found = pieces_.find(object);
        if (found == pieces_.end())
            throw std::runtime_error("picture not spooled");
        std::vector<unsigned char> chunk(1 << 16);
        std::uint64_t at = found->second.first;
        std::uint64_t left = found->second.second;
        while (left > 0) {
            const ssize_t got = ::pread(descriptor_, chunk.data(),
                                        std::min<std::uint64_t>(left, chunk.size()), static_cast<off_t>(at));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                throw std::runtime_error("spooled picture unreadable");
            pipeline->write(chunk.data(), static_cast<std::size_t>(got));
            at += static_cast<std::uint64_t>(got);
            left -= static_cast<std::uint64_t>(got);
        }
        pipeline->finish();
    }

  private:
    int descriptor_ = -1;
    std::uint64_t end_ = 0;
    std::map<QPDFObjGen, std::pair<std::uint64_t, std::size_t>> pieces_;
};

// A stream's bytes written past the end of the spooled pictures, counted.
class StagedBytes : public Pipeline {
  public:
    explicit StagedBytes(SpooledPictures& spool) : Pipeline("staged bytes", nullptr), spool_(spool) {}

    void write(unsigned char const* data, size_t length) override {
        written = written && spool_.write(spool_.end() + count, data, length);
        count += length;
    }
    void finish() override {}

    bool written = true;
    std::uint64_t count = 0;

  private:
    SpooledPictures& spool_;
};

// The photo as a JPEG from the encoder when it is an 8-bit grey or RGB image we can re-encode
// faithfully and the JPEG is smaller than what is stored; its size in the dictionary follows.
std::optional<std::string> smallerImage(QPDFObjectHandle image, double scale, const PictureEncoder& encode,
                                        SpooledPictures& spool) {
    QPDFObjectHandle dict = image.getDict();
    if (!dict.getKey("/BitsPerComponent").isInteger() || dict.getKey("/BitsPerComponent").getIntValue() != 8)
        return std::nullopt;
    if (dict.getKey("/ImageMask").isBool() && dict.getKey("/ImageMask").getBoolValue())
        return std::nullopt;
    if (dict.hasKey("/Decode") || dict.hasKey("/SMaskInData") || dict.hasKey("/Mask"))
        return std::nullopt;
    QPDFObjectHandle space = dict.getKey("/ColorSpace");
    const int bands = space.isNameAndEquals("/DeviceRGB") ? 3 : space.isNameAndEquals("/DeviceGray") ? 1 : 0;
    if (bands == 0 || !dict.getKey("/Width").isInteger() || !dict.getKey("/Height").isInteger())
        return std::nullopt;
    const long long width = dict.getKey("/Width").getIntValue();
    const long long height = dict.getKey("/Height").getIntValue();
    if (width < 1 || height < 1 || width * height * bands > maxImageSamples)
        return std::nullopt;
    const bool isJPEG = storedAsJPEG(dict);
    if (isJPEG && scale >= 1)
        return std::nullopt; // already a JPEG at a fitting size

    Picture picture;
    picture.width = static_cast<int>(width);
    picture.height = static_cast<int>(height);
    picture.bands = bands;
    picture.scale = scale;
    // The encoder decodes a stored JPEG itself, straight at a fraction of its size; other pictures
    // come as exactly their samples, and reading stops holding bytes past them.
    picture.isJPEG = isJPEG && !dict.hasKey("/DecodeParms");
    const auto samples = static_cast<std::size_t>(width * height * bands);
    std::optional<JPEG> jpeg;
    if (picture.isJPEG && spool.descriptor() >= 0) {
        StagedBytes staged(spool);
        if (!readStream(image, staged, qpdf_dl_none) || !staged.written || staged.count == 0)
            return std::nullopt;
        picture.descriptor = spool.descriptor();
        picture.offset = spool.end();
        picture.size = staged.count;
        jpeg = encode(picture);
    } else {
        StreamBytes stream(picture.isJPEG ? declaredLength(dict) : samples,
                           picture.isJPEG ? std::numeric_limits<std::size_t>::max() : samples);
        if (!readStream(image, stream, picture.isJPEG ? qpdf_dl_none : qpdf_dl_all) || stream.bytes.empty())
            return std::nullopt;
        if (!picture.isJPEG &&
            (!stream.whole() || stream.bytes.size() != samples ||
             fewColours(reinterpret_cast<const unsigned char*>(stream.bytes.data()), samples, bands)))
            return std::nullopt;
        picture.samples = reinterpret_cast<const unsigned char*>(stream.bytes.data());
        picture.size = stream.bytes.size();
        jpeg = encode(picture);
    }
    if (!jpeg)
        return std::nullopt;
    std::uint64_t before = picture.size;
    if (!picture.isJPEG) {
        StreamBytes stored(0, 0);
        if (!readStream(image, stored, qpdf_dl_none))
            return std::nullopt;
        before = stored.count;
    }
    if (jpeg->bytes.size() >= before)
        return std::nullopt;
    dict.replaceKey("/Width", QPDFObjectHandle::newInteger(jpeg->width));
    dict.replaceKey("/Height", QPDFObjectHandle::newInteger(jpeg->height));
    return std::move(jpeg->bytes);
}

} // namespace

struct Combination::Files : EmptyPDF {
    QPDFPageDocumentHelper pages{pdf};
    QPDFAcroFormDocumentHelper forms{pdf};
    // Sources stay open as objects until the result is written, since their pages are copied lazily.
    std::vector<std::unique_ptr<QPDF>> inputs;
    // The first encrypted source: its encryption and permissions go on to the result.
    QPDF* encrypted = nullptr;

    void keep(std::unique_ptr<QPDF> input) {
        if (!encrypted && input->isEncrypted())
            encrypted = input.get();
        inputs.push_back(std::move(input));
    }

    void copy(QPDF& input, const std::vector<std::int64_t>& numbers, const Checkpoint* checkpoint) {
        QPDFAcroFormDocumentHelper inputForms(input);
        const std::vector<QPDFPageObjectHelper> all = QPDFPageDocumentHelper(input).getAllPages();
        for (const std::int64_t n : numbers) {
            if (checkpoint)
                (*checkpoint)();
            if (n < 1 || n > static_cast<std::int64_t>(all.size()))
                continue;
            QPDFPageObjectHelper page = all[static_cast<std::size_t>(n - 1)];
            pages.addPage(page, false);
            // The document's own page list is cached; the helper's would be rebuilt for every page.
            if (inputForms.hasAcroForm())
                forms.fixCopiedAnnotations(pdf.getAllPages().back(), page.getObjectHandle(), inputForms);
        }
    }
};

Combination::Combination() : files_(std::make_unique<Files>()) {}

Combination::~Combination() = default;

void Combination::addPages(const Path& pdf, const std::function<std::vector<std::int64_t>(std::int64_t)>& choose,
                           const Checkpoint& checkpoint) {
    std::shared_ptr<ClosedFileInputSource> file;
    std::unique_ptr<QPDF> input = openStructure(pdf, &file);
    // Open while its pages are copied, closed afterwards: the writer reopens it for stream data.
    const std::unique_ptr<ClosedFileInputSource, void (*)(ClosedFileInputSource*)> closer(
        file.get(), [](ClosedFileInputSource* f) { f->stayOpen(false); });
    if (!input)
        throw BakeError::document("Could not open " + fileName(pdf) + ".");
    const auto count = static_cast<std::int64_t>(QPDFPageDocumentHelper(*input).getAllPages().size());
    const std::vector<std::int64_t> numbers = choose(count);
    try {
        files_->copy(*input, numbers, &checkpoint);
    } catch (const BakeError&) {
        throw;
    } catch (const std::exception&) {
        // qpdf also throws logic errors for damaged form fields.
        throw BakeError::document("Could not open " + fileName(pdf) + ".");
    }
    files_->keep(std::move(input));
}

bool Combination::addOnlyPage(const Path& pdf) {
    std::unique_ptr<QPDF> page = openStructure(pdf);
    try {
        if (!page || QPDFPageDocumentHelper(*page).getAllPages().empty())
            return false;
        files_->copy(*page, {1}, nullptr);
    } catch (const std::exception&) {
        return false;
    }
    files_->keep(std::move(page));
    return true;
}

bool Combination::empty() const {
    return files_->pdf.getAllPages().empty();
}

void Combination::write(const Path& output) {
    try {
        QPDFWriter writer(files_->pdf, output.c_str());
        writer.setObjectStreamMode(qpdf_o_preserve);
        if (files_->encrypted)
            writer.copyEncryptionParameters(*files_->encrypted);
        writer.write();
    } catch (const std::exception&) {
        throw BakeError::document("Could not save " + fileName(output) + ".");
    }
}

void split(const Path& pdf, const std::vector<std::int64_t>& pages, const std::vector<Path>& outputs,
           const Checkpoint& checkpoint, const std::function<void(double)>& progress) {
    const std::unique_ptr<QPDF> source = openOrRefuse(pdf);
    const std::vector<QPDFPageObjectHelper> all = QPDFPageDocumentHelper(*source).getAllPages();
    const std::size_t pairs = std::min(pages.size(), outputs.size());
    for (std::size_t i = 0; i < pairs; ++i) {
        checkpoint();
        const std::int64_t n = pages[i];
        if (n < 1 || n > static_cast<std::int64_t>(all.size()))
            continue;
        try {
            QPDF single;
            single.emptyPDF();
            QPDFPageDocumentHelper(single).addPage(all[static_cast<std::size_t>(n - 1)], false);
            QPDFWriter writer(single, outputs[i].c_str());
            writer.setObjectStreamMode(qpdf_o_preserve);
            if (source->isEncrypted())
                writer.copyEncryptionParameters(*source);
            writer.write();
        } catch (const std::exception&) {
            throw BakeError::document("Page " + std::to_string(n) + " couldn't be saved.");
        }
        progress(static_cast<double>(i + 1) / static_cast<double>(pairs));
    }
}

void rewriteSmaller(const Path& pdf, const Path& output, const Path& spool, const PictureEncoder& encode,
                    const Checkpoint& checkpoint) {
    const std::unique_ptr<QPDF> source = openOrRefuse(pdf);
    const auto spooled = std::make_shared<SpooledPictures>(spool);
    try {
        std::unordered_set<std::string> done;
        for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(*source).getAllPages()) {
            checkpoint();
            const QPDFObjectHandle::Rectangle box = page.getMediaBox().getArrayAsRectangle();
            const double pageWidth = std::abs(box.urx - box.llx);
            const double pageHeight = std::abs(box.ury - box.lly);
            for (auto& [key, image] : page.getImages()) {
                if (!done.insert(image.getObjGen().unparse()).second)
                    continue;
                const double width = image.getDict().getKey("/Width").isInteger()
                                         ? static_cast<double>(image.getDict().getKey("/Width").getIntValue()) : 0;
                const double height = image.getDict().getKey("/Height").isInteger()
                                          ? static_cast<double>(image.getDict().getKey("/Height").getIntValue()) : 0;
                // More than twice the page's size in points is more detail than a screen shows.
                double scale = 1;
                if (pageWidth >= 1 && pageHeight >= 1 && width > 0 && height > 0 &&
                    (width > 2 * pageWidth || height > 2 * pageHeight))
                    scale = std::min(2 * pageWidth / width, 2 * pageHeight / height);
                if (std::optional<std::string> jpeg = smallerImage(image, scale, encode, *spooled)) {
                    image.getDict().removeKey("/DecodeParms");
                    const QPDFObjectHandle filter = QPDFObjectHandle::newName("/DCTDecode");
                    if (spooled->add(image.getObjGen(), *jpeg))
                        image.replaceStreamData(spooled, filter, QPDFObjectHandle::newNull());
                    else
                        image.replaceStreamData(*jpeg, filter, QPDFObjectHandle::newNull());
                }
            }
        }
        QPDFWriter writer(*source, output.c_str());
        writer.setObjectStreamMode(qpdf_o_generate);
        writer.setCompressStreams(true);
        writer.setRecompressFlate(true);
        writer.setDecodeLevel(qpdf_dl_generalized);
        // The source's encryption, with the owner's restrictions, goes on to the smaller copy.
        if (source->isEncrypted())
            writer.copyEncryptionParameters(*source);
        writer.write();
    } catch (const BakeError&) {
        throw;
    } catch (const std::exception&) {
        std::error_code ignored;
        fs::remove(output, ignored);
        throw BakeError::document("Couldn't save the smaller PDF.");
    }
}

} // namespace KilnhouseCore::PDFStructure
