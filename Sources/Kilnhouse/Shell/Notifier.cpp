/*
 * Posts a desktop notification about a conversion over D-Bus and, when the user clicks it, shows
 * the files in the file manager. announce builds the text with content and sends Notify without
 * waiting; when the reply brings the notification's id, remember stores the paths under it. The
 * service's ActionInvoked and NotificationClosed signals later carry that id, which is used to
 * look up or erase the paths. pathsById_ and order_ hold the same ids, so a change to one needs
 * the matching change to the other.
 */
#include "Kilnhouse/Shell/Notifier.h"
#include "Kilnhouse/Shell/Workspace.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QCoreApplication>
#include <QFileInfo>
#include <QVariantMap>

namespace Kilnhouse {

namespace {

const QString notificationsService = QStringLiteral("org.freedesktop.Notifications");
const QString notificationsPath = QStringLiteral("/org/freedesktop/Notifications");
const QString defaultAction = QStringLiteral("default");
constexpr int callTimeout = 2000;

} // namespace

Notifier::Content Notifier::content(const std::vector<std::filesystem::path>& outputs,
                                    const std::optional<std::string>& failure, bool besideOriginals) {
    if (failure)
        return {QStringLiteral("Conversion didn't finish"), QString::fromStdString(*failure), {}};
    Content content;
    // A single output is named by its file name; any other number, zero included, gives a count.
    content.title = outputs.size() == 1 ? QStringLiteral("Converted ") +
                                              QString::fromStdString(outputs.front().filename().string())
                                        : QStringLiteral("Converted %1 files").arg(outputs.size());
    content.body = besideOriginals
                       ? QStringLiteral("Saved beside the originals. Click to show in your file manager.")
                       : QStringLiteral("Saved in Calyxa's exports folder. Click to show in your file manager.");
    // Only the paths are capped, not the count in the title: with 80 outputs the title says 80,
    // while a click shows the first 50.
    for (const auto& output : outputs) {
        if (content.paths.size() == maxPaths)
            break;
        content.paths.append(QString::fromStdString(output.string()));
    }
    return content;
}

Notifier::Notifier(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), openFolder_(Workspace::openURL) {
    // Only the owner of the notification service's name is listened to.
    bus_.connect(notificationsService, notificationsPath, notificationsService,
                 QStringLiteral("ActionInvoked"), this, SLOT(actionInvoked(uint, QString)));
    bus_.connect(notificationsService, notificationsPath, notificationsService,
                 QStringLiteral("NotificationClosed"), this, SLOT(notificationClosed(uint, uint)));
}

Notifier& Notifier::shared() {
    // The application object becomes the parent and deletes the notifier, so the first call
    // belongs after the application object is created; before that, instance() is null and the
    // notifier has no parent.
    static Notifier* notifier = new Notifier(QDBusConnection::sessionBus(), QCoreApplication::instance());
    return *notifier;
}

bool Notifier::isAvailable() const {
    if (!bus_.isConnected())
        return false;
    const QDBusMessage request =
        QDBusMessage::createMethodCall(notificationsService, notificationsPath, notificationsService,
                                       QStringLiteral("GetServerInformation"));
    // Blocks the caller for up to two seconds. An error reply or a timeout yields another message
    // type and counts as unavailable.
    return bus_.call(request, QDBus::Block, callTimeout).type() == QDBusMessage::ReplyMessage;
}

void Notifier::announce(const std::vector<std::filesystem::path>& outputs,
                        const std::optional<std::string>& failure, bool besideOriginals) {
    if (!bus_.isConnected())
        return;
    const Content shown = content(outputs, failure, besideOriginals);
    // A click is the default action; a notification without files has nothing to show.
    const QStringList actions =
        shown.paths.isEmpty() ? QStringList() : QStringList{defaultAction, QStringLiteral("Show in Files")};
    const QVariantMap hints{{QStringLiteral("sound-name"), QStringLiteral("complete")},
                            {QStringLiteral("desktop-entry"), QStringLiteral("calyxa")}};
    QDBusMessage request = QDBusMessage::createMethodCall(notificationsService, notificationsPath,
                                                          notificationsService, QStringLiteral("Notify"));
    // Notify's arguments are matched by position and D-Bus type, hence the explicit casts: uint(0)
    // replaces no earlier notification, and int(-1) leaves the expiry to the server.
    request << QStringLiteral("Calyxa") << uint(0) << QStringLiteral("calyxa") << shown.title << shown.body
            << actions << hints << int(-1);
    if (shown.paths.isEmpty()) {
        bus_.asyncCall(request, callTimeout);
        return;
    }
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(request, callTimeout), this);
    // The reply arrives after announce has returned, so the lambda keeps its own copy of the
    // paths. The watcher deletes itself through deleteLater because it is still emitting finished
    // here.
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, paths = shown.paths](QDBusPendingCallWatcher* call) {
                const QDBusPendingReply<uint> reply = *call;
                if (reply.isValid()) {
                    remember(reply.value(), paths);
                    emit posted(reply.value());
                }
                call->deleteLater();
            });
}

void Notifier::remember(uint id, const QStringList& paths) {
    // An id seen before gets the new paths but keeps its place, so order_ holds no duplicates. The
    // 33rd distinct id pushes out the oldest one from both containers.
    if (!pathsById_.contains(id))
        order_.append(id);
    pathsById_.insert(id, paths);
    while (order_.size() > maxRemembered)
        pathsById_.remove(order_.takeFirst());
}

// Whichever action the server reports, a click on our notification shows its files.
void Notifier::actionInvoked(uint id, const QString&) {
    // The service may also signal clicks on other programs' notifications; an id that was not
    // remembered is ignored.
    const auto found = pathsById_.constFind(id);
    if (found == pathsById_.constEnd())
        return;
    // Files can be moved or deleted between the post and the click. If none is left, nothing is
    // opened and revealed is not emitted.
    QStringList existing;
    for (const QString& path : *found)
        if (QFileInfo::exists(path))
            existing.append(path);
    if (!existing.isEmpty())
        reveal(existing);
}

void Notifier::notificationClosed(uint id, uint) {
    pathsById_.remove(id);
    order_.removeOne(id);
}

void Notifier::reveal(const QStringList& paths) {
    Workspace::reveal(paths, bus_, openFolder_, this, [this, paths] { emit revealed(paths); });
}

} // namespace Kilnhouse
