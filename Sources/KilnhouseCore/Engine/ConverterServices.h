#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "KilnhouseCore/Engine/BakeRecords.h"
#include "KilnhouseCore/Engine/DocumentKinds.h"
#include "KilnhouseCore/Engine/OutputFormat.h"
#include "KilnhouseCore/Engine/SourceInfo.h"

// What the engine asks of the converters of each subsystem. Every operation has a default, written in
// its subsystem's folder, that does the work or fails with a clear sentence (or answers "no" for a
// probe) until the subsystem is built, so the engine builds, runs and tests on its own. Tests install
// recording fakes.
namespace KilnhouseCore {

using Path = std::filesystem::path;
using Pages = std::span<const std::int64_t>;
using Targets = std::span<const Path>;
using Bytes = std::span<const std::uint8_t>;

// The data hub's value, only passed through here: Data sits above the engine.
class DataValue;
// What the header of a raster picture says, where the image library doesn't open it.
struct PictureHeader {
    std::string typeIdentifier; // "com.microsoft.ico"
    std::string extension;      // preferred, upper case: "ICO"
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t images = 1;
};

// What ffprobe says about a media file.
struct MediaDetails {
    double duration = 0;
    bool hasAudio = false;
    bool hasVideo = false; // cover pictures don't count
    std::int64_t width = 0;
    std::int64_t height = 0;
    double frameRate = 0;
    std::optional<std::string> videoCodec;
    std::optional<std::string> audioCodec;
    bool hasSubtitles = false;
    std::optional<std::string> demuxer; // FFmpeg's reader for the file, for "-f"
};

struct DataServices {
    virtual ~DataServices() = default;
    // Any data format to any data output, through the shared data model.
    virtual void convert(const SourceInfo& source, const Path& target, OutputFormat format,
                         const ConversionContext& context);
    // Type declarations or a JSON Schema of the source's data.
    virtual void generateTypes(const SourceInfo& source, const Path& target, OutputFormat format,
                               const ConversionContext& context);
    virtual void localizationConvert(const SourceInfo& source, const Path& target, OutputFormat format,
                                     const ConversionContext& context);
    virtual bool isLocalization(const Path& path, std::string_view headText);
    // Extensions read as binary structured data (CBOR, BSON, MessagePack).
    virtual bool isBinaryDataExtension(const std::string& ext);
    // Extensions read as record-style text data (properties, registry exports, HAR).
    virtual bool isTextDataExtension(const std::string& ext);
};

struct ImageServices {
    virtual ~ImageServices() = default;
    virtual void convert(const SourceInfo& source, std::int64_t page, const Path& target, OutputFormat format,
                         const ConversionContext& context);
    // Type identifiers the image writer can create here.
    virtual std::unordered_set<std::string> writableTypeIdentifiers();
    // SVG wrapping, code pictures, app icon sets, favicon packs, ASCII art, font specimens and
    // layers (a Photoshop image's for family image, else those of a layered artwork).
    virtual void creative(const SourceInfo& source, const Path& target, OutputFormat format,
                          const ConversionContext& context);
    // The preview inside an EPS or Clip Studio file, written into the folder; returns its URL.
    virtual Path designPreview(const Path& path, const Path& folder);
    // The picture embedded in a design file, written into the folder; returns its URL.
    virtual Path embeddedPicture(const Path& path, const Path& folder);
    virtual bool isDiagram(const Path& path, Bytes head);
    // The drawn size of a diagram; throws when it can't be drawn.
    virtual std::pair<std::int64_t, std::int64_t> diagramSize(const Path& path);
    // The diagram drawn as SVG text; throws when it can't be drawn.
    virtual std::string diagramSVG(const Path& path);
    // A Clip Studio file, which holds a preview picture.
    virtual bool isClip(Bytes head, std::string_view ext);
    // The problem of an EPS file named `name` that has no preview to take.
    virtual std::string noPreview(const std::string& name);
    // What the header of a raster picture the image library doesn't open says; none for anything else.
    virtual std::optional<PictureHeader> pictureHeader(const Path& path, Bytes head, std::string_view ext);
    // The frame count an animated PNG declares; none for a still PNG or anything else.
    virtual std::optional<std::int64_t> pngAnimationFrames(const Path& path);
};

struct DocumentServices {
    virtual ~DocumentServices() = default;
    virtual void convert(const SourceInfo& source, const Path& target, OutputFormat format,
                         const ConversionContext& context);
    virtual void emailConvert(const SourceInfo& source, const Path& target, OutputFormat format,
                              const ConversionContext& context);
    virtual std::string plainText(const Path& path);
    // The HTML page imported (file references confined to `base`) and printed as a new PDF at `target`.
    virtual void printHTML(std::string_view html, const Path& base, const Path& target, bool tablePage);
    virtual bool isMHTML(Bytes head, std::string_view ext);
    virtual bool isMOBI(Bytes head);
    // A manual page under a section's extension ("1" to "9", "3p"...), by its leading bytes.
    virtual bool isManualPage(std::string_view ext, Bytes head);
};

struct OfficePDFServices {
    virtual ~OfficePDFServices() = default;
    virtual void combine(std::span<const SourceInfo> sources, const Path& target, const ConversionContext& context);
    virtual void searchablePDF(std::span<const SourceInfo> sources, const Path& target,
                               const ConversionContext& context);
    virtual void renderPages(const SourceInfo& source, Pages pages, Targets targets, OutputFormat format,
                             const ConversionContext& context);
    virtual void extractText(const SourceInfo& source, const Path& target, OutputFormat format,
                             const ConversionContext& context);
    virtual void officeConvert(const Path& source, OfficeEngine::Kind kind, OutputFormat format, const Path& target,
                               const ConversionContext& context);
    // Whether the office suite's program runs on this machine; asked afresh on every call.
    virtual bool officeAvailable();
    // A PDF opened by the office suite and saved as an office document.
    virtual void officeConvertPDF(const Path& source, OutputFormat format, const Path& target,
                                  const ConversionContext& context);
    // Whether the suite exports a document of the kind to the format (a drawing to png too).
    virtual bool officeExports(OutputFormat format, OfficeEngine::Kind kind);
    // The formats the suite exports a kind to, in a fixed order; never holds png.
    virtual std::vector<OutputFormat> officeRoutes(OfficeEngine::Kind kind);
    // The text of a PowerPoint deck written as a document titled `title`.
    virtual void slidesText(const Path& deck, const Path& target, OutputFormat format,
                            const std::string& title, const ConversionContext& context);
    // The number of slides of a PowerPoint or OpenDocument presentation, read from its package; none
    // for other extensions or an unreadable package.
    virtual std::optional<std::int64_t> slideCount(const Path& deck);
    virtual bool iWorkInstalled(IWorkBridge::App app);
    virtual void iWorkConvert(const Path& source, IWorkBridge::App app, OutputFormat format,
                              const Path& target, const ConversionContext& context);
    // The design or 3D application that makes a file with this extension (lower case) and these
    // leading bytes (or, for a folder, this shape), when the desktop can preview it; none otherwise.
    virtual std::optional<std::string> previewApp(std::string_view ext, Bytes head, bool isDirectory);
    // Whether files with this extension (lower case) are ones previewApp may name.
    virtual bool previewExtension(std::string_view ext);
    // The desktop's preview of a document, as a PNG whose longer side is `size`.
    virtual void previewRender(const Path& source, const Path& target, std::int64_t size, BakeJob* job);
    // The names of an Excel workbook's sheets in workbook order; empty when it can't be read.
    virtual std::vector<std::string> sheetNames(const Path& workbook);
    virtual void sheetsConvert(const SourceInfo& source, Pages sheets, Targets targets, OutputFormat format,
                               const ConversionContext& context);
    // Comic books to PDF (format pdf), PDFs to comic books, smaller PDFs, and the chosen pages as
    // PDFs (splitPDF) or SVG files (svg), one target per page.
    virtual void pdfTool(const SourceInfo& source, Pages pages, Targets targets, OutputFormat format,
                         const ConversionContext& context);
    virtual void recognizeText(const SourceInfo& source, const Path& target, const ConversionContext& context);
    // The data hub's table as a one-sheet workbook created at `target`.
    virtual void writeWorkbook(const std::vector<std::string>& header, const std::vector<std::vector<DataValue>>& rows,
                               const Path& target, BakeJob* job);
};

struct MediaServices {
    virtual ~MediaServices() = default;
    virtual void addSubtitles(const SourceInfo& video, const SourceInfo& subtitles, const Path& target,
                              const ConversionContext& context);
    virtual void concatenate(std::span<const SourceInfo> sources, const Path& target,
                             const ConversionContext& context);
    virtual void slideshow(std::span<const SourceInfo> sources, const Path& target, const ConversionContext& context);
    // Audio, video and animation outputs of one source (waveforms, frames, ringtones, animated PNGs,
    // subtitles taken from a video and metadata reports too).
    virtual void convert(const SourceInfo& source, const Path& target, OutputFormat format,
                         const ConversionContext& context);
    virtual void midi(const SourceInfo& source, const Path& target, OutputFormat format,
                      const ConversionContext& context);
    virtual void subtitleConvert(const SourceInfo& source, const Path& target, OutputFormat format,
                                 const ConversionContext& context);
    // None when ffprobe is missing or can't read the file. Never throws.
    virtual std::optional<MediaDetails> probe(const Path& path);
    // Extensions of the text subtitle formats.
    virtual bool isSubtitleExtension(const std::string& ext);
};

struct RecordServices {
    virtual ~RecordServices() = default;
    virtual void convert(const SourceInfo& source, Pages tables, Targets targets, OutputFormat format,
                         const ConversionContext& context);
    virtual std::optional<std::string> statsDetail(std::string_view ext, Bytes head);
    virtual std::optional<std::string> recordDetail(std::string_view ext, Bytes head);
    // The data hub's record formats. The value of a record or statistics file, none for other files:
    virtual std::optional<DataValue> readData(const Path& path, Bytes data);
    // The value as contacts (vcf) or a calendar (ics); false for other formats:
    virtual bool writeData(const DataValue& value, OutputFormat format, const Path& target);
    // A record table written to CSV or TSV as it is read; false when the source isn't one:
    virtual bool streamData(const Path& source, OutputFormat format, const Path& target, BakeJob* job);
    // Contacts and calendars to any data output, and any data source to SQLite:
    virtual void dataConvert(const SourceInfo& source, const Path& target, OutputFormat format,
                             const ConversionContext& context);
    // The tables and views of an SQLite database; empty when it has none or can't be read.
    virtual std::vector<std::string> databaseTables(const Path& path);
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
    // A VRML or X3D scene as OBJ text; throws when it has no faces.
    virtual std::string vrmlOBJ(const Path& path);
};

struct UtilityServices {
    virtual ~UtilityServices() = default;
    virtual void archiveConvert(const SourceInfo& source, const Path& target, OutputFormat format,
                                const ConversionContext& context);
    // Source code and encodings of the file's bytes, and decoding them back.
    virtual void codeEmbed(const SourceInfo& source, const Path& target, OutputFormat format,
                           const ConversionContext& context);
    // Text transforms, notebooks, certificates, torrents and disk images.
    virtual void convert(const SourceInfo& source, const Path& target, OutputFormat format,
                         const ConversionContext& context);
    // Speech, QR codes, barcodes and web links made from a text; `title` is the source's stem, which
    // names a web link.
    virtual void fromText(const std::string& text, const std::string& title, const Path& target,
                          OutputFormat format, const ConversionContext& context);
    virtual void mailboxConvert(const SourceInfo& source, Pages messages, Targets targets, OutputFormat format,
                                const ConversionContext& context);
    // The web address a web-link file holds.
    virtual std::optional<std::string> shortcutLink(const Path& path);
    // The first line of a text is a hex dump's ("00000000: 48 65...").
    virtual bool isHexDump(std::string_view text);
    // The extension of the file an encoded text holds, when it decodes to one.
    virtual std::optional<std::string> decodedExtension(const Path& path);
    // The messages of a mailbox; throws when it can't be read.
    virtual std::size_t messageCount(const Path& path);
    // Extensions of source code the code tools highlight.
    virtual bool isCodeExtension(const std::string& ext);
    virtual bool isWAD(Bytes head, std::string_view ext);
    virtual bool isWARC(Bytes head);
    // Apple Archive containers and the compressed streams that carry them.
    virtual bool isAppleArchive(Bytes head);
    virtual bool isSoundFont(Bytes head);
    virtual bool isDFont(Bytes head, std::string_view ext);
    // The TrueType and OpenType faces of a Mac font suitcase; throws when it can't be read.
    virtual std::vector<std::vector<std::uint8_t>> dfontFaces(const Path& path);
};

class ContributedReader;

struct ContributedServices {
    virtual ~ContributedServices() = default;
    // The first contributed reader that claims the source; the first that claims a file owns it.
    virtual const ContributedReader* reader(const SourceInfo& source);
    // Lets the first reader that claims the file describe it; false leaves the record unchanged.
    virtual bool inspect(SourceInfo& info, std::string_view ext, Bytes head);
    // The claiming reader's conversion; false when none claims the source or the format is metadata.
    virtual bool convert(const SourceInfo& source, std::span<const PlannedOutput> outputs, Targets urls,
                         const ConversionContext& context);
};

// The sentences a service gives for work its subsystem doesn't do yet.
namespace NotYet {
[[noreturn]] void convert(const Path& source, OutputFormat format);
// "There is nothing to convert." for no sources, else as for the first.
[[noreturn]] void convert(std::span<const SourceInfo> sources, OutputFormat format);
[[noreturn]] void read(const Path& source);
} // namespace NotYet

namespace Services {
DataServices& data();
ImageServices& image();
DocumentServices& document();
OfficePDFServices& officePDF();
MediaServices& media();
RecordServices& records();
GeoServices& geo();
ModelFontServices& modelFont();
UtilityServices& utility();
ContributedServices& contributed();

// Installed once at start-up (or by a test), before any batch runs; null restores the default.
void install(std::unique_ptr<DataServices> services);
void install(std::unique_ptr<ImageServices> services);
void install(std::unique_ptr<DocumentServices> services);
void install(std::unique_ptr<OfficePDFServices> services);
void install(std::unique_ptr<MediaServices> services);
void install(std::unique_ptr<RecordServices> services);
void install(std::unique_ptr<GeoServices> services);
void install(std::unique_ptr<ModelFontServices> services);
void install(std::unique_ptr<UtilityServices> services);
void install(std::unique_ptr<ContributedServices> services);
} // namespace Services

} // namespace KilnhouseCore
