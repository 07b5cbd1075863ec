// Note exports and XPS pages against their peers on the same generated files, in one run:
//   a 200 MB Evernote export (2,000 notes, each with its title, dates, to-do boxes and two Base64
//   resources) read to its page, against a Python script that takes the same fields (title, dates,
//   body text, resource count) with ElementTree's iterparse;
//   a 2,000-page XPS document read to its text, against xpstopdf followed by pdftotext.
// Both sides write what they read to a file. Prints times, ratios and peak memory.
//
//   calyxa-bench-notes [scale] [enex|xps]   (scale 1 = the sizes above; 0.05 for a quick run)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <string>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include "BenchSupport.h"
#include "KilnhouseCore/Documents/OtherTextDocuments.h"
#include "Platform/Base64.h"
#include "Platform/FileSystem.h"
#include "Platform/NewFile.h"

namespace fs = std::filesystem;
using namespace KilnhouseCore;
using BenchSupport::Measure;

namespace {

// Sixteen entries, picked by index in Words::next. "caf\xC3\xA9" puts a two-byte UTF-8 letter into
// the text and "Fish & chips" an ampersand, so both inputs exercise decoding and escaping. That
// last entry counts as one word although it contains spaces.
constexpr std::string_view words[] = {"river",  "lantern", "quiet",  "harbour", "Mirror", "caf\xC3\xA9",
                                      "stone",  "window",  "August", "thread",  "orchard", "signal",
                                      "copper", "meadow",  "Fish & chips", "ledger"};

// A small linear congruential generator, so equal seeds give equal text and a rerun at the same
// scale reads the same words. Its state is the seed alone: callers that want text to keep varying
// must go on using one object.
struct Words {
    unsigned seed;
    std::string_view next() {
        // Unsigned arithmetic wraps at 2^32 by definition, which supplies the generator's modulus.
        seed = seed * 1103515245 + 12345;
        // The low bits of such a generator repeat after very few steps, so the index comes from
        // bit 16 upwards. From seed 11 the first state is 3548745448; shifted it is 54149, and
        // 54149 % 16 = 5 picks the accented word.
        return words[(seed >> 16) % std::size(words)];
    }
    // Joins count words with single spaces, none at either end; a count of 0 gives an empty
    // string. Each call moves the generator on by count steps.
    std::string sentence(int count) {
        std::string text;
        for (int w = 0; w < count; ++w) {
            if (w > 0)
                text += ' ';
            text += next();
        }
        return text;
    }
};

// Escapes for both places the text is put: element content and double-quoted attributes. '>' and
// the apostrophe may stand unescaped there, and UTF-8 bytes pass through one by one unchanged.
// "Fish & chips" becomes "Fish &amp; chips".
std::string xmlEscaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '"')
            out += "&quot;";
        else
            out += c;
    }
    return out;
}



// Derives a date in the form 20240101T000000Z from the note number. Days stop at 28, so the date
// exists in whichever month it falls. Note 13 with offset 5 gives month 2, day 14, hour 18, minute
// 13 and second 91 % 60 = 31: 20240214T181331Z. The hour wraps at 24 without moving the day.
std::string stamp(int note, int hourOffset) {
    char text[32];
    std::snprintf(text, sizeof text, "2024%02d%02dT%02d%02d%02dZ", 1 + note % 12, 1 + note % 28,
                  (note + hourOffset) % 24, note % 60, (note * 7) % 60);
    return text;
}

