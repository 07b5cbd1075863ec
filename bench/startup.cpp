// Times Calyxa's start-up from the launch sequence to two command-line files loaded and inspected, in a
// private home, offscreen. The delegate is driven in-process, so the time is the application's own and
// not the process loader's.
// Usage: calyxa-bench-startup [runs]
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QImage>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "Kilnhouse/Shell/KilnAppDelegate.h"
#include "Kilnhouse/Shell/LoginItem.h"

using Kilnhouse::KilnAppDelegate;

namespace {

// Serves the event loop until the files are inspected; false when it takes longer than a minute.
bool waitUntilLoaded(const KilnAppDelegate& delegate) {
    const QDeadlineTimer deadline(std::chrono::minutes(1));
    // The wait below sleeps until an event arrives. This timer supplies one about every 50 ms, so
    // the deadline and the state are tested again even when nothing else happens.
    QTimer wake;
    wake.start(50);
    // Both tests are needed: before the files are added nothing is being inspected, so the second
    // test alone could pass too early.
    while (delegate.model().sources().size() < 2 || delegate.model().inspecting()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The folder and everything in it are deleted when this object goes out of scope.
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    // The variables must be set before the QApplication exists, since Qt picks its platform plugin
    // while constructing it. Each folder is named after its variable.
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
        const QString folder = home.filePath(QString::fromLatin1(name));
        QDir().mkpath(folder);
        ::setenv(name, folder.toLocal8Bit().constData(), 1);
    }
    QApplication application(argc, argv);

    // The file suffix chooses the encoder, so the same pixels give one PNG and one JPEG to load.
    QImage picture(640, 480, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    const QString first = home.filePath(QStringLiteral("first.png"));
    const QString second = home.filePath(QStringLiteral("second.jpg"));
    if (!picture.save(first) || !picture.save(second))
        return 1;

    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        // The clock starts before the settings and the delegate are built, so their construction
        // counts. The QApplication is made once outside the loop and doesn't, nor does tearing
        // down the delegate, which happens after the time is recorded.
        const auto start = std::chrono::steady_clock::now();
        KilnAppDelegate::Environment environment;
        // A settings file of its own for each run keeps a run from starting with what an earlier
        // one stored.
        environment.store = std::make_unique<QSettings>(
            home.filePath(QStringLiteral("Calyxa-%1.conf").arg(run)), QSettings::IniFormat);
        environment.loginItem =
            std::make_unique<Kilnhouse::AutostartEntry>("calyxa-bench", "/usr/bin/calyxa");
        environment.trayAvailable = [] { return false; };
        // The first argument stands for the program name, as in argv. The environment owns its
        // store and login item through unique pointers, so it has to be moved in and is built anew
        // each run.
        KilnAppDelegate delegate({QStringLiteral("calyxa"), first, second}, std::move(environment));
        delegate.finishLaunching();
        if (!waitUntilLoaded(delegate)) {
            std::fprintf(stderr, "calyxa-bench-startup: the files were not loaded within a minute\n");
            return 1;
        }
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    // After sorting, the ends are the best and the worst time. The median is the element at half
    // the count, so with 10 runs it is the sixth fastest. At least one run is guaranteed above, so
    // the list is never empty here.
    std::sort(times.begin(), times.end());
    std::printf(
        "Calyxa start-up to two loaded files: median %.1f ms, best %.1f ms, worst %.1f ms over %d runs\n",
        times[times.size() / 2], times.front(), times.back(), runs);
    return 0;
}
