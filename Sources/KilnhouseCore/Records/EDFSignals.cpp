// EDF and EDF+C recordings whose signals share one sample rate, as one row per sample instant.

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "KilnhouseCore/Data/NumberText.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Records/ScienceTables.h"
#include "Platform/Text.h"

namespace KilnhouseCore::ScienceTables {

namespace {

constexpr const char* dimensionsSentence = "EDF header dimensions or record duration are invalid.";
constexpr const char* scalingSentence = "EDF signal scaling or sample count is invalid.";

// The linear map from a stored 16-bit sample to its physical value, `raw * scale + offset`, with
// the column's heading. edf() adds one per channel in file order, so an index into its vector is
// also the channel's position inside a data record.
struct Signal {
    DataValue::Key heading;
    double scale;
    double offset;
};

// Reads fixed-width text fields out of the header without copying them. It holds only a view, so
// the recording's bytes must outlive both this object and the text that field() returns. A field
// that isn't a number comes back from integer() and decimal() as an empty optional, which lets
// edf() choose the error sentence.
class Header {
  public:
    explicit Header(Bytes bytes) : bytes_(bytes) {}

    // The field's text without blanks and tabs at either end; the header is 7-bit ASCII.
    std::string_view field(std::int64_t offset, std::int64_t width) const {
        // The width is compared first so that the subtraction after it can't wrap below zero. With
        // 256 bytes, offset 252 and width 4 just fit, because 252 is not above 256 - 4.
        if (offset < 0 || width < 0 || static_cast<std::uint64_t>(width) > bytes_.size() ||
            static_cast<std::uint64_t>(offset) > bytes_.size() - static_cast<std::uint64_t>(width))
            throw BakeError::document("EDF has a truncated or non-ASCII header.");
        std::string_view text(reinterpret_cast<const char*>(bytes_.data()) + offset,
                              static_cast<std::size_t>(width));
        for (const char c : text)
            if (static_cast<unsigned char>(c) > 0x7F)
                throw BakeError::document("EDF has a truncated or non-ASCII header.");
        const std::size_t first = text.find_first_not_of(" \t");
        if (first == std::string_view::npos)
            return {};
        return text.substr(first, text.find_last_not_of(" \t") - first + 1);
    }
    std::optional<std::int64_t> integer(std::int64_t offset, std::int64_t width) const {
        return NumberText::int64Value(field(offset, width));
    }
    std::optional<double> decimal(std::int64_t offset, std::int64_t width) const {
        return NumberText::strtodValue(field(offset, width));
    }

