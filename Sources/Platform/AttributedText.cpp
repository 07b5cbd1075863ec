/*
 * Builds, reads back and prints styled text held in a Qt text document. Content comes in as HTML,
 * as plain lines or through the paragraph, run, picture and table calls, and goes out as plain
 * text, value blocks, HTML, OpenDocument or PDF. The building calls share one cursor and two
 * flags, so their order matters, and while a table is open they collect values until the outermost
 * endTable lays them down. Printing and HTML output work on copies that share the text's picture
 * source. Printing needs a GUI application, which ensureGuiApplication makes on the process's
 * first thread.
 */
#include "Platform/AttributedText.h"

#include <QAbstractEventDispatcher>
#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QFile>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImageReader>
#include <QPainter>
#include <QPdfWriter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextDocumentWriter>
#include <QTextList>
#include <QTextTable>
#include <QThread>
#include <QUrl>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <numeric>
#include <sys/stat.h>
#include <unicode/ulocdata.h>
#include <unistd.h>
#include <vector>

#include "Platform/ConfinedFolder.h"

namespace Platform {

namespace {

// In points, on all four sides. On A4, 595 points wide, this leaves a text column of 595 - 108 =
// 487 points.
constexpr double margin = 54;

// The style hint tells Qt which kind of font to fall back on when the named family isn't
// installed.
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

// Where a text's pictures come from, shared by the text and its copies: each address is read once,
// files only from inside the folder the text was imported against. The accepted bytes are kept (their
// total is capped) and decoded when asked for, so a text holds no decoded pictures.
class PictureSource {
  public:
    explicit PictureSource(ConfinedFolder folder = {}) : folder_(std::move(folder)) {}

    // The picture at the address as Qt names it; a null image when it is refused.
    QImage picture(const QUrl& url) {
        // The encoded address is the key, so names that encode alike share one entry.
        const QString key = url.toString(QUrl::FullyEncoded);
        QByteArray bytes;
        {
            // Held during the load as well, so two threads asking for one address don't read it
            // twice, and the counters that load changes stay consistent.
            const std::lock_guard lock(mutex_);
            const auto found = loaded_.find(key);
            if (found == loaded_.end()) {
                auto [image, accepted] = load(url);
                // A refusal is stored too, as empty bytes, so a refused address isn't tried again.
                // The first request gets the image that load has already decoded.
                loaded_.emplace(key, std::move(accepted));
                return image;
            }
            bytes = found->second;
        }
        // Decoding happens after the lock is released, on this call's own handle to the bytes, so
        // several threads can decode at the same time.
        return bytes.isEmpty() ? QImage() : QImage::fromData(bytes);
    }

  private:
    static constexpr int maxPictures = 1000;
    static constexpr qint64 maxFileBytes = 64 << 20;
    static constexpr qint64 maxTotalBytes = 256 << 20;
    static constexpr int maxSide = 32768;
    // A limit apart from the sides: 10000 by 10000 just passes, while 32768 by 4000 is refused at
    // about 131 million pixels although both sides are allowed.
    static constexpr qint64 maxPixels = 100'000'000;

    ConfinedFolder folder_;
    std::mutex mutex_;
    std::map<QString, QByteArray> loaded_; // empty: refused
    int pictures_ = 0;
    qint64 total_ = 0;

    // Runs with the mutex held. An empty pair means refused, and the counters rise only for
    // accepted pictures, so refused ones use up no part of the limits.
    std::pair<QImage, QByteArray> load(const QUrl& url) {
        if (pictures_ >= maxPictures)
            return {};
        QByteArray bytes = url.scheme() == QLatin1String("data") ? dataBytes(url) : fileBytes(url);
        // The total counts encoded bytes. With 250 MiB kept, a picture of 10 MiB is refused, yet a
        // later one of 5 MiB still fits under 256.
        if (bytes.isEmpty() || total_ + bytes.size() > maxTotalBytes)
            return {};
        QBuffer buffer;
        buffer.setData(bytes); // shares the bytes, no copy
        QImageReader reader(&buffer);
        // The size is asked for before decoding, so a picture with huge dimensions is refused
        // before memory for its pixels is taken. A format that can't tell its size beforehand is
        // refused too.
        const QSize size = reader.size();
        if (!size.isValid() || size.width() > maxSide || size.height() > maxSide ||
            qint64(size.width()) * size.height() > maxPixels)
            return {};
        QImage image = reader.read();
        if (image.isNull())
            return {};
        ++pictures_;
        total_ += bytes.size();
        return {std::move(image), std::move(bytes)};
    }

    // Splits a data address at its first comma. The payload is percent-decoded before the base64
    // step, because "+" and "=" may be written as %2B and %3D. Without ";base64" at the end of the
    // header the payload itself is the picture, and an address with no comma gives empty bytes,
    // which load refuses.
    static QByteArray dataBytes(const QUrl& url) {
        const QByteArray whole = url.toEncoded();
        const qsizetype comma = whole.indexOf(',');
        if (comma < 0)
            return {};
        const QByteArray header = whole.left(comma);
        const QByteArray payload = QByteArray::fromPercentEncoding(whole.mid(comma + 1));
        return header.endsWith(";base64") ? QByteArray::fromBase64(payload) : payload;
    }

    // Empty bytes stand for every failure here: an address that yields no path, or a file the
    // folder doesn't hand over. The result owns a copy of the file's bytes.
    QByteArray fileBytes(const QUrl& url) const {
        const auto path = ConfinedFolder::pathOfReference(url.toString(QUrl::FullyEncoded).toStdString());
        if (!path)
            return {};
        const auto bytes = folder_.bytes(*path, maxFileBytes);
        return bytes ? QByteArray(bytes->data(), qsizetype(bytes->size())) : QByteArray();
    }
};

// Qt's text document whose pictures come only from its picture source. Qt's own loader, which tries a
// refused name as a file of the working folder, never gets a turn.
class ConfinedDocument : public QTextDocument {
  public:
    // Shared by pointer, so a copy of the document finds pictures that were already read. It has
    // to be set before content goes in, since Qt may ask for a picture from then on.
    std::shared_ptr<PictureSource> pictures = std::make_shared<PictureSource>();

    QImage picture(const QString& name) const {
        // A name such as ":/a.png" has no scheme to parse, so it is looked up as "qrc:/a.png".
        return pictures->picture(QUrl(name.startsWith(QLatin1String(":/")) ? QLatin1String("qrc") + name : name));
    }

