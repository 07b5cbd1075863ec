// N-Triples, N-Quads and Turtle, read as the one Turtle subset they share: a tokeniser that keeps
// prefixes and the base, then a walk that makes statements. The grammar is not checked; a stray token
// ends its statement (which is how the graph term of an N-Quads line disappears).

#include <algorithm>
#include <deque>
#include <functional>
#include <unordered_map>

#include "KilnhouseCore/Data/Table.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Records/RecordFormats.h"
#include "Platform/NewFile.h"
#include "Platform/Scalars.h"
#include "Platform/Text.h"

namespace KilnhouseCore::MoreRecords {
namespace {

constexpr std::size_t maxTokens = 5'000'000;
constexpr std::size_t maxStatements = 2'000'000;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

class Tokeniser {
  public:
    Tokeniser(std::string_view text, std::string_view name) : text_(text), name_(name) {}

    // Hands the list over, so this is called once for a Tokeniser. A pass of the loop adds one
    // token at most, so the list peaks at maxTokens + 1 before the check throws, and the reserve
    // needs no more than that.
    std::vector<std::string_view> tokens() {
        // Room for the usual token density up front; pages not reached are never touched.
        tokens_.reserve(std::min(text_.size() / 16, maxTokens + 1));
        while (at_ < text_.size()) {
            const std::size_t space = spaceAt(at_);
            if (space > 0) {
                at_ += space;
                continue;
            }
            const char c = text_[at_];
            // A # opens a comment only where a token could start; inside an IRI, a literal or a
            // bare word it is taken as content. The line feed is left for the white space step.
            if (c == '#') {
                const std::size_t end = text_.find('\n', at_);
                at_ = end == std::string_view::npos ? text_.size() : end;
                continue;
            }
            if (c == '<')
                iri();
            else if (c == '"' || c == '\'')
                literal(c);
            else if (c == ';' || c == ',' || c == '.' || c == '[' || c == ']' || c == '(' || c == ')')
                punctuation(c);
            else
                bareWord();
            // Every token counts, so long runs of IRIs or literals can't grow the list past the ceiling.
            if (tokens_.size() > maxTokens)
                throw BakeError::document(std::string(name_) + " is too large to read.");
        }
        return std::move(tokens_);
    }

    // Texts made while reading (literals, glued numbers); the tokens may point into them.
    std::deque<std::string> made;

  private:
    // The length of the white space or line break at `at`, or 0.
    std::size_t spaceAt(std::size_t at) const {
        const auto byte = static_cast<unsigned char>(text_[at]);
        if (byte < 0x80)
            return byte == ' ' || (byte >= 0x09 && byte <= 0x0D) ? 1 : 0;
        const auto [scalar, length] = Platform::scalarAt(text_, at);
        return Platform::isWhiteSpace(scalar) || Platform::isLineBreak(scalar) ? length : 0;
    }

    // A deque doesn't move its elements when it grows at the end, so the view stays good while
    // more texts are added, even for a short text stored within the string object.
    std::string_view keep(std::string text) { return made.emplace_back(std::move(text)); }

    void iri() {
        const std::size_t close = text_.find('>', at_ + 1);
        if (close == std::string_view::npos) {
            // An IRI with no closing bracket takes the rest of the text and is given one, so that
            // Walker::inner can strip both ends.
            tokens_.push_back(keep(std::string(text_.substr(at_)) + ">"));
            at_ = text_.size();
            return;
        }
        tokens_.push_back(text_.substr(at_, close + 1 - at_));
        at_ = close + 1;
    }

    // Reads a literal in single or double quotes, short or long, into one form: '''a''' and 'a'
    // both come out as "a", which lets Walker tell a literal by its first character. The quotes
    // also keep a literal holding just a point from matching the "." that ends a statement.
    void literal(char quote) {
        const bool isLong = at_ + 2 < text_.size() && text_[at_ + 1] == quote && text_[at_ + 2] == quote;
        at_ += isLong ? 3 : 1;
        std::string token = "\"";
        std::size_t run = at_;
        // find_first_of reads this as a C string, hence the zero at the end.
        const char stops[] = {quote, '\\', '\0'};
        for (;;) {
            // Straight to the next quote or backslash: everything before them is content.
            at_ = std::min(text_.find_first_of(stops, at_), text_.size());
            if (at_ >= text_.size()) {
                token.append(text_.substr(run));
                break;
            }
            const char c = text_[at_];
            if (c == '\\' && at_ + 1 < text_.size()) {
                // The next scalar stands as it is; its bytes are copied with the rest of the run.
                token.append(text_.substr(run, at_ - run));
                // The backslash is dropped and the run restarts at the scalar after it, which the
                // search then steps over: in "a\"b" the inner quote is copied with the b and
                // doesn't close the literal.
                run = ++at_;
                at_ += Platform::scalarAt(text_, at_).second;
                continue;
            }
            if (c == quote &&
                (!isLong || (at_ + 2 < text_.size() && text_[at_ + 1] == quote && text_[at_ + 2] == quote))) {
                token.append(text_.substr(run, at_ - run));
                at_ += isLong ? 3 : 1;
                break;
            }
            ++at_;
        }
        token += '"';
        suffix(token);
        tokens_.push_back(keep(std::move(token)));
    }

