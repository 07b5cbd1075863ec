/*
 * Lets the engine call each group of converters through an object that can be swapped at start-up.
 * Nine structs of virtual methods stand for the groups; Services returns the current object of
 * each by reference and takes ownership of a replacement through the install() overload that
 * matches its type. The methods aren't pure, so an implementation overrides just the operations it
 * handles and inherits the defaults for the rest. Conversions receive source, target and context
 * and return nothing, while probes answer from a path, an extension or the first bytes.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "KilnhouseCore/BakeRecords.h"
#include "KilnhouseCore/OutputFormat.h"
#include "KilnhouseCore/SourceInfo.h"

// What the engine asks of the converters of each subsystem. Every operation has a default that
// fails with a clear sentence (or answers "no" for a probe) until its subsystem replaces it, so the
// engine builds, runs and tests on its own. Subsystems install their implementation at start-up;
// tests install recording fakes.
namespace KilnhouseCore {

using Path = std::filesystem::path;
using Pages = std::span<const std::int64_t>;
using Targets = std::span<const Path>;
using Bytes = std::span<const std::uint8_t>;

struct DataServices {
    // install() takes a unique_ptr to the base, so the virtual destructor is needed to destroy a
    // derived implementation correctly. The same goes for the structs below.
    virtual ~DataServices() = default;
    // Any data format to any data output, through the shared data model.
    virtual void convert(const SourceInfo& source, const Path& target, OutputFormat format,
                         const ConversionContext& context);
    // Type declarations or a JSON Schema of the source's data.
    virtual void generateTypes(const SourceInfo& source, const Path& target, OutputFormat format,
                               const ConversionContext& context);
    // An entry point of its own with the same signature as convert(); overriding one leaves the
    // default of the other in place.
    virtual void localizationConvert(const SourceInfo& source, const Path& target, OutputFormat format,
                                     const ConversionContext& context);
    virtual bool isLocalization(const Path& url, std::string_view headText);
    // Returns a reference, so an override must keep the set in a member or a static; a local set
    // would be gone when the caller reads it.
    virtual const std::unordered_set<std::string>& binaryExtensions();
    virtual const std::unordered_set<std::string>& textExtensions();
};

struct ImageServices {
    virtual ~ImageServices() = default;
    // Takes one page and one target per call, unlike renderPages(), which gets spans of both.
    virtual void convert(const SourceInfo& source, std::int64_t page, const Path& target, OutputFormat format,
                         const ConversionContext& context);
    // Type identifiers the image writer can create here.
    virtual std::unordered_set<std::string> writableTypeIdentifiers();
    virtual void creative(const SourceInfo& source, const Path& target, OutputFormat format,
                          const ConversionContext& context);
    // Both arguments are views that own nothing; an override that wants to keep them after the
    // call must copy them. This applies to the other probes too.
    virtual bool isClip(Bytes head, std::string_view ext);
    // Receives the full path where isClip() gets only the extension, so an override can look at
    // the file name or read beyond the head.
    virtual bool isDiagram(const Path& url, Bytes head);
};

struct DocumentServices {
    virtual ~DocumentServices() = default;
    virtual void convert(const SourceInfo& source, const Path& target, OutputFormat format,
                         const ConversionContext& context);
    virtual void emailConvert(const SourceInfo& source, const Path& target, OutputFormat format,
                              const ConversionContext& context);
    // Returns the text instead of writing a target. Without a ConversionContext it has no job to
    // check for cancellation and no options to consult.
    virtual std::string plainText(const Path& url);
    virtual bool isMHTML(Bytes head, std::string_view ext);
    virtual bool isMOBI(Bytes head);
};

struct OfficePDFServices {
    virtual ~OfficePDFServices() = default;
    // Many sources go into one target. There is no format parameter; an override that needs the
    // format can read it from the context's options.
    virtual void combine(std::span<const SourceInfo> sources, const Path& target, const ConversionContext& context);
    virtual void searchablePDF(std::span<const SourceInfo> sources, const Path& target,
                               const ConversionContext& context);
    // The types don't tie the lengths of the two spans together, so caller and override must agree
    // on which target belongs to which page.
    virtual void renderPages(const SourceInfo& source, Pages pages, Targets targets, OutputFormat format,
                             const ConversionContext& context);
    virtual void extractText(const SourceInfo& source, const Path& target, OutputFormat format,
                             const ConversionContext& context);
    // Takes a bare path instead of a SourceInfo, and the format comes before the target, the
    // reverse of the neighbouring calls.
    virtual void officeConvert(const Path& source, OfficeEngine::Kind kind, OutputFormat format, const Path& target,
                               const ConversionContext& context);
    virtual void sheetsConvert(const SourceInfo& source, Pages sheets, Targets targets, OutputFormat format,
                               const ConversionContext& context);
    virtual void pdfTool(const SourceInfo& source, Pages pages, Targets targets, OutputFormat format,
                         const ConversionContext& context);
    virtual void recognizeText(const SourceInfo& source, const Path& target, const ConversionContext& context);
};

struct MediaServices {
    virtual ~MediaServices() = default;
    // Both inputs have the same type, so swapping them still compiles: the video comes first, the
    // subtitles second.
    virtual void addSubtitles(const SourceInfo& video, const SourceInfo& subtitles, const Path& target,
                              const ConversionContext& context);
    virtual void concatenate(std::span<const SourceInfo> sources, const Path& target,
                             const ConversionContext& context);
    virtual void slideshow(std::span<const SourceInfo> sources, const Path& target, const ConversionContext& context);
    // Audio, video and animation outputs of one source (waveforms, frames, ringtones and the like too).
    virtual void convert(const SourceInfo& source, const Path& target, OutputFormat format,
                         const ConversionContext& context);
    virtual void midi(const SourceInfo& source, const Path& target, OutputFormat format,
                      const ConversionContext& context);
    virtual void subtitleConvert(const SourceInfo& source, const Path& target, OutputFormat format,
                                 const ConversionContext& context);
};

struct RecordServices {
    virtual ~RecordServices() = default;
    // Pages is just a span of 64-bit numbers. Here they number tables, and in sheetsConvert() and
    // mailboxConvert() sheets and messages.
    virtual void convert(const SourceInfo& source, Pages tables, Targets targets, OutputFormat format,
                         const ConversionContext& context);
    // An empty optional lets an override report that it has no detail, which stays distinct from
    // an empty string.
    virtual std::optional<std::string> statsDetail(std::string_view ext, Bytes head);
    virtual std::optional<std::string> recordDetail(std::string_view ext, Bytes head);
};

struct GeoServices {
    virtual ~GeoServices() = default;
    virtual void convert(const SourceInfo& source, const Path& target, OutputFormat format,
                         const ConversionContext& context);
};

struct ModelFontServices {
    virtual ~ModelFontServices() = default;
    virtual void modelConvert(const SourceInfo& source, const Path& target, OutputFormat format,
                              const ConversionContext& context);
    virtual void fontConvert(const SourceInfo& source, const Path& target, OutputFormat format,
                             const ConversionContext& context);
    // "otf" or "ttf", from the font's outlines.
    virtual std::string fontOutputExtension(const SourceInfo& source);
    virtual bool isVRML(Bytes head, std::string_view ext);
};

struct UtilityServices {
    virtual ~UtilityServices() = default;
    virtual void archiveConvert(const SourceInfo& source, const Path& target, OutputFormat format,
                                const ConversionContext& context);
    // Source code and encodings of the file's bytes, and decoding them back.
    virtual void codeEmbed(const SourceInfo& source, const Path& target, OutputFormat format,
                           const ConversionContext& context);
    // Text transforms, web links, certificates, torrents, disk images, speech, QR codes and barcodes.
    virtual void convert(const SourceInfo& source, const Path& target, OutputFormat format,
                         const ConversionContext& context);
    virtual void mailboxConvert(const SourceInfo& source, Pages messages, Targets targets, OutputFormat format,
                                const ConversionContext& context);
    virtual bool isDFont(Bytes head, std::string_view ext);
    virtual bool isSoundFont(Bytes head);
    virtual bool isWAD(Bytes head, std::string_view ext);
    virtual bool isWARC(Bytes head);
    // Gets a line of text where the neighbouring probes get raw bytes, so the caller has to split
    // off the first line itself.
    virtual bool isHexDump(std::string_view firstLine);
    virtual bool isAppleArchive(Bytes head);
};

namespace Services {
// Fetch the reference when it is needed and don't store it: a later install() may destroy the
// object behind it.
DataServices& data();
ImageServices& image();
DocumentServices& document();
OfficePDFServices& officePDF();
MediaServices& media();
RecordServices& records();
GeoServices& geo();
ModelFontServices& modelFont();
UtilityServices& utility();

// Installed once at start-up (or by a test), before any batch runs; null restores the default.
void install(std::unique_ptr<DataServices> services);
// The overload is chosen by the pointer's type, so a bare nullptr is ambiguous. Restoring a
// default takes a typed empty pointer, such as std::unique_ptr<DataServices>{}.
void install(std::unique_ptr<ImageServices> services);
void install(std::unique_ptr<DocumentServices> services);
void install(std::unique_ptr<OfficePDFServices> services);
void install(std::unique_ptr<MediaServices> services);
void install(std::unique_ptr<RecordServices> services);
void install(std::unique_ptr<GeoServices> services);
void install(std::unique_ptr<ModelFontServices> services);
// Each call takes sole ownership of one object for one group, so a subsystem that serves several
// groups must install a separate object for each.
void install(std::unique_ptr<UtilityServices> services);
} // namespace Services

} // namespace KilnhouseCore
