/*
 * Passes each service call on to the converter or detector that does the work, and keeps no state
 * of its own. Two calls choose where to go: convert looks at the source's family first and the
 * wanted format second, while fromText looks at the format alone. Nothing is caught here, so an
 * exception from a converter reaches the caller unchanged.
 */
#include "KilnhouseCore/Engine/ConverterServices.h"
#include "KilnhouseCore/Utilities/Certificate.h"
#include "KilnhouseCore/Utilities/CodeEmbed.h"
#include "KilnhouseCore/Utilities/Notebook.h"
#include "KilnhouseCore/Utilities/QRCode.h"
#include "KilnhouseCore/Utilities/Shortcut.h"
#include "KilnhouseCore/Utilities/Speech.h"
#include "KilnhouseCore/Documents/SyntaxHighlighter.h"
#include "KilnhouseCore/Utilities/TextTransforms.h"

#include "KilnhouseCore/Archives/ArchiveConverter.h"
#include "KilnhouseCore/Archives/Banks.h"
#include "KilnhouseCore/Archives/CompressedStreams.h"
#include "KilnhouseCore/Archives/DiskImages.h"
#include "KilnhouseCore/Archives/GameAndWebArchives.h"
#include "KilnhouseCore/Archives/Torrent.h"
#include "KilnhouseCore/Utilities/Mailbox.h"

// Archives, disk images, torrents, mailboxes, notebooks, certificates, embeddings, text transforms and
// links, each handed to its converter.
namespace KilnhouseCore {

namespace {

// Notebooks, certificates and the text transforms; false for the sources of other converters.
bool convertTextLike(const SourceInfo& s, const Path& t, OutputFormat f, const ConversionContext& c) {
    // The family is tested before the format, so a notebook wanted as braille goes to the notebook
    // converter and never reaches the text transforms below.
    if (s.family == FileFamily::notebook) {
        Notebook::convert(s, t, f, c);
        return true;
    }
    if (s.family == FileFamily::certificate) {
        Certificate::convert(s, t, f);
        return true;
    }
    using F = OutputFormat;
    // From here the format decides, whatever the source's family is. Torrents and disk images
    // don't get this far, because convert takes them first.
    if (f == F::morse || f == F::braille || f == F::utf16Text || f == F::big5Text || f == F::gb18030Text ||
        f == F::shiftJISText) {
        TextTransforms::convert(s, t, f);
        return true;
    }
    // False means that nothing was written, and convert then goes on to its last resort.
    return false;
}

} // namespace

void UtilityServices::archiveConvert(const SourceInfo& s, const Path& t, OutputFormat f,
                                     const ConversionContext& c) {
    ArchiveConverter::convert(s, t, f, c);
}
void UtilityServices::codeEmbed(const SourceInfo& s, const Path& t, OutputFormat f,
                                const ConversionContext&) {
    CodeEmbed::convert(s, t, f);
}
void UtilityServices::convert(const SourceInfo& s, const Path& t, OutputFormat f,
                              const ConversionContext& c) {
    if (s.family == FileFamily::torrent)
        return Torrent::convert(s, t, f, c);
    if (s.family == FileFamily::diskImage)
        return DiskImages::convert(s, t, f, c);
    // This comes after the torrent and disk image tests, so a torrent wanted as Morse code is
    // still handled by Torrent.
    if (convertTextLike(s, t, f, c))
        return;
    // Reached when neither the family nor the format found a converter. A new family or format
    // needs its branch above this line.
    NotYet::convert(s.url, f);
}
void UtilityServices::fromText(const std::string& text, const std::string& title, const Path& t,
                               OutputFormat f, const ConversionContext& c) {
    // The two picture codes are tested by exact format before the audio test by category. The last
    // branch takes whatever is left, so a format without a branch here ends up in Shortcut::write,
    // which is also the one callee that gets the title.
    if (f == OutputFormat::barcode)
        TextTransforms::barcode(text, f, t, c);
    else if (f == OutputFormat::qrCode)
        QRCode::make(text, f, t, c);
    else if (f.category() == OutputFormat::Category::audio)
        Speech::speak(text, t, f, c);
    else
        Shortcut::write(text, title, f, t);
}
void UtilityServices::mailboxConvert(const SourceInfo& s, Pages m, Targets t, OutputFormat f,
                                     const ConversionContext& c) {
    Mailbox::convert(s, m, t, f, c);
}
std::optional<std::string> UtilityServices::shortcutLink(const Path& path) {
    return Shortcut::link(path);
}

bool UtilityServices::isHexDump(std::string_view text) {
    return CodeEmbed::isHexDump(text);
}
std::optional<std::string> UtilityServices::decodedExtension(const Path& path) {
    return CodeEmbed::decodedExtension(path);
}
std::size_t UtilityServices::messageCount(const Path& path) {
    return Mailbox::messageCount(path);
}
// The extension is looked up exactly as given; no case change or dot removal happens here.
bool UtilityServices::isCodeExtension(const std::string& ext) {
    return SyntaxHighlighter::codeExtensions().contains(ext);
}
bool UtilityServices::isWAD(Bytes head, std::string_view ext) {
    return GameAndWebArchives::isWAD(head, ext);
}
bool UtilityServices::isWARC(Bytes head) {
    return GameAndWebArchives::isWARC(head);
}
bool UtilityServices::isAppleArchive(Bytes head) {
    return CompressedStreams::isAppleArchive(head);
}
bool UtilityServices::isSoundFont(Bytes head) {
    return Banks::isSoundFont(head);
}
bool UtilityServices::isDFont(Bytes head, std::string_view ext) {
    return Banks::isDFont(head, ext);
}
std::vector<std::vector<std::uint8_t>> UtilityServices::dfontFaces(const Path& path) {
    return Banks::dfontFaces(path);
}

} // namespace KilnhouseCore
