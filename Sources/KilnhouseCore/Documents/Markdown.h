#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "KilnhouseCore/Engine/OutputFormat.h"
#include "Platform/AttributedText.h"

// Markdown in (a small line-based dialect, to one HTML page) and out (attributed text reduced to
// headings, paragraphs and flat lists of bold and italic runs).
namespace KilnhouseCore::Markdown {

// The whole page, starting `<html><head><meta charset="utf-8"></head><body>`; every source character
// is escaped, so "<head>" occurs once. ATX headings, paragraphs, flat lists, one-line quotes, rules,
// ``` fences, code spans, strong, emphasis, images and links; the rest stays text. Linear in the
// text's length; never fails.
std::string html(std::string_view markdown);

struct Block {
    struct Kind {
        enum class Case { heading, paragraph, bullet, numbered };
        Case value = Case::paragraph;
        int level = 0; // 1 to 3 for a heading
        bool operator==(const Kind&) const = default;
        static Kind heading(int level) { return {Case::heading, level}; }
        static constexpr Kind paragraph() { return {Case::paragraph, 0}; }
        static constexpr Kind bullet() { return {Case::bullet, 0}; }
        static constexpr Kind numbered() { return {Case::numbered, 0}; }
    };
    struct Run {
        std::string text; // UTF-8, blanks and line separators (U+2028) included
        bool bold = false;
        bool italic = false;
        std::string link{}; // the address the run leads to; never one that runs script
        bool operator==(const Run&) const = default;
    };
    Kind kind{};
    std::vector<Run> runs{};
    bool operator==(const Block&) const = default;
};

// One block per non-empty paragraph, table cells in document order. Headings by size against the
// body size (the size most characters have): 1.6×, 1.3×, and above 1.05× when all bold; their runs
// lose the bold flag. List paragraphs by their innermost list: decimal numbering gives `numbered`.
std::vector<Block> blocks(const Platform::AttributedText& text);

// The blocks as Markdown ending in exactly one "\n", with never two empty lines in a row.
std::string markdown(const Platform::AttributedText& text);
std::string markdown(const std::vector<Block>& blocks);

// The blocks as the lines of an XHTML body (no html, head or body element) joined by "\n"; characters
// XML 1.0 forbids are left out. No blocks give "".
std::string xhtmlBody(const Platform::AttributedText& text);
std::string xhtmlBody(const std::vector<Block>& blocks);

// What the writers share: a block's runs with neighbours of the same bold and italic flags and link joined.
std::vector<Block::Run> joinedRuns(const std::vector<Block::Run>& runs);

} // namespace KilnhouseCore::Markdown

// LaTeX, reStructuredText, AsciiDoc, MediaWiki and Org from attributed text.
namespace KilnhouseCore::MarkupWriter {

// The whole markup text for `latex`, `rst`, `asciidoc`, `mediawiki` or `org`, ending in "\n", with never
// two empty lines in a row; any other format gives the bare texts. The title is LaTeX's alone. Never
// fails.
std::string write(const Platform::AttributedText& text, OutputFormat format, std::string_view title);
std::string write(const std::vector<Markdown::Block>& blocks, OutputFormat format, std::string_view title);

} // namespace KilnhouseCore::MarkupWriter
