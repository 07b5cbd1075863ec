/*
 * Reads JSON by recursive descent and writes DataValue trees as JSON text. read() walks the input
 * once and reports values, keys and container starts and ends to a handler: TreeBuilder assembles
 * a DataValue from them, while PrettyWriter turns them straight into indented text. The parsing
 * methods share position_, and parseString() also reuses one buffer, so a string it returns must
 * be used before the next one is read. Output gathers in a single string through writeInto() and
 * quoteInto(), and drain() empties it into a sink, if there is one, between elements.
 */
#include "KilnhouseCore/Data/JSONText.h"

#include <cstdio>
#include <iterator>
#include <ostream>

#include "KilnhouseCore/Data/NumberText.h"
#include "Platform/HexDigits.h"
#include "Platform/Scalars.h"
#include "Platform/UTF8.h"

namespace KilnhouseCore {

namespace {

// A value at this depth is refused; the top level is depth 0. Bounds the parser's recursion.
constexpr int maxJSONDepth = 199;

// Only gathers a candidate run; its shape is checked afterwards by NumberText::isDecimal(). "1-2"
// is therefore taken whole and then refused.
bool isNumberCharacter(char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// The level must not be negative, since the cast would turn it into a huge count.
void pad(std::string& out, int level) {
    out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// Copies whole runs of ordinary bytes and breaks off only at a quote, a backslash or a control
// character. Multi-byte UTF-8 passes through unescaped.
void quoteInto(std::string& out, std::string_view text) {
    out += '"';
    std::size_t plain = 0; // start of the run not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would be negative without this cast and be
        // escaped as control characters.
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\')
            continue;
        out.append(text, plain, i - plain);
        plain = i + 1;
        switch (c) {
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        default: {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        }
        }
    }
    // The run after the last escape, or the whole text when nothing needed escaping.
    out.append(text, plain, text.size() - plain);
    out += '"';
}

// Past this size the buffer is handed to the sink, at the end of an element.
constexpr std::size_t sinkChunk = 1 << 20;

// Called between elements, so a piece can exceed the limit by the size of its last element but
// never splits a string. The sink's view is good only during the call, because the buffer is
// cleared right after it.
void drain(std::string& out, const JSONText::Sink* sink) {
    if (sink && out.size() >= sinkChunk) {
        (*sink)(out);
        out.clear();
    }
}

// Writes into one buffer so that deep values are not copied once per level; with a sink the buffer
// is emptied into it as it fills.
void writeInto(std::string& out, const DataValue& value, int indent, const JSONText::Sink* sink) {
    switch (value.kind()) {
    case DataValue::Kind::boolean:
        out += value.boolValue() ? "true" : "false";
        return;
    case DataValue::Kind::null:
        out += "null";
        return;
    case DataValue::Kind::number:
        // The stored text may be a form JSON lacks, such as "+1" or ".5"; jsonLiteral() turns it
        // into valid JSON, which can also be null or a quoted string.
        out += NumberText::jsonLiteral(value.text());
        return;
    case DataValue::Kind::string:
        quoteInto(out, value.text());
        return;
    case DataValue::Kind::array: {
        const auto& items = value.items();
        if (items.empty()) {
            out += "[]";
            return;
        }
        out += "[\n";
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i > 0)
                out += ",\n";
            // Only lines begun here are indented. The opening bracket goes wherever the caller has
            // left off, so a list after a key stays on the key's line.
            pad(out, indent + 1);
            writeInto(out, items[i], indent + 1, sink);
            drain(out, sink);
        }
        out += '\n';
        pad(out, indent);
        out += ']';
        return;
    }
    case DataValue::Kind::object: {
        const auto& members = value.members();
        if (members.empty()) {
            out += "{}";
            return;
        }
        out += "{\n";
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i > 0)
                out += ",\n";
            pad(out, indent + 1);
            quoteInto(out, members[i].first);
            out += ": ";
            writeInto(out, members[i].second, indent + 1, sink);
            drain(out, sink);
        }
        out += '\n';
        pad(out, indent);
        out += '}';
        return;
    }
    }
}

} // namespace

// After a repair text_ points into repaired_, so that string must stay unchanged for as long as
// the parser reads.
JSONText::JSONText(std::string_view text) : text_(text) {
    // Only broken text is copied; valid text is read where it lies.
    if (!Platform::isValidUTF8(text)) {
        repaired_ = Platform::lossyUTF8(text);
        text_ = repaired_;
    }
}

