/*
 * Passes the engine's calls on to the contributed readers: finding the reader for a source,
 * inspecting a file's head and converting. Arguments and results go through unchanged, and nothing
 * is stored here.
 */
#include "KilnhouseCore/Contributed/Contributed.h"
#include "KilnhouseCore/Engine/ConverterServices.h"

// What the engine asks of the contributed readers.
namespace KilnhouseCore {

const ContributedReader* ContributedServices::reader(const SourceInfo& source) {
    return Contributed::reader(source);
}
bool ContributedServices::inspect(SourceInfo& info, std::string_view ext, Bytes head) {
    return Contributed::inspect(info, ext, head);
}
bool ContributedServices::convert(const SourceInfo& source, std::span<const PlannedOutput> outputs,
                                  Targets urls, const ConversionContext& context) {
    return Contributed::convert(source, outputs, urls, context);
}

} // namespace KilnhouseCore
