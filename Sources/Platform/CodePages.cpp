/*
 * Turns bytes of unknown or numbered encoding into UTF-8, with ICU doing the conversions.
 * detectedText tries a byte order mark, then valid UTF-8, then ICU's guess; fromCodePage uses a
 * converter cached for the thread. Both fall back to from1252, which has a result for every byte,
 * so neither needs to report a failure.
 */
#include "Platform/CodePages.h"

#include <map>
#include <memory>
#include <optional>
#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>

#include "Platform/Scalars.h"
#include "Platform/UTF8.h"

namespace Platform {

namespace {

// ICU counts in 32 bits; a text of more than this many bytes is read as Windows-1252.
constexpr std::size_t maxDetectedBytes = 256 * 1024 * 1024;

struct ConverterClose {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterClose>;

// Converters are costly to open and not shareable between threads: one per page and thread.
UConverter* converter(int codePage) {
    // The map owns the converters and closes them when the thread ends; callers only borrow the
    // pointer.
    thread_local std::map<int, Converter> open;
    auto found = open.find(codePage);
    if (found != open.end())
        return found->second.get();
    UConverter* made = nullptr;
    // ICU knows pages under differing names, so 437 is tried as "windows-437", "cp437" and
    // "ibm-437" until one opens.
    for (const std::string& name : {"windows-" + std::to_string(codePage), "cp" + std::to_string(codePage),
                                    "ibm-" + std::to_string(codePage)}) {
        UErrorCode status = U_ZERO_ERROR;
        made = ucnv_open(name.c_str(), &status);
        if (U_SUCCESS(status) && made)
            break;
        made = nullptr;
    }
    // A null result is stored too, so an unknown page isn't looked up again on this thread.
    return open.emplace(codePage, Converter(made)).first->second.get();
}

std::string from1252(std::string_view bytes) {
    // Windows-1252 differs from Latin-1 only in 0x80 to 0x9F: 0x80 becomes U+20AC, while 0xE9
    // stays U+00E9. The five unassigned bytes become U+FFFD.
    static constexpr char16_t high[32] = {0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                          0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD,
                                          0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                          0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        appendUTF8(out, byte >= 0x80 && byte < 0xA0 ? high[byte - 0x80] : byte);
    }
    return out;
}

// The bytes in a charset ICU names, as UTF-8; none when ICU has no converter for it or the text is
// too long for its 32-bit lengths.
std::optional<std::string> fromCharset(std::string_view bytes, const char* charset) {
    // At this limit the output buffer is 1,073,741,828 bytes, which still fits ICU's signed 32-bit
    // length.
    if (bytes.size() > maxDetectedBytes)
        return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    const Converter source(ucnv_open(charset, &status));
    if (U_FAILURE(status) || !source)
        return std::nullopt;
    // Four UTF-8 bytes at most for every source byte.
    std::string out(bytes.size() * 4 + 4, '\0');
    const int32_t length = ucnv_toAlgorithmic(UCNV_UTF8, source.get(), out.data(), static_cast<int32_t>(out.size()),
                                              bytes.data(), static_cast<int32_t>(bytes.size()), &status);
    if (U_FAILURE(status))
        return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
}

struct DetectorClose {
    void operator()(UCharsetDetector* detector) const { ucsdet_close(detector); }
};

} // namespace

std::string detectedText(std::string_view bytes) {
    // A UTF-8 mark is dropped for good; a UTF-16 mark is left out only for its conversion, so if
    // that fails the later steps see all the bytes.
    if (bytes.starts_with("\xEF\xBB\xBF"))
        bytes.remove_prefix(3);
    else if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF"))
        if (auto text = fromCharset(bytes.substr(2), bytes[0] == '\xFF' ? "UTF-16LE" : "UTF-16BE"))
            return std::move(*text);
    // Tested before detection, so that valid UTF-8, plain ASCII included, never depends on a
    // statistical guess.
    if (isValidUTF8(bytes))
        return std::string(bytes);
    if (bytes.size() <= maxDetectedBytes) {
        UErrorCode status = U_ZERO_ERROR;
        const std::unique_ptr<UCharsetDetector, DetectorClose> detector(ucsdet_open(&status));
        if (U_SUCCESS(status))
            ucsdet_setText(detector.get(), bytes.data(), static_cast<int32_t>(bytes.size()), &status);
        // The match and its name belong to the detector, which therefore has to live until the
        // conversion is done.
        const UCharsetMatch* match = U_SUCCESS(status) ? ucsdet_detect(detector.get(), &status) : nullptr;
        const char* name = match && U_SUCCESS(status) ? ucsdet_getName(match, &status) : nullptr;
        if (name && U_SUCCESS(status))
            if (auto text = fromCharset(bytes, name))
                return std::move(*text);
    }
    return from1252(bytes);
}

std::string fromCodePage(std::string_view bytes, int codePage) {
    if (codePage == 1252 || bytes.empty())
        return from1252(bytes);
    UConverter* page = converter(codePage);
    if (!page)
        return from1252(bytes);
    // The converter is reused between calls, so state from an earlier text, such as half a
    // double-byte character, must not carry over.
    ucnv_reset(page);
    std::string out(bytes.size() * 3 + 4, '\0');
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = ucnv_toAlgorithmic(UCNV_UTF8, page, out.data(), static_cast<int32_t>(out.size()),
                                              bytes.data(), static_cast<int32_t>(bytes.size()), &status);
    // A buffer that proves too small counts as a failure as well; the whole text is then read
    // again as Windows-1252, with no partial result kept.
    if (U_FAILURE(status))
        return from1252(bytes);
    out.resize(static_cast<std::size_t>(length));
    return out;
}

} // namespace Platform
