#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QMenu;

namespace Kilnhouse {

class KilnContextMenu;
class KilnModel;
class MenuBarController;

// How a developer check ends: its lines go to standard output, then the run ends with a status, 0
// when it passed and 1 when it failed.
struct CheckOutput {
    std::function<void(const std::string& line)> print;
    std::function<void(int status)> exit;

    // Standard output, flushed after every line.
    static void printLine(const std::string& line);
};

// Drives the lite menu through one real conversion: the menu's convert command turns the first file
// into a 1280 × 800 JPEG, the results menu follows, and the original is left byte for byte as it was.
class MenuConversionCheck : public QObject {
    Q_OBJECT

  public:
    static inline const std::string passMessage =
        "menu command \u2192 1280\u00d7800 JPEG \u2192 results menu; original bytes preserved";
    static inline const std::string timedOut = "conversion or result menu timed out";
    static inline const std::string missingCommand = "enabled conversion command missing near top";
    static inline const std::string unexpectedOutput =
        "unexpected output pixels, source change, or missing results action";

    MenuConversionCheck(KilnContextMenu& controller, KilnModel& model, CheckOutput output);
    ~MenuConversionCheck() override;

    void start();
    bool finished() const { return finished_; }

  private:
    QTimer* after(int milliseconds, std::function<void()> action);
    void didOpen(QMenu* menu);
    bool resultsHold(QMenu& menu) const;
    void finish(bool passed, const std::string& message);

    KilnContextMenu& controller_;
    KilnModel& model_;
    CheckOutput output_;
    std::optional<QByteArray> sourceData_;
    std::optional<std::filesystem::path> source_;
    bool invoked_ = false;
    bool finished_ = false;
    QPointer<QTimer> deadline_;
};

// Opens the lite menu six times: three replacements while it is open, then two reopenings from
// idle, and checks that every pop-up call returned.
class MenuLifecycleCheck : public QObject {
    Q_OBJECT

  public:
    static inline const std::string passLine =
        "PASS: three tracked replacements and two idle reopens; all six tracking calls returned.";

    MenuLifecycleCheck(KilnContextMenu& controller, KilnModel& model, CheckOutput output);
    ~MenuLifecycleCheck() override;

    void start();
    int opened() const { return opened_; }
    bool finished() const { return finished_; }

  private:
    QTimer* after(int milliseconds, std::function<void()> action);
    void didOpen(QMenu* menu);
    void finish(bool passed);

    KilnContextMenu& controller_;
    KilnModel& model_;
    CheckOutput output_;
    int opened_ = 0;
    bool finished_ = false;
    QPointer<QTimer> deadline_;
};

// The tray icon's check: a controller of its own over a throw-away model prints its report, the
// report with one recent file, and the report once the icon is hidden. Passes when the icon was
// there and hiding removed it.
class MenuBarCheck : public QObject {
    Q_OBJECT

  public:
    // The model is the check's own, over the check's settings.
    MenuBarCheck(std::unique_ptr<KilnModel> model, CheckOutput output);
    ~MenuBarCheck() override;

    void start();
    MenuBarController& controller() const { return *controller_; }

  private:
    void waitForPlace(int triesLeft);
    void report();

    std::unique_ptr<KilnModel> model_;
    std::unique_ptr<MenuBarController> controller_;
    CheckOutput output_;
};

} // namespace Kilnhouse
