#include "KilnhouseCore/Engine/ConverterServices.h"

#include "KilnhouseCore/Archives/ArchiveConverter.h"
#include "KilnhouseCore/Archives/DiskImages.h"
#include "KilnhouseCore/Archives/Torrent.h"
#include "KilnhouseCore/Utilities/Mailbox.h"

// Stand-ins until this subsystem is built: every conversion refuses with a plain sentence and every
// probe answers no.
namespace KilnhouseCore {

void UtilityServices::archiveConvert(const SourceInfo& s, const Path& t, OutputFormat f,
                                     const ConversionContext& c) {
    ArchiveConverter::convert(s, t, f, c);
}
void UtilityServices::codeEmbed(const SourceInfo& s, const Path&, OutputFormat f, const ConversionContext&) {
    NotYet::convert(s.url, f);
}
void UtilityServices::convert(const SourceInfo& s, const Path& t, OutputFormat f, const ConversionContext& c) {
    if (s.family == FileFamily::torrent)
        return Torrent::convert(s, t, f, c);
    if (s.family == FileFamily::diskImage)
        return DiskImages::convert(s, t, f, c);
    NotYet::convert(s.url, f);
}
void UtilityServices::fromText(const std::string&, const std::string& title, const Path&, OutputFormat f,
                               const ConversionContext&) {
    NotYet::convert(title, f);
}
void UtilityServices::mailboxConvert(const SourceInfo& s, Pages m, Targets t, OutputFormat f,
                                     const ConversionContext& c) {
    Mailbox::convert(s, m, t, f, c);
}
std::optional<std::string> UtilityServices::shortcutLink(const Path&) {
    return std::nullopt;
}

} // namespace KilnhouseCore
