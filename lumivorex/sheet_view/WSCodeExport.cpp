// The worksheet's code export: the export dialog, the dependency flow of
// joined worksheets, the export job and the pages that show its results.
#include "lumivorex/sheet_view/WSTab.h"
#include "lumivorex/shared/AppDef.h"
#include "lumivorex/shared/NodeNotebook.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/dialog_pack/CodeExportDialog.h"
#include "lumivorex/fast_upload/CloudNodeQuickUpload.h"
#include "lumivorex/sheet_view/NodeOnlyCommand.h"
#include "lumivorex/notice_box/MsgBox.h"
#include "lumivorex/notice_box/ReplaceQuestion.h"
#include "lumivorex/signal_hub/SignalRegistry.h"
#include "lumivorex/ui/Ui_CodeExportDialog.h"

#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/codegen/CodeGenerator.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/tunnel/TCPTunnelManager.h"
#include "lumivorexcore/util/EnumText.h"
#include "lumivorexcore/util/OSHelper.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/Worksheet.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QDir>
#include <QSet>
#include <QUrl>

using namespace lumivorexcore;
using lumivorexcore::codegen::CodeGenerator;

namespace {

// The port of the workflow scheduler's web server on a node.
constexpr int AIRFLOW_NODE_PORT = 8080;

// The folder part of a node path, without a trailing separator.
QString folder_of(const QString& path)
{
    // Both "/a.py" and a bare "a.py" give an empty folder, since nothing stands before the first
    // separator.
    const int at = path.lastIndexOf(QLatin1Char('/'));
    return at < 0 ? QString() : path.left(at);
}

// True when `path` lies in `folder` or below it, compared by whole path
// components ("/n/lib2/b.py" is not inside "/n/lib").
bool is_inside(const QString& path, const QString& folder)
{
    return path.startsWith(folder + QLatin1Char('/'));
}

} // namespace

// Builds the flow text recursively, writing the joined worksheets before the one that joins them.
// If C joins A and B, and B joins D, the result is "[A, D >> B] >> C". A worksheet without joins
// gives just its own uuid. Joined worksheets are visited with `parent` false, which makes them
// subject to the export step check below.
QString WSTab::_generate_dag_flow(const AppState::WorksheetManagerList& wsm_list, const QString& ws_uuid, bool parent,
                                  int iter_count)
{
    // The count rises by one for each join followed downwards. Worksheets that join each other
    // would recurse without end, so a depth above 500 is taken for such a loop and ends the export
    // with an exception.
    if (iter_count > 500)
        throw LVXException(QStringLiteral("Infinite loop detected. Did you join worksheets recursively?"));
    std::shared_ptr<WorksheetManager> this_wsm;
    for (const auto& m : wsm_list)
        if (m && m->ws() && m->ws()->ws_uuid() == ws_uuid) {
            this_wsm = m;
            break;
        }
    // A worksheet that is not in the list has no manager to take code from. The empty result makes
    // the caller leave it out of the flow.
    if (!this_wsm)
        return {};
    const WorksheetPtr ws = this_wsm->ws();
    // A joined worksheet that does not export its data is left out together with everything it
    // joins, because the return comes before its own steps are read. The starting worksheet is
    // exempt through `parent`.
    if (!parent && !ws->export_data_step())
        return {};
    QString joins_flow;
    for (const StepPtr& step : ws->step_list()) {
        if (!step || step->step_type != StepType::JOIN || !step->step_params.contains(StepParam::RIGHT_WS_UUID))
            continue;
        // The right side of the join is named by its uuid, and its whole flow comes back as one
        // text.
        const QString child = _generate_dag_flow(wsm_list, step->step_params.value(StepParam::RIGHT_WS_UUID).to_text(),
                                                 false, iter_count + 1);
        if (child.isEmpty())
            continue;
        joins_flow = joins_flow.isEmpty() ? child : joins_flow + QStringLiteral(", ") + child;
    }
    // The test looks for a comma rather than counting joins, so a single child whose own flow
    // holds a list, such as "[X, Y] >> B", is bracketed once more.
    if (joins_flow.contains(QLatin1Char(',')))
        joins_flow = QLatin1Char('[') + joins_flow + QLatin1Char(']');
    return joins_flow.isEmpty() ? ws_uuid : joins_flow + QStringLiteral(" >> ") + ws_uuid;
}

