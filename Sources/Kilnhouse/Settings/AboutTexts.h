#pragma once

#include <QString>

#include <filesystem>
#include <optional>

// The texts of the settings page's support section and About group that come from the build.
namespace Kilnhouse::AboutTexts {

// "2.4 (118)"; "Development (118)" without a version; "Development" without either.
QString version(const QString& shortVersion, const QString& build);
// The running build's version and build number.
QString version();

// Credits written in Markdown, shown with inline styles only: line breaks and blank lines stay as
// typed, and headings, lists, quotes, code blocks and raw HTML are shown as plain text.
QString inlineOnlyMarkdown(const QString& markdown);
// The credits file as rich text for a label; none when it can't be read as UTF-8.
std::optional<QString> acknowledgementsHTML(const std::filesystem::path& file);
// The credits of the installed application, or the fixed fallback text; read once per process.
const QString& acknowledgements();
// Shown when the credits file is missing or unreadable.
QString acknowledgementsFallback();

// Where the credits are looked for: beside the program in a build, then under share/ when installed.
std::filesystem::path acknowledgementsFile();
// The installed folder of licence notes, whether or not it exists.
std::filesystem::path licenceFolder();

} // namespace Kilnhouse::AboutTexts
