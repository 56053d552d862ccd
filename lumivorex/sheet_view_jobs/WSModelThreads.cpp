/*
 * Carries out a worksheet's slow model and file jobs on threads of their own: building a model or
 * asking later about a build, registering a model, downloading node files and fetching an Excel
 * model. Commands for the node are sent inside a callback given to run_node_command, which hands
 * over the connection to use. Outcomes go into op_result, while some missing preconditions are
 * thrown instead. The Excel job continues locally after its download: xl_model_split_path takes
 * the paths apart and move_workbook_into_place gives the file its wanted name.
 */
#include "lumivorex/sheet_view_jobs/WSThreads.h"

#include "lumivorex/sheet_view_jobs/NodeClient.h"
#include "lumivorex/shared/AppDef.h"

#include "lumivorexcore/cloud/CloudManager.h"
#include "lumivorexcore/cloud/CloudNode.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/model/ModelRequests.h"
#include "lumivorexcore/node/APIManager.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

using namespace lumivorexcore;

namespace {

bool is_sep(QChar c) { return c == QLatin1Char('/') || c == QLatin1Char('\\'); }

} // namespace

// Cuts at the last separator behind the prefix. "/tmp//a.xlsx" gives "/tmp" and "a.xlsx",
// "C:a.xlsx" gives "C:" and "a.xlsx", and a bare "a.xlsx" gives an empty folder. A path ending in
// a separator gives an empty file name.
SplitPath xl_model_split_path(const QString& path)
{
    // The prefix that always stays with the folder: "C:" or "\\server\share".
    int prefix = 0;
    if (path.size() >= 2 && path[1] == QLatin1Char(':') && path[0].isLetter()) {
        prefix = 2;
    } else if (path.size() >= 2 && is_sep(path[0]) && is_sep(path[1])) {
        int i = 2;
        while (i < path.size() && !is_sep(path[i]))
            ++i; // server
        // Needs a server name and a separator after it. In "\\srv\share\a.xlsx" i stops at 5 and
        // then at 11, so the prefix is "\\srv\share". "//srv" alone keeps prefix 0 and is cut like
        // an ordinary path.
        if (i < path.size() && i > 2) {
            ++i;
            while (i < path.size() && !is_sep(path[i]))
                ++i; // share
            prefix = i;
        }
    }
    int last = -1;
    for (int i = path.size() - 1; i >= prefix; --i)
        if (is_sep(path[i])) {
            last = i;
            break;
        }
    SplitPath out;
    const int file_start = last >= 0 ? last + 1 : prefix;
    out.file = path.mid(file_start);
    QString folder = path.left(file_start);
    int end = folder.size();
    while (end > prefix && is_sep(folder[end - 1]))
        --end;
    // For "/a.xlsx" the loop has stripped "/" to length 0; an empty folder would turn the absolute
    // path into a relative one.
    if (end == prefix && folder.size() > prefix)
        end = prefix + 1; // only separators after the prefix: keep one (the root)
    out.folder = folder.left(end);
    return out;
}

// --- CreateModelThread --------------------------------------------------------

CreateModelThread::CreateModelThread(QObject* parent, AppState* bench_state_, WorksheetManagerPtr wsm_,
                                     ModelConfigPtr model_config_, bool status_check_,
                                     std::function<void()> on_finished, const QString& success_msg_,
                                     const QString& error_msg_)
    : LVXThread(parent, bench_state_, std::move(on_finished), success_msg_, error_msg_),
      wsm(std::move(wsm_)),
      model_config(std::move(model_config_)),
      status_check(status_check_),
      check_if_completed_sec(AppDef::CHECK_IF_MODEL_COMPLETED_SEC),
      _build_start(start_time())
{
}

