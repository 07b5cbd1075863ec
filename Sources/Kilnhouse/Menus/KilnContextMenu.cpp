/*
 * Builds the application's pop-up menu from the model's state, shows it at the pointer and turns
 * its items into model changes. A request travels from present() through a queued call to
 * showMenu(), which first gets the application activated, then builds the menu and blocks in its
 * pop-up call until it closes. Option commands change the model and request again, so a fresh menu
 * replaces the closed one in the same place. requested_ says a menu is wanted, tracking_ that the
 * pop-up call hasn't returned, and menuIsOpen_ that the menu is showing. Work that must not run
 * inside the pop-up call waits in afterTracking_.
 */
#include "Kilnhouse/Menus/KilnContextMenu.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidgetAction>

#include <string>

#include "Kilnhouse/Menus/MenuKit.h"
#include "Kilnhouse/Popup/PopupFooter.h"
#include "Kilnhouse/Popup/ActiveWindow.h"
#include "Kilnhouse/Popup/ExportDrag.h"
#include "Kilnhouse/Shell/KilnDiagnostics.h"
#include "Kilnhouse/Shell/KilnModel.h"
#include "Kilnhouse/Shell/KilnSettings.h"
#include "Kilnhouse/Shell/Workspace.h"
#include "KilnhouseCore/Engine/OutputFormat.h"

namespace Kilnhouse {

using KilnhouseCore::OutputFormat;

namespace {

// The longest wait for the application to become active before the menu opens without it.
constexpr int activationMilliseconds = 1000;
constexpr int resultsCloseMilliseconds = 1400;
constexpr int previewLimit = 40;
// With 8 results the menu lists five names and then "and 3 more…".
constexpr int resultsListed = 5;
constexpr int messageLimit = 65;

QString qt(std::string_view text) {
    // The size is passed along because a string_view need not end in a null character.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString fileName(const std::filesystem::path& path) {
    return QString::fromStdString(path.filename().string());
}

const char* boolText(bool value) {
    return value ? "true" : "false";
}

QString trimmedOfBlanks(const QString& text) {
    qsizetype start = 0;
    qsizetype end = text.size();
    // Strips spaces and tabs only, at the ends only: "\t1-3, 5 " becomes "1-3, 5". For text of
    // nothing but blanks start reaches end and the result is empty.
    while (start < end && (text[start] == u' ' || text[start] == u'\t'))
        ++start;
    while (end > start && (text[end - 1] == u' ' || text[end - 1] == u'\t'))
        --end;
    return text.mid(start, end - start);
}

QAction* addInfo(QMenu& menu, const QString& title) {
    QAction* action = menu.addAction(MenuKit::escaped(title));
    action->setEnabled(false);
    return action;
}

// Return with nothing highlighted runs the convert command, as its key would.
class ReturnRunsPrimary : public QObject {
  public:
    // The menu is the parent, so the filter is deleted with the menu it points to.
    explicit ReturnRunsPrimary(QMenu* menu) : QObject(menu), menu_(menu) {}

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::KeyPress)
            return false;
        // Enter on the number pad carries the keypad modifier and still counts, while Ctrl+Return
        // doesn't. With an item highlighted the key is left to QMenu, which runs that item itself.
        const auto* key = static_cast<QKeyEvent*>(event);
        if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) ||
            key->modifiers() & ~Qt::KeypadModifier || menu_->activeAction())
            return false;
        QAction* primary = MenuKit::findTag(*menu_, KilnContextMenu::primaryTag);
        if (!primary || !primary->isEnabled())
            return false;
        // Triggering the action from here doesn't close the menu as a click would, so prepare()
        // closes it. Returning true then keeps QMenu from handling the same key.
        primary->trigger();
        return true;
    }

  private:
    QMenu* menu_;
};

} // namespace

// --- Activation host ---

MenuActivationHost::MenuActivationHost()
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    // A one-pixel, fully clear window far off the screen. It exists to be activated: a menu can't
    // bring the application to the front by itself, so showMenu() shows this window and asks for
    // focus through it.
    setWindowTitle(QStringLiteral("Calyxa menu host"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating, false);
    setGeometry(-10000, -10000, 1, 1);
    setWindowOpacity(0.0);
    setAccessibleName(QString());
}

// --- Presentation ---

