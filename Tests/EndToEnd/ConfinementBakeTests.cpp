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

constexpr std::string_view canaryText = "CANARY-TEXT-5e1f";
constexpr Size canarySize{53, 29};
constexpr Size keptSize{4, 3}; // TestSupport::tinyPNG, a picture the source may carry

const std::vector<std::string> documentOutputs = {"pdf", "docx", "doc",  "rtf", "odt",      "html",     "txt",
                                                  "md",  "epub", "latex", "rst", "asciidoc", "mediawiki", "org"};
const std::vector<std::string> emailOutputs = {"pdf", "docx", "rtf", "html", "txt", "md"};
const std::vector<std::string> ebookOutputs = {"pdf", "docx", "rtf", "odt", "html", "txt", "md"};
// Outputs that carry pictures: the one the source may carry has to show up there.
const std::set<std::string> pictureOutputs = {"pdf", "docx", "odt", "rtf", "html"};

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
    static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t at = text.find("base64,"); at != std::string_view::npos; at = text.find("base64,", at)) {
        at += 7;
        std::uint32_t bits = 0;
        int count = 0;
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
        if (run.size() >= 64)
            for (std::size_t i = 0; i + 1 < run.size(); i += 2)
                out += static_cast<char>(hexValue(run[i]) * 16 + hexValue(run[i + 1]));
        run.clear();
    };
    for (const char c : text) {
        if (hexValue(c) >= 0)
            run += c;
        else if (c != '\n' && c != '\r')
            flush();
    }
    flush();
    return out;
}

// What an output shows and carries: its bytes, its ZIP members unpacked, its PDF text, and the
// pictures its markup holds.
std::string contentsOf(const fs::path& output) {
    std::string all = TestSupport::readFile(output);
    if (all.starts_with("PK"))
        all += TestSupport::capture({"/usr/bin/unzip", "-p", output.string()}).out;
    if (all.starts_with("%PDF"))
        all += TestSupport::capture({"/usr/bin/pdftotext", output.string(), "-"}).out;
    return all + embeddedBytes(all);
}