    // Appends the language tag or datatype as written. Walker::appendExpanded later passes a token
    // that starts with a quote through unchanged, so a prefixed datatype keeps its prefix.
    void suffix(std::string& token) {
        if (at_ < text_.size() && text_[at_] == '@') {
            const std::size_t from = at_++;
            while (at_ < text_.size() && spaceAt(at_) == 0 && text_[at_] != ',' && text_[at_] != ';' &&
                   text_[at_] != '.')
                ++at_;
            token.append(text_.substr(from, at_ - from));
            return;
        }
        if (text_.substr(at_, 2) != "^^")
            return;
        const std::size_t from = at_;
        at_ += 2;
        if (at_ < text_.size() && text_[at_] == '<') {
            const std::size_t close = text_.find('>', at_);
            at_ = close == std::string_view::npos ? text_.size() : close + 1;
        } else {
            while (at_ < text_.size() && spaceAt(at_) == 0 && text_[at_] != ';' && text_[at_] != ',')
                ++at_;
            // A datatype name may hold points, so the scan runs over them and gives back one at
            // the end: "5"^^xsd:integer. leaves its last point to be read as a token of its own.
            if (at_ > from + 2 && text_[at_ - 1] == '.')
                --at_; // the point ends the statement
        }
        token.append(text_.substr(from, at_ - from));
    }

    void punctuation(char c) {
        if (c == '.' && at_ + 1 < text_.size() && isDigit(text_[at_ + 1]) && !tokens_.empty() &&
            !tokens_.back().empty() && isDigit(tokens_.back().back())) {
            std::string_view& previous = tokens_.back();
            // Glued in place when the number stands right before the point, else as a new text.
            if (previous.data() + previous.size() == text_.data() + at_)
                previous = std::string_view(previous.data(), previous.size() + 1);
            else
                previous = keep(std::string(previous) + ".");
            ++at_;
            return;
        }
        tokens_.push_back(text_.substr(at_++, 1));
    }

    void bareWord() {
        const std::size_t from = at_;
        while (at_ < text_.size()) {
            const char c = text_[at_];
            if (spaceAt(at_) > 0 || c == ';' || c == ',' || c == '[' || c == ']' || c == '(' || c == ')' ||
                c == '<' || c == '"')
                break;
            // A point belongs to the word unless white space or the end of the text follows: 1.5
            // and ex:a.b stay whole, while ex:b. before a space gives ex:b and a separate point.
            if (c == '.' && (at_ + 1 == text_.size() || spaceAt(at_ + 1) > 0))
                break;
            ++at_;
        }
        tokens_.push_back(text_.substr(from, at_ - from));
    }

    std::string_view text_;
    std::string_view name_;
    std::size_t at_ = 0;
    std::vector<std::string_view> tokens_;
};

// Receives each statement as it is made.
using Sink = std::function<void(std::string_view subject, std::string_view predicate, std::string_view object)>;

// Walks the tokens once, with one index moving forward, and passes each statement to the sink. The
// three views given to the sink point into buffers that later terms overwrite, so a sink must copy
// what it keeps. The token list is held by reference and has to outlive the walker.
class Walker {
  public:
    Walker(const std::vector<std::string_view>& tokens, std::string_view name, Sink sink)
        : tokens_(tokens), name_(name), sink_(std::move(sink)) {}

