/*
 * Drives the popup through a scripted run taken from the command line: load, settle, apply
 * options, settle again, picture and report the plan, then optionally scroll and convert. Waits
 * between steps are single-shot timers that carry the next step along, so the event loop stays
 * free for the model to work; snapshot is the exception and waits in a nested loop. The steps
 * share the picture counter and the exit status, which becomes 1 when a conversion overruns its
 * bound. The run ends in finish, reached from the plan report or from conversionEnded.
 */
#include "Kilnhouse/Popup/PopupSnapshotCheck.h"

#include <QAbstractScrollArea>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QImage>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "Kilnhouse/Kit/Theme.h"
#include "Kilnhouse/Popup/KilnPopupController.h"
#include "Kilnhouse/Popup/KilnPopupView.h"
#include "Kilnhouse/Shell/KilnModel.h"
#include "Kilnhouse/Shell/KilnSettings.h"

namespace Kilnhouse {

using KilnhouseCore::OutputFormat;
using namespace std::chrono_literals;

namespace {

// The list below copies this string during static initialization, so it has to stay defined first.
const QString checkOption = QStringLiteral("--popup-check");
// The options followed by a value; their values are never input files.
const QStringList valueOptions{checkOption,
                               QStringLiteral("--format"),
                               QStringLiteral("--dpi"),
                               QStringLiteral("--pages"),
                               QStringLiteral("--size"),
                               QStringLiteral("--scale")};
// An extra wait once the model is idle, or once the rounds are used up, before the next step runs.
constexpr auto settleTail = 150ms;
constexpr auto scrollPause = 120ms;
// Scrolled pictures are numbered from 2, so at most plan-2 to plan-6 are taken.
constexpr int scrollPictures = 5;
constexpr auto workingPause = 250ms;
constexpr auto conversionPoll = 50ms;
constexpr auto donePause = 60ms;
constexpr auto fadePause = 400ms;
constexpr auto snapshotSettle = 150ms;
// After cancelling a hung conversion, how long the check still waits for the batch to stop.
constexpr auto cancelGrace = 10s;

// Joins at most limit texts and leaves no mark for the rest: of 25 names with a limit of 20, the
// last 5 are just absent.
QString joined(const std::vector<std::string>& texts, std::size_t limit, const QString& separator) {
    QStringList parts;
    for (std::size_t i = 0; i < texts.size() && i < limit; ++i)
        parts.append(QString::fromStdString(texts[i]));
    return parts.join(separator);
}

// Scroll areas depth first in child order; one found is not searched further. Hidden pages don't count.
void collectScrollAreas(const QWidget* parent, std::vector<QAbstractScrollArea*>& found) {
    for (QObject* child : parent->children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        if (!widget || !widget->isVisible())
            continue;
        if (auto* area = qobject_cast<QAbstractScrollArea*>(widget)) {
            found.push_back(area);
            continue;
        }
        collectScrollAreas(widget, found);
    }
}

// The height of what the area scrolls over: its viewport plus the distance it can scroll.
int documentHeight(const QAbstractScrollArea* area) {
    // A viewport 400 high whose bar reaches 600 gives 1000; this counts on the bar starting at 0.
    return area->viewport()->height() + area->verticalScrollBar()->maximum();
}

// Only a QScrollArea can be without a widget to scroll; other kinds of scroll area count as having
// contents.
bool hasDocument(const QAbstractScrollArea* area) {
    const auto* scroll = qobject_cast<const QScrollArea*>(area);
    return !scroll || scroll->widget();
}

} // namespace

PopupSnapshotCheck::PopupSnapshotCheck(KilnModel& model, KilnPopupController& popup, QStringList arguments,
                                       QObject* parent)
    : QObject(parent), model_(model), popup_(popup), arguments_(std::move(arguments)),
      terminate_([](int status) { QCoreApplication::exit(status); }), print_([](const QString& line) {
          std::fputs((line + u'\n').toUtf8().constData(), stdout);
          std::fflush(stdout);
      }) {
    // Set here rather than in the initializer list: folder_ is declared before arguments_, so
    // there it would read a list that isn't constructed yet.
    folder_ = value(checkOption, arguments_).value_or(QDir::tempPath());
}

// --- Command line ---

std::optional<QString> PopupSnapshotCheck::value(const QString& option, const QStringList& arguments) {
    const qsizetype position = arguments.indexOf(option);
    if (position < 0 || position + 1 >= arguments.size())
        return std::nullopt;
    return arguments[position + 1];
}

// For "app --dpi 300 a.png --convert" this gives a.png alone: 300 is skipped together with its
// option, and --convert by its dash. Relative names are resolved against the current directory.
QList<QUrl> PopupSnapshotCheck::files(const QStringList& arguments) {
    QList<QUrl> urls;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (valueOptions.contains(argument)) {
            ++i;
            continue;
        }
        // A file whose name starts with a dash has to be given with a path, such as ./-a.png.
        if (argument.startsWith(u'-') || argument.isEmpty())
            continue;
        urls.append(QUrl::fromLocalFile(QDir::current().absoluteFilePath(argument)));
    }
    return urls;
}

