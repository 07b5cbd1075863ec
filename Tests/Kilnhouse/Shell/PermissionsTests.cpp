#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "AppTestSupport.h"
#include "Kilnhouse/Shell/Permissions.h"
#include "TestSupport.h"
#include "BuildPaths.h"

namespace PermissionsTestsFile {

using Kilnhouse::Permissions;
using State = Kilnhouse::Permissions::State;
using namespace TestSupport;

namespace {

class PermissionsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { AppTestSupport::ensureApplication(); }

    // Serves the event loop until the notification state has arrived.
    static bool waitForNotifications(const Permissions& permissions, State expected) {
        AppTestSupport::Waiter waiter;
        QObject::connect(&permissions, &Permissions::notificationsChanged, [&waiter] { waiter.wake(); });
        return waiter.waitUntil([&] { return permissions.notifications() == expected; },
                                std::chrono::seconds(5));
    }
};

TEST_F(PermissionsTest, NothingIsProbedBeforeTheFirstRefresh) {
    int probes = 0;
    // Each probe counts its call and returns true. The starting states, allowed and notAsked,
    // therefore come from the object and not from a probe.
    const Permissions permissions({[&] { return ++probes > 0; }, [&] { return ++probes > 0; }});
    EXPECT_EQ(permissions.service(), State::allowed);
    EXPECT_EQ(permissions.notifications(), State::notAsked);
    EXPECT_EQ(probes, 0);
}

TEST_F(PermissionsTest, ARefreshShowsWhatTheDesktopHas) {
    struct Row {
        bool installed;
        bool notificationService;
        State service;
        State notifications;
    };
    // The third row differs in its two answers, which shows that each state follows its own probe.
    for (const Row& row :
         {Row{true, true, State::allowed, State::allowed}, Row{false, false, State::blocked, State::blocked},
          Row{true, false, State::allowed, State::blocked}}) {
        Permissions permissions({[&] { return row.installed; }, [&] { return row.notificationService; }});
        permissions.refresh();
        EXPECT_EQ(permissions.service(), row.service);
        EXPECT_TRUE(waitForNotifications(permissions, row.notifications));
    }
}

// The service state starts as allowed. The first refresh makes it blocked, the second changes
// nothing and the third makes it allowed again, hence two signals. Notifications go from notAsked
// to allowed once and then stay, hence one.
TEST_F(PermissionsTest, ObserversHearOnlyOfChanges) {
    bool installed = false;
    Permissions permissions({[&] { return installed; }, [] { return true; }});
    int service = 0;
    int notifications = 0;
    QObject::connect(&permissions, &Permissions::serviceChanged, [&] { ++service; });
    QObject::connect(&permissions, &Permissions::notificationsChanged, [&] { ++notifications; });
    permissions.refresh();
    ASSERT_TRUE(waitForNotifications(permissions, State::allowed));
    permissions.refresh();
    installed = true;
    permissions.refresh();
    // Lets answers still queued from the last two refreshes arrive before the counts are read, so
    // a surplus signal would show.
    QCoreApplication::processEvents();
    EXPECT_EQ(service, 2);
    EXPECT_EQ(notifications, 1);
}

TEST_F(PermissionsTest, AGoneObjectIgnoresTheLateNotificationAnswer) {
    bool asked = false;
    {
        // The assignment is intended: the probe records that it ran and answers true. The object
        // is destroyed before the event loop runs, so the probe must never be called.
        Permissions permissions({[] { return true; }, [&] { return asked = true; }});
        permissions.refresh();
    }
    QCoreApplication::processEvents();
    EXPECT_FALSE(asked);
}

// Where the desktop finds the entry decides; the user's copy hides a system one.
TEST_F(PermissionsTest, TheFileManagerActionCountsWhenItsEntryIsInstalled) {
    // The entry is read from the source tree, so dropping the action from the shipped file fails
    // this test.
    const std::string shipped = readFile(fs::path(BuildPaths::sourceDir) / "Sources/Kilnhouse/Shell/calyxa.desktop");
    struct Row {
        const char* user;   // the user's entry, or none
        const char* system; // the system's entry, or none
        bool installed;
    };
    // A valid entry that offers no action. As the user's copy it hides the complete system entry,
    // so the fourth row expects false.
    const std::string noAction = "[Desktop Entry]\nType=Application\nName=Calyxa\nExec=calyxa %F\n";
    for (const Row& row : {Row{nullptr, nullptr, false}, Row{nullptr, shipped.c_str(), true},
                           Row{shipped.c_str(), nullptr, true}, Row{noAction.c_str(), shipped.c_str(), false},
                           Row{nullptr, noAction.c_str(), false}}) {
        TemporaryFolder folder;
        // Both variables are redirected, so entries installed on the machine running the test
        // can't affect the result.
        const ScopedVariable dataHome{"XDG_DATA_HOME", (folder / "user").string()};
        const ScopedVariable dataDirs{"XDG_DATA_DIRS", (folder / "system").string()};
        if (row.user)
            folder.write("user/applications/calyxa.desktop", row.user);
        if (row.system)
            folder.write("system/applications/calyxa.desktop", row.system);
        EXPECT_EQ(Permissions::desktopActionInstalled(), row.installed)
            << (row.user ? "user entry" : "no user entry") << ", "
            << (row.system ? "system entry" : "no system entry");
    }
}

// The user's entry is the shipped one with its first line replaced by the group header and
// Hidden=true. The action is still in the file, so Hidden alone has to make the answer false.
TEST_F(PermissionsTest, AHiddenEntryIsNotInstalled) {
    TemporaryFolder folder;
    const ScopedVariable dataHome{"XDG_DATA_HOME", (folder / "user").string()};
    const ScopedVariable dataDirs{"XDG_DATA_DIRS", (folder / "system").string()};
    const std::string shipped = readFile(fs::path(BuildPaths::sourceDir) / "Sources/Kilnhouse/Shell/calyxa.desktop");
    // Keys after the action's group belong to it; Hidden goes in the entry's own group.
    folder.write("user/applications/calyxa.desktop",
                 "[Desktop Entry]\nHidden=true\n" + shipped.substr(shipped.find('\n') + 1));
    EXPECT_FALSE(Permissions::desktopActionInstalled());
}

} // namespace

} // namespace PermissionsTestsFile