// Each note about 100 kB: an ENML body of paragraphs and to-do boxes, two resources of 36 kB each.
fs::path writeENEX(const fs::path& folder, int notes) {
    const fs::path file = folder / "notes.enex";
    // Written straight to disk note by note, so the export isn't built up in this process. The
    // stream closes when the function returns, before the caller hands the path to a reader.
    std::ofstream out(file, std::ios::binary);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE en-export SYSTEM \"http://xml.evernote.com/pub/evernote-export3.dtd\">\n"
           "<en-export export-date=\"20240201T100000Z\" application=\"Evernote\" version=\"10.0\">\n";
    // One generator for the whole export, so the text goes on changing from note to note.
    Words text{11};
    for (int note = 0; note < notes; ++note) {
        // The title is escaped for the outer document. The body further down is a complete XML
        // document of its own inside CDATA, so its text is escaped for that inner document and the
        // outer parser passes it on as plain characters. No word contains "]]>", which would end
        // the section early.
        out << "<note><title>Note " << note << ": " << xmlEscaped(text.sentence(5)) << "</title>"
            << "<created>" << stamp(note, 0) << "</created><updated>" << stamp(note, 5) << "</updated>"
            << "<tag>bench</tag><note-attributes><author>Bench</author></note-attributes>\n"
            << "<content><![CDATA[<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n"
               "<!DOCTYPE en-note SYSTEM \"http://xml.evernote.com/pub/enml2.dtd\">\n<en-note>";
        for (int paragraph = 0; paragraph < 12; ++paragraph)
            out << "<div>" << xmlEscaped(text.sentence(24)) << "</div>";
        // Boxes 0, 3 and 6 are checked and the other five aren't, so both states occur in each
        // note.
        for (int box = 0; box < 8; ++box)
            out << "<div><en-todo checked=\"" << (box % 3 == 0 ? "true" : "false") << "\"/>"
                << xmlEscaped(text.sentence(4)) << "</div>";
        // The hash is a running number in hex followed by "ab": note 10, resource 1 gives 21,
        // written as 15ab. std::hex stays set on the stream, so std::dec has to follow at once;
        // without it the later note numbers would come out in hex and main's search for the last
        // note would miss.
        for (int resource = 0; resource < 2; ++resource)
            out << "<div><en-media type=\"application/octet-stream\" hash=\"" << std::hex << note * 2 + resource
                << std::dec << "ab\"/></div>";
        // The marker main looks for to see that a reader got to the end. It closes the body, and
        // the last note has the highest number, so no other note's marker can contain the last
        // one.
        out << "<div>end of note " << note << "</div></en-note>]]></content>\n";
        // The number passed to noise differs for each resource in the file. 36,000 bytes become
        // 48,000 Base64 characters before line breaks, so two resources make up nearly all of a
        // note's size.
        for (int resource = 0; resource < 2; ++resource)
            out << "<resource><data encoding=\"base64\">\n"
                << BenchSupport::wrappedBase64(BenchSupport::noise(36'000, static_cast<unsigned>(note * 2 + resource)), "\n")
                << "</data><mime>application/octet-stream</mime><resource-attributes><file-name>part" << resource
                << ".bin</file-name></resource-attributes></resource>\n";
        out << "</note>\n";
    }
    out << "</en-export>\n";
    return file;
}

// The same fields our page shows, one note at a time: title, created and updated dates (formatted in
// the local zone), body text with to-do boxes and attachments as text, and the resource count.
constexpr const char* enexPeer = R"PY(
import sys, datetime, xml.etree.ElementTree as ET
def date(stamp):
    try:
        return datetime.datetime.strptime(stamp.strip(), '%Y%m%dT%H%M%SZ').replace(
            tzinfo=datetime.timezone.utc).astimezone().strftime('%B %d, %Y at %H:%M')
    except ValueError:
        return ''
def body(content):
    parts = []
    def walk(element):
        if element.tag == 'en-todo':
            parts.append('\u2611 ' if element.get('checked') == 'true' else '\u2610 ')
        elif element.tag == 'en-media':
            parts.append('[attachment]')
        if element.text:
            parts.append(element.text)
        for child in element:
            walk(child)
            if child.tail:
                parts.append(child.tail)
    walk(ET.fromstring(content))
    return ''.join(parts)
with open(sys.argv[2], 'w', encoding='utf-8') as out:
    for event, element in ET.iterparse(sys.argv[1], events=('end',)):
        if element.tag != 'note':
            continue
        out.write('%s\n%s\n%s\n%s\n%d resources\n\n' % (
            element.findtext('title') or 'Untitled note', date(element.findtext('created') or ''),
            date(element.findtext('updated') or ''), body(element.findtext('content') or '<en-note/>'),
            len(element.findall('resource'))))
        element.clear()
)PY";

// A page of 46 baselines, each two glyph runs (so lines are joined); advances come from the font.
std::string xpsPage(int page, Words& text) {
    // XPS measures in 1/96 inch, so 816 by 1056 is a Letter page. The generator comes in by
    // reference and carries on from page to page; a copy would give the pages the same text.
    std::string xml = "<FixedPage xmlns=\"http://schemas.microsoft.com/xps/2005/06\" Width=\"816\" "
                      "Height=\"1056\" xml:lang=\"en-US\">\n";
    // Appends one Glyphs element at a baseline origin. It gives no Indices, so a reader has to
    // work out the run's width from the font file to tell how far the text reaches.
    const auto run = [&](double x, double y, const std::string& unicode) {
        char origin[64];
        std::snprintf(origin, sizeof origin, "OriginX=\"%.2f\" OriginY=\"%.2f\"", x, y);
        xml += "<Glyphs Fill=\"#ff000000\" FontUri=\"/Resources/font.ttf\" FontRenderingEmSize=\"12\" "
               "StyleSimulations=\"None\" ";
        xml += origin;
        xml += " UnicodeString=\"" + xmlEscaped(unicode) + "\"/>\n";
    };
    // Baselines run from 72 to 72 + 45 * 20 = 972, inside the page height of 1056.
    for (int line = 0; line < 46; ++line) {
        const double y = 72 + line * 20;
        // The first run of a page carries its number, which main searches for; the other runs are
        // generated words.
        run(72, y, line == 0 ? "Page " + std::to_string(page) : text.sentence(4));
        // The second run sits half a unit lower, so a reader that joins runs into lines must allow
        // for a small difference in baseline rather than compare for equality.
        run(480, y + 0.5, text.sentence(4));
    }
    xml += "</FixedPage>\n";
    return xml;
}

// Writes members one at a time, deflated, so the generator never holds the package: the parent's pages
// would count towards the child's peak.
class ZipWriter {
  public:
    // libarchive needs the format chosen before the file is opened.
    explicit ZipWriter(const fs::path& file) : writer_(archive_write_new()) {
        archive_write_set_format_zip(writer_);
        archive_write_open_filename(writer_, file.c_str());
    }
    // Closing writes the ZIP's central directory, so the package can't be read until this object
    // is gone. Closing comes before freeing, which ends the handle's life.
    ~ZipWriter() {
        archive_write_close(writer_);
        archive_write_free(writer_);
    }
    // The object owns the archive handle; a copy would close and free it a second time.
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Adds one complete member. Names have no leading slash, while the parts refer to each other
    // with one: "/Resources/font.ttf" is the member "Resources/font.ttf".
    void add(const std::string& name, std::string_view contents) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, name.c_str());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        // The size must be known before the header is written, since libarchive takes no more data
        // for an entry than it declares.
        archive_entry_set_size(entry, static_cast<la_int64_t>(contents.size()));
        // The header opens the member and the data goes into the one opened last, so these two
        // calls stay together and in this order.
        archive_write_header(writer_, entry);
        archive_write_data(writer_, contents.data(), contents.size());
        archive_entry_free(entry);
    }

  private:
    archive* writer_;
};

