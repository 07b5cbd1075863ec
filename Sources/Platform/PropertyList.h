#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Failure.h"

// Property lists in their three published forms: XML (version 1.0), binary ("bplist00") and the old
// text form. The parser feeds a Sink; the writers are Sinks, so converting between forms is one call.
namespace Platform::PropertyList {

// A whole number from -2^63 to 2^64 - 1.
struct Integer {
    std::uint64_t magnitude = 0;
    bool negative = false;

    static Integer of(std::int64_t value);
    // Decimal digits with a leading "-" when negative.
    std::string text() const;
};

// Receives one property list depth first: a container opens with begin…() and closes with end(); each
// member of a dictionary comes as key() followed by its value. Writers assert that they are fed a
// well-formed sequence.
class Sink {
  public:
    virtual ~Sink() = default;
    virtual void beginArray() = 0;
    virtual void beginDictionary() = 0;
    virtual void key(std::string_view key) = 0;
    virtual void end() = 0;
    virtual void string(std::string_view text) = 0;
    virtual void data(std::string_view bytes) = 0;
    virtual void date(double secondsSince2001) = 0;
    virtual void boolean(bool value) = 0;
    virtual void integer(Integer value) = 0;
    virtual void real(double value) = 0;
    // A value that only the binary form holds (a keyed archiver's UID, a null marker).
    virtual void other() = 0;
};

enum class Form { xml, binary, text };

struct Limits {
    // Larger inputs are refused before any parsing.
    std::size_t maxBytes = 64 << 20;
    // Values nested deeper are refused; the top value is at depth 0. At most 1024.
    std::size_t maxDepth = 512;
};

// Thrown for nesting past Limits::maxDepth, so that callers can tell it from malformed input.
class TooDeep : public Failure {
  public:
    using Failure::Failure;
};

// Reads one property list of any form and feeds it to the sink. Throws Failure for a malformed or
// oversized list and TooDeep for one nested too deeply; exceptions from the sink pass through. A binary
// list may share one object between several parents: it is delivered once per reference, a reference
// cycle is refused, and expansion is bounded (one value and eight payload bytes per input byte).
Form parse(std::string_view bytes, Sink& sink, const Limits& limits = {});

// An XML property list, version 1.0, indented with tabs as the platform writes it. Strings are
// written with characters XML 1.0 can't carry replaced by U+FFFD.
class XMLWriter final : public Sink {
  public:
    XMLWriter();
    void beginArray() override;
    void beginDictionary() override;
    void key(std::string_view key) override;
    void end() override;
    void string(std::string_view text) override;
    void data(std::string_view bytes) override;
    void date(double secondsSince2001) override;
    void boolean(bool value) override;
    void integer(Integer value) override;
    void real(double value) override;
    // Has no XML form: written as an empty string.
    void other() override;
    // The document, once the one top value is complete.
    std::string finish();

  private:
    void open(std::string_view tag);
    void line(std::string_view tag, std::string_view escapedText);
    void valueStarts();

    std::string out_;
    // Per open container: its tag, and whether anything was written inside it yet.
    std::vector<std::string_view> tags_;
    std::vector<bool> filled_;
    bool done_ = false;
};

// A binary property list ("bplist00"). Objects are numbered children first, so the top object is
// the last one; reference and offset sizes are the smallest that fit.
class BinaryWriter final : public Sink {
  public:
    BinaryWriter();
    ~BinaryWriter() override;
    void beginArray() override;
    void beginDictionary() override;
    void key(std::string_view key) override;
    void end() override;
    void string(std::string_view text) override;
    void data(std::string_view bytes) override;
    void date(double secondsSince2001) override;
    void boolean(bool value) override;
    void integer(Integer value) override;
    void real(double value) override;
    void other() override;
    std::string finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The date as ISO 8601 in UTC with whole seconds and the suffix Z, as in 2024-05-01T12:00:00Z.
std::string isoDate(double secondsSince2001);

// The shortest decimal text that reads back as the same double: "3", "1.5", "1e+20", "nan", "inf".
std::string realText(double value);

} // namespace Platform::PropertyList
