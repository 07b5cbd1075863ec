/*
 * Exercises the popup's text helpers, widgets and drag data, the widgets against a real model. The
 * plain tests call text and state functions directly with tables of inputs. The fixture tests
 * build a widget on the model and then work in both directions: change the model and read the
 * widget, or click the widget and read the model. Background work is either left to run and
 * awaited with waitFor, or captured by a HeldWork runner so that a test can stop between two steps
 * and look at the state in between. A runner must be swapped in before the call whose work it
 * should hold.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QCoreApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QLocale>
#include <QMimeData>
#include <QProgressBar>
#include <QSettings>
#include <QShortcut>
#include <QSlider>
#include <QUrl>
#include <QVariantAnimation>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "Kilnhouse/Kit/CapsuleButton.h"
#include "Kilnhouse/Kit/PillPicker.h"
#include "Kilnhouse/Kit/Theme.h"
#include "Kilnhouse/Popup/ExportDrag.h"
#include "Kilnhouse/Popup/OptionsCard.h"
#include "Kilnhouse/Popup/PopupFooter.h"
#include "Kilnhouse/Popup/SourceCard.h"
#include "Kilnhouse/Popup/StatusMessage.h"
#include "Kilnhouse/Shell/KilnModel.h"
#include "Kilnhouse/Shell/KilnSettings.h"
#include "KilnhouseCore/Engine/BakeJob.h"
#include "KilnhouseCore/Engine/SourceInfo.h"
#include "ModelTestSupport.h"
#include "TestSupport.h"

namespace PopupCardsTestsFile {

using namespace TestSupport;
using namespace Kilnhouse;
using KilnhouseCore::FileFamily;
using KilnhouseCore::OutputFormat;
using KilnhouseCore::PlannedOutput;

using namespace ModelTestSupport;

namespace {

// The event lives on the stack because sendEvent delivers it before returning and takes no
// ownership, so its effects can be checked on the next line. A key press sent this way has no
// ShortcutOverride event ahead of it, which is why the pixels test sends that one itself.
void sendKey(QWidget* widget, QEvent::Type type, int key) {
    QKeyEvent event(type, key, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &event);
}

// A private home, data folder, settings store and English texts for every test.
class PopupCardsTest : public ::testing::Test, protected PrivateHome {
  protected:
    // Runs once, before the first test of the suite, since Qt allows no widget to be constructed
    // until an application object exists.
    static void SetUpTestSuite() { AppTestSupport::ensureApplication(); }

    // The locale is pinned before the model or any widget exists, because the expected texts
    // contain English number formats. By the time this body runs, the base class and the motion
    // variable are already set up, so the model starts with both in place.
    PopupCardsTest() {
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        model = ModelTestSupport::privateModel(folder.path());
    }
    // The default locale belongs to the whole process and would otherwise leak into later tests.
    // After this body the members go in reverse order, the model before the motion variable, and
    // the base class goes last.
    ~PopupCardsTest() override { QLocale::setDefault(QLocale::system()); }

    // Writes a plain red image into the input folder and returns its path. A failed save is
    // reported with EXPECT because the ASSERT macros can't be used in a function that returns a
    // value.
    fs::path png(const std::string& name, int width = 8, int height = 6) const {
        const fs::path file = in / name;
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(Qt::red);
        EXPECT_TRUE(image.save(QString::fromStdString(file.string()), "PNG"));
        return file;
    }
    fs::path json(const std::string& name) const { return writeFile(in / name, R"({"n": 1})"); }
    // The page count matters to the tests that render to images: a PDF of 450 pages plans 450 PNG
    // files.
    fs::path pdf(const std::string& name, int pages) const { return writeFile(in / name, pdfBytes(pages)); }

    // Loading runs inspection first and planning after it, so the wait covers both flags. ASSERT
    // in a helper leaves the helper alone; the calling test carries on after a timeout, with the
    // failure recorded.
    void loadAndSettle(const std::vector<fs::path>& files) {
        model->load(files);
        ASSERT_TRUE(waitFor([&] { return !model->inspecting() && !model->planning(); }));
    }
    // The model takes a position in its format list, not the format itself, hence indexOf. The
    // replan makes sure that the planned outputs belong to the new format before the test reads
    // them or starts a batch.
    void choose(OutputFormat format) {
        model->setFormatIndex(indexOf(format));
        replan();
    }
    // Needs a runner that really runs its work. Under a HeldWork runner the plan would wait for
    // the test to run it and this would time out, so those tests call refreshPlan and run the held
    // task themselves.
    void replan() {
        model->refreshPlan();
        ASSERT_TRUE(waitFor([&] { return !model->planning(); }));
    }
    // Expects a settled plan. The check that work has begun comes before the wait, since a batch
    // that never started would satisfy "not working" at once and pass for a finished one.
    void runBatch() {
        model->prepare();
        ASSERT_TRUE(model->working());
        ASSERT_TRUE(waitFor([&] { return !model->working(); }));
    }

    // Reduced motion lets highlights and fades reach their end state at once, so tests can compare
    // right after a click. Tests about the animation itself set this to "0" before they build the
    // widget.
    ScopedVariable motion{"CALYXA_REDUCE_MOTION", "1"};
    // Created in the constructor body rather than as a plain member, so that it comes after the
    // locale is set. Widgets in the tests are locals that refer to this model, and they are gone
    // before the fixture releases it.
    std::unique_ptr<KilnModel> model;
};

// --- Derived texts ---

TEST(PopupCardTexts, PagePixelSizesAtEachResolution) {
    // A Letter page is 8.5 by 11 inches, so each side is inches times resolution: at 150 that is
    // 8.5 × 150 = 1275 and 11 × 150 = 1650.
    const std::vector<std::pair<std::int64_t, QString>> cases = {
        {72, "A Letter page becomes 612 \u00d7 792 px"},
        {150, "A Letter page becomes 1275 \u00d7 1650 px"},
        {300, "A Letter page becomes 2550 \u00d7 3300 px"},
        {73, "A Letter page becomes 621 \u00d7 803 px"}, // 620.5 rounds away from zero
    };
    // The value streamed after the check names the failing row, and EXPECT lets the remaining rows
    // run.
    for (const auto& [dpi, expected] : cases)
        EXPECT_EQ(pagePixelSize(dpi), expected) << dpi;
}

// The duration is frames divided by rate. Under ten seconds it keeps one decimal, then it turns
// into whole seconds, minutes and hours. Hours don't roll over into days: 90061 seconds are 25 ×
// 3600 + 61, shown as 25:01:01. A rate of zero or below gives no duration, so the text stops after
// the frame count.
TEST(PopupCardTexts, FrameRateDetails) {
    struct Case {
        std::int64_t frames, rate;
        QString expected;
    };
    const std::vector<Case> cases = {
        {9, 1, "9 frames \u00b7 9.0 s"},
        {10, 1, "10 frames \u00b7 10 s"},
        {24, 24, "24 frames \u00b7 1.0 s"},
        {1, 1, "1 frame \u00b7 1.0 s"},
        {59, 1, "59 frames \u00b7 59 s"},
        {119, 2, "119 frames \u00b7 1:00 min"}, // 59.5 s rounds up into minutes
        {300, 2, "300 frames \u00b7 2:30 min"},
        {3599, 1, "3599 frames \u00b7 59:59 min"},
        {3600, 1, "3600 frames \u00b7 1:00:00 h"},
        {90061, 1, "90061 frames \u00b7 25:01:01 h"},
        {5, 0, "5 frames"},
        {5, -2, "5 frames"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(frameRateDetail(c.frames, c.rate), c.expected) << c.frames << " at " << c.rate;
}

// The format decides first: both PDF formats give the same label for documents and for images. GIF
// needs the family as well, because it is a slideshow when the sources are images, and without a
// known family it falls back to the general wording.
TEST(PopupCardTexts, CombineLabels) {
    struct Case {
        OutputFormat format;
        std::optional<FileFamily> family;
        QString expected;
    };
    const std::vector<Case> cases = {
        {OutputFormat::gif, FileFamily::image, "One slideshow, in this order"},
        {OutputFormat::pdf, FileFamily::document, "Combine into one PDF"},
        {OutputFormat::searchablePDF, FileFamily::image, "Combine into one PDF"},
        {OutputFormat::mp3, FileFamily::audio, "Join into one file"},
        {OutputFormat::gif, std::nullopt, "Join into one file"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(combineLabel(c.format, c.family), c.expected);
}

// The position is rounded to the nearest twentieth and then held between 0.1 and 1.0. For example,
// 0.87 is 17.4 steps and becomes 17 steps, or 0.85, while 0.875 is halfway and goes up to 0.9. A
// position of 0.024 rounds to zero steps and is lifted to 0.1.
TEST(PopupCardTexts, QualityIsStoredInStepsOfFivePercentWithinRange) {
    const std::vector<std::pair<double, double>> cases = {{0.87, 0.85}, {0.875, 0.9}, {0.1, 0.1},
                                                          {0.0, 0.1},   {0.024, 0.1}, {1.0, 1.0},
                                                          {1.3, 1.0},   {0.52, 0.5}};
    for (const auto& [position, stored] : cases)
        EXPECT_DOUBLE_EQ(roundedQuality(position), stored) << position;
}

// Zero is a valid answer and differs from no answer: 0 turns resizing off, while nullopt means the
// text can't be used. Outer spaces are tolerated. A grouping comma is refused even though this
// locale writes one, and a number too long for 64 bits is refused rather than wrapped.
TEST(PopupCardTexts, PixelsAreWholeNumbersFromZeroTo8192) {
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const std::vector<std::pair<QString, std::optional<std::int64_t>>> cases = {
        {"1280", 1280},
        {"0", 0},
        {"8192", 8192},
        {" 640 ", 640},
        {"8193", std::nullopt},
        {"-5", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"1,280", std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"12.5", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(pixelsFromText(text, english), expected) << text.toStdString();
}

TEST(PopupCardTexts, PreviewSummaries) {
    const std::vector<fs::path> none;
    const std::vector<fs::path> two = {"/out/a.png", "/out/b.png"};
    std::vector<PlannedOutput> five;
    // The order matters, because the summary of several planned files quotes the first name.
    for (const char* name : {"a.png", "b.png", "c.png", "d.png", "e.png"})
        five.push_back({0, std::nullopt, name});
    const std::vector<PlannedOutput> twelve(12, PlannedOutput{0, std::nullopt, "x.png"});
    const std::vector<PlannedOutput> one = {{0, std::nullopt, "photo.heic"}};

    // The arguments are finished files, the zip switch, the plan and whether planning is under
    // way. This call sets all four, so it shows that finished names win over the archive name, the
    // plan and the planning text.
    EXPECT_EQ(previewSummary(two, true, five, true), "a.png, b.png"); // results outrank everything
    EXPECT_EQ(previewSummary(none, true, twelve, false), "Calyxa.zip \u00b7 12 files inside");
    // With an empty plan the last flag separates "not known yet" from "nothing to do"; without it
    // the popup would claim there is nothing to save while a plan is still being made.
    EXPECT_EQ(previewSummary(none, false, {}, true), "Planning\u2026");
    EXPECT_EQ(previewSummary(none, false, {}, false), "Nothing to save yet");
    EXPECT_EQ(previewSummary(none, false, one, false), "photo.heic");
    EXPECT_EQ(previewSummary(none, false, five, false), "5 files \u00b7 a.png, \u2026");
}

TEST(PopupCardTexts, PlannedSourcesAndSavedCounts) {
    const std::vector<fs::path> inputs = {"/in/a.png", "/in/b.png", "/in/c.png"};
    // An output without a source index is made from all the inputs together, so the text counts
    // them. An index picks one input by position.
    EXPECT_EQ(plannedSourceText({std::nullopt, std::nullopt, "all.pdf"}, inputs), "3 files");
    EXPECT_EQ(plannedSourceText({1, std::nullopt, "b.jpg"}, inputs), "b.png");
    // Index 3 is one past the last of three inputs and -1 is before the first. Both give an empty
    // text instead of reading outside the list.
    EXPECT_EQ(plannedSourceText({3, std::nullopt, "x.jpg"}, inputs), "");
    EXPECT_EQ(plannedSourceText({-1, std::nullopt, "x.jpg"}, inputs), "");
    EXPECT_EQ(savedFilesText(1), "\u00b7 1 file saved");
    EXPECT_EQ(savedFilesText(3), "\u00b7 3 files saved");
    // The drag title leaves the number out for a single file, while zero takes the plural with its
    // number, as three does.
    EXPECT_EQ(exportDragTitle(1), "Drag file  \u2197");
    EXPECT_EQ(exportDragTitle(0), "Drag 0 files  \u2197");
    EXPECT_EQ(exportDragTitle(3), "Drag 3 files  \u2197");
}

// This is a plain test without the fixture, so it sets the default locale itself and puts the
// system one back at the end. The checks use EXPECT so that a failure still reaches that last
// line. A value of 0.855 is 85.5 percent and is shown as 86%.
TEST(PopupCardTexts, PercentagesAreWholeInTheCurrentLocale) {
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_EQ(wholePercent(0), "0%");
    EXPECT_EQ(wholePercent(0.42), "42%");
    EXPECT_EQ(wholePercent(0.855), "86%");
    EXPECT_EQ(wholePercent(1.0), "100%");
    QLocale::setDefault(QLocale::system());
}

// A plan error comes first, then finished outputs, then a message. A message is held back while a
// batch works, because the footer shows the progress then; outputs are not held back, as the
// second row shows.
TEST(PopupCardTexts, TheStatusLineAndTheFooterChooseByPrecedence) {
    struct Status {
        bool error, outputs, message, working;
        StatusContent expected;
    };
    const std::vector<Status> statuses = {
        {true, true, true, false, StatusContent::planError},
        {false, true, true, true, StatusContent::done},
        {false, false, true, false, StatusContent::message},
        {false, false, true, true, StatusContent::nothing},
        {false, false, false, false, StatusContent::nothing},
    };
    for (const Status& s : statuses)
        EXPECT_EQ(statusContent(s.error, s.outputs, s.message, s.working), s.expected);
    // The first argument says that there are results and the second that a batch is working.
    // Results win when both hold.
    EXPECT_EQ(footerState(true, true), FooterState::results);
    EXPECT_EQ(footerState(true, false), FooterState::results);
    EXPECT_EQ(footerState(false, true), FooterState::working);
    EXPECT_EQ(footerState(false, false), FooterState::ready);
}

// --- Pill picker ---

TEST_F(PopupCardsTest, PillPickerHighlightsTheChosenPillAndAnnouncesIt) {
    PillPicker picker;
    // The unit is not part of the pill's own label. It is added to the accessible name, so that a
    // screen reader says "300 DPI" where the pill shows "300".
    picker.setOptions({{72, "72"}, {150, "150"}, {300, "300"}}, "DPI");
    picker.setValue(150);
    const std::vector<QAbstractButton*> pills = picker.pills();
    ASSERT_EQ(pills.size(), 3u);
    EXPECT_EQ(pills[2]->accessibleName(), "300 DPI");
    EXPECT_TRUE(pills[1]->isChecked());
    EXPECT_FALSE(pills[0]->isChecked());
    // The fixture reduces motion, so the highlight must already sit exactly on the pill. With
    // animation on, the same comparison would catch it part of the way there.
    EXPECT_EQ(picker.highlightRect(), QRectF(pills[1]->geometry()));
    // Asks the accessibility layer rather than the button, since that is what assistive tools
    // read. Qt keeps ownership of the returned interface, so it isn't deleted here.
    QAccessibleInterface* announced = QAccessible::queryAccessibleInterface(pills[1]);
    ASSERT_NE(announced, nullptr);
    EXPECT_TRUE(announced->state().checked);
    EXPECT_FALSE(QAccessible::queryAccessibleInterface(pills[0])->state().checked);

    std::vector<std::int64_t> picked;
    // Connected after setValue, so the list records what the clicks emit and not the earlier
    // setup.
    QObject::connect(&picker, &PillPicker::valueChanged,
                     [&](std::int64_t value) { picked.push_back(value); });
    pills[2]->click();
    EXPECT_EQ(picker.value(), 300);
    EXPECT_EQ(picked, std::vector<std::int64_t>{300});
    EXPECT_TRUE(pills[2]->isChecked());
    EXPECT_FALSE(pills[1]->isChecked());
    EXPECT_EQ(picker.highlightRect(), QRectF(pills[2]->geometry()));

    // The chosen pill writes its value again; nothing else changes.
    pills[2]->click();
    EXPECT_EQ(picked, (std::vector<std::int64_t>{300, 300}));
    EXPECT_TRUE(pills[2]->isChecked());

    // A value outside the options highlights nothing; any pill still picks.
    picker.setValue(96);
    // 96 is not among 72, 150 and 300. The picker doesn't jump to the nearest option: the
    // highlight becomes empty and no pill stays checked, so the display never claims a value that
    // the picker doesn't hold.
    EXPECT_TRUE(picker.highlightRect().isEmpty());
    for (QAbstractButton* pill : pills)
        EXPECT_FALSE(pill->isChecked());
    pills[0]->click();
    EXPECT_EQ(picker.value(), 72);
    EXPECT_EQ(picker.highlightRect(), QRectF(pills[0]->geometry()));
}

TEST_F(PopupCardsTest, PillPickerKeepsItsIdealSize) {
    PillPicker bare;
    bare.setOptions({{1, "1"}, {2, "A much longer label"}});
    const std::vector<QAbstractButton*> pills = bare.pills();
    // 26 is the least width, which a one-digit label doesn't exceed. The track is 26 high, 4 more
    // than its pills.
    EXPECT_EQ(pills[0]->width(), 26);
    EXPECT_EQ(pills[0]->height(), 22);
    EXPECT_GT(pills[1]->width(), 100); // widened, never cut
    EXPECT_EQ(bare.height(), 26);
    // QRect::right() is the last column inside the rectangle, one less than its true edge, so 1 is
    // added to reach the edge and 2 for the track's margin.
    EXPECT_EQ(bare.width(), pills[1]->geometry().right() + 1 + 2); // the track ends 2 after the last pill
    EXPECT_EQ(bare.sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);

    PillPicker withUnit;
    withUnit.setOptions({{1, "1"}, {2, "A much longer label"}}, "fps");
    // Measured at run time because text widths depend on the fonts of the machine. The size must
    // match the one the picker draws its unit with, or the width below won't agree. The unit adds
    // its own width plus 14, so a text 18 wide makes the picker 32 wider.
    const int unit = QFontMetrics(Theme::font(10)).horizontalAdvance("fps");
    EXPECT_EQ(withUnit.width(), bare.width() + 2 + 6 + unit + 6);
    EXPECT_EQ(withUnit.pills()[0]->accessibleName(), "1 fps");
}

TEST_F(PopupCardsTest, PillPickerSlidesToANewChoiceUnlessMotionIsReduced) {
    // Set before the picker is built, and a first value is chosen before the click so that the
    // highlight has a place to slide from.
    motion.set("0");
    PillPicker picker;
    picker.setOptions({{1, "1"}, {2, "2"}, {5, "5"}});
    picker.setValue(1);
    picker.pills()[2]->click();
    const QRectF target(picker.pills()[2]->geometry());
    // No events have been processed since the click, so the animation has had no chance to finish.
    // It moves on while waitFor lets the event loop run.
    EXPECT_NE(picker.highlightRect(), target); // still on its way
    ASSERT_TRUE(waitFor([&] { return picker.highlightRect() == target; }, std::chrono::seconds(5)));
}

// --- Empty state and source card ---

TEST_F(PopupCardsTest, EmptyStateSubtitleFollowsTheTraySettingAndReturnChoosesFiles) {
    int chosen = 0;
    EmptyStateView view(*model, [&] { ++chosen; });
    EXPECT_EQ(view.subtitleLabel()->text(), "Calyxa lives in your system tray and appears when you call it.");
    // The view is already built when the setting changes, so this shows that it follows the
    // setting instead of reading it once.
    model->settings().setShowsMenuBarIcon(false);
    EXPECT_EQ(view.subtitleLabel()->text(), "Calyxa stays out of the dock and appears when you call it.");

    const QList<QKeySequence> keys = view.chooseShortcut()->keys();
    EXPECT_TRUE(keys.contains(QKeySequence(Qt::Key_Return)));
    EXPECT_EQ(view.chooseShortcut()->parent(), view.chooseButton()); // live only while the button shows
    // The view is never shown and can't receive real keys, so the shortcut's signal is emitted by
    // hand. The shortcut and the button lead to the same callback, which makes the count 2.
    emit view.chooseShortcut()->activated();
    view.chooseButton()->click();
    EXPECT_EQ(chosen, 2);
}

TEST_F(PopupCardsTest, SourceCardNamesTheSelectionAndFollowsInspection) {
    // One file gives its full name, without shortening; several give a count and no names.
    EXPECT_EQ(sourceNameLine({"/in/holiday photo with a very long name.png"}),
              "holiday photo with a very long name.png");
    EXPECT_EQ(sourceNameLine({"/in/a.png", "/in/b.png"}), "2 files");

    int chosen = 0;
    SourceCard card(*model, [&] { ++chosen; });
    HeldWork held;
    // Swapped in before the load, so that the card can be seen while it still says that it is
    // reading. With the real runner that moment could pass before the check.
    model->setBackgroundRunner(held.runner());
    const fs::path wide = png("wide.png", 80, 20);
    model->load(std::vector<fs::path>{wide});
    EXPECT_EQ(card.nameLabel()->text(), "wide.png");
    EXPECT_EQ(card.detailLabel()->text(), "Reading\u2026");
    EXPECT_FALSE(card.showsThumbnail());
    ASSERT_EQ(held.tasks.size(), 2u); // inspection and thumbnail
    // Task 0 is the inspection. It fills in the detail text but leaves the thumbnail alone, which
    // arrives with task 1; the two can therefore finish independently.
    held.run(0);
    EXPECT_FALSE(model->sourceDetail().empty());
    EXPECT_EQ(card.detailLabel()->text().toStdString(), model->sourceDetail());
    held.run(1);
    EXPECT_TRUE(card.showsThumbnail());
    card.changeButton()->click();
    EXPECT_EQ(chosen, 1);
}

TEST_F(PopupCardsTest, TheChangeButtonRestsWhileABatchWorks) {
    SourceCard card(*model, [] {});
    // Loading and planning finish on the real runner first. The held runner comes in afterwards,
    // so the batch is its first task and has index 0.
    loadAndSettle({json("a.json")});
    choose(OutputFormat::original);
    HeldWork held;
    model->setBackgroundRunner(held.runner());
    model->prepare();
    ASSERT_TRUE(model->working());
    EXPECT_FALSE(card.changeButton()->isEnabled());
    held.run(0);
    EXPECT_TRUE(card.changeButton()->isEnabled());
}

// --- Options card ---

TEST_F(PopupCardsTest, OptionRowsFollowTheSourcesAndTheFormat) {
    using enum Option;
    // The files come from a function, so they are written when their row is run and not while the
    // table is being built.
    struct Case {
        const char* what;
        std::function<std::vector<fs::path>()> files;
        OutputFormat format;
        bool combine;
        std::vector<Option> shown;
    };
    const std::vector<Case> cases = {
        {"photos to JPEG",
         [&] { return std::vector{png("a.png")}; },
         OutputFormat::jpeg,
         false,
         {resize, quality, name, zip}},
        {"photos kept",
         [&] { return std::vector{png("a.png")}; },
         OutputFormat::original,
         false,
         {resize, name, zip}},
        {"PDF to PNG",
         [&] { return std::vector{pdf("doc.pdf", 3)}; },
         OutputFormat::png,
         false,
         {resolution, pages, name, zip}},
        {"PDF kept",
         [&] { return std::vector{pdf("doc.pdf", 3)}; },
         OutputFormat::original,
         false,
         {name, zip}},
        {"data kept",
         [&] { return std::vector{json("a.json")}; },
         OutputFormat::original,
         false,
         {name, zip}},
        {"photos to GIF, combined",
         [&] {
             return std::vector{png("a.png"), png("b.png")};
         },
         OutputFormat::gif,
         true,
         {resize, frameRate, combine, name, zip}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new card for each row, built before the files are loaded, so its rows have to follow
        // the changes to the model and can't just reflect the state at construction.
        OptionsCard card(*model);
        loadAndSettle(c.files());
        model->setFormatIndex(indexOf(c.format));
        model->setCombine(c.combine);
        std::vector<Option> shown;
        // Walks the options in one fixed order, the order the expected lists are written in, so
        // the vectors can be compared directly.
        for (Option option : {resize, resolution, pages, frameRate, quality, combine, name, zip})
            if (card.showsRow(option))
                shown.push_back(option);
        EXPECT_EQ(shown, c.shown);
        // The card's rows are compared with the rule function as well: a row that shows must be
        // one the rule allows. Rows that should be hidden are covered by the comparison of the
        // lists above.
        const std::array<bool, optionCount> rule = visibleOptions(*model);
        for (Option option : shown)
            EXPECT_TRUE(rule[static_cast<std::size_t>(option)]);
        // Zip is the last row in all these cases, so it is the one without a line beneath it.
        for (Option option : shown)
            EXPECT_EQ(card.rowHasDivider(option), option != zip);
    }
}

TEST_F(PopupCardsTest, OptionRowsShowTheirDetailsAndLabels) {
    OptionsCard card(*model);
    loadAndSettle({pdf("doc.pdf", 3)});
    model->setFormatIndex(indexOf(OutputFormat::png));
    model->setPdfDPI(150);
    EXPECT_EQ(card.rowTitle(Option::resolution), "Resolution");
    EXPECT_EQ(card.rowDetail(Option::resolution), "A Letter page becomes 1275 \u00d7 1650 px");
    // The third pill stands for 300. The click travels through the model and back into the row's
    // detail, where 8.5 × 300 gives 2550.
    card.resolutionPicker()->pills()[2]->click();
    EXPECT_EQ(model->pdfDPI(), 300);
    EXPECT_EQ(card.rowDetail(Option::resolution), "A Letter page becomes 2550 \u00d7 3300 px");

    // The same card now gets images in place of the PDF, so its rows have to change over without
    // being rebuilt.
    loadAndSettle({png("a.png"), png("b.png"), png("c.png")});
    model->setFormatIndex(indexOf(OutputFormat::gif));
    model->setCombine(true);
    model->setFrameRate(1);
    ASSERT_TRUE(card.showsRow(Option::frameRate));
    EXPECT_EQ(card.rowDetail(Option::frameRate), "3 frames \u00b7 3.0 s");
    // The second pill stands for 2 frames a second: three frames then last 1.5 seconds instead of
    // 3.0. The choice is also written to the settings, not just to the current model state.
    card.frameRatePicker()->pills()[1]->click();
    EXPECT_EQ(model->frameRate(), 2);
    EXPECT_EQ(model->settings().frameRate(), 2);
    EXPECT_EQ(card.rowDetail(Option::frameRate), "3 frames \u00b7 1.5 s");
    EXPECT_EQ(card.rowTitle(Option::combine), "One slideshow, in this order");
    EXPECT_EQ(card.combineSwitch()->accessibleName(), "One slideshow, in this order");
    EXPECT_TRUE(card.combineSwitch()->isChecked());
    card.combineSwitch()->click();
    EXPECT_FALSE(model->combine());
}

TEST_F(PopupCardsTest, TheResizeSwitchAndThePixelsField) {
    OptionsCard card(*model);
    loadAndSettle({png("a.png")});
    model->setFormatIndex(indexOf(OutputFormat::jpeg));
    model->setMaxSide(0);
    // The test asks isHidden and not isVisible because the card itself is never shown: isVisible
    // would be false for the field in either state.
    EXPECT_TRUE(card.pixelsField()->isHidden());
    EXPECT_FALSE(card.resizeSwitch()->isChecked());

    // A stored size of 0 means no resizing, so switching on needs a real size to begin with, and
    // 1280 is used.
    card.resizeSwitch()->click();
    EXPECT_EQ(model->maxSide(), 1280);
    EXPECT_FALSE(card.pixelsField()->isHidden());
    EXPECT_EQ(card.pixelsField()->text(), "1280");
    EXPECT_EQ(card.pixelsField()->accessibleName(), "Longest edge in pixels");

    // Negative and overlong sizes can't be typed; a size above 8192 is refused at commit.
    QLineEdit* field = card.pixelsField();
    field->selectAll();
    // insert replaces the selection and runs the result through the field's validation, as typing
    // would; setText would skip that. A refused text leaves the old content in place.
    field->insert("-5");
    EXPECT_EQ(field->text(), "1280");
    field->selectAll();
    field->insert("99999");
    EXPECT_EQ(field->text(), "1280");
    field->selectAll();
    // 9000 passes while typing but lies above 8192, so it reaches the commit and is refused there.
    // The model keeps 1280 and the field goes back to it.
    field->insert("9000");
    ASSERT_EQ(field->text(), "9000");
    // Qt sends this event before it looks for a matching shortcut. Accepting it keeps the key as
    // an ordinary press for the field, so Return commits the number instead of starting a
    // conversion.
    QKeyEvent override(QEvent::ShortcutOverride, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(field, &override);
    EXPECT_TRUE(override.isAccepted()); // a pending edit keeps Return from the convert button
    sendKey(field, QEvent::KeyPress, Qt::Key_Return);
    EXPECT_EQ(model->maxSide(), 1280);
    EXPECT_EQ(field->text(), "1280");

    field->selectAll();
    field->insert("640");
    sendKey(field, QEvent::KeyPress, Qt::Key_Return);
    EXPECT_EQ(model->maxSide(), 640);
    QKeyEvent nothingPending(QEvent::ShortcutOverride, Qt::Key_Return, Qt::NoModifier);
    // A new event counts as accepted, so it is ignored first. If it is still ignored afterwards,
    // the field has left the key alone and Return is free to act as a shortcut again.
    nothingPending.ignore();
    QCoreApplication::sendEvent(field, &nothingPending);
    EXPECT_FALSE(nothingPending.isAccepted());

    // Entering 0 hides the field and turns the switch off.
    field->selectAll();
    field->insert("0");
    sendKey(field, QEvent::KeyPress, Qt::Key_Return);
    EXPECT_EQ(model->maxSide(), 0);
    EXPECT_TRUE(field->isHidden());
    EXPECT_FALSE(card.resizeSwitch()->isChecked());

    // A size set elsewhere shows at once.
    model->setMaxSide(2048);
    EXPECT_EQ(field->text(), "2048");
    EXPECT_TRUE(card.resizeSwitch()->isChecked());
}

TEST_F(PopupCardsTest, QualityTextsAndTheCardRestingWhileWorking) {
    OptionsCard card(*model);
    loadAndSettle({json("a.json")});
    model->setFormatIndex(indexOf(OutputFormat::jpeg));
    EXPECT_EQ(card.qualitySlider()->accessibleName(), "JPEG quality");
    // The slider counts in thousandths: 870 is a position of 0.87, which is stored as 0.85. The
    // percentage shows the stored value, not the raw position.
    card.qualitySlider()->setValue(870);
    EXPECT_DOUBLE_EQ(model->jpegQuality(), 0.85);
    EXPECT_EQ(card.qualityPercent()->text(), "85%");
    card.qualitySlider()->setValue(card.qualitySlider()->minimum());
    EXPECT_DOUBLE_EQ(model->jpegQuality(), 0.1);

    card.pagesField()->setText("1-3, 5");
    // setText doesn't emit textEdited, which is reserved for edits by the user, so the signal is
    // emitted by hand. For the name field the text is passed in the signal alone.
    emit card.pagesField()->textEdited("1-3, 5");
    EXPECT_EQ(model->pageRange(), "1-3, 5");
    emit card.nameField()->textEdited("trip-");
    EXPECT_EQ(model->prefix(), "trip-");
    card.zipSwitch()->click();
    EXPECT_TRUE(model->zip());
    EXPECT_EQ(card.nameField()->placeholderText(), "Keep names, or a prefix");
    EXPECT_EQ(card.pagesField()->placeholderText(), "All pages \u00b7 e.g. 1-3, 5");

    // The zip, prefix and format changes from above are taken back and planned again on the real
    // runner, so that the held batch below is a plain copy of one file.
    model->setZip(false);
    model->setPrefix("");
    model->setFormatIndex(indexOf(OutputFormat::original));
    replan();
    HeldWork held;
    model->setBackgroundRunner(held.runner());
    model->prepare();
    ASSERT_TRUE(model->working());
    // The card is disabled as a whole, and Qt passes that on to the controls inside it. They come
    // back together when the batch ends.
    EXPECT_FALSE(card.isEnabled());
    EXPECT_FALSE(card.zipSwitch()->isEnabled());
    held.run(0);
    EXPECT_TRUE(card.isEnabled());
}

// --- Output preview and status line ---

TEST_F(PopupCardsTest, ThePreviewListsAtMost300PlannedNamesWithTheirSources) {
    OutputPreview preview(*model);
    loadAndSettle({pdf("long.pdf", 450)});
    choose(OutputFormat::png);
    ASSERT_EQ(model->plannedOutputs().size(), 450u);
    const QString summary = previewSummary(*model);
    // The summary counts the complete plan of 450, while the list further down stops at 300 rows.
    // Code that needs the true number must not take it from the list.
    EXPECT_TRUE(summary.startsWith("450 files \u00b7 ")) << summary.toStdString();
    EXPECT_EQ(preview.summaryButton()->accessibleName(), "Output names: " + summary);

    EXPECT_FALSE(preview.showsNames());
    EXPECT_TRUE(preview.namesList()->isHidden());
    preview.summaryButton()->click();
    EXPECT_TRUE(preview.showsNames());
    EXPECT_FALSE(preview.namesList()->isHidden());
    EXPECT_LE(preview.namesList()->height(), 84);
    OutputNamesModel* names = preview.namesModel();
    EXPECT_EQ(names->rowCount(), 300);
    const QModelIndex first = names->index(0);
    EXPECT_EQ(names->data(first, OutputNamesModel::sourceRole).toString(), "long.pdf");
    EXPECT_EQ(names->data(first, Qt::DisplayRole).toString().toStdString(), model->plannedOutputs()[0].name);
    // A null result keeps the list view from starting a drag at all, so a name can't be dropped
    // somewhere before its file has been written.
    EXPECT_EQ(names->mimeData({first}), nullptr); // planned names are not files yet

    // The unfolded list stays unfolded across a new plan.
    model->setZip(true);
    replan();
    EXPECT_TRUE(preview.showsNames());
    // The archive summary also counts all 450 files and is not bound by the limit of the list.
    EXPECT_EQ(previewSummary(*model), "Calyxa.zip \u00b7 450 files inside");
    preview.summaryButton()->click();
    EXPECT_TRUE(preview.namesList()->isHidden());
}

TEST_F(PopupCardsTest, FinishedFilesAreListedAndDraggedAsCopies) {
    OutputPreview preview(*model);
    StatusMessageView status(*model);
    loadAndSettle({json("a.json"), json("b.json")});
    choose(OutputFormat::original);
    // The list is unfolded before the batch, while it still holds planned names; the same model
    // has to switch over to finished files afterwards.
    preview.setShowsNames(true);
    runBatch();
    ASSERT_EQ(model->outputs().size(), 2u);
    // The copies land beside their originals, whose names are taken, so a.json is saved as
    // a-2.json.
    EXPECT_EQ(previewSummary(*model), "a-2.json, b-2.json");
    OutputNamesModel* names = preview.namesModel();
    ASSERT_EQ(names->rowCount(), 2);
    EXPECT_TRUE(names->data(names->index(1), OutputNamesModel::finishedRole).toBool());
    // Copy is the one action offered, so dropping a result elsewhere leaves the saved file where
    // it is.
    EXPECT_EQ(names->supportedDragActions(), Qt::CopyAction);
    EXPECT_TRUE(names->flags(names->index(0)) & Qt::ItemIsDragEnabled);
    // mimeData hands its result to the caller, who has to delete it; the unique_ptr does that
    // here.
    std::unique_ptr<QMimeData> dragged(names->mimeData({names->index(1)}));
    ASSERT_NE(dragged, nullptr);
    EXPECT_EQ(dragged->urls(),
              QList<QUrl>{QUrl::fromLocalFile(QString::fromStdString((in / "b-2.json").string()))});
    EXPECT_EQ(preview.namesList()->defaultDropAction(), Qt::CopyAction);

    EXPECT_EQ(status.shown(), StatusContent::done);
    EXPECT_EQ(status.doneTitle()->text(), "Copies saved");
    EXPECT_EQ(status.doneCount()->text(), "\u00b7 2 files saved");
    // The row shows its title and count as two labels but carries one accessible name that joins
    // them, so it can be read out as a single sentence.
    EXPECT_EQ(status.doneRow()->accessibleName(), "Copies saved \u00b7 2 files saved");
}

TEST_F(PopupCardsTest, TheStatusLineShowsPlanErrorsHidesMessagesWhileWorkingAndFadesTheDoneRow) {
    // Turned on before the view is built, because this test watches the fade itself run and stop.
    motion.set("0");
    StatusMessageView status(*model);
    EXPECT_EQ(status.shown(), StatusContent::nothing);
    loadAndSettle({json("a.json")});
    // The slash makes the prefix unusable as part of a file name, which is an easy way to get a
    // plan error. The error text is taken straight from the model.
    model->setPrefix("bad/prefix");
    replan();
    ASSERT_TRUE(model->planError());
    EXPECT_EQ(status.shown(), StatusContent::planError);
    EXPECT_FALSE(status.errorLabel()->isHidden());
    EXPECT_EQ(status.errorLabel()->text().toStdString(), *model->planError());

    model->setPrefix("");
    choose(OutputFormat::original);
    EXPECT_EQ(status.shown(), StatusContent::nothing);
    HeldWork held;
    model->setBackgroundRunner(held.runner());
    model->prepare();
    ASSERT_EQ(model->message(), "Converting\u2026");
    EXPECT_EQ(status.shown(), StatusContent::nothing); // the footer shows progress instead
    held.run(0);
    ASSERT_EQ(model->outputs().size(), 1u);
    EXPECT_EQ(status.shown(), StatusContent::done);
    EXPECT_EQ(status.fade()->duration(), 160);
    // Checked directly after the batch ends, with no wait in between, so the fade of 160
    // milliseconds can't have run out yet.
    EXPECT_EQ(status.fade()->state(), QAbstractAnimation::Running); // fading in
    EXPECT_EQ(status.doneCount()->text(), "\u00b7 1 file saved");
    ASSERT_TRUE(waitFor([&] { return status.fade()->state() == QAbstractAnimation::Stopped; }));
    // Once faded in, the row keeps no effect: one left behind stops it being drawn after the popup
    // was hidden and shown again.
    EXPECT_EQ(status.doneRow()->graphicsEffect(), nullptr);

    // An empty runner puts the ordinary background work back. The undo below is awaited and would
    // never finish if its task were held.
    model->setBackgroundRunner({});
    model->undoLastConversion();
    ASSERT_TRUE(waitFor([&] { return model->outputs().empty(); }));
    // The outputs are already gone from the model, but the row stays until it has faded out. The
    // message takes its place after that, so the two are not shown together.
    EXPECT_EQ(status.shown(), StatusContent::done); // fading out
    ASSERT_TRUE(waitFor([&] { return status.shown() == StatusContent::message; }, std::chrono::seconds(5)));
    EXPECT_EQ(status.messageLabel()->text(), "Moved 1 copy to the Trash. Originals unchanged.");
    EXPECT_FALSE(status.messageLabel()->isHidden());
    EXPECT_TRUE(status.doneRow()->isHidden());
}

// --- Footer ---

TEST_F(PopupCardsTest, TheReadyFooterConvertsAndOpensTheSettings) {
    int settingsOpened = 0;
    PopupFooter footer(*model, [&] { ++settingsOpened; });
    footer.show();
    HeldWork held;
    model->setBackgroundRunner(held.runner());
    model->load(std::vector<fs::path>{json("a.json")});
    EXPECT_EQ(footer.state(), FooterState::ready);
    // The state is "ready" although the button is disabled: the state chooses which controls show,
    // while inspection, planning and plan errors decide whether converting is allowed.
    EXPECT_FALSE(footer.actionButton()->isEnabled()); // inspecting
    held.run(0);
    ASSERT_TRUE(model->planning());
    EXPECT_FALSE(footer.actionButton()->isEnabled());
    // Loading may have queued other tasks too, so the plan is found as the newest one and not by a
    // fixed index.
    held.run(held.tasks.size() - 1);
    ASSERT_FALSE(model->planning());
    EXPECT_TRUE(footer.actionButton()->isEnabled());
    EXPECT_EQ(footer.actionButton()->text().toStdString(), model->actionTitle());
    EXPECT_EQ(footer.destinationButton()->text().toStdString(), model->destinationDescription());
    EXPECT_EQ(footer.actionShortcut()->parent(), footer.actionButton());
    EXPECT_TRUE(footer.actionShortcut()->keys().contains(QKeySequence(Qt::Key_Return)));
    footer.destinationButton()->click();
    EXPECT_EQ(settingsOpened, 1);

    // A plan error disables the button, and with it Return.
    model->setPrefix("bad/prefix");
    // Called directly instead of through replan, which would wait for a plan that the held runner
    // doesn't start by itself.
    model->refreshPlan();
    held.run(held.tasks.size() - 1);
    ASSERT_TRUE(model->planError());
    EXPECT_FALSE(footer.actionButton()->isEnabled());
    model->setPrefix("");
    model->refreshPlan();
    held.run(held.tasks.size() - 1);
    ASSERT_TRUE(footer.actionButton()->isEnabled());
    // The count before the click is also the index of the task that the click adds. Comparing the
    // two sizes shows that one click queues exactly one batch.
    const std::size_t before = held.tasks.size();
    footer.actionButton()->click();
    EXPECT_TRUE(model->working());
    EXPECT_EQ(held.tasks.size(), before + 1);
    held.run(before);
    EXPECT_FALSE(model->working());
}

TEST_F(PopupCardsTest, CancelSaysCancellingAndCancelsTheJobOnlyWhileWorking) {
    PopupFooter footer(*model, [] {});
    // The footer must really be shown here, since isVisible is false for any widget whose window
    // is not.
    footer.show();
    loadAndSettle({json("a.json")});
    choose(OutputFormat::original);

    cancelConversion(*model); // nothing works: nothing changes
    EXPECT_EQ(model->message(), "");

    HeldWork held;
    model->setBackgroundRunner(held.runner());
    model->prepare();
    ASSERT_TRUE(model->working());
    EXPECT_EQ(footer.state(), FooterState::working);
    EXPECT_TRUE(footer.cancelButton()->isVisible());
    EXPECT_TRUE(footer.progressBar()->isVisible());
    EXPECT_EQ(footer.progressBar()->accessibleName(), "Conversion progress");
    EXPECT_EQ(footer.progressText()->text(), "Converting\u2026");
    EXPECT_EQ(footer.percentText()->text(), "0%");
    // Escape belongs to Cancel only while it shows; Ctrl+Z and Return are asleep.
    EXPECT_EQ(footer.cancelShortcut()->key(), QKeySequence(Qt::Key_Escape));
    EXPECT_EQ(footer.cancelShortcut()->parent(), footer.cancelButton());
    EXPECT_FALSE(footer.undoButton()->isVisible());
    EXPECT_FALSE(footer.actionButton()->isVisible());

    // Keeps a share of the job, so that its cancel flag can be read directly, whatever the model
    // does with its own pointer.
    const std::shared_ptr<KilnhouseCore::BakeJob> job = model->job();
    ASSERT_NE(job, nullptr);
    model->job()->report(0.42);
    // Progress doesn't reach the footer within the call to report, so the text is awaited.
    ASSERT_TRUE(waitFor([&] { return footer.percentText()->text() == "42%"; }, std::chrono::seconds(5)));
    emit footer.cancelShortcut()->activated();
    EXPECT_EQ(model->message(), "Cancelling\u2026");
    EXPECT_EQ(footer.progressText()->text(), "Cancelling\u2026");
    EXPECT_TRUE(job->isCancelled());
    footer.cancelButton()->click(); // again: same message, no harm
    EXPECT_EQ(model->message(), "Cancelling\u2026");

    // The held work starts with its job already cancelled. It ends without saving anything, and
    // the footer goes back to ready rather than to results.
    held.run(0);
    EXPECT_FALSE(model->working());
    EXPECT_EQ(footer.state(), FooterState::ready);
    EXPECT_EQ(model->message(), "Cancelled. No files were saved.");
    EXPECT_FALSE(footer.cancelButton()->isVisible());
}

TEST_F(PopupCardsTest, AStepOfUnknownLengthShowsABusyBarUntilItEnds) {
    PopupFooter footer(*model, [] {});
    footer.show();
    loadAndSettle({json("a.json"), json("b.json")});
    choose(OutputFormat::original);
    HeldWork held;
    model->setBackgroundRunner(held.runner());
    model->prepare();
    const std::shared_ptr<KilnhouseCore::BakeJob> job = model->job();
    ASSERT_NE(job, nullptr);
    // The bar counts in thousandths while the progress is known, so a full batch stands at 1000.
    EXPECT_EQ(footer.progressBar()->maximum(), 1000);

    job->start(2);
    job->completeUnit();
    job->beginIndeterminate();
    // Qt draws a moving busy bar when minimum and maximum are both 0. One of two units is done at
    // this point, so the percentage beside it stays at 50%.
    ASSERT_TRUE(waitFor([&] { return footer.progressBar()->maximum() == 0; }, std::chrono::seconds(5)));
    EXPECT_TRUE(model->indeterminate());
    EXPECT_EQ(footer.progressBar()->minimum(), 0);
    EXPECT_EQ(footer.percentText()->text(), "50%"); // what is done stays said
    EXPECT_EQ(footer.progressText()->text(), "Converting\u2026");

    // Ending the step has to bring back the range of 1000. The second unit then makes two of two,
    // which is 100% and a value of 1000.
    job->endIndeterminate();
    job->completeUnit();
    ASSERT_TRUE(waitFor([&] { return footer.percentText()->text() == "100%"; }, std::chrono::seconds(5)));
    EXPECT_FALSE(model->indeterminate());
    EXPECT_EQ(footer.progressBar()->maximum(), 1000);
    EXPECT_EQ(footer.progressBar()->value(), 1000);

    // A batch that ends inside such a step leaves no busy state behind for the next one.
    job->beginIndeterminate();
    ASSERT_TRUE(waitFor([&] { return model->indeterminate(); }, std::chrono::seconds(5)));
    held.run(0);
    EXPECT_FALSE(model->working());
    EXPECT_FALSE(model->indeterminate());
}

TEST_F(PopupCardsTest, TheResultsFooterRevealsUndoesAndOffersTheFilesToDrag) {
    PopupFooter footer(*model, [] {});
    std::vector<std::vector<fs::path>> revealed;
    // The callback takes the place of opening a file manager, so the test can record which files
    // would be revealed.
    footer.setReveal([&](const std::vector<fs::path>& files) { revealed.push_back(files); });
    footer.show();
    loadAndSettle({json("a.json"), json("b.json"), json("c.json")});
    choose(OutputFormat::original);
    runBatch();
    ASSERT_EQ(model->outputs().size(), 3u);
    EXPECT_EQ(footer.state(), FooterState::results);
    EXPECT_TRUE(footer.undoButton()->isVisible());
    EXPECT_FALSE(footer.progressBar()->isVisible());
    EXPECT_EQ(footer.undoButton()->toolTip(), "Move the new copies to the Trash \u00b7 Ctrl+Z");
    EXPECT_EQ(footer.undoShortcut()->key(), QKeySequence(Qt::CTRL | Qt::Key_Z));
    EXPECT_EQ(footer.dragView()->text(), "Drag 3 files  \u2197");
    EXPECT_EQ(footer.dragView()->urls(), model->outputs());

    footer.showButton()->click();
    ASSERT_EQ(revealed.size(), 1u);
    EXPECT_EQ(revealed[0], model->outputs());

    // Emits the shortcut's signal instead of clicking the button. The undo finishes in the
    // background, and the footer leaves its results state once the outputs are empty.
    emit footer.undoShortcut()->activated();
    ASSERT_TRUE(waitFor([&] { return model->outputs().empty(); }));
    EXPECT_EQ(footer.state(), FooterState::ready);
    EXPECT_FALSE(footer.undoButton()->isVisible());
}

// --- Dragging results out ---

TEST_F(PopupCardsTest, DragDataHoldsEveryFileURLInOrderWithFannedIcons) {
    // The second name holds a space and a number sign. In a URL the number sign would begin a
    // fragment and cut the name short, so the path must be converted as a local file; reading it
    // back below gives the same path.
    const std::vector<fs::path> files = {in / "b.png", in / "a b#c.png", in / "c.pdf"};
    const std::unique_ptr<QMimeData> data = exportMimeData(files);
    EXPECT_TRUE(data->hasUrls());
    EXPECT_TRUE(data->formats().contains("text/uri-list"));
    QList<QUrl> expected;
    for (const fs::path& file : files)
        expected.push_back(QUrl::fromLocalFile(QString::fromStdString(file.string())));
    EXPECT_EQ(data->urls(), expected);
    EXPECT_EQ(data->urls()[1].toLocalFile().toStdString(), (in / "a b#c.png").string());

    std::vector<int> offsets;
    for (std::size_t i = 0; i < 7; ++i)
        offsets.push_back(exportIconOffset(i));
    // Icons are shifted by 5 each up to the fifth, at 4 × 5 = 20, and later ones stay there, so a
    // long list can't make the drag picture grow without end.
    EXPECT_EQ(offsets, (std::vector<int>{0, 5, 10, 15, 20, 20, 20}));
    EXPECT_TRUE(exportDragPixmap({}).isNull());
    // One icon is 40 wide. Seven reach the largest shift of 20, which gives 40 + 20 = 60. The size
    // is taken in device-independent units, so the screen's scaling doesn't change it.
    EXPECT_EQ(exportDragPixmap({in / "a.png"}).deviceIndependentSize(), QSizeF(40, 40));
    EXPECT_EQ(exportDragPixmap(std::vector<fs::path>(7, in / "a.png")).deviceIndependentSize(),
              QSizeF(60, 40));
}

TEST_F(PopupCardsTest, TheDragButtonNeverClicks) {
    FileResultsDragView view;
    EXPECT_EQ(view.text(), "Drag 0 files  \u2197");
    view.setUrls({in / "a.png"});
    EXPECT_EQ(view.text(), "Drag file  \u2197");
    EXPECT_EQ(view.accessibleDescription(),
              "Drag these prepared copies into your file manager, an upload field, or another app.");
    int clicked = 0;
    QObject::connect(&view, &QAbstractButton::clicked, [&] { ++clicked; });
    // Emptied so that the press can't start a real drag, which would take over the mouse handling
    // in the middle of the test.
    view.setUrls({}); // an empty list: a press starts nothing
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(&view, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    // A press and a release inside an ordinary button make a click. This one is a drag handle, so
    // it emits none and must not be left looking pressed.
    QCoreApplication::sendEvent(&view, &release);
    EXPECT_EQ(clicked, 0);
    EXPECT_FALSE(view.isDown());
}

} // namespace

} // namespace PopupCardsTestsFile