// Builds the package in the order a reader follows it: relationships, document sequence, document,
// pages. The ZipWriter is closed on return, so the caller gets a finished file.
fs::path writeXPS(const fs::path& folder, int pages) {
    // The font is read before the package is created, so a machine without it stops here with no
    // half-written file. The same bytes are stored in the package at the end.
    const auto font = Platform::regularFileBytes("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 16 << 20);
    if (!font) {
        std::fprintf(stderr, "DejaVuSans.ttf (fonts-dejavu-core) is missing\n");
        std::exit(1);
    }
    const fs::path file = folder / "pages.xps";
    ZipWriter zip(file);
    // Maps file extensions to part types. A new kind of member needs its extension here, or
    // readers can't tell what it is.
    zip.add("[Content_Types].xml",
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><Types "
            "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
            "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
            "<Default Extension=\"fdseq\" ContentType=\"application/vnd.ms-package.xps-fixeddocumentsequence+xml\"/>"
            "<Default Extension=\"fdoc\" ContentType=\"application/vnd.ms-package.xps-fixeddocument+xml\"/>"
            "<Default Extension=\"fpage\" ContentType=\"application/vnd.ms-package.xps-fixedpage+xml\"/>"
            "<Default Extension=\"ttf\" ContentType=\"application/vnd.ms-opentype\"/></Types>");
    // The entry point: a reader finds the sequence through this relationship's type, not through
    // the file name.
    zip.add("_rels/.rels", "<?xml version=\"1.0\" encoding=\"utf-8\"?><Relationships "
                           "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
                           "Type=\"http://schemas.microsoft.com/xps/2005/06/fixedrepresentation\" "
                           "Target=\"/FixedDocumentSequence.fdseq\" Id=\"R0\"/></Relationships>");
    zip.add("FixedDocumentSequence.fdseq",
            "<FixedDocumentSequence xmlns=\"http://schemas.microsoft.com/xps/2005/06\"><DocumentReference "
            "Source=\"/Documents/1/FixedDocument.fdoc\"/></FixedDocumentSequence>");
    // The order of these elements is the page order, whatever order the members have in the ZIP.
    // Pages count from 1, as do the member names and the "Page N" lines.
    std::string document = "<FixedDocument xmlns=\"http://schemas.microsoft.com/xps/2005/06\">\n";
    for (int page = 1; page <= pages; ++page)
        document += "<PageContent Source=\"/Documents/1/Pages/" + std::to_string(page) +
                    ".fpage\" Width=\"816\" Height=\"1056\"/>\n";
    document += "</FixedDocument>\n";
    zip.add("Documents/1/FixedDocument.fdoc", document);
    Words text{5};
    for (int page = 1; page <= pages; ++page)
        zip.add("Documents/1/Pages/" + std::to_string(page) + ".fpage", xpsPage(page, text));
    // Stored under the name that the FontUri of each run gives.
    zip.add("Resources/font.ttf", *font);
    return file;
}

// Tells whether a file can be read and holds the marker; a missing file gives false, the same as a
// missing marker. The limit is built from std::size_t because shifting an int 1 by 31 doesn't fit
// an int.
bool contains(const fs::path& file, std::string_view marker) {
    const auto bytes = Platform::regularFileBytes(file, std::size_t{1} << 31);
    return bytes && bytes->find(marker) != std::string::npos;
}

// Negative seconds mean that a side failed, and its figures are then left out. The multiple of the
// file is worked out in bytes on both sides. The last figure is peer time over ours, so 6 s
// against 2 s prints 3.00x and a value below 1 means calyxa was slower; it is 0.00 when our time
// isn't positive.
void report(const char* what, const char* peerName, const Measure& ours, const Measure& peer, std::uintmax_t fileBytes,
            const Measure& idle) {
    std::printf("%s: %.1f MB file\n", what, static_cast<double>(fileBytes) / 1e6);
    if (ours.seconds < 0)
        std::printf("  calyxa    failed\n");
    else
        std::printf("  calyxa    %8.3f s  peak %7.1f MB (%.2fx the file; %.1f MB over an idle child)\n", ours.seconds,
                    ours.peakKiB / 1024.0, ours.peakKiB * 1024.0 / static_cast<double>(fileBytes),
                    (ours.peakKiB - idle.peakKiB) / 1024.0);
    if (peer.seconds < 0)
        std::printf("  %-9s failed or missing\n", peerName);
    else
        std::printf("  %-9s %8.3f s  peak %7.1f MB   calyxa is %.2fx faster\n", peerName, peer.seconds,
                    peer.peakKiB / 1024.0, ours.seconds > 0 ? peer.seconds / ours.seconds : 0.0);
}

} // namespace

