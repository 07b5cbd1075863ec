#include <gtest/gtest.h>

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <clocale>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KilnhouseCore/Engine/BakeEngine.h"
#include "KilnhouseCore/Engine/ConverterServices.h"
#include "TestSupport.h"

namespace BakePlanningTestsFile {

using namespace KilnhouseCore;
namespace fs = std::filesystem;
using enum OutputFormat::Case;
using PageList = std::vector<std::int64_t>;
using Names = std::vector<std::string>;

namespace {

// The path is only a name to plan with; no test creates it. Pages default to 0, which does for
// families that aren't split by page, but a PDF with 0 pages is refused when its pages are asked
// for.
SourceInfo source(const std::string& name, FileFamily family, std::int64_t pages = 0) {
    SourceInfo info(fs::path("/photos") / name);
    info.family = family;
    info.pageCount = pages;
    return info;
}

// The type identifier matters where an image is resized in its original format; elsewhere it can
// stay unset.
SourceInfo image(const std::string& name, std::optional<std::string> type = std::nullopt) {
    SourceInfo info = source(name, FileFamily::image, 1);
    info.imageType = std::move(type);
    return info;
}

SourceInfo workbook(const std::string& name, FileFamily family, std::vector<std::string> sheets) {
    // The count has to be read before the sheets are moved on the next line, since a moved-from
    // vector no longer has a reliable size.
    SourceInfo info = source(name, family, static_cast<std::int64_t>(sheets.size()));
    info.sheets = std::move(sheets);
    return info;
}

// Takes the source by value, so the caller's own copy stays without a problem.
SourceInfo withProblem(SourceInfo info, std::string problem) {
    info.problem = std::move(problem);
    return info;
}

// Only the first image has the name Holiday, because a combined file is named after the first
// source: 12 images give "Holiday and 11 more".
std::vector<SourceInfo> images(int count) {
    std::vector<SourceInfo> list;
    for (int i = 1; i <= count; ++i)
        list.push_back(image(i == 1 ? "Holiday.jpg" : "shot" + std::to_string(i) + ".jpg"));
    return list;
}

// Runs an action and gives back the sentence of the BakeError it throws, or "(no error)" when it
// throws nothing. The refusal tables compare against both.
const auto sentenceOf = &TestSupport::sentenceOf<BakeError>;

// Builds the expected names for a run of numbers, both ends included. numbered("inbox-", 1, 42,
// ".eml", 3) gives inbox-001.eml up to inbox-042.eml.
Names numbered(const std::string& prefix, int from, int to, const std::string& suffix, int width) {
    Names names;
    for (int n = from; n <= to; ++n) {
        std::string digits = std::to_string(n);
        // A number wider than the width gets no zeros. Without the max, the negative difference
        // would become a huge unsigned count.
        digits.insert(0, static_cast<std::size_t>(std::max(0, width - static_cast<int>(digits.size()))), '0');
        names.push_back(prefix + digits + suffix);
    }
    return names;
}

// Repeats a whole byte sequence, which the string constructor can't do, as it repeats a single
// char. The multi-byte characters of the length tests need this.
std::string repeated(const std::string& piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i)
        text += piece;
    return text;
}

PageList numberedPages(std::int64_t first, std::int64_t last) {
    PageList pages;
    for (std::int64_t page = first; page <= last; ++page)
        pages.push_back(page);
    return pages;
}

// Batch options built step by step; unset ones keep a new batch's defaults.
struct Options {
    // Starts with the defaults of BakeOptions, so a case states only what it changes.
    BakeOptions value;
    Options range(std::string text) const {
        return with([&](BakeOptions& o) { o.pageRange = std::move(text); });
    }
    Options prefix(std::string text) const {
        return with([&](BakeOptions& o) { o.renamePrefix = std::move(text); });
    }
    Options combined() const {
        return with([](BakeOptions& o) { o.combine = true; });
    }
    Options resize(std::int64_t pixels) const {
        return with([&](BakeOptions& o) { o.maxPixelSize = pixels; });
    }
    Options quality(double quality) const {
        return with([&](BakeOptions& o) { o.jpegQuality = quality; });
    }
    // Implicit, so that a chain such as to(png).range("2") can be passed wherever BakeOptions is
    // expected.
    operator BakeOptions() const { return value; }

  private:
    // Each step changes a copy and returns it, so a chain never alters the value it started from.
    // The callers' lambdas capture their argument by reference, which holds because the change
    // runs before this returns.
    Options with(const std::function<void(BakeOptions&)>& change) const {
        Options copy = *this;
        change(copy.value);
        return copy;
    }
};

// Starts a chain. A bare case such as png converts to OutputFormat on the way in.
Options to(OutputFormat format) {
    Options options;
    options.value.format = format;
    return options;
}

struct PlanCase {
    std::string what;
    std::vector<SourceInfo> sources;
    BakeOptions options;
    // In output order; the comparison is exact, so a surplus or missing file fails the case too.
    Names names;
};

// Fonts are read by another subsystem; planning only asks it for the extension.
struct FontExtension : ModelFontServices {
    // The same answer for every font, so Sans.woff2 is planned as Sans.otf without a font file
    // being opened.
    std::string fontOutputExtension(const SourceInfo&) override { return "otf"; }
};

// An image writer that can write every image format, so availability doesn't depend on the machine.
struct EveryImageFormat : ImageServices {
    std::unordered_set<std::string> writableTypeIdentifiers() override {
        std::unordered_set<std::string> identifiers;
        // Walks all formats instead of keeping a list here, so a new image format is covered by
        // itself. Formats without a type identifier are left out.
        for (OutputFormat format : OutputFormat::allCases())
            if (auto identifier = format.typeIdentifier())
                identifiers.insert(std::string(*identifier));
        return identifiers;
    }
};

} // namespace

