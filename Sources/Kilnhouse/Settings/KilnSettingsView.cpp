/*
 * Builds the settings page, a scrolling column of titled groups, and keeps it in step with a
 * shared KilnSettings object. A control writes its new value to those settings, and their change
 * signals lead back to showSettings, which redraws the page from the stored values, so the
 * settings and not the widgets hold the truth. Desktop work such as opening links, copying text or
 * starting programs goes through the callbacks in Services. What can change outside the
 * application, such as the file manager action and notifications, is read again when the page is
 * shown or the application becomes active.
 */
#include "Kilnhouse/Settings/KilnSettingsView.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>
#include <system_error>

#include "Kilnhouse/Kit/CapsuleButton.h"
#include "Kilnhouse/Kit/PillPicker.h"
#include "Kilnhouse/Kit/Symbols.h"
#include "Kilnhouse/Kit/Theme.h"
#include "Kilnhouse/Popup/OptionsCard.h"
#include "Kilnhouse/Settings/AboutTexts.h"
#include "Kilnhouse/Settings/SettingsKit.h"
#include "Kilnhouse/Shell/KilnDiagnostics.h"
#include "Kilnhouse/Shell/KilnSettings.h"
#include "Kilnhouse/Shell/Notifier.h"
#include "Kilnhouse/Shell/Support.h"
#include "Kilnhouse/Shell/Workspace.h"
#include "Platform/Places.h"

namespace Kilnhouse {

using KilnhouseCore::OutputFormat;
using State = Permissions::State;
using namespace SettingsKit;

namespace {

// The slider works in thousandths, fine enough for the rounding to decide the step.
constexpr int sliderScale = 1000;

// Returned without a parent, so the caller must put it in a layout or a scroll area that takes it
// over.
QWidget* transparentWidget() {
    auto* widget = new QWidget;
    widget->setAutoFillBackground(false);
    return widget;
}

// Works on a copy of the label's palette and sets that back, so the other colour roles stay as
// they were.
void setColour(QLabel* label, const QColor& colour) {
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}

QLabel* wrappingText(const QString& text, qreal pixelSize, const QColor& colour) {
    auto* label = new QLabel(text);
    label->setFont(Theme::font(pixelSize));
    label->setWordWrap(true);
    setColour(label, colour);
    return label;
}

// A red line with the warning sign, for a change that failed.
QLabel* errorLine() {
    // Starts hidden; the code that makes a change shows it when there is an error and hides it
    // again when there is none.
    auto* label = new QLabel;
    label->setFont(Theme::font(11));
    label->setWordWrap(true);
    label->setContentsMargins(4, 0, 4, 0);
    // The messages come from failed operations and may hold file names, so a character such as <
    // must show as itself and not be read as markup.
    label->setTextFormat(Qt::PlainText);
    setColour(label, Theme::red());
    label->hide();
    return label;
}

// A text button drawn in the accent colour, like a link.
class LinkButton : public QAbstractButton {
  public:
    // QAbstractButton supplies the clicking and keyboard handling but no look and no size, so this
    // class has to give both in paintEvent and sizeHint.
    LinkButton(const QString& text, qreal pixelSize) {
        setText(text);
        setFont(Theme::font(pixelSize));
        setCursor(Qt::PointingHandCursor);
        // The button can be reached with the Tab key, while a mouse click leaves the focus where
        // it was.
        setFocusPolicy(Qt::TabFocus);
        // With a fixed policy the layout uses sizeHint exactly, so the clickable area ends with
        // the text and does not stretch across the row.
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override {
        return {fontMetrics().horizontalAdvance(text()) + 2, fontMetrics().height() + 2};
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(isDown() ? Theme::accent(0.6) : Theme::accent());
        painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, text());
    }
};

// The credits row: the whole row is the button that shows or hides the credits.
class DisclosureRow : public SettingsRow {
  public:
    // The row is created as the last of its group. showDisclosure changes that through setLast
    // when the credits open below it.
    DisclosureRow(const QString& title, const QString& symbol, QWidget* chevron, std::function<void()> clicked)
        : SettingsRow(title, symbol, true, {chevron}), clicked_(std::move(clicked)) {
        setCursor(Qt::PointingHandCursor);
    }

  protected:
    // Acts on release, and only if the pointer is still inside the row, so a press can be taken
    // back by dragging away. An empty callback is ignored.
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && clicked_)
            clicked_();
    }

  private:
    std::function<void()> clicked_;
};

// Rounds before converting, because a plain cast cuts off: 0.29 * 100 comes out just under 29 as a
// double and would show as 28. The percent sign comes from the user's locale, like the digits.
QString percentText(double quality) {
    const QLocale locale;
    return locale.toString(static_cast<int>(std::lround(quality * 100))) + locale.percent();
}

} // namespace

// Takes the slider's place as a fraction, so slider position 853 arrives here as 0.853, and
// returns the quality that is stored. The slider's handler passes through this before it calls
// setQuality.
double settingsQuality(double position) {
    return roundedQuality(position);
}

