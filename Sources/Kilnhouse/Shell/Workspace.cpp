/*
 * Passes links and files on to the desktop: links to the platform's URL handler, files to the file
 * manager over the session bus. The overload for filesystem paths converts them to strings and
 * calls the general one, with openURL as the fallback for a failed ShowItems call.
 */
#include "Kilnhouse/Shell/Workspace.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGuiApplication>

namespace Kilnhouse::Workspace {

namespace {

const QString fileManagerService = QStringLiteral("org.freedesktop.FileManager1");
const QString fileManagerPath = QStringLiteral("/org/freedesktop/FileManager1");
constexpr int callTimeout = 2000;

} // namespace

void openURL(const QUrl& url) {
    // Opening a URL needs the platform integration of a GUI application.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        QDesktopServices::openUrl(url);
}

void reveal(const std::vector<std::filesystem::path>& files) {
    QStringList paths;
    for (const auto& file : files)
        paths.append(QString::fromStdString(file.string()));
    reveal(paths, QDBusConnection::sessionBus(), openURL, QCoreApplication::instance());
}

// Returns once the call is queued; a reply, an error or the 2000 ms timeout runs the lambda later.
// With no paths or no context nothing is sent, and `done` isn't called either.
void reveal(const QStringList& paths, QDBusConnection bus, std::function<void(const QUrl&)> openFolder,
            QObject* context, std::function<void()> done) {
    if (paths.isEmpty() || !context)
        return;
    QStringList uris;
    for (const QString& path : paths)
        uris.append(QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded));
    QDBusMessage request = QDBusMessage::createMethodCall(fileManagerService, fileManagerPath, fileManagerService,
                                                          QStringLiteral("ShowItems"));
    request << uris << QString();
    // Worked out from the first path alone: for /a/b/c.txt the fallback opens /a/b.
    const QUrl folder = QUrl::fromLocalFile(QFileInfo(paths.front()).absolutePath());
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(request, callTimeout), context);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context,
                     [folder, openFolder = std::move(openFolder), done = std::move(done)](QDBusPendingCallWatcher* call) {
                         if (call->isError() && openFolder)
                             openFolder(folder);
                         // The watcher is the sender of the signal being handled, so its deletion
                         // waits for the event loop.
                         call->deleteLater();
                         if (done)
                             done();
                     });
}

} // namespace Kilnhouse::Workspace
