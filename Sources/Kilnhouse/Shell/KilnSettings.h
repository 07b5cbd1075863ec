#pragma once

#include <QObject>
#include <QSettings>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Kilnhouse/Shell/LoginItem.h"
#include "KilnhouseCore/Engine/OutputFormat.h"
#include "KilnhouseCore/Engine/SourceInfo.h"

namespace Kilnhouse {

// Which surface presents a batch.
enum class KilnMode { normal, lite };

// Where the results of a batch go.
enum class KilnDestination { besideOriginal, managed };

std::string_view rawValue(KilnMode mode);
std::string_view rawValue(KilnDestination destination);
std::optional<KilnMode> kilnModeFromRawValue(std::string_view raw);
std::optional<KilnDestination> kilnDestinationFromRawValue(std::string_view raw);
inline constexpr std::array<KilnMode, 2> allKilnModes{KilnMode::normal, KilnMode::lite};
inline constexpr std::array<KilnDestination, 2> allKilnDestinations{KilnDestination::besideOriginal,
                                                                    KilnDestination::managed};

// Every user preference and the recent results, persisted under "kiln." keys. Values are checked
// when the store is created; every assignment writes its key at once and signals only a real change,
// unchecked except the photo default, which falls back to "original" unless it can be made.
// Main thread only.
class KilnSettings : public QObject {
    Q_OBJECT
    Q_PROPERTY(Kilnhouse::KilnMode mode READ mode WRITE setMode NOTIFY modeChanged)
    Q_PROPERTY(Kilnhouse::KilnDestination destination READ destination WRITE setDestination NOTIFY destinationChanged)
    Q_PROPERTY(qint64 defaultFormat READ defaultFormat WRITE setDefaultFormat NOTIFY defaultFormatChanged)
    Q_PROPERTY(qint64 defaultSize READ defaultSize WRITE setDefaultSize NOTIFY defaultSizeChanged)
    Q_PROPERTY(double quality READ quality WRITE setQuality NOTIFY qualityChanged)
    Q_PROPERTY(qint64 pdfDPI READ pdfDPI WRITE setPdfDPI NOTIFY pdfDPIChanged)
    Q_PROPERTY(qint64 frameRate READ frameRate WRITE setFrameRate NOTIFY frameRateChanged)
    Q_PROPERTY(bool closeWhenDone READ closeWhenDone WRITE setCloseWhenDone NOTIFY closeWhenDoneChanged)
    Q_PROPERTY(bool revealWhenDone READ revealWhenDone WRITE setRevealWhenDone NOTIFY revealWhenDoneChanged)
    Q_PROPERTY(bool keepOpen READ keepOpen WRITE setKeepOpen NOTIFY keepOpenChanged)
    Q_PROPERTY(bool showsMenuBarIcon READ showsMenuBarIcon WRITE setShowsMenuBarIcon NOTIFY showsMenuBarIconChanged)
    Q_PROPERTY(bool notifiesWhenDone READ notifiesWhenDone WRITE setNotifiesWhenDone NOTIFY notifiesWhenDoneChanged)
    Q_PROPERTY(bool opensAtLogin READ opensAtLogin WRITE setOpensAtLogin NOTIFY opensAtLoginChanged)

  public:
    using Path = std::filesystem::path;

    static constexpr std::array<std::int64_t, 3> resolutions{72, 150, 300};
    static constexpr std::array<std::int64_t, 6> frameRates{1, 2, 5, 10, 24, 30};
    static constexpr std::size_t maximumRecents = 8;

    // The user's store (~/.config/Brindlewood/Calyxa.conf) and the one self-check runs use instead.
    static std::unique_ptr<QSettings> userStore();
    static std::unique_ptr<QSettings> harnessStore();

    // Reads every key; writes nothing and changes no login item. Without a login item of its own the
    // instance uses the XDG autostart entry.
    KilnSettings(std::unique_ptr<QSettings> defaults, bool managesLoginItem,
                 std::unique_ptr<LoginItem> loginItem = nullptr, QObject* parent = nullptr);
    ~KilnSettings() override;

    QSettings& defaults() const { return *defaults_; }
    bool managesLoginItem() const { return managesLoginItem_; }
    bool syncingLoginItem() const { return syncingLoginItem_; }

