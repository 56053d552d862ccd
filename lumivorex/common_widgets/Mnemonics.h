#pragma once
#include <QList>

class QAction;
class QMenuBar;

// Keyboard mnemonics ("&File") for menus. Each entry of a row of siblings
// gets the first free letter of its text, word starts first; an entry whose
// text already holds one keeps it and its letter is taken. The plain text is
// remembered, so a row can be given its letters again when its entries
// change (a tab's menus coming and going).
struct Mnemonics {
    Mnemonics() = delete;

    // The bar's menu titles, and the entries of every menu in it and of their sub-menus.
    static void give(QMenuBar* bar);
    static void give(const QList<QAction*>& siblings);
    // The text without its mnemonic marker.
    static QString plain_text(const QAction* action);
};