  protected:
    QVariant loadResource(int type, const QUrl& url) override {
        // Style sheets and other kinds of resource get no data.
        if (type != QTextDocument::ImageResource)
            return {};
        QImage image = pictures->picture(url);
        // A null answer would send Qt on to its own search, so a refused picture is answered with
        // one transparent pixel. Code that must know about the refusal therefore asks picture()
        // instead.
        if (image.isNull()) {
            image = QImage(1, 1, QImage::Format_ARGB32);
            image.fill(Qt::transparent);
        }
        return image;
    }
};

// A table being built: its cells are kept as values until the outermost table ends, then the whole
// table is laid down at once (growing a Qt table cell by cell rebuilds its grid each time).
struct TableBuild {
    // Shared because the block for a nested table in the outer cell points at this same table,
    // which is still being filled.
    std::shared_ptr<Table> table = std::make_shared<Table>();
    // Minus one until the first row begins, so that row + 1 is the number of rows at any time. The
    // column beside it is the next free one in that row.
    int row = -1;
    int column = 0;
};

struct AttributedText::Document {
    ConfinedDocument document;
    // Tells append that the first block still needs its style. It differs from the flag below,
    // which turns true again at the start of a cell and after a table.
    bool empty = true;
    // Declared after the document because it is made from it. The building calls write here, and
    // endTable moves it into cells and back out.
    QTextCursor cursor{&document};
    bool fresh = true; // the current paragraph exists but nothing was put in it
    // A stack with the innermost open table last. While it isn't empty, the building calls write
    // to its values and leave the cursor alone.
    std::vector<TableBuild> tables;
    // Keyed by list id and level, so paragraphs with the same pair join one Qt list and its
    // numbering carries on.
    std::map<std::pair<int, int>, QTextList*> lists;
};

namespace {

// Pictures refused by the source leave nothing behind, not even a name that a later step (Qt's own
// loaders, or a browser opening the saved page) could try to reach.
void dropRefusedPictures(ConfinedDocument& document) {
    // The places are collected first, because removing text during the walk would upset the block
    // and fragment iterators.
    std::vector<std::pair<int, int>> refused;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (fragment.charFormat().isImageFormat() &&
                document.picture(fragment.charFormat().toImageFormat().name()).isNull())
                refused.emplace_back(fragment.position(), fragment.length());
        }
    QTextCursor cursor(&document);
    // Last to first, so that each removal leaves the positions still to come unchanged: with
    // pictures at 3 and 10, removing 10 first keeps 3 right.
    for (auto it = refused.rbegin(); it != refused.rend(); ++it) {
        cursor.setPosition(it->first);
        cursor.setPosition(it->first + it->second, QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    }
}

} // namespace

AttributedText AttributedText::fromHTML(std::string_view html, const std::filesystem::path& base) {
    AttributedText text;
    auto& document = text.document_->document;
    // In place before setHtml, so that requests made while the page is read already go to the
    // folder's source.
    document.pictures = std::make_shared<PictureSource>(ConfinedFolder(base));
    // HTML reads CRLF and a lone CR as one line end; Qt's parser would keep two breaks in preformatted text.
    QString page = QString::fromUtf8(html.data(), static_cast<qsizetype>(html.size()));
    // The pair goes first. Replacing the lone carriage return first would turn each CRLF into two
    // line ends.
    page.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    page.replace(QChar('\r'), QChar('\n'));
    document.setHtml(page);
    dropRefusedPictures(document);
    // Read after the refused pictures are gone, so a page that held nothing else counts as empty.
    text.document_->empty = document.isEmpty();
    // The cursor is put at the end, so building calls made after the import carry on behind the
    // page's content.
    text.document_->cursor = QTextCursor(&document);
    text.document_->cursor.movePosition(QTextCursor::End);
    text.document_->fresh = text.document_->empty;
    return text;
}

AttributedText::AttributedText() : document_(std::make_unique<Document>()) {
    // Characters that set no font of their own are drawn with this one, and characterStyle fills
    // in a run's missing properties from it.
    document_->document.setDefaultFont(fontFor({}));
}
AttributedText::~AttributedText() = default;
// Moving hands over the pointer, so the Document stays at its address and its cursor and list
// pointers stay valid. A text that was moved from has no document and can only be assigned to or
// destroyed.
AttributedText::AttributedText(AttributedText&&) noexcept = default;
AttributedText& AttributedText::operator=(AttributedText&&) noexcept = default;

// Continues the last paragraph and starts a new one at each line end: "a\nb" followed by "c" gives
// the paragraphs "a" and "bc". It writes at the document's end with a cursor of its own and takes
// no notice of an open table.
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
    // Empty text changes neither flag, whereas a single line end counts as content.
    document_->empty = document_->empty && text.empty();
    document_->fresh = document_->fresh && text.empty();
}

std::string AttributedText::plainText() const {
    // Qt's own plain text turns no-break spaces into spaces; paragraphs here keep every character.
    QString text;
    for (QTextBlock block = document_->document.begin(); block.isValid(); block = block.next()) {
        // A line end goes between paragraphs and not after the last. Table cells are made of
        // paragraphs too, so their texts come out on separate lines, and a picture shows as its
        // object character.
        if (block != document_->document.begin())
            text += QChar('\n');
        text += block.text();
    }
    return text.toStdString();
}

bool AttributedText::isEmpty() const {
    // Asks the document rather than the flag of the same name, which beginParagraph clears even
    // when no character follows. Cells of a table still open aren't counted until endTable lays
    // them down.
    return document_->document.isEmpty();
}

namespace {

// Pictures wider or taller than the text column are scaled down to fit it. Sizes in the format are CSS
// pixels, which Qt scales by the device's resolution against 96 dpi.
void fitPictures(ConfinedDocument& document, QSizeF column) {
    const qreal pixelsPerPoint = 96.0 / 72.0;
    // A column of 487 points allows about 649 pixels.
    const qreal maxWidth = column.width() * pixelsPerPoint, maxHeight = column.height() * pixelsPerPoint;
    struct Found {
        int position, length;
        QTextImageFormat format;
    };
    // Collected before any change, because setting a format can split or join the fragments being
    // walked.
    std::vector<Found> found;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (fragment.charFormat().isImageFormat())
                found.push_back(
                    {fragment.position(), fragment.length(), fragment.charFormat().toImageFormat()});
        }
    for (auto& [position, length, format] : found) {
        const QImage image = document.picture(format.name());
        // A size set in the format wins over the picture's own. A picture with neither can't be
        // measured and is left as it is.
        qreal width = format.width() > 0 ? format.width() : image.width();
        qreal height = format.height() > 0 ? format.height() : image.height();
        if (width <= 0 || height <= 0)
            continue;
        // One factor serves both sides, so the proportions stay, and the 1.0 rules out enlarging.
        // In a column 649 pixels wide, a picture of 1298 by 400 is halved to 649 by 200.
        const qreal scale = std::min({1.0, maxWidth / width, maxHeight / height});
        if (scale >= 1)
            continue;
        format.setWidth(width * scale);
        format.setHeight(height * scale);
        // Replacing the format keeps the text's length, so the positions collected for later
        // pictures still hold.
        QTextCursor cursor(&document);
        cursor.setPosition(position);
        cursor.setPosition(position + length, QTextCursor::KeepAnchor);
        cursor.setCharFormat(format);
    }
}

// A copy to lay out for printing, so that the caller's text keeps its own layout. Not Qt's clone: that
// one would load pictures with Qt's own loader rather than from the text's source.
std::unique_ptr<ConfinedDocument> printableCopy(const ConfinedDocument& document) {
    auto copy = std::make_unique<ConfinedDocument>();
    // Set before the content is inserted. The fragment carries the content but neither the picture
    // source nor the default font, so both are handed over by hand.
    copy->pictures = document.pictures;
    copy->setDefaultFont(document.defaultFont());
    QTextCursor(copy.get()).insertFragment(QTextDocumentFragment(&document));
    return copy;
}

// The width a table's lines take unwrapped, padding and borders included. The first rows stand for a
// long table.
qreal naturalWidth(const QTextTable& table, const QPaintDevice* device) {
    constexpr int sampledRows = 1000;
    // Metrics are made once per font, as a long table repeats a few fonts in very many cells. They
    // are measured for the given device, so the result is in that device's units.
    std::map<QString, QFontMetricsF> metrics;
    const auto advance = [&](const QFont& font, const QString& text) {
        auto found = metrics.find(font.key());
        if (found == metrics.end())
            found = metrics.emplace(font.key(), QFontMetricsF(font, device)).first;
        return found->second.horizontalAdvance(text);
    };
    const QTextTableFormat format = table.format();
    std::vector<qreal> widths(static_cast<std::size_t>(table.columns()), 0);
    for (int row = 0; row < std::min(table.rows(), sampledRows); ++row)
        for (int column = 0; column < table.columns(); ++column) {
            const QTextTableCell cell = table.cellAt(row, column);
            // A merged cell is returned for every position it covers, so it is measured only at
            // its top left one. A cell spanning several columns is skipped, because its width
            // belongs to no single column.
            if (cell.row() != row || cell.column() != column || cell.columnSpan() != 1)
                continue;
            const QTextTableCellFormat cellFormat = cell.format().toTableCellFormat();
            const qreal padding = cellFormat.leftPadding() + cellFormat.rightPadding();
            qreal line = 0;
            for (QTextFrame::iterator it = cell.begin(); !it.atEnd(); ++it) {
                const QTextBlock block = it.currentBlock();
                qreal blockLine = 0;
                for (QTextBlock::iterator piece = block.begin(); !piece.atEnd(); ++piece)
                    blockLine += advance(piece.fragment().charFormat().font(), piece.fragment().text());
                // The pieces of a paragraph stand side by side and add up; paragraphs stand below
                // each other, so the longest one counts.
                line = std::max(line, blockLine);
            }
            qreal& width = widths[static_cast<std::size_t>(column)];
            // Padding set on the cell replaces the table's. With none set, a table padding of 4
            // adds 8, for the left and right sides.
            width = std::max(width, line + (padding > 0 ? padding : 2 * format.cellPadding()));
        }
    // n columns have n + 1 borders and gaps. Columns of 50, 60 and 70 with a border of 1 and no
    // spacing give 180 + 4 = 184.
    return std::accumulate(widths.begin(), widths.end(),
                           (format.border() + format.cellSpacing()) * static_cast<qreal>(widths.size() + 1));
}

// A table page on paper: words stay whole, so that Qt sizes every column from its longest word and
// shares the rest by content; each table's first row repeats at the top of every page. Answers the
// widest table's unwrapped width.
qreal prepareTablePage(QTextDocument& document, const QPaintDevice* device) {
    QTextOption option = document.defaultTextOption();
    option.setWrapMode(QTextOption::WordWrap);
    document.setDefaultTextOption(option);
    qreal widest = 0;
    // A stack of frames still to visit. Children are pushed for tables as well, so tables nested
    // in cells are prepared and measured too.
    std::vector<QTextFrame*> frames = {document.rootFrame()};
    while (!frames.empty()) {
        QTextFrame* frame = frames.back();
        frames.pop_back();
        for (QTextFrame* child : frame->childFrames())
            frames.push_back(child);
        auto* table = qobject_cast<QTextTable*>(frame);
        if (!table)
            continue;
        // A table of a single row has nothing below it to repeat a header over.
        if (table->rows() > 1) {
            QTextTableFormat format = table->format();
            format.setHeaderRowCount(1);
            table->setFormat(format);
        }
        widest = std::max(widest, naturalWidth(*table, device));
    }
    return widest;
}

// Takes the copy because it changes it: wrapping, header rows, page size and picture sizes. It has
// to run on the thread the copy belongs to. False covers a refused layout, a failed page and a
// missing or empty file.
bool print(ConfinedDocument* copy, const std::filesystem::path& file, bool tablePage) {
    QPdfWriter writer(QString::fromStdString(file.string()));
    writer.setResolution(72); // one device unit is one point
    writer.setCreator(QStringLiteral("Calyxa"));
    const QPageSize paper(usesLetterPaper() ? QPageSize::Letter : QPageSize::A4);
    // A table whose lines are wider than the upright page reads better across it.
    const bool across =
        tablePage && prepareTablePage(*copy, &writer) > paper.rect(QPageSize::Point).width() - 2 * margin;
    // Without tablePage the preparation isn't run at all and the page stays upright. On A4 the
    // limit is 487 points, so a table 500 points wide turns the page.
    const QPageLayout layout(paper, across ? QPageLayout::Landscape : QPageLayout::Portrait,
                             QMarginsF(margin, margin, margin, margin), QPageLayout::Point);
    if (!writer.setPageLayout(layout))
        return false;
    // The layout measures with the writer's 72 dots per inch, so its units are points like those
    // of the body rectangle. It comes before the page size and the page count, which depend on it.
    copy->documentLayout()->setPaintDevice(&writer);
    // The page layout already holds the margins; the document's own would be added inside them.
    copy->setDocumentMargin(0);
    const QRectF body = layout.paintRect(QPageLayout::Point);
    // A page size makes the layout paginate: no line straddles two pages. A line pushed to a page starts
    // exactly at its top, where the previous page's clip still reaches, so the clip given to the layout
    // stays half a point inside: each page paints only its own lines.
    copy->setPageSize(body.size());
    // Before the pages are counted, since smaller pictures can change how many there are.
    fitPictures(*copy, body.size());
    // At least one, so an empty text still gives a document with a blank page.
    const int pages = std::max(1, copy->pageCount());
    QPainter painter;
    if (!painter.begin(&writer))
        return false;
    for (int page = 0; page < pages; ++page) {
        // The first page exists once painting begins, so a new one is asked for only from the
        // second on.
        if (page > 0 && !writer.newPage())
            return false;
        painter.save();
        // The document is laid out as one tall strip and each page shows a slice. With a body 734
        // points high, the third page shows the strip from 1468 to 2202, moved up by 1468.
        const QRectF visible(0, page * body.height(), body.width(), body.height());
        painter.translate(0, -visible.top());
        painter.setClipRect(visible);
        QAbstractTextDocumentLayout::PaintContext context;
        context.clip = visible.adjusted(0, 0.5, 0, -0.5);
        // Text without a colour of its own is printed black, whatever the desktop's palette says.
        context.palette.setColor(QPalette::Text, Qt::black);
        copy->documentLayout()->draw(&painter, context);
        // Undoes this page's shift and clip, which would otherwise add up from page to page.
        painter.restore();
    }
    if (!painter.end())
        return false;
    // The painter's success doesn't prove that bytes reached the disk, so the file is looked at
    // too. The overloads with an error code don't throw.
    std::error_code error;
    return std::filesystem::is_regular_file(file, error) && std::filesystem::file_size(file, error) > 0;
}

} // namespace

