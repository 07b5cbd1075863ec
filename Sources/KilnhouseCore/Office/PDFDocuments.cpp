#include "KilnhouseCore/Office/PDFDocuments.h"

// qpdf's own smart pointers give way to std::shared_ptr.
#define POINTERHOLDER_TRANSITION 4

#include <string>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
// qpdf 11.3's JSON.hh holds a vector of its own incomplete class, which clang refuses in C++20
// (libstdc++'s constexpr vector destructor); the clang (fuzz) build leaves qpdf's parts out.
#if !defined(__clang__)
#include <qpdf/ClosedFileInputSource.hh>
#include <qpdf/QPDF.hh>
#endif

namespace KilnhouseCore::PDFDocuments {
namespace {

void ignoreMessage(const std::string&, void*) {}

} // namespace

std::unique_ptr<poppler::document> open(const std::filesystem::path& url) {
    static const bool quiet = (poppler::set_debug_error_function(ignoreMessage, nullptr), true);
    (void)quiet;
    std::unique_ptr<poppler::document> document(poppler::document::load_from_file(url.string()));
    if (!document)
        return nullptr;
    if (document->is_locked() && (document->unlock("", ""), document->is_locked()))
        return nullptr;
    return document;
}

#if !defined(__clang__)
std::unique_ptr<QPDF> openStructure(const std::filesystem::path& url,
                                    std::shared_ptr<ClosedFileInputSource>* held) {
    auto input = std::make_shared<ClosedFileInputSource>(url.c_str());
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
#else
std::unique_ptr<QPDF> openStructure(const std::filesystem::path&, std::shared_ptr<ClosedFileInputSource>*) {
    return nullptr;
}
#endif


Box uprightBox(const poppler::page& page) {
    const poppler::rectf crop = page.page_rect(poppler::crop_box);
    const auto turned = page.orientation();
    if (turned == poppler::page::landscape || turned == poppler::page::seascape)
        return {crop.height(), crop.width()};
    return {crop.width(), crop.height()};
}

} // namespace KilnhouseCore::PDFDocuments