// The digits are checked by hand because toLongLong also accepts surrounding spaces. "+12" gives
// 12, while "", "-" and " 12" give none.
std::optional<std::int64_t> PopupSnapshotCheck::wholeNumber(const QString& text) {
    const qsizetype digits = text.startsWith(u'+') || text.startsWith(u'-') ? 1 : 0;
    if (text.size() == digits)
        return std::nullopt;
    for (qsizetype i = digits; i < text.size(); ++i)
        if (text[i] < u'0' || text[i] > u'9')
            return std::nullopt;
    bool ok = false;
    const qlonglong number = text.toLongLong(&ok);
    // Only digits are left by now, so a failure here means the number doesn't fit 64 bits.
    if (!ok)
        return std::nullopt;
    return number;
}

std::optional<double> PopupSnapshotCheck::scale(const QString& text) {
    bool ok = false;
    const double number = text.toDouble(&ok);
    if (!ok || !std::isfinite(number) || number <= 0 || number > maximumScale)
        return std::nullopt;
    return number;
}

QString PopupSnapshotCheck::reportLine(const QString& name, const std::map<QString, QString>& values) {
    QStringList pairs;
    for (const auto& [key, text] : values) {
        // A file name may hold a line break; written raw it would split the report line.
        QString shown = text;
        shown.replace(u'\n', QStringLiteral("\\n")).replace(u'\r', QStringLiteral("\\r"));
        pairs.append(key + u'=' + shown);
    }
    return u'[' + name + QStringLiteral("] ") + pairs.join(QStringLiteral(" ; "));
}

// --- Course of the run ---

void PopupSnapshotCheck::start() {
    if (has(QStringLiteral("--light")))
        Theme::apply(Theme::Scheme::light);
    // Applied second, so dark wins when both options are given.
    if (has(QStringLiteral("--dark")))
        Theme::apply(Theme::Scheme::dark);
    // Saving a picture doesn't create folders, so the whole path is made up front.
    QDir().mkpath(folder_);

    // Each setting is written whether or not its option is given, so values held from before don't
    // shape the run.
    KilnSettings& settings = model_.settings();
    settings.setDestination(has(QStringLiteral("--managed")) ? KilnDestination::managed
                                                             : KilnDestination::besideOriginal);
    settings.setCloseWhenDone(!has(QStringLiteral("--keep-open")));
    settings.setRevealWhenDone(has(QStringLiteral("--reveal")));

    model_.load(files(arguments_));
    popup_.present(has(QStringLiteral("--settings")) ? KilnPage::settings : KilnPage::kiln);
    // Lets start() return to the event loop before the run begins.
    QTimer::singleShot(0, this, &PopupSnapshotCheck::run);
}

// With this as the context object, Qt drops the pending call when the check is destroyed, so the
// steps may capture this directly.
void PopupSnapshotCheck::after(std::chrono::milliseconds delay, std::function<void()> next) {
    QTimer::singleShot(delay, this, std::move(next));
}

// Polls until the model neither inspects nor plans. After 600 rounds of 50 ms, about 30 seconds,
// it goes on all the same, so next may meet a model that is still busy.
void PopupSnapshotCheck::settle(std::function<void()> next, int round) {
    if (round >= settleRounds) {
        after(settleTail, std::move(next));
        return;
    }
    // The lambda is mutable because next is moved out of it; the model is first looked at after
    // one step, which gives work just begun time to show.
    after(settleStep, [this, next = std::move(next), round]() mutable {
        if (!model_.inspecting() && !model_.planning())
            after(settleTail, std::move(next));
        else
            settle(std::move(next), round + 1);
    });
}

