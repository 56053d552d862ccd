/*
 * Gives derived dialogs their shared tools and sends the class's result pop-ups through one
 * MsgBox. popup_op_result unpacks an engine result, popup_success and popup_error fix the success
 * flag, and all three end in popup_result, which hands the texts to MsgBox::show_result. Showing
 * the dialog, the dark-mode fix and the font adjuster work apart from that path.
 */
#include "lumivorex/common_widgets/LVXDialog.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/icon_store/IconManager.h"
#include "lumivorex/notice_box/ScreenRoom.h"
#include "lumivorex/notice_box/TitleRoom.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/result/Err.h"

#include <QComboBox>
#include <QFont>

using namespace lumivorexcore;

// The member `parent` hides QObject::parent(), so derived code cannot call parent() unqualified;
// parentWidget() still works.
LVXDialog::LVXDialog(QWidget* parent_, AppState* bench_state_)
    : QDialog(parent_), parent(parent_), logger(log_manager_glbl().get_logger()), bench_state(bench_state_)
{
    notice_box = std::make_unique<MsgBox>(this);
    icons = &icons_glbl;
}

LVXDialog::~LVXDialog() = default;

void LVXDialog::_create_widgets() {}

void LVXDialog::showEvent(QShowEvent* event)
{
    // TitleRoom comes first so that ScreenRoom, run last, sees the dialog at the width its title
    // needs. Both run at each show, not just the first.
    TitleRoom::keep(this);
    QDialog::showEvent(event);
    ScreenRoom::keep(this);
}

void LVXDialog::fix_dark_mode(QComboBox* combo_widget)
{
    try {
        // Both throws end in the catch below, so a missing state or combo box costs only the
        // colour. In light mode a null combo box is not even looked at.
        if (!bench_state)
            throw LVXException(QStringLiteral("The dialog has no application state"));
        if (bench_state->is_dark_mode) {
            if (!combo_widget)
                throw LVXException(QStringLiteral("No combo box given"));
            combo_widget->setStyleSheet(QStringLiteral("color: white;"));
        }
    } catch (...) {
        if (CoreDef::DEBUG)
            logger.error(QStringLiteral("Could not change stylesheet for dark mode"), true);
    }
}

void LVXDialog::popup_result(bool success, const QString& msg, const QString& details, const QString& title,
                             const QString& intro_msg, bool user_error)
{
    // show_result takes intro_msg before msg, unlike this method. Both are strings, so swapping
    // them would still compile.
    notice_box->show_result(success, intro_msg, msg, details, title, user_error);
}

void LVXDialog::popup_success(const QString& msg, const QString& details, const QString& title,
                              const QString& intro_msg)
{
    popup_result(true, msg, details, title, intro_msg);
}

void LVXDialog::popup_error(const QString& msg, const QString& details, const QString& title,
                            const QString& intro_msg, bool user_error)
{
    popup_result(false, msg, details, title, intro_msg, user_error);
}

void LVXDialog::popup_op_result(const std::optional<OPResult>& op_result, const QString& intro_msg)
{
    if (!op_result)
        return;
    const QString details = op_result->details.value_or(QString());
    if (intro_msg.isEmpty() && op_result->msg.isEmpty() && details.isEmpty())
        return;
    // A user's mistake (a typo, a wrong file) is never shown as a system error.
    popup_result(!op_result->error, op_result->msg, details, QString(), intro_msg, op_result->is_user_error);
}

void LVXDialog::change_font_size(QWidget* widget, std::optional<int> increment_size,
                                 std::optional<int> decrement_size, std::optional<bool> is_bold,
                                 std::optional<QString> family, std::optional<int> weight,
                                 std::optional<bool> is_italic)
{
    QFont font = widget->font();
    if (is_italic)
        font.setItalic(*is_italic);
    if (weight)
        font.setWeight(*weight);
    if (family)
        font.setFamily(*family);
    // setBold overwrites the weight: weight 63 with is_bold false ends at the normal weight.
    if (is_bold)
        font.setBold(*is_bold);
    // A font sized in pixels has no point size; its pixel size is adjusted instead.
    const auto add = [&font](int delta) {
        if (font.pointSize() > 0)
            font.setPointSize(qMax(1, font.pointSize() + delta));
        else if (font.pixelSize() > 0)
            font.setPixelSize(qMax(1, font.pixelSize() + delta));
    };
    // The increment goes first and each step is clamped to 1 by itself: 5 points with increment 2
    // and decrement 10 give 7, then 1. The reverse order would give 1, then 3.
    if (increment_size)
        add(*increment_size);
    if (decrement_size)
        add(-*decrement_size);
    widget->setFont(font);
}
