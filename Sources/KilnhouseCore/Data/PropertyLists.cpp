// Property lists to and from DataValue; the forms themselves are read and written by the platform layer.

#include <algorithm>
#include <unordered_map>

#include "KilnhouseCore/Data/DataConverter.h"
#include "KilnhouseCore/Data/NumberText.h"
#include "KilnhouseCore/Data/PropertyLists.h"
#include "KilnhouseCore/Engine/BakeError.h"
#include "Platform/Base64.h"
#include "Platform/PropertyList.h"
#include "Platform/Text.h"
#include "Platform/UTF8.h"

namespace KilnhouseCore {
namespace {

namespace Plist = Platform::PropertyList;

// Values deeper than this are refused; members of a container at depth d are at depth d + 1.
constexpr std::size_t maxPropertyListDepth = 199;

const char* const tooDeep = "This property list is nested too deeply.";

// The members a dictionary keeps, by index: a repeated key keeps its last value, and keys come in
// code-point order of their canonical composition.
std::vector<std::size_t> dictionaryOrder(const DataValue::Object& members) {
    // The map's keys are views into members, which must stay unchanged while this runs. For the
    // keys b, a, b the map ends with b at 2 and a at 1, so index 0 is skipped and the result is 1,
    // 2.
    std::unordered_map<std::string_view, std::size_t> last;
    for (std::size_t i = 0; i < members.size(); ++i)
        last[members[i].first] = i;
    std::vector<std::pair<std::string, std::size_t>> order;
    order.reserve(last.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        const std::string_view key = members[i].first;
        // ASCII text is its own composition, so the common case needs no normalising.
        if (last[key] == i)
            order.emplace_back(Platform::isASCII(key) ? std::string(key) : Platform::composed(key), i);
    }
    // Repeats were judged by exact bytes, so two spellings of one accented key both get here with
    // equal composed forms; the stable sort keeps them in member order. Comparing UTF-8 by bytes
    // gives code-point order.
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& left, const auto& right) { return left.first < right.first; });
    std::vector<std::size_t> indices;
    indices.reserve(order.size());
    for (const auto& entry : order)
        indices.push_back(entry.second);
    return indices;
}

// Builds the DataValue of a parsed list. Nesting past the limit is noted and the rest ignored, so
// that a malformed list still reads as malformed, as it would when mapped after a full parse.
class ValueBuilder final : public Plist::Sink {
  public:
    bool tooDeep() const { return tooDeep_; }
    // Moves the result out, so it is for one call, after the parse has ended and tooDeep() is
    // false.
    DataValue take() { return std::move(result_); }

    void beginArray() override { open(false); }
    void beginDictionary() override { open(true); }
    // The key waits in the open dictionary's frame until put pairs it with the next finished
    // value, which may be a whole container.
    void key(std::string_view key) override {
        if (!tooDeep_)
            frames_.back().key = key;
    }
    void end() override {
        // Once the limit is passed, open pushes no more frames, so the ends that follow no longer
        // match the stack and must not pop it.
        if (tooDeep_)
            return;
        // The frame leaves the stack before its container goes to put, so that put sees the parent
        // on top, or an empty stack when this was the outermost container.
        Frame frame = std::move(frames_.back());
        frames_.pop_back();
        if (!frame.dictionary)
            return put(DataValue::array(std::move(frame.items)));
        DataValue::Object members;
        // The indices are distinct, so no member is moved from twice.
        for (const std::size_t i : dictionaryOrder(frame.members))
            members.push_back(std::move(frame.members[i]));
        put(DataValue::object(std::move(members)));
    }
    void string(std::string_view text) override {
        scalar([&] { return DataValue::string(std::string(text)); });
    }
    // Binary data becomes base64 text and a date becomes ISO text. Both are plain strings from
    // then on, and emit writes them back as strings.
    void data(std::string_view bytes) override {
        scalar([&] { return DataValue::string(Platform::base64(bytes)); });
    }
    void date(double secondsSince2001) override {
        scalar([&] { return DataValue::string(Plist::isoDate(secondsSince2001)); });
    }
    void boolean(bool value) override {
        scalar([&] { return DataValue::boolean(value); });
    }
    // Kept as decimal text rather than as a double, which would round integers beyond 53 bits.
    void integer(Plist::Integer value) override {
        scalar([&] { return DataValue::number(value.text()); });
    }
    void real(double value) override {
        scalar([&] { return DataValue::number(Plist::realText(value)); });
    }
    // A value of another kind becomes null, which write refuses, so a list holding one can be read
    // but not written back.
    void other() override {
        scalar([] { return DataValue::null(); });
    }

