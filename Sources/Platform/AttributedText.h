#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Styled text for documents, over Qt's text document; nothing of Qt shows here.
namespace Platform {

struct TextStyle {
    bool monospace = false;
    double pointSize = 12; // imports and text start at 12 pt, code at 11 pt
};

// How characters look. Zero and empty fields mean the text's default (sans serif, 12 pt); read back,
// the family and size are always filled in.
struct CharacterStyle {
    enum class Position : std::uint8_t { normal, superscript, subscript };
    std::string family{};
    bool monospace = false;
    double pointSize = 0;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool strikethrough = false;
    std::optional<std::uint32_t> colour{}; // 0xRRGGBB
    std::string link{};                    // the address the characters lead to
    Position position = Position::normal;
};

enum class Alignment : std::uint8_t { natural, left, centre, right, justified };
enum class ListKind : std::uint8_t { bulleted, numbered };

struct ParagraphStyle {
    Alignment alignment = Alignment::natural;
    int headingLevel = 0; // 1 to 6; 0 for body text
    std::optional<ListKind> list{};
    int listLevel = 1; // nesting, 1 for the outermost
    // Paragraphs with the same id and level belong to one list: numbering runs on across them.
    int listId = 0;
    bool pageBreakBefore = false;
};

// A picture by its encoded bytes; sizes in points, 0 for the picture's own size.
struct Picture {
    std::string bytes{};
    std::string format{}; // "png" or "jpeg"; read back, what `bytes` hold
    double width = 0;
    double height = 0;
    int pixelWidth = 0; // read back
    int pixelHeight = 0;
};

// Read back: a run of characters with one style. A picture is one U+FFFC character with `picture` set;
// a line break inside a paragraph is U+2028.
struct Run {
    std::string text{}; // UTF-8
    std::size_t utf16Length = 0;
    CharacterStyle style{};
    std::optional<Picture> picture{};
};

struct Paragraph {
    ParagraphStyle style{}; // `list` and `listLevel` are those of the innermost list
    std::vector<Run> runs{};
};

struct Table;

struct Block {
    enum class Kind : std::uint8_t { paragraph, table };
    Kind kind = Kind::paragraph;
    Paragraph paragraph{};          // for a paragraph
    std::shared_ptr<Table> table{}; // for a table
};

struct TableCell {
    int row = 0;
    int column = 0;
    int rowSpan = 1;
    int columnSpan = 1;
    std::vector<Block> blocks{};
};

struct Table {
    int rows = 0;
    int columns = 0;
    std::vector<TableCell> cells{}; // row by row; cells covered by a span are left out
};

// The cell that starts at or covers each place of the table, row by row (rows × columns); null where no
// cell reaches. Writers of formats that list every place use it.
std::vector<const TableCell*> tableGrid(const Table& table);

class AttributedText {
  public:
    AttributedText();
    ~AttributedText();
    AttributedText(AttributedText&&) noexcept;
    AttributedText& operator=(AttributedText&&) noexcept;

    // Imports UTF-8 HTML. Pictures come only from data: addresses and from regular files that relative
    // references name inside `base`'s folder tree (see ConfinedFolder); none from files when `base` is
    // empty. Never the network; the count, bytes and pixels of pictures are capped. A picture refused
    // is left out; its files are read once, here.
    static AttributedText fromHTML(std::string_view html, const std::filesystem::path& base);

    // Appends UTF-8 text in the style; each line feed starts a new paragraph.
    void append(std::string_view text, const TextStyle& style);
    // The characters, paragraphs (table cells too) separated by line feeds; U+2028 and U+FFFC stay.
    std::string plainText() const;
    bool isEmpty() const;
    // The length in UTF-16 code units, paragraph separators between paragraphs counted.
    std::size_t length() const;

    // Building, always at the end of the text (or of the cell being built). The first paragraph of the
    // text, of a cell and after a table already exists; beginParagraph styles it rather than adding one.
    void beginParagraph(const ParagraphStyle& style = {});
    void setParagraphStyle(const ParagraphStyle& style); // of the current paragraph
    // UTF-8 text; a line feed starts a new paragraph in the same style, U+2028 breaks the line.
    void appendText(std::string_view text, const CharacterStyle& style = {});
    void appendLineBreak();
    // Ends the paragraph; the next one, in the same style, starts on a new page.
    void appendPageBreak();
    // False, with nothing added, when the bytes aren't a PNG or JPEG picture within the limits below.
    bool appendPicture(const Picture& picture, const CharacterStyle& style = {});
    // Tables: beginTable, then per row beginRow and per cell beginCell, then endTable. Text goes into
    // the current cell; tables nest. Rows may differ in their number of cells.
    void beginTable();
    void beginRow();
    void beginCell(int columnSpan = 1);
    void endTable();
    void setTitle(std::string_view title);
    // The other text's paragraphs and tables after this text's, starting a new paragraph.
    void append(const AttributedText& other);

    // Reading back.
    std::vector<Block> blocks() const;
    std::string title() const;
    // A whole HTML page titled `title`, pictures inside as data: addresses.
    std::string toHTML(std::string_view title) const;
    // The text as an OpenDocument package by Qt's writer (which writes no title); empty on failure.
    std::string toODT() const;

    // Prints into a new PDF file: Letter or A4 by the locale, 54 pt margins, page by page. False when
    // the file can't be written. A table page keeps words whole, repeats each table's first row on every
    // page and turns the paper when a table is wider than the upright page.
    bool printPDF(const std::filesystem::path& file, bool tablePage = false) const;

    static constexpr int maxPictureSide = 32768;
    static constexpr std::int64_t maxPicturePixels = 100'000'000;
    static constexpr std::size_t maxPictureBytes = 64 << 20;
    static constexpr int maxTableColumns = 1000;
    static constexpr int maxTableRows = 100'000;
    static constexpr int maxListLevel = 9;

  private:
    struct Document;
    std::unique_ptr<Document> document_;
};

// Whether the locale's measurement system is the US one (LC_ALL, LC_MEASUREMENT, LANG; C counts as US).
bool usesLetterPaper();

// Fonts and layout need a GUI application object; programs without one call this first, on the main
// thread before any worker starts (elsewhere it does nothing). Offscreen when no platform is named.
void ensureGuiApplication();

} // namespace Platform
