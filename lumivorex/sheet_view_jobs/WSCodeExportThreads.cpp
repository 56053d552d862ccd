/*
 * Has cloud nodes generate code from worksheets, and waits for an Airflow scheduler to know a
 * workflow. An export run first looks, when asked to, for an export of the same name on the
 * worksheets' nodes; if there is one, it ends with that folder and a free name and generates
 * nothing. Otherwise it sends one request for each worksheet and engine and gathers paths and
 * errors in members that build the closing message. The Airflow job repeats a small HTTP request
 * over a blocking socket while the answer is 404. Both leave their findings in the thread's
 * members.
 */
#include "lumivorex/sheet_view_jobs/WSThreads.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorexcore/cloud/CloudConf.h"
#include "lumivorexcore/cloud/CloudInstanceTypeDef.h"
#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/codegen/CodeGenerator.h"
#include "lumivorexcore/conf/CoreConf.h"
#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/conn/ConnConf.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/node/APIManager.h"
#include "lumivorexcore/node/ApiDef.h"
#include "lumivorexcore/node/FileRequests.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/worksheet/Step.h"
#include "lumivorexcore/worksheet/Worksheet.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTcpSocket>

#include <pwd.h>
#include <unistd.h>

using namespace lumivorexcore;

namespace {

// The name comes from the account database, by the effective user id. USER is read only when there
// is no entry or its name is empty, and "?" stands in when that is empty too.
QString app_user_name()
{
    try {
        const struct passwd* pw = getpwuid(geteuid());
        if (pw && pw->pw_name && *pw->pw_name)
            return QString::fromLocal8Bit(pw->pw_name);
    } catch (...) {
    }
    const QString env = qEnvironmentVariable("USER");
    return env.isEmpty() ? QStringLiteral("?") : env;
}

// A null step becomes an empty object, so callers can pass a step the worksheet does not have
// without checking it first.
QJsonObject step_dict(const StepPtr& step) { return step ? step->to_dict() : QJsonObject(); }


// Where a file the node wrote at `node_path` is: the node's path, or on a
// local test node the same place below that node's home on this computer.
QString where_written(const CloudNodePtr& node, const QString& node_path)
{
    // The slash in the prefix test keeps neighbours out: with the home /home/a, the path
    // /home/ab/x does not match and is returned unchanged.
    const QString home = CoreDef::NODE_HOME_PATH();
    if (!node || !node->is_local() || !(node_path == home || node_path.startsWith(home + QLatin1Char('/'))))
        return node_path;
    // Only the part below the home is kept: with the home /home/a, the path
    // /home/a/generated_code/x leaves /generated_code/x, which is put behind the notebook root.
    return QDir::cleanPath(LocalTestCloudNode::notebook_root() + node_path.mid(home.size()));
}

} // namespace

// Gives the worksheet's export step only when it writes to a file on the node. An export to
// another kind of target gives null, as does a missing worksheet, step or target, and the request
// then carries an empty step.
StepPtr code_output_step(const WorksheetPtr& ws)
{
    const StepPtr exported = ws ? ws->export_data_step() : nullptr;
    if (!exported)
        return nullptr;
    const ConnConfPtr target = exported->step_params.value(StepParam::CONN_CONF).to_conn_conf();
    return target && target->conn_type() == LVXConn::NODE_FILE ? exported : nullptr;
}

// has_airflow_export is computed from the member template_list, as the initialiser names no
// parameter. Members are initialised in the order of their declaration, so template_list has to
// stay declared before it.
ExportCodeThread::ExportCodeThread(QObject* parent, AppState* bench_state_, std::vector<WorksheetManagerPtr> wsm_list_,
                                   QStringList engine_list_, QStringList template_list_, const QString& export_name_,
                                   const QString& dag_flow_, bool view_exported_code_after_complete_,
                                   bool save_conn_in_files_, bool save_cloud_credentials_,
                                   std::function<void()> on_finished, const QString& success_msg_,
                                   const QString& error_msg_)
    : LVXThread(parent, bench_state_, std::move(on_finished), success_msg_, error_msg_), wsm_list(std::move(wsm_list_)),
      engine_list(std::move(engine_list_)), template_list(std::move(template_list_)), export_name(export_name_),
      dag_flow(dag_flow_), save_conn_in_files(save_conn_in_files_), save_cloud_credentials(save_cloud_credentials_),
      view_exported_code_after_complete(view_exported_code_after_complete_),
      has_airflow_export(template_list.contains(QStringLiteral("AIRFLOW")))
{
}

