#pragma once

#include <QString>
#include <QUrl>
#include <functional>
#include <optional>
#include <string>

class QSettings;

namespace Kilnhouse::Support {

// The settings key that names the support address; a build has no address of its own.
inline constexpr char addressKey[] = "kiln.supportAddress";

QString version();

// The donation link: a text that parses as a link with the scheme exactly "https" and a host; none for
// anything else, so a plain-http or script link is never opened.
std::optional<QUrl> donateURL(const QString& configured);
// The build's donation link (CALYXA_DONATE_URL), checked once per process.
const std::optional<QUrl>& donateURL();
QString address(const QSettings& store);

QString subject(const QString& version);
// The questions for the user, then the diagnostics report.
QString body(const std::string& report);
QUrl mailURL(const QString& address, const QString& subject, const QString& body);

struct Alert {
    QString message;
    QString informativeText;
};
// What the user is told when no mail program takes the message.
Alert fallbackAlert(const QString& address);

struct Handlers {
    // Opens the message in the mail program; false when there is none or it fails.
    std::function<bool(const QUrl&)> openMail;
    std::function<void(const QString& text)> copy;
    std::function<void(const Alert&)> show;
};
Handlers desktopHandlers();

// Opens a mail to support with the diagnostics report, or copies the report and explains how to send it.
void reportProblem(const QString& address, const Handlers& handlers = desktopHandlers());

} // namespace Kilnhouse::Support
