/*
 * Declares a one-byte value type for output formats whose whole catalog lives in a single macro
 * list. The list is expanded here into the enumerators and in the .cpp into a table of texts, so
 * an entry's position is at once its number, its table row and its place in the interface. A value
 * is obtained from a case, a stored name or a position, and its properties are then read through
 * the methods. Text returned as a view points at constant data. Only availability, and
 * explanations that depend on it, look at the machine.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace KilnhouseCore {

// Declared without its enumerators, which is enough to pass a family to detail() and keeps this
// header free of a further include. The underlying type must be the same as in the full
// definition, or the two declarations conflict.
enum class FileFamily : std::uint8_t;

// Every format, in the order the user interface lists them:
// X(case, title, file extension, category, own explanation).
#define CALYXA_OUTPUT_FORMATS(X) \
    X(original, "Original", "", image, "Copies each file as it is. Resizing applies to JPEG and PNG.") \
    X(jpeg, "JPEG", "jpg", image, "Smaller photos · lossy · transparency becomes white.") \
    X(png, "PNG", "png", image, "Lossless image · preserves transparency.") \
    X(heic, "HEIC", "heic", image, "Compact photos · lossy · transparency becomes white.") \
    X(tiff, "TIFF", "tiff", image, "Large lossless image · preserves transparency.") \
    X(bmp, "BMP", "bmp", image, "Uncompressed image · transparency becomes white.") \
    X(gif, "GIF", "gif", image, "Still image · limited palette may change colors.") \
    X(pdf, "PDF", "pdf", document, "One image per PDF page, or Combine into one PDF.") \
    X(avif, "AVIF", "avif", image, "Compact image · lossy encoding.") \
    X(jpeg2000, "JPEG 2000", "jp2", image, "JPEG 2000 image · lossy encoding.") \
    X(webp, "WebP", "webp", image, "Web image · lossy · preserves transparency.") \
    X(ico, "ICO", "ico", image, "Windows icon · fits within 256 px on a transparent square.") \
    X(icns, "ICNS", "icns", image, "macOS icon · fits within 1024 px on a transparent square.") \
    X(tga, "TGA", "tga", image, "Targa image · lossless.") \
    X(exr, "OpenEXR", "exr", image, "High dynamic range image · large files.") \
    X(psd, "PSD", "psd", image, "Photoshop file with one flattened layer.") \
    X(mp3, "MP3", "mp3", audio, "Universal compressed audio · lossy.") \
    X(m4a, "M4A (AAC)", "m4a", audio, "AAC audio · lossy · small and widely supported.") \
    X(wav, "WAV", "wav", audio, "Uncompressed audio · can't restore detail a lossy source lost.") \
    X(aiff, "AIFF", "aiff", audio, "Uncompressed audio · can't restore detail a lossy source lost.") \
    X(flac, "FLAC", "flac", audio, "Lossless compressed audio · can't restore detail a lossy source lost.") \
    X(alac, "Apple Lossless", "m4a", audio, "Lossless compressed audio · can't restore detail a lossy source lost.") \
    X(ogg, "Ogg Vorbis", "ogg", audio, "Ogg Vorbis audio · lossy.") \
    X(opus, "Opus", "opus", audio, "Opus audio · lossy · efficient for speech and music.") \
    X(aac, "AAC", "aac", audio, "Raw AAC stream · lossy.") \
    X(wma, "WMA", "wma", audio, "Windows Media Audio · lossy.") \
    X(mp4, "MP4", "mp4", video, "H.264 video · plays almost everywhere.") \
    X(hevc, "MP4 (HEVC)", "mp4", video, "HEVC video · smaller files · newer devices.") \
    X(mov, "MOV", "mov", video, "QuickTime H.264 video.") \
    X(m4v, "M4V", "m4v", video, "H.264 video for Apple apps.") \
    X(mkv, "MKV", "mkv", video, "Keeps every stream without re-encoding when possible.") \
    X(webm, "WEBM", "webm", video, "VP9 video for the web · slower to encode.") \
    X(avi, "AVI", "avi", video, "Legacy AVI (MPEG-4 Part 2) · larger, lower quality.") \
    X(docx, "Word (.docx)", "docx", document, "Word document · editable · complex layouts may shift.") \
    X(doc, "Word 97 (.doc)", "doc", document, "Older Word format · editable · complex layouts may shift.") \
    X(rtf, "RTF", "rtf", document, "Rich Text · editable in most word processors.") \
    X(odt, "OpenDocument", "odt", document, "OpenDocument text · editable in LibreOffice and Pages.") \
    X(html, "HTML", "html", document, "Web page with basic formatting.") \
    X(txt, "Plain Text", "txt", document, "Plain text · formatting is lost.") \
    X(md, "Markdown", "md", document, "Markdown · headings, bold and italics only.") \
    X(epub, "EPUB", "epub", document, "Reflowable e-book · images and tables aren't kept.") \
    X(json, "JSON", "json", data, "JSON data · keeps nesting and order.") \
    X(plist, "Property List", "plist", data, "Apple property list · no null values · keys sorted.") \
    X(yaml, "YAML", "yaml", data, "YAML data · keeps nesting and order.") \
    X(csv, "CSV", "csv", data, "Table · needs a list of flat records · nested values are refused.") \
    X(tsv, "TSV", "tsv", data, "Table · needs a list of flat records · nested values are refused.") \
    X(srt, "SRT", "srt", subtitle, "SubRip subtitles · styling is dropped.") \
    X(vtt, "VTT", "vtt", subtitle, "WebVTT subtitles for web video.") \
    X(usdz, "USDZ", "usdz", model, "AR-ready 3D package for Apple devices.") \
    X(usda, "USDA", "usda", model, "Universal Scene Description · text (USDA) or binary (USDC).") \
    X(usdc, "USDC", "usdc", model, "Universal Scene Description · text (USDA) or binary (USDC).") \
    X(obj, "OBJ", "obj", model, "Mesh with basic materials · animation is lost.") \
    X(stl, "STL", "stl", model, "Geometry only · colors, materials and textures are lost.") \
    X(ply, "PLY", "ply", model, "Geometry and vertex colors only.") \
    X(zip, "ZIP", "zip", archive, "Unpacks and repacks the same files in a new archive format.") \
    X(sevenZip, "7-Zip", "7z", archive, "Unpacks and repacks the same files in a new archive format.") \
    X(tar, "TAR", "tar", archive, "Unpacks and repacks the same files in a new archive format.") \
    X(tgz, "TAR.GZ", "tar.gz", archive, "Unpacks and repacks the same files in a new archive format.") \
    X(txz, "TAR.XZ", "tar.xz", archive, "Unpacks and repacks the same files in a new archive format.") \
    X(tbz, "TAR.BZ2", "tar.bz2", archive, "Unpacks and repacks the same files in a new archive format.") \
    X(woff, "WOFF", "woff", font, "Web font · same outlines, compressed.") \
    X(sfnt, "TTF / OTF", "", font, "Desktop font · TTF or OTF to match the original outlines.") \
    X(xlsx, "Excel (.xlsx)", "xlsx", data, "Excel workbook · one sheet with a bold header row.") \
    X(prores, "MOV (ProRes)", "mov", video, "ProRes 422 for editing · very large files.") \
    X(glb, "glTF (.glb)", "glb", model, "Web and game-engine 3D · geometry and base colors · textures aren't kept.") \
    X(c, "C / C++ header", "h", code, "Source code holding this file's exact bytes · up to 16 MB.") \
    X(java, "Java", "java", code, "Source code holding this file's exact bytes · up to 16 MB.") \
    X(swift, "Swift", "swift", code, "Source code holding this file's exact bytes · up to 16 MB.") \
    X(python, "Python", "py", code, "Source code holding this file's exact bytes · up to 16 MB.") \
    X(javascript, "JavaScript", "js", code, "Source code holding this file's exact bytes · up to 16 MB.") \
    X(typescript, "TypeScript", "ts", code, "Source code holding this file's exact bytes · up to 16 MB.") \
    X(rust, "Rust", "rs", code, "Source code holding this file's exact bytes · up to 16 MB.") \
    X(go, "Go", "go", code, "Source code holding this file's exact bytes · up to 16 MB.") \
    X(csharp, "C#", "cs", code, "Source code holding this file's exact bytes · up to 16 MB.") \
    X(kotlin, "Kotlin", "kt", code, "Source code holding this file's exact bytes · up to 16 MB.") \
    X(base64, "Base64", "b64", code, "The exact bytes as Base64 text · about a third larger.") \
    X(hex, "Hex dump", "hex", code, "The exact bytes as a hex dump (xxd style).") \
    X(dataURI, "Data URI", "txt", code, "One line you can paste into HTML or CSS.") \
    X(decoded, "Decoded file", "", code, "Turns Base64, hex or a data URI back into the original file.") \
    X(xls, "Excel 97 (.xls)", "xls", data, "Older Excel workbook · all sheets.") \
    X(ods, "OpenDocument Sheet", "ods", data, "OpenDocument spreadsheet · all sheets.") \
    X(pptx, "PowerPoint (.pptx)", "pptx", document, "PowerPoint presentation · layouts may shift slightly.") \
    X(ppt, "PowerPoint 97 (.ppt)", "ppt", document, "PowerPoint presentation · layouts may shift slightly.") \
    X(odp, "OpenDocument Slides", "odp", document, "OpenDocument presentation.") \
    X(odg, "OpenDocument Drawing", "odg", image, "OpenDocument drawing · editable shapes.") \
    X(svg, "SVG", "svg", image, "Scalable vector drawing for the web.") \
    X(dmg, "Disk Image (.dmg)", "dmg", archive, "Compressed Mac disk image.") \
    X(iso, "ISO image", "iso", archive, "Standard disc image that opens on any system.") \
    X(sqlite, "SQLite database", "sqlite", data, "A database table you can query · one table per file.") \
    X(vcf, "Contacts (.vcf)", "vcf", data, "Contacts for Contacts, Outlook or Google · needs Name or Email columns.") \
    X(ics, "Calendar (.ics)", "ics", data, "Events for Calendar, Outlook or Google · needs a Start column.") \
    X(gpx, "GPX", "gpx", data, "GPS waypoints and tracks.") \
    X(kml, "KML", "kml", data, "Places and paths for Google Earth.") \
    X(geojson, "GeoJSON", "geojson", data, "Places and paths for web maps.") \
    X(qrCode, "QR code", "png", image, "A scannable QR code of this text · up to about 2,900 characters.") \
    X(webloc, "Mac web link (.webloc)", "webloc", document, "A double-clickable link to the same web address.") \
    X(urlShortcut, "Windows link (.url)", "url", document, "A double-clickable link to the same web address.") \
    X(desktopEntry, "Linux link (.desktop)", "desktop", document, "A double-clickable link to the same web address.") \
    X(appleStrings, "Apple .strings", "strings", data, "App translations · needs a key column and the text in the next column.") \
    X(androidStrings, "Android strings.xml", "xml", data, "App translations · needs a key column and the text in the next column.") \
    X(po, "gettext .po", "po", data, "App translations · needs a key column and the text in the next column.") \
    X(pagesDoc, "Pages", "pages", document, "Opens in Apple's app and saves an editable copy · uses the app on this computer.") \
    X(numbersDoc, "Numbers", "numbers", data, "Opens in Apple's app and saves an editable copy · uses the app on this computer.") \
    X(keynoteDoc, "Keynote", "key", document, "Opens in Apple's app and saves an editable copy · uses the app on this computer.") \
    X(searchablePDF, "PDF (searchable)", "pdf", document, "Keeps the pages as they look and adds text you can search and copy (on-device OCR).") \
    X(metadata, "Metadata (JSON)", "json", data, "Everything the file says about itself: camera, dates, size, codecs, location.") \
    X(frames, "Frames (ZIP of PNGs)", "zip", image, "Every frame as a PNG, in a ZIP · up to 3,000 frames.") \
    X(xml, "XML", "xml", data, "XML · attributes as @name, repeated elements as lists.") \
    X(toml, "TOML", "toml", data, "TOML settings · keeps tables and lists.") \
    X(ini, "INI settings", "ini", data, "Simple settings · one level of sections · lists aren't allowed.") \
    X(env, ".env settings", "env", data, "Simple settings · one level of sections · lists aren't allowed.") \
    X(asciiArt, "ASCII art", "txt", image, "The picture drawn with text characters, 120 columns wide.") \
    X(eml, "Email (.eml)", "eml", document, "Each message as its own email file.") \
    X(morse, "Morse code", "txt", document, "Dots and dashes · letters, digits and common punctuation.") \
    X(braille, "Braille", "txt", document, "Uncontracted (Grade 1) English Braille as Unicode cells.") \
    X(utf16Text, "Text (UTF-16)", "txt", document, "The same text in an older encoding for legacy apps · stops if a character doesn't exist there.") \
    X(big5Text, "Text (Big5)", "txt", document, "The same text in an older encoding for legacy apps · stops if a character doesn't exist there.") \
    X(gb18030Text, "Text (GB18030)", "txt", document, "The same text in an older encoding for legacy apps · stops if a character doesn't exist there.") \
    X(shiftJISText, "Text (Shift-JIS)", "txt", document, "The same text in an older encoding for legacy apps · stops if a character doesn't exist there.") \
    X(barcode, "Barcode (Code 128)", "png", image, "A scannable Code 128 barcode of one short line.") \
    X(jsonl, "JSON Lines", "jsonl", data, "One JSON record per line, for logs and data tools.") \
    X(pem, "Certificate (PEM)", "pem", data, "The same certificate in another container · private keys are never converted.") \
    X(der, "Certificate (DER)", "cer", data, "The same certificate in another container · private keys are never converted.") \
    X(m4r, "iPhone ringtone", "m4r", audio, "First 40 seconds as an iPhone ringtone, faded out.") \
    X(apng, "Animated PNG", "png", image, "Animated PNG · full colour, unlike GIF · 15 fps up to 640 px.") \
    X(cbz, "Comic book (CBZ)", "cbz", archive, "Pages as JPEGs in a comic book archive for comic readers.") \
    X(smallerPDF, "PDF (smaller)", "pdf", document, "Recompresses pictures for screens · text and drawings stay sharp.") \
    X(splitPDF, "PDF (one per page)", "pdf", document, "Each chosen page as its own PDF.") \
    X(woff2, "WOFF2", "woff2", font, "Newest web font format · smallest files · same outlines.") \
    X(threeMF, "3MF (3D printing)", "3mf", model, "The 3D-printing package slicers prefer · geometry only.") \
    X(latex, "LaTeX", "tex", document, "LaTeX source with headings, lists and emphasis.") \
    X(rst, "reStructuredText", "rst", document, "Plain-text markup with headings, lists and emphasis.") \
    X(asciidoc, "AsciiDoc", "adoc", document, "Plain-text markup with headings, lists and emphasis.") \
    X(mediawiki, "MediaWiki", "wiki", document, "Plain-text markup with headings, lists and emphasis.") \
    X(org, "Org", "org", document, "Plain-text markup with headings, lists and emphasis.") \
    X(sql, "SQL script", "sql", data, "CREATE TABLE and INSERT statements to load into any database.") \
    X(tsTypes, "TypeScript types", "d.ts", code, "Type definitions that match this data's shape · optional fields marked.") \
    X(swiftTypes, "Swift Codable", "swift", code, "Type definitions that match this data's shape · optional fields marked.") \
    X(goTypes, "Go structs", "go", code, "Type definitions that match this data's shape · optional fields marked.") \
    X(pythonTypes, "Python dataclasses", "py", code, "Type definitions that match this data's shape · optional fields marked.") \
    X(kotlinTypes, "Kotlin data classes", "kt", code, "Type definitions that match this data's shape · optional fields marked.") \
    X(jsonSchema, "JSON Schema", "schema.json", code, "A JSON Schema describing this data, for validation.") \
    X(codeImage, "Code picture", "png", image, "The code as a crisp picture with syntax colours, for slides and posts.") \
    X(appIconSet, "App icon set (Xcode)", "zip", image, "Every macOS size and the iOS 1024 px icon, ready to drop into Xcode.") \
    X(faviconPack, "Favicon pack", "zip", image, "favicon.ico, PNG sizes, Apple touch icon, manifest and the HTML to paste.") \
    X(layers, "Layers (ZIP of PNGs)", "zip", image, "Each layer as its own transparent PNG, in a ZIP.") \
    X(tcx, "TCX (Garmin)", "tcx", data, "Garmin Training Center track for fitness apps.")

// The closed catalog of output formats. A value converts to its `Case`, so it can be switched on.
class OutputFormat {
  public:
    // Numbered from 0 in list order, so original is 0, jpeg is 1 and pdf is 7. Inserting an entry
    // in the middle shifts the numbers after it, which is harmless to stored names but not to a
    // stored position. The one-byte type leaves room for 256 cases. The source-code formats from c
    // to kotlin must stay adjacent, because they are tested as a range.
    enum Case : std::uint8_t {
// Takes the name from each entry and drops the other four arguments. The macro is undefined right
// after use, so it doesn't leak into files that include this header.
#define CALYXA_FORMAT_CASE(name, title, ext, category, explanation) name,
        // Leaves a comma after the last name, which an enumerator list allows.
        CALYXA_OUTPUT_FORMATS(CALYXA_FORMAT_CASE)
#undef CALYXA_FORMAT_CASE
    };
    // Must equal the number of entries in the list; adding a format means raising it in the same
    // change. It can't be taken from the table, which is private to the .cpp, while the array type
    // of allCases() needs the number here. A mismatch fails the build there.
    static constexpr std::size_t count = 147;

    // The order matters, because raw names are looked up by number. A new category needs a title,
    // a raw name and a place in CategoryInfo::allCases(), whose size of ten is written out
    // separately. Being a scoped enum, it doesn't convert to a number or mix with the format cases
    // by accident.
    enum class Category : std::uint8_t { image, document, audio, video, data, subtitle, model, archive, font, code };
    // An enum can't have member functions, so its helpers are static members of this struct, which
    // holds no data and needs no object.
    struct CategoryInfo {
        // Wording for people, such as "Documents & Text" for document; it can be reworded without
        // touching the raw name. A number that is no declared category gives an empty text.
        static std::string_view title(Category category);
        // The enumerator's own spelling, such as "document". Unlike title(), this has no fallback:
        // the argument must be a declared category, since it is used directly as an array index.
        static std::string_view rawValue(Category category);
        // All ten categories in declaration order. The reference is to constant static data, so
        // callers may keep it and iterate without copying.
        static const std::array<Category, 10>& allCases();
    };

    // Deliberately usable as an implicit conversion: a function returning OutputFormat can simply
    // return a case such as original. The value isn't checked, so a number cast to Case by hand
    // must be below count; otherwise the table lookups behind title() and the others would read
    // past the end.
    constexpr OutputFormat(Case value) : value_(value) {}
    // Besides switch, this allows comparisons such as >= between a format and a case, which work
    // on the position in the list. It also means that a format converts silently to an integer
    // where one is expected.
    constexpr operator Case() const { return value_; }
    // Compares the numbers only. Formats with the same extension stay different: mp4 and hevc both
    // write "mp4" but aren't equal.
    friend constexpr bool operator==(OutputFormat a, OutputFormat b) { return a.value_ == b.value_; }
    // Comparing a format with a bare case would otherwise be ambiguous, because either side could
    // be converted to the other's type. This overload fits both operands exactly and settles it.
    friend constexpr bool operator==(OutputFormat a, Case b) { return a.value_ == b; }

    // The case name; settings store formats in this form. Matching is exact and case-sensitive.
    std::string_view rawValue() const;
    // The inverse of rawValue(): the name of any format leads back to that format. Titles aren't
    // accepted, so "hevc" is found but "MP4 (HEVC)" gives no value. Callers must handle the empty
    // result, for instance when a stored name is no longer in the catalog.
    static std::optional<OutputFormat> fromRawValue(std::string_view raw);

    // The label for people, such as "Word (.docx)" for docx. It isn't a key: fromRawValue()
    // doesn't look at titles, so they can be changed without breaking stored names.
    std::string_view title() const;
    // Empty for original, sfnt and decoded: planning takes those from the source.
    std::string_view fileExtension() const;
    // More than a grouping for display: audio and video formats require ffmpeg in isAvailable(),
    // and several family explanations are chosen by category. Moving an entry to another category
    // can therefore change both. The category describes the result rather than the source, so
    // qrCode is an image although it starts from text.
    Category category() const;
    // The type identifier under which the image writer is asked to write the format.
    std::optional<std::string_view> typeIdentifier() const;
    // Written on white because the format has no transparency.
    bool flattensTransparency() const;

    // Whether this machine can produce the format now; asked afresh on every call.
    bool isAvailable() const;
    // The format's own one-line explanation.
    std::string_view detail() const;
    // The explanation worded for the family of the selected sources; empty means none is shown.
    std::string detail(std::optional<FileFamily> family) const;

    // Ranges from 0 to count - 1 and is the row in the table of texts. Passing it to at() gives
    // the same format back, so at(7) is pdf and pdf.index() is 7.
    std::size_t index() const { return static_cast<std::size_t>(value_); }
    // Any position outside the catalog gives original.
    static OutputFormat at(std::int64_t position);
    // Holds the formats so that the element at i has index i, whether or not this machine can
    // produce them. It is a function because a static array of the class can't be a constexpr
    // member while the class is still incomplete.
    static const std::array<OutputFormat, count>& allCases();
    // Returns a new vector, filtered with isAvailable() in catalog order. Positions in it are not
    // catalog positions: once one format is left out, those after it move up, so at() must not be
    // given an index into this list.
    static std::vector<OutputFormat> available();

  private:
    // The only state. There is no default constructor, so a format can't exist without a chosen
    // case, and copying one copies a single byte.
    Case value_;
};

} // namespace KilnhouseCore

// Lets formats be keys in unordered containers. The standard hash for the Case enum wouldn't be
// picked up through the conversion operator, so the class needs its own specialization, visible
// before such a container is first used.
template <> struct std::hash<KilnhouseCore::OutputFormat> {
    // Agrees with operator==, as unordered containers require: equal formats have equal numbers.
    // Different formats get different hashes, because each number belongs to one case.
    std::size_t operator()(KilnhouseCore::OutputFormat format) const noexcept { return format.index(); }
};
