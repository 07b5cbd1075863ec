#pragma once

// What the tests of the model and the widgets over it share: a model over a private settings file,
// and background work held back so a test decides when each piece runs.
#include <QCoreApplication>
#include <QSettings>
#include <QString>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "AppTestSupport.h"
#include "Kilnhouse/Shell/KilnModel.h"
#include "Kilnhouse/Shell/KilnSettings.h"
#include "Kilnhouse/Shell/LoginItem.h"
#include "KilnhouseCore/Engine/OutputFormat.h"
#include "TestSupport.h"

namespace ModelTestSupport {

// A folder standing in for the user's home for a test's lifetime: home, settings, data (exports and
// Trash) and state folders inside it, inputs in `in`. The Trash is the data folder's only while home
// is on the files' volume, so home exists.
struct PrivateHome {
    PrivateHome() {
        std::filesystem::create_directories(in);
        std::filesystem::create_directories(folder / "home");
    }

    TestSupport::TemporaryFolder folder;
    std::filesystem::path in = folder / "in";
    TestSupport::ScopedVariable home{"HOME", (folder / "home").string()};
    TestSupport::ScopedVariable configHome{"XDG_CONFIG_HOME", (folder / "config").string()};
    TestSupport::ScopedVariable dataHome{"XDG_DATA_HOME", (folder / "data").string()};
    TestSupport::ScopedVariable stateHome{"XDG_STATE_HOME", (folder / "state").string()};
};

// A format's catalog position, as the model holds it.
inline std::int64_t indexOf(KilnhouseCore::OutputFormat format) {
    return static_cast<std::int64_t>(format.index());
}

// A model whose settings live in "Calyxa.conf" in the folder and never touch the login items.
inline std::unique_ptr<Kilnhouse::KilnModel> privateModel(const std::filesystem::path& folder) {
    auto store =
        std::make_unique<QSettings>(QString::fromStdString((folder / "Calyxa.conf").string()), QSettings::IniFormat);
    return std::make_unique<Kilnhouse::KilnModel>(std::make_unique<Kilnhouse::KilnSettings>(
        std::move(store), false, std::make_unique<Kilnhouse::AutostartEntry>("calyxa", "/usr/bin/calyxa")));
}

// Delivers what background work has posted to the main thread so far.
inline void deliver() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

inline bool waitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    return AppTestSupport::serveUntil(condition, bound);
}

// Background work held back, so a test decides when each piece runs and in which order results arrive.
struct HeldWork {
    std::vector<std::function<void()>> tasks;

    Kilnhouse::KilnModel::BackgroundRunner runner() {
        return [this](std::function<void()> work) { tasks.push_back(std::move(work)); };
    }
    // Runs one held task here and delivers its result.
    void run(std::size_t index) {
        tasks.at(index)();
        deliver();
    }
};

} // namespace ModelTestSupport
