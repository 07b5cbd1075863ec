/*
 * Reads text from pictures with Tesseract. lines is the core: it flattens the bitmap to RGB, runs
 * an engine kept for the thread and returns lines with boxes as fractions of the picture, measured
 * from the bottom left. The bitmap form of recognize sorts those lines into reading order and
 * joins them; the source form does this for each chosen frame, adds QR code contents and writes a
 * new text file. Callers that place text by its box can use lines directly, in the engine's order.
 */
#include "KilnhouseCore/Office/TextRecognizer.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>

#include <fcntl.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>
#include <unicode/locid.h>
#include <unistd.h>

#include "KilnhouseCore/Engine/BakeEngine.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Images/ImageConverter.h"
#include "KilnhouseCore/Utilities/QRCode.h"

namespace KilnhouseCore::TextRecognizer {
namespace {

namespace fs = std::filesystem;

fs::path tessdata() {
    // Set but empty counts as unset. SearchablePDF.cpp looks for its font by the same rule.
    if (const char* prefix = std::getenv("TESSDATA_PREFIX"); prefix && *prefix)
        return prefix;
    return "/usr/share/tesseract-ocr/5/tessdata";
}

bool installed(const std::string& language) {
    // With the error code, a folder that can't be examined counts as not installed instead of
    // throwing.
    std::error_code ignored;
    return fs::exists(tessdata() / (language + ".traineddata"), ignored);
}

// English, plus the language of the user's locale when its data is installed. The engine has no
// language detection of its own, so the locale is the best guess at the second script.
std::string languages() {
    if (!installed("eng"))
        throw BakeError::image("Text recognition needs the English language data. Install tesseract-ocr-eng, "
                               "then try again.");
    std::string result = "eng";
    // LC_ALL overrides LANG, as in POSIX; an empty value falls through to LANG.
    const char* name = std::getenv("LC_ALL");
    if (!name || !*name)
        name = std::getenv("LANG");
    if (name && *name) {
        // With "de_DE.UTF-8" the code is "deu", and the result is "eng+deu" if deu.traineddata
        // exists. English is left out here so that it isn't loaded twice, and a locale without a
        // three-letter code adds nothing.
        const std::string local = icu::Locale(name).getISO3Language();
        if (!local.empty() && local != "eng" && installed(local))
            result += "+" + local;
    }
    return result;
}

// One engine per thread and language set: loading the models costs far more than a page.
tesseract::TessBaseAPI& engine(const std::string& language) {
    // Being thread-local, the engines need no lock, but each thread loads its own models and keeps
    // them until it ends.
    thread_local std::map<std::string, std::unique_ptr<tesseract::TessBaseAPI>> engines;
    // This creates an empty slot for a new language set. If loading throws, the slot stays empty
    // and the next call tries again, since the engine is moved in only after Init succeeds.
    std::unique_ptr<tesseract::TessBaseAPI>& api = engines[language];
    if (!api) {
        auto made = std::make_unique<tesseract::TessBaseAPI>();
        if (made->Init(tessdata().c_str(), language.c_str(), tesseract::OEM_LSTM_ONLY) != 0)
            throw BakeError::image("Text recognition couldn't load its language data.");
        // Sends the engine's diagnostic messages nowhere instead of to standard error.
        made->SetVariable("debug_file", "/dev/null");
        api = std::move(made);
    }
    return *api;
}

// Tesseract calls this during recognition with the pointer stored in cancel_this; returning true
// stops the work. A null job can't be cancelled.
bool cancelRecognition(void* job, int) {
    return job && static_cast<const BakeJob*>(job)->isCancelled();
}

// The stable sort the reading-order test needs: it is not a strict weak ordering (bands chain), so
// std::sort would be undefined; a merge sort only ever asks "does b come before a" and stays stable.
template <typename Less> void mergeSort(std::vector<Line>& items, Less less) {
    std::vector<Line> buffer(items.size());
    // Merges sorted runs of 1, 2, 4 and so on. With five items the passes use widths 1, 2 and 4,
    // and the clamped bounds let the odd item at the end pass through as a run of its own.
    for (std::size_t width = 1; width < items.size(); width *= 2) {
        for (std::size_t start = 0; start < items.size(); start += 2 * width) {
            const std::size_t middle = std::min(start + width, items.size());
            const std::size_t end = std::min(start + 2 * width, items.size());
            std::size_t a = start;
            std::size_t b = middle;
            std::size_t out = start;
            // The right-hand item goes first only when it is strictly less, so ties keep their
            // order.
            while (a < middle && b < end)
                buffer[out++] = less(items[b], items[a]) ? std::move(items[b++]) : std::move(items[a++]);
            while (a < middle)
                buffer[out++] = std::move(items[a++]);
            while (b < end)
                buffer[out++] = std::move(items[b++]);
        }
        // The merged pass becomes the input of the next one; the moved-from strings left in the
        // buffer are overwritten there.
        items.swap(buffer);
    }
}

std::vector<std::uint8_t> rgbSamples(const Platform::Bitmap& picture) {
    const std::vector<std::uint8_t> rgba = picture.rgba();
    std::vector<std::uint8_t> rgb(rgba.size() / 4 * 3);
    for (std::size_t i = 0, o = 0; i + 3 < rgba.size(); i += 4, o += 3) {
        // Transparent pixels over white, as a viewer shows them.
        const unsigned alpha = rgba[i + 3];
        // Blends each channel with white by alpha: a black sample at alpha 128 becomes 255 × 127 /
        // 255 = 127.
        for (int c = 0; c < 3; ++c)
            rgb[o + c] = static_cast<std::uint8_t>((rgba[i + c] * alpha + 255 * (255 - alpha)) / 255);
    }
    return rgb;
}

} // namespace

std::vector<Line> lines(const Platform::Bitmap& picture, const BakeJob* job) {
    const int width = picture.width();
    const int height = picture.height();
    // Returns before the models are loaded and keeps the divisions by width and height below
    // valid.
    if (width < 1 || height < 1)
        return {};
    const std::vector<std::uint8_t> rgb = rgbSamples(picture);
    tesseract::TessBaseAPI& api = engine(languages());
    // Three bytes per pixel and rows without padding, just as rgbSamples packs them.
    api.SetImage(rgb.data(), width, height, 3, width * 3);
    // Raw samples carry no resolution, so a fixed value is given whatever the picture's real
    // density.
    api.SetSourceResolution(300);
    tesseract::ETEXT_DESC monitor;
    monitor.cancel = cancelRecognition;
    // The field is a plain void pointer, so const is cast away; cancelRecognition only reads the
    // job.
    monitor.cancel_this = const_cast<BakeJob*>(job);
    const int failed = api.Recognize(&monitor);
    // Checked before the result code, so that a cancelled run is reported as such and doesn't pass
    // for a picture without text. Clear drops this picture's results but keeps the loaded models
    // for the next one.
    if (job && job->isCancelled()) {
        api.Clear();
        throw BakeError::cancelled();
    }
    std::vector<Line> found;
    if (failed != 0) {
        api.Clear();
        return found;
    }
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (it) {
        do {
            // The engine returns an array that the caller must delete, hence the array form of
            // unique_ptr.
            const std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
            int left = 0, top = 0, right = 0, bottom = 0;
            // In a do-while loop, continue jumps to the condition, so the iterator still moves on.
            if (!text || !it->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom))
                continue;
            std::string line(text.get());
            while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
                line.pop_back();
            if (line.empty())
                continue;
            // Pixel rows count downwards but y counts up from the bottom edge. In a picture 1000
            // pixels high, a line from row 100 to 150 gets y = 1 - 0.15 = 0.85 and height 0.05.
            found.push_back({std::move(line), static_cast<double>(left) / width,
                             1.0 - static_cast<double>(bottom) / height, static_cast<double>(right - left) / width,
                             static_cast<double>(bottom - top) / height});
        } while (it->Next(tesseract::RIL_TEXTLINE));
    }
    api.Clear();
    return found;
}