// Lists the choices for "Photos become" in the order OutputFormat::available gives them. The
// number in each pair is the format's index, which is also what setDefaultFormat receives and what
// showSettings looks up to select the entry.
std::vector<std::pair<std::int64_t, QString>> photoFormatOptions() {
    std::vector<std::pair<std::int64_t, QString>> options;
    for (const OutputFormat format : OutputFormat::available()) {
        // A format is skipped when all three tests hold. The original format and PDF are therefore
        // kept whatever their category, and the rest must be image formats.
        if (format != OutputFormat::original && format != OutputFormat::pdf &&
            format.category() != OutputFormat::Category::image)
            continue;
        // A string_view need not end in a null character, so its length is handed to fromUtf8
        // along with the pointer.
        const std::string_view title = format.title();
        options.emplace_back(static_cast<std::int64_t>(format.index()),
                             format == OutputFormat::original
                                 ? QStringLiteral("Same format")
                                 : QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size())));
    }
    return options;
}

// The user's own choice is tested first: with alerts off the text says so even if the desktop
// blocks them as well. A state other than blocked gets the general description.
QString notificationDetail(bool notifiesWhenDone, State notifications) {
    if (!notifiesWhenDone)
        return QStringLiteral("Off \u00b7 turn on alerts under Output");
    if (notifications == State::blocked)
        return QStringLiteral("Blocked in Settings");
    return QStringLiteral("Alerts for long conversions");
}

// Gives the page its real desktop functions. The lambdas do their work when called, while the
// donation link and the two folders are worked out once, here. The page tests the callbacks it
// uses for being empty, so a caller can pass a Services with some of them left out.
KilnSettingsView::Services KilnSettingsView::desktopServices() {
    Services services;
    services.notificationsAvailable = [] { return Notifier::shared().isAvailable(); };
    // Looks for the GNOME settings program first and the KDE one second, so GNOME's is used where
    // both are installed. An empty list means neither was found, and the page then offers no
    // button for it.
    services.notificationSettingsCommand = [] {
        if (const QString gnome = QStandardPaths::findExecutable(QStringLiteral("gnome-control-center"));
            !gnome.isEmpty())
            return QStringList{gnome, QStringLiteral("notifications")};
        if (const QString kde = QStandardPaths::findExecutable(QStringLiteral("systemsettings")); !kde.isEmpty())
            return QStringList{kde, QStringLiteral("kcm_notifications")};
        return QStringList();
    };
    // The first item is the program and the rest are its arguments. The empty test has to come
    // first, since front() needs an item. A detached process keeps running after this application
    // quits.
    services.start = [](const QStringList& command) {
        if (!command.isEmpty())
            QProcess::startDetached(command.front(), command.mid(1));
    };
    services.reveal = [](const std::vector<Path>& files) { Workspace::reveal(files); };
    services.openURL = [](const QUrl& url) { Workspace::openURL(url); };
    services.copyText = [](const QString& text) {
        QClipboard* clipboard = QGuiApplication::clipboard();
        clipboard->clear();
        clipboard->setText(text);
    };
    services.reportProblem = [](const QString& address) { Support::reportProblem(address); };
    services.diagnosticsReport = [] { return KilnDiagnostics::report(); };
    services.donateURL = Support::donateURL();
    services.autostartFolder = Platform::Places::configHome() / "autostart";
    services.licenceFolder = AboutTexts::licenceFolder();
    return services;
}