// Turns the flow text into the list of worksheets to export and a readable version of the same
// flow. Since the text puts joined worksheets first, the list comes out in dependency order, with
// the starting worksheet last.
std::pair<AppState::WorksheetManagerList, QString>
WSTab::_get_final_dag_flow_details(const AppState::WorksheetManagerList& active_wsm_list,
                                   const QString& dag_flow_with_uuids)
{
    QString clean = dag_flow_with_uuids;
    // Brackets and spaces go and arrows become commas, so "[A, D >> B] >> C" is read as "A,D,B,C".
    // This relies on uuids holding none of those characters.
    clean.remove(QLatin1Char('[')).remove(QLatin1Char(']')).replace(QStringLiteral(">>"), QStringLiteral(","));
    clean.remove(QLatin1Char(' '));
    AppState::WorksheetManagerList list;
    QStringList uuids;
    for (const QString& piece : clean.split(QLatin1Char(','))) {
        const QString dag_uuid = piece.trimmed();
        for (const auto& m : active_wsm_list) {
            if (!m || !m->ws() || m->ws()->ws_uuid() != dag_uuid)
                continue;
            // A worksheet joined from two places stands twice in the flow but must be exported
            // once. The uuid is added together with its manager, so both lists keep the same
            // indexes for the renaming below.
            if (std::find(list.begin(), list.end(), m) == list.end()) {
                list.push_back(m);
                uuids << dag_uuid;
            }
        }
    }
    // Each worksheet under the name the export job gives its code.
    QString dag_flow = dag_flow_with_uuids;
    const QStringList names = ExportCodeThread::code_names(list);
    // Each replacement covers all occurrences of the uuid, so a worksheet that is joined twice is
    // renamed in both places. The loop needs code_names to return one name per list entry, in the
    // same order.
    for (int i = 0; i < uuids.size(); ++i)
        dag_flow.replace(uuids[i], names[i]);
    return {list, dag_flow};
}

// Picks one file per folder to open, along with a flag for the simple page. For "/n/a/x.py",
// "/n/a/y.py" and "/n/b/z.py" it gives "/n/b/z.py" with true and "/n/a/y.py" with false.
QList<QPair<QString, bool>> WSTab::_exported_code_pages(const QStringList& result_file_list)
{
    QList<QPair<QString, bool>> pages;
    QSet<QString> folders;
    // Walking backwards makes the last file listed for a folder the one that is opened; earlier
    // files of that folder are then skipped.
    for (int i = result_file_list.size() - 1; i >= 0; --i) {
        const QString& path = result_file_list[i];
        const QString folder = folder_of(path);
        if (folders.contains(folder))
            continue;
        folders.insert(folder);
        int count = 0;
        // The file itself is counted, as are files in subfolders, so a count of one means that the
        // folder holds nothing else from this export.
        for (const QString& other : result_file_list)
            if (is_inside(other, folder))
                ++count;
        pages << qMakePair(path, count <= 1);
    }
    return pages;
}

// The node is tested before the worker connection because the two cases need different offers.
// Both return false even when the user accepts, so the command does not resume by itself and has
// to be started again.
bool node_ready_for_node_only_command(WSTab& tab)
{
    if (!tab.node) {
        CloudNodeQuickUpload(tab.bench_state, tab.conn_conf, tab.wsm, tab.notice_box.get()).ask_for_cloud_node();
        return false;
    }
    if (!tab.wsm->webs_client()) {
        if (tab.notice_box->question(QStringLiteral("You need a cloud node in ready state for this operation.\n\n"
                                                    "Would you like to launch a new cloud node?"),
                                     QString(), QStringLiteral("Cloud node needed"),
                                     QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) == QMessageBox::Yes)
            tab.signals_()->on_create_new_node();
        return false;
    }
    return true;
}

