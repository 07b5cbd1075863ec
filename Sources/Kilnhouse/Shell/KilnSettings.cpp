/*
 * Loads preferences and recent results from a QSettings store into fields, then writes each
 * assignment straight back. The constructor filters what it reads, so a missing or unusable value
 * leaves the default in place. The setters for stored values write the key first, then update the
 * field and signal if the value differs. Login state works differently: it is asked from the
 * LoginItem, and setOpensAtLogin and refreshLoginItem cooperate through syncingLoginItem_ so that
 * showing the real state registers nothing. The format remembered for a family has no field and is
 * read from the store on demand.
 */
#include "Kilnhouse/Shell/KilnSettings.h"
#include "Kilnhouse/Kit/QtText.h"

#include <QFile>
#include <QStringList>

#include <algorithm>
#include <system_error>

namespace fs = std::filesystem;
using KilnhouseCore::FileFamily;
using KilnhouseCore::OutputFormat;

namespace Kilnhouse {
namespace {

namespace Key {
// These names are the stored form, so renaming one orphans the value a user has already saved.
// They also need the "kiln." start, because resetPreferences clears by that prefix.
const QString mode = QStringLiteral("kiln.mode");
const QString destination = QStringLiteral("kiln.destination");
const QString defaultFormat = QStringLiteral("kiln.defaultFormat");
const QString defaultSize = QStringLiteral("kiln.defaultSize");
const QString quality = QStringLiteral("kiln.quality");
const QString pdfDPI = QStringLiteral("kiln.pdfDPI");
const QString frameRate = QStringLiteral("kiln.frameRate");
const QString closeWhenDone = QStringLiteral("kiln.closeWhenDone");
const QString revealWhenDone = QStringLiteral("kiln.revealWhenDone");
const QString keepOpen = QStringLiteral("kiln.keepOpen");
const QString menuBarIcon = QStringLiteral("kiln.menuBarIcon");
const QString notify = QStringLiteral("kiln.notify");
const QString recents = QStringLiteral("kiln.recents");
const QString loginItemDefaulted = QStringLiteral("kiln.loginItemDefaulted");
const QString prefix = QStringLiteral("kiln.");

// Each family gets its own key, so remembering a format for one leaves the others alone.
QString lastFormat(FileFamily family) {
    return QStringLiteral("kiln.lastFormat.") + qtText(KilnhouseCore::rawValue(family));
}
} // namespace Key

// The INI store keeps every value as text, so types are told apart by whether the text converts.
std::int64_t readInteger(const QSettings& store, const QString& key) {
    // Missing keys and text that is no number both come out as 0, and the constructor then judges
    // that 0: it is a legal size and format position, but it is in neither resolutions nor
    // frameRates, so those two fields keep their initial values.
    bool ok = false;
    const qint64 value = store.value(key).toLongLong(&ok);
    return ok ? value : 0;
}

// Falls back to 0 in the same cases. That is below the 0.1 floor for quality, so the field keeps
// 0.9.
double readDouble(const QSettings& store, const QString& key) {
    bool ok = false;
    const double value = store.value(key).toDouble(&ok);
    return ok ? value : 0;
}

// A missing key gives an invalid variant, and the INI format returns text with unquoted commas as
// a list. Both count as absent here.
std::optional<QString> readString(const QSettings& store, const QString& key) {
    const QVariant value = store.value(key);
    if (value.typeId() != QMetaType::QString)
        return std::nullopt;
    return value.toString();
}

// Validity is tested first because toBool on a missing value is false, which would switch off the
// preferences that default to true.
bool readBool(const QSettings& store, const QString& key, bool missing) {
    const QVariant value = store.value(key);
    return value.isValid() ? value.toBool() : missing;
}

// A one-element list comes back from the INI store as a plain string.
std::vector<fs::path> readRecents(const QSettings& store) {
    const QVariant value = store.value(Key::recents);
    if (value.typeId() != QMetaType::QStringList && value.typeId() != QMetaType::QString)
        return {};
    const QStringList paths = value.toStringList();
    std::vector<fs::path> recents;
    // The cap applies on load too, since the stored list can be longer than addRecents would make
    // it. encodeName reverses the decodeName in setRecents.
    for (const QString& path : paths.mid(0, KilnSettings::maximumRecents))
        recents.emplace_back(QFile::encodeName(path).toStdString());
    return recents;
}

template <std::size_t N>
bool contains(const std::array<std::int64_t, N>& values, std::int64_t value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

// The constructor and setDefaultFormat share this test, so a position saved while its format was
// available falls back to 0 on a later load when it no longer is.
bool fitsAsDefaultFormat(OutputFormat format) {
    const bool kind = format == OutputFormat::original || format == OutputFormat::pdf ||
                      format.category() == OutputFormat::Category::image;
    return kind && format.isAvailable();
}

// Works on the text alone: "/a/./b/../c" becomes "/a/c" whether or not the file exists, and
// symbolic links are not followed. That lets removeRecents match entries whose file is gone.
fs::path normalized(const fs::path& file) { return file.lexically_normal(); }

} // namespace

// setMode stores these words and the constructor looks for "lite" literally, so a word changed
// here has to change there as well.
std::string_view rawValue(KilnMode mode) { return mode == KilnMode::lite ? "lite" : "normal"; }

std::string_view rawValue(KilnDestination destination) {
    return destination == KilnDestination::managed ? "managed" : "besideOriginal";
}

// Compares through rawValue, so the two directions can't drift apart. The match is exact ("Lite"
// gives nullopt), and a new mode is found only once it joins allKilnModes.
std::optional<KilnMode> kilnModeFromRawValue(std::string_view raw) {
    for (KilnMode mode : allKilnModes)
        if (rawValue(mode) == raw)
            return mode;
    return std::nullopt;
}

std::optional<KilnDestination> kilnDestinationFromRawValue(std::string_view raw) {
    for (KilnDestination destination : allKilnDestinations)
        if (rawValue(destination) == raw)
            return destination;
    return std::nullopt;
}

std::unique_ptr<QSettings> KilnSettings::userStore() {
    auto store = std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, "Brindlewood", "Calyxa");
    // Without this, keys in /etc/xdg would show through and survive a reset.
    store->setFallbacksEnabled(false);
    return store;
}

// The different application name gives this store a file of its own, so what is written here stays
// out of the user's settings.
std::unique_ptr<QSettings> KilnSettings::harnessStore() {
    auto store =
        std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, "Brindlewood", "Calyxa.harness");
    store->setFallbacksEnabled(false);
    return store;
}