// The pixel sizes of every PNG picture among the bytes, and of every picture pdfimages finds in a PDF.
std::set<Size> picturesIn(const fs::path& output, std::string_view contents) {
    std::set<Size> sizes;
    const auto big = [&](std::size_t at) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(contents[at])) << 24 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(contents[at + 1])) << 16 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(contents[at + 2])) << 8 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(contents[at + 3]));
    };
    for (std::size_t at = contents.find("IHDR"); at != std::string_view::npos && at + 12 <= contents.size();
         at = contents.find("IHDR", at + 4))
        sizes.emplace(big(at + 4), big(at + 8));
    if (output.extension() == ".pdf") {
        std::istringstream lines(TestSupport::capture({"/usr/bin/pdfimages", "-list", output.string()}).out);
        std::string line;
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

class ConfinementBake : public BakeTestSupport::BakeTest {
  protected:
    struct Source {
        fs::path file;
        std::vector<std::string> outputs;
        std::string ownText; // the source's own words, which every output keeps
        bool carriesPicture = true;
    };

    void SetUp() override {
        if (!fs::exists("/usr/bin/convert") || !fs::exists("/usr/bin/unzip") || !fs::exists("/usr/bin/pdftotext") ||
            !fs::exists("/usr/bin/pdfimages") || !fs::exists("/usr/bin/zip"))
            GTEST_SKIP() << "ImageMagick, zip, unzip or poppler-utils is missing";
        fs::create_directories(folder / "outside");
        ASSERT_TRUE(TestSupport::run({"/usr/bin/convert", "-size", "53x29", "xc:#c81e64",
                                      (folder / "outside" / "canary.png").string()}));
        canaryPicture = TestSupport::readFile(folder / "outside" / "canary.png");
        folder.write("outside/secret.txt", std::string(canaryText) + "\n");
        // The working folder the conversions run in holds what relative references name.
        for (const char* name : {"Pictures/canary.png", "canary.png"})
            folder.write(fs::path("cwd") / name, canaryPicture);
        folder.write("cwd/secret.txt", std::string(canaryText) + "\n");
    }

    // A folder for one source, with links beside it that lead outside, and (where nothing beside the
    // source may be read) the canaries beside it too.
    fs::path sourceFolder(const std::string& name, bool besideAllowed) {
        const fs::path in = folder / "in" / name;
        fs::create_directories(in);
        fs::create_symlink(folder / "outside" / "canary.png", in / "link.png");
        fs::create_symlink(folder / "outside" / "secret.txt", in / "link.txt");
        fs::create_symlink(folder / "outside", in / "linked");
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

    std::vector<Source> sources() {
        const std::string dataPicture = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAQAAAADCAIAAAA7ljmRAAAAEElEQVR4nGP8z4AATAy4OAAmdgEF5PO41QAAAABJRU5ErkJggg==";
        std::vector<Source> all;
        const std::string page = "<html><body><p>Own words of the page</p>" + images() +
                                 "<img src=\"kept.png\"><p>after</p></body></html>";
        all.push_back({folder.write(sourceFolder("html", true) / "page.html", page), documentOutputs,
                       "Own words of the page"});
        all.push_back({folder.write(sourceFolder("xhtml", true) / "strict.xhtml",
                                    "<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><body>"
                                    "<p>Own words of the page</p>" +
                                        images() + "<img src=\"kept.png\"/></body></html>"),
                       documentOutputs, "Own words of the page"});
        std::string markdown = "# Own words of the notes\n\n";
        for (const auto& reference : pictureReferences())
            markdown += "![x](" + reference + ") ";
        markdown += "![kept](kept.png)\n\n" + images() + "\n";
        all.push_back({folder.write(sourceFolder("md", true) / "notes.md", markdown), documentOutputs,
                       "Own words of the notes"});
        all.push_back({folder.write(sourceFolder("enex", false) / "export.enex",
                                    "<?xml version=\"1.0\"?>\n<en-export><note><title>Own words of the note</title>"
                                    "<content><![CDATA[<en-note><div>body</div>" +
                                        images() + "<img src=\"" + dataPicture +
                                        "\"/></en-note>]]></content></note></en-export>\n"),
                       documentOutputs, "Own words of the note"});
        all.push_back({folder.write(sourceFolder("mht", false) / "saved.mht",
                                    "MIME-Version: 1.0\r\nContent-Type: multipart/related; boundary=\"b\"\r\n\r\n--b\r\n"
                                    "Content-Type: text/html\r\n\r\n<html><body><p>Own words of the saved page</p>" +
                                        images() +
                                        "<img src=\"kept.png\"></body></html>\r\n--b\r\nContent-Type: image/png\r\n"
                                        "Content-Location: kept.png\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                                        dataPicture.substr(dataPicture.find(',') + 1) + "\r\n--b--\r\n"),
                       documentOutputs, "Own words of the saved page"});
        const std::string absoluteText = (folder / "outside" / "secret.txt").string();
        all.push_back({folder.write(sourceFolder("man", false) / "tool.1",
                                    ".TH TOOL 1\n.SH NAME\ntool \\- Own words of the manual\n.so " + absoluteText +
                                        "\n.so ../../outside/secret.txt\n.so link.txt\n.so linked/secret.txt\n"
                                        ".so secret.txt\n.so beside.txt\n.SH DESCRIPTION\nMore words.\n"),
                       documentOutputs, "Own words of the manual", false});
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
        EXPECT_TRUE(TestSupport::run({"/usr/bin/env", "--chdir=" + unpacked.string(), "/usr/bin/zip", "-X0q",
                                      book.string(), "mimetype"}));
        EXPECT_TRUE(TestSupport::run({"/usr/bin/env", "--chdir=" + unpacked.string(), "/usr/bin/zip", "-rXq",
                                      book.string(), "META-INF", "OEBPS"}));
        all.push_back({book, ebookOutputs, "Own words of the book"});
        return all;
    }

    std::string canaryPicture;
};

TEST_F(ConfinementBake, NoReferenceReachesAnythingButTheSource) {
    const auto all = sources();
    std::map<std::string, std::vector<const Source*>> byOutput;
    for (const auto& source : all)
        for (const auto& format : source.outputs)
            byOutput[format].push_back(&source);
    for (const auto& [format, chosen] : byOutput) {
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
            ASSERT_NE(found, outputs.end()) << outcome.out << outcome.err;
            const std::string contents = contentsOf(found->second);
            const std::set<Size> pictures = picturesIn(found->second, contents);
            EXPECT_EQ(contents.find(canaryText), std::string::npos);
            EXPECT_EQ(contents.find(TestSupport::utf16le(canaryText)), std::string::npos);
            EXPECT_FALSE(pictures.contains(canarySize));
            // The outputs are searched where they keep text and pictures: the source's own are there.
            EXPECT_TRUE(contents.find(source->ownText) != std::string::npos ||
                        contents.find(TestSupport::utf16le(source->ownText)) != std::string::npos);
            if (source->carriesPicture && pictureOutputs.contains(format))
                EXPECT_TRUE(pictures.contains(keptSize));
        }
    }
}

} // namespace

} // namespace ConfinementBakeTestsFile
