/*
 * Holds the light or dark scheme in use and answers colour, font and motion queries from it.
 * apply() stores the scheme in a file-wide variable before it builds the palette, because
 * colours() picks its table by that variable. The colour functions read the same table at the
 * moment of the call, so a QColor a caller kept from before a switch stays in the old scheme.
 * desktopScheme() and reduceMotion() ask the desktop over D-Bus and block for up to 300 ms,
 * falling back to a fixed answer when no usable reply comes.
 */
#include "Kilnhouse/Kit/Theme.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFontDatabase>
#include <QPalette>
#include <QStyleFactory>

#include <cmath>

namespace Kilnhouse::Theme {

namespace {

Scheme active = Scheme::light;

struct Colours {
    QColor window, text, accent, red, green, orange, pink;
};

const Colours& colours() {
    // Both tables are built once, on first use, and live until exit, so the returned reference
    // stays valid across scheme changes. The values follow the field order of Colours: window,
    // text, accent, red, green, orange, pink.
    static const Colours light{QColor(0xF4, 0xF4, 0xF6), QColor(0x1D, 0x1D, 0x1F), QColor(0x0A, 0x7A, 0xF0),
                               QColor(0xE0, 0x35, 0x2B), QColor(0x2E, 0xA0, 0x43), QColor(0xE8, 0x86, 0x0C),
                               QColor(0xE0, 0x3E, 0x7A)};
    static const Colours dark{QColor(0x26, 0x26, 0x29), QColor(0xF2, 0xF2, 0xF5), QColor(0x2F, 0x8E, 0xFF),
                              QColor(0xFF, 0x5A, 0x50), QColor(0x3C, 0xC8, 0x5A), QColor(0xFF, 0x9F, 0x2E),
                              QColor(0xFF, 0x5C, 0x95)};
    return active == Scheme::dark ? dark : light;
}

QColor withAlpha(QColor colour, qreal opacity) {
    // The opacity is clamped because QColor takes alpha only from 0 to 1; 1.4 gives an opaque
    // colour and -0.2 a fully clear one.
    colour.setAlphaF(static_cast<float>(std::clamp(opacity, 0.0, 1.0)));
    return colour;
}

} // namespace

void apply(Scheme scheme) {
    // Must come first: colours() below reads it.
    active = scheme;
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion")))
        QApplication::setStyle(fusion);
    const Colours& c = colours();
    QPalette palette;
    // Input fields stand out from the window in both schemes: white on light grey, or the dark
    // window colour with its brightness divided by 1.15.
    const QColor base = scheme == Scheme::dark ? c.window.darker(115) : QColor(Qt::white);
    palette.setColor(QPalette::Window, c.window);
    palette.setColor(QPalette::WindowText, c.text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, c.window);
    palette.setColor(QPalette::Text, c.text);
    palette.setColor(QPalette::Button, c.window);
    palette.setColor(QPalette::ButtonText, c.text);
    palette.setColor(QPalette::Highlight, c.accent);
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::ToolTipBase, base);
    palette.setColor(QPalette::ToolTipText, c.text);
    palette.setColor(QPalette::PlaceholderText, withAlpha(c.text, 0.45));
    palette.setColor(QPalette::Link, c.accent);
    // Set after the general roles, which cover the disabled group as well; the other order would
    // overwrite these fainter texts.
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, withAlpha(c.text, 0.35));
    QApplication::setPalette(palette);
}

Scheme current() {
    return active;
}

Scheme desktopScheme() {
    // 1 means the user prefers dark; 0 (no preference) and 2 (light) read as light.
    QDBusMessage request = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("Read"));
    request << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
    // The 300 ms limit bounds how long a silent portal can hold up the caller; a timeout arrives
    // as an error message and reads as light.
    const QDBusMessage reply = QDBusConnection::sessionBus().call(request, QDBus::Block, 300);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return Scheme::light;
    QVariant value = reply.arguments().front();
    // The answer is a variant, sometimes nested once more.
    while (value.canConvert<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    // A value that isn't a number converts to 0 and so also reads as light.
    return value.toUInt() == 1 ? Scheme::dark : Scheme::light;
}

QColor primary(qreal opacity) {
    return withAlpha(colours().text, opacity);
}
QColor secondary() {
    return primary(0.55);
}
QColor tertiary() {
    return primary(0.30);
}
QColor quaternary() {
    return primary(0.18);
}
QColor accent(qreal opacity) {
    return withAlpha(colours().accent, opacity);
}
QColor windowBackground() {
    return colours().window;
}
QColor red() {
    return colours().red;
}
QColor green() {
    return colours().green;
}
QColor orange() {
    return colours().orange;
}
QColor pink() {
    return colours().pink;
}

bool reduceMotion() {
    const QByteArray forced = qgetenv("CALYXA_REDUCE_MOTION");
    // Read on each call, ahead of the desktop's setting. Only the exact text "0" turns reduction
    // off; "1" but also "false" turns it on.
    if (!forced.isEmpty())
        return forced != "0";
    // GNOME's switch, read through the settings portal when one runs.
    static const bool desktop = [] {
        QDBusMessage request = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
            QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("Read"));
        request << QStringLiteral("org.gnome.desktop.interface") << QStringLiteral("enable-animations");
        const QDBusMessage reply = QDBusConnection::sessionBus().call(request, QDBus::Block, 300);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return false;
        QVariant value = reply.arguments().front();
        while (value.canConvert<QDBusVariant>())
            value = value.value<QDBusVariant>().variant();
        // The switch says whether animations are enabled, so its answer is inverted: false means
        // reduce. The static keeps the first answer, so the bus is asked at most once and a later
        // change on the desktop isn't seen by this process.
        return value.typeId() == QMetaType::Bool && !value.toBool();
    }();
    return desktop;
}

QFont font(qreal pixelSize, QFont::Weight weight) {
    QFont result = QApplication::font();
    // QFont needs a whole pixel size above zero: 12.6 becomes 13, and 0.3 rounds to 0 and is
    // raised to 1.
    result.setPixelSize(std::max(1, static_cast<int>(std::lround(pixelSize))));
    result.setWeight(weight);
    return result;
}

QFont monospaced(qreal pixelSize, QFont::Weight weight) {
    QFont result = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    result.setPixelSize(std::max(1, static_cast<int>(std::lround(pixelSize))));
    result.setWeight(weight);
    return result;
}

} // namespace Kilnhouse::Theme
