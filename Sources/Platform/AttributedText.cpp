#include "Platform/AttributedText.h"

#include <QAbstractEventDispatcher>
#include <QAbstractTextDocumentLayout>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPainter>
#include <QPdfWriter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QThread>
#include <cstdlib>
#include <unicode/ulocdata.h>

namespace Platform {

namespace {

constexpr double margin = 54;

QFont fontFor(const TextStyle& style) {
    QFont font = style.monospace ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QFont("Sans Serif");
    if (style.monospace)
        font.setStyleHint(QFont::Monospace);
    else
        font.setStyleHint(QFont::SansSerif);
    font.setPointSizeF(style.pointSize);
    return font;
}

} // namespace

struct AttributedText::Document {
    QTextDocument document;
    bool empty = true;
};

AttributedText::AttributedText() : document_(std::make_unique<Document>()) {
    document_->document.setDefaultFont(fontFor({}));
}
AttributedText::~AttributedText() = default;
AttributedText::AttributedText(AttributedText&&) noexcept = default;
AttributedText& AttributedText::operator=(AttributedText&&) noexcept = default;

void AttributedText::append(std::string_view text, const TextStyle& style) {
    QTextCursor cursor(&document_->document);
    cursor.movePosition(QTextCursor::End);
    QTextCharFormat format;
    format.setFont(fontFor(style));
    QString string = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    string.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    string.replace(QChar('\r'), QChar('\n'));
    if (document_->empty) {
        // The first block exists already; give it the style so an empty first line is the right height.
        cursor.setBlockCharFormat(format);
        cursor.setCharFormat(format);
    }
    const QStringList lines = string.split(QChar('\n'));
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (i > 0)
            cursor.insertBlock(QTextBlockFormat(), format);
        cursor.insertText(lines[i], format);
    }
    document_->empty = document_->empty && text.empty();
}

std::string AttributedText::plainText() const {
    return document_->document.toPlainText().toStdString();
}

bool AttributedText::isEmpty() const {
    return document_->document.isEmpty();
}

namespace {

bool print(const QTextDocument& document, const std::filesystem::path& file) {
    QPdfWriter writer(QString::fromStdString(file.string()));
    writer.setResolution(72); // one device unit is one point
    writer.setCreator(QStringLiteral("Calyxa"));
    const QPageLayout layout(QPageSize(usesLetterPaper() ? QPageSize::Letter : QPageSize::A4),
                             QPageLayout::Portrait, QMarginsF(margin, margin, margin, margin), QPageLayout::Point);
    if (!writer.setPageLayout(layout))
        return false;
    // A copy so that the caller's text keeps its own layout and the printing can run on any thread.
    std::unique_ptr<QTextDocument> copy(document.clone());
    copy->documentLayout()->setPaintDevice(&writer);
    copy->setDocumentMargin(0);
    const QRectF body = layout.paintRect(QPageLayout::Point);
    // A page size makes the layout paginate: no line straddles two pages. A line pushed to a page starts
    // exactly at its top, where the previous page's clip still reaches, so the clip given to the layout
    // stays half a point inside: each page paints only its own lines.
    copy->setPageSize(body.size());
    const int pages = std::max(1, copy->pageCount());
    QPainter painter;
    if (!painter.begin(&writer))
        return false;
    for (int page = 0; page < pages; ++page) {
        if (page > 0 && !writer.newPage())
            return false;
        painter.save();
        const QRectF visible(0, page * body.height(), body.width(), body.height());
        painter.translate(0, -visible.top());
        painter.setClipRect(visible);
        QAbstractTextDocumentLayout::PaintContext context;
        context.clip = visible.adjusted(0, 0.5, 0, -0.5);
        context.palette.setColor(QPalette::Text, Qt::black);
        copy->documentLayout()->draw(&painter, context);
        painter.restore();
    }
    if (!painter.end())
        return false;
    std::error_code error;
    return std::filesystem::is_regular_file(file, error) && std::filesystem::file_size(file, error) > 0;
}

} // namespace

bool AttributedText::printPDF(const std::filesystem::path& file) const {
    if (QAbstractEventDispatcher::instance())
        return print(document_->document, file);
    // Qt's layout starts timers, which need a thread Qt made; a worker of the batch isn't one.
    bool printed = false;
    std::unique_ptr<QThread> thread(QThread::create([&] { printed = print(document_->document, file); }));
    thread->start();
    thread->wait();
    return printed;
}

bool usesLetterPaper() {
    std::string name;
    for (const char* variable : {"LC_ALL", "LC_MEASUREMENT", "LANG"})
        if (const char* value = std::getenv(variable); value && *value) {
            name = value;
            break;
        }
    name = name.substr(0, name.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX")
        return true;
    UErrorCode status = U_ZERO_ERROR;
    const UMeasurementSystem system = ulocdata_getMeasurementSystem(name.c_str(), &status);
    return U_SUCCESS(status) && system == UMS_US;
}

void ensureGuiApplication() {
    if (QCoreApplication::instance())
        return;
    if (!std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "calyxa";
    static char* argv[] = {name, nullptr};
    static QGuiApplication application(argc, argv);
}

} // namespace Platform
