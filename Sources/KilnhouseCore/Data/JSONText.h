#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "KilnhouseCore/Data/DataValue.h"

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

    // Receives written JSON piece by piece.
    using Sink = std::function<void(std::string_view)>;

    // The same document's pretty JSON, as write() gives it for the parsed value, handed to the sink
    // while it is read, in pieces of about a megabyte; throws Failure like parse(), after the pieces
    // before the fault.
    void writePretty(const Sink& sink);

    // Pretty JSON without a trailing line break; indent is the nesting level the value starts at.
    static std::string write(const DataValue& value, int indent = 0);
    // The same text handed to the sink in pieces of about a megabyte, so large output is never held whole.
    static void write(const DataValue& value, int indent, const Sink& sink);

    // The JSON string literal of the text, surrounding double quotes included.
    static std::string quote(std::string_view text);

  private:
    // The document handed to the handler as values and the starts and ends of lists and objects.
    template <class Handler> void read(Handler& handler);
    template <class Handler> void readValue(int depth, Handler& handler);
    void skipSpace();
    // The text of the string literal at the read position: a view of the input, or of the parser's
    // own buffer when it holds escapes, valid until the next call.
    std::string_view parseString();
    void expect(std::string_view word);
    unsigned hex4();

    std::string repaired_;
    std::string unescaped_;
    std::string_view text_;
    std::size_t position_ = 0;
};

} // namespace KilnhouseCore
