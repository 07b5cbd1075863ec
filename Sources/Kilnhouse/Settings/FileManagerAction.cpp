/*
 * Adds, detects and removes a "Convert with Calyxa" action in the desktop's application entry and
 * in Nautilus, Dolphin and Thunar. targets() decides which places apply, file() gives each its
 * path, and the per-target install builds the complete content in memory before write() puts it on
 * disk. Three of the targets have a file of their own, recognised by a marker in its text. Thunar
 * keeps its actions together in one XML file, so scanThunar first finds the positions of ours and
 * rewriteThunar then copies the file around them; both must count actions in the same way.
 */
#include "Kilnhouse/Settings/FileManagerAction.h"

#include <QCoreApplication>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

#include <algorithm>
#include <system_error>
#include <unistd.h>

#include "Kilnhouse/Shell/LoginItem.h"
#include "Kilnhouse/Shell/Permissions.h"
#include "Platform/Places.h"

namespace fs = std::filesystem;

namespace Kilnhouse {

namespace {

// What marks a file as written here, so Remove never deletes one the user made.
constexpr char entryMarker[] = "X-Calyxa-Written=true";
// Opens the script's second line and is searched for by isOurs, so a changed text would no longer
// recognise scripts written earlier.
constexpr char scriptMarker[] = "# Written by Calyxa";
const QString thunarID = QStringLiteral("calyxa-convert");

QString qtPath(const fs::path& path) { return QFile::decodeName(QByteArray::fromStdString(path.string())); }

// A file that can't be opened reads the same as an empty one: scanThunar calls both missing, and a
// marker search finds nothing in either.
std::string contents(const fs::path& file) {
    QFile in(qtPath(file));
    if (!in.open(QIODevice::ReadOnly))
        return {};
    return in.readAll().toStdString();
}

// With an error code passed in, a missing or inaccessible path gives false instead of throwing.
// Symbolic links are followed.
bool isFile(const fs::path& file) {
    std::error_code error;
    return fs::is_regular_file(file, error);
}

// The regular-file test comes first because folders usually carry the execute bit too and would
// pass access() alone.
bool executable(const fs::path& file) { return isFile(file) && ::access(file.c_str(), X_OK) == 0; }

// Replaces the file as a whole, creating its folders first. Returns nothing on success and a
// message to show on failure.
std::optional<std::string> write(const fs::path& file, const QByteArray& bytes, bool makeExecutable) {
    std::error_code error;
    // The error code is checked rather than the return value, which is also false when the folders
    // already exist.
    fs::create_directories(file.parent_path(), error);
    if (error)
        return "Couldn't create the folder " + file.parent_path().string() + ": " + error.message();
    QSaveFile out(qtPath(file));
    // QSaveFile collects the bytes in a temporary file and commit() moves it into place, so a
    // failed open, write or commit leaves an earlier file as it was.
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit())
        return "Couldn't write " + file.string() + ": " + out.errorString().toStdString();
    // Dolphin only reads a user's service menu when it is executable.
    const auto permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                             QFileDevice::ReadOther |
                             (makeExecutable ? QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther
                                             : QFileDevice::Permissions());
    // Gives mode 0644, or 0755 when executable, and runs after commit() because only then does the
    // new file stand at this path.
    QFile::setPermissions(qtPath(file), permissions);
    return std::nullopt;
}

// A file that is already gone counts as removed: fs::remove then returns false but sets no error.
std::optional<std::string> removeFile(const fs::path& file) {
    std::error_code error;
    fs::remove(file, error);
    if (error)
        return "Couldn't remove " + file.string() + ": " + error.message();
    return std::nullopt;
}

// The program as one word of a POSIX shell command line.
std::string shellWord(const fs::path& program) {
    std::string word = "'";
    for (char c : program.string()) {
        // Nothing can be escaped inside single quotes, so a quote closes the word, adds an escaped
        // quote and opens it again: /opt/it's/calyxa becomes '/opt/it'\''s/calyxa'.
        if (c == '\'')
            word += "'\\''";
        else
            word += c;
    }
    return word + "'";
}

// The main Exec opens the files in the program, while the convert action adds --service. The
// marker has to stay above the blank line, so that it is a key of the main group; its X- prefix is
// what the format reserves for extensions.
QByteArray desktopEntry(const fs::path& program) {
    const std::string exec = desktopExecArgument(program);
    return QByteArray::fromStdString("[Desktop Entry]\n"
                                     "Type=Application\n"
                                     "Name=Calyxa\n"
                                     "GenericName=File Converter\n"
                                     "Comment=Convert files to other formats\n"
                                     "Exec=" + exec + " %F\n"
                                     "Icon=calyxa\n"
                                     "Terminal=false\n"
                                     "Categories=Utility;FileTools;\n"
                                     "Actions=convert;\n" +
                                     std::string(entryMarker) +
                                     "\n\n"
                                     "[Desktop Action convert]\n"
                                     "Name=Convert with Calyxa\n"
                                     "Exec=" + exec + " --service %F\n");
}

// KIO reads the MimeType and Actions of any entry in kio/servicemenus; an application entry that is
// never displayed keeps the file valid for the desktop-entry rules too. Every type descends from
// application/octet-stream.
QByteArray serviceMenu(const fs::path& program) {
    const std::string exec = desktopExecArgument(program) + " --service %F";
    return QByteArray::fromStdString("[Desktop Entry]\n"
                                     "Type=Application\n"
                                     "Name=Convert with Calyxa\n"
                                     "NoDisplay=true\n"
                                     "Icon=calyxa\n"
                                     "Exec=" + exec + "\n"
                                     "MimeType=application/octet-stream;\n"
                                     "Actions=convert;\n"
                                     "X-KDE-ServiceTypes=KonqPopupMenu/Plugin\n"
                                     "X-KDE-Priority=TopLevel\n" +
                                     std::string(entryMarker) +
                                     "\n\n"
                                     "[Desktop Action convert]\n"
                                     "Name=Convert with Calyxa\n"
                                     "Icon=calyxa\n"
                                     "Exec=" + exec + "\n");
}

// Nautilus starts the script in the folder shown, with the selected files as its arguments.
QByteArray nautilusScript(const fs::path& program) {
    // The marker and the text after it form one shell comment line. "$@" hands over each selected
    // file as its own argument, so names with spaces stay whole, and exec lets the program take
    // the shell's place.
    return QByteArray::fromStdString("#!/bin/sh\n" + std::string(scriptMarker) +
                                     ": removing the action in its settings deletes this file.\n"
                                     "exec " + shellWord(program) + " --service \"$@\"\n");
}

// --- Thunar's custom actions (uca.xml) ---

struct ThunarActions {
    // Set for empty or blank content, which calls for a new file instead of a rewrite.
    bool missing = false;
    // Why the content can't be rewritten. The positions may be incomplete then, so install and
    // remove check this before they use them.
    std::optional<QString> error;
    std::vector<int> ours; // positions of our actions among all actions
};

// Walks the XML once and notes which actions carry our unique-id, counting from 0. With the ids a,
// calyxa-convert and b in that order, ours is {1}.
ThunarActions scanThunar(const QByteArray& bytes) {
    ThunarActions found;
    if (bytes.trimmed().isEmpty()) {
        found.missing = true;
        return found;
    }
    QXmlStreamReader reader(bytes);
    int depth = 0;
    int position = -1;
    bool inAction = false;
    bool inID = false;
    QString id;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement:
            ++depth;
            if (depth == 1 && reader.name() != QLatin1String("actions")) {
                found.error = QStringLiteral("its root is not <actions>");
                return found;
            }
            // Only direct children of the root count as actions; a deeper element of the same name
            // must not shift the positions.
            if (depth == 2 && reader.name() == QLatin1String("action")) {
                ++position;
                inAction = true;
                id.clear();
            }
            // Set afresh at each start tag, so only text directly inside an action's own unique-id
            // is collected.
            inID = inAction && depth == 3 && reader.name() == QLatin1String("unique-id");
            break;
        case QXmlStreamReader::Characters:
            // The reader may deliver one text in several pieces, so they are joined here and
            // compared when the action closes.
            if (inID)
                id += reader.text();
            break;
        case QXmlStreamReader::EndElement:
            inID = false;
            if (depth == 2 && inAction) {
                if (id.trimmed() == thunarID)
                    found.ours.push_back(position);
                inAction = false;
            }
            --depth;
            break;
        default:
            break;
        }
    }
    // A syntax error also ends the loop above, so it has to be told apart from a normal end here.
    if (reader.hasError())
        found.error = reader.errorString();
    return found;
}

