/*
 * Turns a symbol name and a colour into a pixmap or an icon by drawing line art in code. pixmap
 * prepares a transparent image, scales the painter so that 24 units span the asked size, sets the
 * pen, and runs the drawing that drawings() holds under the name; icon wraps the result. The
 * drawings rely on that set-up: they take their colour from the pen and start with no brush. They
 * may leave the painter changed, because each call to pixmap makes a new one.
 */
#include "Kilnhouse/Kit/Symbols.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <functional>
#include <unordered_map>

namespace Kilnhouse::Symbols {

namespace {

// Each drawing works on a 24 × 24 grid with a stroke of 1.8 units.
using Drawing = std::function<void(QPainter&)>;

// Joins the points in order and leaves the path open. A shape that should look closed repeats its
// first point at the end or has closeSubpath called on it. An empty list gives an empty path.
QPainterPath polyline(std::initializer_list<QPointF> points) {
    QPainterPath path;
    bool first = true;
    for (const QPointF& point : points) {
        if (first)
            path.moveTo(point);
        else
            path.lineTo(point);
        first = false;
    }
    return path;
}

// A sheet from (6, 3) to (19, 21) with its top right corner cut off, then the fold of that corner.
// The other page symbols draw on top of it, so moving an edge here affects them too.
void page(QPainter& p) {
    p.drawPath(polyline({{6, 3}, {14, 3}, {19, 8}, {19, 21}, {6, 21}, {6, 3}}));
    p.drawPath(polyline({{14, 3}, {14, 8}, {19, 8}}));
}

void lines(QPainter& p, qreal top, int count) {
    for (int i = 0; i < count; ++i)
        p.drawLine(QPointF(9, top + i * 3.5), QPointF(16, top + i * 3.5));
}

// The table is built on the first call and then kept for the rest of the program, so the reference
// stays valid. Names must match a key exactly, case included. A new symbol needs just an entry
// here; a name entered twice would keep only one of its drawings.
const std::unordered_map<QString, Drawing>& drawings() {
    static const std::unordered_map<QString, Drawing> table{
        {QStringLiteral("xmark"),
         [](QPainter& p) {
             p.drawLine(QPointF(6, 6), QPointF(18, 18));
             p.drawLine(QPointF(18, 6), QPointF(6, 18));
         }},
        {QStringLiteral("xmark.circle.fill"),
         [](QPainter& p) {
             p.drawEllipse(QPointF(12, 12), 9, 9);
             p.drawLine(QPointF(9, 9), QPointF(15, 15));
             p.drawLine(QPointF(15, 9), QPointF(9, 15));
         }},
        {QStringLiteral("chevron.left"), [](QPainter& p) { p.drawPath(polyline({{15, 5}, {8, 12}, {15, 19}})); }},
        {QStringLiteral("chevron.right"), [](QPainter& p) { p.drawPath(polyline({{9, 5}, {16, 12}, {9, 19}})); }},
        {QStringLiteral("chevron.down"), [](QPainter& p) { p.drawPath(polyline({{5, 9}, {12, 16}, {19, 9}})); }},
        {QStringLiteral("chevron.up"), [](QPainter& p) { p.drawPath(polyline({{5, 15}, {12, 8}, {19, 15}})); }},
        {QStringLiteral("gearshape"),
         [](QPainter& p) {
             p.drawEllipse(QPointF(12, 12), 3, 3);
             p.drawEllipse(QPointF(12, 12), 7, 7);
             // Eight teeth, 45 degrees apart, run from the rim at radius 7 out to 9.5. For i = 0
             // the tooth goes from (19, 12) to (21.5, 12).
             for (int i = 0; i < 8; ++i) {
                 const double angle = i * M_PI / 4;
                 p.drawLine(QPointF(12 + 7 * std::cos(angle), 12 + 7 * std::sin(angle)),
                            QPointF(12 + 9.5 * std::cos(angle), 12 + 9.5 * std::sin(angle)));
             }
         }},
        {QStringLiteral("square.stack.3d.up"),
         [](QPainter& p) {
             // Three diamonds, each 8 units high and 4 below the one before, so the last reaches
             // from 12 to 20. Nothing is filled, so the lines show where they overlap.
             for (const qreal y : {4.0, 8.0, 12.0})
                 p.drawPath(polyline({{12, y}, {20, y + 4}, {12, y + 8}, {4, y + 4}, {12, y}}));
         }},
        {QStringLiteral("doc.on.doc"),
         [](QPainter& p) {
             p.drawRoundedRect(QRectF(4, 7, 11, 14), 2, 2);
             // The rear sheet is drawn only where the front one leaves it visible: it starts on
             // the front sheet's top edge at (8, 7) and ends on its right edge at (15, 17). With
             // no fill to cover them, hidden lines have to be left out.
             p.drawPath(polyline({{8, 7}, {8, 3}, {20, 3}, {20, 17}, {15, 17}}));
         }},
        {QStringLiteral("doc"), [](QPainter& p) { page(p); }},
        {QStringLiteral("doc.text"),
         [](QPainter& p) {
             page(p);
             lines(p, 11, 3);
         }},
        {QStringLiteral("doc.richtext"),
         [](QPainter& p) {
             page(p);
             lines(p, 11, 3);
         }},
        {QStringLiteral("arrow.down.doc"),
         [](QPainter& p) {
             page(p);
             p.drawLine(QPointF(12.5, 10), QPointF(12.5, 18));
             // The middle point repeats the end of the shaft, so the arrowhead and the line meet
             // in one tip.
             p.drawPath(polyline({{9.5, 15}, {12.5, 18}, {15.5, 15}}));
         }},
        {QStringLiteral("folder"),
         [](QPainter& p) {
             p.drawPath(polyline({{3, 7}, {3, 19}, {21, 19}, {21, 8}, {11, 8}, {9, 5}, {3, 5}, {3, 7}}));
         }},
        {QStringLiteral("sparkles"),
         [](QPainter& p) {
             p.drawPath(polyline({{10, 3}, {12, 9}, {18, 11}, {12, 13}, {10, 19}, {8, 13}, {2, 11}, {8, 9}, {10, 3}}));
             p.drawPath(polyline({{18, 2}, {19, 5}, {22, 6}, {19, 7}, {18, 10}, {17, 7}, {14, 6}, {17, 5}, {18, 2}}));
         }},
        {QStringLiteral("magnifyingglass"),
         [](QPainter& p) {
             p.drawEllipse(QPointF(10, 10), 6, 6);
             // The handle starts just outside the lens, whose edge on this diagonal lies at 10 + 6
             // × 0.707, about 14.24.
             p.drawLine(QPointF(14.5, 14.5), QPointF(20, 20));
         }},
        {QStringLiteral("photo"),
         [](QPainter& p) {
             p.drawRoundedRect(QRectF(3, 5, 18, 14), 2, 2);
             p.drawPath(polyline({{3, 17}, {9, 11}, {13, 15}, {16, 12}, {21, 17}}));
             p.drawEllipse(QPointF(16, 9), 1.5, 1.5);
         }},
        {QStringLiteral("film"),
         [](QPainter& p) {
             p.drawRoundedRect(QRectF(4, 3, 16, 18), 2, 2);
             p.drawLine(QPointF(8, 3), QPointF(8, 21));
             p.drawLine(QPointF(16, 3), QPointF(16, 21));
             p.drawLine(QPointF(8, 12), QPointF(16, 12));
         }},
        {QStringLiteral("waveform"),
         [](QPainter& p) {
             // Bar heights in grid units. Each bar is centred on y 12, so the 16 at index 2 runs
             // from 4 to 20 at x 10.5. The loop's count must match the number of heights.
             const qreal heights[] = {4, 10, 16, 8, 12, 6};
             for (int i = 0; i < 6; ++i)
                 p.drawLine(QPointF(4.5 + i * 3, 12 - heights[i] / 2), QPointF(4.5 + i * 3, 12 + heights[i] / 2));
         }},
        {QStringLiteral("tablecells"),
         [](QPainter& p) {
             p.drawRoundedRect(QRectF(3, 5, 18, 14), 2, 2);
             p.drawLine(QPointF(3, 10), QPointF(21, 10));
             p.drawLine(QPointF(3, 14.5), QPointF(21, 14.5));
             p.drawLine(QPointF(10, 5), QPointF(10, 19));
         }},
        {QStringLiteral("curlybraces"),
         [](QPainter& p) {
             p.drawPath(polyline({{9, 4}, {7, 5}, {7, 10}, {5, 12}, {7, 14}, {7, 19}, {9, 20}}));
             // The left brace mirrored about x 12: each x becomes 24 - x, so 5 turns into 19.
             // Change both together to keep them symmetric.
             p.drawPath(polyline({{15, 4}, {17, 5}, {17, 10}, {19, 12}, {17, 14}, {17, 19}, {15, 20}}));
         }},
        {QStringLiteral("archivebox"),
         [](QPainter& p) {
             p.drawRect(QRectF(3, 4, 18, 5));
             p.drawPath(polyline({{4.5, 9}, {4.5, 20}, {19.5, 20}, {19.5, 9}}));
             p.drawLine(QPointF(10, 13), QPointF(14, 13));
         }},
        {QStringLiteral("cube"),
         [](QPainter& p) {
             p.drawPath(polyline({{12, 3}, {20, 7.5}, {20, 16.5}, {12, 21}, {4, 16.5}, {4, 7.5}, {12, 3}}));
             // The inner edges meet at the centre (12, 12), which makes the hexagon read as a cube
             // seen from a corner.
             p.drawPath(polyline({{4, 7.5}, {12, 12}, {20, 7.5}}));
             p.drawLine(QPointF(12, 12), QPointF(12, 21));
         }},
        {QStringLiteral("textformat"),
         [](QPainter& p) {
             p.drawPath(polyline({{3, 19}, {8, 5}, {13, 19}}));
             p.drawLine(QPointF(5, 14), QPointF(11, 14));
             p.drawEllipse(QPointF(17.5, 15.5), 3, 3.5);
             // The stem stands at 20.5, the right edge of the bowl, 17.5 + 3, so the two touch.
             p.drawLine(QPointF(20.5, 12), QPointF(20.5, 19));
         }},
        {QStringLiteral("checkmark"), [](QPainter& p) { p.drawPath(polyline({{5, 12.5}, {10, 17.5}, {19, 7}})); }},
        {QStringLiteral("checkmark.circle"),
         [](QPainter& p) {
             p.drawEllipse(QPointF(12, 12), 9, 9);
             p.drawPath(polyline({{8, 12.5}, {11, 15.5}, {16.5, 9}}));
         }},
        {QStringLiteral("checkmark.circle.fill"),
         [](QPainter& p) {
             p.drawEllipse(QPointF(12, 12), 9, 9);
             p.drawPath(polyline({{8, 12.5}, {11, 15.5}, {16.5, 9}}));
         }},
        {QStringLiteral("arrow.right"),
         [](QPainter& p) {
             p.drawLine(QPointF(4, 12), QPointF(19, 12));
             p.drawPath(polyline({{13, 6}, {19, 12}, {13, 18}}));
         }},
        {QStringLiteral("arrow.up.right"),
         [](QPainter& p) {
             p.drawLine(QPointF(6, 18), QPointF(18, 6));
             p.drawPath(polyline({{9, 6}, {18, 6}, {18, 15}}));
         }},
        {QStringLiteral("arrow.uturn.backward"),
         [](QPainter& p) {
             QPainterPath path;
             path.moveTo(5, 9);
             path.lineTo(15, 9);
             // Both control points lie at x 22, but the curve itself turns back at 20.25, which
             // keeps the stroke inside the grid.
             path.cubicTo(22, 9, 22, 19, 15, 19);
             path.lineTo(10, 19);
             p.drawPath(path);
             p.drawPath(polyline({{9, 5}, {5, 9}, {9, 13}}));
         }},
        {QStringLiteral("plus"),
         [](QPainter& p) {
             p.drawLine(QPointF(12, 5), QPointF(12, 19));
             p.drawLine(QPointF(5, 12), QPointF(19, 12));
         }},
        {QStringLiteral("minus"), [](QPainter& p) { p.drawLine(QPointF(5, 12), QPointF(19, 12)); }},
        {QStringLiteral("viewfinder"),
         [](QPainter& p) {
             p.drawPath(polyline({{4, 9}, {4, 4}, {9, 4}}));
             p.drawPath(polyline({{15, 4}, {20, 4}, {20, 9}}));
             p.drawPath(polyline({{20, 15}, {20, 20}, {15, 20}}));
             p.drawPath(polyline({{9, 20}, {4, 20}, {4, 15}}));
             p.drawEllipse(QPointF(12, 12), 3, 3);
         }},
        {QStringLiteral("exclamationmark.triangle"),
         [](QPainter& p) {
             p.drawPath(polyline({{12, 3}, {21, 20}, {3, 20}, {12, 3}}));
             p.drawLine(QPointF(12, 9), QPointF(12, 14));
             // A point drawn with the round-capped pen becomes a dot as wide as the stroke, 1.8
             // units.
             p.drawPoint(QPointF(12, 17));
         }},
        {QStringLiteral("exclamationmark.triangle.fill"),
         [](QPainter& p) {
             // fillPath takes a brush and ignores the pen, so the symbol's colour is read from the
             // pen first.
             const QColor ink = p.pen().color();
             QPainterPath triangle = polyline({{12, 2.5}, {21.5, 20.5}, {2.5, 20.5}});
             triangle.closeSubpath();
             p.fillPath(triangle, ink);
             // The mark is cut out of the filled sign.
             p.setCompositionMode(QPainter::CompositionMode_Clear);
             p.drawLine(QPointF(12, 9), QPointF(12, 14));
             p.drawPoint(QPointF(12, 17.2));
             // Back to the normal mode, so anything drawn later with this painter adds ink again.
             p.setCompositionMode(QPainter::CompositionMode_SourceOver);
         }},
        {QStringLiteral("info.circle"),
         [](QPainter& p) {
             p.drawEllipse(QPointF(12, 12), 9, 9);
             p.drawLine(QPointF(12, 11), QPointF(12, 16.5));
             p.drawPoint(QPointF(12, 7.8));
         }},
        {QStringLiteral("arrow.triangle.2.circlepath"),
         [](QPainter& p) {
             // drawArc counts in sixteenths of a degree, anticlockwise from three o'clock. The two
             // arcs cover 30 to 180 and 210 to 360 degrees, leaving gaps of 30 degrees between
             // them.
             p.drawArc(QRectF(4.5, 4.5, 15, 15), 30 * 16, 150 * 16);
             p.drawArc(QRectF(4.5, 4.5, 15, 15), 210 * 16, 150 * 16);
             p.drawPath(polyline({{15.5, 4}, {18.8, 8.2}, {14.2, 9.4}}));
             // The first arrowhead turned half round about (12, 12): its tip (18.8, 8.2) becomes
             // (5.2, 15.8). Each tip sits at the starting end of one arc.
             p.drawPath(polyline({{8.5, 20}, {5.2, 15.8}, {9.8, 14.6}}));
         }},
        {QStringLiteral("arrow.up.left.and.arrow.down.right"),
         [](QPainter& p) {
             p.drawLine(QPointF(5, 5), QPointF(19, 19));
             p.drawPath(polyline({{5, 11}, {5, 5}, {11, 5}}));
             p.drawPath(polyline({{13, 19}, {19, 19}, {19, 13}}));
         }},
        {QStringLiteral("character.cursor.ibeam"),
         [](QPainter& p) {
             p.drawPath(polyline({{3, 18}, {7, 6}, {11, 18}}));
             p.drawLine(QPointF(4.5, 14), QPointF(9.5, 14));
             p.drawLine(QPointF(17, 4), QPointF(17, 20));
             p.drawLine(QPointF(14.5, 4), QPointF(19.5, 4));
             p.drawLine(QPointF(14.5, 20), QPointF(19.5, 20));
         }},
        {QStringLiteral("dial.medium"),
         [](QPainter& p) {
             p.drawEllipse(QPointF(12, 12), 9, 9);
             p.drawEllipse(QPointF(12, 12), 4, 4);
             // The pointer starts on the inner circle's top at y 8 and stops at 4.5, short of the
             // outer ring at 3.
             p.drawLine(QPointF(12, 8), QPointF(12, 4.5));
         }},
        {QStringLiteral("doc.zipper"),
         [](QPainter& p) {
             page(p);
             // The teeth alternate between two columns that meet at x 11: even rows run from 9 to
             // 11, odd ones from 11 to 13. The last row lies at 6 + 3 × 2.5 = 13.5, just above the
             // slider, which starts at 15.
             for (int i = 0; i < 4; ++i)
                 p.drawLine(QPointF(i % 2 ? 11 : 9, 6 + i * 2.5), QPointF(i % 2 ? 13 : 11, 6 + i * 2.5));
             p.drawRoundedRect(QRectF(9.5, 15, 3, 3.5), 0.8, 0.8);
         }},
        {QStringLiteral("square.stack"),
         [](QPainter& p) {
             p.drawRoundedRect(QRectF(5, 9, 14, 12), 2.5, 2.5);
             p.drawLine(QPointF(7, 6), QPointF(17, 6));
             p.drawLine(QPointF(9, 3), QPointF(15, 3));
         }},
        {QStringLiteral("captions.bubble"),
         [](QPainter& p) {
             QPainterPath bubble = polyline({{5, 4}, {19, 4}, {21, 6}, {21, 15}, {19, 17}, {11, 17}, {6, 21},
                                             {7, 17}, {5, 17}, {3, 15}, {3, 6}});
             // Draws the remaining edge from (3, 6) back to (5, 4) and joins the corners there.
             bubble.closeSubpath();
             p.drawPath(bubble);
             p.drawLine(QPointF(7, 9), QPointF(17, 9));
             p.drawLine(QPointF(7, 12.5), QPointF(14, 12.5));
         }},
        // The settings page.
        {QStringLiteral("macwindow"),
         [](QPainter& p) {
             p.drawRoundedRect(QRectF(3, 5, 18, 14), 2.5, 2.5);
             p.drawLine(QPointF(3, 9), QPointF(21, 9));
         }},
        {QStringLiteral("pin"),
         [](QPainter& p) {
             p.drawPath(polyline({{9, 3}, {15, 3}, {14, 9}, {17, 13}, {7, 13}, {10, 9}, {9, 3}}));
             p.drawLine(QPointF(12, 13), QPointF(12, 21));
         }},
        {QStringLiteral("menubar.rectangle"),
         [](QPainter& p) {
             p.drawRoundedRect(QRectF(3, 5, 18, 14), 2.5, 2.5);
             // The filled bar starts half a unit inside the frame and ends at y 9.
             p.fillRect(QRectF(3.5, 5.5, 17, 3.5), p.pen().color());
         }},
        {QStringLiteral("power"),
         [](QPainter& p) {
             p.drawArc(QRectF(4.5, 5, 15, 15), 125 * 16, -250 * 16);
             p.drawLine(QPointF(12, 3), QPointF(12, 11));
         }},
        {QStringLiteral("cursorarrow.rays"),
         [](QPainter& p) {
             QPainterPath arrow = polyline({{10, 9}, {10, 21}, {13, 18}, {15.5, 22}, {17, 21}, {14.7, 17.2}, {18.5, 17}});
             arrow.closeSubpath();
             p.drawPath(arrow);
             p.drawLine(QPointF(10, 2.5), QPointF(10, 5.5));
             p.drawLine(QPointF(3, 9), QPointF(6, 9));
             p.drawLine(QPointF(5, 4), QPointF(7, 6));
             p.drawLine(QPointF(15, 4), QPointF(13, 6));
         }},
        {QStringLiteral("bell"),
         [](QPainter& p) {
             QPainterPath bell = polyline({{5, 17}, {7, 14}, {7, 10}});
             // The arc starts at the left end of its box, (7, 10), where the polyline stopped, and
             // goes clockwise over the top to (17, 10). If the box moved alone, arcTo would add a
             // straight line to reach it. Unlike drawArc, arcTo takes whole degrees.
             bell.arcTo(QRectF(7, 4, 10, 12), 180, -180);
             bell.lineTo(17, 14);
             bell.lineTo(19, 17);
             bell.closeSubpath();
             p.drawPath(bell);
             // The lower half of a small ellipse, from 180 degrees through the bottom to 360,
             // forms the clapper.
             p.drawArc(QRectF(10, 17.5, 4, 3.5), 180 * 16, 180 * 16);
         }},
        {QStringLiteral("contextualmenu.and.cursorarrow"),
         [](QPainter& p) {
             p.drawRoundedRect(QRectF(3, 3, 13, 13), 2, 2);
             p.drawLine(QPointF(6, 7), QPointF(13, 7));
             p.drawLine(QPointF(6, 10.5), QPointF(11, 10.5));
             QPainterPath arrow = polyline({{14, 13}, {14, 22}, {16.5, 19.5}, {18.5, 22.5}, {19.8, 21.8}, {18, 18.8}, {21, 18.6}});
             arrow.closeSubpath();
             p.drawPath(arrow);
         }},
        {QStringLiteral("envelope"),
         [](QPainter& p) {
             p.drawRoundedRect(QRectF(3, 6, 18, 13), 2, 2);
             p.drawPath(polyline({{3.5, 7}, {12, 13.5}, {20.5, 7}}));
         }},
        {QStringLiteral("stethoscope"),
         [](QPainter& p) {
             QPainterPath tube = polyline({{6, 3}, {5, 3}, {5, 9}});
             // Continues from (5, 9) anticlockwise through the bottom at (9, 13) to (13, 9), which
             // makes the U between the two upright tubes.
             tube.arcTo(QRectF(5, 5, 8, 8), 180, 180);
             tube.lineTo(13, 3);
             tube.lineTo(12, 3);
             p.drawPath(tube);
             QPainterPath lead;
             // Starts at the lowest point of the U and ends at (18, 14), where it touches the
             // circle of radius 2 around (18, 12).
             lead.moveTo(9, 13);
             lead.cubicTo(9, 21, 18, 21, 18, 14);
             p.drawPath(lead);
             p.drawEllipse(QPointF(18, 12), 2, 2);
         }},
        {QStringLiteral("arrow.counterclockwise"),
         [](QPainter& p) {
             // From 100 degrees anticlockwise through 280 to 380, which is 20, so an 80 degree gap
             // stays open at the upper right.
             p.drawArc(QRectF(4, 4, 16, 16), 100 * 16, 280 * 16);
             p.drawPath(polyline({{6.5, 2.5}, {10.5, 4.5}, {8, 8.2}}));
         }},
        {QStringLiteral("heart.fill"),
         [](QPainter& p) {
             QPainterPath heart;
             // Starts at the bottom tip, goes up the left side to the notch at (12, 7.5) and comes
             // back down the right. The control points mirror each other about x 12, for example
             // 2.5 and 21.5. The outlined heart has its own copy of these numbers, so a change of
             // shape has to be made in both.
             heart.moveTo(12, 20);
             heart.cubicTo(4, 14, 2.5, 10, 4, 7);
             heart.cubicTo(6, 3.5, 10.5, 4, 12, 7.5);
             heart.cubicTo(13.5, 4, 18, 3.5, 20, 7);
             heart.cubicTo(21.5, 10, 20, 14, 12, 20);
             p.fillPath(heart, p.pen().color());
         }},
        {QStringLiteral("circle.dashed"),
         [](QPainter& p) {
             // Each step of 45 degrees holds a dash of 25 and a gap of 20. The first dash runs
             // from 10 to 35 degrees, the last from 325 to 350.
             for (int i = 0; i < 8; ++i)
                 p.drawArc(QRectF(3.5, 3.5, 17, 17), (i * 45 + 10) * 16, 25 * 16);
         }},
        {QStringLiteral("xmark.circle"),
         [](QPainter& p) {
             p.drawEllipse(QPointF(12, 12), 9, 9);
             p.drawLine(QPointF(9, 9), QPointF(15, 15));
             p.drawLine(QPointF(15, 9), QPointF(9, 15));
         }},
        {QStringLiteral("doc.badge.plus"),
         [](QPainter& p) {
             // The outline is left open at the lower right, from (18, 12) round to (13, 21), to
             // make room for the plus centred on (18, 18).
             p.drawPath(polyline({{13, 21}, {5, 21}, {5, 3}, {13, 3}, {18, 8}, {18, 12}}));
             p.drawLine(QPointF(18, 15), QPointF(18, 21));
             p.drawLine(QPointF(15, 18), QPointF(21, 18));
         }},
        {QStringLiteral("arrow.triangle.swap"),
         [](QPainter& p) {
             p.drawPath(polyline({{4, 8}, {19, 8}}));
             p.drawPath(polyline({{15, 4}, {19, 8}, {15, 12}}));
             p.drawPath(polyline({{20, 16}, {5, 16}}));
             p.drawPath(polyline({{9, 12}, {5, 16}, {9, 20}}));
         }},
        {QStringLiteral("eye"),
         [](QPainter& p) {
             QPainterPath lid;
             lid.moveTo(2.5, 12);
             // A quadratic curve goes only half way towards its control point here: with the
             // control at y 2 the lid peaks at y 7. The lower lid mirrors it and reaches 17, which
             // leaves room for the circle from 9 to 15.
             lid.quadTo(12, 2, 21.5, 12);
             lid.quadTo(12, 22, 2.5, 12);
             p.drawPath(lid);
             p.drawEllipse(QPointF(12, 12), 3, 3);
         }},
        {QStringLiteral("pencil"),
         [](QPainter& p) {
             p.drawPath(polyline({{4, 20}, {5, 15}, {16, 4}, {20, 8}, {9, 19}, {4, 20}}));
             p.drawLine(QPointF(13.5, 6.5), QPointF(17.5, 10.5));
         }},
        {QStringLiteral("slider.horizontal.3"),
         [](QPainter& p) {
             for (const qreal y : {6.0, 12.0, 18.0})
                 p.drawLine(QPointF(3, y), QPointF(21, y));
             // From here on ellipses are filled, so the knobs cover the lines they sit on. The
             // lines come first for that reason.
             p.setBrush(p.pen().color());
             p.drawEllipse(QPointF(8, 6), 2, 2);
             p.drawEllipse(QPointF(16, 12), 2, 2);
             p.drawEllipse(QPointF(10, 18), 2, 2);
         }},
        {QStringLiteral("heart"),
         [](QPainter& p) {
             QPainterPath heart;
             heart.moveTo(12, 20);
             heart.cubicTo(4, 14, 2.5, 10, 4, 7);
             heart.cubicTo(6, 3.5, 10.5, 4, 12, 7.5);
             heart.cubicTo(13.5, 4, 18, 3.5, 20, 7);
             heart.cubicTo(21.5, 10, 20, 14, 12, 20);
             p.drawPath(heart);
         }},
        {QStringLiteral("chevron.left.forwardslash.chevron.right"),
         [](QPainter& p) {
             p.drawPath(polyline({{7, 7}, {2.5, 12}, {7, 17}}));
             p.drawPath(polyline({{17, 7}, {21.5, 12}, {17, 17}}));
             // The slash leans evenly about the centre: its middle is (12, 12), half way between
             // the two brackets.
             p.drawLine(QPointF(13.5, 5), QPointF(10.5, 19));
         }},
    };
    return table;
}

} // namespace

// px is the side in logical pixels, and anything below 1 counts as 1, so the pixmap is never
// empty. With px 16 on a screen of ratio 1.5 the image gets 24 real pixels a side, while the
// stroke is 1.8 × 16 / 24 = 1.2 logical pixels wide.
QPixmap pixmap(const QString& name, const QColor& colour, int px) {
    px = std::max(1, px);
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    // Rounded up, so a fractional ratio never cuts off the last row or column: 13 × 1.25 = 16.25
    // becomes 17.
    QPixmap result(static_cast<int>(std::ceil(px * ratio)), static_cast<int>(std::ceil(px * ratio)));
    // Has to come before the painter is made, so that the painter works in logical pixels and the
    // scale below need not include the ratio.
    result.setDevicePixelRatio(ratio);
    // A new pixmap's contents are undefined until it is filled, and the transparent ground lets
    // the symbol sit on any background.
    result.fill(Qt::transparent);
    QPainter painter(&result);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(px / 24.0, px / 24.0);
    // Set after the scale, so the width of 1.8 is in grid units and grows with the symbol. The
    // round caps also turn drawPoint into a visible dot.
    QPen pen(colour, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    const auto& table = drawings();
    // A name that is not in the table, the empty one included, gets a rounded square, so the
    // caller still receives an image of the asked size.
    if (const auto found = table.find(name); found != table.end())
        found->second(painter);
    else
        painter.drawRoundedRect(QRectF(5, 5, 14, 14), 3, 3);
    return result;
}

// The icon is made from this single rendering, so its colour is fixed: when the colour has to
// change, ask for a new icon. Pass the size at which it will be shown.
QIcon icon(const QString& name, const QColor& colour, int px) {
    return QIcon(pixmap(name, colour, px));
}

} // namespace Kilnhouse::Symbols
