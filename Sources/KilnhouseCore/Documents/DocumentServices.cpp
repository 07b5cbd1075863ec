#include "KilnhouseCore/Documents/DocumentConverter.h"
#include "KilnhouseCore/Engine/ConverterServices.h"

// The engine's way into the document hub. E-mail isn't built yet.
namespace KilnhouseCore {

void DocumentServices::convert(const SourceInfo& s, const Path& target, OutputFormat f,
                               const ConversionContext& c) {
    DocumentConverter::convert(s, target, f, c);
}
void DocumentServices::emailConvert(const SourceInfo& s, const Path&, OutputFormat f,
                                    const ConversionContext&) {
    NotYet::convert(s.url, f);
}
std::string DocumentServices::plainText(const Path& url) {
    return DocumentConverter::plainText(url);
}

} // namespace KilnhouseCore
