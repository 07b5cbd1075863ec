#include "KilnhouseCore/Engine/ConverterServices.h"

// Stand-ins until this subsystem is built: every conversion refuses with a plain sentence and every
// probe answers no.
namespace KilnhouseCore {

void GeoServices::convert(const SourceInfo& s, const Path&, OutputFormat f, const ConversionContext&) {
    NotYet::convert(s.url, f);
}

} // namespace KilnhouseCore