// Sets the fields directly instead of calling the setters, so loading writes no key and emits no
// signal. A null loginItem is replaced by an AutostartEntry, which is why later code uses
// loginItem_ without a null test.
KilnSettings::KilnSettings(std::unique_ptr<QSettings> defaults, bool managesLoginItem,
                           std::unique_ptr<LoginItem> loginItem, QObject* parent)
    : QObject(parent), defaults_(std::move(defaults)), managesLoginItem_(managesLoginItem),
      loginItem_(loginItem ? std::move(loginItem) : std::make_unique<AutostartEntry>()) {
    const QSettings& store = *defaults_;
    // An absent or unknown word equals neither literal and leaves the initializer standing, so
    // just the non-default choice has to be recognised.
    if (readString(store, Key::mode) == QStringLiteral("lite"))
        mode_ = KilnMode::lite;
    if (readString(store, Key::destination) == QStringLiteral("managed"))
        destination_ = KilnDestination::managed;

    const OutputFormat format = OutputFormat::at(readInteger(store, Key::defaultFormat));
    // Keeps the position reported by the format that was found, not the number read, and 0 if that
    // format doesn't qualify.
    defaultFormat_ = fitsAsDefaultFormat(format) ? static_cast<std::int64_t>(format.index()) : 0;

    // Both ends are included. A stored 9000 or -1 leaves defaultSize_ at 0.
    if (const std::int64_t size = readInteger(store, Key::defaultSize); size >= 0 && size <= 8192)
        defaultSize_ = size;
    if (const double quality = readDouble(store, Key::quality); quality >= 0.1 && quality <= 1.0)
        quality_ = quality;
    // Must match a listed value: 300 is taken, while 200 is ignored and pdfDPI_ stays 150.
    if (const std::int64_t dpi = readInteger(store, Key::pdfDPI); contains(resolutions, dpi))
        pdfDPI_ = dpi;
    if (const std::int64_t rate = readInteger(store, Key::frameRate); contains(frameRates, rate))
        frameRate_ = rate;

    // These fallbacks repeat the field initializers and the values in resetPreferences. Change all
    // three together, or a fresh store and a reset one would behave differently.
    closeWhenDone_ = readBool(store, Key::closeWhenDone, true);
    revealWhenDone_ = readBool(store, Key::revealWhenDone, true);
    keepOpen_ = readBool(store, Key::keepOpen, false);
    showsMenuBarIcon_ = readBool(store, Key::menuBarIcon, true);
    notifiesWhenDone_ = readBool(store, Key::notify, false);
    recents_ = readRecents(store);

    // With login management off the item isn't asked at all and the field starts false.
    opensAtLogin_ = managesLoginItem_ && loginItem_->isEnabled();
}

KilnSettings::~KilnSettings() = default;

