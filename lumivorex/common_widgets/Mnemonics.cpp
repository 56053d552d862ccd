#include "lumivorex/common_widgets/Mnemonics.h"

#include <QAction>
#include <QHash>
#include <QVector>
#include <QMenu>
#include <QMenuBar>
#include <QSet>
#include <QVariant>

namespace {

const char* const PLAIN_TEXT = "lvx_plain_text";
const char* const GIVEN_TEXT = "lvx_given_text";

// True when the action's text is still the one given here; a text set since
// then drops what was remembered.
bool holds_given_text(QAction* action)
{
    if (!action->property(PLAIN_TEXT).isValid())
        return false;
    if (action->property(GIVEN_TEXT).toString() == action->text())
        return true;
    action->setProperty(PLAIN_TEXT, QVariant());
    action->setProperty(GIVEN_TEXT, QVariant());
    return false;
}

// The letter after a single '&', or a null character.
QChar marked_letter(const QString& text)
{
    for (int i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != QLatin1Char('&'))
            continue;
        if (text[i + 1] == QLatin1Char('&')) {
            ++i;
            continue;
        }
        return text[i + 1].toLower();
    }
    return QChar();
}

// The positions a mnemonic may take in `text`, word starts first.
QVector<int> candidates(const QString& text)
{
    QVector<int> starts, others;
    for (int i = 0; i < text.size(); ++i) {
        if (!text[i].isLetterOrNumber())
            continue;
        (i == 0 || !text[i - 1].isLetterOrNumber() ? starts : others).append(i);
    }
    return starts + others;
}

// Gives entry `entry` a letter, moving other entries to other letters of
// theirs where that frees one (an augmenting path of a bipartite matching).
bool place(int entry, const QVector<QString>& texts, const QVector<QVector<int>>& options,
           QHash<QChar, int>& holder, QVector<int>& position, QSet<QChar>& visited)
{
    for (int at : options[entry]) {
        const QChar letter = texts[entry][at].toLower();
        if (visited.contains(letter))
            continue;
        visited.insert(letter);
        const auto held = holder.constFind(letter);
        if (held == holder.constEnd() || (*held >= 0 && place(*held, texts, options, holder, position, visited))) {
            holder[letter] = entry;
            position[entry] = at;
            return true;
        }
    }
    return false;
}

} // namespace

QString Mnemonics::plain_text(const QAction* action)
{
    const QVariant plain = action->property(PLAIN_TEXT);
    if (plain.isValid() && action->property(GIVEN_TEXT).toString() == action->text())
        return plain.toString();
    QString text = action->text();
    for (int i = 0; i < text.size(); ++i) {
        if (text[i] == QLatin1Char('&'))
            text.remove(i, 1); // "&&" leaves one '&', skipped by the loop
    }
    return text;
}

void Mnemonics::give(const QList<QAction*>& siblings)
{
    // Letters set by hand are taken first; the rest go to the entries in
    // order, an earlier entry moving to another of its letters only when a
    // later one has no other way to get one.
    QHash<QChar, int> holder;
    QVector<QAction*> automatic;
    for (QAction* action : siblings) {
        if (action->isSeparator() || !action->isVisible())
            continue;
        if (holds_given_text(action)) {
            automatic.append(action);
            continue;
        }
        const QChar own = marked_letter(action->text());
        if (!own.isNull())
            holder.insert(own, -1);
        else
            automatic.append(action);
    }
    QVector<QString> texts;
    QVector<QVector<int>> options;
    for (QAction* action : automatic) {
        texts.append(plain_text(action));
        options.append(candidates(texts.back()));
    }
    QVector<int> position(automatic.size(), -1);
    for (int entry = 0; entry < automatic.size(); ++entry) {
        for (int at : options[entry]) { // the first free letter, when there is one
            const QChar letter = texts[entry][at].toLower();
            if (!holder.contains(letter)) {
                holder.insert(letter, entry);
                position[entry] = at;
                break;
            }
        }
    }
    for (int entry = 0; entry < automatic.size(); ++entry) {
        if (position[entry] < 0) {
            QSet<QChar> visited;
            place(entry, texts, options, holder, position, visited);
        }
    }
    for (int entry = 0; entry < automatic.size(); ++entry) {
        QAction* action = automatic[entry];
        const QString& plain = texts[entry];
        if (plain.isEmpty())
            continue;
        action->setProperty(PLAIN_TEXT, plain);
        QString escaped = plain;
        escaped.replace(QLatin1Char('&'), QStringLiteral("&&"));
        const int at = position[entry];
        if (at >= 0)
            escaped.insert(at + plain.left(at).count(QLatin1Char('&')), QLatin1Char('&'));
        action->setText(escaped);
        action->setProperty(GIVEN_TEXT, escaped);
    }
}

void Mnemonics::give(QMenuBar* bar)
{
    give(bar->actions());
    QList<QMenu*> menus;
    for (QAction* action : bar->actions()) {
        if (action->menu())
            menus.append(action->menu());
    }
    QSet<QMenu*> seen;
    while (!menus.isEmpty()) {
        QMenu* menu = menus.takeFirst();
        if (seen.contains(menu))
            continue;
        seen.insert(menu);
        give(menu->actions());
        for (QAction* action : menu->actions()) {
            if (action->menu())
                menus.append(action->menu());
        }
    }
}