KilnContextMenu::KilnContextMenu(KilnModel& model, QObject* parent)
    : QObject(parent), model_(model), activationHost_(std::make_unique<MenuActivationHost>()),
      pointer_([] { return QCursor::pos(); }),
      reveal_([](const std::vector<Path>& files) { Workspace::reveal(files); }), quit_([this] {
          // A running conversion is cancelled before the event loop is told to end.
          if (model_.working() && model_.job())
              model_.job()->cancel();
          QCoreApplication::quit();
      }) {
    // Both ways of the state change matter: becoming active opens a waiting menu, and losing
    // activation closes an open one.
    if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(application, &QGuiApplication::applicationStateChanged, this,
                [this](Qt::ApplicationState state) {
                    if (state == Qt::ApplicationActive)
                        activationReady();
                    else
                        deactivated();
                });
    // The model keeps this callback, so it holds a guarded pointer rather than a bare this.
    const QPointer<KilnContextMenu> self = this;
    model_.didPlan = [self] {
        if (self)
            self->refreshVisiblePlan();
    };
}

KilnContextMenu::~KilnContextMenu() {
    // The model is held by reference and must outlive this object; clearing the callback leaves it
    // nothing that points here.
    model_.didPlan = nullptr;
}

bool KilnContextMenu::isActive() const {
    // A supplied function, when set, replaces the real application state.
    if (isActive_)
        return isActive_();
    return QGuiApplication::applicationState() == Qt::ApplicationActive;
}

void KilnContextMenu::present(bool atPreviousLocation) {
    KilnDiagnostics::record(std::string("present requested active=") + boolText(isActive()) +
                            " tracking=" + boolText(tracking_));
    // A reopened menu keeps its old anchor, so it doesn't jump to where the pointer went while
    // choosing an item. A new request takes the pointer's place and notes the window that should
    // get the focus back; when none is found, the one noted earlier stays.
    if (!atPreviousLocation) {
        anchor_ = pointer_();
        if (const auto window = ActiveWindow::otherApplications())
            previousWindow_ = window;
    }
    // Set before the menu is closed below, because showMenu() reads it once the pop-up call
    // returns: with it set a new menu follows, without it the focus goes back to the previous
    // window. If the menu is already hidden but the call hasn't returned, there is nothing to
    // close and the flag alone is enough.
    requested_ = true;
    if (!tracking_) {
        schedulePresentation();
        return;
    }
    // The open menu closes; its pop-up call returns and the request opens a new one.
    if (menuIsOpen_ && menu_)
        menu_->close();
}

void KilnContextMenu::withdraw() {
    // Cleared first, so that neither a queued showMenu() nor the end of the current one opens
    // another menu.
    requested_ = false;
    if (menuIsOpen_ && menu_)
        menu_->close();
}

void KilnContextMenu::schedulePresentation() {
    // Several requests before the event loop runs again share one queued call. Queuing also lets
    // the caller return first, as showMenu() blocks for as long as the menu is open.
    if (scheduled_)
        return;
    scheduled_ = true;
    const QPointer<KilnContextMenu> self = this;
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (!self)
                return;
            // Reset before the blocking call; left set, it would swallow requests made while the
            // menu is up.
            self->scheduled_ = false;
            self->showMenu();
        },
        Qt::QueuedConnection);
}

