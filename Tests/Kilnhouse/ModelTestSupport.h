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
#include "Kilnhouse/KilnModel.h"
#include "Kilnhouse/KilnSettings.h"
#include "Kilnhouse/LoginItem.h"

namespace ModelTestSupport {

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
