#include "Platform/CodePages.h"

#include <map>
#include <memory>
#include <unicode/ucnv.h>

#include "Platform/Scalars.h"

namespace Platform {

namespace {

struct ConverterClose {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterClose>;

// Converters are costly to open and not shareable between threads: one per page and thread.
UConverter* converter(int codePage) {
    thread_local std::map<int, Converter> open;
    auto found = open.find(codePage);
    if (found != open.end())
        return found->second.get();
    UConverter* made = nullptr;
    for (const std::string& name : {"windows-" + std::to_string(codePage), "cp" + std::to_string(codePage),
                                    "ibm-" + std::to_string(codePage)}) {
        UErrorCode status = U_ZERO_ERROR;
        made = ucnv_open(name.c_str(), &status);
        if (U_SUCCESS(status) && made)
            break;
        made = nullptr;
    }
    return open.emplace(codePage, Converter(made)).first->second.get();
}

std::string from1252(std::string_view bytes) {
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

} // namespace

std::string fromCodePage(std::string_view bytes, int codePage) {
    if (codePage == 1252 || bytes.empty())
        return from1252(bytes);
    UConverter* page = converter(codePage);
    if (!page)
        return from1252(bytes);
    ucnv_reset(page);
    std::string out(bytes.size() * 3 + 4, '\0');
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = ucnv_toAlgorithmic(UCNV_UTF8, page, out.data(), static_cast<int32_t>(out.size()),
                                              bytes.data(), static_cast<int32_t>(bytes.size()), &status);
    if (U_FAILURE(status))
        return from1252(bytes);
    out.resize(static_cast<std::size_t>(length));
    return out;
}

} // namespace Platform