void KilnContextMenu::showMenu() {
    // The request may have been withdrawn while the call was queued, and a second pop-up must not
    // nest inside the first.
    if (!requested_ || tracking_)
        return;
    // While the focus is still on its way back to the previous window, the application only looks
    // active: a menu opened now would be closed by the deactivation that follows.
    if ((!isActive() || handingFocusBack_) && !opensInactive_) {
        // An attempt is already running; activationReady() or activationTimedOut() will schedule
        // this method again.
        if (activationTimer_)
            return;
        ++activationAttempts_;
        activationHost_->show();
        activationHost_->raise();
        activationHost_->activateWindow();
        auto* timer = new QTimer(this);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, this, &KilnContextMenu::activationTimedOut);
        timer->start(activationMilliseconds);
        activationTimer_ = timer;
        return;
    }

    // The permission to open without activation holds for this one menu; the next request tries to
    // activate again.
    opensInactive_ = false;
    activationAttempts_ = 0;
    requested_ = false;
    // Set before the pop-up call starts its own event loop, so calls made from that loop see a
    // menu in progress and don't start another.
    tracking_ = true;
    std::unique_ptr<QMenu> built = buildMenu();
    QMenu* shown = built.get();
    menu_ = shown;
    connect(shown, &QMenu::aboutToShow, this, [this, shown] { menuWillOpen(shown); });
    connect(shown, &QMenu::aboutToHide, this, &KilnContextMenu::menuDidClose);

    // A results menu closes by itself, unless its results changed meanwhile or the setting went off.
    QPointer<QTimer> closing;
    if (!model_.outputs().empty() && model_.settings().closeWhenDone()) {
        auto* timer = new QTimer(this);
        timer->setSingleShot(true);
        const QPointer<KilnContextMenu> self = this;
        const QPointer<QMenu> target = shown;
        // The outputs are captured by copy, so the timer can tell whether the model still holds
        // the results this menu was built for. The target check keeps a late timeout from closing
        // a successor menu.
        connect(timer, &QTimer::timeout, this, [self, target, outputs = model_.outputs()] {
            if (self && target && self->menu_ == target && self->menuIsOpen_ &&
                self->model_.outputs() == outputs && self->model_.settings().closeWhenDone())
                target->close();
        });
        timer->start(resultsCloseMilliseconds);
        closing = timer;
    }

    KilnDiagnostics::record("popup begin items=" + std::to_string(shown->actions().size()) +
                            " active=" + boolText(isActive()));
    const QPointer<KilnContextMenu> self = this;
    // Runs a nested event loop: commands, model callbacks and even the deletion of this object can
    // happen before it returns. Until the check of self below, only locals may be touched.
    QAction* chosen = shown->exec(anchor_);
    if (closing)
        closing->deleteLater();
    KilnDiagnostics::record(std::string("popup end chosen=") + boolText(chosen != nullptr));
    if (!self)
        return;
    if (menu_ == shown)
        menu_ = nullptr;
    // From here afterTracking() runs its work at once, and present() schedules instead of closing.
    tracking_ = false;
    // Later events may still name the menu's widgets; they go once those are handled.
    built.release()->deleteLater();
    // The donors own actions that were moved into the visible menu, so they are kept until that
    // menu is finished with.
    for (auto& donor : donors_)
        donor.release()->deleteLater();
    donors_.clear();

    if (requested_) {
        schedulePresentation();
    } else if (!opensFileChooser_) {
        // No menu follows and no file chooser is about to open, so the focus is handed back. If
        // the application still looks active after the host is hidden, its deactivation is yet to
        // come, and the flag makes a quick new request wait for it. When a replacement is due this
        // is skipped, which spares the focus a trip away and back.
        if (activationHost_->isVisible()) {
            activationHost_->hide();
            handingFocusBack_ = isActive();
        }
        if (isActive() && previousWindow_)
            ActiveWindow::activate(*previousWindow_);
    }
    std::vector<std::function<void()>> work;
    // Taken into a local list first, since an item may change the member list or open new windows.
    // The items run after the focus was handed back, so a window they open comes last.
    work.swap(afterTracking_);
    for (auto& item : work)
        item();
}

void KilnContextMenu::activationReady() {
    KilnDiagnostics::record("activation ready");
    if (activationTimer_)
        activationTimer_->deleteLater();
    activationTimer_ = nullptr;
    // Activation can also come from elsewhere, with no menu wanted; then only the timer is
    // cleared.
    if (requested_)
        schedulePresentation();
}

void KilnContextMenu::activationTimedOut() {
    // Deleted later rather than at once, because this method runs from the timer's own signal.
    if (activationTimer_)
        activationTimer_->deleteLater();
    activationTimer_ = nullptr;
    // No deactivation came: the application kept the focus.
    handingFocusBack_ = false;
    // One failed attempt is enough: if a request still stands after 1000 ms and the application
    // isn't active, the next showMenu() skips the activation step. This keeps a desktop that
    // refuses to hand over focus from blocking the menu for good.
    if (!isActive() && activationAttempts_ >= 1 && requested_) {
        KilnDiagnostics::record("activation timed out; menu opens without activation");
        opensInactive_ = true;
    }
    // Needs no check of the request, as showMenu() returns at once without one.
    schedulePresentation();
}

// Only an open menu counts: closing the popup can itself move the focus away (the window that had it
// goes), and that must not drop the replacement the closing was for.
void KilnContextMenu::deactivated() {
    // The awaited loss of focus has happened, so isActive() can be relied on again.
    handingFocusBack_ = false;
    if (!tracking_ || !menuIsOpen_ || !menu_)
        return;
    // Cleared before the close, or the menu would reopen after the user went to another
    // application.
    requested_ = false;
    menu_->close();
}

void KilnContextMenu::menuWillOpen(QMenu* shown) {
    // Set ahead of the test callback, which may then close the menu through present() or
    // withdraw().
    menuIsOpen_ = true;
    KilnDiagnostics::record("menu will open");
    if (onMenuOpenedForTesting)
        onMenuOpenedForTesting(shown);
}

void KilnContextMenu::menuDidClose() {
    // tracking_ stays set until the pop-up call returns. Commands can run in that gap, with the
    // menu hidden but still in progress.
    menuIsOpen_ = false;
    KilnDiagnostics::record("menu did close");
}

void KilnContextMenu::afterTracking(std::function<void()> work) {
    // With no menu in progress nothing would empty the list later, so the work runs now. Otherwise
    // showMenu() runs it, in order of arrival, once the pop-up call is over.
    if (!tracking_) {
        work();
        return;
    }
    afterTracking_.push_back(std::move(work));
}