    void walk() {
        while (i_ < tokens_.size()) {
            // Eight characters are enough to tell "@prefix", the longest keyword with seven, from
            // a longer word, without lowercasing a whole IRI.
            const std::string lower = Platform::asciiLowercased(tokens_[i_].substr(0, 8));
            if ((lower == "@prefix" || lower == "prefix") && i_ + 2 < tokens_.size()) {
                const std::string_view prefix = tokens_[i_ + 1];
                // The last character is the colon: "ex:" is stored as "ex", and ":" as the empty
                // prefix. A repeated prefix replaces the earlier one for the terms that follow.
                prefixes_[std::string(prefix.substr(0, prefix.size() - 1))] = std::string(inner(tokens_[i_ + 2]));
                i_ += 3;
                skip(".");
                continue;
            }
            if ((lower == "@base" || lower == "base") && i_ + 1 < tokens_.size()) {
                base_ = inner(tokens_[i_ + 1]);
                i_ += 2;
                skip(".");
                continue;
            }
            statement();
            if (count_ > maxStatements)
                throw BakeError::document(std::string(name_) + " has more than 2 million statements.");
        }
        if (count_ == 0)
            throw BakeError::document(std::string(name_) + " has no statements.");
    }

  private:
    bool at(std::string_view token) const { return i_ < tokens_.size() && tokens_[i_] == token; }
    void skip(std::string_view token) {
        if (at(token))
            ++i_;
    }
    // The token without its first and last characters.
    static std::string_view inner(std::string_view token) {
        return token.size() >= 2 ? token.substr(1, token.size() - 2) : std::string_view();
    }

    void appendBlankNode(std::string& out) { out.append("_:b").append(std::to_string(++blank_)); }

    // The token's output term appended to `out`; texts are reused between statements, so a file of
    // full IRIs makes no allocation per term.
    void appendExpanded(std::string_view token, std::string& out) const {
        if (token == "a") {
            out += rdfType;
            return;
        }
        if (token.starts_with('<')) {
            const std::string_view iri = inner(token);
            // An IRI without a colon counts as relative and is joined to the base by plain
            // appending: base urn:v: and <p> give urn:v:p. The angle brackets are gone from the
            // output, while literals keep their quotes.
            if (iri.find(':') == std::string_view::npos && !base_.empty())
                out += base_;
            out += iri;
            return;
        }
        // A colon in a literal or a blank node label separates no prefix. Otherwise, with ex bound
        // to urn:v:, ex:name becomes urn:v:name; a token with an unknown prefix is output as it
        // stands.
        const std::size_t colon = token.starts_with('"') || token.starts_with("_:") ? std::string_view::npos
                                                                                   : token.find(':');
        if (colon != std::string_view::npos) {
            prefix_.assign(token.substr(0, colon));
            if (const auto found = prefixes_.find(prefix_); found != prefixes_.end()) {
                out += found->second;
                out += token.substr(colon + 1);
                return;
            }
        }
        out += token;
    }

    void object(std::string& out) {
        out.clear();
        const std::string_view token = tokens_[i_++];
        if (token == "[") {
            appendBlankNode(out);
            // The contents of a bracketed object make no statements of their own.
            for (std::size_t depth = 1; i_ < tokens_.size() && depth > 0; ++i_) {
                if (tokens_[i_] == "[")
                    ++depth;
                else if (tokens_[i_] == "]")
                    --depth;
            }
            return;
        }
        if (token == "(") {
            // A collection becomes one text with its terms expanded: with ex bound to urn:v:,
            // (ex:a "b") gives (urn:v:a "b").
            out += '(';
            for (bool first = true; i_ < tokens_.size() && tokens_[i_] != ")"; ++i_, first = false) {
                if (!first)
                    out += ' ';
                appendExpanded(tokens_[i_], out);
            }
            skip(")");
            out += ')';
            return;
        }
        appendExpanded(token, out);
    }

    // Reads one subject with its predicates and objects. A semicolon starts another predicate and
    // a comma another object, so "s p a , b ; q c ." makes three statements. At least one token is
    // taken, which keeps walk() from standing still.
    void statement() {
        subject_.clear();
        if (at("[")) {
            // For [] the closing bracket goes at once. For [ ex:p "1" ] ex:q "2" the contents are
            // read as predicates of the new blank node, and the bracket is passed over at the top
            // of the loop, so both statements share one subject, _:b1 if it is the first.
            appendBlankNode(subject_);
            ++i_;
            skip("]");
        } else {
            appendExpanded(tokens_[i_++], subject_);
        }
        for (;;) {
            while (at("]"))
                ++i_;
            if (i_ >= tokens_.size() || at("."))
                break;
            predicate_.clear();
            appendExpanded(tokens_[i_++], predicate_);
            while (i_ < tokens_.size()) {
                object(object_);
                sink_(subject_, predicate_, object_);
                ++count_;
                if (!at(","))
                    break;
                ++i_;
            }
            if (at(";")) {
                while (at(";"))
                    ++i_;
                continue;
            }
            if (at("]"))
                continue;
            // In <s> <p> <o> <g> . the graph is dropped here and the point just after the loop.
            if (i_ < tokens_.size() && !at("."))
                ++i_; // a stray token, such as the graph of a quad
            break;
        }
        skip(".");
    }