// Collects the choices, works out which worksheets take part and starts the job on its own thread.
// _on_export_code_finished then takes over, either showing the result or asking about an export
// that is already there.
void WSTab::on_export_code()
{
    if (!_ws_ready_check())
        return;
    // The code is generated on the node: said before the dialog asks anything.
    if (!node_ready_for_node_only_command(*this))
        return;
    const QString code_name = wsm->get_code_friendly_ws_name();
    CodeExportDialog dialog(main_frame(), bench_state, tab_name(), code_name);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const QList<LVXEng> engines = dialog.engine_list();
    const QStringList templates = dialog.template_list();
    if (engines.isEmpty() || templates.isEmpty()) {
        popup_error(QStringLiteral("Please select at least one data platform and one code template to generate code."),
                    QString(), QStringLiteral("Error"));
        return;
    }
    QStringList engine_list;
    for (const LVXEng e : engines)
        engine_list << enum_name(e);
    const QString export_name = dialog.export_name(code_name);

    // By default this worksheet is exported alone and without a flow. Only the library and Airflow
    // templates bring in the worksheets it joins, since their code refers to the order of the
    // parts.
    AppState::WorksheetManagerList wsm_list{wsm};
    QString dag_flow;
    if (templates.contains(QStringLiteral("PYTHON_LIB")) || templates.contains(QStringLiteral("AIRFLOW"))) {
        const AppState::WorksheetManagerList all = bench_state->get_active_wsm_list();
        const QString with_uuids = _generate_dag_flow(all, wsm->ws()->ws_uuid());
        logger.debug(QStringLiteral("Generated dependency graph with uuids: ") + with_uuids);
        auto details = _get_final_dag_flow_details(all, with_uuids);
        // The list is empty when this worksheet is not among the active ones; the job then keeps
        // the single-worksheet default instead of exporting nothing.
        if (!details.first.empty()) {
            wsm_list = details.first;
            dag_flow = details.second;
        }
        logger.debug(QStringLiteral("Final dependency graph: ") + dag_flow);
    }
    // The dialog lives on the stack, so its check boxes are read here and passed as plain values;
    // the job must not look at the dialog later.
    auto* job = new ExportCodeThread(main_frame(), bench_state, wsm_list, engine_list, templates, export_name, dag_flow,
                                     dialog.ui->view_exported_code_check->isChecked(),
                                     dialog.ui->save_conn_to_file_check->isChecked(),
                                     dialog.ui->save_cloud_credentials_check->isChecked(),
                                     guarded_handler([this]() { _on_export_code_finished(); }),
                                     QStringLiteral("Code export completed"), QStringLiteral("Could not export code"));
    // Makes the first run look for an export of the same name. _export_code_again does not set it,
    // because by then the user has already answered the question.
    job->check_existing = true;
    _start_job(export_code_thread, job, QStringLiteral("Code export"));
}

void WSTab::_export_code_again(ExportCodeThread& done, const QString& export_name)
{
    // Everything is read from the finished job before _start_job receives the new one for the same
    // member. The name may itself be a reference into the finished job.
    auto* job = new ExportCodeThread(main_frame(), bench_state, done.wsm_list, done.engine_list, done.template_list,
                                     export_name, done.dag_flow, done.view_exported_code_after_complete,
                                     done.save_conn_in_files, done.save_cloud_credentials,
                                     guarded_handler([this]() { _on_export_code_finished(); }), done.success_msg,
                                     done.error_msg);
    _start_job(export_code_thread, job, QStringLiteral("Code export"));
}

void WSTab::_on_export_code_finished()
{
    // Comes before the early returns, so the tab becomes usable again whatever the outcome, and
    // before _export_code_again starts another job.
    _set_ready(true);
    ExportCodeThread* job = export_code_thread;
    if (!job)
        return;
    // A successful run that reports an existing folder has exported nothing yet. Each answer
    // therefore leaves through the return below, without opening pages or announcing completion; a
    // repeated run reports its own end.
    if (job->op_result.success && !job->existing_export_folder.isEmpty()) {
        // The node holds an export of this name: replaced only when the
        // user says so.
        const QString node_name = wsm && wsm->node() ? wsm->node()->name : QStringLiteral("The node");
        switch (ask_replace(main_frame(), node_name, job->existing_export_folder,
                            QStringLiteral("the code being exported"))) {
        case ReplaceAnswer::REPLACE:
            _export_code_again(*job, job->export_name);
            break;
        // The job itself supplied the free name, so the second export stands beside the first.
        case ReplaceAnswer::KEEP_BOTH:
            _export_code_again(*job, job->free_export_name);
            break;
        case ReplaceAnswer::SKIP:
            show_status_bar(QStringLiteral("The code was not exported: %1 is already there")
                                .arg(job->existing_export_folder));
            break;
        }
        return;
    }
    if (job->op_result.success)
        _display_exported_code();
    // A user error skips the general notice and shows the collected messages under the job's own
    // error text.
    if (job->op_result.error && job->op_result.is_user_error)
        // Steps that have no code form: said in the node's own words.
        popup_error(job->errors.trimmed(), QString(), QString(), job->error_msg, true);
    else
        notify_thread_result(job, true);
    if (job->generated_code_on_multiple_nodes)
        notice_box->error(QStringLiteral("Some of the generated code is not on the same node.\n\nPlease manually copy "
                                         "files to one of the selected cloud nodes."));
}

