/*
 * Helpers that build menu items and later read them back. Header, tag and key marks live as
 * dynamic properties on the QAction itself, so no separate table has to follow the menu's life.
 * Text goes through `escaped` on its way into a header and can be turned back with `shown`. The
 * property readers take a null action and give a neutral value, while the setters dereference
 * theirs.
 */
#include "Kilnhouse/Menus/MenuKit.h"

#include <QAction>
#include <QFont>
#include <QKeySequence>
#include <QMenu>
#include <QPalette>

#include <algorithm>
#include <cmath>

#include "Kilnhouse/Kit/Symbols.h"

namespace Kilnhouse::MenuKit {

QString escaped(const QString& text) {
    QString out = text;
    return out.replace(u'&', QStringLiteral("&&"));
}

// Walks the text once: "Save && &Quit" comes out as "Save & Quit", and a single ampersand at the
// very end is dropped.
QString shown(const QString& menuText) {
    QString out;
    out.reserve(menuText.size());
    for (qsizetype i = 0; i < menuText.size(); ++i) {
        if (menuText[i] != u'&') {
            out += menuText[i];
            continue;
        }
        // "&&" is one ampersand; a lone one marks the next letter and isn't drawn.
        if (i + 1 < menuText.size() && menuText[i + 1] == u'&')
            out += menuText[++i];
    }
    return out;
}

QAction* addHeader(QMenu& menu, const QString& title) {
    QAction* header = menu.addAction(escaped(title));
    header->setEnabled(false);
    QFont font = header->font();
    font.setBold(true);
    header->setFont(font);
    header->setProperty(headerProperty, true);
    return header;
}

bool isHeader(const QAction* action) {
    return action && action->property(headerProperty).toBool();
}

void setTag(QAction* action, std::int64_t tag) {
    action->setProperty(tagProperty, QVariant::fromValue<qint64>(tag));
}

std::int64_t tag(const QAction* action) {
    return action ? action->property(tagProperty).toLongLong() : 0;
}

QAction* findTag(const QMenu& menu, std::int64_t wanted) {
    // The validity test comes first because `tag` also gives 0 for an untagged item, so a search
    // for 0 would otherwise stop there.
    for (QAction* action : menu.actions())
        if (action->property(tagProperty).isValid() && tag(action) == wanted)
            return action;
    return nullptr;
}

int indexOf(const QMenu& menu, const QAction* action) {
    return static_cast<int>(menu.actions().indexOf(const_cast<QAction*>(action)));
}

void setKey(QAction* action, const QString& key) {
    action->setProperty(keyProperty, key);
    action->setShortcut(QKeySequence(QStringLiteral("Ctrl+") + key.toUpper()));
}

QString key(const QAction* action) {
    return action ? action->property(keyProperty).toString() : QString();
}

std::int64_t percent(double progress) {
    // NaN passes through std::clamp unchanged and has no defined rounding, so non-finite progress
    // counts as 0, infinity included.
    if (!std::isfinite(progress))
        return 0;
    // 0.125 becomes 12.5 and rounds to 13; 1.7 is held at 1 and gives 100.
    return std::lround(std::clamp(progress, 0.0, 1.0) * 100.0);
}

QIcon symbol(const QString& name) {
    return Symbols::icon(name, QPalette().color(QPalette::WindowText), 16);
}

} // namespace Kilnhouse::MenuKit