// Holds the services that planning asks during a test. They are shared by the whole process, so a
// test that plans must use this fixture instead of a plain TEST.
class BakePlanningNames : public ::testing::Test {
  protected:
    void SetUp() override {
        Services::install(std::make_unique<EveryImageFormat>());
        Services::install(std::make_unique<FontExtension>());
    }
    void TearDown() override {
        Services::install(std::unique_ptr<ImageServices>());
        Services::install(std::unique_ptr<ModelFontServices>());
    }
};
using BakePlanningRoutes = BakePlanningNames;

TEST_F(BakePlanningNames, PlannedNamesPerRule) {
    // The extension found inside the encoded file decides the decoded name, blob.gif. raw.hex in
    // the same case has none and falls back to .bin.
    SourceInfo encoded = source("blob.b64", FileFamily::encoded);
    encoded.decodedExtension = "gif";
    // Names clash regardless of case and take the next free number from 2: a.jpg, A.JPG and a.jpeg
    // as PNG give a.png, A-2.png and a-3.png. Page numbers have at least two digits and grow with
    // the page count of the source, not with the pages chosen: page 1 is 01 of 12 pages but 001 of
    // 150. Mailbox messages are padded to three digits even for 42. A source with a single page or
    // sheet gets no number. Slashes and colons in sheet names become hyphens.
    const std::vector<PlanCase> cases = {
        {"case and spelling clash",
         {image("a.jpg"), image("A.JPG"), image("a.jpeg")},
         to(png),
         {"a.png", "A-2.png", "a-3.png"}},
        {"copies keep their whole name",
         {source("archive.tar.gz", FileFamily::archive), source("README", FileFamily::other)},
         to(original),
         {"archive.tar.gz", "README"}},
        {"copies clash by case", {image("a.JPG"), image("a.jpg")}, to(original), {"a.JPG", "a-2.jpg"}},
        {"copied tars are numbered before the whole extension",
         {source("logs.tar.gz", FileFamily::archive), source("logs.tar.gz", FileFamily::archive)},
         to(original),
         {"logs.tar.gz", "logs-2.tar.gz"}},
        {"converted tars too",
         {source("logs.zip", FileFamily::archive), source("logs.7z", FileFamily::archive)},
         to(tgz),
         {"logs.tar.gz", "logs-2.tar.gz"}},
        {"resized JPEG keeps its spelling",
         {image("p.JPEG", "public.jpeg"), image("q.jfif", "public.jpeg")},
         to(original).resize(800),
         {"p.jpeg", "q.jpg"}},
        {"resized PNG", {image("p.png", "public.png")}, to(original).resize(800), {"p.png"}},
        {"converted archives lose .tar", {source("logs.tar.gz", FileFamily::archive)}, to(zip), {"logs.zip"}},
        {"decoded with and without extension",
         {encoded, source("raw.hex", FileFamily::encoded)},
         to(decoded),
         {"blob.gif", "raw.bin"}},
        {"font extension from its outlines",
         {source("Sans.woff2", FileFamily::font)},
         to(sfnt),
         {"Sans.otf"}},
        {"twelve images combined", images(12), to(pdf).combined(), {"Holiday and 11 more.pdf"}},
        {"one PDF combined", {source("doc.pdf", FileFamily::pdf, 3)}, to(pdf).combined(), {"doc.pdf"}},
        {"combined with a prefix", images(3), to(pdf).prefix("Trip").combined(), {"Trip.pdf"}},
        {"combine ignored for original", images(2), to(original).combined(), {"Holiday.jpg", "shot2.jpg"}},
        {"split pages",
         {source("doc.pdf", FileFamily::pdf, 12)},
         to(splitPDF).range("1-3, 10"),
         {"doc-page-01.pdf", "doc-page-02.pdf", "doc-page-03.pdf", "doc-page-10.pdf"}},
        {"split pages of a long PDF",
         {source("doc.pdf", FileFamily::pdf, 150)},
         to(splitPDF).range("1, 150"),
         {"doc-page-001.pdf", "doc-page-150.pdf"}},
        {"one-page PDF to an image", {source("doc.pdf", FileFamily::pdf, 1)}, to(png), {"doc.png"}},
        {"PDF to one editable drawing", {source("doc.pdf", FileFamily::pdf, 3)}, to(odg), {"doc.odg"}},
        {"PDF pages to images",
         {source("doc.pdf", FileFamily::pdf, 3)},
         to(jpeg),
         {"doc-page-01.jpg", "doc-page-02.jpg", "doc-page-03.jpg"}},
        {"multi-page image",
         {source("scan.tiff", FileFamily::image, 100)},
         to(png).range("2"),
         {"scan-page-002.png"}},
        {"multi-page image to a document is one file",
         {source("scan.tiff", FileFamily::image, 3)},
         to(pdf),
         {"scan.pdf"}},
        {"mailbox",
         {source("inbox.mbox", FileFamily::mailbox, 42)},
         to(eml),
         numbered("inbox-", 1, 42, ".eml", 3)},
        {"sheets, range ignored",
         {workbook("book.xlsx", FileFamily::spreadsheet, {"Q1/Q2", "Notes", "a:b"})},
         to(csv).range("x"),
         {"book - Q1-Q2.csv", "book - Notes.csv", "book - a-b.csv"}},
        {"one sheet is one file",
         {workbook("book.xlsx", FileFamily::spreadsheet, {"Only"})},
         to(csv),
         {"book.csv"}},
        {"database tables to SQL",
         {workbook("shop.sqlite", FileFamily::database, {"items", "orders"})},
         to(sql),
         {"shop.sql"}},
        {"range not checked for other formats",
         {source("doc.pdf", FileFamily::pdf, 12)},
         to(smallerPDF).range("13"),
         {"doc.pdf"}},
        {"range only checked on paged sources", {image("a.jpg")}, to(pdf).range("x"), {"a.pdf"}},
    };
    // EXPECT lets the remaining cases run after a failure, and the case's description names the
    // one that failed.
    for (const PlanCase& c : cases)
        EXPECT_EQ(BakeEngine::plan(c.sources, c.options).names(), c.names) << c.what;
}