void writeThunarAction(QXmlStreamWriter& writer, const fs::path& program) {
    // Thunar puts the quoted files in place of %F and splits the line like a shell.
    std::string command;
    // A percent sign starts a field code in Thunar's command, so one in the path is doubled:
    // '/opt/50%/calyxa' becomes '/opt/50%%/calyxa'. The %F added below must stay single.
    for (char c : shellWord(program)) {
        command += c;
        if (c == '%')
            command += '%';
    }
    writer.writeCharacters(QStringLiteral("\t"));
    writer.writeStartElement(QStringLiteral("action"));
    writer.writeTextElement(QStringLiteral("icon"), QStringLiteral("calyxa"));
    writer.writeTextElement(QStringLiteral("name"), QStringLiteral("Convert with Calyxa"));
    writer.writeTextElement(QStringLiteral("submenu"), QString());
    writer.writeTextElement(QStringLiteral("unique-id"), thunarID);
    writer.writeTextElement(QStringLiteral("command"),
                            QString::fromStdString(command) + QStringLiteral(" --service %F"));
    writer.writeTextElement(QStringLiteral("description"), QStringLiteral("Convert the selected files"));
    writer.writeTextElement(QStringLiteral("range"), QStringLiteral("*"));
    writer.writeTextElement(QStringLiteral("patterns"), QStringLiteral("*"));
    // The mere presence of such an element turns the action on for that kind of file.
    for (const char* kind : {"audio-files", "image-files", "other-files", "text-files", "video-files"})
        writer.writeEmptyElement(QString::fromLatin1(kind));
    writer.writeEndElement();
    writer.writeCharacters(QStringLiteral("\n"));
}

