#pragma once

#include <QDBusConnection>
#include <QStringList>
#include <QUrl>

#include <filesystem>
#include <functional>
#include <vector>

class QObject;

// The desktop's file manager and link handler.
namespace Kilnhouse::Workspace {

// Opens a folder or link with the desktop's handler.
void openURL(const QUrl& url);

// Selects the files in the file manager (org.freedesktop.FileManager1.ShowItems), falling back to
// opening the first file's folder when no file manager answers. Never blocks.
void reveal(const std::vector<std::filesystem::path>& files);

// The same with the bus and the fallback given: `openFolder` runs when ShowItems fails, `done` after
// either, both on the thread of `context` and only while it lives.
void reveal(const QStringList& paths, QDBusConnection bus, std::function<void(const QUrl& folder)> openFolder,
            QObject* context, std::function<void()> done = {});

} // namespace Kilnhouse::Workspace