int main(int argc, char** argv) {
    const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
    const std::string only = argc > 2 ? argv[2] : "";
    // At least one note or page, so there is a last one to search for. A scale that isn't a number
    // reads as 0 and gives 1; 0.05 gives 100.
    const int count = std::max(1, static_cast<int>(2000 * scale));
    // The process id keeps runs at the same time out of each other's files.
    const fs::path work = fs::temp_directory_path() / ("calyxa-bench-notes-" + std::to_string(::getpid()));
    fs::create_directories(work);
    bool failed = false;

    if (only.empty() || only == "enex") {
        const fs::path file = writeENEX(work, count);
        // Notes count from 0, so with 2,000 of them the last marker is "end of note 1999".
        const std::string last = "end of note " + std::to_string(count - 1);
        // What a child holds before it does anything: the pages it shares with this process.
        const Measure idle = BenchSupport::timeInChild([] {});
        // The check and the write are inside the timed child. Memory isn't shared back after a
        // fork, so the page stays in the child and a missing marker is told through the exit
        // status.
        const Measure ours = BenchSupport::timeInChild([&] {
            const auto page = MoreDocuments::html(file, "enex");
            if (!page || page->find(last) == std::string::npos)
                std::exit(1);
            Platform::writeNewFile(work / "ours.html", *page);
        });
        const fs::path script = work / "enex.py";
        // The temporary stream is destroyed at the end of this statement, so the script is
        // complete on disk before Python starts.
        std::ofstream(script) << enexPeer;
        const fs::path peerOut = work / "peer-notes.txt";
        Measure peer = BenchSupport::measurePeer("/usr/bin/python3 '" + script.string() + "' '" + file.string() +
                                                 "' '" + peerOut.string() + "'");
        // A peer that ran but didn't reach the last note is turned into a failure, the same demand
        // as is made of our page.
        if (peer.seconds >= 0 && !contains(peerOut, last))
            peer.seconds = -1;
        report("Evernote export to its page", "iterparse", ours, peer, fs::file_size(file), idle);
        // The exit status follows our side alone; a missing or failed peer is reported but doesn't
        // fail the run.
        failed |= ours.seconds < 0;
    }
    if (only.empty() || only == "xps") {
        const fs::path file = writeXPS(work, count);
        const std::string last = "Page " + std::to_string(count);
        // Measured again instead of reusing the first figure, because this process may hold a
        // different amount of memory after the Evernote case.
        const Measure idle = BenchSupport::timeInChild([] {});
        const Measure ours = BenchSupport::timeInChild([&] {
            const auto page = MoreDocuments::html(file, "xps");
            if (!page || page->find(last) == std::string::npos)
                std::exit(1);
            Platform::writeNewFile(work / "ours-pages.html", *page);
        });
        const fs::path pdf = work / "peer.pdf";
        const fs::path peerOut = work / "peer-pages.txt";
        // The second tool starts only if the first succeeded, and the measurement covers both,
        // since together they do what our single step does.
        Measure peer = BenchSupport::measurePeer("/usr/bin/xpstopdf '" + file.string() + "' '" + pdf.string() +
                                                 "' && /usr/bin/pdftotext -enc UTF-8 '" + pdf.string() + "' '" +
                                                 peerOut.string() + "'");
        if (peer.seconds >= 0 && !contains(peerOut, last))
            peer.seconds = -1;
        report("XPS document to its text", "xpstopdf+pdftotext", ours, peer, fs::file_size(file), idle);
        failed |= ours.seconds < 0;
    }
    std::error_code ignored;
    // With an error code, a failed clean-up doesn't throw and can't change the result.
    fs::remove_all(work, ignored);
    return failed ? 1 : 0;
}
