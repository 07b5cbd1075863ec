/*
 * Keeps a tray icon and its menu in step with the settings and the model. Signals from both are
 * folded into one queued pass, which decides whether icon and menu exist, creates or drops the two
 * as a pair, redraws the icon and refills the menu while it is closed. Where the icon is wanted
 * but no tray exists, a timer repeats that same pass until one does. Menu commands lead back to
 * the model, to callbacks set by the owner, or out to the desktop. Nothing is shown or followed
 * until start() has run.
 */
#include "Kilnhouse/Menus/MenuBarController.h"

#include <QAction>
#include <QCoreApplication>
#include <QCursor>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>

#include <string>

#include "Kilnhouse/Kit/Theme.h"
#include "Kilnhouse/Menus/MenuKit.h"
#include "Kilnhouse/Popup/PopupFooter.h"
#include "Kilnhouse/Shell/KilnModel.h"
#include "Kilnhouse/Shell/KilnSettings.h"
#include "Kilnhouse/Shell/Support.h"
#include "Kilnhouse/Shell/Workspace.h"

namespace Kilnhouse {

namespace {

constexpr std::size_t recentsListed = 5;
constexpr int trayRetryMilliseconds = 5000;
const QColor mark(0xC8, 0x5A, 0x2E);

QString qt(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

// Fallback for an icon theme without our icon: a disc inset by a tenth on each side, so at 32
// pixels it starts at 3.2 and is 25.6 wide.
QPixmap drawnMark(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(mark);
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QRectF(size * 0.1, size * 0.1, size * 0.8, size * 0.8));
    return pixmap;
}

// The file's icon from the desktop's theme, at 16 × 16.
QIcon fileIcon(const std::filesystem::path& file) {
    // Built at the first call and then shared, so no icon lookup happens before the application
    // object exists.
    static QFileIconProvider provider;
    const QIcon icon = provider.icon(QFileInfo(qt(file)));
    return QIcon(icon.pixmap(16, 16));
}

} // namespace

MenuBarController::MenuBarController(KilnModel& model, QObject* parent)
    : QObject(parent), model_(model), trayRetry_(new QTimer(this)),
      trayAvailable_(&QSystemTrayIcon::isSystemTrayAvailable) {
    // The timer repeats but is not started here; sync() alone starts and stops it.
    trayRetry_->setInterval(trayRetryMilliseconds);
    connect(trayRetry_, &QTimer::timeout, this, &MenuBarController::sync);
}

void MenuBarController::setTrayRetryInterval(int milliseconds) {
    trayRetry_->setInterval(milliseconds);
}

MenuBarController::~MenuBarController() {
    // Left to the members, destruction would run in reverse order of declaration and take the menu
    // before the icon that still points to it.
    remove();
}

QIcon MenuBarController::idleIcon() {
    return QIcon::fromTheme(QStringLiteral("calyxa"), QIcon(drawnMark(32)));
}

QIcon MenuBarController::progressIcon(std::int64_t percent) {
    constexpr int size = 32;
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 150));
    painter.drawEllipse(QRectF(1, 1, size - 2, size - 2));
    // The ring fills clockwise from the top as the batch goes on.
    QPen ring(mark, 3, Qt::SolidLine, Qt::FlatCap);
    painter.setPen(ring);
    painter.setBrush(Qt::NoBrush);
    // Qt counts angles in sixteenths of a degree: 90 * 16 is twelve o'clock and a negative span
    // runs clockwise. At 25 percent the span is -1440, a quarter turn. Multiplying before dividing
    // keeps small values alive: 1 percent gives -57, not 0. The inset of 2.5 puts the outer edge
    // of the 3-wide pen at 1, flush with the dark disc.
    painter.drawArc(QRectF(2.5, 2.5, size - 5, size - 5), 90 * 16,
                    static_cast<int>(-360 * 16 * percent / 100));
    painter.setPen(Qt::white);
    // Three digits need the smaller size to fit inside the ring.
    QFont font = Theme::monospaced(percent >= 100 ? 10 : 13, QFont::Bold);
    painter.setFont(font);
    painter.drawText(QRectF(0, 0, size, size), Qt::AlignCenter, QString::number(percent));
    // The painter is still in scope when the pixmap is handed to the icon, so painting is ended by
    // hand.
    painter.end();
    return QIcon(pixmap);
}

void MenuBarController::start() {
    // The first pass runs at once, so the icon need not wait for a change. The connections below
    // are not unique: a second call to start() would double them.
    sync();
    KilnSettings& settings = model_.settings();
    connect(&settings, &KilnSettings::showsMenuBarIconChanged, this, &MenuBarController::scheduleSync);
    connect(&settings, &KilnSettings::recentsChanged, this, &MenuBarController::scheduleSync);
    connect(&model_, &KilnModel::workingChanged, this, &MenuBarController::scheduleSync);
    connect(&model_, &KilnModel::progressChanged, this, &MenuBarController::scheduleSync);
    connect(&model_, &KilnModel::outputsChanged, this, &MenuBarController::scheduleSync);
}

