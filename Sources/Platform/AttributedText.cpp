#include "Platform/AttributedText.h"

#include <QAbstractEventDispatcher>
#include <QAbstractTextDocumentLayout>
#include <QFontDatabase>
#include <QBuffer>
#include <QFile>
#include <QGuiApplication>
#include <QImageReader>
#include <QPainter>
#include <QPdfWriter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QThread>
#include <QUrl>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <vector>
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

// Qt's text document with a resource loader that knows pictures by their bytes and opens nothing
// but data: addresses and regular local files.
class ConfinedDocument : public QTextDocument {
  public:
    std::filesystem::path base; // canonical; empty: no files at all
    bool confined = true;

  protected:
    QVariant loadResource(int type, const QUrl& url) override {
        if (type != QTextDocument::ImageResource || pictures_ >= maxPictures)
            return {};
        const QByteArray bytes = url.scheme() == QLatin1String("data") ? dataBytes(url) : fileBytes(url);
        if (bytes.isEmpty() || total_ + bytes.size() > maxTotalBytes)
            return {};
        QBuffer buffer;
        buffer.setData(bytes);
        QImageReader reader(&buffer);
        const QSize size = reader.size();
        if (!size.isValid() || size.width() > maxSide || size.height() > maxSide ||
            qint64(size.width()) * size.height() > maxPixels)
            return {};
        QImage image = reader.read();
        if (image.isNull())
            return {};
        ++pictures_;
        total_ += bytes.size();
        return image;
    }

  private:
    static constexpr int maxPictures = 1000;
    static constexpr qint64 maxFileBytes = 64 << 20;
    static constexpr qint64 maxTotalBytes = 256 << 20;
    static constexpr int maxSide = 32768;
    static constexpr qint64 maxPixels = 100'000'000;
    int pictures_ = 0;
    qint64 total_ = 0;

    static QByteArray dataBytes(const QUrl& url) {
        const QByteArray whole = url.toEncoded();
        const qsizetype comma = whole.indexOf(',');
        if (comma < 0)
            return {};
        const QByteArray header = whole.left(comma);
        const QByteArray payload = QByteArray::fromPercentEncoding(whole.mid(comma + 1));
        return header.endsWith(";base64") ? QByteArray::fromBase64(payload) : payload;
    }

    QByteArray fileBytes(const QUrl& url) const {
        if (base.empty() || (!url.scheme().isEmpty() && !url.isLocalFile()))
            return {};
        // Relative references resolve against the base folder; the real path decides confinement.
        const QString local = url.isLocalFile() ? url.toLocalFile() : url.path();
        std::filesystem::path path = local.toStdString();
        if (path.is_relative())
            path = base / path;
        std::error_code error;
        const auto real = std::filesystem::canonical(path, error);
        if (error)
            return {};
        if (confined) {
            const auto [end, rest] = std::mismatch(base.begin(), base.end(), real.begin(), real.end());
            if (end != base.end())
                return {};
        }
        // Opened without blocking and checked after opening: a named pipe or a device is never read.
        const int fd = ::open(real.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return {};
        QByteArray bytes;
        struct stat info {};
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 && info.st_size <= maxFileBytes) {
            bytes.resize(info.st_size);
            qsizetype done = 0;
            while (done < bytes.size()) {
                const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
                if (got <= 0)
                    break;
                done += got;
            }
            bytes.resize(done);
        }
        ::close(fd);
        return bytes;
    }
};

struct AttributedText::Document {
    ConfinedDocument document;
    bool empty = true;
};

AttributedText AttributedText::fromHTML(std::string_view html, const std::filesystem::path& base, bool confined) {
    AttributedText text;
    auto& document = text.document_->document;
    std::error_code error;
    document.base = std::filesystem::canonical(base, error);
    if (error)
        document.base.clear();
    document.confined = confined;
    if (!document.base.empty())
        document.setBaseUrl(QUrl::fromLocalFile(QString::fromStdString(document.base.string() + "/")));
    document.setHtml(QString::fromUtf8(html.data(), static_cast<qsizetype>(html.size())));
    text.document_->empty = document.isEmpty();
    return text;
}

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

// Pictures wider or taller than the text column are scaled down to fit it. Sizes in the format are CSS
// pixels, which Qt scales by the device's resolution against 96 dpi.
void fitPictures(ConfinedDocument& document, QSizeF column) {
    const qreal pixelsPerPoint = 96.0 / 72.0;
    const qreal maxWidth = column.width() * pixelsPerPoint, maxHeight = column.height() * pixelsPerPoint;
    struct Found {
        int position, length;
        QTextImageFormat format;
    };
    std::vector<Found> found;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (fragment.charFormat().isImageFormat())
                found.push_back({fragment.position(), fragment.length(), fragment.charFormat().toImageFormat()});
        }
    for (auto& [position, length, format] : found) {
        const QImage image = document.resource(QTextDocument::ImageResource, QUrl(format.name())).value<QImage>();
        qreal width = format.width() > 0 ? format.width() : image.width();
        qreal height = format.height() > 0 ? format.height() : image.height();
        if (width <= 0 || height <= 0)
            continue;
        const qreal scale = std::min({1.0, maxWidth / width, maxHeight / height});
        if (scale >= 1)
            continue;
        format.setWidth(width * scale);
        format.setHeight(height * scale);
        QTextCursor cursor(&document);
        cursor.setPosition(position);
        cursor.setPosition(position + length, QTextCursor::KeepAnchor);
        cursor.setCharFormat(format);
    }
}

bool print(const ConfinedDocument& document, const std::filesystem::path& file) {
    QPdfWriter writer(QString::fromStdString(file.string()));
    writer.setResolution(72); // one device unit is one point
    writer.setCreator(QStringLiteral("Calyxa"));
    const QPageLayout layout(QPageSize(usesLetterPaper() ? QPageSize::Letter : QPageSize::A4),
                             QPageLayout::Portrait, QMarginsF(margin, margin, margin, margin), QPageLayout::Point);
    if (!writer.setPageLayout(layout))
        return false;
    // A copy made on this thread, so that its layout belongs here and the caller's text keeps its own.
    // Not Qt's clone: that one would load pictures the confined loader refused with Qt's own loader.
    auto copy = std::make_unique<ConfinedDocument>();
    copy->base = document.base;
    copy->confined = document.confined;
    copy->setDefaultFont(document.defaultFont());
    copy->setBaseUrl(document.baseUrl());
    QTextCursor(copy.get()).insertFragment(QTextDocumentFragment(&document));
    copy->documentLayout()->setPaintDevice(&writer);
    copy->setDocumentMargin(0);
    const QRectF body = layout.paintRect(QPageLayout::Point);
    // A page size makes the layout paginate: no line straddles two pages. A line pushed to a page starts
    // exactly at its top, where the previous page's clip still reaches, so the clip given to the layout
    // stays half a point inside: each page paints only its own lines.
    copy->setPageSize(body.size());
    fitPictures(*copy, body.size());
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
    // Without a GUI application Qt has no fonts and aborts.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return false;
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