  private:
    // One container still being filled: items serves arrays, members and key serve dictionaries.
    struct Frame {
        bool dictionary;
        DataValue::Array items;
        DataValue::Object members;
        std::string key;
    };

    // The number of open frames is the depth of the value about to be added. With 199 open it
    // passes; with 200 open it sets the flag, which then stays set and silences every later event.
    bool deeperThanAllowed() {
        if (frames_.size() > maxPropertyListDepth)
            tooDeep_ = true;
        return tooDeep_;
    }

    void open(bool dictionary) {
        if (deeperThanAllowed())
            return;
        frames_.push_back({dictionary, {}, {}, {}});
    }

    // Takes a callable instead of a finished value, so that the conversion, such as base64 of a
    // large block, is skipped once the limit is passed.
    template <class Make> void scalar(Make make) {
        if (!deeperThanAllowed())
            put(make());
    }

    void put(DataValue value) {
        if (frames_.empty()) {
            result_ = std::move(value);
            return;
        }
        Frame& frame = frames_.back();
        if (frame.dictionary)
            frame.members.emplace_back(std::move(frame.key), std::move(value));
        else
            frame.items.push_back(std::move(value));
    }

    // Open containers, the outermost first; empty before the first begins and again after it ends.
    std::vector<Frame> frames_;
    DataValue result_;
    bool tooDeep_ = false;
};

// The platform refuses null, so the first one in member order fails the write with its path.
void refuseNulls(const DataValue& value, std::string& path) {
    // One path string serves the whole walk: each step appends its part, such as ".servers" or
    // "[0]", and cuts it off again afterwards. A null there is reported as root.servers[0].
    if (value.isNull())
        throw BakeError::document("Property lists can't store empty (null) values, found at " + path + ".");
    const std::size_t length = path.size();
    if (value.isArray()) {
        for (std::size_t i = 0; i < value.items().size(); ++i) {
            path += "[" + std::to_string(i) + "]";
            refuseNulls(value.items()[i], path);
            path.resize(length);
        }
    } else if (value.isObject()) {
        for (const auto& [key, member] : value.members()) {
            path += '.';
            path += key;
            refuseNulls(member, path);
            path.resize(length);
        }
    }
}

// Sends the value to the sink as the same events a parse would give, depth first. It relies on
// refuseNulls having run, since a null gives no event and would leave its key without a value.
void emit(const DataValue& value, Plist::Sink& sink) {
    switch (value.kind()) {
    case DataValue::Kind::boolean:
        return sink.boolean(value.boolValue());
    case DataValue::Kind::number:
        // Only a sign and digits within 64 bits count as an integer: "42" does, while "42.0",
        // "1e3" and larger whole numbers go on as reals.
        if (const auto whole = NumberText::int64Value(value.text()))
            return sink.integer(Plist::Integer::of(*whole));
        return sink.real(NumberText::strtodValue(value.text()).value_or(0.0));
    case DataValue::Kind::string:
        return sink.string(value.text());
    case DataValue::Kind::array:
        sink.beginArray();
        for (const DataValue& item : value.items())
            emit(item, sink);
        return sink.end();
    case DataValue::Kind::object:
        sink.beginDictionary();
        // Writing applies the same order and the same rule for repeated keys as reading, so the
        // order of members in the value doesn't affect the order in the output.
        for (const std::size_t i : dictionaryOrder(value.members())) {
            sink.key(value.members()[i].first);
            emit(value.members()[i].second, sink);
        }
        return sink.end();
    case DataValue::Kind::null:
        break;
    }
}

} // namespace

DataValue PropertyList::read(std::span<const std::uint8_t> bytes, std::string_view name) {
    if (bytes.size() > DataConverter::maxFileBytes)
        throw BakeError::document(std::string(name) + " is larger than 64 MB.");
    ValueBuilder builder;
    try {
        Plist::parse({reinterpret_cast<const char*>(bytes.data()), bytes.size()}, builder,
                     {.maxBytes = DataConverter::maxFileBytes});
    } catch (const Plist::TooDeep&) {
        throw BakeError::document(tooDeep);
    } catch (const Platform::Failure&) {
        throw BakeError::document(std::string(name) + " isn't a valid property list.");
    }
    // The parse can succeed with the flag set, and the builder then holds only part of the list,
    // so this test must come before take().
    if (builder.tooDeep())
        throw BakeError::document(tooDeep);
    return builder.take();
}

std::string PropertyList::write(const DataValue& value) {
    std::string path = "root";
    // Runs before a writer exists. It visits every member, so a null under a repeated key fails
    // the write even if a later value for that key would have replaced it.
    refuseNulls(value, path);
    Plist::XMLWriter writer;
    emit(value, writer);
    return writer.finish();
}

} // namespace KilnhouseCore
