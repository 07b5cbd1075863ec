#pragma once

#include <QIcon>
#include <QString>

#include <cstdint>

class QAction;
class QMenu;

// What the lite menu and the tray menu share: headers that keep their place among the items, tags
// read back by the checks, key letters for the tray's report and the symbols beside the titles.
namespace Kilnhouse::MenuKit {

// The dynamic properties: an item's tag (a format position, a size, a fixed role) and the letter of
// its Ctrl shortcut as the tray report names it.
inline constexpr char tagProperty[] = "kilnTag";
inline constexpr char keyProperty[] = "kilnKey";
inline constexpr char headerProperty[] = "kilnHeader";

// Menus read "&" as the mark of an item's key letter: every file, format or user text goes in escaped,
// and `shown` gives an item's text back as the menu draws it.
QString escaped(const QString& text);
QString shown(const QString& menuText);

// A disabled bold item: a header that counts as one item wherever a style draws it.
QAction* addHeader(QMenu& menu, const QString& title);
bool isHeader(const QAction* action);

void setTag(QAction* action, std::int64_t tag);
// 0 when the item has none.
std::int64_t tag(const QAction* action);
// The first top-level item with the tag; null when there is none.
QAction* findTag(const QMenu& menu, std::int64_t tag);
// The position of the item among the menu's top-level items; -1 when it is not there.
int indexOf(const QMenu& menu, const QAction* action);

// A Ctrl shortcut shown beside the item, remembered as its key letter.
void setKey(QAction* action, const QString& key);
QString key(const QAction* action);

// Progress 0 to 1 as a whole percentage, halves rounded away from zero.
std::int64_t percent(double progress);

// The named symbol in the menu's text colour.
QIcon symbol(const QString& name);

} // namespace Kilnhouse::MenuKit
