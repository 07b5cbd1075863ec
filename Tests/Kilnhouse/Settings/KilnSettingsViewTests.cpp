/*
 * Drives the settings page with real widgets and a real settings file in a private home, while
 * services that would touch the desktop are swapped for callbacks that record what they were
 * given. A test adjusts the settings or services first, then builds a page, works its controls and
 * checks the store, the settings object and the recorders. Changes must travel both ways: a
 * control writes its key, and a change made on the settings object shows in the control. Smaller
 * tests cover the donation link, the version text and the credits, and the last fixture runs the
 * page inside the popup with a live model.
 */
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSlider>
#include <QTextDocument>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "Kilnhouse/Kit/PillPicker.h"
#include "Kilnhouse/Popup/KilnPopupController.h"
#include "Kilnhouse/Popup/KilnPopupView.h"
#include "Kilnhouse/Popup/OptionsCard.h"
#include "Kilnhouse/Settings/AboutTexts.h"
#include "Kilnhouse/Settings/KilnSettingsView.h"
#include "Kilnhouse/Settings/SettingsKit.h"
#include "Kilnhouse/Shell/KilnModel.h"
#include "Kilnhouse/Shell/KilnSettings.h"
#include "Kilnhouse/Shell/Support.h"
#include "ModelTestSupport.h"
#include "TestSupport.h"

namespace KilnSettingsViewTestsFile {

using namespace TestSupport;
using namespace ModelTestSupport;
using Kilnhouse::KilnSettings;
using Kilnhouse::KilnSettingsView;
using Kilnhouse::PermissionRow;
using KilnhouseCore::OutputFormat;
using State = Kilnhouse::Permissions::State;

namespace {

// A settings page over a private store and home, with the desktop replaced by recorders.
class SettingsPageTest : public ::testing::Test {
  protected:
    // The application has to exist before any widget is made. The recorders capture the fixture
    // itself, so what they collect can be read at any point in the test.
    void SetUp() override {
        AppTestSupport::ensureApplication();
        settings = makeSettings();
        // Both notification answers are read from the fixture at the moment of the call, so a test
        // can change them after the page has been built.
        services.notificationsAvailable = [this] { return notificationService; };
        services.notificationSettingsCommand = [this] { return notificationSettings; };
        services.start = [this](const QStringList& command) { started.push_back(command); };
        services.reveal = [this](const std::vector<fs::path>& files) { revealed.push_back(files); };
        services.openURL = [this](const QUrl& url) { opened.push_back(url); };
        services.copyText = [this](const QString& text) { copied.push_back(text); };
        services.reportProblem = [this](const QString& address) { reported.push_back(address); };
        services.diagnosticsReport = [] { return std::string("the report\n"); };
        // The lookup passed here answers false to every name it is asked about, so the result
        // doesn't depend on what is installed on the machine running the tests.
        services.fileManagerAction =
            Kilnhouse::FileManagerAction(home.folder / "bin" / "calyxa", [](const std::string&) { return false; });
        services.autostartFolder = home.folder / "config" / "autostart";
        services.licenceFolder = home.folder / "licences";
    }

    // Every call opens the same Calyxa.conf, so a second settings object starts from what is
    // already stored. The login item is left unmanaged by default; tests that expect an autostart
    // file pass true.
    std::unique_ptr<KilnSettings> makeSettings(bool managesLoginItem = false) const {
        return std::make_unique<KilnSettings>(
            std::make_unique<QSettings>(QString::fromStdString((home.folder / "Calyxa.conf").string()),
                                        QSettings::IniFormat),
            managesLoginItem, std::make_unique<Kilnhouse::AutostartEntry>("calyxa", "/usr/bin/calyxa"));
    }
    // Reads through its own QSettings instead of asking the object under test. Qt shares values
    // between objects open on the same file in one process, so a value just set is seen here
    // without a sync. A key that was never written gives an invalid QVariant.
    QVariant stored(const QString& key) const {
        return QSettings(QString::fromStdString((home.folder / "Calyxa.conf").string()), QSettings::IniFormat)
            .value(key);
    }
    // The page follows the object that settings points to now, so a test that replaces settings
    // has to do it before calling this. The callbacks for reset and quit only count.
    std::unique_ptr<KilnSettingsView> page() {
        auto view = std::make_unique<KilnSettingsView>(*settings, [this] { ++resets; }, [this] { ++quits; }, services);
        view->resize(504, 600);
        return view;
    }
    // Picks an entry as a user would. setCurrentIndex() alone doesn't emit activated(), which Qt
    // keeps for choices made by the user, so the signal is sent by hand. A missing label fails the
    // test and leaves this helper before the picker is touched, but the calling test carries on.
    static void choose(QComboBox* picker, const QString& label) {
        const int index = picker->findText(label);
        ASSERT_GE(index, 0) << label.toStdString();
        picker->setCurrentIndex(index);
        emit picker->activated(index);
    }

