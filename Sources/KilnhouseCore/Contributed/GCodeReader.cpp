/*
 * Turns a G-code program into a drawing of its XY path and writes it as SVG, PDF or PNG. The text
 * is cut into lines, which go in file order to one Machine; it keeps position, offsets, units and
 * modes from line to line and adds a stroke to the DrawingArt when X or Y changes. The order
 * matters, because a line is read under the modes set before it. Input the model can't follow
 * raises a BakeError before writing starts.
 */
#include "KilnhouseCore/Contributed/GCodeReader.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>

#include "KilnhouseCore/Data/NumberText.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Images/DrawingArt.h"
#include "KilnhouseCore/Images/DrawingInput.h"
#include "Platform/Regex.h"
#include "Platform/Scalars.h"
#include "Platform/Text.h"
#include "Platform/UTF8.h"

namespace KilnhouseCore {

const GCodeReader GCodeReader::shared;

namespace {

namespace fs = std::filesystem;
using F = OutputFormat;

// Limits, checked before the work they bound.
constexpr std::size_t maxProgramLines = 250000;
constexpr std::size_t maxProgramLineBytes = 8192;
// Tested on each number as written and again on the resulting position, since inches are scaled:
// 100000000 passes the first test but becomes 2540000000 and fails the second.
constexpr double maxCoordinate = 1000000000;
// Keeps the cast of G and M numbers to int within range.
constexpr double maxCommand = 1000;

struct Word {
    char letter;
    double value;
};

// Sets length even when the scalar isn't white space; skipWhite needs it to step over multi-byte
// spaces whole.
bool whiteAt(std::string_view line, std::size_t at, std::size_t& length) {
    const auto [scalar, size] = Platform::scalarAt(line, at);
    length = size;
    return Platform::isWhiteSpace(scalar);
}

std::size_t skipWhite(std::string_view line, std::size_t at) {
    std::size_t length = 0;
    while (at < line.size() && whiteAt(line, at, length))
        at += length;
    return at;
}

// Splits a line into letter and number pairs. White space may follow a letter or a number but not
// stand inside a number, so G1X 10.5 gives G 1 and X 10.5. Expects upper-case text without
// comments.
std::vector<Word> words(std::string_view line) {
    std::vector<Word> found;
    std::size_t at = skipWhite(line, 0);
    while (at < line.size()) {
        const char letter = line[at];
        if (letter < 'A' || letter > 'Z')
            throw BakeError::document("The G-code contains an unsupported token.");
        at = skipWhite(line, at + 1);
        const std::size_t start = at;
        // The letter E isn't collected, so there are no exponents: X1E5 reads as X 1 followed by E
        // 5.
        while (at < line.size() && std::string_view("0123456789+-.").find(line[at]) != std::string_view::npos)
            ++at;
        const auto value = NumberText::finiteStrtodValue(line.substr(start, at - start));
        if (!value || std::fabs(*value) > maxCoordinate)
            throw BakeError::document("The G-code contains an invalid number.");
        found.push_back({letter, *value});
        at = skipWhite(line, at);
    }
    return found;
}

// Comments in parentheses (never nested) and after a semicolon are dropped.
std::string withoutComments(std::string_view line) {
    std::string kept;
    bool inComment = false;
    for (const char c : line) {
        // A semicolon inside parentheses is comment text and doesn't end the line.
        if (!inComment) {
            if (c == '(')
                inComment = true;
            else if (c == ')')
                throw BakeError::document("A G-code comment isn't balanced.");
            else if (c == ';')
                break;
            else
                kept += c;
        } else if (c == '(') {
            throw BakeError::document("Nested G-code comments aren't supported.");
        } else if (c == ')') {
            inComment = false;
        }
    }
    if (inComment)
        throw BakeError::document("A G-code comment isn't closed.");
    return kept;
}

// Holds the modal state of one program. An error can leave a line half applied, so a Machine can't
// be used further after one.
class Machine {
  public:
    explicit Machine(DrawingArt& art) : art_(art) {}