// The file again, token by token, without our actions and, when asked, with ours appended.
QByteArray rewriteThunar(const QByteArray& bytes, const std::vector<int>& ours,
                         const std::optional<fs::path>& program) {
    QByteArray out;
    QXmlStreamWriter writer(&out);
    QXmlStreamReader reader(bytes);
    int depth = 0;
    int position = -1;
    bool skipping = false;
    while (!reader.atEnd()) {
        const auto token = reader.readNext();
        if (token == QXmlStreamReader::Invalid)
            break;
        if (token == QXmlStreamReader::StartElement) {
            ++depth;
            // Must match scanThunar's test exactly, since the positions in ours were counted there
            // from the same bytes.
            if (depth == 2 && reader.name() == QLatin1String("action")) {
                ++position;
                skipping = std::find(ours.begin(), ours.end(), position) != ours.end();
            }
        }
        if (token == QXmlStreamReader::EndElement) {
            // Both are taken before depth drops: an action's end tag is met at depth 2, the root's
            // at depth 1.
            const bool closesAction = depth == 2;
            const bool closesRoot = depth == 1;
            --depth;
            // The action's own end tag ends the skipping but is itself dropped, because continue
            // passes over the write below.
            if (skipping) {
                skipping = !closesAction;
                continue;
            }
            // Runs before the root's end tag is copied, so our action becomes the last child. With
            // three actions and ours at {1}, the actions 0 and 2 are kept and the new one follows
            // them.
            if (closesRoot && program)
                writeThunarAction(writer, *program);
        }
        if (!skipping)
            writer.writeCurrentToken(reader);
    }
    return out;
}

QByteArray newThunarFile(const fs::path& program) {
    QByteArray out;
    QXmlStreamWriter writer(&out);
    writer.writeStartDocument();
    writer.writeCharacters(QStringLiteral("\n"));
    writer.writeStartElement(QStringLiteral("actions"));
    writer.writeCharacters(QStringLiteral("\n"));
    writeThunarAction(writer, program);
    writer.writeEndElement();
    writer.writeEndDocument();
    return out + '\n';
}

fs::path runningProgram() {
    // The path is known only once an application object exists; without one, the usual installed
    // location stands in.
    const QString path = QCoreApplication::instance() ? QCoreApplication::applicationFilePath() : QString();
    return path.isEmpty() ? fs::path("/usr/bin/calyxa") : fs::path(QFile::encodeName(path).toStdString());
}

} // namespace

bool FileManagerAction::onPath(const std::string& name) {
    return !QStandardPaths::findExecutable(QString::fromStdString(name)).isEmpty();
}

FileManagerAction::FileManagerAction(std::optional<fs::path> program, ProgramFinder installed)
    : program_(program ? *program : runningProgram()), installed_(std::move(installed)) {}

// The desktop entry is listed unconditionally, the file managers only when the finder reports
// them; with an empty finder the entry is the only target. Installing, removing and the status all
// go through this list.
std::vector<FileManagerAction::Target> FileManagerAction::targets() const {
    std::vector<Target> found{Target::desktopEntry};
    if (installed_ && installed_("nautilus"))
        found.push_back(Target::nautilus);
    if (installed_ && installed_("dolphin"))
        found.push_back(Target::dolphin);
    if (installed_ && installed_("thunar"))
        found.push_back(Target::thunar);
    return found;
}

fs::path FileManagerAction::file(Target target) const {
    switch (target) {
    case Target::desktopEntry:
        return Platform::Places::dataHome() / "applications" / "calyxa.desktop";
    case Target::nautilus:
        return Platform::Places::dataHome() / "nautilus" / "scripts" / "Convert with Calyxa";
    case Target::dolphin:
        return Platform::Places::dataHome() / "kio" / "servicemenus" / "calyxa-convert.desktop";
    case Target::thunar:
        return Platform::Places::configHome() / "Thunar" / "uca.xml";
    }
    return {};
}