void KilnContextMenu::refreshVisiblePlan() {
    // Called by the model when its plan changes. The open menu is patched in place, so it neither
    // closes nor moves under the pointer; with no menu there is nothing to do, as the next one is
    // built from the current model.
    if (!menu_)
        return;
    if (QAction* primary = MenuKit::findTag(*menu_, primaryTag))
        primary->setEnabled(!model_.planning() && !model_.planError());
    if (QAction* preview = MenuKit::findTag(*menu_, previewTag)) {
        preview->setText(MenuKit::escaped(previewTitle()));
        if (QMenu* list = preview->menu()) {
            // fillPreview() only appends, so the old lines must go first.
            list->clear();
            fillPreview(list);
        }
    }
    // A menu built while the files were being read may lack formats and options, so its whole
    // contents are replaced once. buildMenu() sets the flag anew, which keeps later plans from
    // repeating the swap.
    if (builtWhileInspecting_ && !model_.inspecting()) {
        std::unique_ptr<QMenu> fresh = buildMenu();
        const QList<QAction*> items = fresh->actions();
        for (QAction* old : menu_->actions())
            menu_->removeAction(old);
        // Moving an action doesn't change its owner: the fresh menu still owns the items and their
        // submenus. It is therefore kept in donors_; deleting it here would empty the visible
        // menu.
        for (QAction* item : items) {
            fresh->removeAction(item);
            menu_->addAction(item);
        }
        donors_.push_back(std::move(fresh));
    }
}

// --- Contents ---

std::unique_ptr<QMenu> KilnContextMenu::buildMenu() {
    // Remembered for refreshVisiblePlan(), which replaces the contents when the reading ends.
    builtWhileInspecting_ = model_.inspecting();
    auto menu = std::make_unique<QMenu>();
    menu->setTitle(QStringLiteral("Calyxa"));
    menu->setWindowTitle(QStringLiteral("Calyxa"));
    menu->setMinimumWidth(260);
    menu->setToolTipsVisible(true);
    // Keeps separators that QMenu would otherwise hide, such as doubled ones or one at either end.
    menu->setSeparatorsCollapsible(false);
    menu->installEventFilter(new ReturnRunsPrimary(menu.get()));

    // The order of the checks sets the priority: a running conversion hides results and options,
    // and finished results hide the options. The first two menus return early and so have no
    // Settings or Quit item.
    if (model_.working()) {
        MenuKit::addHeader(*menu,
                           QStringLiteral("Converting\u2026 %1%").arg(MenuKit::percent(model_.progress())));
        addInfo(*menu, QStringLiteral("Your originals stay untouched"));
        menu->addSeparator();
        QAction* cancel = menu->addAction(MenuKit::symbol(QStringLiteral("xmark.circle")),
                                          QStringLiteral("Cancel Conversion"));
        connect(cancel, &QAction::triggered, this, &KilnContextMenu::cancel);
        return menu;
    }
    if (!model_.outputs().empty()) {
        resultsMenu(*menu);
        return menu;
    }
    MenuKit::addHeader(*menu, QStringLiteral("Calyxa"));
    if (model_.inputs().empty()) {
        addInfo(*menu, QStringLiteral("Select files in your file manager, then choose Convert with Calyxa"));
        connect(menu->addAction(MenuKit::symbol(QStringLiteral("doc.badge.plus")),
                                QStringLiteral("Choose Files\u2026")),
                &QAction::triggered, this, &KilnContextMenu::choose);
        menu->addSeparator();
    } else {
        addReadyItems(*menu);
    }
    connect(menu->addAction(MenuKit::symbol(QStringLiteral("gearshape")), QStringLiteral("Settings\u2026")),
            &QAction::triggered, this, &KilnContextMenu::settings);
    connect(menu->addAction(QStringLiteral("Quit Calyxa")), &QAction::triggered, this,
            &KilnContextMenu::quit);
    return menu;
}

