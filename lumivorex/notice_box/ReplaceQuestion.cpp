/*
 * Asks one three-way question by relabelling Qt's Yes, Save and No buttons, then maps the clicked
 * button back to a ReplaceAnswer.
 */
#include "lumivorex/notice_box/ReplaceQuestion.h"

#include "lumivorex/notice_box/NoticeSeam.h"

#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>

ReplaceAnswer ask_replace(QWidget* parent, const QString& place, const QString& path, const QString& incoming,
                          bool* for_all)
{
    // The three-string arg() fills its markers in one pass, so a path that itself contains %1 or
    // %3 is left intact.
    QMessageBox box(QMessageBox::Question, QStringLiteral("File already there"),
                    QStringLiteral("%1 already holds\n%2\n\nReplace it with %3, keep both (the new one gets a new "
                                   "name), or skip it?")
                        .arg(place, path, incoming),
                    QMessageBox::Yes | QMessageBox::Save | QMessageBox::No, parent);
    box.button(QMessageBox::Yes)->setText(QStringLiteral("Replace"));
    box.button(QMessageBox::Save)->setText(QStringLiteral("Keep Both"));
    box.button(QMessageBox::No)->setText(QStringLiteral("Skip"));
    box.setDefaultButton(QMessageBox::Save);
    box.setEscapeButton(QMessageBox::No);
    QCheckBox* same_for_all = nullptr;
    if (for_all) {
        same_for_all = new QCheckBox(QStringLiteral("Do the same for the other files already there"));
        // The box takes ownership, so the pointer can still be read after exec_box, until the box
        // goes out of scope.
        box.setCheckBox(same_for_all);
    }
    NoticeSeam::exec_box(box, NoticeKind::Question);
    if (for_all)
        *for_all = same_for_all->isChecked();
    // Anything but Replace or Keep Both ends as SKIP, the answer that writes nothing.
    const QMessageBox::StandardButton clicked = box.standardButton(box.clickedButton());
    return clicked == QMessageBox::Yes    ? ReplaceAnswer::REPLACE
           : clicked == QMessageBox::Save ? ReplaceAnswer::KEEP_BOTH
                                          : ReplaceAnswer::SKIP;
}
