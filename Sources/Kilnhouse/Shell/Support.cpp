/*
 * Builds a support email from the diagnostics report and hands it to the desktop, with a fallback
 * when it cannot be opened. reportProblem tries handlers.openMail with a mailto URL; if that
 * handler is empty or returns false, the report is copied and an alert gives the address. The
 * desktop's side comes in through Handlers, so the flow itself touches neither clipboard nor
 * windows; desktopHandlers supplies the real ones.
 */
#include "Kilnhouse/Shell/Support.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QMessageBox>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>

#include "Kilnhouse/Shell/KilnDiagnostics.h"

namespace Kilnhouse::Support {

namespace {

// Whether the desktop names a program for mailto links; opening one without it would only fail later,
// or open a browser.
bool hasMailHandler() {
    const QString xdgMime = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"));
    if (xdgMime.isEmpty())
        return false;
    QProcess query;
    query.start(xdgMime, {QStringLiteral("query"), QStringLiteral("default"),
                          QStringLiteral("x-scheme-handler/mailto")});
    // A query that hangs is killed after three seconds, and the second wait lets the process end
    // before its QProcess is destroyed. The caller then treats it as no mail program.
    if (!query.waitForFinished(3000)) {
        query.kill();
        query.waitForFinished(1000);
        return false;
    }
    // Success alone is not enough: empty output means that no program is named.
    return query.exitStatus() == QProcess::NormalExit && query.exitCode() == 0 &&
           !query.readAllStandardOutput().trimmed().isEmpty();
}

} // namespace

QString version() {
    return QStringLiteral(CALYXA_VERSION);
}

std::optional<QUrl> donateURL(const QString& configured) {
    const QString text = configured.trimmed();
    if (text.isEmpty())
        return std::nullopt;
    const QUrl url(text, QUrl::StrictMode);
    // QUrl lowercases the scheme when parsing, so "HTTPS" passes as well; plain http or a link
    // without a host gives nothing.
    if (!url.isValid() || url.scheme() != QStringLiteral("https") || url.host().isEmpty())
        return std::nullopt;
    return url;
}

const std::optional<QUrl>& donateURL() {
    // Parsed on the first call only; the static lives on, so the returned reference stays valid.
    static const std::optional<QUrl> url = donateURL(QStringLiteral(CALYXA_DONATE_URL));
    return url;
}

QString address(const QSettings& store) {
    return store.value(QLatin1String(addressKey)).toString().trimmed();
}

QString subject(const QString& version) {
    return QStringLiteral("Calyxa ") + version + QStringLiteral(": a problem");
}

QString body(const std::string& report) {
    return QStringLiteral("What happened?\n\n\nWhat were you converting, and to which format?\n\n\n"
                          "---- Details for support (no file contents) ----\n") +
           QString::fromStdString(report);
}

QUrl mailURL(const QString& address, const QString& subject, const QString& body) {
    // Every reserved character encoded, "+" too: some mail programs read a bare "+" as a blank.
    const QByteArray query =
        "subject=" + QUrl::toPercentEncoding(subject) + "&body=" + QUrl::toPercentEncoding(body);
    QUrl url;
    url.setScheme(QStringLiteral("mailto"));
    url.setPath(address);
    // The query is already encoded, so "a+b" arrives here as "a%2Bb" and must not be decoded or
    // encoded again.
    url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    return url;
}

Alert fallbackAlert(const QString& address) {
    return {
        QStringLiteral("Email ") + address,
        QStringLiteral("No mail app is set up on this computer. The support details are copied: paste them "
                       "into an email to ") +
            address + QStringLiteral(" with a few words about what happened.")};
}

Handlers desktopHandlers() {
    // False from either step sends reportProblem to its fallback, so the link is not even tried
    // without a mail program.
    return {[](const QUrl& url) { return hasMailHandler() && QDesktopServices::openUrl(url); },
            [](const QString& text) {
                QClipboard* clipboard = QGuiApplication::clipboard();
                clipboard->clear();
                clipboard->setText(text);
            },
            [](const Alert& alert) {
                QMessageBox box(QMessageBox::Information, QString(), alert.message);
                box.setInformativeText(alert.informativeText);
                box.exec();
            }};
}

void reportProblem(const QString& address, const Handlers& handlers) {
    // Taken once, so the email and the clipboard carry the same report.
    const std::string report = KilnDiagnostics::report();
    const QUrl url = mailURL(address, subject(version()), body(report));
    if (url.isValid() && handlers.openMail && handlers.openMail(url))
        return;
    // Copying comes before the alert, whose text says that the details are already copied.
    if (handlers.copy)
        handlers.copy(QString::fromStdString(report));
    if (handlers.show)
        handlers.show(fallbackAlert(address));
}

} // namespace Kilnhouse::Support
