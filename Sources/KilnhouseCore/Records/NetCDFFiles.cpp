// Classic NetCDF files (CDF-1, CDF-2 and CDF-5): dimensions, attributes and every variable's values.

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "KilnhouseCore/Engine/BakeError.h"
#include "KilnhouseCore/Records/StatsData.h"

namespace KilnhouseCore::StatsData {

namespace {

constexpr std::uint64_t maxListValues = 49999999;
constexpr std::uint64_t maxRecords = 1000000;

// Bytes per value of an external type, or 0 for an unknown one, which values() refuses. Only type
// 2 is text; the others are numbers.
std::uint64_t typeSize(std::uint64_t type) {
    switch (type) {
    case 1:
    case 2:
    case 7:
        return 1;
    case 3:
    case 8:
        return 2;
    case 4:
    case 5:
    case 9:
        return 4;
    case 6:
    case 10:
    case 11:
        return 8;
    default:
        return 0;
    }
}

// A variable's header entry, kept until the whole header has been read. `dims` holds indices into
// the file's dimension list, `begin` the file offset of its first value, and `size` its share in
// bytes of one record if it is a record variable.
struct Variable {
    std::string name;
    std::vector<std::uint64_t> dims;
    DataValue attributes;
    std::uint64_t type = 0;
    std::uint64_t size = 0;
    std::uint64_t begin = 0;
};

// One reader position is shared by the methods, so they must be called in the order in which the
// fields lie in the file. Code after a call to `reader_.fail()` relies on that call not returning.
// The format is big-endian throughout, hence the setting in the constructor.
class NetCDF {
  public:
    NetCDF(Bytes bytes, const std::string& name) : reader_(bytes, name) { reader_.littleEndian = false; }

