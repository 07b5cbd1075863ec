/*
 * Turns RTF into attributed text in one forward pass. Reader::read splits the input into braces,
 * control words and text bytes; a brace saves or restores State, which holds the formatting and
 * the destination that decides where text goes. Text bytes wait in pendingBytes_ until they are
 * decoded and routed by characters(). Body text gathers in paragraph_, and endParagraph either
 * emits it or files it in the table being buffered, which flushTable writes out. Fonts, colours,
 * styles and lists are stored as they are met, so their tables must come before the text that
 * refers to them.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "KilnhouseCore/Documents/DocumentConverter.h"
#include "Platform/CodePages.h"
#include "Platform/HexDigits.h"
#include "Platform/Scalars.h"
#include "Platform/Text.h"

// RTF into attributed text: characters, paragraphs, lists, tables, pictures, links and the title.
namespace KilnhouseCore::DocumentConverter {

namespace {

using Platform::AttributedText;
using Platform::CharacterStyle;
using Platform::ParagraphStyle;

// Limits, checked as the bytes are read; passing one refuses the document.
constexpr int maxGroupDepth = 512;
constexpr int maxUnicodeSkip = 16;                                       // \ucN
constexpr std::size_t maxPictureBytes = AttributedText::maxPictureBytes; // \binN and hex picture data
constexpr int maxTableColumns = AttributedText::maxTableColumns;         // \cellx per row
constexpr int maxTableRows = AttributedText::maxTableRows;
constexpr std::size_t maxTableCells = 250'000; // in the whole document: rows times columns can't multiply
// Also sizes the per-level arrays below, so a level has to be clamped to 0..maxListLevel before it
// is used as an index.
constexpr int maxListLevel = AttributedText::maxListLevel; // \ilvlN, counted from 0
constexpr std::size_t maxWordLetters = 32;                 // RTF's own bounds on a control word
constexpr std::size_t maxParameterDigits = 10;

// Thrown from any depth of the parser and caught in rtf(), which answers with nullopt. No partly
// read text gets out.
struct Refused {};

// Where the current group's text and control words go. It is part of State, so the closing brace
// brings back the outer group's destination, and closeGroup uses that change to notice that a
// picture, a field instruction or an old list has ended.
enum class Destination : std::uint8_t {
    body,
    skip,
    information, // its text isn't the body's; its title is read
    fontTable,
    colourTable,
    styleSheet,
    title,
    picture,
    fieldInstruction,
    listTable,
    listOverrides,
    oldList, // {\*\pn ...}
};

struct Font {
    std::string name;
    int codePage = 0; // 0: the document's
    bool monospace = false;
};

// Picture data as it arrives. One hex digit is half a byte, so the first of a pair waits in
// nibble, with pendingNibble set, until the second comes. The scales are percentages.
struct Picture {
    std::string format;
    std::string bytes;
    int widthGoal = 0, heightGoal = 0; // twips
    int scaleX = 100, scaleY = 100;
    bool pendingNibble = false;
    unsigned char nibble = 0;
};

// What \pard resets. A value of -1 means the word was not seen. Note the two countings: level
// starts at 0 and oldLevel at 1; paragraphStyle brings them together.
struct ParagraphProperties {
    Platform::Alignment alignment = Platform::Alignment::natural;
    int style = -1;        // \sN
    int outlineLevel = -1; // \outlinelevelN
    int listOverride = -1; // \lsN
    int level = 0;         // \ilvlN
    std::optional<Platform::ListKind> oldList;
    int oldLevel = 1;
    bool inTable = false;
    bool pageBreakBefore = false;
};

// Copied whole at an opening brace and put back at the closing one. A setting that should end with
// its group belongs here; what must outlive the group, such as fonts or the open paragraph, is a
// member of Reader.
struct State {
    Destination destination = Destination::body;
    CharacterStyle style;
    int font = -1;
    int unicodeSkip = 1;
    bool hidden = false;
    ParagraphProperties paragraph;
};

// A run of text in one style, or one picture. A picture piece holds U+FFFC as its text, but emit
// looks at the picture first.
struct Piece {
    std::string text;
    CharacterStyle style;
    std::optional<Platform::Picture> picture;
};

// The style is worked out when the paragraph ends, since alignment or list words may come after
// some of its text.
struct BufferedParagraph {
    ParagraphStyle style;
    std::vector<Piece> pieces;
};

struct Cell {
    std::vector<BufferedParagraph> paragraphs;
    int span = 1;
};

struct RowDefinition {
    std::vector<bool> merged; // per \cellx: a continuation of the cell before it (\clmrg)
};

bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Decides whether new text can join the last piece. A field added to CharacterStyle has to be
// compared here too, or runs that differ in it would merge and the later one would take the
// earlier one's style.
bool sameStyle(const CharacterStyle& a, const CharacterStyle& b) {
    return a.family == b.family && a.monospace == b.monospace && a.pointSize == b.pointSize &&
           a.bold == b.bold && a.italic == b.italic && a.underline == b.underline &&
           a.strikethrough == b.strikethrough && a.colour == b.colour && a.link == b.link &&
           a.position == b.position;
}

// Compares the whole name without regard to ASCII case: "Courier New" matches, "Courier New CE"
// does not.
bool isMonospaceName(std::string_view name) {
    static constexpr std::string_view known[] = {
        "courier",        "courier new",      "consolas",        "menlo",     "monaco",     "monospace",
        "lucida console", "dejavu sans mono", "liberation mono", "noto mono", "andale mono"};
    const std::string lower = Platform::asciiLowercased(name);
    return std::find(std::begin(known), std::end(known), lower) != std::end(known);
}

// Maps \fcharsetN to a code page, so 204 gives 1251. The result 0 for other charsets makes
// codePage() fall back to the document's code page.
int codePageOfCharset(int charset) {
    switch (charset) {
    case 77:
        return 10000;
    case 128:
        return 932;
    case 129:
        return 949;
    case 130:
        return 1361;
    case 134:
        return 936;
    case 136:
        return 950;
    case 161:
        return 1253;
    case 162:
        return 1254;
    case 163:
        return 1258;
    case 177:
        return 1255;
    case 178:
        return 1256;
    case 186:
        return 1257;
    case 204:
        return 1251;
    case 222:
        return 874;
    case 238:
        return 1250;
    case 254:
        return 437;
    case 255:
        return 850;
    default:
        return 0;
    }
}

// Links lead only to places a reader expects: web, mail and anchors inside the document.
std::string safeLink(std::string_view address) {
    // Sixteen characters are enough, as the longest prefix has eight. Lower case is used for the
    // comparison alone; the address is returned as written, and an empty string means no link.
    const std::string lower = Platform::asciiLowercased(address.substr(0, 16));
    for (std::string_view scheme : {"http://", "https://", "mailto:", "ftp://", "#"})
        if (lower.starts_with(scheme))
            return std::string(address);
    return {};
}

// The address of a HYPERLINK field instruction: its quoted or first argument; "\l" names an anchor.
std::string hyperlink(std::string_view instruction) {
    instruction = Platform::trimmed(instruction);
    if (!Platform::asciiLowercased(instruction.substr(0, 9)).starts_with("hyperlink"))
        return {};
    instruction.remove_prefix(9);
    std::string anchorPrefix;
    std::string address;
    while (true) {
        instruction = Platform::trimmed(instruction);
        if (instruction.empty())
            break;
        // With HYPERLINK \l "intro" the switch sets the prefix and the loop goes on to the
        // argument, giving "#intro". The prefix is added before safeLink, which accepts "#".
        if (instruction.starts_with("\\l")) {
            anchorPrefix = "#";
            instruction.remove_prefix(2);
            continue;
        }
        if (instruction.starts_with("\\")) {
            instruction.remove_prefix(std::min<std::size_t>(2, instruction.size()));
            continue;
        }
        if (instruction.front() == '"') {
            // Without a closing quote the rest of the instruction is taken. The first argument
            // ends the loop, so switches after it are not read.
            const std::size_t end = instruction.find('"', 1);
            address = std::string(instruction.substr(1, end == std::string_view::npos ? end : end - 1));
        } else {
            address = std::string(instruction.substr(0, instruction.find(' ')));
        }
        break;
    }
    if (address.empty())
        return {};
    return safeLink(anchorPrefix + address);
}

// Holds one document's parse. It views the bytes without copying them, so they must live until
// read() returns, and read() moves the result out, so an instance serves for one call.
class Reader {
  public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    AttributedText read() {
        if (!bytes_.starts_with("{\\rtf"))
            throw Refused{};
        while (position_ < bytes_.size() && !finished_) {
            const char c = bytes_[position_++];
            switch (c) {
            case '{':
                openGroup();
                break;
            case '}':
                closeGroup();
                break;
            case '\\':
                controlSequence();
                break;
            // Raw line breaks in RTF just wrap the source and are not text; paragraphs end at \par
            // or at a backslash before a line break.
            case '\r':
            case '\n':
                break;
            default:
                textByte(c);
                break;
            }
        }
        // The order matters. Decoding the waiting bytes may give the last paragraph its content, a
        // paragraph without a final \par still has to be ended, and a table at the very end has no
        // later paragraph to make it be written.
        flushBytes();
        if (paragraphHasContent_)
            endParagraph(false);
        flushTable();
        text_.setTitle(Platform::trimmed(title_));
        return std::move(text_);
    }

  private:
    std::string_view bytes_;
    std::size_t position_ = 0;
    bool finished_ = false;
    std::vector<State> stack_;
    State state_;
    bool ignorableNext_ = false; // "\*" just seen
    // How many characters of fallback text are still to be dropped. Text bytes, hex escapes,
    // control words and a whole \bin count as one each.
    int skipCharacters_ = 0;     // after \uN
    char16_t highSurrogate_ = 0;
    int documentCodePage_ = 1252;

    // Undecoded text, all in pendingCodePage_. It is gathered because one character may take
    // several bytes: in code page 932, \'82\'a0 is a single character and could not be decoded
    // byte by byte.
    std::string pendingBytes_;
    int pendingCodePage_ = 1252;

    std::map<int, Font> fonts_;
    // The entry of the font table being described; the font of the text is state_.font.
    int currentFont_ = -1;
    std::string fontName_;
    // Indexed by \cfN. An entry without a value is one that named no channel, the usual first
    // entry, and leaves the text without a colour of its own.
    std::vector<std::optional<std::uint32_t>> colours_;
    int red_ = 0, green_ = 0, blue_ = 0;
    bool colourSet_ = false;
    std::map<int, int> headingStyles_; // \sN → heading level
    int styleNumber_ = 0;
    std::string styleName_;
    std::string title_;

    // \listtable: list id → kind by level; \listoverridetable: \lsN → list id.
    std::map<int, std::array<Platform::ListKind, maxListLevel + 1>> lists_;
    // Kinds of the list being described. They are kept here because \listid, which supplies the
    // key for lists_, comes after the levels.
    std::array<Platform::ListKind, maxListLevel + 1> listLevels_{};
    int listLevelIndex_ = -1;
    std::map<int, int> overrides_;
    int overrideList_ = 0;

    std::string instruction_;
    Picture picture_;

    BufferedParagraph paragraph_;
    bool paragraphHasContent_ = false;
    // Set by \page and used up by the next paragraph to end, which gets a page break before it.
    bool nextPageBreak_ = false;

    // Cells move from cell_ to row_ at \cell and from row_ to rows_ at \row. definition_ stays
    // until the next \trowd, so following rows can share it.
    std::vector<std::vector<Cell>> rows_; // of the table being read
    std::vector<Cell> row_;
    Cell cell_;
    RowDefinition definition_;

    AttributedText text_;

    // ---- groups ----

    void openGroup() {
        // Waiting bytes belong to the outer group and have to be decoded under its state, before
        // the inner group can change it.
        flushBytes();
        if (stack_.size() >= maxGroupDepth)
            throw Refused{};
        stack_.push_back(state_);
        skipCharacters_ = 0;
        ignorableNext_ = false;
    }

    void closeGroup() {
        flushBytes();
        skipCharacters_ = 0;
        if (stack_.empty()) {
            finished_ = true;
            return;
        }
        // The ending state is kept because what follows depends on the destination just left. If
        // the destination is unchanged, nothing has finished: in {\fldinst{HYPERLINK ...}} the
        // inner brace does nothing and the outer one reads the whole instruction.
        const State ending = state_;
        state_ = stack_.back();
        stack_.pop_back();
        if (ending.destination == state_.destination)
            return;
        switch (ending.destination) {
        case Destination::fieldInstruction:
            // The field's result, a later group of the same field, carries the link.
            state_.style.link = hyperlink(instruction_);
            instruction_.clear();
            break;
        case Destination::picture:
            // Runs after the outer state is back, so the picture takes the style of the text
            // around it.
            endPicture();
            break;
        case Destination::oldList:
            // \pn describes its paragraph from inside a group of its own, so the result has to be
            // carried out or the restored state would lose it.
            state_.paragraph.oldList = ending.paragraph.oldList;
            state_.paragraph.oldLevel = ending.paragraph.oldLevel;
            break;
        default:
            break;
        }
        if (stack_.empty())
            finished_ = true;
    }

    void setDestination(Destination destination) {
        state_.destination = destination;
        ignorableNext_ = false;
    }

    // ---- control words ----

    void controlSequence() {
        if (position_ >= bytes_.size())
            return;
        const char c = bytes_[position_];
        if (!isLetter(c)) {
            ++position_;
            controlSymbol(c);
            return;
        }
        const std::size_t start = position_;
        while (position_ < bytes_.size() && isLetter(bytes_[position_]))
            if (++position_ - start > maxWordLetters)
                throw Refused{};
        const std::string_view word = bytes_.substr(start, position_ - start);
        std::optional<int> parameter;
        const std::size_t numberStart = position_;
        // A minus sign counts as part of the number only if digits follow. Otherwise the position
        // goes back, so \par-x ends a paragraph and leaves "-x" as text.
        if (position_ < bytes_.size() && bytes_[position_] == '-')
            ++position_;
        const std::size_t digitsStart = position_;
        while (position_ < bytes_.size() && bytes_[position_] >= '0' && bytes_[position_] <= '9')
            if (++position_ - digitsStart > maxParameterDigits)
                throw Refused{};
        if (position_ > digitsStart) {
            long long value = 0;
            std::from_chars(bytes_.data() + numberStart, bytes_.data() + position_, value);
            // Ten digits fit a long long but not an int, so 9999999999 becomes 2147483647.
            parameter = static_cast<int>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
        } else {
            position_ = numberStart;
        }
        // One space belongs to the control word as its delimiter; a second one is text.
        if (position_ < bytes_.size() && bytes_[position_] == ' ')
            ++position_;
        // A control word stands for one fallback character and is dropped. \bin has to run even
        // so, because its raw data must be stepped over; binary() does the counting for it.
        if (skipCharacters_ > 0 && word != "bin") {
            --skipCharacters_;
            return;
        }
        controlWord(word, parameter);
    }

    void controlSymbol(char c) {
        switch (c) {
        case '\'': {
            if (position_ + 2 > bytes_.size())
                return;
            const int high = Platform::hexDigitValue(bytes_[position_]),
                      low = Platform::hexDigitValue(bytes_[position_ + 1]);
            // Both digits are consumed even when they are not hex. For \'e9 the values 14 and 9
            // give 14 × 16 + 9 = 233, which textByte adds to the waiting bytes.
            position_ += 2;
            if (high < 0 || low < 0)
                return;
            textByte(static_cast<char>(high * 16 + low));
            return;
        }
        case '*':
            ignorableNext_ = true;
            return;
        case '~':
            characters("\u00A0");
            return;
        case '_':
            characters("\u2011");
            return;
        case '-':
            return;
        case '\\':
        case '{':
        case '}':
            // Escaped backslashes and braces go the way of ordinary bytes, so they keep their
            // place in the waiting text and count as fallback characters.
            textByte(c);
            return;
        case '\r':
        case '\n':
            if (skipCharacters_ > 0) {
                --skipCharacters_;
                return;
            }
            controlWord("par", std::nullopt);
            return;
        case '\t':
            characters("\t");
            return;
        default:
            return;
        }
    }

    void controlWord(std::string_view word, std::optional<int> parameter) {
        flushBytes(); // the text so far keeps the style it was written in
        // A missing parameter counts as 1, so \b equals \b1, and \b0 switches off.
        const int value = parameter.value_or(1);
        const bool on = !parameter || *parameter != 0;
        if (destinationWord(word))
            return;
        if (ignorableNext_ && state_.destination != Destination::skip) {
            // An ignorable destination we don't know: its text isn't meant for us.
            setDestination(Destination::skip);
            return;
        }
        // Handled before the test for skipped groups: binary data may contain braces and
        // backslashes, which would upset the group stack if they were read as RTF.
        if (word == "bin") {
            binary(parameter.value_or(0));
            return;
        }
        if (state_.destination == Destination::skip)
            return;
        // Handled ahead of the destinations, since titles, font names and field instructions may
        // hold Unicode characters too.
        if (word == "u") {
            unicode(value);
            return;
        }
        if (word == "uc") {
            if (value < 0 || value > maxUnicodeSkip)
                throw Refused{};
            state_.unicodeSkip = value;
            return;
        }
        switch (state_.destination) {
        case Destination::fontTable:
            fontWord(word, value);
            return;
        case Destination::colourTable:
            colourWord(word, value);
            return;
        case Destination::styleSheet:
            if (word == "s")
                styleNumber_ = value;
            return;
        case Destination::picture:
            pictureWord(word, value);
            return;
        case Destination::listTable:
            listWord(word, value);
            return;
        // An override gives \listid first and \ls after it, so the id is remembered until the
        // number it belongs to appears.
        case Destination::listOverrides:
            if (word == "listid")
                overrideList_ = value;
            else if (word == "ls")
                overrides_[value] = overrideList_;
            return;
        case Destination::oldList:
            oldListWord(word, value);
            return;
        case Destination::title:
        case Destination::information:
        case Destination::fieldInstruction:
        case Destination::skip:
            return;
        case Destination::body:
            break;
        }
        bodyWord(word, value, on);
    }

    // Words that open a destination; true when the word was one.
    bool destinationWord(std::string_view word) {
        static const std::map<std::string_view, Destination> known = {
            {"fonttbl", Destination::fontTable},
            {"colortbl", Destination::colourTable},
            {"stylesheet", Destination::styleSheet},
            {"title", Destination::title},
            {"pict", Destination::picture},
            {"fldinst", Destination::fieldInstruction},
            {"listtable", Destination::listTable},
            {"listoverridetable", Destination::listOverrides},
            {"pn", Destination::oldList},
            // Text that isn't the document's body.
            {"info", Destination::information},
            {"header", Destination::skip},
            {"headerl", Destination::skip},
            {"headerr", Destination::skip},
            {"headerf", Destination::skip},
            {"footer", Destination::skip},
            {"footerl", Destination::skip},
            {"footerr", Destination::skip},
            {"footerf", Destination::skip},
            {"footnote", Destination::skip},
            {"annotation", Destination::skip},
            {"pntext", Destination::skip},
            {"listtext", Destination::skip},
            {"nonshppict", Destination::skip},
            {"objdata", Destination::skip},
            {"themedata", Destination::skip},
            {"colorschememapping", Destination::skip},
            {"datastore", Destination::skip},
            {"latentstyles", Destination::skip},
            {"xmlnstbl", Destination::skip},
            {"generator", Destination::skip},
            {"rsidtbl", Destination::skip},
            {"mmathPr", Destination::skip},
            {"xe", Destination::skip},
            {"tc", Destination::skip},
            {"nesttableprops", Destination::skip},
            {"nonesttables", Destination::skip},
            {"bkmkstart", Destination::skip},
            {"bkmkend", Destination::skip},
            {"shpinst", Destination::skip},
            {"fchars", Destination::skip},
            {"lchars", Destination::skip},
            {"pgdsctbl", Destination::skip},
        };
        // Words that contain the body's own text go on as the body.
        static const std::unordered_set<std::string_view> transparent = {"fldrslt", "shppict", "field",
                                                                         "result",  "upr",     "ud"};
        // The destination stays what it was, so body text goes on as body and skipped text stays
        // skipped. Clearing the flag keeps the content of {\*\shppict ...}, which would otherwise
        // count as an unknown ignorable group.
        if (transparent.contains(word)) {
            ignorableNext_ = false;
            return true;
        }
        const auto found = known.find(word);
        if (found == known.end())
            return false;
        Destination destination = found->second;
        // Within \info a title is the document's; anywhere else the word's text is dropped.
        if (destination == Destination::title && state_.destination != Destination::information)
            destination = Destination::skip;
        if (destination == Destination::information && state_.destination != Destination::body)
            destination = Destination::skip;
        if (destination == Destination::picture) {
            picture_ = {};
            // A picture inside a skipped group stays skipped.
            if (state_.destination == Destination::skip)
                destination = Destination::skip;
        }
        if (destination == Destination::oldList && state_.destination != Destination::body)
            destination = Destination::skip;
        if (destination == Destination::fieldInstruction)
            instruction_.clear();
        setDestination(destination);
        return true;
    }

    void fontWord(std::string_view word, int value) {
        if (word == "f") {
            // Opens an entry: the words and the name that follow belong to this number until the
            // next \f. Assigning an empty Font wipes an earlier definition of the same number.
            currentFont_ = value;
            fontName_.clear();
            fonts_[value] = {};
        } else if (word == "fmodern") {
            fonts_[currentFont_].monospace = true;
        } else if (word == "fcharset") {
            fonts_[currentFont_].codePage = codePageOfCharset(value);
        } else if (word == "cpg") {
            fonts_[currentFont_].codePage = value;
        }
    }

    void colourWord(std::string_view word, int value) {
        const int channel = std::clamp(value, 0, 255);
        if (word == "red")
            red_ = channel;
        else if (word == "green")
            green_ = channel;
        else if (word == "blue")
            blue_ = channel;
        else
            return;
        // Tells a black entry, whose channels are all 0, from an entry that names no colour.
        colourSet_ = true;
    }

    // Formats marked "other" are read like the rest, so that their data is consumed, and
    // endPicture then drops them. Goal sizes are limited to 633,600 twips, which is 31,680 points.
    void pictureWord(std::string_view word, int value) {
        if (word == "pngblip")
            picture_.format = "png";
        else if (word == "jpegblip")
            picture_.format = "jpeg";
        else if (word == "emfblip" || word == "wmetafile" || word == "macpict" || word == "dibitmap" ||
                 word == "wbitmap" || word == "pmmetafile")
            picture_.format = "other";
        else if (word == "picwgoal")
            picture_.widthGoal = std::clamp(value, 0, 31680 * 20);
        else if (word == "pichgoal")
            picture_.heightGoal = std::clamp(value, 0, 31680 * 20);
        else if (word == "picscalex")
            picture_.scaleX = std::clamp(value, 1, 10000);
        else if (word == "picscaley")
            picture_.scaleY = std::clamp(value, 1, 10000);
    }

    void listWord(std::string_view word, int value) {
        if (word == "list") {
            // Levels start as bulleted, so one without a number format stays so. The index starts
            // at -1 because \listlevel moves it on before the level's own words arrive.
            listLevels_.fill(Platform::ListKind::bulleted);
            listLevelIndex_ = -1;
        } else if (word == "listlevel") {
            listLevelIndex_ = std::min(listLevelIndex_ + 1, maxListLevel);
        } else if ((word == "levelnfc" || word == "levelnfcn") && listLevelIndex_ >= 0) {
            listLevels_[listLevelIndex_] =
                value == 23 || value == 255 ? Platform::ListKind::bulleted : Platform::ListKind::numbered;
        } else if (word == "listid") {
            lists_[value] = listLevels_;
        }
    }

    void oldListWord(std::string_view word, int value) {
        auto& paragraph = state_.paragraph;
        if (word == "pnlvlblt") {
            paragraph.oldList = Platform::ListKind::bulleted;
        } else if (word == "pnlvlbody" || word == "pndec" || word == "pnucrm" || word == "pnlcrm" ||
                   word == "pnucltr" || word == "pnlcltr") {
            // A number format does not turn a bulleted list into a numbered one; \pnlvlbody does,
            // as it names the kind outright.
            if (paragraph.oldList != Platform::ListKind::bulleted || word == "pnlvlbody")
                paragraph.oldList = Platform::ListKind::numbered;
        } else if (word == "pnlvl") {
            paragraph.oldLevel = std::clamp(value, 1, maxListLevel);
            paragraph.oldList = paragraph.oldList.value_or(Platform::ListKind::numbered);
        }
    }

    void bodyWord(std::string_view word, int value, bool on) {
        auto& style = state_.style;
        auto& paragraph = state_.paragraph;
        // Characters.
        if (word == "par" || word == "sect") {
            endParagraph(false);
        } else if (word == "line") {
            characters("\u2028");
        } else if (word == "page") {
            // Ending the paragraph only when it has content avoids an empty one before the break.
            // controlWord has already decoded the waiting bytes, so the flag is up to date.
            if (paragraphHasContent_)
                endParagraph(false);
            nextPageBreak_ = true;
        } else if (word == "tab") {
            characters("\t");
        } else if (word == "cell" || word == "nestcell") {
            // Nested tables are not built. \nestcell and \nestrow end a paragraph, which stays in
            // the outer cell as long as \intbl is in force.
            if (word == "cell")
                endCell();
            else
                endParagraph(false);
        } else if (word == "row") {
            endRow();
        } else if (word == "nestrow") {
            endParagraph(false);
        } else if (word == "emdash") {
            characters("\u2014");
        } else if (word == "endash") {
            characters("\u2013");
        } else if (word == "bullet") {
            characters("\u2022");
        } else if (word == "lquote") {
            characters("\u2018");
        } else if (word == "rquote") {
            characters("\u2019");
        } else if (word == "ldblquote") {
            characters("\u201C");
        } else if (word == "rdblquote") {
            characters("\u201D");
        } else if (word == "emspace") {
            characters("\u2003");
        } else if (word == "enspace") {
            characters("\u2002");
        }
        // Character formatting.
        else if (word == "plain") {
            // The link comes from the enclosing field and not from formatting words, so a \plain
            // within the field's result must not remove it.
            const bool keepLink = !style.link.empty();
            const std::string link = style.link;
            style = {};
            if (keepLink)
                style.link = link;
            state_.font = -1;
            state_.hidden = false;
        } else if (word == "b") {
            style.bold = on;
        } else if (word == "i") {
            style.italic = on;
        } else if (word == "ul" || word == "uld" || word == "uldb" || word == "uldash" || word == "ulw" ||
                   word == "ulwave" || word == "ulth" || word == "uldashd") {
            style.underline = on;
        } else if (word == "ulnone") {
            style.underline = false;
        } else if (word == "strike" || word == "striked") {
            style.strikethrough = on;
        } else if (word == "fs") {
            // \fs counts half points: \fs24 is 12 points. Positive values are held to 1 to 1638
            // points, and zero or less stores 0.
            style.pointSize = value > 0 ? std::clamp(value, 2, 3276) / 2.0 : 0;
        } else if (word == "cf") {
            // \cf0 and numbers beyond the table clear the colour, which also keeps the index
            // within colours_.
            if (value > 0 && static_cast<std::size_t>(value) < colours_.size())
                style.colour = colours_[value];
            else
                style.colour.reset();
        } else if (word == "f") {
            applyFont(value);
        } else if (word == "super") {
            style.position = CharacterStyle::Position::superscript;
        } else if (word == "sub") {
            style.position = CharacterStyle::Position::subscript;
        } else if (word == "nosupersub") {
            style.position = CharacterStyle::Position::normal;
        } else if (word == "v") {
            state_.hidden = on;
        }
        // Paragraph formatting.
        else if (word == "pard") {
            paragraph = {};
        } else if (word == "ql") {
            paragraph.alignment = Platform::Alignment::left;
        } else if (word == "qc") {
            paragraph.alignment = Platform::Alignment::centre;
        } else if (word == "qr") {
            paragraph.alignment = Platform::Alignment::right;
        } else if (word == "qj") {
            paragraph.alignment = Platform::Alignment::justified;
        } else if (word == "s") {
            paragraph.style = value;
        } else if (word == "outlinelevel") {
            paragraph.outlineLevel = value;
        } else if (word == "ls") {
            paragraph.listOverride = value;
        } else if (word == "ilvl") {
            // paragraphStyle uses the level as an array index without checking it again, so it has
            // to be clamped here.
            paragraph.level = std::clamp(value, 0, maxListLevel);
        } else if (word == "intbl") {
            paragraph.inTable = true;
        } else if (word == "pagebb") {
            paragraph.pageBreakBefore = on;
        }
        // Document and table definitions.
        else if (word == "ansicpg") {
            documentCodePage_ = value > 0 ? value : 1252;
        } else if (word == "trowd") {
            definition_ = {};
        } else if (word == "cellx") {
            if (definition_.merged.size() >= static_cast<std::size_t>(maxTableColumns))
                throw Refused{};
            // \cellx closes a cell's definition and \clmrg comes before it:
            // \cellx1000\clmrg\cellx2000 gives {false, true}.
            definition_.merged.push_back(pendingMerge_);
            pendingMerge_ = false;
        } else if (word == "clmrg") {
            pendingMerge_ = true;
        }
    }
    bool pendingMerge_ = false;
    // Counts \cell ends over the whole document and is not reset between tables.
    std::size_t cells_ = 0;

    // The family and monospace flag are copied into the style now, while codePage() looks the
    // number up again later. A font that is not in the table leaves the family empty, and so does
    // a monospace one, where the flag takes the place of the name.
    void applyFont(int number) {
        state_.font = number;
        const auto found = fonts_.find(number);
        if (found == fonts_.end()) {
            state_.style.family.clear();
            state_.style.monospace = false;
            return;
        }
        state_.style.monospace = found->second.monospace || isMonospaceName(found->second.name);
        state_.style.family = state_.style.monospace ? std::string() : found->second.name;
    }

    void binary(int count) {
        // The checks come before anything moves: the count may not be negative, pass the picture
        // limit or reach beyond the input. position_ is at most the input's size, so the
        // subtraction can't wrap.
        if (count < 0 || static_cast<std::size_t>(count) > maxPictureBytes ||
            static_cast<std::size_t>(count) > bytes_.size() - position_)
            throw Refused{};
        if (state_.destination == Destination::picture)
            picture_.bytes.append(bytes_.substr(position_, static_cast<std::size_t>(count)));
        position_ += static_cast<std::size_t>(count);
        if (skipCharacters_ > 0)
            --skipCharacters_;
    }

    // ---- text ----

    void unicode(int value) {
        char32_t c = static_cast<char16_t>(value < 0 ? value + 65536 : value);
        // Set before the early returns, so the fallback text of half a surrogate pair is dropped
        // too.
        skipCharacters_ = state_.unicodeSkip;
        if (c >= 0xD800 && c < 0xDC00) {
            highSurrogate_ = static_cast<char16_t>(c);
            return;
        }
        if (c >= 0xDC00 && c < 0xE000) {
            if (!highSurrogate_)
                return;
            c = 0x10000 + ((highSurrogate_ - 0xD800) << 10) + (c - 0xDC00);
        }
        highSurrogate_ = 0;
        if (c == 0)
            return;
        std::string utf8;
        Platform::appendUTF8(utf8, c);
        characters(utf8);
    }

    int codePage() const {
        const auto found = fonts_.find(state_.font);
        if (found != fonts_.end() && found->second.codePage > 0)
            return found->second.codePage;
        return documentCodePage_;
    }

    // A byte of text in the document's or the font's code page, gathered until something else comes.
    void textByte(char c) {
        if (skipCharacters_ > 0) {
            --skipCharacters_;
            return;
        }
        switch (state_.destination) {
        case Destination::picture:
            pictureDigit(c);
            return;
        case Destination::skip:
        case Destination::information:
        case Destination::listTable:
        case Destination::listOverrides:
        case Destination::oldList:
            return;
        case Destination::colourTable:
            // A semicolon ends an entry. From ";\red255\green0\blue0;" the first one stores an
            // entry without a value at index 0 and the second stores 0xFF0000 at index 1.
            if (c == ';') {
                colours_.push_back(colourSet_ ? std::optional<std::uint32_t>(std::uint32_t(red_) << 16 |
                                                                             std::uint32_t(green_) << 8 |
                                                                             std::uint32_t(blue_))
                                              : std::nullopt);
                red_ = green_ = blue_ = 0;
                colourSet_ = false;
            }
            return;
        default:
            break;
        }
        const int page = codePage();
        // Keeps the waiting bytes in a single code page, which flushBytes relies on when it
        // decodes them in one go.
        if (!pendingBytes_.empty() && page != pendingCodePage_)
            flushBytes();
        pendingCodePage_ = page;
        pendingBytes_ += c;
    }

    void flushBytes() {
        if (pendingBytes_.empty())
            return;
        const std::string decoded = Platform::fromCodePage(pendingBytes_, pendingCodePage_);
        // Cleared before the text is passed on. The true argument stops characters() from flushing
        // again, as this text is the flush.
        pendingBytes_.clear();
        characters(decoded, true);
    }

    void pictureDigit(char c) {
        const int digit = Platform::hexDigitValue(c);
        // Line breaks and spaces between hex digits are passed over without upsetting the pairing.
        // Digits 4 and f make 4 << 4 | 15 = 0x4F.
        if (digit < 0)
            return;
        if (!picture_.pendingNibble) {
            picture_.nibble = static_cast<unsigned char>(digit);
            picture_.pendingNibble = true;
            return;
        }
        picture_.pendingNibble = false;
        if (picture_.bytes.size() >= maxPictureBytes)
            throw Refused{};
        picture_.bytes += static_cast<char>(picture_.nibble << 4 | digit);
    }

    void endPicture() {
        if (picture_.format != "png" && picture_.format != "jpeg")
            return;
        Platform::Picture picture;
        picture.bytes = std::move(picture_.bytes);
        // Twips to points, then the percentage: a goal of 2880 at 50 is 2880 / 20 × 50 / 100 = 72
        // points. Without a goal the size is 0.
        picture.width = picture_.widthGoal / 20.0 * picture_.scaleX / 100;
        picture.height = picture_.heightGoal / 20.0 * picture_.scaleY / 100;
        paragraph_.pieces.push_back({"\uFFFC", state_.style, std::move(picture)});
        paragraphHasContent_ = true;
        picture_ = {};
    }

    // UTF-8 characters for the current destination.
    void characters(std::string_view utf8, bool decoded = false) {
        // Characters from control words, such as dashes, must not overtake bytes still waiting to
        // be decoded, so those go first.
        if (!decoded)
            flushBytes();
        switch (state_.destination) {
        case Destination::body:
            break;
        case Destination::title:
            title_ += utf8;
            return;
        case Destination::fieldInstruction:
            instruction_ += utf8;
            return;
        case Destination::fontTable:
            fontText(utf8);
            return;
        case Destination::styleSheet:
            styleText(utf8);
            return;
        default:
            return;
        }
        if (state_.hidden || utf8.empty())
            return;
        auto& pieces = paragraph_.pieces;
        // Joins text of equal style into one piece. A picture piece is never extended, because
        // emit would ignore text added to it.
        if (!pieces.empty() && !pieces.back().picture && sameStyle(pieces.back().style, state_.style))
            pieces.back().text += utf8;
        else
            pieces.push_back({std::string(utf8), state_.style, std::nullopt});
        paragraphHasContent_ = true;
    }

    void fontText(std::string_view utf8) {
        // A name may arrive in several parts, for instance around a hex escape, so it gathers in
        // fontName_ until the semicolon that ends the entry.
        for (const char c : utf8) {
            if (c == ';') {
                fonts_[currentFont_].name = std::string(Platform::trimmed(fontName_));
                fontName_.clear();
            } else {
                fontName_ += c;
            }
        }
    }

    void styleText(std::string_view utf8) {
        for (const char c : utf8) {
            if (c != ';') {
                styleName_ += c;
                continue;
            }
            const std::string name = Platform::asciiLowercased(Platform::trimmed(styleName_));
            styleName_.clear();
            // The number goes back to 0 after an entry, so one without \sN does not inherit the
            // number of the style before it.
            const int number = std::exchange(styleNumber_, 0);
            // Takes "heading 1" to "heading 6" in any ASCII case: nine characters, the last being
            // the level. "heading 10" has ten and is left out.
            if (name.size() == 9 && name.starts_with("heading ") && name[8] >= '1' && name[8] <= '6')
                headingStyles_[number] = name[8] - '0';
        }
    }

    // ---- paragraphs and tables ----

    ParagraphStyle paragraphStyle() const {
        const auto& properties = state_.paragraph;
        ParagraphStyle style;
        style.alignment = properties.alignment;
        style.pageBreakBefore = properties.pageBreakBefore || nextPageBreak_;
        // An outline level counts from 0, so \outlinelevel0 is heading 1. It wins over the style's
        // heading level; values of 6 and above fall through to the style.
        if (properties.outlineLevel >= 0 && properties.outlineLevel < 6)
            style.headingLevel = properties.outlineLevel + 1;
        else if (const auto found = headingStyles_.find(properties.style); found != headingStyles_.end())
            style.headingLevel = found->second;
        if (properties.listOverride > 0) {
            const auto list = overrides_.find(properties.listOverride);
            // Two lookups: \lsN to a list id, then the id to its kinds by level. If either fails,
            // the paragraph is still a list item, with a bullet.
            const auto kinds = list == overrides_.end() ? lists_.end() : lists_.find(list->second);
            style.list =
                kinds == lists_.end() ? Platform::ListKind::bulleted : kinds->second[properties.level];
            style.listLevel = properties.level + 1;
            style.listId = properties.listOverride;
        } else if (properties.oldList) {
            style.list = properties.oldList;
            style.listLevel = properties.oldLevel;
            // Paragraphs of \pn lists share the id -1, which can't clash with an override, as
            // those are above 0 here.
            style.listId = -1;
        }
        // A list item is not also a heading, even when its style or outline level says so.
        if (style.list)
            style.headingLevel = 0;
        return style;
    }

    void endParagraph(bool cellEnd) {
        flushBytes();
        // The style is taken before the members are reset, as it reads nextPageBreak_. They are
        // reset before flushTable, whose endRow would otherwise see content and end another cell.
        BufferedParagraph paragraph{paragraphStyle(), std::move(paragraph_.pieces)};
        paragraph_ = {};
        paragraphHasContent_ = false;
        nextPageBreak_ = false;
        if (state_.paragraph.inTable || cellEnd) {
            cell_.paragraphs.push_back(std::move(paragraph));
            return;
        }
        // A paragraph outside the table ends that table, so the buffered rows have to be written
        // first to keep the document's order.
        flushTable();
        emit(paragraph);
    }

    void endCell() {
        if (++cells_ > maxTableCells)
            throw Refused{};
        // Passing true puts the paragraph in the cell even without \intbl. It is added even when
        // empty, so an empty cell holds one paragraph without pieces.
        endParagraph(true);
        row_.push_back(std::move(cell_));
        cell_ = {};
    }

    void endRow() {
        // Text left after the last \cell becomes a cell of this row and does not leak into the
        // next one.
        if (paragraphHasContent_)
            endCell();
        if (rows_.size() >= static_cast<std::size_t>(maxTableRows))
            throw Refused{};
        // Merged cells (\clmgf then \clmrg) join the cell before them.
        std::vector<Cell> row;
        for (std::size_t i = 0; i < row_.size(); ++i) {
            // With merge flags {false, true, false} and cells A, empty, C, the second widens A to
            // span 2 and its empty paragraph is dropped, leaving A and C. A merged cell with none
            // before it stays a cell of its own.
            const bool merged = i < definition_.merged.size() && definition_.merged[i];
            if (merged && !row.empty()) {
                ++row.back().span;
                for (auto& paragraph : row_[i].paragraphs)
                    if (!paragraph.pieces.empty())
                        row.back().paragraphs.push_back(std::move(paragraph));
                continue;
            }
            row.push_back(std::move(row_[i]));
        }
        row_.clear();
        if (row.size() > static_cast<std::size_t>(maxTableColumns))
            throw Refused{};
        rows_.push_back(std::move(row));
    }

    void flushTable() {
        // The input may leave a table without its last \cell or \row. What was read is made into a
        // final row here, under the same rules and limits as the others.
        if (!row_.empty() || !cell_.paragraphs.empty()) {
            if (!cell_.paragraphs.empty())
                row_.push_back(std::move(cell_));
            cell_ = {};
            endRow();
        }
        if (rows_.empty())
            return;
        text_.beginTable();
        for (const auto& row : rows_) {
            text_.beginRow();
            for (const auto& cell : row) {
                text_.beginCell(cell.span);
                bool first = true;
                for (const auto& paragraph : cell.paragraphs) {
                    // An empty first paragraph is left out unless it is a list item, so an empty
                    // cell emits no paragraph; later empty ones are blank lines and are kept.
                    if (!first || !paragraph.pieces.empty() || paragraph.style.list)
                        emit(paragraph);
                    first = false;
                }
            }
        }
        text_.endTable();
        rows_.clear();
    }

    void emit(const BufferedParagraph& paragraph) {
        text_.beginParagraph(paragraph.style);
        for (const auto& piece : paragraph.pieces) {
            if (piece.picture)
                text_.appendPicture(*piece.picture, piece.style);
            else
                text_.appendText(piece.text, piece.style);
        }
    }
};

} // namespace

// The way into the reader. A new Reader per call means nothing carries over between documents. The
// empty result covers both input that does not begin with "{\rtf" and a limit that was passed;
// exceptions other than Refused go on to the caller.
std::optional<Platform::AttributedText> rtf(std::string_view bytes) {
    try {
        return Reader(bytes).read();
    } catch (const Refused&) {
        return std::nullopt;
    }
}

} // namespace KilnhouseCore::DocumentConverter