// The settings are kept by reference and must outlive the page. The services are moved into the
// page, so later changes to the caller's copy have no effect here.
KilnSettingsView::KilnSettingsView(KilnSettings& settings, std::function<void()> resetCurrent,
                                   std::function<void()> quit, Services services, QWidget* parent)
    : QScrollArea(parent), settings_(settings), resetCurrent_(std::move(resetCurrent)),
      services_(std::move(services)) {
    // The probes below capture copies, not the page. A FileManagerAction holds just a program path
    // and a finder, with no remembered status, so this copy reports what the one in services_ has
    // installed or removed.
    const FileManagerAction action = services_.fileManagerAction;
    const auto notificationsAvailable = services_.notificationsAvailable;
    // The order of the two probes matters: the file manager action first, notifications second.
    // The first asks complete(), so a partly installed action counts as missing. An absent
    // notification callback counts as unavailable.
    permissions_ = std::make_unique<Permissions>(
        Permissions::Probes{[action] { return action.complete(); },
                            [notificationsAvailable] { return notificationsAvailable && notificationsAvailable(); }});

    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setAutoFillBackground(false);

    // The make functions create the controls that showSettings, showPermissions and
    // showFileManagerAction use without null checks, so the whole column must be built before the
    // signals are connected and the first values are shown.
    content_ = transparentWidget();
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(0, 0, 4, 8);
    column->setSpacing(18);
    // The order of these calls is the order on the page, and also the order of groups(), because
    // each group adds itself to groups_ while it is being made. The quit line is not a group and
    // adds nothing there.
    column->addWidget(makeSupportGroup());
    column->addWidget(makeInterfaceGroup());
    column->addWidget(makeOutputGroup());
    column->addWidget(makeRecipeGroup());
    column->addWidget(makeFileManagerGroup());
    column->addWidget(makePermissionsGroup());
    column->addWidget(makeAboutGroup());
    column->addWidget(makeQuitLine(std::move(quit)));
    column->addStretch(1);
    // The scroll area takes ownership of the content, and with it the groups and controls in its
    // layouts.
    setWidget(content_);
    // Setting the widget makes it fill its background; the popup's plate shows through instead.
    content_->setAutoFillBackground(false);

    // Every control shows its setting as it is now, whoever changed it.
    connect(&settings_, &KilnSettings::modeChanged, this, &KilnSettingsView::showSettings);
    // These signals share one slot that redraws all the settings. A new setting with a control on
    // this page needs its signal connected here and its value read in showSettings, or the control
    // goes stale when the setting is changed elsewhere.
    connect(&settings_, &KilnSettings::destinationChanged, this, &KilnSettingsView::showSettings);
    connect(&settings_, &KilnSettings::defaultFormatChanged, this, &KilnSettingsView::showSettings);
    connect(&settings_, &KilnSettings::defaultSizeChanged, this, &KilnSettingsView::showSettings);
    connect(&settings_, &KilnSettings::qualityChanged, this, &KilnSettingsView::showSettings);
    connect(&settings_, &KilnSettings::pdfDPIChanged, this, &KilnSettingsView::showSettings);
    connect(&settings_, &KilnSettings::closeWhenDoneChanged, this, &KilnSettingsView::showSettings);
    connect(&settings_, &KilnSettings::revealWhenDoneChanged, this, &KilnSettingsView::showSettings);
    connect(&settings_, &KilnSettings::keepOpenChanged, this, &KilnSettingsView::showSettings);
    connect(&settings_, &KilnSettings::showsMenuBarIconChanged, this, &KilnSettingsView::showSettings);
    connect(&settings_, &KilnSettings::notifiesWhenDoneChanged, this, &KilnSettingsView::showSettings);
    connect(&settings_, &KilnSettings::opensAtLoginChanged, this, &KilnSettingsView::showSettings);
    connect(&settings_, &KilnSettings::loginItemErrorChanged, this, &KilnSettingsView::showSettings);
    // A changed permission affects just the permission rows, so these two signals skip the full
    // redraw.
    connect(permissions_.get(), &Permissions::serviceChanged, this, &KilnSettingsView::showPermissions);
    connect(permissions_.get(), &Permissions::notificationsChanged, this, &KilnSettingsView::showPermissions);

    // Coming back from the desktop's settings or a file manager updates what the page reports.
    if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(application, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            // A hidden page is left alone, since showEvent brings it up to date when it next
            // appears.
            if (state != Qt::ApplicationActive || !isVisible())
                return;
            // Permissions reports changes through its signals, which lead to showPermissions. The
            // file manager row has no such signal and is redrawn directly.
            permissions_->refresh();
            showFileManagerAction();
        });

    // Fills in the first values, since no signal has fired yet. showSettings also fills the
    // permission rows.
    showSettings();
    showFileManagerAction();
}

// The reset dialog belongs to the popup's window and not to this page, so it would stay open after
// the page is gone. deleteLater leaves the deletion to the event loop, which lets a handler of the
// dialog that is still running finish first.
KilnSettingsView::~KilnSettingsView() {
    if (resetDialog_)
        resetDialog_->deleteLater();
}

// True only while the dialog is on screen; one that exists but has been closed does not count.
bool KilnSettingsView::confirmsReset() const {
    return resetDialog_ && resetDialog_->isVisible();
}

std::vector<SettingsGroup*> KilnSettingsView::groups() const {
    return groups_;
}

// Reads again what may have changed outside while the page was hidden: permissions, the login item
// and the file manager action. The other settings need no reading, because their signals reach the
// page even when it is hidden.
void KilnSettingsView::showEvent(QShowEvent* event) {
    QScrollArea::showEvent(event);
    permissions_->refresh();
    settings_.refreshLoginItem();
    showFileManagerAction();
}

// --- Groups ---

QWidget* KilnSettingsView::makeSupportGroup() {
    auto* group = new SettingsGroup(QStringLiteral("Calyxa"));
    groups_.push_back(group);
    auto* section = transparentWidget();
    auto* stack = new QVBoxLayout(section);
    stack->setContentsMargins(14, 14, 14, 14);
    stack->setSpacing(10);

    auto* headline = new QHBoxLayout;
    headline->setSpacing(8);
    auto* heart = new QLabel;
    heart->setPixmap(Symbols::pixmap(QStringLiteral("heart.fill"), Theme::pink(), 13));
    headline->addWidget(heart);
    auto* free = new QLabel(QStringLiteral("Free, with every format"));
    free->setFont(Theme::font(13, QFont::DemiBold));
    headline->addWidget(free);
    headline->addStretch(1);
    // Without a donation link there is no button, donate_ is not set here, and the explanation
    // below drops the sentence about donating.
    if (services_.donateURL) {
        auto* donate = new CapsuleButton(QStringLiteral("Support Calyxa\u2026"), CapsuleButton::Style::prominent);
        connect(donate, &QAbstractButton::clicked, this, [this] {
            if (services_.donateURL && services_.openURL)
                services_.openURL(*services_.donateURL);
        });
        headline->addWidget(donate);
        donate_ = donate;
    }
    stack->addLayout(headline);

    explanation_ = wrappingText(
        services_.donateURL
            ? QStringLiteral("Calyxa is free, with no ads, accounts or tracking. If it saves you time, a donation "
                             "helps keep it going. Everything works the same either way.")
            : QStringLiteral("Calyxa is free, with no ads, accounts or tracking. Thank you for using it."),
        11, Theme::secondary());
    stack->addWidget(explanation_);
    group->add(section);
    return group;
}

