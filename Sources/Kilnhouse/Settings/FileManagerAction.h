#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Kilnhouse {

// "Convert with Calyxa" in the user's file managers: the action of the application's desktop entry,
// and where those file managers are installed, a Nautilus script, a Dolphin service menu and a Thunar
// custom action. Install writes the missing pieces for this user only; Remove deletes what Install
// wrote and nothing else (a packaged desktop entry stays, as do the user's own actions). The XDG
// variables are read on every call.
class FileManagerAction {
  public:
    enum class Target { desktopEntry, nautilus, dolphin, thunar };
    enum class Status { installed, partlyInstalled, notInstalled };

    // Whether a program of that name is on the PATH.
    using ProgramFinder = std::function<bool(const std::string& name)>;
    static bool onPath(const std::string& name);

    // The program the action starts defaults to the running one.
    explicit FileManagerAction(std::optional<std::filesystem::path> program = {}, ProgramFinder installed = onPath);

    // The desktop entry, then each installed file manager.
    std::vector<Target> targets() const;
    // Where the target's action is written.
    std::filesystem::path file(Target target) const;
    // The target offers the action, whoever put it there.
    bool isInstalled(Target target) const;
    // A file this class wrote for the target is there, so Remove has something to take away.
    bool isOurs(Target target) const;

    Status status() const;
    bool complete() const { return status() == Status::installed; }
    bool removable() const;

    // Each returns why it stopped at the first piece it couldn't write or delete.
    std::optional<std::string> install();
    std::optional<std::string> remove();

  private:
    std::optional<std::string> install(Target target);
    std::optional<std::string> remove(Target target);

    std::filesystem::path program_;
    ProgramFinder installed_;
};

} // namespace Kilnhouse