namespace {

// Builds the tree. Elements and members gather on stacks shared by all levels and move into lists of
// exactly their number when their container ends, so no list keeps the spare room of growing.
class TreeBuilder {
  public:
    void value(DataValue&& value) { place(std::move(value)); }
    // The base is the stack's height at the start; everything above it belongs to this list once
    // its inner containers have ended.
    void beginList() { frames_.push_back({true, items_.size(), {}}); }
    void beginObject() { frames_.push_back({false, members_.size(), {}}); }
    // The view is good only until the next string is parsed, so the frame keeps the key until
    // place() needs it.
    void key(std::string_view key) { frames_.back().key = key; }
    // The frame is popped before place(), so the finished list goes to its parent. In [1,[2,3]]
    // the inner base is 1: its end takes 2 and 3 off the stack, leaves 1, and pushes the new list
    // beside it.
    void endList() {
        const std::size_t base = frames_.back().base;
        frames_.pop_back();
        place(DataValue::array(takeFrom(items_, base)));
    }
    void endObject() {
        const std::size_t base = frames_.back().base;
        frames_.pop_back();
        place(DataValue::object(takeFrom(members_, base)));
    }
    DataValue result() { return std::move(root_); }

  private:
    struct Frame {
        bool list;
        std::size_t base;
        DataValue::Key key; // an object's member whose value is being read
    };

    // The stack from `base` up as a list of exactly that number. The document's own list takes the
    // whole stack, so the largest list is never held twice.
    template <class List> static List takeFrom(List& stack, std::size_t base) {
        // Base 0 is not limited to the outermost container: in {"a":[1]} the inner list has it
        // too, because items and members have separate stacks.
        if (base == 0) {
            List taken = std::move(stack);
            taken.shrink_to_fit();
            return taken;
        }
        List taken(std::make_move_iterator(stack.begin() + base), std::make_move_iterator(stack.end()));
        // The elements above the base have been moved from; erasing them leaves the stack as the
        // parent container had it.
        stack.erase(stack.begin() + base, stack.end());
        return taken;
    }

    // A finished value goes to the list or object it is in, or is the document.
    void place(DataValue&& value) {
        if (frames_.empty())
            root_ = std::move(value);
        else if (frames_.back().list)
            items_.push_back(std::move(value));
        else
            members_.emplace_back(std::move(frames_.back().key), std::move(value));
    }
    // One frame per open container, innermost last. The two stacks below hold the finished
    // elements of all containers still open.
    std::vector<Frame> frames_;
    DataValue::Array items_;
    DataValue::Object members_;
    DataValue root_;
};

// Writes the pretty form as the document is read: the same text write() gives for the whole value,
// handed to the sink in pieces, so the document is never held as a tree.
class PrettyWriter {
  public:
    // Keeps a reference only, so the sink must outlive the writer.
    explicit PrettyWriter(const JSONText::Sink& sink) : sink_(sink) {}

    void value(DataValue&& value) {
        beforeValue();
        // No sink is passed on, because the drain below does that work once the value is complete.
        // read() hands over only scalars here; containers arrive as start and end calls.
        writeInto(out_, value, depth(), nullptr);
        drain(out_, &sink_);
    }
    void beginList() {
        // Must come before the push: the separator and indentation belong to the enclosing
        // container, whose count is still the last one.
        beforeValue();
        out_ += '[';
        counts_.push_back(0);
    }
    void beginObject() {
        beforeValue();
        out_ += '{';
        counts_.push_back(0);
    }
    // Counts the member and starts its line, then sets keyed_ so that the value adds neither
    // separator nor line break. {"a":[1]} gives "a" two spaces of indentation, the bracket on the
    // same line, and 1 on its own line with four.
    void key(std::string_view key) {
        out_ += counts_.back()++ ? ",\n" : "\n";
        pad(out_, depth());
        quoteInto(out_, key);
        out_ += ": ";
        keyed_ = true;
    }
    void endList() { close(']'); }
    void endObject() { close('}'); }
    // Hands over what is left below the drain limit; without this call the end of the document
    // would be lost.
    void finish() {
        if (!out_.empty())
            sink_(out_);
        out_.clear();
    }

  private:
    int depth() const { return static_cast<int>(counts_.size()); }

    // A list's element starts its own line; a member's value follows its key.
    void beforeValue() {
        if (keyed_) {
            keyed_ = false;
            return;
        }
        // The document's outermost value has no container, hence no separator before it.
        if (counts_.empty())
            return;
        out_ += counts_.back()++ ? ",\n" : "\n";
        pad(out_, depth());
    }