bool AttributedText::printPDF(const std::filesystem::path& file, bool tablePage) const {
    // Without a GUI application Qt has no fonts and aborts.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return false;
    // Copied here: Qt documents make their frames lazily, on whichever thread first reads them.
    std::unique_ptr<ConfinedDocument> copy = printableCopy(document_->document);
    // A dispatcher on the calling thread means timers work here, so no second thread is needed.
    if (QAbstractEventDispatcher::instance())
        return print(copy.get(), file, tablePage);
    // Qt's layout starts timers, which need a thread Qt made; a worker of the batch isn't one. The copy
    // moves to that thread and ends there.
    bool printed = false;
    // The lambda holds references to local variables, which stay valid because the function waits
    // for the thread before it returns. The copy is destroyed inside the lambda, on the thread
    // that owns it by then.
    std::unique_ptr<QThread> thread(QThread::create([&] {
        printed = print(copy.get(), file, tablePage);
        copy.reset();
    }));
    // Before the start, and from the thread that owns the copy so far, since Qt lets only the
    // owner give an object away.
    copy->moveToThread(thread.get());
    thread->start();
    // After the wait the thread has finished, so the result it wrote can be read without a lock.
    thread->wait();
    return printed;
}

// ---- Building and reading back styled text ----

namespace {

QString qString(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The first bytes decide the format, so a picture's declared format isn't relied on. Whatever is
// neither PNG nor JPEG gives no format, and the callers refuse or convert it.
std::optional<std::string> pictureFormat(std::string_view bytes) {
    if (bytes.starts_with("\x89PNG\r\n\x1a\n"))
        return "png";
    if (bytes.starts_with("\xff\xd8\xff"))
        return "jpeg";
    return std::nullopt;
}

// Qt's size steps for HTML's font-size adjustment, as its text layout applies them.
double sizeAdjustmentScale(int adjustment) {
    static constexpr double scales[7] = {0.7, 0.8, 1.0, 1.2, 1.5, 2, 2.4};
    return scales[std::clamp(adjustment + 2, 0, 6)];
}

// Sets only what the style asks for. Whatever is left out comes from the document's default font,
// so a point size of 0 means the default size.
QTextCharFormat charFormat(const CharacterStyle& style) {
    QTextCharFormat format;
    // Monospace wins over a named family, which is then not used.
    if (style.monospace) {
        format.setFontFamilies(QStringList{QFontDatabase::systemFont(QFontDatabase::FixedFont).family()});
        format.setFontFixedPitch(true);
        format.setFontStyleHint(QFont::Monospace);
    } else if (!style.family.empty()) {
        format.setFontFamilies(QStringList{qString(style.family)});
    }
    if (style.pointSize > 0)
        format.setFontPointSize(style.pointSize);
    if (style.bold)
        format.setFontWeight(QFont::Bold);
    if (style.italic)
        format.setFontItalic(true);
    if (style.underline)
        format.setFontUnderline(true);
    if (style.strikethrough)
        format.setFontStrikeOut(true);
    // The colour is three bytes, red highest; the mask drops anything above them.
    if (style.colour)
        format.setForeground(QColor::fromRgb(*style.colour & 0xffffff));
    if (!style.link.empty()) {
        format.setAnchor(true);
        format.setAnchorHref(qString(style.link));
    }
    if (style.position == CharacterStyle::Position::superscript)
        format.setVerticalAlignment(QTextCharFormat::AlignSuperScript);
    else if (style.position == CharacterStyle::Position::subscript)
        format.setVerticalAlignment(QTextCharFormat::AlignSubScript);
    return format;
}

// The way back from charFormat. The fixed family is passed in, so that a caller reading many runs
// looks it up once.
CharacterStyle characterStyle(const QTextCharFormat& format, const QFont& defaultFont,
                              const QString& fixedFamily) {
    CharacterStyle style;
    // Fills the properties the run doesn't set from the default font, so the style describes what
    // is seen.
    QFont font = format.font().resolve(defaultFont);
    // A font sized in pixels has no point size; at 96 pixels to 72 points, 16 pixels are 12
    // points.
    double size = font.pointSizeF() > 0 ? font.pointSizeF() : font.pixelSize() * 0.75;
    // Relative sizes, as HTML's size steps leave them, count only when the run has no explicit
    // size; resolving the font alone would report the plain default.
    if (format.hasProperty(QTextFormat::FontSizeAdjustment) &&
        !format.hasProperty(QTextFormat::FontPointSize) && !format.hasProperty(QTextFormat::FontPixelSize))
        size = defaultFont.pointSizeF() *
               sizeAdjustmentScale(format.intProperty(QTextFormat::FontSizeAdjustment));
    style.pointSize = size;
    const QStringList families = font.families();
    style.family = (families.isEmpty() ? font.family() : families.front()).toStdString();
    style.monospace = format.fontFixedPitch() || font.styleHint() == QFont::Monospace ||
                      font.styleHint() == QFont::TypeWriter || fixedFamily == font.family();
    // Half-bold and heavier reads as bold, so a weight of 600 comes back as full bold when the
    // style is written again.
    style.bold = font.weight() >= QFont::DemiBold;
    style.italic = font.italic();
    style.underline = font.underline() || format.underlineStyle() != QTextCharFormat::NoUnderline;
    style.strikethrough = font.strikeOut();
    // Without a brush the colour stays unset, which is different from black.
    if (format.hasProperty(QTextFormat::ForegroundBrush) && format.foreground().style() != Qt::NoBrush)
        style.colour = format.foreground().color().rgb() & 0xffffff;
    if (format.isAnchor())
        style.link = format.anchorHref().toStdString();
    if (format.verticalAlignment() == QTextCharFormat::AlignSuperScript)
        style.position = CharacterStyle::Position::superscript;
    else if (format.verticalAlignment() == QTextCharFormat::AlignSubScript)
        style.position = CharacterStyle::Position::subscript;
    return style;
}

QTextBlockFormat blockFormat(const ParagraphStyle& style) {
    QTextBlockFormat format;
    switch (style.alignment) {
    // Nothing is set, so alignment() can later tell a paragraph that follows its text's direction
    // from one aligned left on purpose.
    case Alignment::natural:
        break;
    case Alignment::left:
        format.setAlignment(Qt::AlignLeft);
        break;
    case Alignment::centre:
        format.setAlignment(Qt::AlignHCenter);
        break;
    case Alignment::right:
        format.setAlignment(Qt::AlignRight);
        break;
    case Alignment::justified:
        format.setAlignment(Qt::AlignJustify);
        break;
    }
    // 0 means no heading; a level of 9 becomes 6. Only the level is stored, and the size of the
    // text isn't touched.
    if (style.headingLevel > 0)
        format.setHeadingLevel(std::clamp(style.headingLevel, 1, 6));
    if (style.pageBreakBefore)
        format.setPageBreakPolicy(QTextFormat::PageBreak_AlwaysBefore);
    return format;
}

Alignment alignment(const QTextBlockFormat& format) {
    // Qt answers with left for a paragraph that sets no alignment, so the property's presence has
    // to be asked for first.
    if (!format.hasProperty(QTextFormat::BlockAlignment))
        return Alignment::natural;
    const Qt::Alignment horizontal = format.alignment() & Qt::AlignHorizontal_Mask;
    if (horizontal & Qt::AlignJustify)
        return Alignment::justified;
    if (horizontal & Qt::AlignHCenter)
        return Alignment::centre;
    if (horizontal & Qt::AlignRight)
        return Alignment::right;
    return Alignment::left;
}

// Every other style, the three bullets among them, counts as bulleted.
bool isNumbered(QTextListFormat::Style style) {
    return style == QTextListFormat::ListDecimal || style == QTextListFormat::ListLowerAlpha ||
           style == QTextListFormat::ListUpperAlpha || style == QTextListFormat::ListLowerRoman ||
           style == QTextListFormat::ListUpperRoman;
}

// The picture's pixel size when its bytes are a PNG or JPEG within the limits.
std::optional<QSize> checkedPictureSize(const std::string& bytes) {
    if (bytes.size() > AttributedText::maxPictureBytes || !pictureFormat(bytes))
        return std::nullopt;
    // A view of the caller's bytes without a copy, valid because the reader is gone before this
    // function returns.
    QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
    QBuffer buffer(&data);
    QImageReader reader(&buffer);
    // Reads the size without decoding the pixels, so the limits are checked before that cost
    // arises.
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty() || size.width() > AttributedText::maxPictureSide ||
        size.height() > AttributedText::maxPictureSide ||
        qint64(size.width()) * size.height() > AttributedText::maxPicturePixels)
        return std::nullopt;
    return size;
}

// Gives "data:image/png;base64," and the encoded bytes, the form that PictureSource and Reader
// take apart again.
QString dataAddress(std::string_view bytes, std::string_view format) {
    return QStringLiteral("data:image/") + qString(format) + QStringLiteral(";base64,") +
           QString::fromLatin1(QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())).toBase64());
}

} // namespace