QWidget* KilnSettingsView::makeInterfaceGroup() {
    auto* group = new SettingsGroup(
        QStringLiteral("Interface"),
        QStringLiteral("Lite opens a native menu at the pointer instead of the popup. Opening at login keeps "
                       "Calyxa ready, so the first Convert with Calyxa after a restart is instant."));
    groups_.push_back(group);
    // The choices carry the enum values as plain ints. showSettings passes the same int type to
    // setPickerValue, and the handler casts it back to KilnMode.
    mode_ = picker({{QVariant::fromValue(static_cast<int>(KilnMode::normal)), QStringLiteral("Normal popup")},
                    {QVariant::fromValue(static_cast<int>(KilnMode::lite)), QStringLiteral("Lite menu")}},
                   [this](const QVariant& value) { settings_.setMode(static_cast<KilnMode>(value.toInt())); },
                   QStringLiteral("Open with"));
    keepOpen_ = toggle(QStringLiteral("Keep open when clicking away"), [this](bool on) { settings_.setKeepOpen(on); });
    menuBarIcon_ = toggle(QStringLiteral("Show in menu bar"), [this](bool on) { settings_.setShowsMenuBarIcon(on); });
    openAtLogin_ = toggle(QStringLiteral("Open at login"), [this](bool on) { settings_.setOpensAtLogin(on); });
    group->add(new SettingsRow(QStringLiteral("Open with"), QStringLiteral("macwindow"), false, {mode_}));
    group->add(new SettingsRow(QStringLiteral("Keep open when clicking away"), QStringLiteral("pin"), false,
                               {keepOpen_}));
    group->add(new SettingsRow(QStringLiteral("Show in menu bar"), QStringLiteral("menubar.rectangle"), false,
                               {menuBarIcon_}));
    // The true marks the last row of the box, which draws no divider beneath it. A row added after
    // this one has to take the flag over.
    group->add(new SettingsRow(QStringLiteral("Open at login"), QStringLiteral("power"), true, {openAtLogin_}));

    // The error line sits close under the box, inside the gap to the next group.
    auto* holder = transparentWidget();
    // The holder is returned for the column in place of the group, because the error line must lie
    // outside the group's box. groups_ still holds the group itself.
    auto* stack = new QVBoxLayout(holder);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);
    stack->addWidget(group);
    loginError_ = errorLine();
    stack->addWidget(loginError_);
    return holder;
}

QWidget* KilnSettingsView::makeOutputGroup() {
    auto* group = new SettingsGroup(
        QStringLiteral("Output"),
        QStringLiteral("Existing files are never replaced; a number is added if a name is taken. When closing "
                       "automatically, the popup fades away and the saved copies are selected in your file "
                       "manager."));
    groups_.push_back(group);
    destination_ = picker(
        {{QVariant::fromValue(static_cast<int>(KilnDestination::besideOriginal)), QStringLiteral("Beside originals")},
         {QVariant::fromValue(static_cast<int>(KilnDestination::managed)), QStringLiteral("Exports folder")}},
        [this](const QVariant& value) { settings_.setDestination(static_cast<KilnDestination>(value.toInt())); },
        QStringLiteral("Save copies"));
    closeWhenDone_ = toggle(QStringLiteral("Close after success"), [this](bool on) { settings_.setCloseWhenDone(on); });
    revealWhenDone_ = toggle(QStringLiteral("Select results in your file manager"),
                             [this](bool on) { settings_.setRevealWhenDone(on); });
    notify_ = toggle(QStringLiteral("Notify when long conversions finish"), [this](bool on) {
        // Turning alerts off is stored at once. Turning them on first has to pass the check in
        // turnNotificationsOn, which stores the result itself.
        if (!on) {
            settings_.setNotifiesWhenDone(false);
            return;
        }
        turnNotificationsOn();
    });
    group->add(new SettingsRow(QStringLiteral("Save copies"), QStringLiteral("folder"), false, {destination_}));
    group->add(new SettingsRow(QStringLiteral("Close after success"), QStringLiteral("checkmark.circle"), false,
                               {closeWhenDone_}));
    group->add(new SettingsRow(QStringLiteral("Select results in your file manager"),
                               QStringLiteral("cursorarrow.rays"), false, {revealWhenDone_}));
    group->add(new SettingsRow(QStringLiteral("Notify when long conversions finish"), QStringLiteral("bell"), true,
                               {notify_}));
    return group;
}

