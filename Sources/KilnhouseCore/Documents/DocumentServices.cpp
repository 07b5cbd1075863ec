#include "KilnhouseCore/Documents/DocumentConverter.h"
#include "KilnhouseCore/Documents/Email.h"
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
std::string DocumentServices::plainText(const Path& url) {
    return DocumentConverter::plainText(url);
}

} // namespace KilnhouseCore