// One slot for each position, row by row, with null where no cell reaches. In a table of 3
// columns, a cell at row 1, column 0 that spans 2 columns fills slots 3 and 4. Spans are cut at
// the table's edges, and where cells overlap the later one wins. The pointers lead into the
// table's cells, so the table has to outlive the grid unchanged.
std::vector<const TableCell*> tableGrid(const Table& table) {
    const int rows = std::max(0, table.rows), columns = std::max(0, table.columns);
    std::vector<const TableCell*> grid(static_cast<std::size_t>(rows) * columns);
    for (const auto& cell : table.cells)
        for (int r = std::max(0, cell.row); r < std::min(rows, cell.row + cell.rowSpan); ++r)
            for (int c = std::max(0, cell.column); c < std::min(columns, cell.column + cell.columnSpan); ++c)
                grid[static_cast<std::size_t>(r) * columns + c] = &cell;
    return grid;
}

std::size_t AttributedText::length() const {
    // Qt also counts the mark that ends the last paragraph, so an empty document has 1 character
    // and a length of 0. The unit is UTF-16, not bytes.
    return static_cast<std::size_t>(std::max(0, document_->document.characterCount() - 1));
}

void AttributedText::setTitle(std::string_view title) {
    document_->document.setMetaInformation(QTextDocument::DocumentTitle, qString(title));
}

