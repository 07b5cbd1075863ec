#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace Kilnhouse {

// The program as one quoted argument of a desktop entry's Exec key, escaped for the key's string value
// too, so any path survives.
std::string desktopExecArgument(const std::filesystem::path& program);

// Whether the application opens at login, and the switch that changes it.
class LoginItem {
  public:
    virtual ~LoginItem() = default;

    // Names the item; empty or ending in ".test" marks a build that must never switch it on by itself.
    virtual std::string identifier() const = 0;
    virtual bool isEnabled() const = 0;
    // Each returns the reason when the change failed.
    virtual std::optional<std::string> enable() = 0;
    virtual std::optional<std::string> disable() = 0;
};

// The XDG autostart entry $XDG_CONFIG_HOME/autostart/<identifier>.desktop, which the desktop session
// starts at login. The variables are read on every call.
class AutostartEntry final : public LoginItem {
  public:
    // The program defaults to the running executable.
    explicit AutostartEntry(std::string identifier = "calyxa", std::optional<std::filesystem::path> program = {});

    std::string identifier() const override { return identifier_; }
    bool isEnabled() const override;
    std::optional<std::string> enable() override;
    std::optional<std::string> disable() override;

    // The user's entry, which overrides a system-wide one of the same name.
    std::filesystem::path file() const;

  private:
    std::optional<std::filesystem::path> systemFile() const;

    std::string identifier_;
    std::filesystem::path program_;
};

} // namespace Kilnhouse