// The last worksheet of the list supplies the node, so the requests of one export carry the same
// settings whichever worksheet they are for. With an empty list or no node there, the object stays
// empty.
QJsonObject ExportCodeThread::_get_instance_settings() const
{
    QJsonObject settings;
    if (wsm_list.empty() || !wsm_list.back() || !wsm_list.back()->node())
        return settings;
    const CloudNodePtr node = wsm_list.back()->node();
    settings.insert(QStringLiteral("region_name"), node->region.name);
    CloudConfPtr conf;
    if (bench_state && bench_state->cloud_manager && bench_state->cloud_manager->cloud_conf_manager)
        conf = bench_state->cloud_manager->cloud_conf_manager->get_default_cloud_conf();
    // Without a default cloud configuration the key is still present, with an empty value.
    settings.insert(QStringLiteral("user_name"), conf ? conf->user_name() : QString());
    settings.insert(QStringLiteral("instance_type"),
                    node->instance_type_def ? node->instance_type_def->instance_type : QString());
    // A node without a known instance type gets the CPU disk size.
    const bool gpu = node->instance_type_def && node->instance_type_def->gpu_cores > 0;
    settings.insert(QStringLiteral("disk_size"), gpu ? core_conf_glbl().cloud__default_gpu_node_disk_size()
                                                     : core_conf_glbl().cloud__default_cpu_node_disk_size());
    // The keys are added only when the user chose to save credentials, and only as a pair: if one
    // of the two is empty, neither is sent.
    if (save_cloud_credentials && conf) {
        const CloudAuth auth = conf->cloud_auth();
        if (!auth.aws_access_key_id.isEmpty() && !auth.aws_secret_access_key.isEmpty()) {
            settings.insert(QStringLiteral("access_key_id"), auth.aws_access_key_id);
            settings.insert(QStringLiteral("secret_access_key"), auth.aws_secret_access_key);
        }
    }
    return settings;
}

// Gives each worksheet a name that is unique without regard to case. The result has the length and
// order of the input, which _run relies on when it takes the name by the worksheet's index; a null
// worksheet therefore keeps a place in the list.
QStringList ExportCodeThread::code_names(const std::vector<WorksheetManagerPtr>& wsm_list)
{
    QStringList own;
    for (const WorksheetManagerPtr& wsm : wsm_list)
        own << (wsm ? wsm->get_code_friendly_ws_name() : QString());
    QStringList names;
    for (const QString& name : own) {
        // A number that makes another worksheet's own name is passed over.
        auto taken = [&](const QString& candidate) {
            // The first test covers names already given out, the second the names later worksheets
            // bring with them. Without the exception for the worksheet's own name, each would
            // collide with itself and get a number.
            return names.contains(candidate, Qt::CaseInsensitive) ||
                   (candidate != name && own.contains(candidate, Qt::CaseInsensitive));
        };
        // For Sales, sales and sales_2 the second clashes with the first, sales_2 belongs to the
        // third, and so it becomes sales_3; the third keeps sales_2.
        QString unique = name;
        for (int n = 2; taken(unique); ++n)
            unique = name + QLatin1Char('_') + QString::number(n);
        names << unique;
    }
    return names;
}

// Sends one request per engine for a single worksheet. A failed engine is noted in errors and the
// next one still runs, but a worksheet without a node client throws and ends the whole export.
void ExportCodeThread::_run_for_wsm(const WorksheetManagerPtr& wsm, const QString& code_name)
{
    const WorksheetPtr ws = wsm->ws();
    for (const QString& engine : engine_list) {
        GenerateCodeRequest request;
        request.engine = engine;
        request.template_list = template_list;
        request.worksheet_name = code_name;
        request.app_user_name = app_user_name();
        request.params = _get_instance_settings();
        request.export_name = export_name;
        request.export_data_step_dict = step_dict(code_output_step(ws));
        request.build_model_step_dict = step_dict(ws ? ws->build_model_step() : nullptr);
        request.dag_flow = dag_flow;
        request.save_conn_in_files = save_conn_in_files;
        request.save_cloud_credentials = save_cloud_credentials;
        const std::shared_ptr<APIManager> api = wsm->api_manager();
        if (!api)
            throw UserError(QStringLiteral("The worksheet %1 has no cloud node connection").arg(request.worksheet_name));
        // Kept outside the lambda because run_node_command hands back only the operation's result,
        // while the generated paths are in the response.
        ApiResponsePtr response;
        op_result = wsm->run_node_command([&](const WebSocketClientPtr& client) {
            response = api->get_response(request, client);
            return response->op_result;
        });
        // The cast gives null for no response or one of another type, and that is counted as a
        // failure even if the operation reports success.
        const auto* generated = dynamic_cast<const GenerateCodeResponse*>(response.get());
        if (op_result.success && generated) {
            result_file_list += generated->generated_file_paths;
            log_manager_glbl().get_logger().debug(QStringLiteral("Response : ") + generated->generated_file_paths.join(QStringLiteral(", ")));
            has_success = true;
        } else {
            errors += op_result.msgs() + QLatin1Char('\n');
            // One failure that is not a user error clears the flag for the rest of the run, over
            // all worksheets and engines.
            only_refusals = only_refusals && op_result.is_user_error;
        }
    }
}