QWidget* KilnSettingsView::makeRecipeGroup() {
    auto* group = new SettingsGroup(QStringLiteral("Default recipe"),
                                    QStringLiteral("Other kinds of files start with the format you last chose for them."));
    groups_.push_back(group);

    std::vector<SettingsKit::Option> formats;
    // The index is cast to qint64 so the stored value has the type that showSettings passes when
    // it selects an entry, and the one toLongLong reads back.
    for (const auto& [index, label] : photoFormatOptions())
        formats.emplace_back(QVariant::fromValue(static_cast<qint64>(index)), label);
    format_ = picker(formats, [this](const QVariant& value) { settings_.setDefaultFormat(value.toLongLong()); },
                     QStringLiteral("Photos become"));
    format_->setMaxVisibleItems(16);

    // Zero stands for no resizing; the other values are the longest edge in pixels. A default size
    // stored in the settings is matched against these numbers.
    std::vector<SettingsKit::Option> sizes{{QVariant::fromValue(qint64(0)), QStringLiteral("Original size")}};
    for (const qint64 side : {2560, 1920, 1280})
        sizes.emplace_back(QVariant::fromValue(side), QStringLiteral("%1 px").arg(side));
    size_ = picker(sizes, [this](const QVariant& value) { settings_.setDefaultSize(value.toLongLong()); },
                   QStringLiteral("Longest edge"));

    resolution_ = new PillPicker;
    std::vector<std::pair<std::int64_t, QString>> resolutions;
    // The choices come from the settings class, so the list of resolutions is kept in one place.
    for (const std::int64_t dpi : KilnSettings::resolutions)
        resolutions.emplace_back(dpi, QString::number(dpi));
    resolution_->setOptions(std::move(resolutions), QStringLiteral("DPI"));
    connect(resolution_, &PillPicker::valueChanged, this, [this](std::int64_t dpi) { settings_.setPdfDPI(dpi); });

    quality_ = new QSlider(Qt::Horizontal);
    // Runs from 100 to 1000 in thousandths, which is 10% to 100%, so a quality of zero can't be
    // chosen.
    quality_->setRange(sliderScale / 10, sliderScale);
    quality_->setFixedWidth(140);
    quality_->setAccessibleName(QStringLiteral("Default quality"));
    // Position 853 becomes 0.853, is rounded by settingsQuality and then stored. When
    // qualityChanged follows, showSettings moves the handle to the stored value, so it rests on a
    // step and not where the pointer left it.
    connect(quality_, &QSlider::valueChanged, this, [this](int position) {
        settings_.setQuality(settingsQuality(static_cast<double>(position) / sliderScale));
    });
    qualityPercent_ = secondaryText({}, 12);
    // A fixed width keeps the slider still while the text grows from two digits to three, as from
    // 95% to 100%.
    qualityPercent_->setFixedWidth(34);
    qualityPercent_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

    // Passes the request to the owner's callback, the same one that runs after all settings are
    // reset.
    apply_ = smallButton(QStringLiteral("Apply"), [this] {
        if (resetCurrent_)
            resetCurrent_();
    });

    group->add(new SettingsRow(QStringLiteral("Photos become"), QStringLiteral("photo"), false, {format_}));
    group->add(new SettingsRow(QStringLiteral("Longest edge"), QStringLiteral("arrow.up.left.and.arrow.down.right"),
                               false, {size_}));
    group->add(new SettingsRow(QStringLiteral("PDF pages render at"), QStringLiteral("viewfinder"), false,
                               {resolution_}));
    group->add(new SettingsRow(QStringLiteral("Quality"), QStringLiteral("dial.medium"), false,
                               {quality_, qualityPercent_}));
    group->add(new SettingsRow(QStringLiteral("Use for current files"), QStringLiteral("arrow.uturn.backward"), true,
                               {apply_}));
    return group;
}

QWidget* KilnSettingsView::makeFileManagerGroup() {
    auto* group = new SettingsGroup(
        QStringLiteral("File manager action"),
        QStringLiteral("Select files in your file manager, then choose Convert with Calyxa from the right-click "
                       "menu (in Files, under Scripts). Install\u2026 adds it for this user; Remove takes it away."));
    groups_.push_back(group);
    fileManagerStatus_ = secondaryText({}, 12);
    // Both buttons are always created, and showFileManagerAction decides which of them can be
    // seen. The flag chooses between installing (true) and removing (false).
    install_ = smallButton(QStringLiteral("Install\u2026"), [this] { changeFileManagerAction(true); });
    remove_ = smallButton(QStringLiteral("Remove"), [this] { changeFileManagerAction(false); });
    group->add(new SettingsRow(QStringLiteral("Convert with Calyxa"), QStringLiteral("contextualmenu.and.cursorarrow"),
                               true, {fileManagerStatus_, install_, remove_}));

    auto* holder = transparentWidget();
    auto* stack = new QVBoxLayout(holder);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);
    stack->addWidget(group);
    fileManagerError_ = errorLine();
    stack->addWidget(fileManagerError_);
    return holder;
}

