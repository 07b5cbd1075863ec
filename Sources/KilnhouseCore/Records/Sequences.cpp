// FASTA and FASTQ sequence files, read strictly: plain sequence letters, one clean row per record.

#include <string>
#include <string_view>
#include <vector>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Records/ScienceTables.h"
#include "Platform/Scalars.h"
#include "Platform/Text.h"
#include "Platform/UTF8.h"

namespace KilnhouseCore::ScienceTables {

namespace {

// The empty line after a final break counts too, so 200,000 lines that end in a break are one over
// the limit.
constexpr std::size_t maxLines = 200000;
constexpr std::size_t maxRecords = 10000;
constexpr std::size_t maxHeaderBytes = 8192;
constexpr std::size_t maxSequenceBytes = 1000000;
// Sums sequence and quality lengths over the whole file; identifiers and descriptions are not
// counted.
constexpr std::size_t maxTotalBytes = 8388608;

// Lines cut at every break (a CR LF pair is one); a final break leaves a final empty line.
std::vector<std::string_view> linesOf(std::string_view text) {
    // The lines are views into the text, so the caller's bytes must outlive them.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = Platform::lineBreakLength(text, at);
        if (length == 0) {
            ++at;
            continue;
        }
        if (lines.size() == maxLines)
            throw BakeError::document("Too many sequence lines (limit 200,000).");
        lines.push_back(text.substr(start, at - start));
        at += length;
        start = at;
    }
    if (lines.size() == maxLines)
        throw BakeError::document("Too many sequence lines (limit 200,000).");
    lines.push_back(text.substr(start));
    return lines;
}

// Digits, spaces and tabs are refused, so even a trailing space on a sequence line fails the file.
bool isSequenceByte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '*' || c == '-' || c == '.';
}

struct Header {
    std::string_view id;
    std::string_view description;
};

// Gives the byte length of the white space at this place, or 0 when something else stands there.
// The callers check that the place is inside the text first.
std::size_t whiteAt(std::string_view text, std::size_t at) {
    const auto [scalar, size] = Platform::scalarAt(text, at);
    return Platform::isWhiteSpace(scalar) ? size : 0;
}

// Splits a header line into views of its identifier and description. For ">  s1 my gene" the scan
// skips the marker and two spaces, takes "s1", drops one space and leaves "my gene"; further
// spaces after the identifier would stay in the description.
Header header(std::string_view line) {
    if (line.size() > maxHeaderBytes)
        throw BakeError::document("A sequence has an empty or oversized identifier.");
    std::size_t at = 1;
    for (std::size_t white; at < line.size() && (white = whiteAt(line, at)) != 0;)
        at += white;
    const std::size_t start = at;
    // Keeps the width of the white space that ended the identifier, because the description starts
    // after it and that space may take several bytes.
    std::size_t white = 0;
    while (at < line.size() && (white = whiteAt(line, at)) == 0)
        at += Platform::scalarAt(line, at).second;
    if (at == start)
        throw BakeError::document("A sequence has an empty or oversized identifier.");
    return {line.substr(start, at - start), at < line.size() ? line.substr(at + white) : std::string_view()};
}

} // namespace

DataValue sequences(Bytes bytes, bool fastq, const BakeJob* job) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Checked before anything is split, since the header scan decodes the text scalar by scalar.
    if (!Platform::isValidUTF8(text))
        throw BakeError::document("Sequence records must be UTF-8 text.");
    const std::vector<std::string_view> lines = linesOf(text);
    const char marker = fastq ? '@' : '>';

    DataValue::Array rows;
    std::size_t total = 0;
    std::string sequence, quality;
    for (std::size_t i = 0; i < lines.size();) {
        if (job && job->isCancelled())
            throw BakeError::cancelled();
        // Passes blank lines between records and the empty line left by a final break.
        if (lines[i].empty()) {
            ++i;
            continue;
        }
        // The record count is tested only at a line with content, so exactly 10,000 records
        // followed by blank lines are accepted.
        if (rows.size() == maxRecords || lines[i].front() != marker)
            throw BakeError::document("Malformed sequence header or more than 10,000 records.");
        const Header head = header(lines[i]);
        sequence.clear();
        std::size_t j = i + 1;
        for (; j < lines.size(); ++j) {
            const std::string_view line = lines[j];
            // A plus sign is not a sequence byte, so it can only be the separator here.
            if (fastq && line.starts_with('+'))
                break;
            if (fastq && line.empty())
                throw BakeError::document("FASTQ contains a blank sequence line.");
            if (!fastq && line.starts_with('>'))
                break;
            for (const char c : line)
                if (!isSequenceByte(c))
                    throw BakeError::document("A sequence contains unsupported characters.");
            // Subtracting from the limit can't wrap, because the sequence never grows past it.
            if (line.size() > maxSequenceBytes - sequence.size())
                throw BakeError::document("A sequence exceeds one million bases.");
            sequence += line;
        }
        if (sequence.empty())
            throw BakeError::document("A sequence record is empty.");
        DataValue qualityValue;
        if (fastq) {
            if (j == lines.size())
                throw BakeError::document("FASTQ is missing its '+' separator.");
            const std::string_view repeat = lines[j].substr(1);
            // The separator may stand alone, repeat the identifier or repeat the whole header.
            // With "r1" and "left" the last form needs 2 + 1 + 4 = 7 bytes, as in "r1 left". The
            // length is compared first so that the index of the space is in range.
            const bool sameHeader =
                repeat.empty() || repeat == head.id ||
                (!head.description.empty() && repeat.size() == head.id.size() + 1 + head.description.size() &&
                 repeat.starts_with(head.id) && repeat[head.id.size()] == ' ' &&
                 repeat.ends_with(head.description));
            if (!sameHeader)
                throw BakeError::document("FASTQ '+' identifier differs from its record header.");
            ++j;
            quality.clear();
            // Quality lines are taken by length, so one that begins with "@" or "+" is still quality.
            for (; quality.size() < sequence.size() && j < lines.size(); ++j) {
                const std::string_view line = lines[j];
                // A line may not run past the bases still uncovered: with 10 bases and 8 quality
                // characters read, a line of 3 fails.
                if (line.empty() || line.size() > sequence.size() - quality.size())
                    throw BakeError::document("FASTQ quality length or characters are invalid.");
                for (const char c : line)
                    if (static_cast<unsigned char>(c) < 33 || static_cast<unsigned char>(c) > 126)
                        throw BakeError::document("FASTQ quality length or characters are invalid.");
                quality += line;
            }
            if (quality.size() != sequence.size())
                throw BakeError::document("FASTQ quality does not match the sequence length.");
            qualityValue = DataValue::string(quality);
        }
        // A FASTQ record of 100 bases adds 200, one quality character for each base.
        total += sequence.size() + (fastq ? quality.size() : 0);
        if (total > maxTotalBytes)
            throw BakeError::document("Sequence records exceed the output budget.");
        DataValue::Object row;
        row.reserve(4);
        row.emplace_back("id", DataValue::string(head.id));
        row.emplace_back("description", DataValue::string(head.description));
        row.emplace_back("sequence", DataValue::string(sequence));
        row.emplace_back("quality", std::move(qualityValue));
        rows.push_back(DataValue::object(std::move(row)));
        // The next round starts at the following FASTA header, or at the line after the FASTQ
        // quality.
        i = j;
    }
    if (rows.empty())
        throw BakeError::document("No sequence records were found.");
    return DataValue::array(std::move(rows));
}

} // namespace KilnhouseCore::ScienceTables
