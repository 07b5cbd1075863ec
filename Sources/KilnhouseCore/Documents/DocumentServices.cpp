/*
 * Forwards the engine's document and e-mail requests to the converters that do the work, keeping
 * no state of its own. Arguments pass through as given and errors thrown below reach the engine as
 * they are. The checks on a file's kind need only its first bytes, for some together with its
 * extension.
 */
#include "KilnhouseCore/Documents/DocumentConverter.h"
#include "KilnhouseCore/Documents/Email.h"
#include "KilnhouseCore/Documents/MHTML.h"
#include "KilnhouseCore/Documents/MOBIReader.h"
#include "KilnhouseCore/Documents/OtherTextDocuments.h"
#include "KilnhouseCore/Engine/ConverterServices.h"

// The engine's way into the document hub and the e-mail converter.
namespace KilnhouseCore {

void DocumentServices::convert(const SourceInfo& s, const Path& target, OutputFormat f,
                               const ConversionContext& c) {
    DocumentConverter::convert(s, target, f, c);
}
void DocumentServices::emailConvert(const SourceInfo& s, const Path& target, OutputFormat f,
                                    const ConversionContext& c) {
    Email::convert(s, target, f, c);
}
std::string DocumentServices::plainText(const Path& path) {
    return DocumentConverter::plainText(path);
}
void DocumentServices::printHTML(std::string_view html, const Path& base, const Path& target, bool tablePage) {
    DocumentConverter::printHTML(html, base, target, tablePage);
}

bool DocumentServices::isMHTML(Bytes head, std::string_view ext) {
    return MHTML::isMHTML(head, ext);
}
bool DocumentServices::isMOBI(Bytes head) {
    return MOBIReader::isMOBI(head);
}
bool DocumentServices::isManualPage(std::string_view ext, Bytes head) {
    // Both must hold: the extension is cheap and tested first, but other files can end the same
    // way, so the bytes have to agree.
    return MoreDocuments::manSections().contains(std::string(ext)) && MoreDocuments::isManual(head);
}

} // namespace KilnhouseCore