void readingOrder(std::vector<Line>& items) {
    mergeSort(items, [](const Line& a, const Line& b) {
        const double ya = a.y + a.height / 2;
        const double yb = b.y + b.height / 2;
        // Lines whose centres lie within 0.01 of the picture's height count as one row and go left
        // to right; otherwise the higher one comes first. Centres at 0.900, 0.893 and 0.886 show
        // the chaining: each neighbour ties, yet the first and last don't.
        if (std::abs(ya - yb) > 0.01)
            return ya > yb;
        return a.x < b.x;
    });
}

std::string recognize(const Platform::Bitmap& picture, const BakeJob* job) {
    std::vector<Line> found = lines(picture, job);
    readingOrder(found);
    std::string text;
    for (const Line& line : found) {
        if (!text.empty())
            text += '\n';
        text += line.text;
    }
    return text;
}

void recognize(const SourceInfo& source, const std::filesystem::path& output, const ConversionContext& context) {
    // A source with fewer than two pages uses frame 1 and ignores the page range.
    const std::vector<std::int64_t> frames =
        source.pageCount < 2 ? std::vector<std::int64_t>{1}
                             : BakeEngine::pageNumbers(context.options.pageRange, source.pageCount);
    std::vector<std::string> blocks;
    for (const std::int64_t n : frames) {
        if (context.job && context.job->isCancelled())
            throw BakeError::cancelled();
        const Platform::Bitmap picture = ImageConverter::decode(source, std::nullopt, n - 1, context.job);
        blocks.push_back(recognize(picture, context.job.get()));
        // Codes follow the text of their own frame, and a picture holding only a QR code still
        // gives a result.
        for (const std::string& payload : QRCode::payloads(picture))
            blocks.push_back("QR: " + payload);
    }
    std::string text;
    for (const std::string& block : blocks) {
        // Frames without text are skipped so that they leave no extra blank lines between blocks.
        if (block.empty())
            continue;
        if (!text.empty())
            text += "\n\n";
        text += block;
    }
    if (text.empty())
        throw BakeError::image("No text was found in " + source.url.filename().string() + ".");
    text += '\n';
    // Never over an existing file.
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // O_EXCL makes open fail when the file exists, which surfaces here as an error carrying the
    // output path.
    if (fd < 0)
        throw std::filesystem::filesystem_error("Couldn't write the text", output,
                                                std::error_code(errno, std::generic_category()));
    std::size_t written = 0;
    // write may take fewer bytes than asked, so the loop goes on from where it stopped.
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n <= 0) {
            // Saved first because close can change errno.
            const int error = errno;
            ::close(fd);
            throw std::filesystem::filesystem_error("Couldn't write the text", output,
                                                    std::error_code(error, std::generic_category()));
        }
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

} // namespace KilnhouseCore::TextRecognizer