TEST_F(BakePlanningNames, OutputsCarryTheirSourceAndPage) {
    const std::vector<SourceInfo> sources = {image("a.jpg"), source("doc.pdf", FileFamily::pdf, 3)};
    // The open range "2-" runs to the last page, so the three-page PDF gives pages 2 and 3. The
    // image isn't paged: it ignores the range and its output carries no page.
    const BakePlan plan = BakeEngine::plan(sources, to(png).range("2-"));
    const std::vector<PlannedOutput> expected = {
        {0, std::nullopt, "a.png"}, {1, 2, "doc-page-02.png"}, {1, 3, "doc-page-03.png"}};
    EXPECT_EQ(plan.outputs, expected);
    // An assertion, because the next line indexes the second source.
    ASSERT_EQ(plan.sources.size(), 2u);
    EXPECT_EQ(plan.sources[1].url, sources[1].url);

    // A combined file comes from several sources at once, so it carries neither a source index nor
    // a page.
    const BakePlan combined = BakeEngine::plan(images(2), to(pdf).combined());
    EXPECT_EQ(combined.outputs,
              (std::vector<PlannedOutput>{{std::nullopt, std::nullopt, "Holiday and 1 more.pdf"}}));
}

TEST_F(BakePlanningNames, PresentationSlides) {
    // Slides become images through the office suite; a stand-in program makes it present.
    const TestSupport::TemporaryFolder helpers;
    // Must stay in scope for every plan below. It is declared after the folder, so it is destroyed
    // first and the variable never outlives the program it points to.
    const TestSupport::ScopedVariable suite("KILNHOUSE_LIBREOFFICE", helpers.addProgram("soffice").string());
    SourceInfo deck = source("deck.pptx", FileFamily::presentation, 5);
    // Marks the deck as one the office suite opens as slides.
    deck.office = OfficeEngine::Kind::slides;
    EXPECT_EQ(BakeEngine::plan(std::vector{deck}, to(png)).names(), numbered("deck-slide-", 1, 5, ".png", 2));
    EXPECT_EQ(BakeEngine::plan(std::vector{deck}, to(jpeg).range("2, 4")).names(),
              (Names{"deck-slide-02.jpg", "deck-slide-04.jpg"}));
    // With one slide left the "-slide-01" part goes, as it does for a one-page PDF.
    deck.pageCount = 1;
    EXPECT_EQ(BakeEngine::plan(std::vector{deck}, to(png)).names(), Names{"deck.png"});
}

TEST_F(BakePlanningNames, PrefixNumbersEveryOutputAcrossTheBatch) {
    // As PNG this gives 1 + 3 + 1 = 5 files under one running number. In the original format the
    // PDF is copied whole, so there are 3 files and each keeps its own extension.
    const std::vector<SourceInfo> mixed = {image("x.jpg"), source("doc.pdf", FileFamily::pdf, 3),
                                           image("y.png")};
    // The spaces around the prefix are trimmed before it is used.
    EXPECT_EQ(BakeEngine::plan(mixed, to(png).prefix("  Trip ")).names(),
              (Names{"Trip-001.png", "Trip-002.png", "Trip-003.png", "Trip-004.png", "Trip-005.png"}));
    EXPECT_EQ(BakeEngine::plan(mixed, to(original).prefix("Trip")).names(),
              (Names{"Trip-001.jpg", "Trip-002.pdf", "Trip-003.png"}));

    // The width is a fixed minimum of three digits and doesn't follow the total, so the first of
    // 1000 files is still 001 and the last simply grows to 1000.
    const Names thousand = BakeEngine::plan(images(1000), to(png).prefix("Trip")).names();
    ASSERT_EQ(thousand.size(), 1000u);
    EXPECT_EQ(thousand[0], "Trip-001.png");
    EXPECT_EQ(thousand[98], "Trip-099.png");
    EXPECT_EQ(thousand[998], "Trip-999.png");
    EXPECT_EQ(thousand[999], "Trip-1000.png");
}

