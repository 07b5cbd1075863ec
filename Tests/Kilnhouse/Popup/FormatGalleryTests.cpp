/*
 * Checks which output formats a gallery offers and how choosing among them works, first on the
 * plain rules and then on a real widget. The early tests build a filter by value and compare its
 * list, categories, arrow moves and texts with tables. The fixture puts a real model, a window and
 * the gallery together in a temporary folder, loads small files through the model and sends
 * synthetic mouse and key events. Data runs from a loaded file to the model's routes, then the
 * filter, then the tiles, and a choice travels back as the model's format index. Tests that need
 * keyboard focus must call show() first, and tests about routes must wait for load() to settle.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleTableInterface>
#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QSettings>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "Kilnhouse/Popup/FormatGallery.h"
#include "Kilnhouse/Popup/FormatTiles.h"
#include "Kilnhouse/Shell/KilnModel.h"
#include "Kilnhouse/Shell/KilnSettings.h"

#include "KilnhouseCore/Engine/SourceInfo.h"
#include "TestSupport.h"

namespace FormatGalleryTestsFile {

using namespace TestSupport;
using Kilnhouse::AutostartEntry;
using Kilnhouse::ChipButton;
using Kilnhouse::FormatFilter;
using Kilnhouse::FormatGallery;
using Kilnhouse::FormatListModel;
using Kilnhouse::KilnModel;
using Kilnhouse::KilnSettings;
using KilnhouseCore::FileFamily;
using KilnhouseCore::OutputFormat;
using Category = OutputFormat::Category;
using Formats = std::vector<OutputFormat>;
using Arrow = FormatFilter::Arrow;
using enum OutputFormat::Case;

namespace {

// Selections and the model's format index are positions in the format catalog, not in the list on
// screen. The cast gives them the signed 64-bit type in which a selection may also be negative.
// The tables below pass 0 for Original.
std::int64_t at(OutputFormat format) {
    return static_cast<std::int64_t>(format.index());
}

// A string_view need not end in a null character, so the length goes along explicitly.
QString q(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Joins the raw values with a space after each, so two lists compare equal only with the same
// formats in the same order. A failure then prints readable names, and an empty list becomes an
// empty string.
std::string names(const Formats& formats) {
    std::string out;
    for (OutputFormat format : formats)
        out += std::string(format.rawValue()) + " ";
    return out;
}

// Builds a filter with no suggestions and no query, which is what most rule tests want. The
// initializer fills the fields by position: routes, suggestions, chip, query, selection.
// Reordering those fields would silently change the meaning wherever the types still fit.
FormatFilter rulesFor(Formats routes, QString chip = FormatFilter::suggestedChip,
                      std::int64_t selection = 0) {
    return FormatFilter{std::move(routes), {}, std::move(chip), {}, selection};
}

// Twelve routes, none of them code, in route order.
const Formats twelve = {jpeg, png, heic, tiff, bmp, gif, pdf, avif, jpeg2000, webp, ico, icns};

// --- The rules, without widgets ---

struct VisibleCase {
    // Printed when the row fails, since the loop has no other way to say which one it was.
    const char* what;
    Formats routes;
    // Formats that come right after Original, ahead of the routes that fill the remaining places.
    Formats suggested;
    QString chip;
    QString query;
    // A catalog index; rows also use values outside the catalog.
    std::int64_t selection;
    // The whole list in display order, not just a subset that has to be present.
    Formats expected;
};

// The Suggested chip lists Original, then the suggestions, then non-code routes until there are
// eight entries. Eight suggestions, or a chosen format from outside the list, can raise that to
// nine. A category chip lists just its own routes, and a query that is more than blanks replaces
// either mode with a search.
TEST(FormatFilter, VisibleFollowsTheModeTheChipAndTheQuery) {
    const QString suggested = FormatFilter::suggestedChip;
    // With webp and pdf suggested, Original and those two take three of the eight places, so five
    // routes follow: jpeg, png, heic, tiff and bmp. With hex chosen and nothing suggested, hex is
    // put in second place and the seven fillers stay, which gives nine. A chosen gif is already
    // among the fillers, so it neither moves nor appears twice.
    const std::vector<VisibleCase> cases = {
        {"no suggestions: Original and the first seven non-code routes",
         {base64, jpeg, png, hex, heic, tiff, bmp, gif, pdf, avif, webp},
         {},
         suggested,
         "",
         0,
         {original, jpeg, png, heic, tiff, bmp, gif, pdf}},
        {"fewer routes than places: all of them", {hex, png, c}, {}, suggested, "", 0, {original, png}},
        {"two suggested, then five routes in route order",
         twelve,
         {webp, pdf},
         suggested,
         "",
         0,
         {original, webp, pdf, jpeg, png, heic, tiff, bmp}},
        {"a suggested code format stays; code filler does not",
         {base64, hex, png},
         {base64},
         suggested,
         "",
         0,
         {original, base64, png}},
        {"eight from suggestions take no routes",
         {mp4, mov},
         {jpeg, png, heic, tiff, bmp, gif, pdf, avif},
         suggested,
         "",
         0,
         {original, jpeg, png, heic, tiff, bmp, gif, pdf, avif}},
        {"a chosen format outside the list comes second: nine entries",
         twelve,
         {},
         suggested,
         "",
         at(hex),
         {original, hex, jpeg, png, heic, tiff, bmp, gif, pdf}},
        {"a chosen format in the list changes nothing",
         twelve,
         {},
         suggested,
         "",
         at(gif),
         {original, jpeg, png, heic, tiff, bmp, gif, pdf}},
        {"a selection outside the catalog reads as Original",
         twelve,
         {},
         suggested,
         "",
         9999,
         {original, jpeg, png, heic, tiff, bmp, gif, pdf}},
        {"a negative selection reads as Original",
         twelve,
         {},
         suggested,
         "",
         -3,
         {original, jpeg, png, heic, tiff, bmp, gif, pdf}},
        {"no routes: Original alone", {}, {}, suggested, "", 0, {original}},
        {"category mode keeps route order and adds no Original",
         {mp4, png, mov, mp3},
         {},
         "video",
         "",
         0,
         {mp4, mov}},
        {"a category without routes is empty", {mp4, png}, {}, "audio", "", 0, {}},
        {"blanks only filter like an empty query", {mp4, png, mov}, {}, "video", " \t ", 0, {mp4, mov}},
        {"a search matches titles in any letter case",
         {jpeg, png, jpeg2000, heic, pdf},
         {},
         suggested,
         "JP",
         0,
         {jpeg, jpeg2000}},
        {"a search for orig finds Original first", {png, jpeg}, {}, suggested, "orig", 0, {original}},
        {"a search is trimmed of blanks and tabs",
         {png, apng, jpeg},
         {},
         suggested,
         " png\t",
         0,
         {png, apng}},
        {"a search matches the extension", {png, jpeg2000}, {}, suggested, "jp2", 0, {jpeg2000}},
        {"a search matches the raw value", {zip, sevenZip, tar}, {}, suggested, "SevenZip", 0, {sevenZip}},
        {"a search ignores the chip and offers code", {mp3, base64}, {}, "audio", "64", 0, {base64}},
        {"a search without hits is empty", twelve, {}, suggested, "zzz", 0, {}},
    };
    for (const VisibleCase& test : cases) {
        // Positional again, with all five fields taken from the row.
        const FormatFilter filter{test.routes, test.suggested, test.chip, test.query, test.selection};
        EXPECT_EQ(names(filter.visible()), names(test.expected)) << test.what;
    }
}

// The result follows the catalog, not the routes: mp4, png, mov gives image before video, and
// video once although two routes belong to it.
TEST(FormatFilter, CategoriesFollowTheCatalogOrderAndNeedRoutes) {
    EXPECT_EQ(rulesFor({mp4, png, mov}).categories(), (std::vector{Category::image, Category::video}));
    EXPECT_EQ(rulesFor({hex, srt, wav, glb}).categories(),
              (std::vector{Category::audio, Category::subtitle, Category::model, Category::code}));
    EXPECT_TRUE(rulesFor({}).categories().empty());
    const auto& all = OutputFormat::allCases();
    // The catalog is passed backwards to show that route order has no influence on the number
    // found. The ten are the categories listed in the ChipTable test; Original, which is in the
    // catalog too, adds no further one.
    EXPECT_EQ(rulesFor(Formats(all.rbegin(), all.rend())).categories().size(), 10u);
}

// Left and right move by one place, up and down by four, and the result is held between the first
// and last place. From jpeg at place 1, down gives place 5, bmp. From tiff at place 4 it would be
// 8, past the end, so it becomes 7, pdf. From png at place 2, up would be -2 and becomes 0.
TEST(FormatFilter, ArrowsStepThroughTheListAndStopAtItsEnds) {
    // The Suggested list: original jpeg png heic tiff bmp gif pdf.
    const auto after = [](std::int64_t selection, Arrow arrow, QString chip = FormatFilter::suggestedChip) {
        // The result is optional, because a list without tiles has nowhere to go.
        return rulesFor(twelve, chip, selection).moved(arrow);
    };
    struct Case {
        // Kept as a number rather than a format so that the last row can start from 9999, which
        // counts as Original and so moves right to jpeg.
        std::int64_t from;
        Arrow arrow;
        OutputFormat to;
    };
    const std::vector<Case> cases = {
        {at(original), Arrow::right, jpeg}, {at(jpeg), Arrow::left, original},
        {at(pdf), Arrow::right, pdf},       {at(original), Arrow::left, original},
        {at(png), Arrow::up, original},     {at(tiff), Arrow::up, original},
        {at(bmp), Arrow::up, jpeg},         {at(jpeg), Arrow::down, bmp},
        {at(heic), Arrow::down, pdf},       {at(tiff), Arrow::down, pdf},
        {at(gif), Arrow::down, pdf},        {at(pdf), Arrow::down, pdf},
        {9999, Arrow::right, jpeg},
    };
    for (const Case& test : cases)
        EXPECT_EQ(after(test.from, test.arrow), at(test.to))
            << OutputFormat::at(test.from).rawValue() << " " << static_cast<int>(test.arrow);

    // Original is not among the images: every arrow starts from the first tile.
    EXPECT_EQ(after(at(original), Arrow::right, "image"), at(png));
    // Left and up from the first tile are held there, so the selection lands on jpeg although it
    // was not in the list before.
    EXPECT_EQ(after(at(original), Arrow::left, "image"), at(jpeg));
    EXPECT_EQ(after(at(original), Arrow::up, "image"), at(jpeg));
    // The images start jpeg, png, heic, tiff, bmp, so four places down from the first is bmp.
    EXPECT_EQ(after(at(original), Arrow::down, "image"), at(bmp));
    // pdf is the one document among the twelve; the step of four is cut back to it.
    EXPECT_EQ(after(at(original), Arrow::down, "document"), at(pdf));
    // None of the twelve is audio. The answer is no value rather than some index, so a caller can
    // leave the selection alone.
    EXPECT_EQ(after(at(original), Arrow::right, "audio"), std::nullopt);
}

// chipFor takes the categories that have routes now and answers with the chip to use: the current
// one if its category is among them, otherwise Suggested.
TEST(FormatFilter, ChipFallsBackOnlyWhenItsCategoryLosesItsRoutes) {
    FormatFilter filter = rulesFor({png}, "image");
    EXPECT_EQ(filter.chipFor({Category::image, Category::code}), "image");
    EXPECT_EQ(filter.chipFor({Category::video}), FormatFilter::suggestedChip);
    filter.chip = FormatFilter::suggestedChip;
    // Suggested is not tied to a category, so even an empty list leaves it in place.
    EXPECT_EQ(filter.chipFor({}), FormatFilter::suggestedChip);
}

// The placeholder is given the number of routes and counts Original on top, so 0 reads as 1 and 23
// as 24.
TEST(FormatFilter, Texts) {
    EXPECT_EQ(FormatFilter::placeholder(0), "Search 1 formats");
    EXPECT_EQ(FormatFilter::placeholder(23), "Search 24 formats");
    EXPECT_EQ(FormatFilter::emptyText(""), "Nothing here for these files.");
    EXPECT_EQ(FormatFilter::emptyText("xyz"), QString::fromUtf8("No format matches \u201Cxyz\u201D."));
    // The query is quoted exactly as typed, blanks included, although the filter itself treats
    // blanks as no query.
    EXPECT_EQ(FormatFilter::emptyText("  "), QString::fromUtf8("No format matches \u201C  \u201D."));

    const QString why = "Calyxa can't convert this kind of file yet. Original copies it unchanged.";
    EXPECT_EQ(FormatFilter::note(0, std::nullopt, why), why);
    // 500 stands for an index outside the catalog and gets the same note as Original. A reason
    // that nothing can be converted wins over the usual copying text, whether or not the family is
    // known.
    EXPECT_EQ(FormatFilter::note(500, FileFamily::image, why), why);
    EXPECT_EQ(FormatFilter::note(0, FileFamily::image, std::nullopt),
              "Copies each file as it is. Resizing applies to JPEG and PNG.");
    // With a real format chosen the reason is ignored and the format's own description for that
    // family is shown.
    EXPECT_EQ(FormatFilter::note(at(pdf), FileFamily::image, why),
              QString::fromStdString(OutputFormat(pdf).detail(FileFamily::image)));
}

// Decides whether a key pressed on the tiles begins a search. Shift and the keypad are fine, since
// they are part of typing letters and digits; Control and Alt are not, so shortcuts stay
// shortcuts. Letters beyond ASCII count as well.
TEST(FormatFilter, OnlyLettersAndDigitsStartASearch) {
    struct Case {
        QString typed;
        Qt::KeyboardModifiers modifiers;
        bool starts;
    };
    // Return and Escape carry the texts \r and \x1b, so a check for non-empty text alone would
    // turn them into searches. They have to be refused for the window to receive them.
    const std::vector<Case> cases = {
        {"a", Qt::NoModifier, true},     {"Z", Qt::ShiftModifier, true},    {"7", Qt::KeypadModifier, true},
        {"é", Qt::NoModifier, true},     {"ж", Qt::NoModifier, true},       {" ", Qt::NoModifier, false},
        {".", Qt::NoModifier, false},    {"", Qt::NoModifier, false},       {"\r", Qt::NoModifier, false},
        {"\x1b", Qt::NoModifier, false}, {"a", Qt::ControlModifier, false}, {"a", Qt::AltModifier, false},
    };
    for (const Case& test : cases)
        EXPECT_EQ(FormatFilter::startsSearch(test.typed, test.modifiers), test.starts)
            << test.typed.toStdString();
}

// The rows cover the special cases of a tile: Original says copy instead of an extension, formats
// without a fixed extension say auto, and tgz has an extension of two parts. The announced name
// puts Format before the title, except for Original.
TEST(FormatTiles, TileTextsAndSymbols) {
    struct Case {
        OutputFormat format;
        QString title, extension, symbol, announced;
    };
    const std::vector<Case> cases = {
        {original, "Keep format", "copy", "doc.on.doc", "Keep format"},
        {png, "PNG", ".png", "photo", "Format PNG"},
        {tgz, "TAR.GZ", ".tar.gz", "archivebox", "Format TAR.GZ"},
        {sfnt, "TTF / OTF", "auto", "textformat", "Format TTF / OTF"},
        {decoded, "Decoded file", "auto", "chevron.left.forwardslash.chevron.right", "Format Decoded file"},
        {pdf, "PDF", ".pdf", "doc.text", "Format PDF"},
        {srt, "SRT", ".srt", "captions.bubble", "Format SRT"},
        {mp3, "MP3", ".mp3", "waveform", "Format MP3"},
        {mkv, "MKV", ".mkv", "film", "Format MKV"},
        {csv, "CSV", ".csv", "tablecells", "Format CSV"},
        {stl, "STL", ".stl", "cube", "Format STL"},
    };
    for (const Case& test : cases) {
        // Names the format for all four expectations of the row. The raw value is copied into a
        // string because it is a view.
        SCOPED_TRACE(std::string(test.format.rawValue()));
        EXPECT_EQ(Kilnhouse::tileTitle(test.format), test.title);
        EXPECT_EQ(Kilnhouse::tileExtensionLine(test.format), test.extension);
        EXPECT_EQ(Kilnhouse::tileSymbol(test.format), test.symbol);
        EXPECT_EQ(Kilnhouse::tileAccessibleName(test.format), test.announced);
    }
    // Every format with an empty extension says auto, every other one its extension.
    for (OutputFormat format : OutputFormat::allCases()) {
        // Original's line is copy, which follows neither of the two rules checked here.
        if (format == original)
            continue;
        const QString expected = format.fileExtension().empty() ? "auto" : "." + q(format.fileExtension());
        EXPECT_EQ(Kilnhouse::tileExtensionLine(format), expected);
    }
}

// A chip has a value, which the filter and setChip use, and a title, which people read. They
// differ for most categories, such as model and 3D, so code that looks up a chip must use the
// value.
TEST(FormatTiles, ChipTable) {
    const auto suggested = Kilnhouse::suggestedChipInfo();
    EXPECT_EQ(suggested.value, "Suggested");
    EXPECT_EQ(suggested.title, "Suggested");
    EXPECT_EQ(suggested.symbol, "sparkles");
    struct Case {
        Category category;
        QString value, title, symbol;
    };
    const std::vector<Case> cases = {
        {Category::image, "image", "Images", "photo"},
        {Category::document, "document", "Documents", "doc.text"},
        {Category::audio, "audio", "Audio", "waveform"},
        {Category::video, "video", "Video", "film"},
        {Category::data, "data", "Data", "tablecells"},
        {Category::subtitle, "subtitle", "Subtitles", "captions.bubble"},
        {Category::model, "model", "3D", "cube"},
        {Category::archive, "archive", "Archives", "archivebox"},
        {Category::font, "font", "Fonts", "textformat"},
        {Category::code, "code", "Code", "chevron.left.forwardslash.chevron.right"},
    };
    for (const Case& test : cases) {
        const auto chip = Kilnhouse::chipInfo(test.category);
        EXPECT_EQ(chip.value, test.value);
        EXPECT_EQ(chip.title, test.title);
        EXPECT_EQ(chip.symbol, test.symbol);
    }
}

// With the first argument at 1 the brightness is -0.06 whatever the hover flag says, so the two
// effects do not add up. Hovering counts only at 0, where it gives 0.03. The second argument of
// scale, when true, holds the size at 1 even at full press.
TEST(FormatTiles, PressAndHoverFeedback) {
    EXPECT_DOUBLE_EQ(Kilnhouse::TileStyle::brightness(0, false), 0);
    EXPECT_DOUBLE_EQ(Kilnhouse::TileStyle::brightness(0, true), 0.03);
    EXPECT_DOUBLE_EQ(Kilnhouse::TileStyle::brightness(1, true), -0.06);
    EXPECT_DOUBLE_EQ(Kilnhouse::TileStyle::brightness(1, false), -0.06);
    EXPECT_DOUBLE_EQ(Kilnhouse::TileStyle::scale(1, false), 0.98);
    EXPECT_DOUBLE_EQ(Kilnhouse::TileStyle::scale(1, true), 1);
    EXPECT_DOUBLE_EQ(Kilnhouse::TileStyle::scale(0, false), 1);
}

// --- The gallery over a real model ---

// Catches what the gallery lets through.
class Window : public QWidget {
  public:
    // Keys in order of arrival. Tests clear the list before the presses they want to judge.
    std::vector<int> keys;

  protected:
    // Qt passes a key press that a widget ignores on to its parent, so what arrives here was
    // refused by the gallery's widgets. The event stays accepted here, which is why tests about
    // passing keys on read this list instead of the result of press().
    void keyPressEvent(QKeyEvent* event) override { keys.push_back(event->key()); }
};

// Each test gets its own folder, settings, model, window and gallery, so a chosen format or chip
// cannot leak into the next one.
class FormatGalleryTest : public ::testing::Test {
  protected:
    // Widgets cannot exist without an application object, so it has to be there before the first
    // fixture is built.
    static void SetUpTestSuite() { AppTestSupport::ensureApplication(); }

    FormatGalleryTest() {
        // An INI file in the temporary folder keeps the tests away from the settings of whoever
        // runs them.
        auto store = std::make_unique<QSettings>(q((folder / "Calyxa.conf").string()), QSettings::IniFormat);
        model = std::make_unique<KilnModel>(std::make_unique<KilnSettings>(
            std::move(store), false, std::make_unique<AutostartEntry>("calyxa", "/usr/bin/calyxa")));
        window = std::make_unique<Window>();
        window->resize(520, 320);
        auto* layout = new QVBoxLayout(window.get());
        // The gallery works on the model by reference and is a child of the window, which deletes
        // it.
        gallery = new FormatGallery(*model, window.get());
        layout->addWidget(gallery);
    }

    // Returns once the tiles have keyboard focus, which the typing and arrow tests depend on. A
    // failed ASSERT in a helper leaves just the helper, so the test itself would still go on.
    void show() {
        window->show();
        window->activateWindow();
        // hasFocus() is true only inside the active window. Asking the window to activate may not
        // be enough where no window manager answers, so the application is told directly.
        QApplication::setActiveWindow(window.get());
        ASSERT_TRUE(AppTestSupport::serveUntil([&] { return gallery->grid()->hasFocus(); }));
    }

    fs::path png(const std::string& name) const {
        const fs::path file = folder / name;
        // A QImage made from a size starts with undefined pixels, hence the fill before saving.
        QImage image(8, 6, QImage::Format_RGB32);
        image.fill(Qt::red);
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(image.save(q(file.string()), "PNG"));
        return file;
    }
    fs::path json(const std::string& name) const {
        return writeFile(folder / name, R"({"name": "x", "n": 1})");
    }

    // Inspection runs in the background, and a new batch has no routes for a while. Both
    // conditions together mean that the routes of this file have arrived and the gallery can show
    // them.
    void load(const fs::path& file) {
        model->load(std::vector<fs::path>{file});
        ASSERT_TRUE(
            AppTestSupport::serveUntil([&] { return !model->inspecting() && !model->routes().empty(); }));
    }

    // An unchecked cast: it holds as long as the grid shows a FormatListModel directly, without a
    // proxy in between.
    FormatListModel& tiles() const { return *static_cast<FormatListModel*>(gallery->grid()->model()); }

    // Returned by value, so a test can keep the list and compare with it after the tiles have
    // changed.
    Formats shown() const { return tiles().formats(); }

    std::vector<QString> chipTitles() const {
        std::vector<QString> titles;
        for (ChipButton* chip : gallery->chipRow()->chips())
            titles.push_back(chip->text());
        return titles;
    }

    // Gives null when the row has no such chip. Callers use the result at once, so they ask for
    // chips that the loaded file is known to offer.
    ChipButton* chipFor(const QString& value) const {
        for (ChipButton* chip : gallery->chipRow()->chips())
            if (chip->value() == value)
                return chip;
        return nullptr;
    }

    // Sends a key press to the widget; whether it was accepted.
    static bool press(QWidget* target, int key, const QString& typed = {}, bool repeat = false) {
        // Carries no modifiers. The text is separate from the key code, and the repeat flag marks
        // a key that is being held down.
        QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier, typed, repeat);
        // Goes straight to the target and returns when it is handled, whether or not the target
        // has the focus.
        QApplication::sendEvent(target, &event);
        return event.isAccepted();
    }

    // Presses the mouse on one tile and releases it on another (or the same).
    void click(const QModelIndex& index, std::optional<QModelIndex> releaseOn = std::nullopt) const {
        // Item views take mouse events on their viewport, and visualRect() uses the viewport's
        // coordinates too.
        QWidget* viewport = gallery->grid()->viewport();
        const QPointF point = gallery->grid()->visualRect(index).center();
        const QPointF end = gallery->grid()->visualRect(releaseOn.value_or(index)).center();
        QMouseEvent down(QEvent::MouseButtonPress, point, viewport->mapToGlobal(point), Qt::LeftButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &down);
        // A move reports no button of its own but the left one as held. Without it a release on
        // another tile would arrive with no sign of a drag.
        QMouseEvent drag(QEvent::MouseMove, end, viewport->mapToGlobal(end), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(viewport, &drag);
        QMouseEvent up(QEvent::MouseButtonRelease, end, viewport->mapToGlobal(end), Qt::LeftButton,
                       Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &up);
    }

    // Members are destroyed in reverse order: the window with its gallery first, then the model
    // they refer to, then the folder that holds the settings file. Keep this order when adding
    // members.
    TemporaryFolder folder;
    std::unique_ptr<KilnModel> model;
    std::unique_ptr<Window> window;
    // Owned by the window; must not be deleted here.
    FormatGallery* gallery;
};

// No file is loaded, so there are no routes: Original is the one tile, Suggested the one chip, and
// the count is 0 plus 1.
TEST_F(FormatGalleryTest, EmptyBatchOffersOriginalAlone) {
    EXPECT_EQ(names(shown()), names({original}));
    EXPECT_EQ(chipTitles(), std::vector<QString>{"Suggested"});
    EXPECT_EQ(gallery->searchField()->placeholderText(), "Search 1 formats");
    EXPECT_EQ(gallery->searchField()->accessibleName(), "Search formats");
    EXPECT_EQ(gallery->noteLabel()->text(), "Copies each file as it is. Resizing applies to JPEG and PNG.");
    // The window is not shown in this test, so isVisible() would be false anyway. isVisibleTo()
    // asks whether the label would show if the gallery did.
    EXPECT_FALSE(gallery->emptyLabel()->isVisibleTo(gallery));
    const auto labels = gallery->findChildren<QLabel*>();
    EXPECT_TRUE(
        std::any_of(labels.begin(), labels.end(), [](QLabel* l) { return l->text() == "CONVERT TO"; }));
}

TEST_F(FormatGalleryTest, TilesFollowTheModelAndAnnounceTheChosenOne) {
    load(png("photo.png"));
    show();
    // A snapshot of the rules taken before any choice; its routes also supply the code format used
    // at the end.
    const FormatFilter rules = gallery->filter();
    ASSERT_GE(rules.routes.size(), 8u);
    EXPECT_EQ(names(shown()), names(rules.visible()));
    EXPECT_EQ(gallery->searchField()->placeholderText(), FormatFilter::placeholder(model->routes().size()));

    // Releasing on another tile chooses nothing; a click on the third tile chooses it.
    const std::int64_t before = model->formatIndex();
    // Press on the third tile, release on the fourth: a click needs both on the same tile.
    click(tiles().index(2), tiles().index(3));
    EXPECT_EQ(model->formatIndex(), before);
    click(tiles().index(2));
    // Reading the list after the click is fine, as choosing a format that is already shown does
    // not rearrange it.
    const OutputFormat third = shown()[2];
    EXPECT_EQ(model->formatIndex(), at(third));
    EXPECT_EQ(gallery->noteLabel()->text(), q(third.detail(model->family())));

    // Goes through the interface screen readers use, so it also covers what is announced and not
    // just what is painted.
    QAccessibleInterface* grid = QAccessible::queryAccessibleInterface(gallery->grid());
    ASSERT_NE(grid, nullptr);
    ASSERT_NE(grid->tableInterface(), nullptr);
    for (int row = 0; row < tiles().rowCount(); ++row) {
        const OutputFormat format = shown()[static_cast<std::size_t>(row)];
        QAccessibleInterface* cell = grid->tableInterface()->cellAt(row, 0);
        ASSERT_NE(cell, nullptr);
        EXPECT_EQ(cell->text(QAccessible::Name), Kilnhouse::tileAccessibleName(format));
        // Compared for every row, so a second cell marked as selected would fail as well as a
        // missing mark.
        EXPECT_EQ(cell->state().selected, format == third) << format.rawValue();
        EXPECT_EQ(tiles().index(row).data(Qt::ToolTipRole).toString(), q(format.detail(FileFamily::image)));
    }

    // A change from outside moves the marking; a format outside the list is put second.
    const auto code = std::find_if(rules.routes.begin(), rules.routes.end(),
                                   [](OutputFormat f) { return f.category() == Category::code; });
    // Code formats do not serve as fillers, which makes one of them a choice from outside the
    // list. The check comes before the iterator is used.
    ASSERT_NE(code, rules.routes.end());
    model->setFormatIndex(at(*code));
    // Eight entries plus the chosen one, which takes the place after Original.
    ASSERT_EQ(shown().size(), 9u);
    EXPECT_EQ(shown()[1], *code);
    EXPECT_TRUE(gallery->grid()->selectionModel()->isSelected(tiles().index(1)));
    // The old mark has to go when the new one comes, so exactly one index stays selected.
    EXPECT_EQ(gallery->grid()->selectionModel()->selectedIndexes().size(), 1);
}

TEST_F(FormatGalleryTest, ChipsFilterAndFallBackWhenTheirCategoryGoes) {
    // What a data file offers, so the photo's chips can be split into ones that survive and one that goes.
    load(json("data.json"));
    // Read before the next load, which replaces the batch and with it the categories.
    const std::vector<Category> dataCategories = gallery->filter().categories();
    load(png("photo.png"));
    const std::vector<Category> photoCategories = gallery->filter().categories();
    std::vector<QString> expectedTitles{"Suggested"};
    for (Category category : photoCategories)
        expectedTitles.push_back(Kilnhouse::chipInfo(category).title);
    EXPECT_EQ(chipTitles(), expectedTitles);

    // A category the photo has and the data file lacks: its chip must disappear with the next
    // batch.
    const auto lost = std::find_if(photoCategories.begin(), photoCategories.end(), [&](Category c) {
        return std::find(dataCategories.begin(), dataCategories.end(), c) == dataCategories.end();
    });
    // A category both have. It shows the opposite case, where the chip may stay.
    const auto kept = std::find_if(photoCategories.begin(), photoCategories.end(), [&](Category c) {
        return std::find(dataCategories.begin(), dataCategories.end(), c) != dataCategories.end();
    });
    ASSERT_NE(lost, photoCategories.end());
    ASSERT_NE(kept, photoCategories.end());

    const QString lostValue = Kilnhouse::chipInfo(*lost).value;
    // The chip is found by its value; its title is checked further down as the accessible name.
    chipFor(lostValue)->click();
    EXPECT_EQ(gallery->chip(), lostValue);
    for (OutputFormat format : shown())
        EXPECT_EQ(format.category(), *lost);
    QAccessibleInterface* chosen = QAccessible::queryAccessibleInterface(chipFor(lostValue));
    EXPECT_TRUE(chosen->state().selected);
    EXPECT_EQ(chosen->text(QAccessible::Name), Kilnhouse::chipInfo(*lost).title);
    EXPECT_FALSE(QAccessible::queryAccessibleInterface(chipFor("Suggested"))->state().selected);

    load(json("data.json"));
    // The data file has no route in the lost category, so the chosen chip falls back.
    EXPECT_EQ(gallery->chip(), "Suggested");
    EXPECT_TRUE(chipFor("Suggested")->isChosen());
    EXPECT_EQ(names(shown()), names(gallery->filter().visible()));

    // A new batch passes through no routes at all, so only a change that keeps the category keeps the chip.
    const QString keptValue = Kilnhouse::chipInfo(*kept).value;
    chipFor(keptValue)->click();
    // Announces the routes again without changing them. Loading a file would empty them first and
    // so drop the chip even though its category returns.
    emit model->routesChanged();
    EXPECT_EQ(gallery->chip(), keptValue);
    EXPECT_TRUE(chipFor(keptValue)->isChosen());
}

// A search overrides the chip without forgetting it. The test follows the chip through a search
// without hits, one of blanks alone and one with hits, and expects the image chip back at the end.
TEST_F(FormatGalleryTest, ASearchDimsTheChipsAndClearingRestoresTheChip) {
    load(png("photo.png"));
    chipFor("image")->click();
    gallery->searchField()->setText("zzzz");
    EXPECT_TRUE(shown().empty());
    EXPECT_TRUE(gallery->emptyLabel()->isVisibleTo(gallery));
    EXPECT_EQ(gallery->emptyLabel()->text(), QString::fromUtf8("No format matches \u201Czzzz\u201D."));
    EXPECT_DOUBLE_EQ(gallery->chipRow()->opacity(), 0.4);
    // isEnabledTo() follows the parents up to the gallery, so it notices when the whole row is
    // disabled rather than each chip.
    EXPECT_FALSE(chipFor("Suggested")->isEnabledTo(gallery));
    // Clicking a disabled button does nothing in Qt, so the chosen chip must still be image.
    chipFor("Suggested")->click();
    EXPECT_EQ(gallery->chip(), "image");

    // Blanks: the chip's list, yet the chips stay dimmed.
    gallery->searchField()->setText("  ");
    // The helper's filter has no suggestions and no selection, which makes no difference here: a
    // category list takes neither into account.
    EXPECT_EQ(names(shown()), names(rulesFor(model->routes(), "image").visible()));
    EXPECT_DOUBLE_EQ(gallery->chipRow()->opacity(), 0.4);

    gallery->searchField()->setText("PNG");
    EXPECT_EQ(shown().front(), OutputFormat::png);
    // Takes the first button found under the gallery. The accessible name checked below makes sure
    // that it is the one that clears and not a chip.
    auto* clear = gallery->findChild<QAbstractButton*>();
    ASSERT_NE(clear, nullptr);
    EXPECT_EQ(clear->accessibleName(), "Clear search");
    EXPECT_TRUE(clear->isVisibleTo(gallery));
    clear->click();
    EXPECT_EQ(gallery->query(), "");
    EXPECT_FALSE(clear->isVisibleTo(gallery));
    EXPECT_DOUBLE_EQ(gallery->chipRow()->opacity(), 1.0);
    EXPECT_TRUE(chipFor("Suggested")->isEnabledTo(gallery));
    EXPECT_EQ(gallery->chip(), "image");

    // A category with nothing in it says so without quoting.
    gallery->setChip("subtitle");
    // The chip is set directly, without a click, to reach a category without routes. With no query
    // there is nothing to quote.
    EXPECT_EQ(gallery->emptyLabel()->text(), "Nothing here for these files.");
}

// Covers who gets a key: arrows move the choice, letters start a search in the field, and Return,
// Enter, Escape and Space go on to the window.
TEST_F(FormatGalleryTest, KeysMoveTypeAndLetReturnAndEscapeThrough) {
    load(png("photo.png"));
    // A fixed start, so the places reached below can be counted from 0.
    model->setFormatIndex(at(original));
    show();
    QWidget* grid = gallery->grid();
    const Formats list = shown();
    ASSERT_GE(list.size(), 8u);

    EXPECT_TRUE(press(grid, Qt::Key_Right));
    EXPECT_EQ(model->formatIndex(), at(list[1]));
    EXPECT_TRUE(press(grid, Qt::Key_Right, {}, true)); // held down
    EXPECT_EQ(model->formatIndex(), at(list[2]));
    // From place 2 down to 2 + 4 = 6. The next press would reach 10 and stops at the last tile.
    EXPECT_TRUE(press(grid, Qt::Key_Down));
    EXPECT_EQ(model->formatIndex(), at(list[6]));
    EXPECT_TRUE(press(grid, Qt::Key_Down));
    EXPECT_EQ(model->formatIndex(), at(list.back()));
    // With eight tiles the two presses go from 7 to 3 to 0, with nine from 8 to 4 to 0. Either way
    // the left arrow is then held at Original.
    EXPECT_TRUE(press(grid, Qt::Key_Up));
    EXPECT_TRUE(press(grid, Qt::Key_Up));
    EXPECT_TRUE(press(grid, Qt::Key_Left));
    EXPECT_EQ(model->formatIndex(), at(original));

    for (int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape, Qt::Key_Space}) {
        window->keys.clear();
        // Each key carries the text a keyboard would send with it, so the gallery has to refuse it
        // in spite of that text.
        press(grid, key, key == Qt::Key_Space ? " " : key == Qt::Key_Escape ? "\x1b" : "\r");
        // Compares the whole list, so a key that arrived twice would fail too.
        EXPECT_EQ(window->keys, std::vector<int>{key});
    }
    EXPECT_EQ(model->formatIndex(), at(original));

    // A held letter is not typing; a fresh one starts the search in the field.
    window->keys.clear();
    press(grid, Qt::Key_J, "j", true);
    // A repeated letter goes on to the window like the other keys the tiles do not want.
    EXPECT_EQ(window->keys, std::vector<int>{Qt::Key_J});
    EXPECT_EQ(gallery->query(), "");
    EXPECT_TRUE(press(grid, Qt::Key_J, "j"));
    EXPECT_EQ(gallery->query(), "j");
    EXPECT_TRUE(gallery->searchField()->hasFocus());
    // The first letter must be left unselected when the field takes the focus, or this one would
    // replace it and the query would be p.
    press(gallery->searchField(), Qt::Key_P, "p");
    EXPECT_EQ(gallery->query(), "jp");

    // In the field the arrows are the field's own.
    const std::int64_t chosen = model->formatIndex();
    press(gallery->searchField(), Qt::Key_Left);
    press(gallery->searchField(), Qt::Key_Down);
    EXPECT_EQ(model->formatIndex(), chosen);
    // The cursor stood after jp at 2 and Left moved it to 1; the chosen format did not move with
    // it.
    EXPECT_EQ(gallery->searchField()->cursorPosition(), 1);
    window->keys.clear();
    press(gallery->searchField(), Qt::Key_Escape, "\x1b");
    EXPECT_EQ(window->keys, std::vector<int>{Qt::Key_Escape});

    gallery->focusGrid();
    EXPECT_TRUE(gallery->grid()->hasFocus());
}

// Guards against rebuilding the gallery on every keystroke, which would lose focus and state and
// make typing slow.
TEST_F(FormatGalleryTest, TypingReusesTheWidgetsAndResetsTheListOnceAtMost) {
    load(png("photo.png"));
    show();
    const auto widgetsBefore = gallery->findChildren<QWidget*>().size();
    int resets = 0;
    QObject::connect(&tiles(), &QAbstractItemModel::modelReset, [&] { ++resets; });
    const QString typed = "aeiouAEIOUpngjpg";
    // The key code is the same for every letter because a line edit inserts the event's text, not
    // its code.
    for (QChar c : typed)
        press(gallery->searchField(), Qt::Key_A, QString(c));
    EXPECT_EQ(gallery->query(), typed);
    // At most one reset for each of the 16 letters. Fewer are fine, since a letter that leaves the
    // hits unchanged need not reset anything.
    EXPECT_LE(resets, typed.size());
    EXPECT_EQ(gallery->findChildren<QWidget*>().size(), widgetsBefore);

    // Re-choosing a format already shown keeps the list.
    gallery->searchField()->clear();
    // Clearing the field may reset the list itself, so counting starts again after it.
    resets = 0;
    model->setFormatIndex(at(shown()[1]));
    EXPECT_EQ(resets, 0);
}

// Measures the laid-out rectangles at several widths instead of repeating the grid's own
// calculation.
TEST_F(FormatGalleryTest, GridColumnsFollowTheWidth) {
    load(png("photo.png"));
    show();
    auto* grid = static_cast<Kilnhouse::FormatGrid*>(gallery->grid());
    gallery->searchField()->setText("a"); // many tiles
    for (int width : {300, 375, 520, 900}) {
        window->resize(width, 320);
        // The result is not checked: this just gives the window up to 200 ms to take its new size.
        AppTestSupport::serveUntil([&] { return grid->viewport()->width() > 0; },
                                   std::chrono::milliseconds(200));
        QApplication::processEvents();
        // A list view may put off its layout, so it is forced before any rectangle is read.
        grid->doItemsLayout();
        const int columns = grid->columns();
        // One tile more than a full row, so the index that starts the second row exists.
        ASSERT_GE(tiles().rowCount(), columns + 1);
        const QRect first = grid->visualRect(tiles().index(0));
        const QRect lastOfRow = grid->visualRect(tiles().index(columns - 1));
        const QRect nextRow = grid->visualRect(tiles().index(columns));
        SCOPED_TRACE(width);
        EXPECT_EQ(lastOfRow.top(), first.top());
        EXPECT_GT(nextRow.top(), first.top());
        // The delegate leaves an inset on both sides, so the visible tile is narrower than its
        // cell by twice that amount. The limits apply to the tile, not the cell.
        const int tile = first.width() - 2 * Kilnhouse::TileDelegate::inset;
        EXPECT_GE(tile, Kilnhouse::FormatGrid::minimumColumn);
        EXPECT_LE(tile, Kilnhouse::FormatGrid::maximumColumn);
        // The distance from row to row is the same at every width; just the columns stretch.
        EXPECT_EQ(nextRow.top() - first.top(), 48);
        // Rows at their widest tiles sit in the middle of the room; narrower rows fill it.
        const int offset = grid->viewport()->geometry().left() - grid->contentsRect().left();
        // One pixel of offset is allowed for rounding or a border. Anything beyond it means the
        // tiles have reached their largest width and the spare room is shared out at the sides.
        if (tile == Kilnhouse::FormatGrid::maximumColumn)
            EXPECT_GT(offset, 1);
        else
            EXPECT_LE(offset, 1);
    }
}

} // namespace

} // namespace FormatGalleryTestsFile