// The key is written before the comparison because the store can disagree with the field: an
// unknown word loads as normal, and setting normal must still replace it. The field changes before
// the signal, so a directly connected slot that reads mode() sees the new value. The other stored
// preferences follow the same order.
void KilnSettings::setMode(KilnMode value) {
    defaults_->setValue(Key::mode, qtText(rawValue(value)));
    if (value == mode_)
        return;
    mode_ = value;
    emit modeChanged(value);
}

void KilnSettings::setDestination(KilnDestination value) {
    defaults_->setValue(Key::destination, qtText(rawValue(value)));
    if (value == destination_)
        return;
    destination_ = value;
    emit destinationChanged(value);
}

void KilnSettings::setDefaultFormat(std::int64_t value) {
    // Checked here as well as on load: a photo default that can't be made would plan an impossible
    // output for every new batch.
    const OutputFormat format = OutputFormat::at(value);
    // The replacement happens before the write, so -1, or a position equal to count, reaches the
    // store and the field as 0.
    if (value < 0 || value >= static_cast<std::int64_t>(OutputFormat::count) || !fitsAsDefaultFormat(format))
        value = 0;
    // The cast gives QVariant a type it has a constructor for; std::int64_t can be a plain long,
    // which it has none for.
    defaults_->setValue(Key::defaultFormat, static_cast<qint64>(value));
    if (value == defaultFormat_)
        return;
    defaultFormat_ = value;
    emit defaultFormatChanged(value);
}

// The constructor takes back 0 to 8192, so a number outside that range lasts for this instance and
// reads as 0 on the next load.
void KilnSettings::setDefaultSize(std::int64_t value) {
    defaults_->setValue(Key::defaultSize, static_cast<qint64>(value));
    if (value == defaultSize_)
        return;
    defaultSize_ = value;
    emit defaultSizeChanged(value);
}

void KilnSettings::setQuality(double value) {
    defaults_->setValue(Key::quality, value);
    if (value == quality_)
        return;
    quality_ = value;
    emit qualityChanged(value);
}

void KilnSettings::setPdfDPI(std::int64_t value) {
    defaults_->setValue(Key::pdfDPI, static_cast<qint64>(value));
    if (value == pdfDPI_)
        return;
    pdfDPI_ = value;
    emit pdfDPIChanged(value);
}

void KilnSettings::setFrameRate(std::int64_t value) {
    defaults_->setValue(Key::frameRate, static_cast<qint64>(value));
    if (value == frameRate_)
        return;
    frameRate_ = value;
    emit frameRateChanged(value);
}

void KilnSettings::setCloseWhenDone(bool value) {
    defaults_->setValue(Key::closeWhenDone, value);
    if (value == closeWhenDone_)
        return;
    closeWhenDone_ = value;
    emit closeWhenDoneChanged(value);
}

void KilnSettings::setRevealWhenDone(bool value) {
    defaults_->setValue(Key::revealWhenDone, value);
    if (value == revealWhenDone_)
        return;
    revealWhenDone_ = value;
    emit revealWhenDoneChanged(value);
}

void KilnSettings::setKeepOpen(bool value) {
    defaults_->setValue(Key::keepOpen, value);
    if (value == keepOpen_)
        return;
    keepOpen_ = value;
    emit keepOpenChanged(value);
}

void KilnSettings::setShowsMenuBarIcon(bool value) {
    defaults_->setValue(Key::menuBarIcon, value);
    if (value == showsMenuBarIcon_)
        return;
    showsMenuBarIcon_ = value;
    emit showsMenuBarIconChanged(value);
}

void KilnSettings::setNotifiesWhenDone(bool value) {
    defaults_->setValue(Key::notify, value);
    if (value == notifiesWhenDone_)
        return;
    notifiesWhenDone_ = value;
    emit notifiesWhenDoneChanged(value);
}

// Stores the list as given; normalizing and the cap of eight belong to addRecents. The text list
// is built first because value is moved into the field at the end.
void KilnSettings::setRecents(std::vector<Path> value) {
    QStringList paths;
    for (const Path& file : value)
        paths.append(QFile::decodeName(QByteArray::fromStdString(file.string())));
    defaults_->setValue(Key::recents, paths);
    if (value == recents_)
        return;
    recents_ = std::move(value);
    emit recentsChanged();
}

// The new value is shown first and the login item is changed after it. If enabling fails and the
// item stays off, listeners get true, then the error, then false from the refresh.
void KilnSettings::setOpensAtLogin(bool value) {
    if (value == opensAtLogin_)
        return;
    opensAtLogin_ = value;
    emit opensAtLoginChanged(value);
    // Stops here when the call comes from refreshLoginItem. Without the flag, merely showing the
    // item's state would register or remove it again.
    if (!managesLoginItem_ || syncingLoginItem_)
        return;
    // Success comes back as nullopt, which also clears the message of an earlier failure.
    setLoginItemError(value ? loginItem_->enable() : loginItem_->disable());
    // A change that did not take effect shows as it really is.
    refreshLoginItem();
}

