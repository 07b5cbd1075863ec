#include "AppTestSupport.h"
#include "Kilnhouse/Shell/Notifier.h"
#include "TestSupport.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QProcess>
#include <QThread>
#include <QUrl>
#include <gtest/gtest.h>
#include <mutex>

namespace NotifierTestsFile {

using Kilnhouse::Notifier;
using namespace std::chrono_literals;

namespace {

const std::string savedBeside = "Saved beside the originals. Click to show in your file manager.";

// Numbering starts at 1, so a count of 2 gives "out 1.png" and "out 2.png".
std::vector<std::filesystem::path> numberedOutputs(int count) {
    std::vector<std::filesystem::path> outputs;
    for (int i = 1; i <= count; ++i)
        outputs.push_back("/exports/out " + std::to_string(i) + ".png");
    return outputs;
}

TEST(NotifierContent, TitleBodyAndPathsFollowTheBatch) {
    // Rows that leave out the last field keep besideOriginals true. The 50 and 120 rows pin the
    // cap: the title still counts 120 files, but 50 paths are kept.
    const struct {
        const char* what;
        std::vector<std::filesystem::path> outputs;
        std::optional<std::string> failure;
        std::string title;
        std::string body;
        qsizetype paths;
        bool besideOriginals = true;
    } cases[] = {
        {"one output", {"/photos/beach.heic.png"}, {}, "Converted beach.heic.png", savedBeside, 1},
        {"kept in the exports folder", numberedOutputs(2), {}, "Converted 2 files",
         "Saved in Calyxa's exports folder. Click to show in your file manager.", 2, false},
        {"two outputs", numberedOutputs(2), {}, "Converted 2 files", savedBeside, 2},
        {"fifty outputs", numberedOutputs(50), {}, "Converted 50 files", savedBeside, 50},
        {"120 outputs", numberedOutputs(120), {}, "Converted 120 files", savedBeside, 50},
        {"failure",
         {},
         "The file could not be read.",
         "Conversion didn't finish",
         "The file could not be read.",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Notifier::Content content = Notifier::content(c.outputs, c.failure, c.besideOriginals);
        EXPECT_EQ(content.title.toStdString(), c.title);
        EXPECT_EQ(content.body.toStdString(), c.body);
        // A wrong size has to stop here, because the loop below indexes content.paths up to the
        // expected count. For 120 outputs it compares the first 50, so the kept paths must be the
        // leading ones, in order.
        ASSERT_EQ(content.paths.size(), c.paths);
        for (qsizetype i = 0; i < c.paths; ++i)
            EXPECT_EQ(content.paths[i].toStdString(), c.outputs[std::size_t(i)].string());
    }
}

// A D-Bus daemon of the test's own, so the desktop's notification service never sees the tests.
class PrivateBus {
  public:
    // Each early return leaves address_ empty, which is how isRunning() reports that there is no
    // bus.
    PrivateBus() {
        if (!TestSupport::hasProgram("dbus-daemon"))
            return;
        // The socket lives in the temporary folder, and the policy lets any connection own any
        // name, which the fake services need. No service directories are listed, so the bus can't
        // start a real service on demand to fill a missing name.
        const auto config = folder_.write(
            "bus.conf", "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                        "<busconfig><type>session</type><listen>unix:dir=" +
                            folder_.path().string() +
                            "</listen><auth>EXTERNAL</auth>"
                            "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        // --nofork keeps the daemon as this process's direct child, so kill() reaches it.
        // --print-address=1 writes the address to standard output, where it is read below.
        daemon_.start("dbus-daemon", {"--nofork", "--print-address=1",
                                      QString::fromStdString("--config-file=" + config.string())});
        if (!daemon_.waitForStarted(5000) || !daemon_.waitForReadyRead(5000))
            return;
        // The printed line ends in a newline, which must not become part of the address.
        address_ = QString::fromUtf8(daemon_.readLine().trimmed());
    }
    // Qt keeps connections by name for the whole process. Dropping them here lets the next test
    // use "desktop" and "notifier" again and reach its own daemon, not this dead one.
    ~PrivateBus() {
        for (const QString& name : names_)
            QDBusConnection::disconnectFromBus(name);
        daemon_.kill();
        daemon_.waitForFinished(5000);
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool isRunning() const { return !address_.isEmpty(); }

    // A new connection to the bus under a name of its own.
    QDBusConnection connect(const QString& name) {
        // Remembered so that the destructor can drop the connection by name.
        names_.append(name);
        return QDBusConnection::connectToBus(address_, name);
    }

  private:
    TestSupport::TemporaryFolder folder_;
    QProcess daemon_;
    QString address_;
    QStringList names_;
};

// The parts of a Notify call the tests look at. Arguments 1 and 2, the id to replace and the icon,
// are not kept.
struct Notify {
    QString app;
    QString title;
    QString body;
    QStringList actions;
    QVariantMap hints;
    int timeout = 0;
};

// Stands in for the desktop: the notification service and the file manager. Calls arrive on Qt's
// D-Bus thread, so what they record is guarded and the test's waiter is woken.
class FakeDesktop : public QDBusVirtualObject {
  public:
    explicit FakeDesktop(AppTestSupport::Waiter& waiter) : waiter_(waiter) {}

    // Answers the three methods the tests need and records two of them. Returning false for
    // anything else tells Qt the message was not handled, so the caller gets an error reply.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        std::lock_guard lock(mutex_);
        const QList<QVariant> arguments = message.arguments();
        if (message.member() == "Notify" && arguments.size() == 8) {
            notifies_.push_back({arguments[0].toString(), arguments[3].toString(), arguments[4].toString(),
                                 arguments[5].toStringList(), qdbus_cast<QVariantMap>(arguments[6]),
                                 arguments[7].toInt()});
            // The id is the number of calls so far: the first notification gets 1, the second 2.
            // The fixture's announce() relies on this. It is sent as a uint because the protocol's
            // ids are unsigned.
            connection.send(message.createReply(QVariant::fromValue(uint(notifies_.size()))));
        } else if (message.member() == "GetServerInformation") {
            connection.send(message.createReply(QVariantList{"Fake", "Tests", "1", "1.2"}));
        } else if (message.member() == "ShowItems" && arguments.size() == 2) {
            shown_.push_back(arguments[0].toStringList());
            connection.send(message.createReply());
        } else {
            return false;
        }
        waiter_.wake();
        return true;
    }
    QString introspect(const QString&) const override { return {}; }

    // Returns a copy taken under the lock, so a test can read it while further calls arrive.
    std::vector<Notify> notifies() const {
        std::lock_guard lock(mutex_);
        return notifies_;
    }
    std::vector<QStringList> shown() const {
        std::lock_guard lock(mutex_);
        return shown_;
    }

  private:
    // Not owned: the waiter has to outlive this object, so the fixture declares it first.
    AppTestSupport::Waiter& waiter_;
    mutable std::mutex mutex_;
    std::vector<Notify> notifies_;
    std::vector<QStringList> shown_;
};

class NotifierTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { AppTestSupport::ensureApplication(); }
    void SetUp() override {
        // The desktop answers on a thread of its own, as a real one does, so blocking calls get through.
        desktop.moveToThread(&desktopThread);
        desktopThread.start();
        // The thread is already running at this point, and GoogleTest still calls TearDown() after
        // a skip, so the cleanup has to cope with a missing bus.
        if (!bus.isRunning())
            GTEST_SKIP() << "dbus-daemon is not installed";
    }

    // The paths are unregistered before the thread stops, so no call is sent to an object whose
    // event loop has ended. The wait matters because destroying a running QThread aborts the
    // program.
    void TearDown() override {
        if (bus.isRunning()) {
            desktopBus.unregisterObject("/org/freedesktop/Notifications");
            desktopBus.unregisterObject("/org/freedesktop/FileManager1");
        }
        desktopThread.quit();
        desktopThread.wait();
    }

    // The desktop's side: the notification service, and the file manager when asked for.
    void offerServices(bool withFileManager) {
        // The object goes on the bus before the name is claimed, so whoever sees the name can
        // already call it.
        desktopBus.registerVirtualObject("/org/freedesktop/Notifications", &desktop);
        ASSERT_TRUE(desktopBus.registerService("org.freedesktop.Notifications"));
        if (!withFileManager)
            return;
        desktopBus.registerVirtualObject("/org/freedesktop/FileManager1", &desktop);
        ASSERT_TRUE(desktopBus.registerService("org.freedesktop.FileManager1"));
    }

    std::unique_ptr<Notifier> makeNotifier() {
        auto notifier = std::make_unique<Notifier>(bus.connect("notifier"));
        // Replaces the real folder opener, so a test records the folder and opens no window. Both
        // callbacks capture the fixture, so the notifier must not outlive it; the tests hold it in
        // a local.
        notifier->setFolderOpener([this](const QUrl& folder) {
            openedFolders.append(folder);
            waiter.wake();
        });
        QObject::connect(notifier.get(), &Notifier::revealed, [this](const QStringList& paths) {
            revealed.append(paths);
            waiter.wake();
        });
        return notifier;
    }

    // The sending connection is a parameter so that a test can also send a signal from someone
    // other than the service.
    void sendSignal(QDBusConnection& from, const QString& name, const QVariantList& arguments) {
        QDBusMessage signal = QDBusMessage::createSignal("/org/freedesktop/Notifications",
                                                         "org.freedesktop.Notifications", name);
        signal.setArguments(arguments);
        from.send(signal);
    }

    // Announces the outputs and waits until the service has the notification; its id.
    uint announce(Notifier& notifier, const std::vector<std::filesystem::path>& outputs,
                  const std::optional<std::string>& failure = {}) {
        // The wait below is for one more than this count, so the helper works however many
        // notifications came before.
        const std::size_t before = desktop.notifies().size();
        // A click can only be answered once the notifier has the service's reply.
        bool answered = outputs.empty() || failure.has_value();
        const auto connection =
            QObject::connect(&notifier, &Notifier::posted, [&](uint) {
                answered = true;
                waiter.wake();
            });
        notifier.announce(outputs, failure);
        // For a batch with files, both the service's record and the posted signal are needed, and
        // they may come in either order. A failure or an empty batch waits just for the record,
        // since answered starts out true.
        EXPECT_TRUE(waiter.waitUntil([&] { return desktop.notifies().size() == before + 1 && answered; }));
        // The lambda refers to the local answered, so it must be gone before this function
        // returns.
        QObject::disconnect(connection);
        // Matches the id the fake service replied with, because that is also its count of calls.
        // It holds as long as announcements are made one at a time.
        return uint(desktop.notifies().size());
    }

    // The order of these members matters: desktop takes the waiter and desktopBus uses the bus, so
    // both come earlier. Destruction runs in reverse, which leaves the bus until last.
    PrivateBus bus;
    AppTestSupport::Waiter waiter;
    FakeDesktop desktop{waiter};
    QThread desktopThread;
    // QDBusConnection has no default constructor, so without a daemon this attaches to a name
    // nobody opened, giving a disconnected object.
    QDBusConnection desktopBus = bus.isRunning() ? bus.connect("desktop") : QDBusConnection("none");
    TestSupport::TemporaryFolder folder;
    QList<QUrl> openedFolders;
    QList<QStringList> revealed;
};

TEST_F(NotifierTest, PostsTheBatchThroughTheNotificationService) {
    offerServices(false);
    auto notifier = makeNotifier();
    EXPECT_TRUE(notifier->isAvailable());

    announce(*notifier, {"/photos/beach.png"});
    announce(*notifier, {}, "The file could not be read.");

    const auto posted = desktop.notifies();
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].app, "Calyxa");
    EXPECT_EQ(posted[0].title, "Converted beach.png");
    EXPECT_EQ(posted[0].body.toStdString(), savedBeside);
    // Actions come in pairs of key and label. "default" is the key the protocol uses for a click
    // on the notification itself.
    EXPECT_EQ(posted[0].actions, QStringList({"default", "Show in Files"}));
    EXPECT_EQ(posted[0].hints.value("sound-name").toString(), "complete");
    // In the protocol, -1 leaves the display time to the notification service.
    EXPECT_EQ(posted[0].timeout, -1);
    // A failure has no files, so nothing to click for.
    EXPECT_EQ(posted[1].title, "Conversion didn't finish");
    EXPECT_EQ(posted[1].body, "The file could not be read.");
    EXPECT_TRUE(posted[1].actions.isEmpty());
}

// Covers two kinds of absence: a working bus on which nobody owns the service name, and a
// connection that was never opened.
TEST_F(NotifierTest, WithoutANotificationServiceNothingFails) {
    auto notifier = makeNotifier();
    EXPECT_FALSE(notifier->isAvailable());
    notifier->announce({"/photos/beach.png"}, std::nullopt);
    notifier->announce({}, "The file could not be read.");
    EXPECT_TRUE(desktop.notifies().empty());

    Notifier disconnected(QDBusConnection("not connected"));
    EXPECT_FALSE(disconnected.isAvailable());
    disconnected.announce({"/photos/beach.png"}, std::nullopt);
}

TEST_F(NotifierTest, ClickShowsTheFilesThatStillExist) {
    offerServices(true);
    auto notifier = makeNotifier();
    const auto kept = folder.write("kept one.png", "png");
    const auto gone = folder.write("gone.png", "png");
    // One file is deleted after the announcement, one stays and one never existed, so a click must
    // leave out both missing files and still show the third.
    const uint id = announce(*notifier, {gone, kept, folder / "never made.png"});
    std::filesystem::remove(gone);

    sendSignal(desktopBus, "ActionInvoked", {id, "default"});
    ASSERT_TRUE(waiter.waitUntil([&] { return !revealed.isEmpty(); }));

    EXPECT_EQ(revealed, QList<QStringList>({{QString::fromStdString(kept.string())}}));
    ASSERT_EQ(desktop.shown().size(), 1u);
    // The file manager receives file URLs in encoded form, so the space in "kept one.png" travels
    // as %20.
    EXPECT_EQ(desktop.shown()[0],
              QStringList(
                  {QUrl::fromLocalFile(QString::fromStdString(kept.string())).toString(QUrl::FullyEncoded)}));
    EXPECT_TRUE(openedFolders.isEmpty());
}

// The notification service is there but nobody owns the file manager's name, so the click falls
// back to opening the folder that holds the output. The revealed signal is still expected.
TEST_F(NotifierTest, WithoutAFileManagerTheFolderOpens) {
    offerServices(false);
    auto notifier = makeNotifier();
    const auto output = folder.write("result.png", "png");
    const uint id = announce(*notifier, {output});

    sendSignal(desktopBus, "ActionInvoked", {id, "default"});
    ASSERT_TRUE(waiter.waitUntil([&] { return !revealed.isEmpty(); }));

    EXPECT_EQ(openedFolders,
              QList<QUrl>({QUrl::fromLocalFile(QString::fromStdString(folder.path().string()))}));
}

// Sends five clicks that must do nothing, then a valid one that shows the signals are being
// handled. The five are a notification already closed, one whose file is missing, a failure, an id
// never given out, and a valid id sent by a connection that isn't the service.
TEST_F(NotifierTest, ClicksThatMustNotRevealAnything) {
    offerServices(true);
    auto notifier = makeNotifier();
    const auto first = folder.write("first.png", "png");
    const auto second = folder.write("second.png", "png");
    const uint closed = announce(*notifier, {first});
    const uint allGone = announce(*notifier, {folder / "deleted.png"});
    const uint failed = announce(*notifier, {}, "The file could not be read.");
    const uint open = announce(*notifier, {second});
    const uint strangersPick = announce(*notifier, {first});
    // Sent on the same connection as the later clicks, so it arrives before the click on the same
    // id. Reason 2 means the user dismissed it.
    sendSignal(desktopBus, "NotificationClosed", {closed, 2u});

    QDBusConnection stranger = bus.connect("stranger");
    sendSignal(stranger, "ActionInvoked", {strangersPick, "default"});
    // A round trip through the bus puts the stranger's signal ahead of the desktop's next ones.
    stranger.call(QDBusMessage::createMethodCall("org.freedesktop.Notifications",
                                                 "/org/freedesktop/Notifications",
                                                 "org.freedesktop.Notifications", "GetServerInformation"));
    sendSignal(desktopBus, "ActionInvoked", {closed, "default"});
    sendSignal(desktopBus, "ActionInvoked", {allGone, "default"});
    sendSignal(desktopBus, "ActionInvoked", {failed, "default"});
    sendSignal(desktopBus, "ActionInvoked", {999u, "default"});
    // Signals arrive in order: once the last one is handled, the ones before it did nothing.
    sendSignal(desktopBus, "ActionInvoked", {open, "default"});
    ASSERT_TRUE(waiter.waitUntil([&] { return !revealed.isEmpty(); }));

    // A reveal from any earlier click would add an entry, or come first, and break this
    // comparison.
    EXPECT_EQ(revealed, QList<QStringList>({{QString::fromStdString(second.string())}}));
    EXPECT_EQ(desktop.shown().size(), 1u);
}

TEST_F(NotifierTest, OnlyRecentNotificationsKeepTheirFiles) {
    offerServices(true);
    auto notifier = makeNotifier();
    const auto oldest = folder.write("oldest.png", "png");
    const auto newest = folder.write("newest.png", "png");
    const uint forgotten = announce(*notifier, {oldest});
    uint latest = 0;
    // With the first announcement this makes one more than the limit, so the oldest has to be
    // dropped while the newest stays.
    for (int i = 0; i < Notifier::maxRemembered; ++i)
        latest = announce(*notifier, {newest});

    // The forgotten id is clicked first, so if its files were still remembered, oldest.png would
    // be revealed ahead of newest.png.
    sendSignal(desktopBus, "ActionInvoked", {forgotten, "default"});
    sendSignal(desktopBus, "ActionInvoked", {latest, "default"});
    ASSERT_TRUE(waiter.waitUntil([&] { return !revealed.isEmpty(); }));

    EXPECT_EQ(revealed, QList<QStringList>({{QString::fromStdString(newest.string())}}));
}

} // namespace

} // namespace NotifierTestsFile
