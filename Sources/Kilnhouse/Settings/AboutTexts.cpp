#include "Kilnhouse/Settings/AboutTexts.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringDecoder>
#include <QStringList>
#include <QTextDocument>

#include <algorithm>
#include <system_error>

namespace fs = std::filesystem;

namespace Kilnhouse::AboutTexts {

namespace {

fs::path programFolder() {
    return fs::path(QFile::encodeName(QCoreApplication::applicationDirPath()).toStdString());
}

bool followedByBlank(const QString& line, qsizetype at) {
    return at + 1 >= line.size() || line[at + 1] == u' ' || line[at + 1] == u'\t';
}

// The length of a line's opening "1." or "12)", which would start an ordered list; 0 otherwise.
qsizetype orderedMarker(const QString& line) {
    qsizetype digits = 0;
    while (digits < line.size() && line[digits].isDigit())
        ++digits;
    if (digits == 0 || digits >= line.size())
        return 0;
    return (line[digits] == u'.' || line[digits] == u')') && followedByBlank(line, digits) ? digits : 0;
}

// Headings, quotes, list items, rules, underlines and fences; emphasis at the start of a line stays.
bool opensBlock(const QString& line) {
    const QChar first = line.front();
    if (first == u'#' || first == u'>')
        return true;
    if ((first == u'-' || first == u'+' || first == u'*') && followedByBlank(line, 0))
        return true;
    if (line.startsWith(QStringLiteral("```")) || line.startsWith(QStringLiteral("~~~")))
        return true;
    static const QString ruleCharacters = QStringLiteral("-*_= \t");
    return QStringLiteral("-*_=").contains(first) &&
           std::all_of(line.begin(), line.end(), [](QChar c) { return ruleCharacters.contains(c); });
}

// A backslash before whatever would open a block, so the line stays a line of text.
QString escapedLine(const QString& line) {
    qsizetype indent = 0;
    QString out;
    while (indent < line.size() && (line[indent] == u' ' || line[indent] == u'\t')) {
        // Four spaces would make a code block; non-breaking ones keep the indent as plain text.
        out += line[indent] == u'\t' ? QStringLiteral("&nbsp;&nbsp;&nbsp;&nbsp;") : QStringLiteral("&nbsp;");
        ++indent;
    }
    QString rest = line.mid(indent);
    if (rest.isEmpty())
        return out;
    if (opensBlock(rest))
        rest.prepend(u'\\');
    else if (const qsizetype digits = orderedMarker(rest))
        rest.insert(digits, u'\\');
    return out + rest;
}

} // namespace

QString version(const QString& shortVersion, const QString& build) {
    const QString base = shortVersion.isEmpty() ? QStringLiteral("Development") : shortVersion;
    return build.isEmpty() ? base : base + QStringLiteral(" (") + build + u')';
}

QString version() {
    return version(QStringLiteral(CALYXA_VERSION), QStringLiteral(CALYXA_BUILD_NUMBER));
}

QString inlineOnlyMarkdown(const QString& markdown) {
    QStringList lines = markdown.split(u'\n');
    for (QString& line : lines)
        if (line.endsWith(u'\r'))
            line.chop(1);
    QStringList out;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const bool blank = lines[i].trimmed().isEmpty();
        const bool previousBlank = i > 0 && lines[i - 1].trimmed().isEmpty();
        if (blank) {
            // One blank line separates paragraphs; every further one keeps its space.
            out.append(previousBlank ? QStringLiteral("&nbsp;\n") : QString());
            continue;
        }
        QString line = escapedLine(lines[i]);
        const bool nextIsText = i + 1 < lines.size() && !lines[i + 1].trimmed().isEmpty();
        // Two trailing blanks make a hard line break, also after a line that ends in a backslash.
        if (nextIsText)
            line += QStringLiteral("  ");
        out.append(line);
    }
    return out.join(u'\n');
}

std::optional<QString> acknowledgementsHTML(const fs::path& file) {
    QFile in(QFile::decodeName(QByteArray::fromStdString(file.string())));
    if (!in.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray bytes = in.readAll();
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(bytes);
    if (decoder.hasError() || in.error() != QFileDevice::NoError)
        return std::nullopt;
    QTextDocument document;
    // Raw HTML is shown as typed, never interpreted.
    document.setMarkdown(inlineOnlyMarkdown(text), QTextDocument::MarkdownFeatures(
                                                       QTextDocument::MarkdownDialectCommonMark |
                                                       QTextDocument::MarkdownNoHTML));
    return document.toHtml();
}

QString acknowledgementsFallback() {
    return QStringLiteral("Calyxa includes FFmpeg (LGPL 2.1+), LAME (LGPL), libvpx, Opus, libogg, libvorbis, "
                          "libwebp (BSD-style) and LibreOffice (MPL 2.0).");
}

const QString& acknowledgements() {
    static const QString text = [] {
        if (auto html = acknowledgementsHTML(acknowledgementsFile()))
            return *html;
        return acknowledgementsFallback().toHtmlEscaped();
    }();
    return text;
}

fs::path acknowledgementsFile() {
    const fs::path folder = programFolder();
    const fs::path beside = folder / "Acknowledgements.md";
    std::error_code error;
    if (fs::exists(beside, error))
        return beside;
    return (folder / ".." / "share" / "calyxa" / "Acknowledgements.md").lexically_normal();
}

fs::path licenceFolder() {
    return (programFolder() / ".." / "share" / "doc" / "calyxa").lexically_normal();
}

} // namespace Kilnhouse::AboutTexts