// For Nautilus and Dolphin any executable file at the path counts, whoever wrote it; isOurs tells
// the two cases apart.
bool FileManagerAction::isInstalled(Target target) const {
    switch (target) {
    case Target::desktopEntry:
        return Permissions::desktopActionInstalled();
    case Target::nautilus:
    case Target::dolphin:
        return executable(file(target));
    case Target::thunar:
        return !scanThunar(QByteArray::fromStdString(contents(file(target)))).ours.empty();
    }
    return false;
}

// For Thunar the unique-id takes the marker's place, so being installed and being ours are the
// same there.
bool FileManagerAction::isOurs(Target target) const {
    switch (target) {
    case Target::desktopEntry:
    case Target::dolphin:
        return isFile(file(target)) && contents(file(target)).find(entryMarker) != std::string::npos;
    case Target::nautilus:
        return isFile(file(target)) && contents(file(target)).find(scriptMarker) != std::string::npos;
    case Target::thunar:
        return isInstalled(target);
    }
    return false;
}

FileManagerAction::Status FileManagerAction::status() const {
    const std::vector<Target> all = targets();
    const auto count = std::count_if(all.begin(), all.end(), [this](Target t) { return isInstalled(t); });
    // The list holds at least the desktop entry, so an empty one can't pass as installed. With the
    // entry present and Thunar's action absent, 1 of 2 gives partlyInstalled.
    if (count == static_cast<std::ptrdiff_t>(all.size()))
        return Status::installed;
    return count == 0 ? Status::notInstalled : Status::partlyInstalled;
}

// Asks isOurs rather than isInstalled, so an action the user made under the same name doesn't
// count as something to remove.
bool FileManagerAction::removable() const {
    const std::vector<Target> all = targets();
    return std::any_of(all.begin(), all.end(), [this](Target t) { return isOurs(t); });
}

std::optional<std::string> FileManagerAction::install() {
    // A line break in the path would end the Exec line early and start a key of its own.
    const std::string path = program_.string();
    // The cast matters where char is signed: é is the bytes C3 A9, and C3 would read as -61 and be
    // refused as a control character.
    if (!program_.is_absolute() ||
        std::any_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
        return "The program's path can't be written into a file manager action: " + path;
    // Stops at the first failure and keeps what was written before it; a second run simply
    // rewrites those files.
    for (Target target : targets())
        if (auto error = install(target))
            return error;
    return std::nullopt;
}

std::optional<std::string> FileManagerAction::remove() {
    for (Target target : targets())
        if (auto error = remove(target))
            return error;
    return std::nullopt;
}

// Returning nothing means no error, which includes the case where someone else's action was left
// in place.
std::optional<std::string> FileManagerAction::install(Target target) {
    // Someone else's action of the same name stays as it is; ours is rewritten for this program.
    if (target != Target::thunar && isInstalled(target) && !isOurs(target))
        return std::nullopt;
    switch (target) {
    case Target::desktopEntry:
        return write(file(target), desktopEntry(program_), false);
    case Target::nautilus:
        return write(file(target), nautilusScript(program_), true);
    case Target::dolphin:
        return write(file(target), serviceMenu(program_), true);
    case Target::thunar: {
        const QByteArray bytes = QByteArray::fromStdString(contents(file(target)));
        const ThunarActions found = scanThunar(bytes);
        if (found.missing)
            return write(file(target), newThunarFile(program_), false);
        if (found.error)
            return "Couldn't read " + file(target).string() + ": " + found.error->toStdString();
        // Passing both our old positions and the program replaces rather than adds, so repeated
        // installs leave a single action.
        return write(file(target), rewriteThunar(bytes, found.ours, program_), false);
    }
    }
    return std::nullopt;
}

std::optional<std::string> FileManagerAction::remove(Target target) {
    if (target != Target::thunar)
        return isOurs(target) ? removeFile(file(target)) : std::nullopt;
    const QByteArray bytes = QByteArray::fromStdString(contents(file(target)));
    const ThunarActions found = scanThunar(bytes);
    // With nothing of ours to take out, or content that can't be parsed, the file isn't touched
    // and no error is reported.
    if (found.missing || found.error || found.ours.empty())
        return std::nullopt;
    // Without a program nothing is appended. The file itself stays, even when no action is left,
    // since it belongs to Thunar.
    return write(file(target), rewriteThunar(bytes, found.ours, std::nullopt), false);
}

} // namespace Kilnhouse
