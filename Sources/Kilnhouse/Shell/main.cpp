#include <QApplication>
#include <QDir>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

#include "Kilnhouse/Shell/KilnAppDelegate.h"
#include "Kilnhouse/Shell/LaunchArguments.h"
#include "Kilnhouse/Shell/SingleInstance.h"
#include "Kilnhouse/Shell/Support.h"

using Kilnhouse::KilnAppDelegate;
namespace LaunchArguments = Kilnhouse::LaunchArguments;
using Kilnhouse::SingleInstance;

namespace {

int terminationPipe[2] = {-1, -1};

void requestTermination(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(terminationPipe[0], &byte, 1);
}

// The session's terminate request (SIGTERM at logout, SIGINT in a terminal) ends the event loop, so the
// socket is closed and the settings written as on a normal quit.
void quitOnTermination(QApplication& application) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, terminationPipe) != 0)
        return;
    auto* notifier = new QSocketNotifier(terminationPipe[1], QSocketNotifier::Read, &application);
    QObject::connect(notifier, &QSocketNotifier::activated, &application, [notifier] {
        notifier->setEnabled(false);
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = &requestTermination;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

} // namespace

int main(int argc, char** argv) {
    // A helper or a peer that goes away mid-write must cost a failed write, not the application.
    std::signal(SIGPIPE, SIG_IGN);
    // The popup opens at the pointer, which a Wayland client can neither read nor place a window at;
    // through XWayland it can. Without XWayland Qt falls back to Wayland itself.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qgetenv("XDG_SESSION_TYPE") == "wayland")
        qputenv("QT_QPA_PLATFORM", "xcb;wayland");

    // Answered in the terminal, before anything needs a display.
    QStringList launch;
    for (int i = 0; i < argc; ++i)
        launch.append(QString::fromLocal8Bit(argv[i]));
    const LaunchArguments::Reading reading = LaunchArguments::read(launch);
    switch (reading.action) {
    case LaunchArguments::Action::help:
        std::fputs(LaunchArguments::helpText().toLocal8Bit().constData(), stdout);
        return 0;
    case LaunchArguments::Action::version:
        std::fputs(LaunchArguments::versionText().toLocal8Bit().constData(), stdout);
        return 0;
    case LaunchArguments::Action::refuse:
        std::fputs((reading.refusal + u'\n').toLocal8Bit().constData(), stderr);
        return 2;
    case LaunchArguments::Action::run:
        break;
    }

    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Brindlewood"));
    QApplication::setApplicationName(QStringLiteral("Calyxa"));
    QApplication::setApplicationVersion(Kilnhouse::Support::version());
    QApplication::setDesktopFileName(QStringLiteral("calyxa"));
    QApplication::setQuitOnLastWindowClosed(false);
    const QStringList arguments = QApplication::arguments();

    QPointer<KilnAppDelegate> delegate;
    std::unique_ptr<SingleInstance> instance;
    if (const auto socket = SingleInstance::defaultSocketPath()) {
        instance = std::make_unique<SingleInstance>(*socket, [&delegate](const SingleInstance::Request& request) {
            return delegate ? delegate->handle(request) : std::optional<QString>();
        });
        const bool checkRun = std::any_of(arguments.begin(), arguments.end(), &LaunchArguments::isCheck);
        const SingleInstance::Start start = instance->listen();
        // A developer check runs and reports by itself even while Calyxa runs: handed over, it would end
        // at once with success and no report.
        if (start == SingleInstance::Start::otherInstance && checkRun) {
            instance.reset();
        } else if (start == SingleInstance::Start::otherInstance) {
            // The session starting Calyxa again at login must not bring the running one forward.
            if (arguments.contains(QStringLiteral("--launched-at-login")))
                return 0;
            QStringList paths;
            for (const QString& file : KilnAppDelegate::commandLineFiles(arguments))
                paths.append(QDir::current().absoluteFilePath(file));
            const auto kind = arguments.contains(QStringLiteral("--service")) ? SingleInstance::Kind::service
                                                                               : SingleInstance::Kind::open;
            return SingleInstance::report(SingleInstance::send(*socket, {kind, paths}), stderr);
        }
        // Without the socket Calyxa still runs; later launches just start their own.
    }

    quitOnTermination(application);
    KilnAppDelegate appDelegate(arguments);
    delegate = &appDelegate;
    QTimer::singleShot(0, &appDelegate, &KilnAppDelegate::finishLaunching);
    return QApplication::exec();
}
