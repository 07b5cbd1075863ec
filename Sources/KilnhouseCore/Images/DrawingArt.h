#pragma once

#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "KilnhouseCore/Engine/BakeRecords.h"

namespace KilnhouseCore {

// The shortest decimal text that reads back as the same double: whole numbers keep one decimal place
// (12.0, -0.0), magnitudes below 0.0001 take exponent form (1e-05). The drawing and diagram SVG
// writers share it.
std::string svgNumber(double value);

// A two-dimensional drawing built while a DXF or G-code file is parsed: one SVG element text per item
// and the bounds of everything drawn, in drawing units with y pointing up (the texts store y negated).
// Every failure is a BakeError::document with one sentence.
class DrawingArt {
  public:
    static constexpr double maxCoordinate = 1000000000;
    static constexpr std::size_t maxParts = 200000;

    // A straight segment, solid (extrusion) or faint.
    void line(double x1, double y1, double x2, double y2, bool extrusion);
    void circle(double cx, double cy, double r);
    // Counter-clockwise from start to end, in degrees.
    void arc(double cx, double cy, double r, double startAngle, double endAngle);
    // One line of text whose baseline starts at (x, y), rotated counter-clockwise by angle degrees.
    void text(double x, double y, double height, std::string_view text, double angle);

    // The whole SVG document.
    std::string svg() const;
    // Writes the drawing as the context's format (svg, pdf or png) to the path, which must not exist.
    void write(const std::filesystem::path& path, const ConversionContext& context) const;

    const std::vector<std::string>& parts() const { return parts_; }
    bool empty() const { return parts_.empty(); }

  private:
    void point(double x, double y);

    std::vector<std::string> parts_;
    double minX_ = std::numeric_limits<double>::infinity();
    double minY_ = std::numeric_limits<double>::infinity();
    double maxX_ = -std::numeric_limits<double>::infinity();
    double maxY_ = -std::numeric_limits<double>::infinity();
};

} // namespace KilnhouseCore