void KilnContextMenu::addReadyItems(QMenu& menu) {
    const auto& inputs = model_.inputs();
    const OutputFormat format = model_.format();

    // The files: one name, or how many, with every name in its submenu.
    const QString filesTitle = inputs.size() == 1 ? fileName(inputs.front())
                                                  : QStringLiteral("%1 selected files").arg(inputs.size());
    QMenu* files = menu.addMenu(MenuKit::escaped(filesTitle));
    for (const Path& input : inputs)
        addInfo(*files, fileName(input));
    menu.addSeparator();

    QAction* primary =
        menu.addAction(MenuKit::symbol(QStringLiteral("arrow.triangle.2.circlepath")),
                       MenuKit::escaped(primaryActionTitle()));
    // The tag is how refreshVisiblePlan() and the Return key filter find this item again. It
    // starts disabled while a plan is being made or has failed, and refreshVisiblePlan() applies
    // the same test when the plan arrives.
    MenuKit::setTag(primary, primaryTag);
    primary->setEnabled(!model_.planning() && !model_.planError());
    connect(primary, &QAction::triggered, this, &KilnContextMenu::prepare);
    menu.addSeparator();

    QAction* formatItem =
        submenu(menu, QStringLiteral("Format: ") + qt(format.title()), QStringLiteral("arrow.triangle.swap"));
    MenuKit::setTag(formatItem, formatTag);
    fillFormats(formatItem->menu());

    if (model_.rendersPages()) {
        QAction* item = submenu(menu, QStringLiteral("Resolution: %1 DPI").arg(model_.pdfDPI()),
                                QStringLiteral("doc.richtext"));
        // The tag and the captured number are the same value, and the choice equal to the model's
        // is checked. Each click goes through setDPI(), which reopens the menu with the new title
        // and check mark.
        for (const std::int64_t dpi : KilnSettings::resolutions) {
            QAction* choice = item->menu()->addAction(QStringLiteral("%1 DPI").arg(dpi));
            MenuKit::setTag(choice, dpi);
            choice->setCheckable(true);
            choice->setChecked(dpi == model_.pdfDPI());
            connect(choice, &QAction::triggered, this, [this, dpi] { setDPI(dpi); });
        }
    }
    if (model_.canCombine()) {
        QAction* combine = menu.addAction(MenuKit::symbol(QStringLiteral("square.stack")),
                                          format == OutputFormat::pdf ? QStringLiteral("Combine into One PDF")
                                                                      : QStringLiteral("Join into One File"));
        combine->setCheckable(true);
        combine->setChecked(model_.combine());
        connect(combine, &QAction::triggered, this, &KilnContextMenu::toggleCombine);
    }
    if (model_.canResize()) {
        const QString size = model_.maxSide() == 0 ? QStringLiteral("Original")
                                                   : QStringLiteral("%1 px").arg(model_.maxSide());
        QAction* item = submenu(menu, QStringLiteral("Size: ") + size,
                                QStringLiteral("arrow.up.left.and.arrow.down.right"));
        // 0 stands for no limit and keeps the original size. With 1920 in the model the title
        // reads "Size: 1920 px" and the third entry is checked; a value outside this list leaves
        // them unchecked.
        for (const std::int64_t pixels : {0, 2560, 1920, 1280}) {
            QAction* choice =
                item->menu()->addAction(pixels == 0 ? QStringLiteral("Original size")
                                                    : QStringLiteral("%1 px longest edge").arg(pixels));
            MenuKit::setTag(choice, pixels);
            choice->setCheckable(true);
            choice->setChecked(pixels == model_.maxSide());
            connect(choice, &QAction::triggered, this, [this, pixels] { setSize(pixels); });
        }
    }
    // Keeping the original format offers no page choice, even for files that have pages.
    if (model_.hasPages() && format != OutputFormat::original)
        pagesMenu(menu);
    renameMenu(menu);
    QAction* zip = menu.addAction(MenuKit::symbol(QStringLiteral("doc.zipper")),
                                  QStringLiteral("Bundle results into ZIP"));
    zip->setCheckable(true);
    zip->setChecked(model_.zip());
    connect(zip, &QAction::triggered, this, &KilnContextMenu::toggleZIP);
    addInfo(menu, QString::fromStdString(format.detail(model_.family())));
    menu.addSeparator();

    QAction* preview = submenu(menu, previewTitle(), QStringLiteral("eye"));
    MenuKit::setTag(preview, previewTag);
    fillPreview(preview->menu());
    if (const QString message = QString::fromStdString(model_.message()); !message.isEmpty()) {
        // The line is cut to 65 characters so a long message can't widen the menu; the tooltip
        // carries the full text.
        QAction* line = addInfo(menu, message.left(messageLimit));
        line->setToolTip(message);
    }
    menu.addSeparator();
}