QWidget* KilnSettingsView::makePermissionsGroup() {
    auto* group = new SettingsGroup(
        QStringLiteral("Permissions"),
        QStringLiteral("Linux asks nothing before Calyxa saves into your folders: your own file permissions "
                       "apply. Nothing is requested ahead of time."));
    groups_.push_back(group);
    // This row and the notification row get no button here. showPermissions adds one when the
    // state calls for it and takes it away again, while the login row keeps its button throughout.
    servicePermission_ =
        new PermissionRow(QStringLiteral("File manager action"), QStringLiteral("contextualmenu.and.cursorarrow"), false);
    loginPermission_ = new PermissionRow(QStringLiteral("Open at login"), QStringLiteral("power"), false);
    auto* loginItems = smallButton(QStringLiteral("Login Items\u2026"), [this] {
        std::error_code ignored;
        // The autostart folder may not exist until something is set to start at login, so it is
        // made before it is revealed. An existing folder is no error, and a failure is ignored so
        // that the click never throws.
        std::filesystem::create_directories(services_.autostartFolder, ignored);
        if (services_.reveal)
            services_.reveal({services_.autostartFolder});
    });
    loginPermission_->setControl(loginItems);
    notificationPermission_ = new PermissionRow(QStringLiteral("Notifications"), QStringLiteral("bell"), true);
    group->add(servicePermission_);
    group->add(loginPermission_);
    group->add(notificationPermission_);
    return group;
}

QWidget* KilnSettingsView::makeAboutGroup() {
    auto* group = new SettingsGroup(QStringLiteral("About"));
    groups_.push_back(group);
    version_ = secondaryText(AboutTexts::version(), 12);
    email_ = smallButton(QStringLiteral("Email Support\u2026"), [this] {
        // The address is worked out from the settings at the moment of the click.
        if (services_.reportProblem)
            services_.reportProblem(Support::address(settings_.defaults()));
    });
    copied_ = secondaryText(QStringLiteral("Copied"), 11);
    copied_->hide();
    copyDiagnostics_ = smallButton(QStringLiteral("Copy Diagnostics"), [this] { copyDiagnostics(); });
    reset_ = smallButton(QStringLiteral("Reset\u2026"), [this] { confirmReset(); });

    chevron_ = new QLabel;
    // The box is larger than the 9 pixel symbol and keeps its size, so the row does not shift when
    // the chevron turns.
    chevron_->setFixedSize(12, 12);
    chevron_->setAlignment(Qt::AlignCenter);
    creditsRow_ = new DisclosureRow(QStringLiteral("Acknowledgements"), QStringLiteral("doc.text"), chevron_,
                                    [this] { toggleAcknowledgements(); });

    credits_ = transparentWidget();
    auto* block = new QVBoxLayout(credits_);
    block->setContentsMargins(40, 10, 12, 10);
    block->setSpacing(8);
    creditsText_ = new QLabel;
    creditsText_->setFont(Theme::font(11));
    creditsText_->setWordWrap(true);
    creditsText_->setTextFormat(Qt::RichText);
    // Links can be clicked, but the label is not told to open them itself, so a click arrives at
    // the handler below, which decides what happens.
    creditsText_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
    setColour(creditsText_, Theme::secondary());
    // Only web links leave the page; anything else in the credits is just text.
    connect(creditsText_, &QLabel::linkActivated, this, [this](const QString& link) {
        // QUrl gives the scheme in lower case, so a link written with HTTPS in capitals passes as
        // well. A file or mail link matches neither scheme and does nothing.
        const QUrl url(link);
        if ((url.scheme() == QStringLiteral("https") || url.scheme() == QStringLiteral("http")) && services_.openURL)
            services_.openURL(url);
    });
    block->addWidget(creditsText_);
    auto* licences = new LinkButton(QStringLiteral("Show Licence Files in your file manager"), 11);
    connect(licences, &QAbstractButton::clicked, this, [this] {
        if (services_.reveal)
            services_.reveal({services_.licenceFolder});
    });
    licences_ = licences;
    block->addWidget(licences_);
    credits_->hide();

    group->add(new SettingsRow(QStringLiteral("Version"), QStringLiteral("info.circle"), false, {version_}));
    group->add(new SettingsRow(QStringLiteral("Report a problem"), QStringLiteral("envelope"), false, {email_}));
    group->add(new SettingsRow(QStringLiteral("Support details"), QStringLiteral("stethoscope"), false,
                               {copied_, copyDiagnostics_}));
    group->add(new SettingsRow(QStringLiteral("Settings"), QStringLiteral("arrow.counterclockwise"), false, {reset_}));
    // The credits must come directly after their row, since they unfold beneath it.
    group->add(creditsRow_);
    group->add(credits_);
    // Sets the chevron, the divider and the visibility for the closed state. It uses the row, the
    // chevron and the credits block, so it has to come after they are made.
    showDisclosure();
    return group;
}

QWidget* KilnSettingsView::makeQuitLine(std::function<void()> quit) {
    auto* line = transparentWidget();
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch(1);
    auto* button = new LinkButton(QStringLiteral("Quit Calyxa"), 12);
    // The callback is moved into the connection and not kept as a member, so this button is its
    // sole user. An empty one makes the click do nothing.
    connect(button, &QAbstractButton::clicked, this, [quit = std::move(quit)] {
        if (quit)
            quit();
    });
    quitButton_ = button;
    row->addWidget(button);
    return line;
}

// --- Showing ---