std::string AttributedText::title() const {
    return document_->document.metaInformation(QTextDocument::DocumentTitle).toStdString();
}

namespace {

// While a table is built, its cells gather value blocks; these helpers keep the same rules there.
Paragraph& currentParagraph(std::vector<Block>& blocks, bool& fresh) {
    // A new paragraph is needed at the start of a cell and after a nested table. The returned
    // reference holds only until the next block is added.
    if (fresh || blocks.empty() || blocks.back().kind != Block::Kind::paragraph) {
        blocks.push_back({});
        fresh = false;
    }
    return blocks.back().paragraph;
}

// Content that arrives before any cell was begun gets a first cell, in row 0 if no row was begun
// either. Otherwise it goes to the cell begun last. Beginning another cell can move the cells and
// so end the reference.
std::vector<Block>& cellBlocks(TableBuild& build) {
    auto& cells = build.table->cells;
    if (cells.empty()) {
        build.row = std::max(build.row, 0);
        cells.push_back({build.row, 0, 1, 1, {}});
        build.column = 1;
    }
    return cells.back().blocks;
}

} // namespace

// On a new text the first call takes over the empty paragraph that Qt's document starts with; a
// second call adds one. Two calls thus give two paragraphs, not three with a blank one in front.
void AttributedText::beginParagraph(const ParagraphStyle& style) {
    auto& d = *document_;
    if (!d.tables.empty()) {
        auto& blocks = cellBlocks(d.tables.back());
        blocks.push_back({});
        blocks.back().paragraph.style = style;
        d.fresh = false;
        return;
    }
    // Empty formats are passed, so the new paragraph inherits nothing from the one before.
    if (!d.fresh)
        d.cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
    d.fresh = false;
    d.empty = false;
    setParagraphStyle(style);
}