// The first settle waits for the loaded files, the second for the plan made anew with the options
// applied.
void PopupSnapshotCheck::run() {
    settle([this] {
        applyOptions();
        model_.refreshPlan();
        settle([this] {
            snapshot(QStringLiteral("plan"));
            // Captures nothing but this, since scrollThrough keeps a copy that runs after the
            // enclosing step has returned.
            auto reportPlan = [this] {
                QStringList routes;
                for (const OutputFormat format : model_.routes())
                    routes.append(QString::fromUtf8(format.rawValue()));
                report(QStringLiteral("plan"),
                       {{QStringLiteral("action"), QString::fromStdString(model_.actionTitle())},
                        {QStringLiteral("error"), QString::fromStdString(model_.planError().value_or(""))},
                        {QStringLiteral("format"),
                         QString::fromUtf8(OutputFormat::at(model_.formatIndex()).rawValue())},
                        {QStringLiteral("planned"), joined(model_.plannedNames(), 20, QStringLiteral("|"))},
                        {QStringLiteral("routes"), routes.join(u',')}});
                if (has(QStringLiteral("--convert")))
                    convert();
                else
                    finish(status_);
            };
            if (has(QStringLiteral("--scrolled")))
                scrollThrough(reportPlan);
            else
                reportPlan();
        });
    });
}

// An option that is missing or can't be read leaves the model's value alone: "--dpi abc" changes
// nothing. The page range is passed on as raw text.
void PopupSnapshotCheck::applyOptions() {
    if (const auto raw = value(QStringLiteral("--format"), arguments_))
        if (const auto format = OutputFormat::fromRawValue(raw->toStdString()))
            model_.setFormatIndex(static_cast<std::int64_t>(format->index()));
    if (const auto text = value(QStringLiteral("--dpi"), arguments_))
        if (const auto dpi = wholeNumber(*text))
            model_.setPdfDPI(*dpi);
    if (const auto pages = value(QStringLiteral("--pages"), arguments_))
        model_.setPageRange(pages->toStdString());
    if (const auto text = value(QStringLiteral("--size"), arguments_))
        if (const auto size = wholeNumber(*text))
            model_.setMaxSide(*size);
    if (has(QStringLiteral("--combine")))
        model_.setCombine(true);
}

void PopupSnapshotCheck::scrollThrough(std::function<void()> next) {
    QWidget* content = popup_.view();
    std::vector<QAbstractScrollArea*> areas;
    if (content)
        collectScrollAreas(content, areas);
    QAbstractScrollArea* tallest = nullptr;
    // An area without contents counts as 0 high, and on a tie the first one found stays.
    for (QAbstractScrollArea* area : areas)
        if (!tallest || (hasDocument(area) ? documentHeight(area) : 0) >
                            (hasDocument(tallest) ? documentHeight(tallest) : 0))
            tallest = area;
    if (!tallest || !hasDocument(tallest)) {
        next();
        return;
    }
    // The plain plan picture comes before this, so scrolling starts 0.9 of a viewport down, as
    // picture 2; the remaining tenth overlaps between neighbouring pictures.
    scrollStep(tallest, tallest->viewport()->height(), 0.9 * tallest->viewport()->height(), 2,
               std::move(next));
}

// With a viewport of 400 and 1000 of contents, offset 360 gives picture 2, offset 720 is held at
// 600 for picture 3, and 1080 is past the limit of 960 and ends the steps. The area may be deleted
// during a pause, which makes the pointer null and also moves on to next.
void PopupSnapshotCheck::scrollStep(QPointer<QAbstractScrollArea> area, double visible, double offset,
                                    int number, std::function<void()> next) {
    if (!area || number >= 2 + scrollPictures || offset >= documentHeight(area) - 0.1 * visible) {
        next();
        return;
    }
    // Qt's views are flipped: offsets grow downwards from the top.
    const double target = std::min(documentHeight(area) - visible, offset);
    area->verticalScrollBar()->setValue(static_cast<int>(std::lround(target)));
    after(scrollPause, [this, area, visible, offset, number, next = std::move(next)]() mutable {
        snapshot(QStringLiteral("plan-%1").arg(number));
        scrollStep(area, visible, offset + 0.9 * visible, number + 1, std::move(next));
    });
}

// The handler is stored in the model and may outlive this check, hence the guarded pointer. It has
// to be in place before prepare(), or an early finish would go unnoticed.
void PopupSnapshotCheck::convert() {
    const QPointer<PopupSnapshotCheck> self = this;
    model_.didFinish = [self] {
        if (!self)
            return;
        // Taken before the popup is told of the end, so the picture comes before its reaction.
        self->snapshot(QStringLiteral("done"));
        self->popup_.conversionFinished();
    };
    model_.prepare();
    after(workingPause, [this] {
        // A conversion that is over within 250 ms leaves no working picture.
        if (model_.working())
            snapshot(QStringLiteral("working"));
        waitForConversion(std::chrono::steady_clock::now() + conversionBound, false);
    });
}

