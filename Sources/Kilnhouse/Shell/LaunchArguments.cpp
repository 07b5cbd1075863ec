/*
 * Sorts the command line into one of four outcomes before anything else acts on it. read walks the
 * arguments once, matching them against the lists below, and ranks what it finds: help wins, then
 * refusal of an unknown option, then version, then a normal run. It returns the verdict and the
 * refusal sentence but prints nothing itself; helpText and versionText supply the other texts. An
 * option missing from these lists is refused, so a new one has to be added here.
 */
#include "Kilnhouse/Shell/LaunchArguments.h"

#include "Kilnhouse/Shell/Support.h"

namespace Kilnhouse::LaunchArguments {

namespace {

const QStringList checks{QStringLiteral("--popup-check"), QStringLiteral("--menu-conversion-check"),
                         QStringLiteral("--menu-lifecycle-check"), QStringLiteral("--menubar-check")};

// The file managers' action, the autostart entry and the popup check's own options.
const QStringList flags{QStringLiteral("--service"),   QStringLiteral("--launched-at-login"),
                        QStringLiteral("--light"),     QStringLiteral("--dark"),
                        QStringLiteral("--settings"),  QStringLiteral("--managed"),
                        QStringLiteral("--keep-open"), QStringLiteral("--reveal"),
                        QStringLiteral("--convert"),   QStringLiteral("--scrolled")};
// Matched whole, so the value is the next argument, as in "--dpi 300".
const QStringList valued{QStringLiteral("--format"), QStringLiteral("--dpi"), QStringLiteral("--pages"),
                         QStringLiteral("--size"), QStringLiteral("--scale")};

// Qt reads these itself, with one or two dashes; the first group takes a value.
const QStringList qtValued{QStringLiteral("platform"),      QStringLiteral("platformpluginpath"),
                           QStringLiteral("platformtheme"), QStringLiteral("plugin"),
                           QStringLiteral("qmljsdebugger"), QStringLiteral("qwindowgeometry"),
                           QStringLiteral("qwindowicon"),   QStringLiteral("qwindowtitle"),
                           QStringLiteral("session"),       QStringLiteral("style"),
                           QStringLiteral("stylesheet"),    QStringLiteral("display"),
                           QStringLiteral("geometry"),      QStringLiteral("name"),
                           QStringLiteral("title"),         QStringLiteral("visual")};
const QStringList qtFlags{QStringLiteral("reverse"), QStringLiteral("widgetcount"), QStringLiteral("nograb"),
                          QStringLiteral("dograb"), QStringLiteral("sync")};

// Strips the dashes and any value: "-style=fusion" and "--style" both give "style". Without "=",
// indexOf is -1, and left then returns the whole name.
QString qtName(const QString& argument) {
    QString name = argument.mid(argument.startsWith(QStringLiteral("--")) ? 2 : 1);
    // "-style=fusion" carries its value.
    return name.left(name.indexOf(u'='));
}

} // namespace

Reading read(const QStringList& arguments) {
    bool version = false;
    QString unknown;
    // Starts at 1 to pass over the program name; an empty list ends as a normal run.
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument == QStringLiteral("--help") || argument == QStringLiteral("-h"))
            return {Action::help, {}};
        if (argument == QStringLiteral("--version")) {
            version = true;
            continue;
        }
        // An argument without a leading dash is taken for a file and passes unchecked.
        if (!argument.startsWith(u'-') || isCheck(argument) || flags.contains(argument) ||
            qtFlags.contains(qtName(argument)))
            continue;
        if (valued.contains(argument) || qtValued.contains(qtName(argument))) {
            // Skips the separate value so that it isn't judged as an option: in "-geometry -0+0"
            // the second part would otherwise be refused. An option that ends the line just ends
            // the loop.
            if (!argument.contains(u'='))
                ++i;
            continue;
        }
        // Keeps the first unknown option for the message and goes on, because a later "--help"
        // still wins.
        if (unknown.isEmpty())
            unknown = argument;
    }
    // Tested before version, so "--version --bogus" is refused.
    if (!unknown.isEmpty())
        return {Action::refuse, QStringLiteral("calyxa: unknown option “") + unknown +
                                    QStringLiteral("”. Run “calyxa --help” to see the options.")};
    return {version ? Action::version : Action::run, {}};
}

bool isCheck(const QString& argument) {
    return checks.contains(argument);
}

// The closing advice mirrors read, which treats a leading dash as the mark of an option.
QString helpText() {
    return QStringLiteral(
        "Usage: calyxa [FILE]...\n"
        "Convert files to other formats. Calyxa opens with the files given, or waits in the tray without "
        "them.\n"
        "\n"
        "  -h, --help     show this help and exit\n"
        "      --version  show the version and exit\n"
        "\n"
        "A file whose name begins with \"-\" is given with its folder, as in ./-notes.txt.\n");
}

// Ends with its own newline, as the help text does.
QString versionText() {
    return QStringLiteral("Calyxa ") + Support::version() + u'\n';
}

} // namespace Kilnhouse::LaunchArguments