// This is a path as the node sees it; where_written turns it into the one shown to the user.
QString ExportCodeThread::export_folder(const QString& name)
{
    return CoreDef::NODE_HOME_PATH() + QStringLiteral("/generated_code/") + name;
}

// Asks the worksheet's node whether the export folder is there. A connection error or a missing
// answer throws instead of returning false, since false would let the caller take the name as
// free.
bool ExportCodeThread::_export_exists(const WorksheetManagerPtr& wsm, const QString& name) const
{
    const std::shared_ptr<APIManager> api = wsm->api_manager();
    if (!api)
        throw UserError(QStringLiteral("The worksheet %1 has no cloud node connection")
                            .arg(wsm->get_code_friendly_ws_name()));
    GetFileStatusRequest request;
    request.node_path_list = QStringList{export_folder(name)};
    ApiResponsePtr response;
    const OPResult sent = wsm->run_node_command([&](const WebSocketClientPtr& client) {
        response = api->get_response(request, client);
        // A missing response passes as success here, so that the check below can report it with
        // the folder's name.
        return response ? response->op_result : OPResult::make_success();
    });
    if (APIManager::is_webs_error(sent))
        throw UserError(sent.msg);
    if (!response)
        throw LVXException(QStringLiteral("The node did not answer whether %1 exists").arg(export_folder(name)));
    // A path the node does not hold is refused by the listing.
    const auto status = std::dynamic_pointer_cast<GetFileStatusResponse>(response);
    return status && status->op_result.success && !status->file_status_list.empty();
}

void ExportCodeThread::_run()
{
    // The existence check uses the cleaned name, while the requests carry export_name as it was
    // given.
    const QString name = codegen::CodeGenerator::safe_export_name(export_name, export_name);
    if (check_existing && !name.isEmpty()) {
        CloudNodePtr holder;
        // A name counts as held as soon as one worksheet's node has it. The node is remembered
        // because its path may have to be mapped to this computer.
        auto held = [this, &holder](const QString& candidate) {
            for (const WorksheetManagerPtr& wsm : wsm_list)
                if (wsm && _export_exists(wsm, candidate)) {
                    holder = wsm->node();
                    return true;
                }
            return false;
        };
        if (held(name)) {
            // This has to come before the search for a free name: each further hit in held
            // overwrites holder.
            existing_export_folder = where_written(holder, export_folder(name));
            // With report and report_1 both held, the loop ends with report_2. A free name must be
            // free on the nodes of all worksheets.
            for (int n = 1; free_export_name.isEmpty(); ++n)
                if (!held(name + QLatin1Char('_') + QString::number(n)))
                    free_export_name = name + QLatin1Char('_') + QString::number(n);
            // The run ends as a success although no code was generated; existing_export_folder and
            // free_export_name tell this case from a finished export.
            op_result = OPResult::make_success(QStringLiteral("An export named %1 is already there").arg(name));
            return;
        }
    }
    QStringList shown;
    QString first_node;
    const QStringList names = code_names(wsm_list);
    for (std::size_t w = 0; w < wsm_list.size(); ++w) {
        const WorksheetManagerPtr& wsm = wsm_list[w];
        if (!wsm)
            continue;
        const QString id = wsm->node() ? wsm->node()->instance_id : QString();
        if (first_node.isNull())
            first_node = id;
        else if (id != first_node)
            generated_code_on_multiple_nodes = true;
        // result_file_list grows over all worksheets, so the old size marks this worksheet's
        // share. With 2 paths before and 5 after, entries 2 to 4 are mapped with this worksheet's
        // node.
        const int before = result_file_list.size();
        _run_for_wsm(wsm, names[int(w)]);
        for (int i = before; i < result_file_list.size(); ++i)
            shown << where_written(wsm->node(), result_file_list[i]);
    }
    if (!has_success) {
        op_result = OPResult::make_error(QStringLiteral("Could not export code"), errors);
        // The failure is the user's to solve only if every request was refused for such a reason.
        // With no worksheets there are no errors either, and the result stays a plain error.
        op_result.is_user_error = only_refusals && !errors.isEmpty();
        return;
    }
    // A partial export keeps the blank before the colon; a whole one has none.
    QString msg = errors.isEmpty() ? QStringLiteral("Exported code saved in node: \n")
                                   : QStringLiteral("Exported code saved in node : \n");
    // Different requests can report the same file; it is listed once, at its first place.
    shown.removeDuplicates();
    for (const QString& f : shown)
        msg += f + QLatin1Char('\n');
    // A partial export is still a success: the message lists what was written, and the collected
    // errors go into the details.
    if (!errors.isEmpty()) {
        msg += QStringLiteral("\nSome parts of exporting the code failed");
        op_result = OPResult::make_success(msg);
        op_result.details = errors;
    } else {
        op_result = OPResult::make_success(msg);
    }
}

