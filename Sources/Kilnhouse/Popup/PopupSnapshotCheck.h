#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

class QAbstractScrollArea;

namespace Kilnhouse {

class KilnModel;
class KilnPopupController;

// The developer check started by "--popup-check [folder]": loads the files named on the command line,
// opens the popup, waits until the batch is planned, draws the popup into numbered PNG files (and,
// with "--scrolled", a picture per step through its tallest scrolling area), can run the conversion
// and watch the popup close, prints one-line reports on standard output and quits. It judges nothing.
class PopupSnapshotCheck : public QObject {
    Q_OBJECT

  public:
    // Every wait of a settle, and how many of them at most.
    static constexpr std::chrono::milliseconds settleStep{50};
    static constexpr int settleRounds = 600;
    // A conversion still working after this long is cancelled, so the check always ends.
    static constexpr std::chrono::seconds conversionBound{120};
    // The largest "--scale" taken; larger or unreadable values fall back to the window's scale.
    static constexpr double maximumScale = 8;

    // The arguments start with the program path.
    PopupSnapshotCheck(KilnModel& model, KilnPopupController& popup, QStringList arguments,
                       QObject* parent = nullptr);

    // Applies the command line and begins the run.
    void start();

    const QString& folder() const { return folder_; }
    std::int64_t shots() const { return shots_; }

    // How the run ends: the exit status; by default the application quits with it.
    void setTerminate(std::function<void(int status)> terminate) { terminate_ = std::move(terminate); }
    // Where the report lines go; by default standard output, flushed per line.
    void setPrinter(std::function<void(const QString& line)> print) { print_ = std::move(print); }

    // The argument after the option's first occurrence, whatever it looks like; none when the option
    // is missing or last.
    static std::optional<QString> value(const QString& option, const QStringList& arguments);
    // The input files: arguments after the program path that are neither options nor option values.
    static QList<QUrl> files(const QStringList& arguments);
    // A signed decimal whole number with an optional sign; none for anything else.
    static std::optional<std::int64_t> wholeNumber(const QString& text);
    // A finite scale above 0 and at most maximumScale; none for anything else.
    static std::optional<double> scale(const QString& text);
    // "[name] key=value ; key=value" with the keys sorted; line breaks in values are written as "\n".
    static QString reportLine(const QString& name, const std::map<QString, QString>& values);

  private:
    bool has(const QString& option) const { return arguments_.contains(option); }
    void after(std::chrono::milliseconds delay, std::function<void()> next);
    void settle(std::function<void()> next, int round = 0);
    void run();
    void applyOptions();
    void scrollThrough(std::function<void()> next);
    void scrollStep(QPointer<QAbstractScrollArea> area, double visible, double offset, int number,
                    std::function<void()> next);
    void convert();
    void waitForConversion(std::chrono::steady_clock::time_point deadline, bool cancelled);
    void conversionEnded();
    void snapshot(const QString& name);
    void report(const QString& name, const std::map<QString, QString>& values);
    void finish(int status);

    KilnModel& model_;
    KilnPopupController& popup_;
    QString folder_;
    QStringList arguments_;
    std::int64_t shots_ = 0;
    int status_ = 0;
    std::function<void(int)> terminate_;
    std::function<void(const QString&)> print_;
};

} // namespace Kilnhouse
