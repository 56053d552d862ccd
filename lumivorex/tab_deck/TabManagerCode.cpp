// The tab manager's code tabs: opening one for a worksheet, applying its code
// and the question before one holding code closes.
#include "lumivorex/tab_deck/TabManager.h"

#include "lumivorex/common_widgets/LVXCodeTextEdit.h"
#include "lumivorex/notice_box/MsgBox.h"
#include "lumivorex/script_view/CodeTab.h"
#include "lumivorex/sheet_view/WSTab.h"

#include "lumivorexcore/log/LogManager.h"

#include <QTabWidget>

#include <stdexcept>

void TabManager::create_script_view(WSTab* parent_sheet_view)
{
    if (!parent_sheet_view)
        return;
    ++last_tab_id;
    std::unique_ptr<CodeTab> tab = Tab::create<CodeTab>(
        last_tab_id, _get_session_unique_tab_name(parent_sheet_view->tab_name() + QStringLiteral("_code")),
        bench_state, parent_sheet_view);
    if (tab->open()) {
        QWidget* page = tab->tab_widget.data();
        add_tab(std::move(tab));
        tab_holder()->setCurrentWidget(page);
        return;
    }
    tab->delete_();
    Tab::destroy_later(std::move(tab));
}

void TabManager::_on_apply_code(int sheet_view_id, int script_view_id, const QString& custom_code)
{
    // The code tab outlives its worksheet: the user is told, as a slip of
    // theirs, and the code stays in its tab.
    auto* sheet = dynamic_cast<WSTab*>(get_tab(sheet_view_id));
    if (!sheet || sheet->is_deleted()) {
        logger.debug(QStringLiteral("Could not find sheet_view_id: ") + QString::number(sheet_view_id));
        notice_box->error(QStringLiteral("The code was not applied: its worksheet is closed."), QString(), QString(),
                          true);
        return;
    }
    // A step list still running would lose track of a second one.
    if (!sheet->_ws_ready_check())
        return;
    sheet->apply_custom_code(custom_code);
    _display_tab(sheet);
    Tab* script = get_tab(script_view_id);
    if (!script) {
        logger.debug(QStringLiteral("Could not find script_view_id: ") + QString::number(script_view_id));
        return;
    }
    remove_tab(script);
}

bool TabManager::_confirm_close_code_tab(Tab* tab) const
{
    const auto* code_tab = dynamic_cast<const CodeTab*>(tab);
    if (!code_tab || !code_tab->code_text_edit || code_tab->code_text_edit->toPlainText().isEmpty())
        return true;
    const std::optional<QMessageBox::StandardButton> answer = code_tab->notice_box->question(
        QStringLiteral("Your code is not applied to the worksheet.\nDo you want to close it?"), QString(),
        QStringLiteral("Not Applied"), QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    return answer == QMessageBox::Yes;
}
