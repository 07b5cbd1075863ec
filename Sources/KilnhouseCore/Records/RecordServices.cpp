#include "KilnhouseCore/Engine/ConverterServices.h"

// Stand-ins until this subsystem is built: every conversion refuses with a plain sentence and every
// probe answers no.
namespace KilnhouseCore {

void RecordServices::convert(const SourceInfo& s, Pages, Targets, OutputFormat f, const ConversionContext&) {
    NotYet::convert(s.url, f);
}
std::optional<std::string> RecordServices::statsDetail(std::string_view, Bytes) {
    return std::nullopt;
}
std::optional<std::string> RecordServices::recordDetail(std::string_view, Bytes) {
    return std::nullopt;
}

} // namespace KilnhouseCore