    // Applies M commands first, then the single G command, then the motion, whatever the order of
    // the words. M83 written after G1 X5 E1 on the same line still makes that E relative.
    void line(std::string_view raw) {
        const std::string kept = withoutComments(raw);
        const std::string code = Platform::uppercased(Platform::trimmed(kept));
        if (code.empty() || code == "%")
            return;
        if (code.find('*') != std::string::npos || code == "$")
            throw BakeError::document("Checksummed or controller-specific G-code isn't supported.");

        std::vector<int> gs, ms;
        // Indexed by letter, A to Z.
        std::array<std::optional<double>, 26> parameters;
        for (const Word& word : words(code)) {
            if (word.letter == 'G' || word.letter == 'M') {
                // G92.1 fails here instead of being cut down to G92.
                if (word.value != std::floor(word.value) || word.value < 0 || word.value > maxCommand)
                    throw BakeError::document("Fractional G-code commands aren't supported.");
                (word.letter == 'G' ? gs : ms).push_back(static_cast<int>(word.value));
                continue;
            }
            if (word.letter == 'N')
                continue;
            auto& slot = parameters[static_cast<std::size_t>(word.letter - 'A')];
            if (slot)
                throw BakeError::document("A G-code line repeats an axis or parameter.");
            slot = word.value;
        }
        // F, S and P are accepted but have no effect on the drawing; letters such as I, J or T end
        // the conversion.
        for (char letter = 'A'; letter <= 'Z'; ++letter)
            if (parameters[static_cast<std::size_t>(letter - 'A')] &&
                std::string_view("XYZEFSP").find(letter) == std::string_view::npos)
                throw BakeError::document("Rotary axes, arcs and offsets aren't supported in this toolpath preview.");
        if (gs.size() > 1)
            throw BakeError::document("Use one G command per line for toolpath conversion.");
        for (const int m : ms)
            applyM(m);
        const auto parameter = [&](char letter) {
            return parameters[static_cast<std::size_t>(letter - 'A')];
        };
        const std::array<std::optional<double>, 4> axes = {parameter('X'), parameter('Y'), parameter('Z'),
                                                           parameter('E')};
        const bool hasCoordinate =
            std::any_of(axes.begin(), axes.end(), [](const auto& v) { return v.has_value(); });

        if (!gs.empty()) {
            const int g = gs.front();
            // Has to run before move, which reads motion_ to choose the stroke.
            applyG(g, axes);
            if (g == 0 || g == 1)
                return move(axes);
            if (g == 92)
                return;
            if (hasCoordinate)
                throw BakeError::document("Coordinates on a non-motion command aren't supported.");
            return;
        }
        if (!ms.empty()) {
            if (hasCoordinate)
                throw BakeError::document("Coordinates on a non-motion command aren't supported.");
            return;
        }
        if (!hasCoordinate)
            return;
        // A line such as X10 Y5 repeats the last G0 or G1. Other G commands leave motion_ alone,
        // so the mode survives them.
        if (motion_ < 0)
            throw BakeError::document("The G-code uses coordinates before selecting a motion mode.");
        move(axes);
    }

  private:
    void applyM(int m) {
        static constexpr int inert[] = {18, 84, 104, 105, 106, 107, 109, 114, 115, 117, 118, 140, 190, 400};
        if (m == 82 || m == 83) {
            absoluteExtrusion_ = m == 82;
            return;
        }
        if (std::find(std::begin(inert), std::end(inert), m) == std::end(inert))
            throw BakeError::document("M" + std::to_string(m) + " isn't supported; its effect on the toolpath is unknown.");
    }

    void applyG(int g, const std::array<std::optional<double>, 4>& axes) {
        switch (g) {
        case 0:
        case 1:
            motion_ = g;
            return;
        case 4:
            return;
        case 20:
            // Positions are kept in millimetres and values are scaled as they are read, so a
            // change of units leaves stored positions valid.
            scale_ = 25.4;
            return;
        case 21:
            scale_ = 1;
            return;
        case 90:
        case 91:
            // Also sets the extrusion mode, so M82 or M83 holds only until the next G90 or G91.
            absolutePositioning_ = absoluteExtrusion_ = g == 90;
            return;
        case 92:
            // Renames the current point without moving it: at X 30, G92 X10 stores the offset 20,
            // and a later absolute X15 lands on 35.
            for (std::size_t i = 0; i < 3; ++i)
                if (axes[i])
                    offset_[i] = position_[i] - *axes[i] * scale_;
            // E needs no offset, because move only compares its old and new values.
            if (axes[3])
                position_[3] = *axes[3] * scale_;
            return;
        default:
            throw BakeError::document("G" + std::to_string(g) +
                 " motion or coordinate mode isn't supported; linear Cartesian moves only.");
        }
    }