TEST_F(BakePlanningNames, PlanRefusals) {
    const SourceInfo gifImage = image("anim.gif", "com.compuserve.gif");
    const SourceInfo photo = image("a.jpg");
    // Ten books of 2000 pages make 20000 files, exactly the limit, and the eleventh takes it to
    // 22000. Each book alone stays within the 2000 pages allowed per source, so only the total can
    // be refused.
    std::vector<SourceInfo> tenBooks;
    for (int i = 0; i < 10; ++i)
        tenBooks.push_back(source("b" + std::to_string(i) + ".pdf", FileFamily::pdf, 2000));
    std::vector<SourceInfo> elevenBooks = tenBooks;
    elevenBooks.push_back(source("b10.pdf", FileFamily::pdf, 2000));
    SourceInfo longExtension = source("blob.b64", FileFamily::encoded);
    // With its dot the extension takes 240 bytes, one more than the longest accepted suffix.
    longExtension.decodedExtension = std::string(239, 'x');
    const std::vector<SourceInfo> twoVideos = {source("a.mp4", FileFamily::video),
                                               source("b.mp4", FileFamily::video)};

    // Sentences of the checks that planning hands on unchanged.
    const std::string badQuality = sentenceOf(
        [] { BakeEngine::validate(1, std::vector<fs::path>{"/photos/a.jpg"}, to(original).quality(0)); });
    const std::string noRoute = sentenceOf([&] { BakeEngine::requireRoute(photo, mp3); });
    const std::string noResize = sentenceOf([&] { BakeEngine::originalResizeFormat(gifImage); });
    // If a check stopped refusing, its sentence would be "(no error)" and would match a plan that
    // refuses nothing either. This stops the test before that can pass unnoticed.
    for (const std::string& sentence : {badQuality, noRoute, noResize})
        ASSERT_NE(sentence, "(no error)");
    // Two videos may be combined to WEBM, so the outcome rests on whether this computer can write
    // it. Both outcomes are expected here.
    const std::string webmCombined =
        OutputFormat(webm).isAvailable() ? "(no error)" : "WEBM output is not available on this computer.";

    struct Case {
        std::string what;
        std::vector<SourceInfo> sources;
        BakeOptions options;
        std::string sentence;
    };
    // Many cases fix which check speaks first. Invalid options are refused before any source is
    // looked at, and in a combined batch the first source with a problem is reported, so b.jpg
    // hides c.jpg. A page range is checked for text and document output too, not only for
    // splitting, and the sentence says PDF even for a paged memo.docx. The names "..", "" and
    // ".tar.gz" are refused because they leave nothing usable as a file name.
    const std::vector<Case> cases = {
        {"one image can't be combined",
         {photo},
         to(searchablePDF).combined(),
         "PDF (searchable) can't combine this selection."},
        {"images can't combine to PNG", images(2), to(png).combined(), "PNG can't combine this selection."},
        {"two videos can't combine to GIF", twoVideos, to(gif).combined(),
         "GIF can't combine this selection."},
        {"combined source with a problem",
         {photo, withProblem(image("b.jpg"), "b.jpg is damaged."), withProblem(image("c.jpg"), "c.jpg too.")},
         to(pdf).combined(),
         "b.jpg is damaged."},
        {"combined format availability", twoVideos, to(webm).combined(), webmCombined},
        {"options are validated first", {photo}, to(png).quality(0), badQuality},
        {"route check", {photo}, to(mp3), noRoute},
        {"resize needs PNG or JPEG", {gifImage}, to(original).resize(100), noResize},
        {"bad range on split",
         {source("doc.pdf", FileFamily::pdf, 12)},
         to(splitPDF).range("0"),
         "Use pages like 1-3, 5. This PDF has 12 pages."},
        {"bad range checked for text",
         {source("doc.pdf", FileFamily::pdf, 12)},
         to(txt).range("13"),
         "Use pages like 1-3, 5. This PDF has 12 pages."},
        {"bad range checked for a paged document",
         {source("memo.docx", FileFamily::document, 3)},
         to(pdf).range("4"),
         "Use pages like 1-3, 5. This PDF has 3 pages."},
        {"pages of an empty PDF", {source("doc.pdf", FileFamily::pdf, 0)}, to(png), "This PDF has no pages."},
        {"too many pages",
         {source("doc.pdf", FileFamily::pdf, 3000)},
         to(png),
         "Choose up to 2000 pages at a time."},
        {"too many outputs", elevenBooks, to(png),
         "This would create more than 20000 files. Choose fewer pages or files."},
        {"a later source's check wins over the count",
         [&] {
             std::vector<SourceInfo> list = elevenBooks;
             // The eleven books alone already pass 20000 files. The range 1-2000 doesn't fit this
             // one-page PDF, and its sentence is expected, so the total must not be judged until
             // every source has been read.
             list.push_back(source("tail.pdf", FileFamily::pdf, 1));
             return list;
         }(),
         to(png).range("1-2000"), "Use pages like 1-3, 5. This PDF has 1 page."},
        {"dot-dot name",
         {source("..", FileFamily::other)},
         to(original),
         "A file has an unusable output name."},
        {"empty name", {source("", FileFamily::other)}, to(original), "A file has an unusable output name."},
        {"nothing left of the stem",
         {source(".tar.gz", FileFamily::archive)},
         to(zip),
         "A file has an unusable output name."},
        {"extension too long",
         {longExtension},
         to(decoded),
         "A file extension is too long to export safely."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sentenceOf([&] { BakeEngine::plan(c.sources, c.options); }), c.sentence) << c.what;
    // The accepted side of the limit: exactly 20000 files still go through.
    EXPECT_EQ(BakeEngine::plan(tenBooks, to(png)).outputs.size(), 20000u);
}

TEST_F(BakePlanningNames, BaseStem) {
    // A compressed tar loses both endings, whatever their case, but only for known compressions:
    // gz, xz, bz2 and zst here, while a.tar.lz and a.tar.zip lose just the last part. "a.star.gz"
    // shows that the tar must follow a dot. A name that begins with its only dot, or ends with a
    // dot, has no extension to remove and stays whole.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/f/logs.tar.gz", "logs"},
        {"/f/Logs.TAR.XZ", "Logs"},
        {"/f/notes.txt.gz", "notes.txt"},
        {"/f/a.tar.bz2", "a"},
        {"/f/a.tar.zst", "a"},
        {"/f/a.tar.Gz", "a"},
        {"/f/a.tar.lz", "a.tar"},
        {"/f/a.tar", "a"},
        {"/f/a.tar.zip", "a.tar"},
        {"/f/a.star.gz", "a.star"},
        {"/f/photo.JPG", "photo"},
        {"/f/README", "README"},
        {"/f/.bashrc", ".bashrc"},
        {"/f/x.", "x."},
        {"/f/Ünïcode.tar.gz", "Ünïcode"},
    };
    // The path is passed with its folder, so these cases also show that the folder isn't part of
    // the stem.
    for (const auto& [url, stem] : cases)
        EXPECT_EQ(BakeEngine::baseStem(url), stem) << url;
}

