/*
 * Keeps one state for the file managers' action and one for the notification service, each derived
 * from a yes-or-no probe. refresh runs the first probe at once and the second from the event loop,
 * and the setters signal only a value that differs from the stored one.
 */
#include "Kilnhouse/Shell/Permissions.h"

#include <QPointer>
#include <QSettings>
#include <QStandardPaths>
#include <QStringList>
#include <QTimer>

#include "Kilnhouse/Shell/Notifier.h"

namespace Kilnhouse {

Permissions::Probes Permissions::desktopProbes() {
    return {&Permissions::desktopActionInstalled, [] { return Notifier::shared().isAvailable(); }};
}

Permissions::Permissions(Probes probes, QObject* parent) : QObject(parent), probes_(std::move(probes)) {}

void Permissions::refresh() {
    // A probe left empty counts as blocked, not as an error.
    setService(probes_.serviceInstalled && probes_.serviceInstalled() ? State::allowed : State::blocked);
    const QPointer<Permissions> self = this;
    // The default probe blocks on a bus call, so it is put off until refresh has returned.
    QTimer::singleShot(0, this, [self] {
        if (!self)
            return;
        const bool available = self->probes_.notificationsAvailable && self->probes_.notificationsAvailable();
        self->setNotifications(available ? State::allowed : State::blocked);
    });
}

bool Permissions::desktopActionInstalled() {
    // The user's copy of the entry hides a system one of the same name, as the desktop does.
    const QString file =
        QStandardPaths::locate(QStandardPaths::ApplicationsLocation, QStringLiteral("calyxa.desktop"));
    if (file.isEmpty())
        return false;
    const QSettings entry(file, QSettings::IniFormat);
    if (entry.value(QStringLiteral("Desktop Entry/Hidden")).toString() == QStringLiteral("true"))
        return false;
    // Whole items are compared: "open;convert;" matches, "convert-all;" does not.
    const QStringList actions =
        entry.value(QStringLiteral("Desktop Entry/Actions")).toString().split(u';', Qt::SkipEmptyParts);
    return actions.contains(QStringLiteral("convert"));
}

void Permissions::setService(State value) {
    if (service_ == value)
        return;
    service_ = value;
    emit serviceChanged(value);
}

void Permissions::setNotifications(State value) {
    if (notifications_ == value)
        return;
    notifications_ = value;
    emit notificationsChanged(value);
}

} // namespace Kilnhouse
