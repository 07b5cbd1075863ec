#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Platform {

// ICU regular expressions over UTF-8 text; offsets are byte offsets into the searched text.
// std::regex is never used: it recurses per character and overflows the stack on long input.
// Matching throws Platform::Failure when ICU gives up on a text rather than report "no match".
class Regex {
  public:
    enum Option : unsigned { caseInsensitive = 1, multiline = 2, dotMatchesLineSeparators = 4 };

    struct Range {
        std::size_t location = 0;
        std::size_t length = 0;
    };
    struct Match {
        std::vector<std::optional<Range>> groups; // 0 is the whole match; absent when a group took no part
        std::string_view group(std::string_view text, std::size_t index) const;
    };

    // Throws Platform::Failure when the pattern doesn't compile.
    explicit Regex(std::string_view pattern, unsigned options = 0);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;

    bool search(std::string_view text) const;
    bool matchesWhole(std::string_view text) const;
    std::optional<Match> firstMatch(std::string_view text, std::size_t from = 0) const;
    std::vector<Match> allMatches(std::string_view text) const;
    // Replacement uses $1-style group references.
    std::string replaceAll(std::string_view text, std::string_view replacement) const;

  private:
    struct Compiled;
    std::unique_ptr<Compiled> compiled_;
};

} // namespace Platform