TEST_F(BakePlanningNames, UniqueNamesStayWithin255Bytes) {
    struct Case {
        std::string what;
        std::string stem;
        std::string ext;
        // A later name expects its number because the earlier calls have already filled the set.
        Names names; // successive calls with one set
    };
    const std::string thumbs = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"; // thumbs up with a skin tone, 8 bytes
    const std::string e = "\xC3\xA9";                              // é, 2 bytes
    const std::string eAccent = "e\xCC\x81";                       // e + combining acute, 3 bytes
    // The stem is shortened so that stem, number and extension fit 255 bytes, cutting only between
    // whole visible characters. "a" with ".png" leaves 255 - 4 = 251 bytes, and "-2.png" leaves
    // 249. Of a two-byte letter 125 fit into 251, leaving one byte unused. With ".heic" there is
    // room for "ab" and 31 emoji, 2 + 31 * 8 + 5 = 255, and with "-2.heic" for only 30. An
    // accented e of three bytes fits 83 times in both cases, since 83 * 3 = 249.
    const std::vector<Case> cases = {
        {"ASCII",
         std::string(300, 'a'),
         "png",
         {std::string(251, 'a') + ".png", std::string(249, 'a') + "-2.png",
          std::string(249, 'a') + "-3.png"}},
        {"two-byte letters",
         repeated(e, 200),
         "png",
         {repeated(e, 125) + ".png", repeated(e, 124) + "-2.png"}},
        {"emoji with modifier",
         "ab" + repeated(thumbs, 40),
         "heic",
         {"ab" + repeated(thumbs, 31) + ".heic", "ab" + repeated(thumbs, 30) + "-2.heic"}},
        {"combining marks",
         repeated(eAccent, 100),
         "txt",
         {repeated(eAccent, 83) + ".txt", repeated(eAccent, 83) + "-2.txt"}},
        {"no extension", "README", "", {"README", "README-2"}},
        {"case", "Photo", "png", {"Photo.png", "Photo-2.png"}},
        {"longest extension", "a", std::string(238, 'x'), {"a." + std::string(238, 'x')}},
    };
    for (const Case& c : cases) {
        // One set per case, kept across its names. A shared set would let one case's names push up
        // the numbers of the next.
        std::unordered_set<std::string> used;
        for (const std::string& expected : c.names) {
            const std::string name = BakeEngine::uniqueName(c.stem, c.ext, used);
            EXPECT_EQ(name, expected) << c.what;
            // size counts bytes, which is the unit of the limit; a count of characters would let
            // long multi-byte names through.
            EXPECT_LE(name.size(), 255u) << c.what;
        }
    }
}

TEST_F(BakePlanningNames, UniqueNameKeysIgnoreCaseAndComposition) {
    std::unordered_set<std::string> used;
    EXPECT_EQ(BakeEngine::uniqueName("Caf\xC3\xA9", "txt", used), "Caf\xC3\xA9.txt");
    // The accent is a separate mark here and the extension is in capitals, yet it clashes with the
    // name above. The returned name keeps its own spelling; only the key used for comparing is
    // folded.
    EXPECT_EQ(BakeEngine::uniqueName("cafe\xCC\x81", "TXT", used), "cafe\xCC\x81-2.TXT");
    EXPECT_EQ(BakeEngine::uniqueName("CAF\xC3\x89", "txt", used), "CAF\xC3\x89-3.txt");
    // The set holds folded keys, lower-case and with composed accents, not the names handed out.
    // Code that fills such a set itself must store the same form.
    EXPECT_TRUE(used.contains("caf\xC3\xA9.txt"));

    // 239 bytes and a dot make 240, just over the limit, and the longer one fails with an empty
    // stem as well. An extension is refused and never shortened, because cutting it would change
    // the file's type.
    const std::vector<std::pair<std::string, std::string>> tooLong = {{"a", std::string(239, 'x')},
                                                                      {"", std::string(400, 'x')}};
    for (const auto& [stem, ext] : tooLong) {
        std::unordered_set<std::string> fresh;
        EXPECT_EQ(sentenceOf([&] { BakeEngine::uniqueName(stem, ext, fresh); }),
                  "A file extension is too long to export safely.");
    }
    // The first name fits; its numbered successor's suffix does not.
    std::unordered_set<std::string> taken;
    // The suffix here is 1 + 237 = 238 bytes. The second call needs "-2." in front of the
    // extension, 3 + 237 = 240, which is over the 239 that still pass.
    BakeEngine::uniqueName("a", std::string(237, 'x'), taken);
    EXPECT_EQ(sentenceOf([&] { BakeEngine::uniqueName("a", std::string(237, 'x'), taken); }),
              "A file extension is too long to export safely.");
}