    const std::vector<std::string_view>& tokens_;
    std::string_view name_;
    std::size_t i_ = 0;
    std::unordered_map<std::string, std::string> prefixes_;
    std::string base_;
    std::int64_t blank_ = 0;
    Sink sink_;
    std::size_t count_ = 0;
    std::string subject_, predicate_, object_;
    // Kept between terms, like the three texts above, so that its capacity is reused; it is
    // mutable because the const appendExpanded fills it for the lookup.
    mutable std::string prefix_;
};

const DataValue::Key& subjectKey() {
    static const DataValue::Key key("subject");
    return key;
}
const DataValue::Key& predicateKey() {
    static const DataValue::Key key("predicate");
    return key;
}
const DataValue::Key& objectKey() {
    static const DataValue::Key key("object");
    return key;
}

DataValue row(std::string_view subject, std::string_view predicate, std::string_view object) {
    DataValue::Object members;
    members.reserve(3);
    members.emplace_back(subjectKey(), DataValue::string(subject));
    members.emplace_back(predicateKey(), DataValue::string(predicate));
    members.emplace_back(objectKey(), DataValue::string(object));
    return DataValue::object(std::move(members));
}

} // namespace

std::vector<Statement> turtleTriples(std::string_view text, std::string_view name) {
    // The tokens are views into the text or into tokeniser.made, so the tokeniser has to live
    // until the walk is over.
    Tokeniser tokeniser(text, name);
    const std::vector<std::string_view> tokens = tokeniser.tokens();
    std::vector<Statement> statements;
    Walker(tokens, name, [&](std::string_view subject, std::string_view predicate, std::string_view object) {
        statements.push_back({std::string(subject), std::string(predicate), std::string(object)});
    }).walk();
    return statements;
}

DataValue turtleRows(std::string_view text, std::string_view name) {
    Tokeniser tokeniser(text, name);
    const std::vector<std::string_view> tokens = tokeniser.tokens();
    // Rows are made as the statements are, so no list of statements is held beside them.
    DataValue::Array rows;
    Walker(tokens, name, [&](std::string_view subject, std::string_view predicate, std::string_view object) {
        rows.push_back(row(subject, predicate, object));
    }).walk();
    return DataValue::array(std::move(rows));
}

void writeStatementTable(std::string_view text, std::string_view name, std::string_view separator,
                         const std::filesystem::path& target) {
    Tokeniser tokeniser(text, name);
    const std::vector<std::string_view> tokens = tokeniser.tokens();
    // Written as the statements are made, in pieces, so neither rows nor the whole table are held.
    constexpr std::size_t piece = 1 << 20;
    // Made after tokenising, so a text with too many tokens throws before this object exists.
    Platform::NewFile file(target);
    std::string out;
    out.append("subject").append(separator).append("predicate").append(separator).append("object\r\n");
    Walker(tokens, name, [&](std::string_view subject, std::string_view predicate, std::string_view object) {
        Table::appendCell(out, subject, separator);
        out += separator;
        Table::appendCell(out, predicate, separator);
        out += separator;
        Table::appendCell(out, object, separator);
        out += "\r\n";
        // A row is finished before the test, so a piece can exceed 1 MiB (1,048,576 bytes) by up
        // to one row.
        if (out.size() >= piece) {
            file.write(out);
            out.clear();
        }
    }).walk();
    // Rows added since the last full piece are still in the buffer. A throw from the walk skips
    // both this write and finish().
    file.write(out);
    file.finish();
}

// Takes the list by value so that it can empty it as it goes; a caller that moves its list in
// holds no second copy.
DataValue statementRows(std::vector<Statement> statements) {
    DataValue::Array rows;
    rows.reserve(statements.size());
    for (Statement& statement : statements) {
        rows.push_back(row(statement.subject, statement.predicate, statement.object));
        statement = {}; // gives its texts back while the rows grow
    }
    return DataValue::array(std::move(rows));
}

} // namespace KilnhouseCore::MoreRecords
