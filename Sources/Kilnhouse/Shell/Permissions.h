#pragma once

#include <QObject>
#include <QString>
#include <functional>

namespace Kilnhouse {

// How things stand with what the application depends on, for the settings page. It only looks: it
// never asks the user for anything and changes nothing. Main thread only.
class Permissions : public QObject {
    Q_OBJECT

  public:
    enum class State { allowed, blocked, notAsked, notNeeded };
    Q_ENUM(State)

    // Each probe answers whether its feature is in place; the defaults ask the desktop.
    struct Probes {
        std::function<bool()> serviceInstalled;
        std::function<bool()> notificationsAvailable;
    };
    static Probes desktopProbes();

    explicit Permissions(Probes probes = desktopProbes(), QObject* parent = nullptr);

    // The "Convert with Calyxa" action of the file managers.
    State service() const { return service_; }
    // Whether a notification service takes our notifications.
    State notifications() const { return notifications_; }

    // Probes again. The service state is known on return; the notification state arrives from the event
    // loop, as the bus answers.
    void refresh();

    // Whether the desktop entry with its convert action is installed where the desktop looks.
    static bool desktopActionInstalled();

  signals:
    void serviceChanged(Kilnhouse::Permissions::State state);
    void notificationsChanged(Kilnhouse::Permissions::State state);

  private:
    void setService(State value);
    void setNotifications(State value);

    Probes probes_;
    State service_ = State::allowed;
    State notifications_ = State::notAsked;
};

} // namespace Kilnhouse