    // Works in two passes. The first reads the header in order: record count, dimensions, global
    // attributes, variables. The second jumps to each variable's data. They can't be merged,
    // because seeking would lose the place in the header, and because the distance between records
    // is known only after the last variable's entry.
    DataValue read() {
        reader_.seek(3);
        // CDF-5 widens counts to 8 bytes. Offsets are a separate matter: only CDF-1 has them in 4
        // bytes, so CDF-2 combines 4-byte counts with 8-byte offsets.
        width_ = reader_.uint(1) == 5 ? 8 : 4;
        const bool version1 = reader_.bytes()[3] == 1;
        const std::uint64_t recordCount = count();

        std::vector<std::pair<std::string, std::uint64_t>> dimensions;
        std::uint64_t n = list(10);
        for (std::uint64_t i = 0; i < n; ++i) {
            std::string dimension = nameField();
            dimensions.emplace_back(std::move(dimension), count());
        }
        DataValue globals = attributes();

        std::vector<Variable> variables;
        n = list(11);
        for (std::uint64_t i = 0; i < n; ++i) {
            Variable v;
            v.name = nameField();
            const std::uint64_t dimCount = count();
            // Checks that so many indices can still be in the file before the list grows, using a
            // division so that a huge count can't overflow.
            if (dimCount > reader_.remaining() / width_)
                reader_.fail();
            for (std::uint64_t d = 0; d < dimCount; ++d)
                v.dims.push_back(count());
            v.attributes = attributes();
            v.type = reader_.uint(4);
            v.size = count();
            v.begin = version1 ? reader_.uint(4) : checked(reader_.uint(8));
            variables.push_back(std::move(v));
        }

        // A first dimension of stored length 0 marks a variable that grows by records. The index
        // is tested here because this runs before the loop below validates the dimension indices.
        auto isRecord = [&](const Variable& v) {
            return !v.dims.empty() && v.dims[0] < dimensions.size() && dimensions[v.dims[0]].second == 0;
        };
        // Records of all record variables are interleaved, so the step from one record to the next
        // is the sum of their sizes. With sizes 4 and 8 the step is 12, and a variable that begins
        // at 100 has its record 2 at 124.
        std::uint64_t recordSize = 0;
        for (const Variable& v : variables)
            if (isRecord(v) && __builtin_add_overflow(recordSize, v.size, &recordSize))
                reader_.fail();

        DataValue::Object dimensionPairs;
        for (const auto& [dimension, length] : dimensions)
            dimensionPairs.emplace_back(
                dimension, DataValue::number(std::to_string(length == 0 ? recordCount : length)));

        DataValue::Object variablePairs;
        for (Variable& v : variables) {
            const bool record = isRecord(v);
            // Starting at 1 lets a variable without dimensions read its single value. For a record
            // variable the first dimension is left out, so this becomes the number of values per
            // record.
            std::uint64_t valueCount = 1;
            DataValue::Array dimensionNames;
            for (std::size_t d = 0; d < v.dims.size(); ++d) {
                if (v.dims[d] >= dimensions.size())
                    reader_.fail();
                dimensionNames.push_back(DataValue::string(dimensions[v.dims[d]].first));
                if ((d == 0 && record))
                    continue;
                if (__builtin_mul_overflow(valueCount, dimensions[v.dims[d]].second, &valueCount) ||
                    valueCount > INT64_MAX)
                    reader_.fail();
            }
            // Values of all dimensions and records go into one flat list in file order; the
            // dimension names are the guide to its shape. A text variable adds one string for each
            // call of values(), so one per record if it has records.
            DataValue::Array items;
            if (!record) {
                reader_.seek(v.begin);
                values(v.type, valueCount, items);
            } else {
                const std::uint64_t records = std::min(recordCount, maxRecords);
                // A variable without values only needs its last record to be there; stepping through a
                // million empty records for each of many variables would be work without output.
                for (std::uint64_t r = valueCount == 0 && records > 0 ? records - 1 : 0; r < records; ++r) {
                    std::uint64_t offset = 0;
                    if (__builtin_mul_overflow(r, recordSize, &offset) ||
                        __builtin_add_overflow(offset, v.begin, &offset))
                        reader_.fail();
                    reader_.seek(offset);
                    values(v.type, valueCount, items);
                }
            }
            DataValue::Object entry;
            entry.emplace_back("dimensions", DataValue::array(std::move(dimensionNames)));
            entry.emplace_back("attributes", std::move(v.attributes));
            entry.emplace_back("values", DataValue::array(std::move(items)));
            variablePairs.emplace_back(v.name, DataValue::object(std::move(entry)));
        }

        DataValue::Object result;
        result.emplace_back("dimensions", DataValue::object(std::move(dimensionPairs)));
        result.emplace_back("attributes", std::move(globals));
        result.emplace_back("variables", DataValue::object(std::move(variablePairs)));
        return DataValue::object(std::move(result));
    }

  private:
    // An 8-byte field of 2^63 or more can't be a count or an offset.
    std::uint64_t checked(std::uint64_t value) const {
        if (value > INT64_MAX)
            reader_.fail();
        return value;
    }
    std::uint64_t count() { return checked(reader_.uint(width_)); }

    std::string nameField() {
        const std::uint64_t length = count();
        std::string text = reader_.text(length);
        // Names are padded to a multiple of 4 bytes: a length of 5 skips 3. The outer remainder
        // turns the 4 that a length of 8 would give into 0.
        reader_.skip((4 - length % 4) % 4);
        return text;
    }

    // A list's element count after its tag; an absent list is tag 0 with no elements.
    std::uint64_t list(std::uint64_t tag) {
        const std::uint64_t found = reader_.uint(4);
        const std::uint64_t n = count();
        // An empty list is accepted with its usual tag as well as with tag 0. Any other tag means
        // the reader isn't where a list should be.
        if (n == 0 && (found == 0 || found == tag))
            return 0;
        if (found != tag)
            reader_.fail();
        return n;
    }

