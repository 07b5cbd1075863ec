/*
 * Loads a PDF through poppler into a document the caller owns, and measures a page as it appears
 * once its rotation is applied.
 */
#include "KilnhouseCore/Office/PDFDocuments.h"

#include <string>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

namespace KilnhouseCore::PDFDocuments {
namespace {

void ignoreMessage(const std::string&, void*) {}

} // namespace

std::unique_ptr<poppler::document> open(const std::filesystem::path& path) {
    // The static's initialiser runs once, before the first load, so poppler's messages are already
    // dropped while that file is parsed.
    static const bool quiet = (poppler::set_debug_error_function(ignoreMessage, nullptr), true);
    (void)quiet;
    std::unique_ptr<poppler::document> document(poppler::document::load_from_file(path.string()));
    if (!document)
        return nullptr;
    // The lock state is asked again after unlocking, so the result of `unlock` itself isn't used.
    if (document->is_locked() && (document->unlock("", ""), document->is_locked()))
        return nullptr;
    return document;
}

Box uprightBox(const poppler::page& page) {
    const poppler::rectf crop = page.page_rect(poppler::crop_box);
    const auto turned = page.orientation();
    // The crop box ignores rotation: 612 by 792 turned sideways becomes 792 by 612.
    if (turned == poppler::page::landscape || turned == poppler::page::seascape)
        return {crop.height(), crop.width()};
    return {crop.width(), crop.height()};
}

} // namespace KilnhouseCore::PDFDocuments