void AttributedText::setParagraphStyle(const ParagraphStyle& style) {
    auto& d = *document_;
    if (!d.tables.empty()) {
        currentParagraph(cellBlocks(d.tables.back()), d.fresh).style = style;
        return;
    }
    d.fresh = false;
    QTextBlock block = d.cursor.block();
    // The paragraph leaves its former list first, so a style without a list turns a list item back
    // into an ordinary paragraph.
    if (QTextList* list = block.textList())
        list->remove(block);
    d.cursor.setBlockFormat(blockFormat(style));
    if (!style.list)
        return;
    const int level = std::clamp(style.listLevel, 1, maxListLevel);
    // A reference into the map: for a new pair it starts as null and is filled by createList at
    // the end.
    QTextList*& list = d.lists[{style.listId, level}];
    const bool numbered = *style.list == ListKind::numbered;
    // A known pair with the same kind joins its list, even after other paragraphs in between. A
    // change from bullets to numbers starts a new list, which takes over the pair.
    if (list && isNumbered(list->format().style()) == numbered) {
        list->add(d.cursor.block());
        return;
    }
    QTextListFormat format;
    static constexpr QTextListFormat::Style bullets[] = {
        QTextListFormat::ListDisc, QTextListFormat::ListCircle, QTextListFormat::ListSquare};
    // The bullets repeat every three levels: disc, circle, square, and at level 4 the disc again.
    format.setStyle(numbered ? QTextListFormat::ListDecimal : bullets[(level - 1) % 3]);
    format.setIndent(level);
    list = d.cursor.createList(format);
}

void AttributedText::appendText(std::string_view text, const CharacterStyle& style) {
    auto& d = *document_;
    if (text.empty())
        return;
    QString string = qString(text);
    // Carriage returns are dropped, so CRLF is one break and a lone one disappears, unlike in
    // append, where it ends the line.
    string.remove(QChar('\r'));
    const QStringList pieces = string.split(QChar('\n'));
    if (!d.tables.empty()) {
        auto& blocks = cellBlocks(d.tables.back());
        for (qsizetype i = 0; i < pieces.size(); ++i) {
            if (i > 0) {
                // Copied by value, because adding the next block may move the one the reference
                // leads to. The page break is cleared so that it happens once and not again for
                // each further line.
                ParagraphStyle next = currentParagraph(blocks, d.fresh).style;
                next.pageBreakBefore = false;
                blocks.push_back({});
                blocks.back().paragraph.style = next;
            }
            Paragraph& paragraph = currentParagraph(blocks, d.fresh);
            // An empty piece adds no run, but its paragraph already exists: "a\n\nb" gives three,
            // the middle one without runs. The length stored with a run is counted in UTF-16
            // units.
            if (!pieces[i].isEmpty())
                paragraph.runs.push_back(
                    {pieces[i].toStdString(), static_cast<std::size_t>(pieces[i].size()), style, {}});
        }
        return;
    }
    const QTextCharFormat format = charFormat(style);
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        if (i > 0) {
            // As in a table cell, the next line keeps the paragraph's format apart from its page
            // break.
            QTextBlockFormat next = d.cursor.blockFormat();
            next.setPageBreakPolicy(QTextFormat::PageBreak_Auto);
            d.cursor.insertBlock(next, format);
        }
        d.cursor.insertText(pieces[i], format);
    }
    d.fresh = false;
    d.empty = false;
}

void AttributedText::appendLineBreak() {
    // The Unicode line separator breaks the line inside a paragraph. appendText splits only at
    // "\n", so it stays in its run, in a cell as well.
    appendText("\u2028");
}

// A page break is stored as a property of the paragraph that follows it, so a new paragraph is
// opened at once in the current style, and the next text goes into it.
void AttributedText::appendPageBreak() {
    auto& d = *document_;
    if (!d.tables.empty()) {
        auto& blocks = cellBlocks(d.tables.back());
        ParagraphStyle style = currentParagraph(blocks, d.fresh).style;
        style.pageBreakBefore = true;
        blocks.push_back({});
        blocks.back().paragraph.style = style;
        return;
    }
    QTextBlockFormat next = d.cursor.blockFormat();
    next.setPageBreakPolicy(QTextFormat::PageBreak_AlwaysBefore);
    d.cursor.insertBlock(next, QTextCharFormat());
    d.fresh = false;
    d.empty = false;
}

bool AttributedText::appendPicture(const Picture& picture, const CharacterStyle& style) {
    auto& d = *document_;
    // Checked before anything is written, so a refused picture leaves the text and its flags
    // unchanged.
    const auto size = checkedPictureSize(picture.bytes);
    if (!size)
        return false;
    if (!d.tables.empty()) {
        // Format and pixel size are taken from the bytes and replace what the caller filled in;
        // the wanted width and height are kept.
        Picture kept = picture;
        kept.format = *pictureFormat(picture.bytes);
        kept.pixelWidth = size->width();
        kept.pixelHeight = size->height();
        currentParagraph(cellBlocks(d.tables.back()), d.fresh)
            .runs.push_back({"\uFFFC", 1, style, std::move(kept)});
        return true;
    }
    QTextImageFormat format;
    // The picture takes the character style too, so a link or a raised position applies to it.
    format.merge(charFormat(style));
    // The picture's bytes are its name: copies of the text, its HTML and its OpenDocument all carry it.
    format.setName(dataAddress(picture.bytes, *pictureFormat(picture.bytes)));
    // Format sizes are CSS pixels.
    if (picture.width > 0)
        format.setWidth(picture.width * 96 / 72);
    // A height of 0 or less is left out of the format, as is such a width above. A height of 36
    // points becomes 48 pixels.
    if (picture.height > 0)
        format.setHeight(picture.height * 96 / 72);
    d.cursor.insertImage(format);
    d.fresh = false;
    d.empty = false;
    return true;
}

void AttributedText::beginTable() {
    auto& d = *document_;
    if (!d.tables.empty()) {
        // The block goes into the enclosing cell right away, which fixes its place among the
        // cell's paragraphs. It shares the build's table, so what is added later appears there.
        auto& blocks = cellBlocks(d.tables.back());
        TableBuild build;
        blocks.push_back({Block::Kind::table, {}, build.table});
        d.tables.push_back(std::move(build));
    } else {
        d.tables.emplace_back();
    }
    d.fresh = true;
}

void AttributedText::beginRow() {
    auto& d = *document_;
    if (d.tables.empty())
        return;
    auto& build = d.tables.back();
    // At the row limit the number stops rising. beginCell then finds that the last row already has
    // cells and sends further text into the last of them.
    build.row = std::min(build.row + 1, maxTableRows - 1);
    build.column = 0;
}

