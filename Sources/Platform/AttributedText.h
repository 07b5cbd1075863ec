#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

// Styled text for documents, over Qt's text document; nothing of Qt shows here.
namespace Platform {

struct TextStyle {
    bool monospace = false;
    double pointSize = 12; // imports and text start at 12 pt, code at 11 pt
};

class AttributedText {
  public:
    AttributedText();
    ~AttributedText();
    AttributedText(AttributedText&&) noexcept;
    AttributedText& operator=(AttributedText&&) noexcept;

    // Imports UTF-8 HTML. Pictures come only from data: addresses and regular local files, relative ones
    // against `base`; when `confined`, only files whose real path lies inside `base`. Never the network;
    // the count, bytes and pixels of pictures are capped.
    static AttributedText fromHTML(std::string_view html, const std::filesystem::path& base, bool confined);

    // Appends UTF-8 text in the style; each line feed starts a new paragraph.
    void append(std::string_view text, const TextStyle& style);
    std::string plainText() const;
    bool isEmpty() const;

    // Prints into a new PDF file: Letter or A4 by the locale, 54 pt margins, page by page. False when
    // the file can't be written.
    bool printPDF(const std::filesystem::path& file) const;

  private:
    struct Document;
    std::unique_ptr<Document> document_;
};

// Whether the locale's measurement system is the US one (LC_ALL, LC_MEASUREMENT, LANG; C counts as US).
bool usesLetterPaper();

// Fonts and layout need a GUI application object; harnesses and tests without one call this first,
// on the main thread. Offscreen when no platform is named.
void ensureGuiApplication();

} // namespace Platform
