#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace KilnhouseCore::MediaTools {

// Outside programs are looked up afresh on every call, in this order: the folder named by
// KILNHOUSE_HELPERS, the installed helpers folder, then the standard system folders.
std::optional<std::filesystem::path> tool(std::string_view name);

std::optional<std::filesystem::path> ffmpeg();
std::optional<std::filesystem::path> ffprobe();
// The office suite's program: KILNHOUSE_LIBREOFFICE (the program, or the suite's folder) first.
std::optional<std::filesystem::path> soffice();

namespace testing {
// Replaces the standard system folders of the lookup; an empty list restores them.
void setSystemFolders(std::vector<std::filesystem::path> folders);
} // namespace testing

} // namespace KilnhouseCore::MediaTools