void AttributedText::beginCell(int columnSpan) {
    auto& d = *document_;
    if (d.tables.empty())
        return;
    auto& build = d.tables.back();
    build.row = std::max(build.row, 0);
    auto& cells = build.table->cells;
    // Past the limits, text goes on in the last cell rather than being lost.
    if (build.column >= maxTableColumns ||
        (!cells.empty() && cells.back().row == build.row && cells.back().column >= build.column)) {
        // Not fresh, so the text joins the last paragraph instead of opening another.
        d.fresh = false;
        return;
    }
    // A span is cut to the columns left: with 2 free, a span of 5 becomes 2.
    const int span = std::clamp(columnSpan, 1, maxTableColumns - build.column);
    cells.push_back({build.row, build.column, 1, span, {}});
    build.column += span;
    d.fresh = true;
}

namespace {

// Declared ahead because it and endTable call each other when tables are nested.
void layDown(AttributedText& text, const std::vector<Block>& blocks);

} // namespace

void AttributedText::endTable() {
    auto& d = *document_;
    if (d.tables.empty())
        return;
    // Taken off the stack before anything is laid down, since the calls layDown makes must find no
    // open table and so write to the document.
    TableBuild build = std::move(d.tables.back());
    d.tables.pop_back();
    Table& table = *build.table;
    table.rows = build.row + 1;
    // The widest row sets the number of columns.
    for (const auto& cell : table.cells)
        table.columns = std::max(table.columns, cell.column + cell.columnSpan);
    if (!d.tables.empty()) {
        d.fresh = true; // a paragraph after the table starts afresh
        return;
    }
    // A table without cells has no columns and leaves nothing in the document.
    if (table.rows <= 0 || table.columns <= 0) {
        d.fresh = false;
        return;
    }
    QTextTableFormat format;
    format.setBorder(1);
    format.setBorderCollapse(true);
    format.setCellPadding(4);
    format.setCellSpacing(0);
    QTextTable* qtable = d.cursor.insertTable(table.rows, table.columns, format);
    // Merged while the cells are still empty, so no content has to be moved.
    for (const auto& cell : table.cells)
        if (cell.columnSpan > 1)
            qtable->mergeCells(cell.row, cell.column, 1, cell.columnSpan);
    for (const auto& cell : table.cells) {
        // A new cell already holds one empty paragraph. Marking it fresh lets the cell's first
        // paragraph take it over, which avoids a blank line on top.
        d.cursor = qtable->cellAt(cell.row, cell.column).firstCursorPosition();
        d.fresh = true;
        // A nested table passes through beginTable and endTable again, this time as the outermost
        // one, and is inserted at the cursor inside this cell.
        layDown(*this, cell.blocks);
    }
    // One past the table's last position is the paragraph Qt keeps behind it, which the next
    // paragraph then takes over.
    d.cursor.setPosition(qtable->lastPosition() + 1);
    d.fresh = true;
    d.empty = false;
}

namespace {

// Replays values through the same calls a caller would use, so it serves both a finished table and
// the text of another document, and it also works inside an open cell.
void layDown(AttributedText& text, const std::vector<Block>& blocks) {
    for (const auto& block : blocks) {
        if (block.kind == Block::Kind::table) {
            text.beginTable();
            int row = -1;
            for (const auto& cell : block.table->cells) {
                // Rows are begun until the cell's own is reached, so a row without cells is kept:
                // going from row 0 to row 2 begins two.
                while (row < cell.row) {
                    text.beginRow();
                    ++row;
                }
                text.beginCell(cell.columnSpan);
                layDown(text, cell.blocks);
            }
            text.endTable();
            continue;
        }
        text.beginParagraph(block.paragraph.style);
        for (const auto& run : block.paragraph.runs) {
            if (run.picture)
                text.appendPicture(*run.picture, run.style);
            else
                text.appendText(run.text, run.style);
        }
    }
}

} // namespace

void AttributedText::append(const AttributedText& other) {
    // The other text is read completely into values before the first write, so a text can be
    // appended to itself.
    layDown(*this, other.blocks());
}

namespace {

struct Reader {
    explicit Reader(const ConfinedDocument& document)
        : document(document), defaultFont(document.defaultFont()),
          fixedFamily(QFontDatabase::systemFont(QFontDatabase::FixedFont).family()) {}
    // Only referred to, so the document has to outlive the reader.
    const ConfinedDocument& document;
    QFont defaultFont;
    QString fixedFamily; // asked once: the font database is slow to ask per run
    std::map<const QTextList*, int> listIds;

    std::optional<Picture> picture(const QTextImageFormat& format) const {
        Picture picture;
        const QString name = format.name();
        // A picture whose name carries PNG or JPEG bytes keeps exactly those, so a JPEG isn't
        // encoded anew. Other kinds are turned into PNG below.
        if (name.startsWith(QLatin1String("data:"))) {
            const qsizetype comma = name.indexOf(QChar(','));
            const QByteArray bytes = QByteArray::fromBase64(name.mid(comma + 1).toLatin1());
            std::string raw(bytes.constData(), static_cast<std::size_t>(bytes.size()));
            if (pictureFormat(raw)) {
                picture.format = *pictureFormat(raw);
                picture.bytes = std::move(raw);
            }
        }
        const QImage image = document.picture(name);
        if (picture.bytes.empty()) {
            if (image.isNull())
                return std::nullopt;
            QByteArray png;
            QBuffer buffer(&png);
            buffer.open(QIODevice::WriteOnly);
            image.save(&buffer, "PNG");
            picture.bytes.assign(png.constData(), static_cast<std::size_t>(png.size()));
            picture.format = "png";
        }
        QSize pixels = image.size();
        // The source can refuse a picture whose bytes came with its name, for instance at its
        // limits. Its size is then read from those bytes.
        if (pixels.isEmpty()) {
            QByteArray data = QByteArray::fromRawData(picture.bytes.data(), qsizetype(picture.bytes.size()));
            QBuffer buffer(&data);
            pixels = QImageReader(&buffer).size();
        }
        picture.pixelWidth = pixels.width();
        picture.pixelHeight = pixels.height();
        const double aspect = pixels.width() > 0 ? double(pixels.height()) / pixels.width() : 1;
        double width = format.width() > 0 ? format.width() : 0,
               height = format.height() > 0 ? format.height() : 0;
        // A missing side follows from the other by the picture's proportions. For 400 by 200
        // pixels with only a width of 100 set, the aspect is 0.5 and the height 50, which gives 75
        // by 37.5 points.
        if (width <= 0 && height <= 0) {
            width = pixels.width();
            height = pixels.height();
        } else if (width <= 0) {
            width = aspect > 0 ? height / aspect : height;
        } else if (height <= 0) {
            height = width * aspect;
        }
        picture.width = width * 72 / 96;
        picture.height = height * 72 / 96;
        return picture;
    }