// The address gets a closing slash because _run appends the API path directly to it.
IsAirflowDagActiveThread::IsAirflowDagActiveThread(QObject* parent, AppState* bench_state_,
                                                   const QString& airflow_web_address_, const QString& dag_id_,
                                                   std::function<void()> on_finished, const QString& success_msg_,
                                                   const QString& error_msg_)
    : LVXThread(parent, bench_state_, std::move(on_finished), success_msg_, error_msg_),
      airflow_web_address(airflow_web_address_.endsWith(QLatin1Char('/')) ? airflow_web_address_
                                                                          : airflow_web_address_ + QLatin1Char('/')),
      dag_id(dag_id_)
{
}

// Each request is bounded (REQUEST_TIMEOUT_MS): a scheduler that takes the
// connection and never answers would otherwise hold the job, and the page the
// user asked for, past the check's 30 seconds.
std::optional<int> IsAirflowDagActiveThread::_get_status(const QUrl& url) const
{
    // Connecting, sending and reading each get the time limit in turn, so one request can take up
    // to three times REQUEST_TIMEOUT_MS.
    QTcpSocket socket;
    socket.connectToHost(url.host(), quint16(url.port(80)));
    if (!socket.waitForConnected(REQUEST_TIMEOUT_MS))
        return std::nullopt;
    const QByteArray body = QByteArrayLiteral("{\"is_paused\": true}");
    // The path is written in its encoded form, so an escaped character in the workflow id reaches
    // the server still escaped.
    QByteArray req = "GET " + url.path(QUrl::FullyEncoded).toLatin1() + " HTTP/1.1\r\nHost: " +
                     url.host(QUrl::FullyEncoded).toLatin1() + ':' + QByteArray::number(url.port(80)) +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
                     "\r\nConnection: close\r\n\r\n" + body;
    socket.write(req);
    if (!socket.waitForBytesWritten(REQUEST_TIMEOUT_MS))
        return std::nullopt;
    // Only the status line is needed, so reading stops at the first line end and the headers and
    // body are ignored.
    QByteArray head;
    QElapsedTimer timer;
    timer.start();
    while (!head.contains("\r\n")) {
        // The limit covers the whole wait for the line: a server that sends a byte at a time does
        // not start it anew.
        const qint64 left = REQUEST_TIMEOUT_MS - timer.elapsed();
        if (left <= 0 || (!socket.bytesAvailable() && !socket.waitForReadyRead(int(left))))
            return std::nullopt;
        head += socket.readAll();
    }
    // "HTTP/1.1 404 Not Found"
    const QList<QByteArray> parts = head.left(head.indexOf("\r\n")).split(' ');
    // An answer whose second word is not a number counts as no answer.
    bool ok = false;
    const int code = parts.size() >= 2 ? parts[1].toInt(&ok) : 0;
    return ok ? std::optional<int>(code) : std::nullopt;
}

void IsAirflowDagActiveThread::_run()
{
    // TolerantMode keeps the escapes made here: an id a/b goes out as a%2Fb, whereas the default
    // mode would encode the percent sign again.
    QUrl url(airflow_web_address);
    // The workflow id is one path segment, percent-encoded.
    url.setPath(url.path() + QStringLiteral("api/v1/dags/") + QString::fromLatin1(QUrl::toPercentEncoding(dag_id)),
                QUrl::TolerantMode);
    // Only a 404 leads to another try, after a second's pause. Time and interruption are checked
    // between tries, so a request already begun, and the pause after it, still run to their end.
    while (second_passed() < MAX_SECONDS_TO_WAIT && !isInterruptionRequested()) {
        ++request_count;
        const std::optional<int> status = _get_status(url);
        if (!status)
            return;
        // Set only when an answer came. If a later try gets none, the job ends with the 404 of the
        // try before.
        status_code = status;
        if (*status != 404)
            return;
        QThread::sleep(1);
    }
}