// Polls every 50 ms and cancels at most once: the first deadline, after 120 seconds, cancels and
// sets a new one 10 seconds on, and the second ends the run even if the batch still works.
void PopupSnapshotCheck::waitForConversion(std::chrono::steady_clock::time_point deadline, bool cancelled) {
    if (!model_.working()) {
        after(donePause, [this] { conversionEnded(); });
        return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
        if (cancelled) {
            // The batch ignored its cancellation: report what there is and end anyway.
            conversionEnded();
            return;
        }
        std::fprintf(stderr,
                     "popup check: the conversion was still working after %lld seconds; cancelling it\n",
                     static_cast<long long>(conversionBound.count()));
        // Stays 1 even when the batch stops in time after the cancel.
        status_ = 1;
        if (model_.job())
            model_.job()->cancel();
        waitForConversion(std::chrono::steady_clock::now() + cancelGrace, true);
        return;
    }
    after(conversionPoll, [this, deadline, cancelled] { waitForConversion(deadline, cancelled); });
}

// Takes a second picture called done if the finish handler ran; the counter in the file name keeps
// the two apart.
void PopupSnapshotCheck::conversionEnded() {
    snapshot(QStringLiteral("done"));
    QStringList outputs;
    for (const auto& output : model_.outputs())
        outputs.append(QString::fromStdString(output.string()));
    const auto visible = [this] {
        return popup_.panel() && popup_.panel()->isVisible() ? QStringLiteral("true")
                                                             : QStringLiteral("false");
    };
    report(QStringLiteral("done"), {{QStringLiteral("message"), QString::fromStdString(model_.message())},
                                    {QStringLiteral("outputs"), outputs.join(u'|')},
                                    {QStringLiteral("visible"), visible()}});
    // Asks again after 400 ms, so the two reports show whether the popup closed in between. The
    // helper is captured by copy because this method has returned by then.
    after(fadePause, [this, visible] {
        report(QStringLiteral("after-fade"), {{QStringLiteral("visible"), visible()}});
        finish(status_);
    });
}

void PopupSnapshotCheck::finish(int status) {
    // Without a terminate function the run just stops here and the application keeps going.
    if (terminate_)
        terminate_(status);
}

// --- Pictures and reports ---

void PopupSnapshotCheck::snapshot(const QString& name) {
    QWidget* content = popup_.view();
    if (!content)
        return;
    QWidget* window = content->window();
    window->show();
    window->raise();
    window->activateWindow();
    // Gives the shown window 150 ms of events to lay out and paint. Other timers fire in this loop
    // too, so further steps of the run can happen inside a snapshot.
    QEventLoop pause;
    QTimer::singleShot(snapshotSettle, &pause, &QEventLoop::quit);
    pause.exec();
    // Applies any pending layout, so the size read below is current.
    if (content->layout())
        content->layout()->activate();

    // The window's own scale is the default, 2 stands in if that isn't positive, and a readable
    // --scale overrides both.
    double factor = window->devicePixelRatioF() > 0 ? window->devicePixelRatioF() : 2.0;
    if (const auto text = value(QStringLiteral("--scale"), arguments_))
        if (const auto chosen = scale(*text))
            factor = *chosen;
    const QSize points = content->size();
    // Contents of 360 by 500 points at factor 2 make a picture of 720 by 1000 pixels.
    QImage picture(static_cast<int>(std::lround(factor * points.width())),
                   static_cast<int>(std::lround(factor * points.height())),
                   QImage::Format_ARGB32_Premultiplied);
    // An empty size gives a null image; returning before the counter moves keeps the numbers free
    // of gaps.
    if (picture.isNull())
        return;
    // Set before painting, so the painter works in points and the factor isn't applied by hand.
    picture.setDevicePixelRatio(factor);
    picture.fill(Qt::transparent);
    {
        // The inner block ends the painter before the picture is saved.
        QPainter painter(&picture);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath plate;
        plate.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(points)), 16, 16);
        painter.fillPath(plate, Theme::windowBackground());
        painter.setClipPath(plate);
        // DrawChildren alone leaves out the widget's own background; the plate takes its place,
        // and the clip keeps the corners transparent.
        content->render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
    }
    ++shots_;
    // The third picture, named plan-2, becomes 03-plan-2.png.
    const QString file =
        QDir(folder_).filePath(QStringLiteral("%1-%2.png").arg(shots_, 2, 10, QLatin1Char('0')).arg(name));
    picture.save(file, "PNG");
}

void PopupSnapshotCheck::report(const QString& name, const std::map<QString, QString>& values) {
    if (print_)
        print_(reportLine(name, values));
}

} // namespace Kilnhouse
