#include "KilnhouseCore/Documents/DocumentConverter.h"
#include "KilnhouseCore/Engine/ConverterServices.h"

// Stand-ins until this subsystem is built: every conversion refuses with a plain sentence. Text loading
// is real.
namespace KilnhouseCore {

void DocumentServices::convert(const SourceInfo& s, const Path&, OutputFormat f, const ConversionContext&) {
    NotYet::convert(s.url, f);
}
void DocumentServices::emailConvert(const SourceInfo& s, const Path&, OutputFormat f,
                                    const ConversionContext&) {
    NotYet::convert(s.url, f);
}
std::string DocumentServices::plainText(const Path& url) {
    return DocumentConverter::plainText(url);
}

} // namespace KilnhouseCore