    Paragraph paragraph(const QTextBlock& block) {
        Paragraph result;
        const QTextBlockFormat format = block.blockFormat();
        result.style.alignment = alignment(format);
        result.style.headingLevel = format.headingLevel();
        result.style.pageBreakBefore = format.pageBreakPolicy() & QTextFormat::PageBreak_AlwaysBefore;
        if (const QTextList* list = block.textList()) {
            result.style.list = isNumbered(list->format().style()) ? ListKind::numbered : ListKind::bulleted;
            result.style.listLevel = std::max(1, list->format().indent());
            // Lists are numbered from 1 in the order they are met; one met again keeps its number,
            // because try_emplace doesn't replace an entry.
            result.style.listId = listIds.try_emplace(list, int(listIds.size()) + 1).first->second;
        }
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            const QTextCharFormat charFormat = fragment.charFormat();
            const CharacterStyle style = characterStyle(charFormat, defaultFont, fixedFamily);
            if (charFormat.isImageFormat()) {
                // One object character per picture.
                const auto picture = this->picture(charFormat.toImageFormat());
                // Neighbours with equal formats share a fragment, so the same picture twice in a
                // row arrives as one fragment of length 2 and becomes two runs.
                for (int i = 0; i < fragment.length(); ++i)
                    result.runs.push_back({"\uFFFC", 1, style, picture});
                continue;
            }
            const QString text = fragment.text();
            result.runs.push_back({text.toStdString(), static_cast<std::size_t>(text.size()), style, {}});
        }
        return result;
    }

    std::shared_ptr<Table> table(const QTextTable& qtable) {
        auto table = std::make_shared<Table>();
        table->rows = qtable.rows();
        table->columns = qtable.columns();
        for (int row = 0; row < table->rows; ++row)
            for (int column = 0; column < table->columns; ++column) {
                const QTextTableCell cell = qtable.cellAt(row, column);
                // A merged cell answers for every position it covers and is kept once. If it
                // starts at column 0 and spans two, the position at column 1 reports column 0 and
                // is skipped.
                if (!cell.isValid() || cell.row() != row || cell.column() != column)
                    continue;
                TableCell value{row, column, cell.rowSpan(), cell.columnSpan(), {}};
                frame(cell.begin(), value.blocks);
                table->cells.push_back(std::move(value));
            }
        return table;
    }

    // Walks in reading order. A table becomes one block, with its cells read by the same method,
    // while the content of any other frame joins the surrounding blocks.
    void frame(QTextFrame::iterator it, std::vector<Block>& blocks) {
        for (; !it.atEnd(); ++it) {
            if (const QTextFrame* child = it.currentFrame()) {
                if (const auto* qtable = qobject_cast<const QTextTable*>(child))
                    blocks.push_back({Block::Kind::table, {}, table(*qtable)});
                else
                    frame(child->begin(), blocks);
                continue;
            }
            if (it.currentBlock().isValid())
                blocks.push_back({Block::Kind::paragraph, paragraph(it.currentBlock()), nullptr});
        }
    }
};

} // namespace

std::vector<Block> AttributedText::blocks() const {
    std::vector<Block> blocks;
    Reader reader(document_->document);
    reader.frame(document_->document.rootFrame()->begin(), blocks);
    return blocks;
}

std::string AttributedText::toHTML(std::string_view title) const {
    const auto& source = document_->document;
    // The picture names and the title are changed on a copy, so the text keeps its own. The shared
    // source spares reading the pictures again.
    ConfinedDocument copy;
    copy.pictures = source.pictures;
    copy.setDefaultFont(source.defaultFont());
    QTextCursor(&copy).insertFragment(QTextDocumentFragment(&source));
    // Pictures from files travel inside the page, which may be saved anywhere.
    struct Found {
        int position, length;
        QTextImageFormat format;
    };
    std::vector<Found> found;
    for (QTextBlock block = copy.begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (fragment.charFormat().isImageFormat() &&
                !fragment.charFormat().toImageFormat().name().startsWith(QLatin1String("data:")))
                found.push_back(
                    {fragment.position(), fragment.length(), fragment.charFormat().toImageFormat()});
        }
    for (auto& [position, length, format] : found) {
        const QImage image = copy.picture(format.name());
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        // A picture that can't be read or encoded keeps the name it had.
        if (image.isNull() || !image.save(&buffer, "PNG"))
            continue;
        format.setName(dataAddress(std::string_view(png.constData(), std::size_t(png.size())), "png"));
        QTextCursor cursor(&copy);
        cursor.setPosition(position);
        cursor.setPosition(position + length, QTextCursor::KeepAnchor);
        cursor.setCharFormat(format);
    }
    // Qt writes the title as given; a file name may hold markup.
    copy.setMetaInformation(QTextDocument::DocumentTitle, qString(title).toHtmlEscaped());
    return copy.toHtml().toStdString();
}

std::string AttributedText::toODT() const {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QTextDocumentWriter writer(&buffer, "odf");
    // An empty string reports that Qt couldn't write the document.
    if (!writer.write(&document_->document))
        return {};
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

bool usesLetterPaper() {
    std::string name;
    // The first variable that is set and not empty decides, in the usual order of precedence for
    // locales.
    for (const char* variable : {"LC_ALL", "LC_MEASUREMENT", "LANG"})
        if (const char* value = std::getenv(variable); value && *value) {
            name = value;
            break;
        }
    // Cuts the encoding and modifier: "de_DE.UTF-8" becomes "de_DE".
    name = name.substr(0, name.find_first_of(".@"));
    // Without a real locale the answer is Letter, not A4.
    if (name.empty() || name == "C" || name == "POSIX")
        return true;
    UErrorCode status = U_ZERO_ERROR;
    const UMeasurementSystem system = ulocdata_getMeasurementSystem(name.c_str(), &status);
    // An ICU failure gives A4. "en_US" gives Letter, while "de_DE" and "en_GB" give A4.
    return U_SUCCESS(status) && system == UMS_US;
}

void ensureGuiApplication() {
    // An application the host program already made is kept, whatever its kind.
    if (QCoreApplication::instance())
        return;
    // The environment and Qt's application object are the process's: only its first thread, before
    // any worker starts, may set them up. From elsewhere nothing happens and text can't be printed.
    if (::gettid() != ::getpid())
        return;
    // A platform chosen in the environment is respected. Otherwise Qt is told to work without a
    // display, and this has to be set before the application is made.
    if (!std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Static, because Qt keeps referring to the count and the arguments for as long as the
    // application lives.
    static int argc = 1;
    static char name[] = "calyxa";
    static char* argv[] = {name, nullptr};
    // Made on the first call that gets here and kept until the process ends.
    static QGuiApplication application(argc, argv);
}

} // namespace Platform