void KilnSettings::setLoginItemError(std::optional<std::string> value) {
    if (value == loginItemError_)
        return;
    loginItemError_ = std::move(value);
    emit loginItemErrorChanged();
}

std::vector<KilnSettings::Path> KilnSettings::existingRecents() const {
    std::vector<Path> existing;
    for (const Path& file : recents_) {
        // With the error code, exists doesn't throw, and a path that can't be examined counts as
        // missing. recents_ is left alone, so a file on a drive that returns is listed again.
        std::error_code error;
        if (fs::exists(file, error))
            existing.push_back(file);
    }
    return existing;
}

// With recents {b, c}, adding {c, d} gives {c, d, b}: c moves to the front because its old entry
// is skipped.
void KilnSettings::addRecents(const std::vector<Path>& files) {
    std::vector<Path> added;
    for (const Path& file : files)
        added.push_back(normalized(file));
    std::vector<Path> list = added;
    for (const Path& old : recents_)
        if (std::find(added.begin(), added.end(), old) == added.end())
            list.push_back(old);
    if (list.size() > maximumRecents)
        list.resize(maximumRecents);
    setRecents(std::move(list));
}

// Paths are normalized as in addRecents, so "/a/./b" removes "/a/b". If nothing matches, the list
// is written again but no signal goes out.
void KilnSettings::removeRecents(const std::vector<Path>& files) {
    std::vector<Path> removed;
    for (const Path& file : files)
        removed.push_back(normalized(file));
    std::vector<Path> list;
    for (const Path& old : recents_)
        if (std::find(removed.begin(), removed.end(), old) == removed.end())
            list.push_back(old);
    setRecents(std::move(list));
}

// An unavailable format gives nullopt but its key stays, so the choice returns once the format can
// be made again.
std::optional<OutputFormat> KilnSettings::rememberedFormat(FileFamily family) const {
    const std::optional<QString> raw = readString(*defaults_, Key::lastFormat(family));
    if (!raw)
        return std::nullopt;
    const std::optional<OutputFormat> format = OutputFormat::fromRawValue(raw->toStdString());
    if (!format || !format->isAvailable())
        return std::nullopt;
    return format;
}

// Stored by name, unlike the default format, which is stored as a position in the catalog.
void KilnSettings::remember(OutputFormat format, FileFamily family) {
    defaults_->setValue(Key::lastFormat(family), qtText(format.rawValue()));
}

void KilnSettings::enableLoginItemOnFirstLaunch() {
    if (!managesLoginItem_)
        return;
    // An empty or ".test" identifier leaves before the marker is set, so such a run doesn't use up
    // the first launch.
    const std::string identifier = loginItem_->identifier();
    if (identifier.empty() || identifier.ends_with(".test"))
        return;
    // The marker also respects the user: someone who later switches the item off doesn't get it
    // back at the next launch.
    if (defaults_->value(Key::loginItemDefaulted).toBool())
        return;
    // The marker goes first, so a registration that fails is not tried again at every launch.
    defaults_->setValue(Key::loginItemDefaulted, true);
    setOpensAtLogin(true);
}

void KilnSettings::refreshLoginItem() {
    if (!managesLoginItem_)
        return;
    const bool enabled = loginItem_->isEnabled();
    if (enabled == opensAtLogin_)
        return;
    // Directly connected slots run while this flag is up and can read it through
    // syncingLoginItem().
    syncingLoginItem_ = true;
    setOpensAtLogin(enabled);
    syncingLoginItem_ = false;
}

void KilnSettings::resetPreferences() {
    // allKeys returns a separate list, so removing keys doesn't disturb the loop. This pass is
    // what forgets the remembered formats, which no setter below covers.
    for (const QString& key : defaults_->allKeys())
        if (key.startsWith(Key::prefix) && key != Key::loginItemDefaulted)
            defaults_->remove(key);
    // The setters put the defaults back in the fields, signal what changed and write the keys
    // anew.
    setMode(KilnMode::normal);
    setDestination(KilnDestination::besideOriginal);
    setDefaultFormat(0);
    setDefaultSize(0);
    setQuality(0.9);
    setPdfDPI(150);
    setFrameRate(1);
    setCloseWhenDone(true);
    setRevealWhenDone(true);
    setKeepOpen(false);
    setShowsMenuBarIcon(true);
    setNotifiesWhenDone(false);
    setRecents({});
}

} // namespace Kilnhouse