TEST(BakePlanningPageNumbers, Selections) {
    struct Case {
        std::string text;
        std::int64_t count;
        PageList pages;
    };
    // Blank text means every page, and an open end of a range reaches the first or last page, so
    // "-3" is 1 to 3 and not a negative number. The result is sorted without duplicates: "9, 1-2,
    // 2-3" gives 1, 2, 3, 9. Empty parts between commas are skipped, so ",," gives no pages at all
    // and not every page. The limit of 2000 counts distinct pages: "1-1000, 500-2000" names 2501
    // but covers 2000, and is accepted.
    const std::vector<Case> cases = {
        {"", 10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {" \t ", 3, {1, 2, 3}},
        {"2 - 4 ,7", 10, {2, 3, 4, 7}},
        {"-3", 10, {1, 2, 3}},
        {"8-", 10, {8, 9, 10}},
        {"-", 10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"3,3", 10, {3}},
        {"9, 1-2, 2-3", 10, {1, 2, 3, 9}},
        {",,", 10, {}},
        {",3,", 10, {3}},
        {"+4", 10, {4}},
        {"1", 1, {1}},
        {"1-2000", 3000, numberedPages(1, 2000)},
        {"2000-, 1", 3000,
         [] {
             // The open range gives 1001 pages. Page 1 is written last in the text but comes first
             // in the result.
             PageList pages = numberedPages(2000, 3000);
             pages.insert(pages.begin(), 1);
             return pages;
         }()},
        {"1-1000, 500-2000", 3000, numberedPages(1, 2000)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BakeEngine::pageNumbers(c.text, c.count), c.pages) << "'" << c.text << "' of " << c.count;
}

TEST(BakePlanningPageNumbers, Refusals) {
    struct Case {
        std::string text;
        std::int64_t count;
        std::string sentence;
    };
    // The sentence names the source's own page count, so it is the same for every malformed or
    // out-of-range text of a ten-page PDF.
    const std::string ten = "Use pages like 1-3, 5. This PDF has 10 pages.";
    // Ranges aren't clipped: "0-3" and "3-11" are refused though part of them exists. A part
    // holding only a space is an error, so ", ," fails where ",," passes. A number too large for
    // 64 bits is refused like any other bad text. An empty PDF is reported before the text is
    // read, which is why "x" of -1 pages gives the sentence about no pages. "1-1000, 1001-2001"
    // fails because the parts together cover 2001 pages.
    const std::vector<Case> cases = {
        {"5-2", 10, ten},
        {"0", 10, ten},
        {"11", 10, ten},
        {"1-2-3", 10, ten},
        {"x", 10, ten},
        {"1.5", 10, ten},
        {", ,", 10, ten},
        {"1 2", 10, ten},
        {"0-3", 10, ten},
        {"3-11", 10, ten},
        {"+", 10, ten},
        {"--", 10, ten},
        {"99999999999999999999", 10, ten},
        {"\xD9\xA3", 10, ten}, // an Arabic-Indic digit is not a decimal integer here
        {"2", 1, "Use pages like 1-3, 5. This PDF has 1 page."},
        {"", 0, "This PDF has no pages."},
        {"1", 0, "This PDF has no pages."},
        {"x", -1, "This PDF has no pages."},
        {"", 3000, "Choose up to 2000 pages at a time."},
        {"1-2001", 3000, "Choose up to 2000 pages at a time."},
        {"1-1000, 1001-2001", 3000, "Choose up to 2000 pages at a time."},
        {"-", 2001, "Choose up to 2000 pages at a time."},
        // Wide ranges are judged without listing every page.
        {"1-", 1000000000000, "Choose up to 2000 pages at a time."},
        // Every part is read before the size is judged.
        {"1-2001, x", 3000, "Use pages like 1-3, 5. This PDF has 3000 pages."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sentenceOf([&] { BakeEngine::pageNumbers(c.text, c.count); }), c.sentence)
            << "'" << c.text << "' of " << c.count;
}

TEST_F(BakePlanningRoutes, CanCombine) {
    const SourceInfo video = source("clip.mp4", FileFamily::video);
    const SourceInfo subtitles = source("clip.srt", FileFamily::subtitle);
    const SourceInfo still = image("a.png");
    // Two pages make this image unfit as a slide of a GIF or video, though its pages can still go
    // into a PDF.
    const SourceInfo scan = source("scan.tiff", FileFamily::image, 2);
    const SourceInfo doc = source("doc.pdf", FileFamily::pdf, 4);
    const SourceInfo song = source("a.mp3", FileFamily::audio);
    const SourceInfo memo = source("memo.docx", FileFamily::document);

    struct Case {
        std::string what;
        std::vector<SourceInfo> sources;
        // Formats that must be accepted, and below them formats that must be refused. A format in
        // neither list is left untested.
        std::vector<OutputFormat> yes;
        std::vector<OutputFormat> no;
    };
    // One PDF can be combined on its own but one image can't. Video and subtitles pair up in
    // either order, but mixing audio with video gives nothing. WEBM is expected for two videos
    // even where it can't be written: canCombine judges only the selection, and planning reports
    // availability separately.
    const std::vector<Case> cases = {
        {"nothing", {}, {}, {pdf, mp4, mp3}},
        {"one image", {still}, {}, {pdf, searchablePDF, gif, mp4}},
        {"one PDF", {doc}, {pdf, searchablePDF}, {gif, mp4, png}},
        {"two videos", {video, video}, {mp4, hevc, mov, m4v, webm}, {gif, webp, mkv, pdf, mp3}},
        {"video with subtitles", {video, subtitles}, {mp4, mov, m4v, mkv}, {hevc, webm, gif, webp}},
        {"subtitles with video", {subtitles, video}, {mkv, mp4}, {webm}},
        {"still images",
         {still, still, still},
         {gif, webp, mp4, mov, pdf, searchablePDF},
         {hevc, m4v, mkv, webm, png}},
        {"a multi-page image is no slide", {still, scan}, {pdf}, {gif, webp, mp4, mov}},
        {"images and PDFs", {still, doc}, {pdf, searchablePDF}, {gif, mp4}},
        {"audio", {song, song}, {mp3, m4a, wav, flac}, {mp4, pdf, gif}},
        {"audio with video", {song, video}, {}, {mp3, mp4, mkv}},
        {"documents", {memo, memo}, {}, {pdf, txt}},
        {"two subtitles", {subtitles, subtitles}, {}, {mkv, mp4, srt}},
    };
    for (const Case& c : cases) {
        for (OutputFormat format : c.yes)
            EXPECT_TRUE(BakeEngine::canCombine(c.sources, format)) << c.what << " " << format.rawValue();
        for (OutputFormat format : c.no)
            EXPECT_FALSE(BakeEngine::canCombine(c.sources, format)) << c.what << " " << format.rawValue();
    }
    // The pair is one video and one subtitle file in either order. A second subtitle file or a
    // second video in its place breaks it.
    EXPECT_TRUE(BakeEngine::isVideoWithSubtitles(std::vector{subtitles, video}));
    EXPECT_FALSE(BakeEngine::isVideoWithSubtitles(std::vector{video, subtitles, subtitles}));
    EXPECT_FALSE(BakeEngine::isVideoWithSubtitles(std::vector{video, video}));
}

TEST_F(BakePlanningRoutes, CommonRoutes) {
    // Drops the formats this computer can't write, because commonRoutes offers none of them and
    // the expected lists must match on any machine.
    const auto available = [](std::vector<OutputFormat> formats) {
        std::erase_if(formats, [](OutputFormat format) { return !format.isAvailable(); });
        return formats;
    };
    const auto holds = [](const std::vector<OutputFormat>& list, OutputFormat format) {
        return std::ranges::find(list, format) != list.end();
    };
    // What every source offers, in the first source's order.
    const auto shared = [&](const std::vector<SourceInfo>& sources) {
        // Reads the first source, so it must not be called with an empty selection. That case is
        // checked separately below.
        std::vector<OutputFormat> formats = sources.front().routes();
        for (const SourceInfo& source : sources)
            std::erase_if(formats, [&](OutputFormat format) { return !holds(source.routes(), format); });
        return formats;
    };
    const SourceInfo video = source("clip.mp4", FileFamily::video);
    const SourceInfo subtitles = source("clip.srt", FileFamily::subtitle);
    const SourceInfo still = image("a.png");
    const SourceInfo scan = source("scan.tiff", FileFamily::image, 3);
    const SourceInfo doc = source("doc.pdf", FileFamily::pdf, 4);
    const SourceInfo song = source("a.mp3", FileFamily::audio);
    const SourceInfo damaged = withProblem(image("b.png"), "b.png is damaged.");
    // Makes sure the subtitle file doesn't offer these formats itself. Otherwise they could be
    // shared routes, and the case below would no longer show that the pairing adds them.
    for (OutputFormat extra : {mp4, mov, mkv})
        ASSERT_FALSE(holds(subtitles.routes(), extra));
    // The same guard for the damaged image: PDF must come from the selection, not from the image's
    // own routes.
    ASSERT_FALSE(holds(damaged.routes(), pdf));

    struct Case {
        std::string what;
        std::vector<SourceInfo> sources;
        std::vector<OutputFormat> extras; // appended after the shared routes, when missing
    };
    // The extras are expected after the shared formats and in this order, since whole lists are
    // compared.
    const std::vector<Case> cases = {
        {"one image", {still}, {}},
        {"one PDF gets nothing extra", {doc}, {}},
        {"video with subtitles", {subtitles, video}, {mp4, mov, mkv}},
        {"still images", {still, still}, {pdf, mp4, mov}},
        {"images and PDFs", {still, doc}, {pdf}},
        {"a multi-page image is no slide", {still, scan}, {pdf}},
        {"audio", {song, song}, {}},
        {"subtitle files", {subtitles, subtitles}, {}},
        // A source with a problem offers only the embeddings; the selection extras still apply.
        {"image with a problem", {still, damaged}, {pdf, mp4, mov}},
        {"damaged image and a PDF", {damaged, doc}, {pdf}},
    };
    for (const Case& c : cases) {
        std::vector<OutputFormat> expected = shared(c.sources);
        // An extra that every source already offers keeps its place among the shared formats and
        // isn't listed twice.
        for (OutputFormat extra : c.extras)
            if (!holds(expected, extra))
                expected.push_back(extra);
        EXPECT_EQ(BakeEngine::commonRoutes(c.sources), available(expected)) << c.what;
    }
    EXPECT_TRUE(BakeEngine::commonRoutes({}).empty());
    // The reverse order of the table's case. MKV is offered exactly when this computer can write
    // it.
    const std::vector<OutputFormat> subtitled = BakeEngine::commonRoutes(std::vector{video, subtitles});
    EXPECT_EQ(holds(subtitled, mkv), OutputFormat(mkv).isAvailable());
}

namespace {

// Gives each test its own folder to pack. The archive path lies beside that folder and not in it,
// so the archive can't become one of its own entries.
class BakePlanningArchive : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directory(folder); }

    // Every entry as "name=contents" (folders without contents), in archive order.
    std::vector<std::string> entries() {
        // The reader converts names to the process locale; in the C locale UTF-8 names would be lost.
        const std::string locale = std::setlocale(LC_CTYPE, nullptr);
        // This changes the whole process, so it is put back before returning. Nothing in between
        // may return early; the EXPECT below only records a failure and carries on.
        std::setlocale(LC_CTYPE, "C.UTF-8");
        std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
        // Only the ZIP reader is enabled, so an archive written in another format wouldn't be
        // read.
        archive_read_support_format_zip(reader.get());
        EXPECT_EQ(archive_read_open_filename(reader.get(), archivePath.c_str(), 65536), ARCHIVE_OK);
        std::vector<std::string> list;
        archive_entry* entry = nullptr;
        // The loop ends at the last entry and also on a read error. An error therefore shows up as
        // a list that is too short.
        while (archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK) {
            std::string line = archive_entry_pathname_utf8(entry);
            if (archive_entry_filetype(entry) == AE_IFREG) {
                std::string bytes;
                char block[8192];
                // Data arrives in blocks of up to 8192 bytes, so the 200000-byte member takes many
                // rounds. 0 marks the end and a negative value an error; both stop the loop.
                for (la_ssize_t got; (got = archive_read_data(reader.get(), block, sizeof block)) > 0;)
                    bytes.append(block, static_cast<std::size_t>(got));
                // Large members are summarised so a failure stays readable.
                line += "=" + (bytes.size() > 64
                                   ? std::to_string(bytes.size()) + " bytes of " + bytes.substr(0, 1)
                                   : bytes);
            }
            list.push_back(line);
        }
        std::setlocale(LC_CTYPE, locale.c_str());
        return list;
    }

    // Members are built in order of declaration, so root must stay above the two paths made from
    // it.
    TestSupport::TemporaryFolder root;
    const fs::path folder = root / "Files";
    const fs::path archivePath = root / "out.zip";
};

} // namespace

TEST_F(BakePlanningArchive, FolderContentsAtTheTopLevel) {
    // b.png is written before a.png, yet a.png is expected first: entries are sorted by name and
    // don't follow the order of creation.
    root.write("Files/b.png", "second");
    root.write("Files/a.png", std::string(200000, 'x'));
    root.write("Files/sub/caf\xC3\xA9.txt", "nested");
    // Neither link may appear in the list, nor anything from the folder that the second one points
    // to. An archive that followed links would take in files from outside the output folder.
    fs::create_symlink("/etc/hostname", folder / "link.txt");
    fs::create_directory_symlink("/etc", folder / "linked-folder");

    // The job is optional; without one the archive is made with no way to cancel it.
    BakeEngine::makeArchive(folder, archivePath, nullptr);
    EXPECT_EQ(entries(), (std::vector<std::string>{"a.png=200000 bytes of x", "b.png=second", "sub/",
                                                   "sub/caf\xC3\xA9.txt=nested"}));
}

TEST_F(BakePlanningArchive, EmptyFolderGivesAnEmptyArchive) {
    BakeJob job;
    BakeEngine::makeArchive(folder, archivePath, &job);
    // Having nothing to pack is no failure: the file must exist and open as a ZIP without entries.
    ASSERT_TRUE(fs::is_regular_file(archivePath));
    EXPECT_TRUE(entries().empty());
}

TEST_F(BakePlanningArchive, FailuresLeaveNoArchive) {
    root.write("Files/a.png", "first");
    BakeJob job;
    // Cancelled before the call, so the folder and path are fine and only the cancel can explain
    // the refusal.
    job.cancel();
    try {
        BakeEngine::makeArchive(folder, archivePath, &job);
        // Reached only when nothing was thrown; without it, an archive made by mistake would pass
        // silently.
        ADD_FAILURE() << "a cancelled job made an archive";
    } catch (const BakeError& error) {
        EXPECT_TRUE(error.isCancelled());
    }
    EXPECT_FALSE(fs::exists(archivePath));

    try {
        BakeEngine::makeArchive(root / "missing", archivePath, nullptr);
        ADD_FAILURE() << "a missing folder made an archive";
    } catch (const BakeError& error) {
        EXPECT_EQ(error.kind(), BakeError::Kind::archive);
        EXPECT_TRUE(error.errorDescription().starts_with("Could not create the ZIP archive. "));
        // The upper bound is 35 + 1600 = 1635 bytes. The fixed opening takes 34 of them, and the
        // rest leaves room for a detail of 400 characters at up to four bytes each in UTF-8.
        EXPECT_LE(error.errorDescription().size(), 35u + 400u * 4u);
    }
    EXPECT_FALSE(fs::exists(archivePath));

    try {
        // Here the source is fine and the destination's folder is missing. It must fail with the
        // archive kind instead of creating the folder.
        BakeEngine::makeArchive(folder, root / "no-such-folder" / "out.zip", nullptr);
        ADD_FAILURE() << "an archive was written into a missing folder";
    } catch (const BakeError& error) {
        EXPECT_EQ(error.kind(), BakeError::Kind::archive);
    }
}

} // namespace BakePlanningTestsFile