// Changes come in bursts (a finished batch changes several values at once): one rebuild serves them.
void MenuBarController::scheduleSync() {
    if (syncScheduled_)
        return;
    syncScheduled_ = true;
    // Passing this as the context drops the queued call if the controller is destroyed first.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before the pass, so that a change arriving during sync() can queue another
            // one.
            syncScheduled_ = false;
            sync();
        },
        Qt::QueuedConnection);
}

// Reads everything afresh and takes no arguments, so it can be run at any moment, by a signal or
// by the retry timer. A pass that finds nothing changed leaves the icon's picture alone.
void MenuBarController::sync() {
    const bool wanted = model_.settings().showsMenuBarIcon();
    // Asked again on each pass, so a tray found missing later also takes the icon down and starts
    // the retry timer. An empty function counts as no tray.
    const bool available = trayAvailable_ && trayAvailable_();
    // A wanted icon without a tray waits for one to appear.
    if (wanted && !available)
        trayRetry_->start();
    else
        trayRetry_->stop();
    if (!wanted || !available) {
        remove();
        return;
    }
    if (!item_)
        install();

    // At rest this is empty; at 42 percent it is " 42%". The string also serves as the key that
    // tells whether the picture is out of date.
    const QString title =
        model_.working() ? QStringLiteral(" %1%").arg(MenuKit::percent(model_.progress())) : QString();
    // The icon is drawn again only when the shown percentage changes.
    if (title != title_) {
        title_ = title;
        item_->setIcon(title.isEmpty() ? idleIcon() : progressIcon(MenuKit::percent(model_.progress())));
    }
    item_->setToolTip(toolTip());
    // Some tray hosts never say when the menu opens, so it is kept current all the time; an open
    // menu stays as it was opened.
    if (!menu_->isVisible())
        menuNeedsUpdate(*menu_);
}

// Reads title_ and not the model, so sync() has to set the title before it asks for this text.
QString MenuBarController::toolTip() const {
    if (title_.isEmpty())
        return QStringLiteral("Calyxa \u00b7 open to drop files");
    return QStringLiteral("Calyxa is converting \u00b7 ") + title_.trimmed();
}

// The menu is made first because the icon is given a plain pointer to it; QSystemTrayIcon does not
// take ownership, so menu_ must outlive item_.
void MenuBarController::install() {
    menu_ = std::make_unique<QMenu>();
    menu_->setTitle(QStringLiteral("Calyxa"));
    menu_->setToolTipsVisible(true);
    // By default Qt folds neighbouring separators into one and hides those at the ends.
    menu_->setSeparatorsCollapsible(false);
    connect(menu_.get(), &QMenu::aboutToShow, this, [this] { menuNeedsUpdate(*menu_); });
    item_ = std::make_unique<QSystemTrayIcon>();
    // An empty title stands for the idle icon set next. If a batch is already under way, sync()
    // then sees a difference and draws the percentage in the same pass.
    title_.clear();
    item_->setIcon(idleIcon());
    item_->setContextMenu(menu_.get());
    // A click opens the menu, whichever button.
    connect(item_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Trigger is the plain click; the context click is served by the menu set above.
        if (reason == QSystemTrayIcon::Trigger && menu_ && !menu_->isVisible())
            menu_->popup(QCursor::pos());
    });
    menuNeedsUpdate(*menu_);
    item_->show();
}

void MenuBarController::remove() {
    // The icon goes before the menu it points to. With nothing installed, the resets do nothing.
    item_.reset();
    menu_.reset();
    title_.clear();
}

