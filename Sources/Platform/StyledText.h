#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

typedef struct _cairo cairo_t;

// Plain styled runs of text, laid out and drawn with the system's text stack (pango over fontconfig).
// Run text is always set as plain characters, never read as markup.
namespace Platform {

struct TextRun {
    std::string text{};               // UTF-8
    std::uint32_t colour = 0;         // 0xRRGGBB
    std::string family{};             // a family name; ignored when fontFile is set
    std::filesystem::path fontFile{}; // the first face of this file, which must be among the layout's fonts
    double pointSize = 12;
    bool italic = false;
    bool alone = false; // only fontFile's glyphs: a character it lacks is never drawn from another font
};

using StyledText = std::vector<TextRun>;

// One laid-out text, wrapped at word or character boundaries to a width in points.
class TextLayout {
  public:
    // `fontFiles` non-empty: only these files are available (a private font set, nothing installed and
    // no installed font standing in); empty: the system's fonts. A positive maxHeight drops the lines
    // below it.
    TextLayout(const StyledText& text, double width, double maxHeight = 0,
               const std::vector<std::filesystem::path>& fontFiles = {});
    ~TextLayout();
    TextLayout(const TextLayout&) = delete;
    TextLayout& operator=(const TextLayout&) = delete;

    // Logical extents in points.
    double width() const;
    double height() const;

    // Draws with the layout's top left at (x, y).
    void draw(cairo_t* cairo, double x, double y) const;

    // The logical top and bottom of each line, in points from the layout's top.
    std::vector<std::pair<double, double>> lines() const;
    // Draws only the lines whose top is in [from, to), shifted so that `from` lands at y.
    void drawLines(cairo_t* cairo, double x, double y, double from, double to) const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// What fontconfig reads from the first face of a font file: the full name (empty when absent), the
// family, style and glyph count; none when the file holds no font it can read.
struct FontFace {
    std::string fullName;
    std::string family;
    std::string style;
    std::int64_t glyphs = 0;
    std::vector<char32_t> characters{}; // the Unicode characters it draws, ascending, at most maxCharacters
    static constexpr std::size_t maxCharacters = 65536;
};
std::unique_ptr<FontFace> fontFace(const std::filesystem::path& file);

} // namespace Platform