QMenu& KilnContextMenu::resultsMenu(QMenu& menu) {
    const auto& outputs = model_.outputs();
    const auto count = static_cast<qsizetype>(outputs.size());
    const QString completion = QString::fromStdString(model_.completionTitle());
    // With a completion title and 3 outputs the header ends in "· 3 saved"; without a title it
    // reads "3 files ready".
    MenuKit::addHeader(menu, completion.isEmpty()
                                 ? QStringLiteral("%1 files ready").arg(count)
                                 : QStringLiteral("%1 \u00b7 %2 saved").arg(completion).arg(count));
    for (qsizetype i = 0; i < count && i < resultsListed; ++i)
        addInfo(menu, fileName(outputs[static_cast<std::size_t>(i)]));
    if (count > resultsListed)
        addInfo(menu, QStringLiteral("and %1 more\u2026").arg(count - resultsListed));
    menu.addSeparator();
    connect(menu.addAction(MenuKit::symbol(QStringLiteral("doc.on.doc")), QStringLiteral("Copy Files")),
            &QAction::triggered, this, &KilnContextMenu::copyFiles);
    connect(menu.addAction(MenuKit::symbol(QStringLiteral("folder")), QStringLiteral("Show in Files")),
            &QAction::triggered, this, &KilnContextMenu::reveal);

    // A plain action can't start a drag, so a button is placed in the menu as a widget. The action
    // takes ownership of the button and the menu owns the action.
    auto* drag = new QWidgetAction(&menu);
    auto* button = new ExportDragButton;
    button->setUrls(outputs);
    button->setText(count == 1 ? QStringLiteral("Drag prepared file \u2197")
                               : QStringLiteral("Drag %1 files \u2197").arg(count));
    button->setFixedSize(260, 32);
    button->setFlat(true);
    drag->setDefaultWidget(button);
    menu.addAction(drag);
    menu.addSeparator();
    connect(menu.addAction(MenuKit::symbol(QStringLiteral("slider.horizontal.3")),
                           QStringLiteral("Adjust Options")),
            &QAction::triggered, this, &KilnContextMenu::adjust);
    return menu;
}

QAction* KilnContextMenu::submenu(QMenu& parent, const QString& title, const QString& symbol) {
    QMenu* child = parent.addMenu(MenuKit::symbol(symbol), MenuKit::escaped(title));
    child->setToolTipsVisible(true);
    child->setSeparatorsCollapsible(false);
    // The submenu's own action is returned, so a caller can tag it or change its title and still
    // reach the submenu through menu().
    return child->menuAction();
}

QString KilnContextMenu::primaryActionTitle() const {
    QString title;
    if (model_.format() != OutputFormat::original) {
        // The model's title may already name the ZIP; that part is removed because the suffix is
        // added below, and it would otherwise appear twice.
        title = QString::fromStdString(model_.actionTitle()).remove(QStringLiteral(" + ZIP"));
    } else if (model_.maxSide() >= 1) {
        title = QStringLiteral("Resize Copies to %1 px").arg(model_.maxSide());
    } else {
        title = model_.prefix().empty() ? QStringLiteral("Create Copies")
                                        : QStringLiteral("Create Renamed Copies");
    }
    if (model_.zip()) {
        // With nothing to convert, resize or rename, the archive is the only result, so its name
        // replaces the title. A limit of 1920 instead gives "Resize Copies to 1920 px and ZIP".
        if (model_.formatIndex() == 0 && model_.maxSide() == 0 && model_.prefix().empty())
            title = QStringLiteral("Create ZIP");
        else
            title += QStringLiteral(" and ZIP");
    }
    return title;
}

QString KilnContextMenu::previewTitle() const {
    if (model_.planning())
        return QStringLiteral("Preview\u2026");
    // A ZIP counts as one file whatever goes into it: 12 planned outputs read "Preview 12 files",
    // or "Preview 1 file" when bundled.
    const std::size_t count = model_.zip() ? 1 : model_.plannedOutputs().size();
    return QStringLiteral("Preview %1 %2")
        .arg(count)
        .arg(count == 1 ? QStringLiteral("file") : QStringLiteral("files"));
}

void KilnContextMenu::fillFormats(QMenu* menu) {
    if (!menu)
        return;
    const std::int64_t current = model_.formatIndex();
    auto addFormat = [&](OutputFormat format) {
        const auto index = static_cast<std::int64_t>(format.index());
        QAction* item = menu->addAction(MenuKit::escaped(qt(format.title())));
        MenuKit::setTag(item, index);
        item->setCheckable(true);
        item->setChecked(format == OutputFormat::at(current));
        // The index is captured by value, because the click comes long after this function has
        // returned.
        connect(item, &QAction::triggered, this, [this, index] { setFormat(index); });
        return item;
    };
    QAction* original = addFormat(OutputFormat::original);
    original->setChecked(model_.format() == OutputFormat::original);
    // The routes may still be incomplete at this point; refreshVisiblePlan() rebuilds the menu
    // when the reading is done.
    if (model_.inspecting())
        addInfo(*menu, QStringLiteral("Reading files\u2026"));
    for (const OutputFormat::Category category : OutputFormat::CategoryInfo::allCases()) {
        std::vector<OutputFormat> formats;
        for (const OutputFormat format : model_.routes())
            if (format.category() == category)
                formats.push_back(format);
        // A category without an available format gets no header, so no heading stands above an
        // empty group.
        if (formats.empty())
            continue;
        MenuKit::addHeader(*menu, qt(OutputFormat::CategoryInfo::title(category)));
        for (const OutputFormat format : formats) {
            QAction* item = addFormat(format);
            item->setChecked(static_cast<std::int64_t>(format.index()) == current);
        }
    }
}