// Sends the build or, with status_check set, waits and then asks about a build sent earlier. On
// success model_config becomes the node's version and op_result is left as it was. A node that is
// not ready clears node_is_active in both modes, but is an error only for the first send.
void CreateModelThread::_run()
{
    if (!status_check) {
        _build_start = start_time();
    } else {
        // The base stamps every run; the build's start stays the first run's.
        set_start_time(_build_start);
        // Sleeps in slices of 100 ms so that an interruption request cuts the wait short; an
        // interval of 5 seconds would take up to 50 slices.
        for (int waited_ms = 0; waited_ms < check_if_completed_sec * 1000 && !isInterruptionRequested();
             waited_ms += 100)
            msleep(100);
    }
    const APIManagerPtr api = require_api_manager(wsm);
    if (!wsm->node())
        throw LVXException(QStringLiteral("The worksheet has no cloud node"));
    const std::shared_ptr<CloudManager>& cm = api->cloud_manager();
    // Looks the node up again by its instance id, so readiness is judged on the cloud manager's
    // entry. No cloud manager counts as no node found.
    const CloudNodePtr node = cm ? cm->find_node_by_instance_id(wsm->node()->instance_id) : nullptr;
    if (!node || !node->ready()) {
        node_is_active = false;
        // A build never sent is a failure, so no start notice follows it.
        if (!status_check) {
            op_result = OPResult::make_error(QStringLiteral("The cloud node is not ready, so the model was not sent"));
            return;
        }
        logger.info(QStringLiteral("Node is no longer active. wil not check "));
        return;
    }
    CreateModelRequest request;
    request.model_config = model_config;
    request.status_check = status_check;
    // A status check asks about the build of the worker it was sent to: a
    // new worker would know nothing of it.
    ApiResponsePtr response;
    // The callback keeps the whole response in the outer variable, because run_node_command
    // returns only an OPResult and the model configuration is needed afterwards.
    const OPResult sent = wsm->run_node_command(
        [&](const WebSocketClientPtr& client) {
            response = api->get_response(request, client);
            return response->op_result;
        },
        !status_check);
    const auto created = std::dynamic_pointer_cast<CreateModelResponse>(response);
    if (sent.success && created && created->model_config) {
        model_config = created->model_config;
        return;
    }
    // Reached after a failed command, or after a success whose answer carries no model; the second
    // case is turned into an error next.
    op_result = sent;
    if (op_result.success) // an answer of another kind
        op_result = OPResult::make_error(QStringLiteral("The node answered the model request without a model"));
    if (APIManager::is_webs_error(op_result))
        ++subsequent_webs_error_count;
    else
        subsequent_webs_error_count = 0;
}

// --- RegisterModelThread ------------------------------------------------------

RegisterModelThread::RegisterModelThread(QObject* parent, AppState* bench_state_, WorksheetManagerPtr wsm_,
                                         ModelConfigPtr model_config_, std::function<void()> on_finished,
                                         const QString& success_msg_, const QString& error_msg_)
    : LVXThread(parent, bench_state_, std::move(on_finished), success_msg_, error_msg_),
      wsm(std::move(wsm_)),
      model_config(std::move(model_config_))
{
}

// Sends just the model's directory, not its whole configuration, and takes over the node's result
// unchanged.
void RegisterModelThread::_run()
{
    if (!model_config)
        throw LVXException(QStringLiteral("No model to register"));
    RegisterModelRequest request;
    request.model_dir = model_config->model_dir;
    const APIManagerPtr api = require_api_manager(wsm);
    op_result = wsm->run_node_command(
        [&](const WebSocketClientPtr& client) { return api->get_op_result(request, client); });
}

// --- DownloadFilesThread ------------------------------------------------------

DownloadFilesThread::DownloadFilesThread(QObject* parent, AppState* bench_state_, WorksheetManagerPtr wsm_,
                                         const QStringList& node_path_list_, const std::optional<QString>& client_dir_,
                                         const std::optional<QString>& node_path_to_cut_, bool recursive_,
                                         bool skip_unmodified_files_, const std::optional<QVariantMap>& dynamic_args_,
                                         std::function<void()> on_finished, const QString& success_msg_,
                                         const QString& error_msg_)
    : LVXThread(parent, bench_state_, std::move(on_finished), success_msg_, error_msg_),
      wsm(std::move(wsm_)),
      node_path_list(node_path_list_),
      client_dir(client_dir_),
      node_path_to_cut(node_path_to_cut_),
      recursive(recursive_),
      skip_unmodified_files(skip_unmodified_files_),
      dynamic_args(dynamic_args_)
{
}

// Writes op_result only when the command fails or the download is stopped, so a successful run
// keeps the value it already had. A stop carries the CANCELLED code, which tells it apart from a
// failed download.
void DownloadFilesThread::_run()
{
    const APIManagerPtr api = require_api_manager(wsm);
    try {
        const OPResult sent = wsm->run_node_command([&](const WebSocketClientPtr& client) {
            api->download_files(node_path_list, client_dir.value_or(QString()), node_path_to_cut.value_or(QString()),
                                recursive, skip_unmodified_files, client, [this] { return isInterruptionRequested(); });
            return OPResult::make_success();
        });
        if (!sent.success)
            op_result = sent;
    } catch (const DownloadStopped& e) {
        op_result = OPResult::make_error(QString::fromUtf8(e.what()), std::nullopt, OPResultErrorCode::CANCELLED);
    }
}