void WSTab::_display_exported_code()
{
    ExportCodeThread* job = export_code_thread;
    if (!job || !job->view_exported_code_after_complete)
        return;
    for (const auto& page : _exported_code_pages(job->result_file_list))
        _on_open_node_file_with_notebook(page.first, page.second);
    // With several engines selected, only the DAG of the first one is opened. The id is built from
    // the same export name that the job used.
    if (job->has_airflow_export && !job->engine_list.isEmpty())
        _open_airflow(CodeGenerator::dag_id(job->export_name, job->engine_list.first()));
}

// Starts a check on the DAG in the background; the page is opened from its finish handler. The
// default port serves until an open tunnel to this node's scheduler is found.
void WSTab::_open_airflow(const QString& dag_id)
{
    int port = TCPTunnelManager::get_default_port(QStringLiteral("airflow"));
    // The scheduler is reached through the node's own tunnel when one is open.
    const CloudNodePtr wsm_node = wsm ? wsm->node() : nullptr;
    if (wsm_node && bench_state->tcp_tunnel_manager) {
        if (const std::optional<int> open =
                bench_state->tcp_tunnel_manager->find_tcp_tunnel(wsm_node->instance_id, AIRFLOW_NODE_PORT))
            port = *open;
    }
    QString address = AppDef::NODE_SERVICE_TUNNEL_URL;
    address.replace(QStringLiteral("{port}"), QString::number(port));
    auto* job = new IsAirflowDagActiveThread(main_frame(), bench_state, address + QLatin1Char('/'), dag_id,
                                             guarded_handler([this]() { _is_airflow_dag_active_finished(); }));
    _take_job(is_airflow_dag_active, job);
    job->start();
}

void WSTab::_is_airflow_dag_active_finished()
{
    const CloudNodePtr wsm_node = wsm ? wsm->node() : nullptr;
    // The tab may have lost its node while the check was running, and the page needs the node for
    // its title and its connection.
    if (!wsm_node || !is_airflow_dag_active)
        return;
    // The id becomes a part of the URL path, so characters with a meaning there are escaped: "a b"
    // turns into "a%20b".
    const QString id = QString::fromLatin1(QUrl::toPercentEncoding(is_airflow_dag_active->dag_id));
    // Unlike in _open_airflow, the "{port}" mark is not filled in here; the address goes out with
    // the service name and the node.
    signals_()->on_open_ext_svc_web_page(QStringLiteral("airflow"),
                                         AppDef::NODE_SERVICE_TUNNEL_URL + QStringLiteral("/dags/") + id
                                             + QStringLiteral("/graph"),
                                         wsm_node, wsm_node->name + QStringLiteral(" Airflow"),
                                         QStringLiteral("Airflow UI on ") + wsm_node->name);
}

void WSTab::_on_open_node_file_with_notebook(const QString& path_in, bool use_simple_mode)
{
    const CloudNodePtr wsm_node = wsm ? wsm->node() : nullptr;
    if (!wsm_node)
        return;
    const QString url = NodeNotebook::url(path_in, wsm_node, use_simple_mode);
    signals_()->on_open_ext_svc_web_page(QStringLiteral("jupyter_lab"), url, wsm_node,
                                         wsm_node->name + QStringLiteral(" notebook"),
                                         QStringLiteral("jupyter notebook on ") + wsm_node->name);
}