  private:
    Bytes bytes_;
};

// Finds the word anywhere in the label in any letter case, as in "EDF Annotations", where it
// starts at position 4. Setting bit 0x20 turns an ASCII capital into its small letter, which is
// enough because the word has only small letters. A label shorter than the word never enters the
// loop.
bool containsAnnotations(std::string_view label) {
    constexpr std::string_view word = "annotations";
    for (std::size_t at = 0; at + word.size() <= label.size(); ++at) {
        std::size_t i = 0;
        while (i < word.size() && (label[at + i] | 0x20) == word[i])
            ++i;
        if (i == word.size())
            return true;
    }
    return false;
}

} // namespace

// Validates the fixed header, then the per-channel headers, then the size of the data, and only
// then builds rows. The order matters: the channel count gives the header length and the channel
// field offsets, and the shared sample count gives the record length that the data is divided by.
// Each row holds the time first and then one value per channel. A null job means the work can't be
// cancelled.
DataValue edf(Bytes bytes, const BakeJob* job) {
    if (bytes.size() < 256 || std::string_view(reinterpret_cast<const char*>(bytes.data()), 8) != "0       ")
        throw BakeError::document("This isn't a supported EDF recording.");
    const Header header(bytes);
    const auto ns = header.integer(252, 4);
    if (!ns || *ns < 1 || *ns > 128)
        throw BakeError::document(dimensionsSentence);
    const auto headerBytes = header.integer(184, 8);
    // The header has 256 bytes for the file and 256 more for each channel, so two channels must
    // declare exactly 768. This check also guarantees that the channel fields read below lie
    // inside the data.
    if (!headerBytes || *headerBytes != 256 * *ns + 256 ||
        bytes.size() < static_cast<std::uint64_t>(*headerBytes))
        throw BakeError::document(dimensionsSentence);
    // A count of -1 means the writer didn't know the number of records; the real number then comes
    // from the data size alone.
    const auto declaredRecords = header.integer(236, 8);
    if (!declaredRecords || *declaredRecords < -1)
        throw BakeError::document(dimensionsSentence);
    const auto duration = header.decimal(244, 8);
    if (!duration || !std::isfinite(*duration) || !(*duration > 0))
        throw BakeError::document(dimensionsSentence);
    if (header.field(192, 44).starts_with("EDF+D"))
        throw BakeError::document("Discontinuous EDF+ recordings need a timeline-aware exporter.");

    const std::int64_t n = *ns;
    std::vector<Signal> signals;
    std::int64_t samples = 0;
    // Channel fields are stored by kind, not by channel: the labels of all channels come first,
    // then the next field of all channels, and so on. A field that follows w bytes per channel
    // therefore starts at 256 + w * n. With two channels, the unit of the second is at 256 + 96 *
    // 2 + 8 = 456.
    for (std::int64_t i = 0; i < n; ++i) {
        const std::string_view label = header.field(256 + 16 * i, 16);
        const std::string_view unit = header.field(256 + 96 * n + 8 * i, 8);
        if (containsAnnotations(label))
            throw BakeError::document("EDF+ annotation channels aren't supported; export plain EDF signals first.");
        // The channel number in front keeps headings distinct when two channels have the same
        // label, giving for example "1: EEG [uV]" and "2: EEG [uV]".
        std::string heading = std::to_string(i + 1) + ": " + std::string(label);
        if (!unit.empty())
            heading += " [" + std::string(unit) + "]";
        const auto physicalMin = header.decimal(256 + 104 * n + 8 * i, 8);
        const auto physicalMax = header.decimal(256 + 112 * n + 8 * i, 8);
        const auto digitalMin = header.integer(256 + 120 * n + 8 * i, 8);
        const auto digitalMax = header.integer(256 + 128 * n + 8 * i, 8);
        const auto perRecord = header.integer(256 + 216 * n + 8 * i, 8);
        // The strict comparisons keep both ranges above zero, so the division below has a nonzero
        // divisor and the scale is positive. A sample count of at least 1 also keeps `recordBytes`
        // and the later divisions by `samples` away from zero.
        if (!physicalMin || !physicalMax || !std::isfinite(*physicalMin) || !std::isfinite(*physicalMax) ||
            !(*physicalMax > *physicalMin) || !digitalMin || !digitalMax || *digitalMin < -32768 ||
            *digitalMax > 32767 || *digitalMin >= *digitalMax || !perRecord || *perRecord < 1 ||
            *perRecord > 200000)
            throw BakeError::document(scalingSentence);
        // Physical -50 to 50 over digital 0 to 1000 gives a scale of 0.1 and an offset of -50, so
        // a raw 500 becomes 0. Samples outside the digital range are not clamped; they continue
        // along the same line.
        const double scale = (*physicalMax - *physicalMin) / static_cast<double>(*digitalMax - *digitalMin);
        const double offset = *physicalMin - static_cast<double>(*digitalMin) * scale;
        // Two finite limits can still lie further apart than a double can hold, so the results are
        // tested as well as the inputs.
        if (!std::isfinite(scale) || !std::isfinite(offset))
            throw BakeError::document("EDF signal scaling overflows.");
        if (i == 0)
            samples = *perRecord;
        else if (*perRecord != samples)
            throw BakeError::document("EDF channels have unequal sample rates. Resampling is required before a shared-row CSV "
                 "export.");
        signals.push_back({heading, scale, offset});
    }

    const std::int64_t recordBytes = n * samples * 2; // at most 128 × 200,000 × 2
    const std::int64_t dataBytes = static_cast<std::int64_t>(bytes.size()) - *headerBytes;
    if (dataBytes % recordBytes != 0)
        throw BakeError::document("EDF signal records are truncated.");
    const std::int64_t records = dataBytes / recordBytes;
    // The order of these tests prevents overflow: once `records` is at most maxEDFCells / samples,
    // the product `records * samples` fits. The divisor n + 1 counts the time column too, so three
    // channels at 200,000 cells allow 50,000 rows.
    if (records == 0 || (*declaredRecords != -1 && *declaredRecords != records) ||
        records > maxEDFCells / samples || records * samples > maxEDFCells / (n + 1))
        throw BakeError::document("EDF record count is invalid or exceeds the 200,000-cell limit.");

    DataValue::Array rows;
    rows.reserve(static_cast<std::size_t>(records * samples));
    const DataValue::Key time("time_seconds");
    const std::uint8_t* data = bytes.data() + *headerBytes;
    for (std::int64_t r = 0; r < records; ++r) {
        if (job && job->isCancelled())
            throw BakeError::cancelled();
        // Time is computed from the record and sample numbers instead of being summed up, so
        // rounding errors don't build up over a long recording. With a duration of 2 and 4
        // samples, sample 1 of record 3 is at 1 * 2 / 4 + 6 = 6.5 seconds.
        const double base = static_cast<double>(r) * *duration;
        const std::uint8_t* record = data + r * recordBytes;
        for (std::int64_t s = 0; s < samples; ++s) {
            const double t = static_cast<double>(s) * *duration / static_cast<double>(samples) + base;
            if (!std::isfinite(t))
                throw BakeError::document("EDF record duration overflows its sample timeline.");
            DataValue::Object row;
            row.reserve(signals.size() + 1);
            row.emplace_back(time, DataValue::number(NumberText::pointed(t)));
            for (std::int64_t k = 0; k < n; ++k) {
                // A record holds the whole run of samples of one channel before the next channel's
                // run. With 4 samples per record, sample 2 of channel 1 is number 6 and starts at
                // byte 12.
                const std::uint8_t* at = record + 2 * (k * samples + s);
                // Samples are little-endian two's complement. Joining the bytes unsigned first and
                // converting to a signed type last makes FF FF become -1, not 65535.
                const auto raw = static_cast<std::int16_t>(static_cast<std::uint16_t>(at[0] | at[1] << 8));
                const double value = raw * signals[static_cast<std::size_t>(k)].scale +
                                     signals[static_cast<std::size_t>(k)].offset;
                if (!std::isfinite(value))
                    throw BakeError::document("EDF contains an overflowing physical value.");
                row.emplace_back(signals[static_cast<std::size_t>(k)].heading,
                                 DataValue::number(NumberText::pointed(value)));
            }
            rows.push_back(DataValue::object(std::move(row)));
        }
    }
    return DataValue::array(std::move(rows));
}

} // namespace KilnhouseCore::ScienceTables