void KilnContextMenu::fillPreview(QMenu* menu) {
    if (!menu)
        return;
    // A failed plan shows its reason in place of the list.
    if (const auto& error = model_.planError()) {
        addInfo(*menu, QString::fromStdString(*error));
        return;
    }
    const auto& planned = model_.plannedOutputs();
    const auto& inputs = model_.inputs();
    const std::size_t shown = std::min<std::size_t>(planned.size(), previewLimit);
    for (std::size_t i = 0; i < shown; ++i) {
        const auto& output = planned[i];
        QString left;
        // An output without a source index is made from the whole selection, so its left side
        // gives the number of inputs, as in "3 files → name". An index outside the inputs leaves
        // the left side blank instead of reading past the list.
        if (!output.sourceIndex)
            left = QStringLiteral("%1 files").arg(inputs.size());
        else if (*output.sourceIndex >= 0 && static_cast<std::size_t>(*output.sourceIndex) < inputs.size())
            left = fileName(inputs[static_cast<std::size_t>(*output.sourceIndex)]);
        addInfo(*menu, left + QStringLiteral(" \u2192 ") + QString::fromStdString(output.name));
    }
    // 45 planned outputs give 40 lines and "and 5 more…".
    if (planned.size() > previewLimit)
        addInfo(*menu, QStringLiteral("and %1 more\u2026").arg(planned.size() - previewLimit));
}

QAction* KilnContextMenu::pagesMenu(QMenu& parent) {
    const QString range = QString::fromStdString(model_.pageRange());
    QAction* item =
        submenu(parent, QStringLiteral("Pages: ") + (range.isEmpty() ? QStringLiteral("All") : range),
                QStringLiteral("doc.on.doc"));
    QMenu* pages = item->menu();
    QAction* all = pages->addAction(QStringLiteral("All pages"));
    all->setCheckable(true);
    all->setChecked(range.isEmpty());
    connect(all, &QAction::triggered, this, &KilnContextMenu::clearPages);
    pages->addSeparator();
    auto* field = new QLineEdit(range);
    field->setPlaceholderText(QStringLiteral("e.g. 1-3, 5"));
    field->setAccessibleName(QStringLiteral("Pages to convert"));
    // Kept so that applyPages() can read what was typed; each newly built menu with this row
    // replaces it.
    pagesField_ = field;
    editorItem(*pages, QStringLiteral("Convert only these pages"), field, QStringLiteral("Use Pages"),
               &KilnContextMenu::applyPages);
    return item;
}

QAction* KilnContextMenu::renameMenu(QMenu& parent) {
    const QString prefix = QString::fromStdString(model_.prefix());
    QAction* item =
        submenu(parent,
                prefix.isEmpty() ? QStringLiteral("Names: Keep Original")
                                 : QStringLiteral("Names: ") + prefix + QStringLiteral("-001\u2026"),
                QStringLiteral("pencil"));
    QMenu* names = item->menu();
    QAction* keep = names->addAction(QStringLiteral("Keep original names"));
    keep->setCheckable(true);
    keep->setChecked(prefix.isEmpty());
    connect(keep, &QAction::triggered, this, &KilnContextMenu::clearPrefix);
    names->addSeparator();
    auto* field = new QLineEdit(prefix);
    field->setPlaceholderText(QStringLiteral("e.g. product"));
    field->setAccessibleName(QStringLiteral("Rename prefix"));
    prefixField_ = field;
    editorItem(*names, QStringLiteral("Name copies with a prefix"), field, QStringLiteral("Use Prefix"),
               &KilnContextMenu::applyPrefix);
    return item;
}

QAction* KilnContextMenu::editorItem(QMenu& parent, const QString& title, QLineEdit* field,
                                     const QString& button, void (KilnContextMenu::*action)()) {
    auto* editor = new QWidget;
    editor->setFixedSize(250, 112);
    auto* layout = new QVBoxLayout(editor);
    layout->setSpacing(8);
    layout->setContentsMargins(14, 8, 14, 12);
    layout->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    auto* label = new QLabel(title);
    QFont font = parent.font();
    font.setPixelSize(12);
    label->setFont(font);
    layout->addWidget(label);
    // The editor's 250 pixels less the two side margins of 14 leave 222.
    field->setFixedWidth(222);
    layout->addWidget(field);
    auto* push = new QPushButton(button);
    push->setAutoDefault(false);
    layout->addWidget(push, 0, Qt::AlignLeft);
    // Return in the field and a click on the button do the same thing. Neither closes the menu by
    // itself, as both happen inside an embedded widget; the command does so through present().
    connect(field, &QLineEdit::returnPressed, this, action);
    connect(push, &QPushButton::clicked, this, action);

    auto* item = new QWidgetAction(&parent);
    // The action takes the editor, and with it the label, field and button that the layout placed
    // inside.
    item->setDefaultWidget(editor);
    parent.addAction(item);
    return item;
}

