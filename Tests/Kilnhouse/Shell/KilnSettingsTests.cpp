/*
 * Checks how the Kiln preferences are read from a settings store, validated, written back and
 * reset, and how the login switch maps onto an autostart desktop entry. Tests plant raw values
 * with put(), build a KilnSettings over the same INI file and compare its getters with what
 * stored() and has() find there. Building another KilnSettings stands for a later program start,
 * so a value that reaches it must have come from the store. The login tests pass true to
 * settings() and look at the desktop file below the temporary XDG folders. Those folders are found
 * through environment variables, so the fixture sets them before a test body runs.
 */
#include <gtest/gtest.h>

#include <QSettings>
#include <QStringList>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Kilnhouse/Shell/KilnSettings.h"
#include "TestSupport.h"

namespace KilnSettingsTestsFile {

using namespace TestSupport;
using Kilnhouse::AutostartEntry;
using Kilnhouse::KilnDestination;
using Kilnhouse::KilnMode;
using Kilnhouse::KilnSettings;
using KilnhouseCore::FileFamily;
using KilnhouseCore::OutputFormat;

namespace {

// A private home, configuration and store for every test, so nothing touches the user's own.
class KilnSettingsTest : public ::testing::Test {
  protected:
    // Opens a new QSettings on the same file at each call. QSettings objects in one process that
    // use the same file see each other's changes at once, so a test can write through one and read
    // through another without calling sync().
    std::unique_ptr<QSettings> store() const {
        return std::make_unique<QSettings>(QString::fromStdString((folder / "Calyxa.conf").string()),
                                           QSettings::IniFormat);
    }
    void put(const QString& key, const QVariant& value) const { store()->setValue(key, value); }
    QVariant stored(const QString& key) const { return store()->value(key); }
    bool has(const QString& key) const { return store()->contains(key); }

    // Hands the new object its own store and autostart entry, so several can exist side by side in
    // one test. Login item management is off by default, which keeps the plain preference tests
    // away from the desktop entry.
    std::unique_ptr<KilnSettings> settings(bool managesLoginItem = false, std::string identifier = "calyxa") const {
        return std::make_unique<KilnSettings>(store(), managesLoginItem,
                                              std::make_unique<AutostartEntry>(identifier, "/usr/bin/calyxa"));
    }

    // Matches the default identifier of settings() and the folder that configHome sets. If either
    // changes, this path has to change with it.
    fs::path autostartFile() const { return folder / "config" / "autostart" / "calyxa.desktop"; }