void KilnSettingsView::showSettings() {
    // From here on, every control is set from the stored values, whichever setting changed. Each
    // step must be harmless to repeat, because this runs after every change to the settings.
    setPickerValue(mode_, static_cast<int>(settings_.mode()));
    setPickerValue(destination_, static_cast<int>(settings_.destination()));
    setPickerValue(format_, static_cast<qint64>(settings_.defaultFormat()));
    setPickerValue(size_, static_cast<qint64>(settings_.defaultSize()));
    resolution_->setValue(settings_.pdfDPI());
    {
        // Moving the slider emits valueChanged, which would store the quality again after a trip
        // through thousandths and rounding. Signals are blocked for this block alone, so the
        // user's own dragging still gets through.
        const QSignalBlocker quiet(quality_);
        // The reverse of the slider's handler: a quality of 0.85 puts the handle at 850. Rounding
        // keeps a product just under a whole number from landing one position too low.
        quality_->setValue(static_cast<int>(std::lround(settings_.quality() * sliderScale)));
    }
    qualityPercent_->setText(percentText(settings_.quality()));

    keepOpen_->setChecked(settings_.keepOpen());
    menuBarIcon_->setChecked(settings_.showsMenuBarIcon());
    openAtLogin_->setChecked(settings_.opensAtLogin());
    closeWhenDone_->setChecked(settings_.closeWhenDone());
    // Dimmed while nothing closes; the stored choice comes back with closing.
    revealWhenDone_->setChecked(settings_.revealWhenDone());
    revealWhenDone_->setEnabled(settings_.closeWhenDone());
    notify_->setChecked(settings_.notifiesWhenDone());

    // The error lives in the settings, so the line stays through later redraws until the settings
    // clear it.
    const auto& error = settings_.loginItemError();
    loginError_->setVisible(error.has_value());
    if (error)
        loginError_->setText(QStringLiteral("\u26a0 Couldn't change the login item: ") + QString::fromStdString(*error));
    // The login and notification rows depend on settings as well as on permissions, so they are
    // redrawn here too.
    showPermissions();
}

void KilnSettingsView::showPermissions() {
    // Blocked means here that the action is not completely installed. The other states are shown
    // as switched on.
    const State service = permissions_->service();
    servicePermission_->setState(service);
    servicePermission_->setDetail(service == State::blocked ? QStringLiteral("Not installed for your file manager")
                                                            : QStringLiteral("Convert with Calyxa is on"));
    // The Install button is created once on becoming blocked and kept while that lasts. Without
    // the test for an existing control, each change to a setting would replace it with a new one.
    if (service != State::blocked)
        servicePermission_->setControl(nullptr);
    else if (!servicePermission_->control())
        servicePermission_->setControl(smallButton(QStringLiteral("Install\u2026"), [this] {
            changeFileManagerAction(true);
        }));

    // Being off is shown as not asked and not as blocked, because starting at login is the user's
    // own choice.
    const bool atLogin = settings_.opensAtLogin();
    loginPermission_->setState(atLogin ? State::allowed : State::notAsked);
    loginPermission_->setDetail(atLogin ? QStringLiteral("Starts with your computer")
                                        : QStringLiteral("Starts when you first call it"));

    const State notifications = permissions_->notifications();
    // With alerts turned off, the desktop's answer is irrelevant to the row's state, which becomes
    // not needed even if the service is blocked.
    notificationPermission_->setState(settings_.notifiesWhenDone() ? notifications : State::notNeeded);
    notificationPermission_->setDetail(notificationDetail(settings_.notifiesWhenDone(), notifications));
    // Only where the desktop has notification settings to open.
    const bool offersAllow = notifications == State::blocked && services_.notificationSettingsCommand &&
                             !services_.notificationSettingsCommand().isEmpty();
    // The command is looked up only while notifications are blocked, because the tests stop at the
    // first that fails. As with the Install button above, an existing Allow button is kept and not
    // built again.
    if (!offersAllow)
        notificationPermission_->setControl(nullptr);
    else if (!notificationPermission_->control())
        notificationPermission_->setControl(
            smallButton(QStringLiteral("Allow\u2026"), [this] { openNotificationSettings(); }));
}

void KilnSettingsView::showFileManagerAction() {
    // The action remembers no status, so the calls below look at what is installed at this moment.
    const FileManagerAction& action = services_.fileManagerAction;
    switch (action.status()) {
    case FileManagerAction::Status::installed:
        fileManagerStatus_->setText(QStringLiteral("Installed"));
        break;
    case FileManagerAction::Status::partlyInstalled:
        fileManagerStatus_->setText(QStringLiteral("Partly installed"));
        break;
    case FileManagerAction::Status::notInstalled:
        fileManagerStatus_->setText(QStringLiteral("Not installed"));
        break;
    }
    // The two tests are independent. A partly installed action can show both buttons: Install to
    // add the missing pieces, Remove to delete those this application wrote.
    install_->setVisible(!action.complete());
    remove_->setVisible(action.removable());
}

// --- Actions ---