    void move(const std::array<std::optional<double>, 4>& axes) {
        // Works on a copy, so position_ changes only after all four values pass the range test.
        std::array<double, 4> next = position_;
        // Relative moves leave out the offset, which position_ already contains.
        for (std::size_t i = 0; i < 3; ++i)
            if (axes[i])
                next[i] =
                    absolutePositioning_ ? *axes[i] * scale_ + offset_[i] : position_[i] + *axes[i] * scale_;
        if (axes[3])
            next[3] = absoluteExtrusion_ ? *axes[3] * scale_ : position_[3] + *axes[3] * scale_;
        for (const double value : next)
            if (!std::isfinite(value) || std::fabs(value) > maxCoordinate)
                throw BakeError::document("The G-code has coordinates outside the supported range.");
        // Moves in Z or E alone draw nothing but still update position_.
        if (next[0] != position_[0] || next[1] != position_[1]) {
            // With absolute extrusion at E 4, G1 X10 E5 is solid; the same move with E3 or with G0
            // is not.
            const bool solid = motion_ == 1 && next[3] > position_[3];
            art_.line(position_[0], position_[1], next[0], next[1], solid);
        }
        position_ = next;
    }

    // Borrowed: the drawing has to outlive the machine.
    DrawingArt& art_;
    std::array<double, 4> position_{}; // X, Y, Z, E
    std::array<double, 3> offset_{};
    double scale_ = 1;
    bool absolutePositioning_ = true;
    bool absoluteExtrusion_ = true;
    int motion_ = -1;
};

DrawingArt parse(const fs::path& path, const BakeJob* job) {
    checkCancelled(job);
    const std::string text = DrawingInput::text(path);
    DrawingArt art;
    Machine machine(art);
    std::size_t count = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        // On a last line without a break, breakLength stays 0, start reaches the end of the text
        // and the loop stops.
        std::size_t end = start;
        std::size_t breakLength = 0;
        while (end < text.size() && (breakLength = Platform::lineBreakCharacterLength(text, end)) == 0)
            ++end;
        const std::string_view line = std::string_view(text).substr(start, end - start);
        start = end + breakLength;
        if (line.empty())
            continue;
        checkCancelled(job);
        // Lines are measured with their comments, and lines holding only a comment count too.
        if (++count > maxProgramLines || line.size() > maxProgramLineBytes)
            throw BakeError::document("The G-code has too many or oversized lines.");
        machine.line(line);
    }
    checkCancelled(job);
    // A program with only heating commands or Z moves parses without error but leaves nothing to
    // draw.
    if (art.empty())
        throw BakeError::document("The G-code has no XY moves to draw.");
    return art;
}

} // namespace

bool GCodeReader::claims(std::string_view ext, std::span<const std::uint8_t> head, const fs::path&) const {
    if (ext != "gcode" && ext != "gco")
        return false;
    // Compiled on first use and kept. N10 G01X5 matches; G100 doesn't, because white space, an
    // axis letter, F or the line end must follow the number.
    static const Platform::Regex motion(
        R"((?im)^\s*(?:N\d+\s*)?G(?:0?0|0?1|20|21|90|91|92)(?:\s|[XYZEF]|$))");
    return motion.search(Platform::lossyUTF8({reinterpret_cast<const char*>(head.data()), head.size()}));
}

void GCodeReader::describe(SourceInfo& info, std::string_view, std::span<const std::uint8_t>) const {
    info.family = FileFamily::drawing;
    info.isText = true;
    info.detail = "G-code XY toolpath · solid extrusion, faint travel";
}

// Has to list the same formats that convert accepts.
std::vector<OutputFormat> GCodeReader::extraRoutes(const SourceInfo&) const {
    return {F::svg, F::pdf, F::png};
}

bool GCodeReader::convert(const SourceInfo& source, std::span<const PlannedOutput>,
                          std::span<const fs::path> urls, const ConversionContext& context) const {
    const OutputFormat format = context.options.format;
    if (format != F::svg && format != F::pdf && format != F::png)
        return false;
    if (urls.size() != 1)
        throw BakeError::document("A toolpath needs one output file.");
    parse(source.url, context.job.get()).write(urls.front(), context);
    return true;
}

} // namespace KilnhouseCore