    // Reads an attribute list, whether global or belonging to a variable. Text and single numbers
    // are stored directly, several numbers as an array, and a numeric attribute without elements
    // as an empty array.
    DataValue attributes() {
        const std::uint64_t n = list(12);
        DataValue::Object pairs;
        for (std::uint64_t i = 0; i < n; ++i) {
            std::string attribute = nameField();
            const std::uint64_t type = reader_.uint(4);
            const std::uint64_t elements = count();
            DataValue::Array items;
            values(type, elements, items);
            // Attribute values are padded like names. Three 2-byte values take 6 bytes, so 2 more
            // are skipped.
            const std::uint64_t bytes = elements * typeSize(type); // bounded: the values were read
            reader_.skip((4 - bytes % 4) % 4);
            // Text adds exactly one item even at length 0, so the first item exists whenever it is
            // taken.
            DataValue value =
                type == 2 || items.size() == 1 ? std::move(items[0]) : DataValue::array(std::move(items));
            pairs.emplace_back(std::move(attribute), std::move(value));
        }
        return DataValue::object(std::move(pairs));
    }

    // Appends `n` values from the current position to `into`, which lets the record loop collect a
    // variable over several calls. Text becomes one string of `n` characters. Padding is left for
    // the caller to skip.
    void values(std::uint64_t type, std::uint64_t n, DataValue::Array& into) {
        const std::uint64_t size = typeSize(type);
        if (n > maxListValues || size == 0)
            reader_.fail();
        // Variables may share bytes and records may be zero bytes apart, so the offsets alone don't
        // bound the work: every value takes at least a byte, and no more values than bytes are read.
        if (n > reader_.size() - std::min(read_, reader_.size()))
            reader_.fail();
        // The tally is kept for the whole file, attributes included, and never goes down. A file
        // of 1,000 bytes therefore yields at most 1,000 values, however many variables point at
        // the same bytes.
        read_ += n;
        if (type == 2) {
            into.push_back(DataValue::string(reader_.text(n)));
            return;
        }
        // Tested before the memory is reserved, so a false count can't cause a large allocation.
        // Dividing avoids the overflow that `n * size` could have.
        if (n > reader_.remaining() / size)
            reader_.fail();
        into.reserve(into.size() + static_cast<std::size_t>(n));
        for (std::uint64_t i = 0; i < n; ++i) {
            // The value arrives as an unsigned integer and gets its meaning from the type: FFFE is
            // -2 for type 3 but 65534 for type 8. The unsigned types share the default branch,
            // since they need no conversion.
            const std::uint64_t raw = reader_.uint(static_cast<std::size_t>(size));
            switch (type) {
            case 1:
                into.push_back(DataValue::number(std::to_string(static_cast<std::int8_t>(raw))));
                break;
            case 3:
                into.push_back(DataValue::number(std::to_string(static_cast<std::int16_t>(raw))));
                break;
            case 4:
                into.push_back(DataValue::number(std::to_string(static_cast<std::int32_t>(raw))));
                break;
            case 10:
                into.push_back(DataValue::number(std::to_string(static_cast<std::int64_t>(raw))));
                break;
            case 5:
                into.push_back(number(std::bit_cast<float>(static_cast<std::uint32_t>(raw))));
                break;
            case 6:
                into.push_back(number(std::bit_cast<double>(raw)));
                break;
            default:
                into.push_back(DataValue::number(std::to_string(raw)));
            }
        }
    }

    // Mutable because checked() is const and still has to call fail() on the reader.
    mutable Reader reader_;
    std::uint64_t width_ = 4;
    std::uint64_t read_ = 0;
};

} // namespace

DataValue netCDF(Bytes bytes, const std::string& name) {
    if (bytes.size() < 3 || std::memcmp(bytes.data(), "CDF", 3) != 0)
        throw BakeError::document(
            name + " is NetCDF-4, which is stored as HDF5. Calyxa reads classic NetCDF files.");
    return NetCDF(bytes, name).read();
}

} // namespace KilnhouseCore::StatsData
