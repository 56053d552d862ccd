// The tab manager's graph tabs.
#include "lumivorex/tab_deck/TabManager.h"

#include "lumivorex/plot_view/GraphTab.h"
#include "lumivorex/sheet_view/WSTab.h"

#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/worksheet/Worksheet.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

using namespace lumivorexcore;

// Draws from the sheet's current frame and opens the result as a tab of its own. Without a view it
// does nothing, and a missing worksheet manager, worksheet or frame ends in the same error notice.
void TabManager::create_plot_view(WSTab* parent_sheet_view)
{
    if (!parent_sheet_view)
        return;
    // The id is taken before the checks below, so an attempt that ends there uses one up: ids are
    // unique but may have gaps.
    ++last_tab_id;
    if (_tab_limit_reached())
        return;
    // The frame is immutable: the tab draws from this snapshot whatever
    // steps the worksheet takes meanwhile.
    const WorksheetPtr ws = parent_sheet_view->wsm ? parent_sheet_view->wsm->ws() : nullptr;
    const DataFramePtr df = ws ? ws->df() : nullptr;
    if (!df) {
        notice_box->error(QStringLiteral("The worksheet holds no data to draw"));
        return;
    }
    const QString sheet_name = parent_sheet_view->tab_name();
    std::unique_ptr<GraphTab> tab = Tab::create<GraphTab>(
        last_tab_id, _get_session_unique_tab_name(sheet_name + QStringLiteral(" graph")), bench_state, df,
        sheet_name, df->columns(), df->dtypes(), parent_sheet_view->get_selected_columns(false));
    if (tab->open()) {
        add_tab(std::move(tab));
        return;
    }
    // A tab that did not open was not added to the deck, so it is disposed of here, with its
    // ownership handed to destroy_later.
    tab->delete_();
    Tab::destroy_later(std::move(tab));
}