// --- XLModelThread ------------------------------------------------------------

XLModelThread::XLModelThread(QObject* parent, AppState* bench_state_, WorksheetManagerPtr wsm_,
                             const std::optional<QString>& model_conf_path_, const std::optional<QString>& xl_path_,
                             std::optional<qint64> num_rows_, std::function<void()> on_finished,
                             const QString& success_msg_, const QString& error_msg_)
    : LVXThread(parent, bench_state_, std::move(on_finished), success_msg_, error_msg_),
      wsm(std::move(wsm_)),
      model_conf_path(model_conf_path_),
      xl_path(xl_path_),
      num_rows(num_rows_)
{
}

// Works in three stages: export_to_xl_model makes the workbook and names its path on the node, the
// file is downloaded under the node's file name, and the local copy is moved to xl_path. A failed
// result in the first two stages ends the run.
void XLModelThread::_run()
{
    if (!wsm)
        throw LVXException(QStringLiteral("No worksheet"));
    auto [node_xl_path, result] = wsm->export_to_xl_model(model_conf_path, xl_path, num_rows);
    op_result = result;
    if (!op_result.success)
        return;
    if (!xl_path || xl_path->isEmpty())
        throw UserError(QStringLiteral("No path for the Excel model"));
    const QString client_dir = xl_model_split_path(*xl_path).folder;
    // The node's folder is cut from the path on download, so the file lands directly in
    // client_dir: "/data/m/x.xlsx" with client_dir "/home/u" is expected at "/home/u/x.xlsx".
    const SplitPath node = xl_model_split_path(node_xl_path);
    const APIManagerPtr api = require_api_manager(wsm);
    const OPResult downloaded_result = wsm->run_node_command([&](const WebSocketClientPtr& client) {
        api->download_files({node_xl_path}, client_dir, node.folder, false, false, client,
                            [this] { return isInterruptionRequested(); });
        return OPResult::make_success();
    });
    if (!downloaded_result.success) {
        op_result = downloaded_result;
        return;
    }
    const QString downloaded = client_dir.isEmpty() ? node.file : QDir(client_dir).filePath(node.file);
    const QString target = *xl_path;
    if (QFileInfo(downloaded).absoluteFilePath() == QFileInfo(target).absoluteFilePath())
        return; // the download already has the wanted name
    move_workbook_into_place(downloaded, target);
}

// Moves a finished file onto target, replacing a file already there. Across file systems it copies
// to target plus ".part" first and renames that, so the target never shows a half-copied workbook.
// Failures throw UserError, and the source is removed only after the target is in place.
void move_workbook_into_place(const QString& from, const QString& target)
{
    const QFileInfo existing(target);
    if (existing.exists() && !existing.isFile())
        throw UserError(QStringLiteral("%1 exists and is not a file").arg(target));
    const QByteArray to = QFile::encodeName(target);
    // rename(2) replaces the old workbook in one step.
    if (std::rename(QFile::encodeName(from).constData(), to.constData()) == 0)
        return;
    const int moved = errno;
    // EXDEV means that source and target lie on different file systems; that error alone is
    // answered with a copy.
    if (moved != EXDEV)
        throw UserError(QStringLiteral("Could not move %1 to %2: %3")
                            .arg(from, target, QString::fromLocal8Bit(std::strerror(moved))));
    const QString aside = target + QStringLiteral(".part");
    // QFile::copy does not overwrite, so a ".part" file left from an earlier move would make it
    // fail.
    QFile::remove(aside);
    if (!QFile::copy(from, aside))
        throw UserError(QStringLiteral("Could not copy %1 beside %2").arg(from, target));
    if (std::rename(QFile::encodeName(aside).constData(), to.constData()) != 0) {
        // Saved first, because QFile::remove may change errno.
        const int renamed = errno;
        QFile::remove(aside);
        throw UserError(QStringLiteral("Could not move %1 to %2: %3")
                            .arg(aside, target, QString::fromLocal8Bit(std::strerror(renamed))));
    }
    QFile::remove(from);
}
