#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "KilnhouseCore/DataValue.h"

namespace KilnhouseCore {

// The system's own JSON parser and writer over DataValue. A parser reads one document; the
// writer's pretty form indents by two spaces per level.
class JSONText {
  public:
    // A parse error; its message names no position and no file (callers add the file's name).
    struct Failure : std::exception {
        std::string message;
        // A failure carrying one of the parser's fixed messages.
        explicit Failure(std::string text) : message(std::move(text)) {}
        // The message unchanged.
        const char* what() const noexcept override { return message.c_str(); }
    };

    // A parser over UTF-8 text, positioned at its start; invalid bytes read as U+FFFD. The text must
    // outlive the parser.
    explicit JSONText(std::string_view text);

    // Exactly one JSON document from the whole text; throws Failure.
    DataValue parse();

    // Pretty JSON without a trailing line break; indent is the nesting level the value starts at.
    static std::string write(const DataValue& value, int indent = 0);
    // Receives written JSON piece by piece.
    using Sink = std::function<void(std::string_view)>;
    // The same text handed to the sink in pieces of about a megabyte, so large output is never held whole.
    static void write(const DataValue& value, int indent, const Sink& sink);

    // The JSON string literal of the text, surrounding double quotes included.
    static std::string quote(std::string_view text);

  private:
    DataValue parseValue(int depth);
    void skipSpace();
    std::string parseString();
    void expect(std::string_view word);
    unsigned hex4();

    std::string repaired_;
    std::string_view text_;
    // The elements and members of the lists and objects being read, innermost last.
    DataValue::Array itemStack_;
    DataValue::Object memberStack_;
    std::size_t position_ = 0;
};

} // namespace KilnhouseCore