// --- Commands ---

void KilnContextMenu::optionChanged() {
    // Refreshed before the menu is requested, so the new menu shows the state of the new plan. If
    // planning takes longer, the menu opens with "Preview…" and a disabled convert item, and
    // refreshVisiblePlan() completes it.
    model_.refreshPlan();
    present(true);
}

void KilnContextMenu::setFormat(std::int64_t index) {
    model_.setFormatIndex(index);
    optionChanged();
}

void KilnContextMenu::setSize(std::int64_t pixels) {
    // Choosing the current size leaves the model alone, but the menu still reopens, as it does
    // after other options.
    if (model_.maxSide() != pixels)
        model_.setMaxSide(pixels);
    optionChanged();
}

void KilnContextMenu::setDPI(std::int64_t dpi) {
    if (model_.pdfDPI() != dpi)
        model_.setPdfDPI(dpi);
    optionChanged();
}

void KilnContextMenu::clearPrefix() {
    model_.setPrefix({});
    optionChanged();
}

// Typed as it is: the planner refuses a prefix that would leave the destination folder.
void KilnContextMenu::applyPrefix() {
    model_.setPrefix(prefixField_ ? prefixField_->text().toStdString() : std::string());
    optionChanged();
}

void KilnContextMenu::toggleZIP() {
    // Flips the model's value rather than reading the item's check mark; the reopened menu takes
    // its mark from the model.
    model_.setZip(!model_.zip());
    optionChanged();
}

void KilnContextMenu::toggleCombine() {
    model_.setCombine(!model_.combine());
    optionChanged();
}

void KilnContextMenu::clearPages() {
    model_.setPageRange({});
    optionChanged();
}

void KilnContextMenu::applyPages() {
    // Blanks around the text are dropped, so a field holding only spaces gives an empty range, the
    // same as "All pages". Without a field the range is empty too.
    model_.setPageRange(pagesField_ ? trimmedOfBlanks(pagesField_->text()).toStdString() : std::string());
    optionChanged();
}

void KilnContextMenu::adjust() {
    // Changes no option: it only refreshes the plan and asks for the menu again.
    optionChanged();
}

void KilnContextMenu::prepare() {
    KilnDiagnostics::record("conversion action invoked format=" + std::to_string(model_.formatIndex()) +
                            " files=" + std::to_string(model_.inputs().size()));
    // The menu is still open when the Return key filter triggered the action; after a click it has
    // already closed. No new request is made, so the focus goes back to the previous window.
    if (menuIsOpen_ && menu_)
        menu_->close();
    model_.prepare();
}

void KilnContextMenu::cancel() {
    cancelConversion(model_);
}

void KilnContextMenu::copyFiles() {
    const auto& outputs = model_.outputs();
    auto data = exportMimeData(outputs);
    // File managers paste files from this list.
    QByteArray copied("copy");
    // The format is the word "copy" followed by one address per line. The encoded form is used so
    // that a line break in a file name can't split an entry.
    for (const QUrl& url : data->urls())
        copied += '\n' + url.toEncoded();
    data->setData(QStringLiteral("x-special/gnome-copied-files"), copied);
    // The clipboard takes ownership of the data, hence the release.
    QGuiApplication::clipboard()->setMimeData(data.release());
}

void KilnContextMenu::reveal() {
    // An empty result list is not passed on.
    if (reveal_ && !model_.outputs().empty())
        reveal_(model_.outputs());
}

void KilnContextMenu::choose() {
    // Set at once rather than in the queued work: showMenu() checks it before it runs that work,
    // and would otherwise hand the focus away just as the chooser needs it.
    opensFileChooser_ = true;
    const QPointer<KilnContextMenu> self = this;
    afterTracking([self] {
        if (!self)
            return;
        // The hidden host brings the application to the front, so the chooser doesn't open behind
        // other windows.
        self->activationHost_->show();
        self->activationHost_->activateWindow();
        self->model_.chooseFiles();
        self->opensFileChooser_ = false;
        // The menu returns at the old anchor whether or not files were picked, built from whatever
        // inputs the model then holds.
        self->present(true);
    });
}

void KilnContextMenu::settings() {
    const QPointer<KilnContextMenu> self = this;
    // Deferred until the pop-up call has returned, so the settings window doesn't open from inside
    // the menu's event loop.
    afterTracking([self] {
        if (self && self->onSettings)
            self->onSettings();
    });
}

void KilnContextMenu::quit() {
    if (quit_)
        quit_();
}

} // namespace Kilnhouse