    KilnMode mode() const { return mode_; }
    KilnDestination destination() const { return destination_; }
    // A position in the output format catalog (OutputFormat::index).
    std::int64_t defaultFormat() const { return defaultFormat_; }
    std::int64_t defaultSize() const { return defaultSize_; }
    double quality() const { return quality_; }
    std::int64_t pdfDPI() const { return pdfDPI_; }
    std::int64_t frameRate() const { return frameRate_; }
    bool closeWhenDone() const { return closeWhenDone_; }
    bool revealWhenDone() const { return revealWhenDone_; }
    bool keepOpen() const { return keepOpen_; }
    bool showsMenuBarIcon() const { return showsMenuBarIcon_; }
    bool notifiesWhenDone() const { return notifiesWhenDone_; }
    const std::vector<Path>& recents() const { return recents_; }
    bool opensAtLogin() const { return opensAtLogin_; }
    const std::optional<std::string>& loginItemError() const { return loginItemError_; }

    void setMode(KilnMode value);
    void setDestination(KilnDestination value);
    void setDefaultFormat(std::int64_t value);
    void setDefaultSize(std::int64_t value);
    void setQuality(double value);
    void setPdfDPI(std::int64_t value);
    void setFrameRate(std::int64_t value);
    void setCloseWhenDone(bool value);
    void setRevealWhenDone(bool value);
    void setKeepOpen(bool value);
    void setShowsMenuBarIcon(bool value);
    void setNotifiesWhenDone(bool value);
    void setRecents(std::vector<Path> value);
    // A change registers or removes the login item, then shows what really happened.
    void setOpensAtLogin(bool value);

    // The recents whose file exists now, tested on every call.
    std::vector<Path> existingRecents() const;
    // The files go first, in the given order; older entries follow; at most eight are kept.
    void addRecents(const std::vector<Path>& files);
    void removeRecents(const std::vector<Path>& files);

    // The format last chosen for the family, when it can still be made.
    std::optional<KilnhouseCore::OutputFormat> rememberedFormat(KilnhouseCore::FileFamily family) const;
    void remember(KilnhouseCore::OutputFormat format, KilnhouseCore::FileFamily family);

    // Switches the login item on once per store, on the first launch.
    void enableLoginItemOnFirstLaunch();
    // Shows the login item's real state; never changes it.
    void refreshLoginItem();
    // Every preference back to its default; the login item and its first-launch marker stay.
    void resetPreferences();

  signals:
    void modeChanged(Kilnhouse::KilnMode mode);
    void destinationChanged(Kilnhouse::KilnDestination destination);
    void defaultFormatChanged(qint64 defaultFormat);
    void defaultSizeChanged(qint64 defaultSize);
    void qualityChanged(double quality);
    void pdfDPIChanged(qint64 pdfDPI);
    void frameRateChanged(qint64 frameRate);
    void closeWhenDoneChanged(bool closeWhenDone);
    void revealWhenDoneChanged(bool revealWhenDone);
    void keepOpenChanged(bool keepOpen);
    void showsMenuBarIconChanged(bool showsMenuBarIcon);
    void notifiesWhenDoneChanged(bool notifiesWhenDone);
    void recentsChanged();
    void opensAtLoginChanged(bool opensAtLogin);
    void loginItemErrorChanged();

  private:
    void setLoginItemError(std::optional<std::string> value);

    std::unique_ptr<QSettings> defaults_;
    bool managesLoginItem_;
    std::unique_ptr<LoginItem> loginItem_;
    bool syncingLoginItem_ = false;

    KilnMode mode_ = KilnMode::normal;
    KilnDestination destination_ = KilnDestination::besideOriginal;
    std::int64_t defaultFormat_ = 0;
    std::int64_t defaultSize_ = 0;
    double quality_ = 0.9;
    std::int64_t pdfDPI_ = 150;
    std::int64_t frameRate_ = 1;
    bool closeWhenDone_ = true;
    bool revealWhenDone_ = true;
    bool keepOpen_ = false;
    bool showsMenuBarIcon_ = true;
    bool notifiesWhenDone_ = false;
    std::vector<Path> recents_;
    bool opensAtLogin_ = false;
    std::optional<std::string> loginItemError_;
};

} // namespace Kilnhouse
