#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QDBusMessage;

namespace Kilnhouse {

// The completion notification of a long batch, posted through the desktop's notification service
// (org.freedesktop.Notifications). A click shows the results in the file manager. Without a
// notification service nothing is shown and nothing fails.
class Notifier : public QObject {
    Q_OBJECT

  public:
    static constexpr int maxPaths = 50;
    // Notifications whose click is still remembered; servers that never report closing don't grow it.
    static constexpr int maxRemembered = 32;

    struct Content {
        QString title;
        QString body;
        QStringList paths; // revealed on a click: the first outputs
    };

    // What the notification of a batch says: its outputs, or the failure sentence when there are none.
    // Results kept in the exports folder are never said to be beside the originals.
    static Content content(const std::vector<std::filesystem::path>& outputs,
                           const std::optional<std::string>& failure, bool besideOriginals = true);

    explicit Notifier(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);

    // The one notifier of the application, on the session bus.
    static Notifier& shared();

    // True when a notification service answers on the bus.
    bool isAvailable() const;

    // Posts the notification; the outcome is not waited for and a refusal is ignored.
    void announce(const std::vector<std::filesystem::path>& outputs,
                  const std::optional<std::string>& failure, bool besideOriginals = true);

    // How a folder is opened when no file manager takes ShowItems; tests record it instead.
    void setFolderOpener(std::function<void(const QUrl& folder)> open) { openFolder_ = std::move(open); }

  signals:
    // The service took a notification that a click can answer; its id.
    void posted(uint id);
    // The files a click showed (those that still exist), after the file manager was asked.
    void revealed(const QStringList& paths);

  private slots:
    void actionInvoked(uint id, const QString& action);
    void notificationClosed(uint id, uint reason);

  private:
    void remember(uint id, const QStringList& paths);
    void reveal(const QStringList& paths);

    QDBusConnection bus_;
    QHash<uint, QStringList> pathsById_;
    QList<uint> order_;
    std::function<void(const QUrl&)> openFolder_;
};

} // namespace Kilnhouse