    // The count is popped first so that the bracket lines up with the line that opened the
    // container. An empty container gets no line break and stays [] or {}.
    void close(char bracket) {
        const std::size_t count = counts_.back();
        counts_.pop_back();
        if (count > 0) {
            out_ += '\n';
            pad(out_, depth());
        }
        out_ += bracket;
        drain(out_, &sink_);
    }

    const JSONText::Sink& sink_;
    std::string out_;
    // Elements written so far in each open container; the number of entries is the current depth.
    std::vector<std::size_t> counts_;
    bool keyed_ = false;
};

} // namespace

DataValue JSONText::parse() {
    TreeBuilder builder;
    read(builder);
    return builder.result();
}

void JSONText::skipSpace() {
    while (position_ < text_.size()) {
        const char c = text_[position_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            return;
        ++position_;
    }
}

// If read() throws, finish() is not reached and the text buffered since the last drain is dropped,
// though the sink may already have received earlier pieces.
void JSONText::writePretty(const Sink& sink) {
    PrettyWriter writer(sink);
    read(writer);
    writer.finish();
}

template <class Handler> void JSONText::read(Handler& handler) {
    // Starting over here lets the same parser read its text more than once.
    position_ = 0;
    // A UTF-8 byte order mark is skipped at the very start only.
    if (text_.starts_with("\xEF\xBB\xBF"))
        position_ = 3;
    readValue(0, handler);
    skipSpace();
    if (position_ != text_.size())
        throw Failure("unexpected text after the data");
}

// Accepts white space before the value and leaves position_ just behind it. A container calls this
// again for each element with depth + 1.
template <class Handler> void JSONText::readValue(int depth, Handler& handler) {
    // Depth 199 is still read and 200 throws: 200 empty lists nested in one another pass, 201 do
    // not.
    if (depth > maxJSONDepth)
        throw Failure("nesting is too deep");
    skipSpace();
    if (position_ == text_.size())
        throw Failure("unexpected end of file");
    const char c = text_[position_];
    if (c == '"')
        return handler.value(DataValue::string(parseString()));
    if (c == '[') {
        ++position_;
        skipSpace();
        handler.beginList();
        // An empty list is recognised only before the first element. After a comma a value is
        // required, so [1,] fails in readValue() at the bracket.
        if (position_ < text_.size() && text_[position_] == ']') {
            ++position_;
            return handler.endList();
        }
        for (;;) {
            readValue(depth + 1, handler);
            skipSpace();
            if (position_ == text_.size())
                throw Failure("unclosed list");
            const char next = text_[position_++];
            if (next == ']')
                return handler.endList();
            if (next != ',')
                throw Failure("expected ',' or ']'");
        }
    }
    if (c == '{') {
        ++position_;
        skipSpace();
        handler.beginObject();
        if (position_ < text_.size() && text_[position_] == '}') {
            ++position_;
            return handler.endObject();
        }
        for (;;) {
            skipSpace();
            if (position_ == text_.size() || text_[position_] != '"')
                throw Failure("expected a key");
            const std::string_view key = parseString();
            skipSpace();
            if (position_ == text_.size() || text_[position_] != ':')
                throw Failure("expected ':'");
            ++position_;
            // The key goes to the handler before the value is read, as parsing a string value may
            // overwrite the buffer the key points into. Repeated keys are not checked here and are
            // passed on in order.
            handler.key(key);
            readValue(depth + 1, handler);
            skipSpace();
            if (position_ == text_.size())
                throw Failure("unclosed object");
            const char next = text_[position_++];
            if (next == '}')
                return handler.endObject();
            if (next != ',')
                throw Failure("expected ',' or '}'");
            skipSpace();
            if (position_ == text_.size())
                throw Failure("expected a key");
        }
    }
    if (c == 't') {
        // Stops after the word's last letter; in "truex" the x is refused by whoever reads on.
        expect("true");
        return handler.value(DataValue::boolean(true));
    }
    if (c == 'f') {
        expect("false");
        return handler.value(DataValue::boolean(false));
    }
    if (c == 'n') {
        expect("null");
        return handler.value(DataValue::null());
    }
    const std::size_t start = position_;
    while (position_ < text_.size() && isNumberCharacter(text_[position_]))
        ++position_;
    const std::string_view run = text_.substr(start, position_ - start);
    // This check is wider than JSON and lets "+1", "01" and ".5" through. An empty run, from a
    // character that begins no value, fails here as well. The number is handed on as text, so no
    // digits are lost to rounding.
    if (!NumberText::isDecimal(run))
        throw Failure("unexpected character");
    handler.value(DataValue::number(run));
}

void JSONText::expect(std::string_view word) {
    for (const char c : word) {
        if (position_ == text_.size() || text_[position_] != c)
            throw Failure("unexpected word");
        ++position_;
    }
}

// Expects position_ at the opening quote and leaves it behind the closing one.
std::string_view JSONText::parseString() {
    ++position_;
    std::string& out = unescaped_;
    out.clear();
    for (bool escaped = false;; escaped = true) {
        // Copy the run up to the next quote or backslash at once; a text without escapes is not
        // copied at all.
        const std::size_t stop = text_.find_first_of("\"\\", position_);
        if (stop == std::string::npos)
            throw Failure("unclosed text");
        const std::string_view run = text_.substr(position_, stop - position_);
        position_ = stop + 1;
        // Only the first round has escaped unset, so a closing quote found then means the input
        // itself can be returned. For a\nb the first round stops at the backslash and buffers "a"
        // and a line break; the second adds "b" and returns the buffer.
        if (text_[stop] == '"' && !escaped)
            return run;
        out.append(run);
        if (text_[stop] == '"')
            return out;
        if (position_ == text_.size())
            throw Failure("unclosed text");
        const char escape = text_[position_];
        switch (escape) {
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'u': {
            ++position_;
            char32_t scalar = hex4();
            // A high surrogate needs a second escape of six characters. D83D with DE00 gives (0x3D
            // << 10) + 0x200 + 0x10000 = 0x1F600.
            if (scalar >= 0xD800 && scalar <= 0xDBFF && text_.size() - position_ >= 6 &&
                text_[position_] == '\\' && text_[position_ + 1] == 'u') {
                // If the second escape is no low surrogate, reading returns to its backslash so
                // that the next round decodes it on its own.
                const std::size_t back = position_;
                position_ += 2;
                const char32_t low = hex4();
                if (low >= 0xDC00 && low <= 0xDFFF)
                    scalar = ((scalar - 0xD800) << 10) + (low - 0xDC00) + 0x10000;
                else
                    position_ = back;
            }
            // A surrogate left without its partner has no UTF-8 form and becomes the replacement
            // character.
            if ((scalar >= 0xD800 && scalar <= 0xDFFF) || scalar > 0x10FFFF)
                scalar = 0xFFFD;
            Platform::appendUTF8(out, scalar);
            // hex4() has already moved past the digits, so the step after the switch must be
            // skipped.
            continue;
        }
        default:
            // Any other escaped character stands for itself; the rest of a multi-byte scalar
            // follows as ordinary text.
            out += escape;
        }
        ++position_;
    }
}

// Needs position_ at the first digit and no further than the end of the text, or the subtraction
// would wrap. "+041" gives 0x41, "-000" gives 0 and "-001" throws; position_ moves only on
// success.
unsigned JSONText::hex4() {
    if (text_.size() - position_ < 4)
        throw Failure("bad \\u escape");
    const std::string_view digits = text_.substr(position_, 4);
    // Mirrors an unsigned integer parser: one leading sign, and a minus only before zeros.
    std::size_t i = 0;
    bool negative = false;
    if (digits[0] == '+' || digits[0] == '-') {
        negative = digits[0] == '-';
        i = 1;
    }
    unsigned value = 0;
    for (; i < digits.size(); ++i) {
        const int digit = Platform::hexDigitValue(digits[i]);
        if (digit < 0)
            throw Failure("bad \\u escape");
        value = value * 16 + static_cast<unsigned>(digit);
    }
    if (negative && value != 0)
        throw Failure("bad \\u escape");
    position_ += 4;
    return value;
}

std::string JSONText::write(const DataValue& value, int indent) {
    std::string out;
    writeInto(out, value, indent, nullptr);
    return out;
}

// The last piece is handed over here, as drain() leaves anything below its limit in the buffer.
void JSONText::write(const DataValue& value, int indent, const Sink& sink) {
    std::string out;
    writeInto(out, value, indent, &sink);
    if (!out.empty())
        sink(out);
}

std::ostream& operator<<(std::ostream& out, const DataValue& value) {
    return out << JSONText::write(value);
}

std::string JSONText::quote(std::string_view text) {
    std::string out;
    // Exact for text without escapes: its bytes and the two quotes.
    out.reserve(text.size() + 2);
    quoteInto(out, text);
    return out;
}

} // namespace KilnhouseCore
