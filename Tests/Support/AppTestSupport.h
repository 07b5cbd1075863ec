#pragma once

// What the application's tests share: one application object, and waiting on the Qt event loop
// without sleeping: a test spins the loop until its condition holds, bounded by a timer, and other
// threads wake it when something happened.
#if __has_include(<QApplication>)
#include <QApplication>
using SuiteApplication = QApplication;
#else
#include <QGuiApplication>
using SuiteApplication = QGuiApplication;
#endif
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QMetaObject>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <ostream>
#include <thread>

namespace AppTestSupport {

// One application object for the whole suite, offscreen, of the richest kind the suite links, so that
// every test can share it.
inline void ensureApplication() {
    if (QCoreApplication::instance())
        return;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static int argc = 1;
    static char name[] = "KilnhouseTests";
    static char* argv[] = {name, nullptr};
    // Never destroyed: a widget application torn down among the exit handlers calls into Qt Gui's
    // statics after they are gone.
    static auto* application = new SuiteApplication(argc, argv);
    (void)application;
}

class Waiter {
  public:
    // From any thread: makes the waiting loop look at its condition again.
    void wake() {
        QMetaObject::invokeMethod(
            &loop_, [this] { loop_.quit(); }, Qt::QueuedConnection);
    }

    // Runs the event loop until the condition holds; false when the bound passes first.
    bool waitUntil(const std::function<bool()>& condition,
                   std::chrono::milliseconds bound = std::chrono::seconds(10)) {
        const QDeadlineTimer deadline(bound);
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop_, &QEventLoop::quit);
        timer.start(bound);
        while (!condition()) {
            if (deadline.hasExpired())
                return false;
            loop_.exec();
        }
        return true;
    }

  private:
    QEventLoop loop_;
};

// Serves the event loop until the condition holds; false when the bound passes first. For conditions
// that posted events (results from other threads, timers) change.
inline bool serveUntil(const std::function<bool()>& condition,
                       std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    const QDeadlineTimer deadline(bound);
    QTimer wakeAtDeadline;
    wakeAtDeadline.setSingleShot(true);
    wakeAtDeadline.start(bound);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// Runs blocking work (a client that waits for a reply) on another thread while this thread's event
// loop serves it; the work's result.
template <class Work>
auto whileServing(Work work, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    using Result = decltype(work());
    std::optional<Result> result;
    std::atomic<bool> done = false;
    Waiter waiter;
    std::thread worker([&] {
        result = work();
        done = true;
        waiter.wake();
    });
    waiter.waitUntil([&] { return done.load(); }, bound);
    worker.join();
    return *result;
}

} // namespace AppTestSupport

// Failure messages show Qt texts as text.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}
