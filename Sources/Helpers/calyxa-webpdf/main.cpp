// calyxa-webpdf PAGE READ-FOLDER OUTPUT letter|a4
//
// Loads one local HTML file in QtWebEngine and prints it as a PDF, strictly offline: no scripts, an
// off-the-record profile, only data: addresses and regular files inside READ-FOLDER may load, and
// anything that still reaches the network stack goes to a proxy at a closed local port.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMarginsF>
#include <QPageLayout>
#include <QPageSize>
#include <QRectF>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInfo>
#include <QWebEngineUrlRequestInterceptor>

#include "WebPDFExit.h"

namespace {

constexpr double marginPoints = 40;

// The canonical path of an existing item, or empty.
std::string canonical(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return {};
    std::string out(resolved);
    std::free(resolved);
    return out;
}

bool isRegularFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A file the page may read: a regular file (a named pipe would stall the loader) whose canonical
// path lies inside the folder, so "..", "%2e%2e" and links that lead out are all refused.
bool readable(const QUrl& url, const std::string& folder) {
    if (url.scheme() == QLatin1String("data"))
        return true;
    if (url.scheme() != QLatin1String("file") || !url.host().isEmpty())
        return false;
    const std::string path = canonical(url.toLocalFile().toStdString());
    return !path.empty() && path.starts_with(folder + "/") && isRegularFile(path);
}

class Gate final : public QWebEngineUrlRequestInterceptor {
  public:
    explicit Gate(std::string folder) : folder_(std::move(folder)) {}
    void interceptRequest(QWebEngineUrlRequestInfo& info) override {
        info.block(!readable(info.requestUrl(), folder_));
    }

  private:
    std::string folder_;
};

// Stays on the one page: no redirects, refreshes or followed links in the main frame.
class Page final : public QWebEnginePage {
  public:
    Page(QWebEngineProfile* profile, QUrl url) : QWebEnginePage(profile), url_(std::move(url)) {}

  protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override {
        return !isMainFrame || url == url_;
    }

  private:
    QUrl url_;
};

void settle(QWebEngineSettings* settings) {
    using S = QWebEngineSettings;
    for (const auto off : {S::JavascriptEnabled, S::JavascriptCanOpenWindows, S::JavascriptCanAccessClipboard,
                           S::LocalStorageEnabled, S::LocalContentCanAccessRemoteUrls, S::PluginsEnabled,
                           S::HyperlinkAuditingEnabled, S::ErrorPageEnabled, S::WebGLEnabled,
                           S::Accelerated2dCanvasEnabled, S::AutoLoadIconsForPage, S::TouchIconsEnabled,
                           S::ScreenCaptureEnabled, S::AllowRunningInsecureContent, S::DnsPrefetchEnabled,
                           S::PdfViewerEnabled, S::FocusOnNavigationEnabled, S::NavigateOnDropEnabled})
        settings->setAttribute(off, false);
    for (const auto on : {S::LocalContentCanAccessFileUrls, S::AutoLoadImages, S::PrintElementBackgrounds})
        settings->setAttribute(on, true);
}

// Chromium's own switches, read from the application's arguments. Every host, loopback included,
// goes to a proxy nobody listens on, and no name resolves.
std::vector<std::string> chromiumSwitches() {
    std::vector<std::string> switches = {
        "--proxy-server=socks5://127.0.0.1:9",
        "--proxy-bypass-list=<-loopback>",
        "--host-resolver-rules=MAP * ~NOTFOUND",
        "--dns-prefetch-disable",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-domain-reliability",
        "--no-pings",
        "--disable-gpu",
    };
    // Chromium refuses to start its sandbox as root; anyone else keeps it.
    if (::geteuid() == 0)
        switches.push_back("--no-sandbox");
    return switches;
}

// The process's file-creation mask, read without changing it (umask() would, for every thread).
mode_t creationMask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("Umask:"))
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    return 022;
}

int usage() {
    std::fputs("usage: calyxa-webpdf PAGE READ-FOLDER OUTPUT letter|a4\n", stderr);
    return WebPDFExit::badArguments;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5 || !*argv[3])
        return usage();
    const std::string paper = argv[4];
    if (paper != "letter" && paper != "a4")
        return usage();
    const std::string folder = canonical(argv[2]);
    const std::string page = canonical(argv[1]);
    if (folder.empty() || folder == "/" || !page.starts_with(folder + "/") || !isRegularFile(page))
        return WebPDFExit::notOpened;
    const QString output = QFileInfo(QString::fromLocal8Bit(argv[3])).absoluteFilePath();

    // Nothing is ever shown: no display needed, none used, whatever the session's platform.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::unsetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    // Only our switches reach Qt and Chromium: the paths given to us must never read as options.
    // Qt hands Chromium what follows "--webEngineArgs".
    std::vector<std::string> arguments = {argv[0], "--webEngineArgs"};
    for (auto& item : chromiumSwitches())
        arguments.push_back(std::move(item));
    std::vector<char*> pointers;
    for (auto& argument : arguments)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    int count = static_cast<int>(arguments.size());

    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QGuiApplication application(count, pointers.data());

    QWebEngineProfile profile; // no storage name: off the record
    profile.setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile.setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    profile.setSpellCheckEnabled(false);
    Gate gate(folder);
    profile.setUrlRequestInterceptor(&gate);
    settle(profile.settings());

    const QUrl url = QUrl::fromLocalFile(QString::fromStdString(page));
    Page view(&profile, url);
    settle(view.settings());

    const QPageLayout layout(
        QPageSize(paper == "letter" ? QPageSize::Letter : QPageSize::A4), QPageLayout::Portrait,
        QMarginsF(marginPoints, marginPoints, marginPoints, marginPoints), QPageLayout::Point);
    bool loaded = false;
    QObject::connect(&view, &QWebEnginePage::loadFinished, [&](bool ok) {
        if (loaded)
            return;
        loaded = true;
        if (!ok) {
            QCoreApplication::exit(WebPDFExit::notOpened);
            return;
        }
        // Without a view the page is laid out at no width at all, so its width is the least it needs:
        // a page wider than the paper is zoomed out to fit rather than cut off at the right margin.
        // Our own script, in a world of its own; the page's scripts stay off.
        const double printable = layout.paintRect(QPageLayout::Point).width() * 96 / 72;
        const QString fit = QStringLiteral("(function (limit) { var page = document.documentElement;"
                                           " if (page && page.scrollWidth > limit)"
                                           " page.style.zoom = String(limit / page.scrollWidth); })(%1)")
                                .arg(printable);
        view.runJavaScript(fit, QWebEngineScript::ApplicationWorld,
                           [&](const QVariant&) { view.printToPdf(output, layout); });
    });
    QObject::connect(&view, &QWebEnginePage::pdfPrintingFinished, [&](const QString& path, bool success) {
        const bool written = success && QFileInfo(path).isFile() && QFileInfo(path).size() > 0;
        // Chromium keeps its PDFs private; ours are the user's files like any other output.
        if (written)
            ::chmod(QFile::encodeName(path).constData(), 0666 & ~creationMask());
        QCoreApplication::exit(written ? WebPDFExit::printed : WebPDFExit::notSaved);
    });
    QObject::connect(&view, &QWebEnginePage::renderProcessTerminated,
                     [](QWebEnginePage::RenderProcessTerminationStatus, int) {
                         QCoreApplication::exit(WebPDFExit::notLaidOut);
                     });
    view.load(url);
    return application.exec();
}