void KilnSettingsView::changeFileManagerAction(bool install) {
    // Both calls return the reason for a failure, or nothing on success, so a success also hides
    // the message of an earlier failed try.
    const auto error = install ? services_.fileManagerAction.install() : services_.fileManagerAction.remove();
    fileManagerError_->setVisible(error.has_value());
    if (error)
        fileManagerError_->setText(QStringLiteral("\u26a0 ") + QString::fromStdString(*error));
    // Redrawn after a failure too: the work stops at the first piece that fails, and pieces
    // handled before it have already changed the status.
    showFileManagerAction();
    // Runs the probes again, so the File manager action row under Permissions follows the change
    // made here.
    permissions_->refresh();
}

// The switch stays off until the answer is in: only a notification service that answers turns it on.
void KilnSettingsView::turnNotificationsOn() {
    // The click has already flipped the switch, so it is put back to the stored value while the
    // question is open.
    notify_->setChecked(settings_.notifiesWhenDone());
    const QPointer<KilnSettingsView> self = this;
    // A delay of zero runs the check on the next turn of the event loop, after the click has been
    // dealt with, so a slow answer does not hold up the switch's own handling.
    QTimer::singleShot(0, this, [self] {
        if (!self)
            return;
        // An absent callback counts as a refusal.
        const bool granted = self->services_.notificationsAvailable && self->services_.notificationsAvailable();
        self->permissions_->refresh();
        // With a granted answer the setting becomes true, and its change signal lets showSettings
        // turn the switch on. A refusal stores false and leads to the desktop's notification
        // settings, where the user can allow them.
        self->settings_.setNotifiesWhenDone(granted);
        if (!self->settings_.notifiesWhenDone())
            self->openNotificationSettings();
    });
}

// Does nothing if either callback is absent or no settings program was found. Both the Allow
// button and a refused switch lead here.
void KilnSettingsView::openNotificationSettings() {
    if (!services_.notificationSettingsCommand || !services_.start)
        return;
    const QStringList command = services_.notificationSettingsCommand();
    if (!command.isEmpty())
        services_.start(command);
}

void KilnSettingsView::confirmReset() {
    // A second press while the question is open must not stack another dialog on top.
    if (confirmsReset())
        return;
    // Parented to the popup, so clicking in it never counts as clicking away.
    auto* dialog = new QMessageBox(QMessageBox::Warning, QStringLiteral("Reset all settings?"),
                                   QStringLiteral("Reset all settings?"), QMessageBox::NoButton, window());
    dialog->setInformativeText(QStringLiteral("Recipes, output choices and recent files go back to their defaults. "
                                              "Open at login is left as it is."));
    QPushButton* confirm = dialog->addButton(QStringLiteral("Reset Settings"), QMessageBox::DestructiveRole);
    // Cancel is the default button, so pressing Enter by reflex keeps the settings.
    dialog->addButton(QMessageBox::Cancel);
    dialog->setDefaultButton(QMessageBox::Cancel);
    // The dialog deletes itself once closed, and each request builds a new one.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    const QPointer<KilnSettingsView> self = this;
    // The dialog is the context of this connection and the page is not, so the page is held by a
    // guarded pointer and tested before use. Comparing with confirm makes Cancel, or a button
    // other than Reset Settings, leave everything alone.
    connect(dialog, &QMessageBox::buttonClicked, dialog, [self, confirm](QAbstractButton* button) {
        if (!self || button != confirm)
            return;
        // The preferences go back first, so the callback that follows gives the current files the
        // defaults and not the old values.
        self->settings_.resetPreferences();
        if (self->resetCurrent_)
            self->resetCurrent_();
    });
    resetDialog_ = dialog;
    // open() shows the dialog and returns at once, so the answer arrives through the connection
    // above and nothing after this call may count on it.
    dialog->open();
}

void KilnSettingsView::copyDiagnostics() {
    // The report is built at the moment of the click, so it describes the present state.
    if (services_.copyText && services_.diagnosticsReport)
        services_.copyText(QString::fromStdString(services_.diagnosticsReport()));
    copiedDiagnostics_ = true;
    copied_->show();
}

void KilnSettingsView::toggleAcknowledgements() {
    // The flag has to change before showDisclosure runs, since that draws whatever the flag says.
    showsAcknowledgements_ = !showsAcknowledgements_;
    showDisclosure();
}

void KilnSettingsView::showDisclosure() {
    // The credits are loaded the first time they are opened and kept in the label from then on, so
    // a page whose credits stay closed never loads them.
    if (showsAcknowledgements_ && creditsText_->text().isEmpty())
        creditsText_->setText(AboutTexts::acknowledgements());
    credits_->setVisible(showsAcknowledgements_);
    // The credits row draws its divider only when the credits follow it.
    creditsRow_->setLast(!showsAcknowledgements_);
    chevron_->setPixmap(Symbols::pixmap(showsAcknowledgements_ ? QStringLiteral("chevron.down")
                                                                : QStringLiteral("chevron.right"),
                                        Theme::tertiary(), 9));
    // Tells a screen reader what a press will do next, so the text is the opposite of the present
    // state: open credits are described as hiding.
    creditsRow_->setAccessibleDescription(showsAcknowledgements_ ? QStringLiteral("Hides the open-source credits")
                                                                 : QStringLiteral("Shows the open-source credits"));
}

} // namespace Kilnhouse