void MenuBarController::menuNeedsUpdate(QMenu& menu) {
    // Also deletes the actions the menu owns, so no pointer to an action may be kept from one call
    // to the next.
    menu.clear();
    const bool working = model_.working();
    // Adds one row wired to a command and returns it, so the caller can set its key, state or
    // tooltip.
    auto add = [&](const QString& title, void (MenuBarController::*command)(), const QString& symbol = {}) {
        QAction* action =
            symbol.isEmpty() ? menu.addAction(title) : menu.addAction(MenuKit::symbol(symbol), title);
        connect(action, &QAction::triggered, this, command);
        return action;
    };

    if (working) {
        QAction* progress =
            menu.addAction(QStringLiteral("Converting\u2026 %1%").arg(MenuKit::percent(model_.progress())));
        progress->setEnabled(false);
        add(QStringLiteral("Cancel Conversion"), &MenuBarController::cancel, QStringLiteral("xmark.circle"));
        menu.addSeparator();
    }
    add(QStringLiteral("Open Calyxa"), &MenuBarController::open, QStringLiteral("square.stack.3d.up"));
    QAction* choose = add(QStringLiteral("Convert Files\u2026"), &MenuBarController::choose,
                          QStringLiteral("doc.badge.plus"));
    MenuKit::setKey(choose, QStringLiteral("o"));
    choose->setEnabled(!working);
    // Undo is offered only at rest and with outputs to take back. One output reads "Moves the 1
    // new copy to the Trash", three read "3 new copies".
    if (!working && !model_.outputs().empty()) {
        QAction* undo = add(QStringLiteral("Undo Last Conversion"), &MenuBarController::undo,
                            QStringLiteral("arrow.uturn.backward"));
        const std::size_t count = model_.outputs().size();
        undo->setToolTip(QStringLiteral("Moves the %1 new %2 to the Trash")
                             .arg(count)
                             .arg(count == 1 ? QStringLiteral("copy") : QStringLiteral("copies")));
    }

    const std::vector<Path> recents = model_.settings().existingRecents();
    if (!recents.empty()) {
        menu.addSeparator();
        MenuKit::addHeader(menu, QStringLiteral("Recent"));
        for (std::size_t i = 0; i < recents.size() && i < recentsListed; ++i) {
            // A copy, because the lambda below outlives the local vector.
            const Path file = recents[i];
            QAction* item =
                menu.addAction(fileIcon(file), MenuKit::escaped(QString::fromStdString(file.filename().string())));
            item->setData(qt(file));
            item->setToolTip(QStringLiteral("Show in Files \u00b7 ") + qt(file.parent_path()));
            connect(item, &QAction::triggered, this, [this, file] { reveal(file); });
        }
        add(QStringLiteral("Clear Recents"), &MenuBarController::clearRecents);
    }
    menu.addSeparator();
    if (Support::donateURL())
        add(QStringLiteral("Support Calyxa\u2026"), &MenuBarController::donate, QStringLiteral("heart"));
    MenuKit::setKey(
        add(QStringLiteral("Settings\u2026"), &MenuBarController::settings, QStringLiteral("gearshape")),
        QStringLiteral(","));
    add(QStringLiteral("Report a Problem\u2026"), &MenuBarController::reportProblem,
        QStringLiteral("envelope"));
    // Debian's package manager brings the updates, so there is no "Check for Updates…" here.
    menu.addSeparator();
    MenuKit::setKey(add(QStringLiteral("Quit Calyxa"), &MenuBarController::quit), QStringLiteral("q"));
}

QString MenuBarController::checkReport() {
    if (!item_ || !menu_)
        return QStringLiteral("menu bar icon: absent");
    // Refilled first, so the report shows the model as it is now even if a queued pass has not run
    // yet.
    menuNeedsUpdate(*menu_);
    const QRect frame = item_->geometry();
    QStringList items;
    for (const QAction* action : menu_->actions()) {
        if (action->isSeparator()) {
            items.append(QStringLiteral("\u2014"));
            continue;
        }
        QString text = MenuKit::shown(action->text());
        // A row whose key is "o" gets " [⌘o]" appended; rows without a key stay bare.
        if (const QString key = MenuKit::key(action); !key.isEmpty())
            text += QStringLiteral(" [\u2318") + key + u']';
        items.append(text);
    }
    // A tray icon takes no drops, so the report says so.
    return QStringLiteral("menu bar icon: present at %1,%2 size %3\u00d7%4 \u00b7 accepts drops: false\n")
               .arg(frame.x())
               .arg(frame.y())
               .arg(frame.width())
               .arg(frame.height()) +
           QStringLiteral("title: '") + title_ + QStringLiteral("'\n") + QStringLiteral("menu: ") +
           items.join(QStringLiteral(" | "));
}

// --- Commands ---

void MenuBarController::open() {
    if (onOpen)
        onOpen();
}

void MenuBarController::choose() {
    if (onChooseFiles)
        onChooseFiles();
}

void MenuBarController::settings() {
    if (onSettings)
        onSettings();
}

void MenuBarController::donate() {
    if (const auto& url = Support::donateURL())
        Workspace::openURL(*url);
}

void MenuBarController::cancel() {
    cancelConversion(model_);
}

void MenuBarController::undo() {
    model_.undoLastConversion();
}

void MenuBarController::reportProblem() {
    Support::reportProblem(Support::address(model_.settings().defaults()));
}

void MenuBarController::clearRecents() {
    model_.settings().setRecents({});
}

void MenuBarController::quit() {
    // The job is tested on its own, so a null one is not called. Cancelling comes before the event
    // loop is told to end.
    if (model_.working() && model_.job())
        model_.job()->cancel();
    QCoreApplication::quit();
}

void MenuBarController::reveal(const Path& file) {
    Workspace::reveal({file});
}

} // namespace Kilnhouse
