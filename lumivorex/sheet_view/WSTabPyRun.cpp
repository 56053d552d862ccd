// The worksheet tab's local runs of steps that call the user's Python code:
// the strip with its Stop under the grid and the busy cursor.
#include "lumivorex/sheet_view/WSTab.h"

#include "lumivorex/sheet_view_ui/PyStepRunStatus.h"
#include "lumivorex/sheet_view_ui/WSTabUI.h"

#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/Worksheet.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>

using namespace lumivorexcore;

PyStepRunStatus* WSTab::py_step_run_status()
{
    if (!_py_step_run_status && ui && ui->vbox_layout && ui->parent_page) {
        _py_step_run_status = new PyStepRunStatus(ui->parent_page);
        ui->vbox_layout->addWidget(_py_step_run_status);
    }
    return _py_step_run_status;
}

WSTab::PyRunBefore WSTab::_py_run_before(bool is_undo_redo) const
{
    PyRunBefore before;
    before.changed = changed;
    if (!is_undo_redo)
        before.undo_step_list = undo_step_list;
    if (const WorksheetPtr ws = wsm ? wsm->ws() : nullptr) {
        before.step_list = ws->step_list();
        before.df = ws->df();
    }
    return before;
}

void WSTab::_start_py_step_run(const StepList& step_list, bool reset_steps, PyRunBefore before)
{
    const bool runs_python =
        std::any_of(step_list.begin(), step_list.end(), [](const StepPtr& s) { return s && s->runs_python(); });
    if (!runs_python)
        return;
    PyStepRunStatus* strip = py_step_run_status();
    if (!strip)
        return;
    // The step thread ends the call into the Python worker, and with it the
    // worker, as soon as it is asked to stop. A list the node runs as well
    // is not stopped here alone: the node would keep the step.
    QPointer<StepThread> job = step_thread;
    std::function<void()> stop;
    if (!wsm->node())
        stop = [job]() {
            if (job)
                job->requestInterruption();
        };
    strip->start(step_run_title(step_list, reset_steps), std::move(stop));
    if (ui->table_view)
        ui->table_view->setCursor(Qt::BusyCursor);
    _py_run_before_run = std::move(before);
}

bool WSTab::_end_py_step_run()
{
    if (!_py_step_run_status || !_py_step_run_status->running())
        return false;
    const bool stopped = _py_step_run_status->stop_requested();
    _py_step_run_status->finish();
    if (ui && ui->table_view)
        ui->table_view->unsetCursor();
    std::optional<PyRunBefore> before;
    before.swap(_py_run_before_run);
    const WorksheetPtr ws = wsm ? wsm->ws() : nullptr;
    if (stopped && before && ws && ws->df() == before->df && ws->step_list() == before->step_list) {
        changed = before->changed;
        if (before->undo_step_list)
            undo_step_list = *before->undo_step_list;
        _mark_data_tab_name_changed();
    }
    return stopped;
}
