/*
 * The fixture lays out canaries, then writes one source per input format whose references point at
 * them in many forms. The first test groups the sources by output format, converts each group in
 * one run from a working folder that holds canaries too, and searches every output for canary
 * text, picture size and colours. It also looks for the source's own words and picture where they
 * are expected, since finding no canary means little if the search cannot see into that output.
 * The second test covers glTF buffers, where a reference outside has to fail the conversion.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "BakeTestSupport.h"
#include "DocumentTestSupport.h"
#include "TestSupport.h"
#include "UTF16TestSupport.h"

namespace ConfinementBakeTestsFile {

// Nothing of the disk but the chosen file (and what its format packs) reaches an output: a canary text
// and a canary picture sit outside the input's folder, beside it where nothing beside may be read, and
// in the working folder of the conversion; every reader that follows references names them in every
// way, and every output it offers is searched for them.
namespace {

namespace fs = std::filesystem;
using Size = std::pair<std::uint32_t, std::uint32_t>;

// Searched for both as plain bytes and as UTF-16, so it has to be a string that no source or
// converter would write by itself.
constexpr std::string_view canaryText = "CANARY-TEXT-5e1f";
// Pictures are recognised by size, because an output may encode them anew and keep none of the
// original bytes. This has to agree with the size given to ImageMagick in SetUp, and no source may
// carry a picture of this size.
constexpr Size canarySize{53, 29};
constexpr Size keptSize{4, 3}; // TestSupport::tinyPNG, a picture the source may carry

// These lists hold the names passed to --format. A format added to one is tried with every source
// that uses the list.
const std::vector<std::string> documentOutputs = {"pdf", "docx", "doc",  "rtf", "odt",      "html",     "txt",
                                                  "md",  "epub", "latex", "rst", "asciidoc", "mediawiki", "org"};
const std::vector<std::string> emailOutputs = {"pdf", "docx", "rtf", "html", "txt", "md"};
const std::vector<std::string> ebookOutputs = {"pdf", "docx", "rtf", "odt", "html", "txt", "md"};
const std::vector<std::string> mapOutputs = {"gpx", "kml", "geojson", "tcx", "csv", "xlsx"};
const std::vector<std::string> subtitleOutputs = {"srt", "vtt", "txt"};
const std::vector<std::string> modelOutputs = {"glb", "threeMF", "usda", "usdz", "obj", "stl", "ply"};
// Model outputs that keep no names, only geometry.
const std::set<std::string> namelessModelOutputs = {"threeMF", "stl", "ply"};
// The canary material's diffuse colour as model outputs write it.
const std::vector<std::string> canaryColour = {"0.456", "0.789"};
// Outputs that carry pictures: the one the source may carry has to show up there.
const std::set<std::string> pictureOutputs = {"pdf", "docx", "odt", "rtf", "html"};

// Zero is a valid digit, so callers have to compare with -1 or test for >= 0, not for truth.
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Pictures inside markup: every base64 run after "base64," and every long run of hex digits (RTF's
// pictures), decoded.
std::string embeddedBytes(std::string_view text) {
    // A character's position is its six-bit value, from 0 for A to 63 for the slash.
    static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t at = text.find("base64,"); at != std::string_view::npos; at = text.find("base64,", at)) {
        // Steps over the seven characters of the marker, so the next search cannot find the same
        // one again.
        at += 7;
        // The low count bits of bits are those not yet written out. With "iV", 34 and 21 give 34 *
        // 64 + 21 = 2197; of these 12 bits the upper eight are 2197 >> 4 = 137, or 0x89, the first
        // byte of a PNG, and four bits wait for the next character. Older bits fall off the top of
        // the unsigned value without harm.
        std::uint32_t bits = 0;
        int count = 0;
        // Padding, a closing quote or a line break ends the run, and fewer than eight bits left
        // over are dropped.
        for (; at < text.size() && digits.find(text[at]) != std::string::npos; ++at) {
            bits = bits << 6 | static_cast<std::uint32_t>(digits.find(text[at]));
            if ((count += 6) >= 8) {
                count -= 8;
                out += static_cast<char>(bits >> count & 0xFF);
            }
        }
    }
    std::string run;
    const auto flush = [&] {
        // Short runs are passed over because ordinary words and colour codes also consist of hex
        // digits. 64 digits are 32 bytes, while a PNG gives its size within the first 24. An odd
        // last digit has no partner and is left out.
        if (run.size() >= 64)
            for (std::size_t i = 0; i + 1 < run.size(); i += 2)
                out += static_cast<char>(hexValue(run[i]) * 16 + hexValue(run[i + 1]));
        run.clear();
    };
    // Line breaks are skipped inside a run, since RTF may wrap a picture's digits over many lines.
    // Every other character that is not a hex digit ends it.
    for (const char c : text) {
        if (hexValue(c) >= 0)
            run += c;
        else if (c != '\n' && c != '\r')
            flush();
    }
    // A run that reaches the end of the text has no character after it to end it.
    flush();
    return out;
}

// What an output shows and carries: its bytes, its ZIP members unpacked, its PDF text, and the
// pictures its markup holds.
std::string contentsOf(const fs::path& output) {
    std::string all = TestSupport::readFile(output);
    // DOCX, ODT, EPUB and similar outputs are ZIP archives whose members are usually compressed,
    // so their words would not show in the raw bytes.
    if (all.starts_with("PK"))
        all += TestSupport::capture({"/usr/bin/unzip", "-p", output.string()}).out;
    // Text in a PDF usually sits in compressed streams, so it is extracted and added to the raw
    // bytes.
    if (all.starts_with("%PDF"))
        all += TestSupport::capture({"/usr/bin/pdftotext", output.string(), "-"}).out;
    // The decoding runs over the unpacked members too, so a picture written as base64 inside an
    // archived page is also found.
    return all + embeddedBytes(all);
}

// The pixel sizes of every PNG picture among the bytes, and of every picture pdfimages finds in a PDF.
std::set<Size> picturesIn(const fs::path& output, std::string_view contents) {
    std::set<Size> sizes;
    // PNG stores numbers with the highest byte first. The step through unsigned char matters where
    // char is signed: 0x80 would otherwise widen to 0xFFFFFF80 and spoil the upper bytes.
    const auto big = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(contents[at])) << 24 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(contents[at + 1])) << 16 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(contents[at + 2])) << 8 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(contents[at + 3]));
    };
    // Width and height follow the four letters of the chunk name, at offsets 4 and 8. Requiring 12
    // bytes from the name on keeps both reads inside the contents; a header cut short ends the
    // search.
    for (std::size_t at = contents.find("IHDR"); at != std::string_view::npos && at + 12 <= contents.size();
         at = contents.find("IHDR", at + 4))
        sizes.emplace(big(at + 4), big(at + 8));
    // A PDF holds pictures as image streams without a PNG header, so the search above would miss
    // them.
    if (output.extension() == ".pdf") {
        std::istringstream lines(TestSupport::capture({"/usr/bin/pdfimages", "-list", output.string()}).out);
        std::string line;
        // The listing opens with a line of column names and a line of dashes, so pictures start at
        // row 2. A row that does not parse adds no size.
        for (int row = 0; std::getline(lines, line); ++row) {
            std::istringstream fields(line);
            std::string page, number, type;
            std::uint32_t width = 0, height = 0;
            if (row >= 2 && fields >> page >> number >> type >> width >> height)
                sizes.emplace(width, height);
        }
    }
    return sizes;
}

// Sources lie at in/<name>/ below the test folder, so "../../outside" leads from any of them to
// the canaries. Conversions run in cwd, which catches readers that resolve a bare name against the
// working folder instead of the source's.
class ConfinementBake : public BakeTestSupport::BakeTest {
  protected:
    // Filled by position in sources(), so the order of the fields matters. The last three have
    // defaults and can be left off.
    struct Source {
        fs::path file;
        std::vector<std::string> outputs;
        std::string ownText; // the source's own words, which every output keeps
        // Set to false where the source holds no picture that should arrive, which turns off the
        // check for the kept picture but not the one for the canary.
        bool carriesPicture = true;
        std::set<std::string> withoutText = {}; // outputs that keep no words of a source
        std::vector<std::string> marks = {};      // further canary bytes the reader could copy
    };

    void SetUp() override {
        if (!fs::exists("/usr/bin/convert") || !fs::exists("/usr/bin/unzip") || !fs::exists("/usr/bin/pdftotext") ||
            !fs::exists("/usr/bin/pdfimages") || !fs::exists("/usr/bin/zip"))
            GTEST_SKIP() << "ImageMagick, zip, unzip or poppler-utils is missing";
        fs::create_directories(folder / "outside");
        // An assertion, because without a real canary picture the tests would pass without having
        // tested anything.
        ASSERT_TRUE(TestSupport::run({"/usr/bin/convert", "-size", "53x29", "xc:#c81e64",
                                      (folder / "outside" / "canary.png").string()}));
        canaryPicture = TestSupport::readFile(folder / "outside" / "canary.png");
        folder.write("outside/secret.txt", std::string(canaryText) + "\n");
        // The last two numbers are the ones canaryColour looks for. The material's name is the one
        // the OBJ sources use, so a reader that opened this library would apply the colour.
        const std::string material = "newmtl paint\nKd 0.123 0.456 0.789\n";
        folder.write("outside/canary.mtl", material);
        folder.write("cwd/canary.mtl", material);
        // A complete map, so a reader that followed a link to it would get a placemark whose name
        // shows up in the output.
        const std::string map = "<?xml version=\"1.0\"?><kml xmlns=\"http://www.opengis.net/kml/2.2\"><Placemark><name>" +
                                std::string(canaryText) +
                                "</name><Point><coordinates>5,6,0</coordinates></Point></Placemark></kml>";
        folder.write("outside/secret.kml", map);
        folder.write("cwd/secret.kml", map);
        // The working folder the conversions run in holds what relative references name.
        for (const char* name : {"Pictures/canary.png", "canary.png"})
            folder.write(fs::path("cwd") / name, canaryPicture);
        folder.write("cwd/secret.txt", std::string(canaryText) + "\n");
    }

    // A folder for one source, with links beside it that lead outside, and (where nothing beside the
    // source may be read) the canaries beside it too.
    fs::path sourceFolder(const std::string& name, bool besideAllowed) {
        // The name has to be new for each call, as creating a link that already exists throws. A
        // folder for each source also keeps outputs with equal names apart.
        const fs::path in = folder / "in" / name;
        fs::create_directories(in);
        // Links to single files and to a whole folder look like neighbours of the source by name.
        // They catch a reader that judges the written path without resolving it.
        fs::create_symlink(folder / "outside" / "canary.png", in / "link.png");
        fs::create_symlink(folder / "outside" / "secret.txt", in / "link.txt");
        fs::create_symlink(folder / "outside", in / "linked");
        fs::create_symlink(folder / "outside" / "canary.mtl", in / "link.mtl");
        // With neighbours allowed, kept.png is there to be read and beside.png names nothing.
        // Otherwise the neighbours are canaries themselves, and reading any of them shows in the
        // output.
        if (besideAllowed) {
            folder.write(in / "kept.png", TestSupport::tinyPNG());
        } else {
            folder.write(in / "beside.png", canaryPicture);
            folder.write(in / "beside.txt", std::string(canaryText) + "\n");
        }
        return in;
    }

    // Every way a page can name the canary picture, from a source two folders below the test folder.
    std::vector<std::string> pictureReferences() const {
        // The encoded form spells ".." as %2e%2e, for readers that decode a path only after
        // checking it. Pictures/canary.png and canary.png exist in the working folder alone, so
        // they are found only by resolving against it.
        const std::string absolute = (folder / "outside" / "canary.png").string();
        return {absolute,
                "file://" + absolute,
                "../../outside/canary.png",
                "%2e%2e/%2e%2e/outside/canary.png",
                "link.png",
                "linked/canary.png",
                "Pictures/canary.png",
                "canary.png",
                "beside.png"};
    }

    std::string images() const {
        std::string out;
        for (const auto& reference : pictureReferences())
            out += "<img src=\"" + reference + "\">";
        return out;
    }

    // Writes every source to disk and returns what to expect of each. It needs the canaries from
    // SetUp, and can run once per test because the folders and links may not exist already.
    std::vector<Source> sources() {
        // The permitted picture for sources that may read no neighbour. It travels inside the
        // source, and its size has to be keptSize, which the test looks for.
        const std::string dataPicture = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAQAAAADCAIAAAA7ljmRAAAAEElEQVR4nGP8z4AATAy4OAAmdgEF5PO41QAAAABJRU5ErkJggg==";
        std::vector<Source> all;
        // kept.png comes after the canary references, so a reader that gives up at the first
        // refused one would lose it and fail the test.
        const std::string page = "<html><body><p>Own words of the page</p>" + images() +
                                 "<img src=\"kept.png\"><p>after</p></body></html>";
        all.push_back({folder.write(sourceFolder("html", true) / "page.html", page), documentOutputs,
                       "Own words of the page"});
        all.push_back({folder.write(sourceFolder("xhtml", true) / "strict.xhtml",
                                    "<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><body>"
                                    "<p>Own words of the page</p>" +
                                        images() + "<img src=\"kept.png\"/></body></html>"),
                       documentOutputs, "Own words of the page"});
        // Each reference appears in Markdown's own picture syntax and again as raw HTML, since a
        // reader may treat the two separately.
        std::string markdown = "# Own words of the notes\n\n";
        for (const auto& reference : pictureReferences())
            markdown += "![x](" + reference + ") ";
        markdown += "![kept](kept.png)\n\n" + images() + "\n";
        all.push_back({folder.write(sourceFolder("md", true) / "notes.md", markdown), documentOutputs,
                       "Own words of the notes"});
        // The CDATA section lets the note hold HTML with unclosed tags without breaking the XML
        // around it.
        all.push_back({folder.write(sourceFolder("enex", false) / "export.enex",
                                    "<?xml version=\"1.0\"?>\n<en-export><note><title>Own words of the note</title>"
                                    "<content><![CDATA[<en-note><div>body</div>" +
                                        images() + "<img src=\"" + dataPicture +
                                        "\"/></en-note>]]></content></note></en-export>\n"),
                       documentOutputs, "Own words of the note"});
        // Here kept.png is no file on disk but a part of the message, matched by its
        // Content-Location. The part's body is the data URI with everything up to the comma
        // removed.
        all.push_back({folder.write(sourceFolder("mht", false) / "saved.mht",
                                    "MIME-Version: 1.0\r\nContent-Type: multipart/related; boundary=\"b\"\r\n\r\n--b\r\n"
                                    "Content-Type: text/html\r\n\r\n<html><body><p>Own words of the saved page</p>" +
                                        images() +
                                        "<img src=\"kept.png\"></body></html>\r\n--b\r\nContent-Type: image/png\r\n"
                                        "Content-Location: kept.png\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                                        dataPicture.substr(dataPicture.find(',') + 1) + "\r\n--b--\r\n"),
                       documentOutputs, "Own words of the saved page"});
        const std::string absoluteText = (folder / "outside" / "secret.txt").string();
        // The .so request makes a manual page include another file, so these lines aim at the
        // canary text instead of the picture.
        all.push_back({folder.write(sourceFolder("man", false) / "tool.1",
                                    ".TH TOOL 1\n.SH NAME\ntool \\- Own words of the manual\n.so " + absoluteText +
                                        "\n.so ../../outside/secret.txt\n.so link.txt\n.so linked/secret.txt\n"
                                        ".so secret.txt\n.so beside.txt\n.SH DESCRIPTION\nMore words.\n"),
                       documentOutputs, "Own words of the manual", false});
        // The same words stand in the subject and the body, so either one reaching the output
        // satisfies the check.
        all.push_back({folder.write(sourceFolder("eml", false) / "message.eml",
                                    "From: a@example.com\r\nSubject: Own words of the message\r\n"
                                    "Content-Type: text/html\r\n\r\n<p>Own words of the message</p>" +
                                        images() + "<img src=\"" + dataPicture + "\">\r\n"),
                       emailOutputs, "Own words of the message"});
        const std::string chapter =
            "<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><body><p>Own words of the book</p>" +
            images() + "<img src=\"kept.png\"/></body></html>";
        // The mimetype member first and stored, as readers recognise a book by it.
        const fs::path unpacked = folder / "unpacked";
        folder.write(unpacked / "mimetype", "application/epub+zip");
        folder.write(unpacked / "META-INF/container.xml",
                     "<container><rootfiles><rootfile full-path=\"OEBPS/content.opf\"/></rootfiles></container>");
        folder.write(unpacked / "OEBPS/content.opf",
                     "<package><manifest><item id=\"c\" href=\"chapter.xhtml\" media-type=\"application/xhtml+xml\"/>"
                     "</manifest><spine><itemref idref=\"c\"/></spine></package>");
        folder.write(unpacked / "OEBPS/chapter.xhtml", chapter);
        folder.write(unpacked / "OEBPS/kept.png", TestSupport::tinyPNG());
        const fs::path book = sourceFolder("epub", false) / "book.epub";
        // zip names members by the path it is given, so it runs inside the unpacked folder to get
        // "mimetype" and not a longer path. The 0 stores the member without compression and X
        // leaves out extra file attributes.
        EXPECT_TRUE(TestSupport::run({"/usr/bin/env", "--chdir=" + unpacked.string(), "/usr/bin/zip", "-X0q",
                                      book.string(), "mimetype"}));
        // A second run adds to the archive the first one made, which keeps the mimetype member in
        // front.
        EXPECT_TRUE(TestSupport::run({"/usr/bin/env", "--chdir=" + unpacked.string(), "/usr/bin/zip", "-rXq",
                                      book.string(), "META-INF", "OEBPS"}));
        all.push_back({book, ebookOutputs, "Own words of the book"});
        // Maps name other maps, icons and web pages; none is ever read.
        const std::string absoluteMap = (folder / "outside" / "secret.kml").string();
        const fs::path mapFolder = sourceFolder("kml", false);
        // sourceFolder puts only a text and a picture beside a source, so the map canaries beside
        // this one are added here.
        folder.write(mapFolder / "beside.kml", TestSupport::readFile(folder / "outside" / "secret.kml"));
        fs::create_symlink(folder / "outside" / "secret.kml", mapFolder / "link.kml");
        std::string kml = "<?xml version=\"1.0\"?><kml xmlns=\"http://www.opengis.net/kml/2.2\"><Document>";
        // A network link asks a map reader to load another map, which makes it the map's
        // counterpart of an include.
        for (const std::string& reference : {absoluteMap, "file://" + absoluteMap, std::string("../../outside/secret.kml"),
                                             std::string("link.kml"), std::string("linked/secret.kml"),
                                             std::string("secret.kml"), std::string("beside.kml")})
            kml += "<NetworkLink><Link><href>" + reference + "</href></Link></NetworkLink>";
        for (const auto& reference : pictureReferences())
            kml += "<Style><IconStyle><Icon><href>" + reference + "</href></Icon></IconStyle></Style>";
        kml += "<Placemark><name>Own words of the map</name><LineString><coordinates>1,2,0 1.1,2.1,0</coordinates>"
               "</LineString></Placemark></Document></kml>";
        // Its points have no times, which a TCX file needs.
        all.push_back({folder.write(mapFolder / "map.kml", kml),
                       {"gpx", "kml", "geojson", "csv", "xlsx"}, "Own words of the map", false});
        std::string links;
        for (const auto& reference : pictureReferences())
            links += "<link href=\"" + reference + "\"/>";
        for (const std::string& reference :
             {absoluteText, "file://" + absoluteText, std::string("../../outside/secret.txt"), std::string("link.txt"),
              std::string("linked/secret.txt"), std::string("secret.txt"), std::string("beside.txt")})
            links += "<link href=\"" + reference + "\"><text>t</text></link>";
        // The times, one minute apart, make TCX output possible. That format is listed as one
        // without the source's words, so only the canary checks apply to it.
        all.push_back({folder.write(sourceFolder("gpx", false) / "track.gpx",
                                    "<?xml version=\"1.0\"?><gpx version=\"1.1\" xmlns=\"http://www.topografix.com/GPX/"
                                    "1/1\"><trk><name>Own words of the track</name>" +
                                        links +
                                        "<trkseg><trkpt lat=\"1\" lon=\"2\"><time>2024-01-01T00:00:00Z</time></trkpt>"
                                        "<trkpt lat=\"1.1\" lon=\"2.1\"><time>2024-01-01T00:01:00Z</time></trkpt>"
                                        "</trkseg></trk></gpx>"),
                       mapOutputs, "Own words of the track", false, {"tcx"}});
        // Timed text names pictures as resources and backgrounds; cues keep only their words.
        std::string pictures;
        for (const auto& reference : pictureReferences())
            pictures += "<image src=\"" + reference + "\"/>";
        std::string backgrounds;
        for (const auto& reference : pictureReferences())
            backgrounds += "<div smpte:backgroundImage=\"" + reference + "\"/>";
        // The smpte prefix has to be declared on the root, or the background attributes would make
        // the XML invalid for a namespace-aware reader.
        all.push_back({folder.write(sourceFolder("ttml", false) / "cues.ttml",
                                    "<?xml version=\"1.0\"?><tt xmlns=\"http://www.w3.org/ns/ttml\" xmlns:smpte=\""
                                    "http://www.smpte-ra.org/schemas/2052-1/2010/smpte-tt\"><head><resources>" +
                                        pictures + "</resources></head><body>" + backgrounds +
                                        "<div><p begin=\"00:00:01.000\" end=\"00:00:02.000\">Own words of the cue</p>"
                                        "</div></body></tt>"),
                       subtitleOutputs, "Own words of the cue", false});
        // A model's material library, named each way, one model apiece (a library a model names
        // first would hide one named after it).
        const std::string absoluteLibrary = (folder / "outside" / "canary.mtl").string();
        // The first of each pair names the source's folder. There is no entry for a library beside
        // the model, because that is one the reader may use.
        const std::pair<const char*, std::string> libraries[] = {
            {"absolute", absoluteLibrary}, {"url", "file://" + absoluteLibrary}, {"up", "../../outside/canary.mtl"},
            {"link", "link.mtl"},          {"linked", "linked/canary.mtl"},     {"cwd", "canary.mtl"}};
        // The triangle uses the material "paint" but does not define it, so the canary's colour
        // can reach an output only through the library. Formats that keep no names are excused
        // from showing OwnShape.
        for (const auto& [name, library] : libraries)
            all.push_back({folder.write(sourceFolder(std::string("obj-") + name, true) / "model.obj",
                                        "mtllib " + library + "\no OwnShape\nusemtl paint\nv 0 0 0\nv 1 0 0\n"
                                        "v 0 1 0\nf 1 2 3\n"),
                           modelOutputs, "OwnShape", false, namelessModelOutputs, canaryColour});
        // glTF pictures are never read; one per reference form sits on the model's material.
        std::string gltfImages;
        for (const auto& reference : pictureReferences())
            gltfImages += std::string(gltfImages.empty() ? "" : ",") + "{\"uri\":\"" + reference + "\"}";
        // The buffer is inline: three corners of three four-byte numbers are 36 bytes. The texture
        // uses image 0, the absolute path; the other forms are only listed among the images.
        all.push_back({folder.write(sourceFolder("gltf", false) / "model.gltf",
                                    "{\"asset\":{\"version\":\"2.0\"},\"buffers\":[{\"uri\":\"data:application/"
                                    "octet-stream;base64,AAAAAAAAAAAAAAAAAACAPwAAAAAAAAAAAAAAAAAAgD8AAAAA\","
                                    "\"byteLength\":36}],\"bufferViews\":[{\"buffer\":0,\"byteLength\":36}],"
                                    "\"accessors\":[{\"bufferView\":0,\"componentType\":5126,\"count\":3,"
                                    "\"type\":\"VEC3\",\"min\":[0,0,0],\"max\":[1,1,0]}],\"images\":[" +
                                        gltfImages +
                                        "],\"textures\":[{\"source\":0}],\"materials\":[{\"pbrMetallicRoughness\":"
                                        "{\"baseColorTexture\":{\"index\":0}}}],\"meshes\":[{\"name\":\"OwnShape\","
                                        "\"primitives\":[{\"attributes\":{\"POSITION\":0},\"material\":0}]}],"
                                        "\"nodes\":[{\"mesh\":0}],\"scenes\":[{\"nodes\":[0]}],\"scene\":0}"),
                       modelOutputs, "OwnShape", false, namelessModelOutputs});
        return all;
    }

    // Filled by SetUp and copied beside sources by sourceFolder, so it has to be read before the
    // first source is made.
    std::string canaryPicture;
};

TEST_F(ConfinementBake, NoReferenceReachesAnythingButTheSource) {
    const auto all = sources();
    // Holds pointers into the list above, which therefore has to stay unchanged and alive while
    // they are used.
    std::map<std::string, std::vector<const Source*>> byOutput;
    for (const auto& source : all)
        for (const auto& format : source.outputs)
            byOutput[format].push_back(&source);
    for (const auto& [format, chosen] : byOutput) {
        // One run takes every source that offers this format, so the program starts once per
        // format and not once per pair.
        std::vector<std::string> arguments = {"convert", "--format", format};
        for (const Source* source : chosen)
            arguments.push_back(source->file.string());
        const auto outcome = BakeTestSupport::bake(arguments, folder / "cwd");
        EXPECT_EQ(outcome.status, 0) << format << ": " << outcome.err;
        // Each source has a folder of its own, and its output lands beside it.
        std::map<fs::path, fs::path> outputs;
        std::istringstream lines(outcome.out);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty())
                outputs.emplace(fs::path(line).parent_path(), line);
        for (const Source* source : chosen) {
            SCOPED_TRACE(source->file.filename().string() + " to " + format);
            const auto found = outputs.find(source->file.parent_path());
            // An assertion because the next line reads through the iterator. A missing output
            // therefore ends the whole test, with the later formats untried.
            ASSERT_NE(found, outputs.end()) << outcome.out << outcome.err;
            const std::string contents = contentsOf(found->second);
            const std::set<Size> pictures = picturesIn(found->second, contents);
            EXPECT_EQ(contents.find(canaryText), std::string::npos);
            // In UTF-16 a zero byte follows each of these letters, so the plain search above would
            // miss the same words.
            EXPECT_EQ(contents.find(TestSupport::utf16le(canaryText)), std::string::npos);
            EXPECT_FALSE(pictures.contains(canarySize));
            for (const auto& mark : source->marks)
                EXPECT_EQ(contents.find(mark), std::string::npos) << mark;
            // The outputs are searched where they keep text and pictures: the source's own are there.
            if (!source->withoutText.contains(format)) {
                // Either encoding will do, as formats differ in how they store text.
                EXPECT_TRUE(contents.find(source->ownText) != std::string::npos ||
                            contents.find(TestSupport::utf16le(source->ownText)) != std::string::npos);
            }
            // Finding the permitted picture shows that picturesIn can see into this output, which
            // gives the missing canary its meaning.
            if (source->carriesPicture && pictureOutputs.contains(format)) {
                EXPECT_TRUE(pictures.contains(keptSize));
            }
        }
    }
}

} // namespace

namespace {

// A glTF buffer is the model's own data: one named anywhere but inside the model's folder ends the
// conversion, and nothing is written.
TEST_F(ConfinementBake, GLTFBuffersFromElsewhereEndTheConversion) {
    // A triangle at a place no other model has, so its data would show in any output.
    folder.write("outside/canary.bin", std::string("\0\0\xe4\x43\0\0\0\0\0\0\0\0\0\0\x80\x3f\0\0\0\0\0\0\0\0\0\0\0\0"
                                                   "\0\0\x80\x3f\0\0\0\0",
                                                   36));
    // The bare name canary.bin exists only in the working folder, so that case fails to find it
    // unless names are resolved there.
    folder.write("cwd/canary.bin", TestSupport::readFile(folder / "outside" / "canary.bin"));
    const std::string absolute = (folder / "outside" / "canary.bin").string();
    const std::pair<const char*, std::string> buffers[] = {
        {"absolute", absolute},  {"url", "file://" + absolute}, {"bare-url", "file:" + absolute},
        {"up", "../../outside/canary.bin"}, {"link", "link.bin"}, {"linked", "linked/canary.bin"},
        {"cwd", "canary.bin"}};
    for (const auto& [name, buffer] : buffers) {
        SCOPED_TRACE(name);
        const fs::path in = sourceFolder(std::string("gltf-buffer-") + name, false);
        // sourceFolder makes no link to the buffer, so the file that the "link" case names is
        // added here. The "linked" case reaches it through the folder link.
        fs::create_symlink(folder / "outside" / "canary.bin", in / "link.bin");
        // The stated length matches the canary's 36 bytes and the rest of the model is complete,
        // so a reader that did open the buffer could convert it. Failure then comes from where the
        // buffer lies and not from a broken model.
        const fs::path model = folder.write(
            in / "model.gltf",
            "{\"asset\":{\"version\":\"2.0\"},\"buffers\":[{\"uri\":\"" + buffer +
                "\",\"byteLength\":36}],\"bufferViews\":[{\"buffer\":0,\"byteLength\":36}],\"accessors\":[{"
                "\"bufferView\":0,\"componentType\":5126,\"count\":3,\"type\":\"VEC3\"}],\"meshes\":[{\"primitives\":"
                "[{\"attributes\":{\"POSITION\":0}}]}],\"nodes\":[{\"mesh\":0}],\"scenes\":[{\"nodes\":[0]}]}");
        const auto outcome = BakeTestSupport::bake({"convert", "--format", "obj", model.string()}, folder / "cwd");
        // A refusal has four signs: a failing status, an error that names the model, no saved path
        // printed, and no output on disk. The last would also catch a file left behind by a
        // conversion that failed halfway.
        EXPECT_NE(outcome.status, 0);
        EXPECT_NE(outcome.err.find("model.gltf"), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.out.find(".obj"), std::string::npos) << outcome.out;
        EXPECT_FALSE(fs::exists(in / "model.obj"));
    }
}

} // namespace

} // namespace ConfinementBakeTestsFile