    // Declared first because the members below build their paths from it, and because members are
    // destroyed in reverse order: the settings are gone before the folder they live in.
    PrivateHome home;
    ScopedVariable dataDirs{"XDG_DATA_DIRS", (home.folder / "system").string()};
    std::unique_ptr<KilnSettings> settings;
    KilnSettingsView::Services services;
    bool notificationService = true;
    QStringList notificationSettings{"gnome-control-center", "notifications"};
    std::vector<QStringList> started;
    std::vector<std::vector<fs::path>> revealed;
    std::vector<QUrl> opened;
    std::vector<QString> copied;
    std::vector<QString> reported;
    // Calls of the page's reset and quit callbacks. Nothing is really reset or closed by the
    // callbacks themselves.
    int resets = 0;
    int quits = 0;
};

// Nothing has been stored yet, so each value seen here comes from the defaults in the code.
// Changing a default means changing this list too.
TEST_F(SettingsPageTest, AFreshStoreShowsEveryDefault) {
    const auto view = page();
    EXPECT_EQ(view->modePicker()->currentText(), QStringLiteral("Normal popup"));
    EXPECT_FALSE(view->keepOpenSwitch()->isChecked());
    EXPECT_TRUE(view->menuBarIconSwitch()->isChecked());
    EXPECT_EQ(view->destinationPicker()->currentText(), QStringLiteral("Beside originals"));
    EXPECT_TRUE(view->closeWhenDoneSwitch()->isChecked());
    EXPECT_TRUE(view->revealWhenDoneSwitch()->isChecked());
    EXPECT_FALSE(view->notifySwitch()->isChecked());
    EXPECT_EQ(view->formatPicker()->currentText(), QStringLiteral("Same format"));
    EXPECT_EQ(view->sizePicker()->currentText(), QStringLiteral("Original size"));
    EXPECT_EQ(view->resolutionPicker()->value(), 150);
    EXPECT_EQ(view->qualityPercent()->text(), QStringLiteral("90%"));
    EXPECT_TRUE(view->loginItemErrorLine()->isHidden());

    // Compares the whole list, so an added, missing or reordered group fails as well as a renamed
    // one.
    std::vector<QString> titles;
    for (const auto* group : view->groups())
        titles.push_back(group->titleLabel()->text());
    EXPECT_EQ(titles, (std::vector<QString>{"CALYXA", "INTERFACE", "OUTPUT", "DEFAULT RECIPE", "FILE MANAGER ACTION",
                                            "PERMISSIONS", "ABOUT"}));
    // The first and last groups carry no footnote, and the accessor says so with a null label, not
    // an empty one.
    EXPECT_EQ(view->groups().front()->footnoteLabel(), nullptr);
    EXPECT_EQ(view->groups().back()->footnoteLabel(), nullptr);
}

// Walks each control through a round trip: use it, read the key from the file, change the setting
// behind the page's back, and check that the control shows the new value. The controls share one
// page and one store, so the rows run in order on the state left by the rows before.
TEST_F(SettingsPageTest, EachControlWritesItsKeyAndFollowsOutsideChanges) {
    const auto view = page();
    // One row per key. use works the control, expected is the value that must then be stored,
    // changeOutside sets the setting without the control, and shown tells whether the control
    // caught up.
    struct Case {
        const char* key;
        std::function<void()> use;
        QVariant expected;
        std::function<void()> changeOutside;
        std::function<bool()> shown;
    };
    // Formats are stored by their index, as a 64-bit number. Zero stands for keeping the format,
    // which is why the row for the format goes back to it with setDefaultFormat(0).
    const std::int64_t png = OutputFormat(OutputFormat::png).index();
    // Each expected value differs from the default, so a control that writes nothing can't pass.
    // The switches that start on are expected to store false. The quality slider counts in
    // thousandths: position 700 is stored as 0.7, and a quality of 0.45 puts it back at 450 with
    // the label at 45%.
    const std::vector<Case> cases{
        {"kiln.mode", [&] { choose(view->modePicker(), "Lite menu"); }, "lite",
         [&] { settings->setMode(Kilnhouse::KilnMode::normal); },
         [&] { return view->modePicker()->currentText() == "Normal popup"; }},
        {"kiln.keepOpen", [&] { view->keepOpenSwitch()->click(); }, true, [&] { settings->setKeepOpen(false); },
         [&] { return !view->keepOpenSwitch()->isChecked(); }},
        {"kiln.menuBarIcon", [&] { view->menuBarIconSwitch()->click(); }, false,
         [&] { settings->setShowsMenuBarIcon(true); }, [&] { return view->menuBarIconSwitch()->isChecked(); }},
        {"kiln.destination", [&] { choose(view->destinationPicker(), "Exports folder"); }, "managed",
         [&] { settings->setDestination(Kilnhouse::KilnDestination::besideOriginal); },
         [&] { return view->destinationPicker()->currentText() == "Beside originals"; }},
        {"kiln.closeWhenDone", [&] { view->closeWhenDoneSwitch()->click(); }, false,
         [&] { settings->setCloseWhenDone(true); }, [&] { return view->closeWhenDoneSwitch()->isChecked(); }},
        {"kiln.revealWhenDone", [&] { view->revealWhenDoneSwitch()->click(); }, false,
         [&] { settings->setRevealWhenDone(true); }, [&] { return view->revealWhenDoneSwitch()->isChecked(); }},
        {"kiln.defaultFormat", [&] { choose(view->formatPicker(), "PNG"); }, qint64(png),
         [&] { settings->setDefaultFormat(0); },
         [&] { return view->formatPicker()->currentText() == "Same format"; }},
        {"kiln.defaultSize", [&] { choose(view->sizePicker(), "1920 px"); }, qint64(1920),
         [&] { settings->setDefaultSize(1280); }, [&] { return view->sizePicker()->currentText() == "1280 px"; }},
        {"kiln.pdfDPI", [&] { view->resolutionPicker()->pills().at(2)->click(); }, qint64(300),
         [&] { settings->setPdfDPI(72); }, [&] { return view->resolutionPicker()->value() == 72; }},
        {"kiln.quality", [&] { view->qualitySlider()->setValue(700); }, 0.7, [&] { settings->setQuality(0.45); },
         [&] { return view->qualityPercent()->text() == "45%" && view->qualitySlider()->value() == 450; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        c.use();
        // Only the quality is a fraction, so it is compared as a double with a small tolerance.
        // The others are compared as text, because an INI file may hand back strings: true and
        // "true", or 300 and "300", then count as equal.
        if (c.expected.typeId() == QMetaType::Double)
            EXPECT_DOUBLE_EQ(stored(c.key).toDouble(), c.expected.toDouble());
        else
            EXPECT_EQ(stored(c.key).toString(), c.expected.toString());
        // No events are served between the change and the check, so the page has to follow at
        // once.
        c.changeOutside();
        EXPECT_TRUE(c.shown());
    }
}

// Selecting the results makes sense only when the popup closes by itself, so that switch is
// disabled while closing is off. The stored choice must survive the time spent disabled.
TEST_F(SettingsPageTest, SelectingResultsWaitsForClosingAndKeepsItsChoice) {
    settings->setRevealWhenDone(false);
    const auto view = page();
    // Closing is on by default, so this click turns it off.
    view->closeWhenDoneSwitch()->click();
    EXPECT_FALSE(view->revealWhenDoneSwitch()->isEnabled());
    // Qt ignores a click on a disabled button. Were the switch still live, this would turn the
    // setting on and the next check would fail.
    view->revealWhenDoneSwitch()->click();
    EXPECT_FALSE(settings->revealWhenDone());
    settings->setCloseWhenDone(true);
    EXPECT_TRUE(view->revealWhenDoneSwitch()->isEnabled());
    EXPECT_FALSE(view->revealWhenDoneSwitch()->isChecked());
}

// Checks the rounding by itself first, then through the slider. The result is the nearest multiple
// of 0.05, never below 0.1.
TEST_F(SettingsPageTest, QualityMovesInStepsOfFivePercent) {
    // 0.87 is 17.4 steps of 0.05, so it falls to 17 steps, 0.85. A half step goes up: 0.125 is 2.5
    // steps and becomes 0.15, and 0.975 is 19.5 steps and becomes 1.0. 0.124 is just under the
    // half and falls to 0.1, while 0.0 is lifted to the lower limit.
    for (const auto& [position, quality] : std::vector<std::pair<double, double>>{
             {0.87, 0.85}, {0.125, 0.15}, {0.124, 0.1}, {1.0, 1.0}, {0.1, 0.1}, {0.0, 0.1}, {0.975, 1.0}})
        EXPECT_DOUBLE_EQ(Kilnhouse::settingsQuality(position), quality) << position;
    const auto view = page();
    // Position 870 means 0.87, so the stored value and the label both show the rounded 85%, not
    // the raw position.
    view->qualitySlider()->setValue(870);
    EXPECT_DOUBLE_EQ(settings->quality(), 0.85);
    EXPECT_EQ(view->qualityPercent()->text(), QStringLiteral("85%"));
    view->qualitySlider()->setValue(125);
    EXPECT_DOUBLE_EQ(settings->quality(), 0.15);
    view->qualitySlider()->setValue(0);
    EXPECT_DOUBLE_EQ(settings->quality(), 0.1) << "the slider stops at 10%";
}

// A file may hold values the page can't offer. An unknown mode, a format outside the photo list,
// an unlisted resolution and a quality above 1 all fall back to their defaults, while an unlisted
// size is kept.
TEST_F(SettingsPageTest, StoredValuesOutsideTheListsAreRefusedOrShownAsNoChoice) {
    {
        // The inner block ends the life of this store before the settings are opened again, so its
        // values have been written by then.
        QSettings store(QString::fromStdString((home.folder / "Calyxa.conf").string()), QSettings::IniFormat);
        store.setValue("kiln.mode", "sideways");
        store.setValue("kiln.defaultFormat", qint64(OutputFormat(OutputFormat::json).index()));
        store.setValue("kiln.pdfDPI", 96);
        store.setValue("kiln.quality", 3.5);
        store.setValue("kiln.defaultSize", 640);
    }
    // The settings made in SetUp were opened before these values existed, so a new object is made
    // to go through loading them.
    settings = makeSettings();
    const auto view = page();
    EXPECT_EQ(view->modePicker()->currentText(), QStringLiteral("Normal popup"));
    EXPECT_EQ(view->formatPicker()->currentText(), QStringLiteral("Same format"));
    EXPECT_EQ(view->resolutionPicker()->value(), 150);
    EXPECT_EQ(view->qualityPercent()->text(), QStringLiteral("90%"));
    // A size within range but not in the list is kept, with no entry chosen.
    EXPECT_EQ(settings->defaultSize(), 640);
    // An index of -1 is how QComboBox says that no entry is current. Choosing the nearest entry
    // instead would show a size that isn't the one in use.
    EXPECT_EQ(view->sizePicker()->currentIndex(), -1);
}

// The list depends on which tools the machine has, so the test fixes that first and then checks
// the order, the availability and the kind of each entry.
TEST_F(SettingsPageTest, PhotosBecomeOffersWhatCanBeMadeInCatalogOrder) {
    // Has to stay alive for the whole test, since availability is asked again in the checks
    // further down.
    const BareMachine machine;
    const auto options = Kilnhouse::photoFormatOptions();
    ASSERT_FALSE(options.empty());
    EXPECT_EQ(options.front(), (std::pair<std::int64_t, QString>{0, "Same format"}));
    // Starts at 1 because entry 0 is "Same format", which is no real format. Requiring each index
    // to be larger than the one before proves the order and rules out duplicates in one go.
    for (std::size_t i = 1; i < options.size(); ++i) {
        const OutputFormat format = OutputFormat::at(options[i].first);
        EXPECT_LT(options[i - 1].first, options[i].first);
        EXPECT_TRUE(format.isAvailable());
        EXPECT_TRUE(format == OutputFormat::pdf || format.category() == OutputFormat::Category::image)
            << format.rawValue();
    }
    // The options hold plain 64-bit indexes, so the format is turned into its index before
    // comparing.
    const auto has = [&](OutputFormat format) {
        return std::any_of(options.begin(), options.end(),
                           [&](const auto& option) { return option.first == std::int64_t(format.index()); });
    };
    EXPECT_TRUE(has(OutputFormat::pdf));
    EXPECT_FALSE(has(OutputFormat::webp)) << "needs FFmpeg, which this machine lacks";
}

// Turning alerts on is a question first and a change second: the setting is written only once the
// service is known to be there. Without one, the desktop's own settings program is started
// instead.
TEST_F(SettingsPageTest, NotificationsTurnOnOnlyWithAServiceAndOtherwiseOpenItsSettings) {
    const auto view = page();
    notificationService = false;
    // The click doesn't leave the switch on. The answer arrives through the event loop, so the
    // check right after it sees the state before the answer, and the wait below sees the outcome.
    view->notifySwitch()->click();
    EXPECT_FALSE(view->notifySwitch()->isChecked()) << "off until the answer is in";
    ASSERT_TRUE(AppTestSupport::serveUntil([&] { return !started.empty(); }, std::chrono::seconds(5)));
    EXPECT_FALSE(settings->notifiesWhenDone());
    EXPECT_EQ(started.back(), (QStringList{"gnome-control-center", "notifications"}));

    // No known settings program: nothing opens.
    notificationSettings.clear();
    // Here the right outcome is that nothing happens, which gives no condition to wait for. Two
    // rounds of delivery let a wrongly started program show up before the count is checked.
    view->notifySwitch()->click();
    deliver();
    deliver();
    EXPECT_FALSE(settings->notifiesWhenDone());
    EXPECT_EQ(started.size(), 1u);

    // The same page picks up the returned service, because the question is asked again at each
    // click.
    notificationService = true;
    view->notifySwitch()->click();
    ASSERT_TRUE(AppTestSupport::serveUntil([&] { return settings->notifiesWhenDone(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(view->notifySwitch()->isChecked());
    // Turning alerts off needs no answer, so the setting is checked straight after the click.
    view->notifySwitch()->click();
    EXPECT_FALSE(settings->notifiesWhenDone());
}

// Goes through the combinations of the alert setting and the notification service, then follows
// the rows for the file manager and for opening at login on one more page.
TEST_F(SettingsPageTest, PermissionRowsTellTheStateDetailAndOfferedButton) {
    // notify is the user's setting and service is whether the desktop can show alerts. badge,
    // detail and allowButton are what the row must make of the two.
    struct Case {
        const char* name;
        bool notify;
        bool service;
        State badge;
        QString detail;
        bool allowButton;
    };
    // The setting decides first: with alerts off the badge says "not needed" whatever the service
    // does. With them on, the badge shows whether the service is there. The button depends on the
    // service alone, so the first row offers it although nothing is needed yet.
    const std::vector<Case> cases{
        {"off, no service", false, false, State::notNeeded, "Off \u00b7 turn on alerts under Output", true},
        {"on, no service", true, false, State::blocked, "Blocked in Settings", true},
        {"on, service", true, true, State::allowed, "Alerts for long conversions", false},
        {"off, service", false, true, State::notNeeded, "Off \u00b7 turn on alerts under Output", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        notificationService = c.service;
        settings->setNotifiesWhenDone(c.notify);
        const auto view = page();
        // The answer comes later, so the test waits for it. It waits on the permission itself and
        // not on the badge, because with alerts off the badge reads the same with and without a
        // service.
        view->permissions().refresh();
        ASSERT_TRUE(AppTestSupport::serveUntil([&] {
            return view->permissions().notifications() == (c.service ? State::allowed : State::blocked);
        }));
        PermissionRow* row = view->notificationPermission();
        EXPECT_EQ(row->state(), c.badge);
        EXPECT_EQ(row->detail(), c.detail);
        EXPECT_EQ(row->control() != nullptr, c.allowButton);
        EXPECT_TRUE(row->isLast());
    }
    // The two states look alike and are told apart only by their labels, so the label is what a
    // screen reader or a test has to go by.
    EXPECT_EQ(PermissionRow::badgeSymbol(State::notAsked), PermissionRow::badgeSymbol(State::notNeeded));
    EXPECT_EQ(PermissionRow::badgeLabel(State::notAsked), QStringLiteral("Not asked yet"));
    EXPECT_EQ(PermissionRow::badgeLabel(State::notNeeded), QStringLiteral("Not needed"));

    // The file-manager row: not installed here, so it offers to install; then it is on.
    const auto view = page();
    // The state of the file manager action is known as soon as refresh() returns; only the
    // notification answer needs waiting for.
    view->permissions().refresh();
    EXPECT_EQ(view->servicePermission()->state(), State::blocked);
    EXPECT_EQ(view->servicePermission()->detail(), QStringLiteral("Not installed for your file manager"));
    ASSERT_NE(view->servicePermission()->control(), nullptr);
    EXPECT_EQ(view->fileManagerStatus()->text(), QStringLiteral("Not installed"));
    EXPECT_TRUE(view->removeButton()->isHidden());
    // One click has to update three places together: the status text, the pair of buttons, of
    // which one is hidden at a time, and the permission row further down, which loses its button.
    view->installButton()->click();
    EXPECT_EQ(view->fileManagerStatus()->text(), QStringLiteral("Installed"));
    EXPECT_TRUE(view->installButton()->isHidden());
    EXPECT_FALSE(view->removeButton()->isHidden());
    EXPECT_EQ(view->servicePermission()->state(), State::allowed);
    EXPECT_EQ(view->servicePermission()->detail(), QStringLiteral("Convert with Calyxa is on"));
    EXPECT_EQ(view->servicePermission()->control(), nullptr);
    view->removeButton()->click();
    EXPECT_EQ(view->fileManagerStatus()->text(), QStringLiteral("Not installed"));

    // Open at login, and its folder.
    EXPECT_EQ(view->loginPermission()->state(), State::notAsked);
    EXPECT_EQ(view->loginPermission()->detail(), QStringLiteral("Starts when you first call it"));
    // The row hands out its control as a general widget, so it is cast to a button before it can
    // be clicked.
    qobject_cast<QAbstractButton*>(view->loginPermission()->control())->click();
    ASSERT_EQ(revealed.size(), 1u);
    EXPECT_EQ(revealed.back(), (std::vector<fs::path>{home.folder / "config" / "autostart"}));
    // The folder has to exist once it has been handed over, as a file manager can't show one that
    // is missing.
    EXPECT_TRUE(fs::is_directory(home.folder / "config" / "autostart"));
}

// The switch has to show what is true on disk, not what was asked for. The test turns the item on
// and off, makes writing fail, and then lets it succeed again.
TEST_F(SettingsPageTest, TheLoginSwitchWritesAndRemovesTheAutostartFileAndShowsAFailure) {
    // Replaces the unmanaged settings from SetUp, with which no autostart file is expected.
    settings = makeSettings(true);
    const auto view = page();
    const fs::path entry = home.folder / "config" / "autostart" / "calyxa.desktop";
    view->openAtLoginSwitch()->click();
    EXPECT_TRUE(fs::exists(entry));
    EXPECT_TRUE(view->openAtLoginSwitch()->isChecked());
    EXPECT_EQ(view->loginPermission()->state(), State::allowed);
    EXPECT_EQ(view->loginPermission()->detail(), QStringLiteral("Starts with your computer"));
    view->openAtLoginSwitch()->click();
    EXPECT_FALSE(fs::exists(entry));

    // The autostart folder can't be made: the switch shows the truth and the red line the reason.
    fs::remove_all(home.folder / "config" / "autostart");
    // An ordinary file in the folder's place makes creating the folder fail for every user, root
    // included, which taking away write permission would not.
    writeFile(home.folder / "config" / "autostart", "not a folder");
    view->openAtLoginSwitch()->click();
    EXPECT_FALSE(view->openAtLoginSwitch()->isChecked());
    EXPECT_FALSE(view->loginItemErrorLine()->isHidden());
    // Only the fixed beginning is compared, since the reason after it may differ between systems.
    EXPECT_TRUE(view->loginItemErrorLine()->text().contains(QStringLiteral("Couldn't change the login item: ")));
    // With the obstacle gone the next click works, and a success must also clear the old error
    // line.
    fs::remove(home.folder / "config" / "autostart");
    view->openAtLoginSwitch()->click();
    EXPECT_TRUE(view->loginItemErrorLine()->isHidden());
    EXPECT_TRUE(fs::exists(entry));
}

// Resetting needs a confirmation, and cancelling must change nothing. Open at login is the one
// choice set here that has to survive.
TEST_F(SettingsPageTest, ResetAsksFirstAndKeepsOpenAtLogin) {
    settings = makeSettings(true);
    // Each of these values is moved off its default first; otherwise a reset that did nothing
    // would pass.
    settings->setOpensAtLogin(true);
    settings->setKeepOpen(true);
    settings->setDefaultSize(1920);
    settings->setQuality(0.5);
    const auto view = page();

    // The dialog doesn't block: click() returns while it is still open, which is what lets the
    // test read it and press its buttons.
    view->resetButton()->click();
    ASSERT_TRUE(view->confirmsReset());
    QMessageBox* dialog = view->resetDialog();
    EXPECT_EQ(dialog->text(), QStringLiteral("Reset all settings?"));
    EXPECT_EQ(dialog->informativeText(), QStringLiteral("Recipes, output choices and recent files go back to their "
                                                        "defaults. Open at login is left as it is."));
    dialog->button(QMessageBox::Cancel)->click();
    EXPECT_TRUE(settings->keepOpen());
    EXPECT_EQ(resets, 0);
    EXPECT_FALSE(view->confirmsReset());

    view->resetButton()->click();
    ASSERT_TRUE(view->confirmsReset());
    // This button isn't one of the standard ones, so it can't be asked for by an enum value as
    // Cancel is above, and is looked up by its text.
    QAbstractButton* confirm = nullptr;
    for (QAbstractButton* button : view->resetDialog()->buttons())
        if (button->text() == QStringLiteral("Reset Settings"))
            confirm = button;
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(view->resetDialog()->buttonRole(confirm), QMessageBox::DestructiveRole);
    confirm->click();
    // The callback runs once, for the confirmed reset only; the cancelled one left the count at 0.
    // The controls below have to show the defaults without the page being rebuilt.
    EXPECT_EQ(resets, 1);
    EXPECT_FALSE(settings->keepOpen());
    EXPECT_FALSE(view->keepOpenSwitch()->isChecked());
    EXPECT_EQ(view->sizePicker()->currentText(), QStringLiteral("Original size"));
    EXPECT_EQ(view->qualityPercent()->text(), QStringLiteral("90%"));
    EXPECT_TRUE(settings->opensAtLogin());
    EXPECT_TRUE(view->openAtLoginSwitch()->isChecked());
}

// Covers the last group from top to bottom. No donation link is set here, so there is no button
// for it and the text thanks the user instead.
TEST_F(SettingsPageTest, AboutShowsTheVersionCopiesDiagnosticsAndFoldsTheCredits) {
    const auto view = page();
    EXPECT_EQ(view->versionText()->text(), Kilnhouse::AboutTexts::version());
    EXPECT_EQ(view->donateButton(), nullptr);
    EXPECT_EQ(view->supportExplanation()->text(),
              QStringLiteral("Calyxa is free, with no ads, accounts or tracking. Thank you for using it."));

    view->emailButton()->click();
    EXPECT_EQ(reported.size(), 1u);

    EXPECT_TRUE(view->copiedLabel()->isHidden());
    // Clicked twice on purpose: the second click must copy again even while the "copied" note is
    // still showing.
    view->copyDiagnosticsButton()->click();
    view->copyDiagnosticsButton()->click();
    EXPECT_EQ(copied, (std::vector<QString>{"the report\n", "the report\n"}));
    EXPECT_FALSE(view->copiedLabel()->isHidden());
    EXPECT_TRUE(view->copiedDiagnostics());

    // Folded, the credits row is the box's last row and draws no divider.
    EXPECT_TRUE(view->acknowledgementsRow()->isLast());
    EXPECT_TRUE(view->acknowledgementsBlock()->isHidden());
    EXPECT_EQ(view->acknowledgementsRow()->accessibleDescription(), QStringLiteral("Shows the open-source credits"));
    // Unfolding puts the credits below the row, so the row is no longer last and its description
    // changes from "Shows" to "Hides". Folding again further down must undo this.
    view->toggleAcknowledgements();
    EXPECT_FALSE(view->acknowledgementsRow()->isLast());
    EXPECT_FALSE(view->acknowledgementsBlock()->isHidden());
    EXPECT_FALSE(view->acknowledgementsText()->text().isEmpty());
    EXPECT_EQ(view->acknowledgementsRow()->accessibleDescription(), QStringLiteral("Hides the open-source credits"));
    view->licenceButton()->click();
    EXPECT_EQ(revealed.back(), (std::vector<fs::path>{home.folder / "licences"}));
    view->toggleAcknowledgements();
    EXPECT_TRUE(view->acknowledgementsRow()->isLast());

    view->quitButton()->click();
    EXPECT_EQ(quits, 1);

    // Four rows before the credits row without an updater.
    const auto rows = view->groups().back()->box()->findChildren<Kilnhouse::SettingsRow*>(Qt::FindDirectChildrenOnly);
    // Only the box's direct children are collected, so a row nested deeper would not appear in
    // this list.
    std::vector<QString> titles;
    for (const auto* row : rows)
        titles.push_back(row->title());
    EXPECT_EQ(titles, (std::vector<QString>{"Version", "Report a problem", "Support details", "Settings",
                                            "Acknowledgements"}));
}

TEST_F(SettingsPageTest, ADonationLinkShowsTheButtonAndOpensIt) {
    // Set before page(), because that is where the services are handed to the view.
    services.donateURL = QUrl("https://example.org/give");
    const auto view = page();
    ASSERT_NE(view->donateButton(), nullptr);
    EXPECT_EQ(view->donateButton()->text(), QStringLiteral("Support Calyxa\u2026"));
    EXPECT_TRUE(view->supportExplanation()->text().contains(QStringLiteral("a donation helps keep it going")));
    view->donateButton()->click();
    EXPECT_EQ(opened, (std::vector<QUrl>{QUrl("https://example.org/give")}));
}

// The link is opened in the user's browser, so only a full https address with a host is accepted;
// anything else gives no link at all and therefore no button.
TEST(SupportLinkTest, OnlyHttpsLinksWithAHostAreDonationLinks) {
    namespace Support = Kilnhouse::Support;
    // Blanks around the link are dropped and don't spoil it.
    EXPECT_EQ(Support::donateURL(" https://example.org/give "), QUrl("https://example.org/give"));
    // The refused ones fail in different ways: another scheme, a scheme that merely resembles
    // https, no host after the slashes, no scheme at all, or a blank inside the host.
    for (const char* refused : {"", "http://example.org/give", "HTTPS-ish://x", "javascript:alert(1)",
                                "file:///etc/passwd", "https://", "https:///nohost", "example.org", "https://exa mple.org"})
        EXPECT_EQ(Support::donateURL(QString::fromUtf8(refused)), std::nullopt) << refused;
}

// The build number goes in brackets after the version. Either part may be missing: without a
// version the word "Development" takes its place, and without a build the brackets go too.
TEST(AboutTextsTest, VersionFallsBackToDevelopment) {
    namespace About = Kilnhouse::AboutTexts;
    EXPECT_EQ(About::version("2.4", "118"), QStringLiteral("2.4 (118)"));
    EXPECT_EQ(About::version("", "118"), QStringLiteral("Development (118)"));
    EXPECT_EQ(About::version("", ""), QStringLiteral("Development"));
    EXPECT_EQ(About::version("2.4", ""), QStringLiteral("2.4"));
}

// The credits are treated as lines of text in which only inline Markdown counts. Marks that would
// normally start a heading, list, code block or rule have to stay visible as typed.
TEST(AboutTextsTest, CreditsKeepTheirLinesAndOnlyInlineStyles) {
    AppTestSupport::ensureApplication();
    const TemporaryFolder folder;
    // Holds one line for each block mark that must not take effect, plus emphasis and a link,
    // which must, and raw HTML, which has to come out as text.
    const fs::path file = folder.write("Acknowledgements.md",
                                       "# Credits\nFFmpeg is *great*\n- not a list\n1. not ordered\n"
                                       "    not code\n\n\n<b>raw</b> and [a link](https://ffmpeg.org)\n---\n");
    const auto html = Kilnhouse::AboutTexts::acknowledgementsHTML(file);
    ASSERT_TRUE(html.has_value());
    // Loading the HTML into a document and reading it back as plain text gives what a reader would
    // see, without tying the test to the exact tags.
    QTextDocument document;
    document.setHtml(*html);
    const QString plain = document.toPlainText();
    for (const char* kept : {"# Credits", "- not a list", "1. not ordered", "not code", "<b>raw</b>", "---"})
        EXPECT_TRUE(plain.contains(QString::fromUtf8(kept))) << kept << "\n" << plain.toStdString();
    // Two things at once: the line breaks survive instead of being joined into a paragraph, and
    // the asterisks are gone because the emphasis was applied.
    EXPECT_TRUE(plain.contains(QStringLiteral("# Credits\nFFmpeg is great\n"))) << plain.toStdString();
    EXPECT_FALSE(plain.contains(QStringLiteral("*great*")));
    EXPECT_TRUE(html->contains(QStringLiteral("font-style:italic")));
    EXPECT_TRUE(html->contains(QStringLiteral("href=\"https://ffmpeg.org\"")));
    EXPECT_FALSE(html->contains(QStringLiteral("<h1"))) << "no heading";

    EXPECT_EQ(Kilnhouse::AboutTexts::acknowledgementsHTML(folder / "missing.md"), std::nullopt);
    // The byte E9 is an accented letter in Latin-1, but followed by a line break it isn't valid
    // UTF-8. Such a file gives nothing, the same as a missing one, instead of garbled text.
    const fs::path latin1 = folder.write("latin1.md", "caf\xe9\n");
    EXPECT_EQ(Kilnhouse::AboutTexts::acknowledgementsHTML(latin1), std::nullopt);
}

// --- Through the popup ---

class SettingsInThePopupTest : public ::testing::Test {
  protected:
    // The controller is built on the model, so the model comes first.
    void SetUp() override {
        AppTestSupport::ensureApplication();
        model = privateModel(home.folder.path());
        popup = std::make_unique<Kilnhouse::KilnPopupController>(*model);
    }
    // Taken down in the opposite order, the popup before the model it was built on, and both while
    // the private home still exists.
    void TearDown() override {
        popup.reset();
        model.reset();
    }

    PrivateHome home;
    ScopedVariable quickFades{"CALYXA_REDUCE_MOTION", "1"};
    std::unique_ptr<Kilnhouse::KilnModel> model;
    std::unique_ptr<Kilnhouse::KilnPopupController> popup;
};

// Follows one batch through the page in the popup: settings alone don't touch it, Apply does, and
// so does a confirmed reset. Leaving the page and coming back must give a new one.
TEST_F(SettingsInThePopupTest, TheGearOpensAFreshPageAndApplyReplansTheBatch) {
    // Creates an empty file to get the path; the image saved below then replaces its contents with
    // a real picture.
    const fs::path file = writeFile(home.in / "a.png", "");
    {
        QImage image(40, 30, QImage::Format_RGB32);
        image.fill(Qt::red);
        ASSERT_TRUE(image.save(QString::fromStdString(file.string()), "PNG"));
    }
    // Loading is followed by inspecting and planning, which finish later. Both have to be over
    // before the page is opened, or the checks on planning below would see this first plan.
    model->load(std::vector<fs::path>{file});
    ASSERT_TRUE(waitFor([&] { return !model->inspecting() && !model->planning(); }));
    popup->present(Kilnhouse::KilnPage::kiln);
    Kilnhouse::KilnPopupView& view = *popup->view();
    EXPECT_EQ(view.settingsView(), nullptr);
    view.settingsButton()->click();
    KilnSettingsView* page = view.settingsView();
    ASSERT_NE(page, nullptr);
    EXPECT_TRUE(page->isVisible());
    page->copyDiagnosticsButton()->click();
    EXPECT_TRUE(page->copiedDiagnostics());

    // The recipe changes only new batches until "Apply" takes it to this one.
    model->settings().setDefaultSize(1280);
    const std::int64_t png = OutputFormat(OutputFormat::png).index();
    model->settings().setDefaultFormat(png);
    // A largest side of 0 means the original size, so the new default of 1280 hasn't reached the
    // batch yet.
    EXPECT_EQ(model->maxSide(), 0);
    page->applyButton()->click();
    EXPECT_EQ(model->maxSide(), 1280);
    EXPECT_EQ(model->formatIndex(), png);
    // The new plan starts within the click itself, so this can be checked before any waiting.
    EXPECT_TRUE(model->planning());
    ASSERT_TRUE(waitFor([&] { return !model->planning(); }));
    EXPECT_EQ(model->planError(), std::nullopt);
    // The copy beside the original takes the next free name.
    EXPECT_EQ(model->plannedNames(), std::vector<std::string>{"a-2.png"});

    // Reset puts the recipe back and applies it to the batch on screen.
    page->resetButton()->click();
    QAbstractButton* confirm = nullptr;
    for (QAbstractButton* button : page->resetDialog()->buttons())
        if (button->text() == QStringLiteral("Reset Settings"))
            confirm = button;
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(page->resetDialog()->parentWidget(), popup->panel()) << "the click-away rule spares it";
    // Unlike in the fixture above, the reset here runs through the real popup, so the batch goes
    // back to original size and same format together with the settings.
    confirm->click();
    EXPECT_EQ(model->maxSide(), 0);
    EXPECT_EQ(model->formatIndex(), 0);
    ASSERT_TRUE(waitFor([&] { return !model->planning(); }));

    // Going back drops the page, so the page pointer is not used beyond this point.
    view.backButton()->click();
    EXPECT_EQ(view.settingsView(), nullptr);
    view.settingsButton()->click();
    ASSERT_NE(view.settingsView(), nullptr);
    EXPECT_FALSE(view.settingsView()->copiedDiagnostics()) << "a new page starts fresh";
}

} // namespace

} // namespace KilnSettingsViewTestsFile