    // Must stay the first member: the variables below build their values from it, and members are
    // destroyed in reverse order, so the folder outlives them.
    TemporaryFolder folder;
    ScopedVariable home{"HOME", (folder / "home").string()};
    ScopedVariable configHome{"XDG_CONFIG_HOME", (folder / "config").string()};
    // Stands in for the system-wide configuration, so an autostart entry installed on the machine
    // running the tests cannot change a result.
    ScopedVariable configDirs{"XDG_CONFIG_DIRS", (folder / "system").string()};
};

// Gathers the preferences into one value, so a single comparison covers them and a failure in one
// field cannot hide behind another. Only the number of recents is kept; tests that care about the
// paths compare recents() themselves.
struct Snapshot {
    std::string mode, destination;
    std::int64_t defaultFormat, defaultSize;
    double quality;
    std::int64_t pdfDPI, frameRate;
    bool closeWhenDone, revealWhenDone, keepOpen, showsMenuBarIcon, notifiesWhenDone;
    std::size_t recents;
    // Compares field by field, with quality compared exactly. A stored 0.1 must therefore come
    // back as the same double, not merely a close one.
    bool operator==(const Snapshot&) const = default;
};

// Fills the aggregate by position, so the order here has to follow the field order of Snapshot.
// Swapping two of the booleans would still compile.
Snapshot snapshot(const KilnSettings& s) {
    return {std::string(Kilnhouse::rawValue(s.mode())),
            std::string(Kilnhouse::rawValue(s.destination())),
            s.defaultFormat(),
            s.defaultSize(),
            s.quality(),
            s.pdfDPI(),
            s.frameRate(),
            s.closeWhenDone(),
            s.revealWhenDone(),
            s.keepOpen(),
            s.showsMenuBarIcon(),
            s.notifiesWhenDone(),
            s.recents().size()};
}

// In field order: no format or size chosen (0 and 0), quality 0.9, 150 DPI, frame rate 1, then the
// five switches and no recents. The fallback tests below expect these same values.
const Snapshot defaults{"normal", "besideOriginal", 0, 0, 0.9, 150, 1, true, true, false, true, false, 0};

TEST_F(KilnSettingsTest, AnEmptyStoreGivesTheDefaults) {
    const auto s = settings();
    EXPECT_EQ(snapshot(*s), defaults);
    EXPECT_FALSE(s->opensAtLogin());
    EXPECT_FALSE(s->loginItemError());
    EXPECT_TRUE(store()->allKeys().isEmpty()) << "creation writes nothing";
}

TEST_F(KilnSettingsTest, EveryKeyRoundTrips) {
    {
        // The inner scope destroys this object before the next one is built, so the checks below
        // cannot be met from its memory.
        const auto s = settings();
        s->setMode(KilnMode::lite);
        s->setDestination(KilnDestination::managed);
        s->setDefaultFormat(OutputFormat(OutputFormat::pdf).index());
        s->setDefaultSize(8192);
        s->setQuality(0.1);
        s->setPdfDPI(300);
        s->setFrameRate(24);
        s->setCloseWhenDone(false);
        s->setRevealWhenDone(false);
        s->setKeepOpen(true);
        s->setShowsMenuBarIcon(false);
        s->setNotifiesWhenDone(true);
        s->setRecents({"/tmp/one.png"});
    }
    const auto s = settings();
    // The 7 is the index of pdf, which was set above through OutputFormat. Writing the number out
    // also pins the index, since a stored default would change its meaning if the formats were
    // reordered.
    EXPECT_EQ(snapshot(*s),
              (Snapshot{"lite", "managed", 7, 8192, 0.1, 300, 24, false, false, true, false, true, 1}));
    EXPECT_EQ(s->recents(), std::vector<fs::path>{"/tmp/one.png"});
    EXPECT_EQ(stored("kiln.mode").toString(), "lite");
    EXPECT_EQ(stored("kiln.destination").toString(), "managed");
    EXPECT_EQ(stored("kiln.menuBarIcon").toBool(), false);
    EXPECT_EQ(stored("kiln.notify").toBool(), true);
}

TEST_F(KilnSettingsTest, StoredValuesOutsideTheAcceptedSetsFallBackSilently) {
    struct Case {
        const char* key;
        QVariant value;
        // Turns the setting under test into text, so that strings, numbers and booleans can share
        // one table.
        std::function<std::string(const KilnSettings&)> read;
        std::string expected;
    };
    const auto mode = [](const KilnSettings& s) { return std::string(Kilnhouse::rawValue(s.mode())); };
    const auto destination = [](const KilnSettings& s) { return std::string(Kilnhouse::rawValue(s.destination())); };
    const auto format = [](const KilnSettings& s) { return std::to_string(s.defaultFormat()); };
    const auto size = [](const KilnSettings& s) { return std::to_string(s.defaultSize()); };
    // QString::number drops trailing zeros, giving "0.1" and "1" where std::to_string would give
    // "0.100000" and "1.000000".
    const auto quality = [](const KilnSettings& s) { return QString::number(s.quality()).toStdString(); };
    const auto dpi = [](const KilnSettings& s) { return std::to_string(s.pdfDPI()); };
    const auto rate = [](const KilnSettings& s) { return std::to_string(s.frameRate()); };
    const auto close = [](const KilnSettings& s) { return std::string(s.closeWhenDone() ? "true" : "false"); };
    const auto keepOpen = [](const KilnSettings& s) { return std::string(s.keepOpen() ? "true" : "false"); };
    // Rows sit on both sides of each limit. Quality accepts 0.1 and 1 themselves, while 0.09 and
    // 1.01 give 0.9; size accepts 8192, while 8193 gives 0. DPI and frame rate are sets, not
    // ranges: 200 is rejected although 150 and 300 are accepted, and 3 is rejected although 1 and
    // 24 are. Names are case-sensitive, so "Lite" reads as normal.
    const std::vector<Case> cases = {
        {"kiln.mode", "lite", mode, "lite"},
        {"kiln.mode", "Lite", mode, "normal"},
        {"kiln.mode", 1, mode, "normal"},
        {"kiln.destination", "managed", destination, "managed"},
        {"kiln.destination", "Managed", destination, "besideOriginal"},
        {"kiln.destination", "besideOriginal", destination, "besideOriginal"},
        {"kiln.defaultFormat", 7, format, "7"},   // pdf
        {"kiln.defaultFormat", 2, format, "2"},   // png
        {"kiln.defaultFormat", 16, format, "0"},  // mp3, not an image
        {"kiln.defaultFormat", 33, format, "0"},  // docx, a document but not pdf
        {"kiln.defaultFormat", 147, format, "0"},
        {"kiln.defaultFormat", -1, format, "0"},
        {"kiln.defaultFormat", "pdf", format, "0"},
        {"kiln.defaultSize", 8192, size, "8192"},
        {"kiln.defaultSize", 8193, size, "0"},
        {"kiln.defaultSize", -1, size, "0"},
        {"kiln.defaultSize", "large", size, "0"},
        {"kiln.quality", 0.1, quality, "0.1"},
        {"kiln.quality", 1.0, quality, "1"},
        {"kiln.quality", 0.09, quality, "0.9"},
        {"kiln.quality", 1.01, quality, "0.9"},
        {"kiln.quality", "high", quality, "0.9"},
        {"kiln.pdfDPI", 72, dpi, "72"},
        {"kiln.pdfDPI", 200, dpi, "150"},
        {"kiln.frameRate", 30, rate, "30"},
        {"kiln.frameRate", 0, rate, "1"},
        {"kiln.frameRate", 3, rate, "1"},
        {"kiln.frameRate", 60, rate, "1"},
        {"kiln.closeWhenDone", false, close, "false"},
        {"kiln.closeWhenDone", "yes", close, "true"},
        {"kiln.keepOpen", true, keepOpen, "true"},
        {"kiln.keepOpen", 0, keepOpen, "false"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(std::string(test.key) + " = " + test.value.toString().toStdString());
        // Empties the store so that a row sees its own key and nothing left by the row before.
        store()->clear();
        put(test.key, test.value);
        const auto s = settings();
        EXPECT_EQ(test.read(*s), test.expected);
        // Reading must not repair the store: after a rejected 8193 the getter gives 0, but the
        // file still holds 8193.
        EXPECT_EQ(stored(test.key), test.value.toString()) << "the stored value stays until the next assignment";
    }
}

TEST_F(KilnSettingsTest, AnImageFormatThatCannotBeMadeNowIsNotTheDefault) {
    const BareMachine machine;
    // Plants the index directly, because setDefaultFormat() would replace an unavailable format
    // with 0 before it reached the store.
    put("kiln.defaultFormat", static_cast<qint64>(OutputFormat(OutputFormat::webp).index()));
    EXPECT_EQ(settings()->defaultFormat(), 0);
    machine.addFFmpeg();
    // The stored index has not changed since the first check; a new object accepts it now that
    // FFmpeg can be found. This is why a rejected value must be left in the store.
    EXPECT_EQ(settings()->defaultFormat(), static_cast<std::int64_t>(OutputFormat(OutputFormat::webp).index()));
}

TEST_F(KilnSettingsTest, ARemovedBooleanReadsAsItsDefaultAgain) {
    put("kiln.closeWhenDone", false);
    EXPECT_FALSE(settings()->closeWhenDone());
    // Removing the key differs from storing false: a missing key gives the default, which is true
    // for this switch.
    store()->remove("kiln.closeWhenDone");
    EXPECT_TRUE(settings()->closeWhenDone());
}

TEST_F(KilnSettingsTest, AssignmentsAreStoredUncheckedAndCheckedAtTheNextCreation) {
    // The temporary object is gone at the end of the statement. The 5.0 it wrote stays in the
    // store, and the next object finds it above 1 and uses 0.9.
    settings()->setQuality(5.0);
    EXPECT_EQ(stored("kiln.quality").toDouble(), 5.0);
    EXPECT_EQ(settings()->quality(), 0.9);

}

TEST_F(KilnSettingsTest, APhotoDefaultThatCannotBeMadeFallsBackWhenAssigned) {
    const BareMachine machine;
    const auto s = settings();
    const std::int64_t png = OutputFormat(OutputFormat::png).index();
    const std::int64_t pdf = OutputFormat(OutputFormat::pdf).index();
    const std::int64_t webp = OutputFormat(OutputFormat::webp).index(); // needs FFmpeg
    const std::int64_t json = OutputFormat(OutputFormat::json).index(); // not a photo format
    // Unlike quality, the format is checked by its setter. Assigning webp without FFmpeg gives 0
    // in the object and in the store alike, as do json and indexes such as -1 and 147.
    for (const auto& [written, kept] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {png, png}, {pdf, pdf}, {webp, 0}, {json, 0}, {-1, 0}, {147, 0}, {100000, 0}}) {
        // Starts each pass from png, so that a kept value of 0 proves the second assignment
        // replaced it and did not merely leave an earlier 0 alone.
        s->setDefaultFormat(png);
        s->setDefaultFormat(written);
        EXPECT_EQ(s->defaultFormat(), kept) << written;
        EXPECT_EQ(stored("kiln.defaultFormat").toLongLong(), kept) << written;
    }
}

TEST_F(KilnSettingsTest, AssignmentsAlwaysWriteButSignalOnlyChanges) {
    const auto s = settings();
    int qualitySignals = 0;
    int modeSignals = 0;
    int recentsSignals = 0;
    QObject::connect(s.get(), &KilnSettings::qualityChanged, [&] { ++qualitySignals; });
    QObject::connect(s.get(), &KilnSettings::modeChanged, [&] { ++modeSignals; });
    QObject::connect(s.get(), &KilnSettings::recentsChanged, [&] { ++recentsSignals; });

    // These equal the defaults already in the object, so no signal may fire, yet each key must
    // appear in the store that was empty until now.
    s->setQuality(0.9);
    s->setMode(KilnMode::normal);
    s->setRecents({});
    EXPECT_EQ(qualitySignals + modeSignals + recentsSignals, 0);
    EXPECT_TRUE(has("kiln.quality"));
    EXPECT_TRUE(has("kiln.mode"));
    EXPECT_TRUE(has("kiln.recents"));

    // The first 0.5 changes the value and signals; the second is written again without a signal,
    // so the count stays at 1. The repeated recents list works the same way.
    s->setQuality(0.5);
    s->setQuality(0.5);
    s->setMode(KilnMode::lite);
    s->setRecents({"/a"});
    s->setRecents({"/a"});
    EXPECT_EQ(qualitySignals, 1);
    EXPECT_EQ(modeSignals, 1);
    EXPECT_EQ(recentsSignals, 1);
}

// Gives paths counted from 1, such as /files/1 and /files/2. The number is appended directly, so a
// stem naming a folder needs its trailing slash.
std::vector<fs::path> numbered(int count, const std::string& stem = "/files/") {
    std::vector<fs::path> files;
    for (int i = 1; i <= count; ++i)
        files.emplace_back(stem + std::to_string(i));
    return files;
}

TEST_F(KilnSettingsTest, AtMostEightStoredRecentsAreRead) {
    QStringList ten;
    for (const fs::path& file : numbered(10))
        ten.append(QString::fromStdString(file.string()));
    // Goes around setRecents() to store more paths than are accepted. The first eight are read, so
    // the tail of the list is what gets cut.
    put("kiln.recents", ten);
    EXPECT_EQ(settings()->recents(), numbered(8));
}

TEST_F(KilnSettingsTest, StoredRecentsThatAreNotAListOfPathsGiveNone) {
    // Neither an invalid variant nor a map converts to a list of strings, and both have to end as
    // an empty list.
    for (const QVariant& value : {QVariant(), QVariant(QVariantMap{{"a", 1}})}) {
        store()->clear();
        put("kiln.recents", value);
        EXPECT_TRUE(settings()->recents().empty());
    }
}

TEST_F(KilnSettingsTest, AddingRecentsPutsTheNewFilesFirst) {
    struct Case {
        const char* name;
        std::vector<fs::path> before;
        std::vector<fs::path> added;
        std::vector<fs::path> after;
    };
    const std::vector<fs::path> seven = numbered(7);
    // New files go in front in the order given, and an old entry equal to one of them is dropped
    // from its former place: /files/5 moves from fifth to second. The list is then cut to eight,
    // so adding /new/a to eight files loses /files/8. Paths are compared in their tidied form,
    // which lets /files/./sub/../x replace /files/x. Repeats within the added files are kept.
    const std::vector<Case> cases = {
        {"into an empty list", {}, {"/new/a", "/new/b"}, {"/new/a", "/new/b"}},
        {"one already fifth", seven, {"/new/a", "/files/5"},
         {"/new/a", "/files/5", "/files/1", "/files/2", "/files/3", "/files/4", "/files/6", "/files/7"}},
        {"past eight", numbered(8), {"/new/a"},
         {"/new/a", "/files/1", "/files/2", "/files/3", "/files/4", "/files/5", "/files/6", "/files/7"}},
        {"standardized", {"/files/x"}, {"/files/./sub/../x", "/new/./y"}, {"/files/x", "/new/y"}},
        {"duplicates among the new ones stay", {}, {"/new/a", "/new/a"}, {"/new/a", "/new/a"}},
        {"more than eight new ones", {}, numbered(9, "/new/"), numbered(8, "/new/")},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const auto s = settings();
        // Replaces the whole list, so a row does not depend on what the previous one left in the
        // shared store.
        s->setRecents(test.before);
        s->addRecents(test.added);
        EXPECT_EQ(s->recents(), test.after);
        EXPECT_EQ(settings()->recents(), test.after) << "stored as well";
    }
}

TEST_F(KilnSettingsTest, RemovingRecentsKeepsTheRestInOrderAndAlwaysWrites) {
    const auto s = settings();
    s->setRecents(numbered(4));
    // The paths to remove are tidied as well, so /files/./3 matches the listed /files/3.
    s->removeRecents({"/files/./3", "/files/1"});
    EXPECT_EQ(s->recents(), (std::vector<fs::path>{"/files/2", "/files/4"}));

    // Takes the key away behind the object's back. Removing a path that is not listed changes
    // nothing in memory, so the key can return only if removeRecents() writes regardless.
    store()->remove("kiln.recents");
    s->removeRecents({"/elsewhere"});
    EXPECT_EQ(s->recents(), (std::vector<fs::path>{"/files/2", "/files/4"}));
    EXPECT_TRUE(has("kiln.recents"));
}

TEST_F(KilnSettingsTest, ExistingRecentsLeaveOutDeletedFiles) {
    const fs::path kept = folder.write("kept.png", "png");
    const fs::path deleted = folder.write("deleted.png", "png");
    const auto s = settings();
    s->setRecents({deleted, kept});
    // The file goes after it was listed. existingRecents() filters at the time of the call and
    // leaves the list itself alone, so recents() still has both paths.
    fs::remove(deleted);
    EXPECT_EQ(s->existingRecents(), std::vector<fs::path>{kept});
    EXPECT_EQ(s->recents().size(), 2u);
}

TEST_F(KilnSettingsTest, RememberedFormatsAreStoredAsRawValuesPerFamily) {
    const auto s = settings();
    s->remember(OutputFormat::png, FileFamily::image);
    // The family chooses the key and the format is the value, so a format outside the family, here
    // txt for pdf, is accepted. The text is stored, not the index that kiln.defaultFormat uses.
    s->remember(OutputFormat::txt, FileFamily::pdf);
    s->remember(OutputFormat::obj, FileFamily::model3D);
    EXPECT_EQ(stored("kiln.lastFormat.image").toString(), "png");
    EXPECT_EQ(stored("kiln.lastFormat.pdf").toString(), "txt");
    EXPECT_EQ(stored("kiln.lastFormat.model3D").toString(), "obj");
    EXPECT_EQ(s->rememberedFormat(FileFamily::image), OutputFormat(OutputFormat::png));
    // A family with nothing remembered gives no value, not a default format.
    EXPECT_EQ(s->rememberedFormat(FileFamily::audio), std::nullopt);
}

TEST_F(KilnSettingsTest, RememberedFormatsThatAreUnknownOrUnavailableGiveNone) {
    const BareMachine machine;
    struct Case {
        const char* stored;
        std::optional<OutputFormat> expected;
    };
    // The name must match exactly, so JPEG is unknown while jpeg is found, even under the audio
    // family. Keep mp3 as the last row: it stays in the store after the loop and is read again
    // below.
    for (const Case& test : {Case{"jpeg", OutputFormat::jpeg}, Case{"JPEG", std::nullopt},
                             Case{"nothing", std::nullopt}, Case{"mp3", std::nullopt}}) {
        SCOPED_TRACE(test.stored);
        put("kiln.lastFormat.audio", test.stored);
        EXPECT_EQ(settings()->rememberedFormat(FileFamily::audio), test.expected);
    }
    machine.addFFmpeg();
    // The same stored mp3 becomes usable once FFmpeg is there, so the earlier read must not have
    // erased it.
    EXPECT_EQ(settings()->rememberedFormat(FileFamily::audio), OutputFormat(OutputFormat::mp3));
}

TEST_F(KilnSettingsTest, ResetReturnsEveryPreferenceAndKeepsTheLoginMarker) {
    const auto s = settings();
    s->setMode(KilnMode::lite);
    s->setDestination(KilnDestination::managed);
    s->setDefaultFormat(7);
    s->setDefaultSize(640);
    s->setQuality(0.5);
    s->setPdfDPI(72);
    s->setFrameRate(10);
    s->setCloseWhenDone(false);
    s->setRevealWhenDone(false);
    s->setKeepOpen(true);
    s->setShowsMenuBarIcon(false);
    s->setNotifiesWhenDone(true);
    s->setRecents(numbered(3));
    s->remember(OutputFormat::png, FileFamily::image);
    // These three keys show where the reset stops: the login marker survives although it begins
    // with kiln., an unknown kiln. key is removed, and a key outside that prefix is untouched.
    put("kiln.loginItemDefaulted", true);
    put("kiln.somethingOld", 1);
    put("other.key", "kept");

    s->resetPreferences();

    EXPECT_EQ(snapshot(*s), defaults);
    // The check above covers the live object; this one covers what a later start would read.
    EXPECT_EQ(snapshot(*settings()), defaults);
    EXPECT_FALSE(has("kiln.lastFormat.image"));
    EXPECT_FALSE(has("kiln.somethingOld"));
    EXPECT_TRUE(has("kiln.loginItemDefaulted"));
    EXPECT_TRUE(has("other.key"));
    // Comparing values cannot tell a written default from a missing key, so the keys themselves
    // are checked.
    for (const char* key : {"kiln.mode", "kiln.destination", "kiln.defaultFormat", "kiln.defaultSize", "kiln.quality",
                            "kiln.pdfDPI", "kiln.frameRate", "kiln.closeWhenDone", "kiln.revealWhenDone",
                            "kiln.keepOpen", "kiln.menuBarIcon", "kiln.notify", "kiln.recents"})
        EXPECT_TRUE(has(key)) << key << " is written explicitly";
}

TEST_F(KilnSettingsTest, OpeningAtLoginWritesAndRemovesTheAutostartEntry) {
    const auto s = settings(true);
    EXPECT_FALSE(s->opensAtLogin());
    int changes = 0;
    QObject::connect(s.get(), &KilnSettings::opensAtLoginChanged, [&] { ++changes; });

    s->setOpensAtLogin(true);
    EXPECT_TRUE(s->opensAtLogin());
    const std::string entry = readFile(autostartFile());
    EXPECT_TRUE(entry.starts_with("[Desktop Entry]\n")) << entry;
    // The newlines on both sides make this match a whole line, so extra text before or after the
    // command would fail.
    EXPECT_NE(entry.find("\nExec=\"/usr/bin/calyxa\" --launched-at-login\n"), std::string::npos) << entry;
    // A new object learns the state from the desktop entry, as no preference key holds it.
    EXPECT_EQ(settings(true)->opensAtLogin(), true);
    EXPECT_FALSE(has("kiln.opensAtLogin")) << "never stored in the preferences";

    s->setOpensAtLogin(false);
    // With no system entry of the same name, switching off can simply delete the user's file.
    EXPECT_FALSE(fs::exists(autostartFile()));
    EXPECT_EQ(changes, 2);
}

TEST_F(KilnSettingsTest, AFailedChangeShowsItsReasonAndTheRealState) {
    const fs::path blocker = folder.write("blocker", "");
    const auto s = settings(true);
    {
        // Points the configuration folder at a plain file, so creating a folder below it fails.
        // The object already exists by now, so the entry has to look the variable up when it is
        // used, not when it is built.
        const ScopedVariable blocked("XDG_CONFIG_HOME", blocker.string());
        s->setOpensAtLogin(true);
        EXPECT_FALSE(s->opensAtLogin());
        // Must be an ASSERT, because the next line dereferences the optional.
        ASSERT_TRUE(s->loginItemError());
        EXPECT_NE(s->loginItemError()->find("Not a directory"), std::string::npos) << *s->loginItemError();
    }
    // The blocked variable has gone out of scope, so the same object can now succeed, and the
    // success must clear the earlier error.
    s->setOpensAtLogin(true);
    EXPECT_TRUE(s->opensAtLogin());
    EXPECT_FALSE(s->loginItemError());
}

TEST_F(KilnSettingsTest, RefreshFollowsTheEntryWithoutChangingIt) {
    const auto s = settings(true);
    s->setOpensAtLogin(true);
    // A session that hides the entry, as a settings panel does.
    const std::string hidden = "[Desktop Entry]\nType=Application\nHidden=true\n";
    // Edits the file without telling the object, which keeps reporting true until
    // refreshLoginItem() reads the entry again.
    writeFile(autostartFile(), hidden);

    s->refreshLoginItem();
    EXPECT_FALSE(s->opensAtLogin());
    EXPECT_EQ(readFile(autostartFile()), hidden);
}

TEST_F(KilnSettingsTest, WithoutLoginItemManagementTheEntryIsNeverReadOrChanged) {
    // Switches the entry on directly, so that a false from opensAtLogin() shows the file was not
    // consulted, and a file still present at the end shows it was not removed.
    AutostartEntry("calyxa", "/usr/bin/calyxa").enable();
    const auto s = settings(false);
    EXPECT_FALSE(s->opensAtLogin());
    s->enableLoginItemOnFirstLaunch();
    s->setOpensAtLogin(true);
    s->setOpensAtLogin(false);
    s->refreshLoginItem();
    EXPECT_TRUE(fs::exists(autostartFile()));
    EXPECT_FALSE(has("kiln.loginItemDefaulted"));
}

TEST_F(KilnSettingsTest, TheFirstLaunchSwitchesTheLoginItemOnOnce) {
    settings(true)->enableLoginItemOnFirstLaunch();
    EXPECT_TRUE(fs::exists(autostartFile()));
    EXPECT_TRUE(stored("kiln.loginItemDefaulted").toBool());

    // Switches the item off as a user would, then resets the preferences. The reset keeps the
    // marker, so the later first-launch call finds it and does not switch the item on again.
    settings(true)->setOpensAtLogin(false);
    settings()->resetPreferences();
    const auto later = settings(true);
    later->enableLoginItemOnFirstLaunch();
    EXPECT_FALSE(later->opensAtLogin());
    EXPECT_FALSE(fs::exists(autostartFile()));
}

TEST_F(KilnSettingsTest, TheFirstLaunchRuleIsTriedOnceEvenWhenItFails) {
    const fs::path blocker = folder.write("blocker", "");
    const ScopedVariable blocked("XDG_CONFIG_HOME", blocker.string());
    const auto s = settings(true);
    s->enableLoginItemOnFirstLaunch();
    EXPECT_FALSE(s->opensAtLogin());
    EXPECT_TRUE(s->loginItemError());
    // The marker is set even though enabling failed, so the next start will not try again.
    EXPECT_TRUE(stored("kiln.loginItemDefaulted").toBool());
}

TEST_F(KilnSettingsTest, TestBuildsNeverSwitchTheLoginItemOnByThemselves) {
    for (const char* identifier : {"calyxa.test", ""}) {
        SCOPED_TRACE(identifier);
        // Management is on, as in the first-launch test above, so the identifier alone must
        // prevent the change. The marker stays unset too.
        settings(true, identifier)->enableLoginItemOnFirstLaunch();
        EXPECT_FALSE(fs::exists(autostartFile()));
        EXPECT_FALSE(has("kiln.loginItemDefaulted"));
    }
}

TEST_F(KilnSettingsTest, TheEntryIsOnOnlyWhenTheSessionWouldStartIt) {
    struct Case {
        const char* name;
        std::optional<std::string> user;
        std::optional<std::string> system;
        bool enabled;
    };
    const std::string on = "[Desktop Entry]\nType=Application\nExec=calyxa\n";
    // The user's file decides when both exist, which is why a hidden user entry turns off an
    // active system one. Hidden counts only inside the [Desktop Entry] group: under [Desktop
    // Action x] it has no effect. A file without that group header is not an entry at all.
    const std::vector<Case> cases = {
        {"none", std::nullopt, std::nullopt, false},
        {"user entry", on, std::nullopt, true},
        {"hidden", on + "Hidden=true\n", std::nullopt, false},
        {"switched off", on + "X-GNOME-Autostart-enabled=false\n", std::nullopt, false},
        {"not an entry", "Exec=calyxa\n", std::nullopt, false},
        {"hidden in another group", on + "[Desktop Action x]\nHidden=true\n", std::nullopt, true},
        {"system entry", std::nullopt, on, true},
        {"system entry hidden by the user", on + "Hidden=true\n", on, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Clears both folders, since a row without a user or system entry would otherwise find the
        // file of an earlier row.
        fs::remove_all(folder / "config");
        fs::remove_all(folder / "system");
        if (test.user)
            folder.write("config/autostart/calyxa.desktop", *test.user);
        if (test.system)
            folder.write("system/autostart/calyxa.desktop", *test.system);
        EXPECT_EQ(AutostartEntry("calyxa", "/usr/bin/calyxa").isEnabled(), test.enabled);
    }
}

TEST_F(KilnSettingsTest, SwitchingOffASystemEntryHidesIt) {
    folder.write("system/autostart/calyxa.desktop", "[Desktop Entry]\nType=Application\nExec=calyxa\n");
    AutostartEntry entry("calyxa", "/usr/bin/calyxa");
    ASSERT_TRUE(entry.isEnabled());
    // Deleting a user file would not help here, as the system entry would still start the program.
    // A user entry of the same name with Hidden=true is written to override it. An empty result
    // means no error.
    EXPECT_EQ(entry.disable(), std::nullopt);
    EXPECT_FALSE(entry.isEnabled());
    EXPECT_NE(readFile(autostartFile()).find("\nHidden=true\n"), std::string::npos);
}

TEST_F(KilnSettingsTest, TheProgramIsQuotedForTheExecKey) {
    struct Case {
        const char* program;
        const char* exec;
    };
    // The expected lines are raw strings and show the file's exact characters. A percent sign is
    // doubled because Exec uses a single one for field codes, so 100% becomes 100%%. The one
    // backslash in the last path is expected as four: quoting doubles it, and the escaping of
    // desktop file values doubles it again.
    for (const Case& test : {Case{"/opt/My Apps/calyxa", R"(Exec="/opt/My Apps/calyxa" --launched-at-login)"},
                             Case{"/opt/$x\"y`/calyxa", R"(Exec="/opt/\$x\"y\`/calyxa" --launched-at-login)"},
                             Case{"/opt/100%/calyxa", R"(Exec="/opt/100%%/calyxa" --launched-at-login)"},
                             Case{"/opt/a\\b/calyxa", R"(Exec="/opt/a\\\\b/calyxa" --launched-at-login)"}}) {
        SCOPED_TRACE(test.program);
        AutostartEntry entry("calyxa", fs::path(test.program));
        // The identifier is the same in each pass, so enable() has to write over the entry that
        // the previous pass left.
        ASSERT_EQ(entry.enable(), std::nullopt);
        EXPECT_NE(readFile(entry.file()).find(std::string("\n") + test.exec + "\n"), std::string::npos)
            << readFile(entry.file());
    }
}

} // namespace

} // namespace KilnSettingsTestsFile
