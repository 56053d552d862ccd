/*
 * Turns a worksheet's data into a CSV file and requests its transfer to the current node.
 * ask_for_cloud_node puts one of two questions, depending on whether a node is ready, and only the
 * second leads on to upload_data_to_cloud_node. That method finds the frame by the kind of
 * connection, writes it into a new temporary folder and passes paths and flags to
 * _file_transfer_request, which emits the request through the application's signals.
 */
#include "lumivorex/fast_upload/CloudNodeQuickUpload.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/notice_box/MsgBox.h"
#include "lumivorex/signal_hub/SignalRegistry.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/conn/ConnDef.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/conn/InMemoryConnConf.h"
#include "lumivorexcore/io/FileWriter.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/transfer/FileTransferDef.h"
#include "lumivorexcore/util/EnumText.h"
#include "lumivorexcore/worksheet/Worksheet.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QDir>
#include <QTemporaryDir>

using namespace lumivorexcore;

CloudNodeQuickUpload::CloudNodeQuickUpload(AppState* bench_state_, ConnConfPtr conn_conf_,
                                           std::shared_ptr<WorksheetManager> wsm_, MsgBox* notice_box_)
    : bench_state(bench_state_), conn_conf(std::move(conn_conf_)), wsm(std::move(wsm_)), notice_box(notice_box_)
{
}

void CloudNodeQuickUpload::ask_for_cloud_node()
{
    const auto yes_no = QMessageBox::Yes | QMessageBox::No;
    if (!bench_state->current_ready_node()) {
        const auto answer = notice_box->question(
            QStringLiteral("You need a cloud node for this operation.\n\nWould you like to launch new cloud node?"),
            QString(), QStringLiteral("Cloud node needed"), yes_no, notice_box->Yes);
        // Agreeing only asks for a launch: the function returns without an upload, and nothing
        // here resumes it once the node is ready.
        if (answer == notice_box->Yes)
            bench_state->signals_->on_create_new_node();
        return;
    }
    const auto answer = notice_box->question(
        QStringLiteral("You need to upload the worksheet data to a cloud node for this operation.\n\nWould you "
                       "like to upload the data to a cloud node?"),
        QString(), QStringLiteral("Upload data needed"), yes_no, notice_box->Yes);
    if (answer == notice_box->Yes)
        upload_data_to_cloud_node();
}

// Works in two passes, first replacing characters, then leading dots: "..a/b:c" becomes "..a_b_c",
// then "__a_b_c", and returns as "__a_b_c.csv". A character stored as a surrogate pair, such as an
// emoji, counts as two QChars and gives two underscores.
QString CloudNodeQuickUpload::upload_file_name(const QString& tab_name)
{
    QString name;
    for (const QChar c : tab_name) {
        const bool keep = c.isLetterOrNumber() || c == QLatin1Char(' ') || c == QLatin1Char('-')
                          || c == QLatin1Char('_') || c == QLatin1Char('(') || c == QLatin1Char(')')
                          || c == QLatin1Char('.');
        name += keep ? c : QLatin1Char('_');
    }
    // No hidden file, no "." or "..".
    for (int i = 0; i < name.size() && name[i] == QLatin1Char('.'); ++i)
        name[i] = QLatin1Char('_');
    // Trimming serves the test only, so blanks around a usable name stay. An empty or blank name
    // gives "Sheet.csv", while "..." gives "___.csv", its dots being underscores by now.
    if (name.trimmed().isEmpty())
        name = QStringLiteral("Sheet");
    return name + QStringLiteral(".csv");
}

void CloudNodeQuickUpload::upload_data_to_cloud_node()
{
    DataFramePtr df;
    // A local file's data comes from the open worksheet, so it needs a worksheet manager; an
    // in-memory connection carries its own frame and does without one. The static cast below is
    // unchecked and relies on the connection type tested just before it.
    if (conn_conf && conn_conf->conn_type() == LVXConn::LOCAL_FILE) {
        const WorksheetPtr ws = wsm ? wsm->ws() : nullptr;
        df = ws ? ws->df() : nullptr;
    } else if (conn_conf && conn_conf->conn_type() == LVXConn::IN_MEMORY) {
        df = std::static_pointer_cast<InMemoryConnConf>(conn_conf)->df;
    } else {
        throw LVXException(QStringLiteral("Unsupported conn_conf ")
                           + (conn_conf ? enum_name(conn_conf->conn_type()) : QStringLiteral("None")));
    }
    if (!df)
        throw LVXException(QStringLiteral("The worksheet holds no data to upload"));

    // A folder of its own for every upload: two uploads of worksheets with
    // the same name never share a file, and the file keeps the tab's name.
    const QString temp_folder = CoreDef::TEMP_FOLDER();
    // QTemporaryDir creates only the last folder of its path, so the parent must exist first;
    // mkpath also succeeds when it already does.
    if (!QDir().mkpath(temp_folder))
        throw LVXException(QStringLiteral("Could not create the temporary folder %1").arg(temp_folder));
    QTemporaryDir upload_dir(QDir(temp_folder).filePath(QStringLiteral("upload-XXXXXX")));
    if (!upload_dir.isValid())
        throw LVXException(QStringLiteral("Could not create a folder in %1: %2").arg(temp_folder, upload_dir.errorString()));
    const QString file_path = upload_dir.filePath(upload_file_name(wsm ? wsm->tab_name() : QString()));
    const OPResult written = FileWriter::write_csv(df, file_path);
    if (!written.success)
        throw LVXException(written.msg + (written.details ? QStringLiteral(": ") + *written.details : QString()));
    // Until here the destructor of upload_dir removes the folder, so a failed write leaves nothing
    // behind when it throws. From here on the folder must outlive this function, because the
    // transfer may read the file after it returns.
    upload_dir.setAutoRemove(false);

    // The three flags are, in order, auto_start_transfer, close_tab_after_upload and
    // open_new_sheet_view_after_upload.
    _file_transfer_request(std::make_shared<LocalFileConnConf>(file_path),
                           std::make_shared<NodeFileConnConf>(QLatin1String(TARGET_DIR_PATH)), QStringList{file_path},
                           QLatin1String(TARGET_DIR_PATH), upload_dir.path(), true, true, true);
}

void CloudNodeQuickUpload::_file_transfer_request(const ConnConfPtr& source_conn_conf,
                                                  const ConnConfPtr& target_conn_conf,
                                                  const QStringList& source_path_list, const QString& target_dir_path,
                                                  const std::optional<QString>& source_path_to_cut,
                                                  std::optional<bool> auto_start_transfer,
                                                  std::optional<bool> close_tab_after_upload,
                                                  std::optional<bool> open_new_sheet_view_after_upload)
{
    FileTransferDef::Args args;
    args.source_conn_conf = source_conn_conf;
    args.source_node = nullptr;
    args.target_conn_conf = target_conn_conf;
    // Looked up anew, as another node may have become current while the question was open.
    args.target_node = bench_state->current_ready_node();
    args.source_path_list = source_path_list;
    args.target_dir_path = target_dir_path;
    args.source_path_to_cut = source_path_to_cut;
    args.skip_unmodified_files = false;
    args.auto_start_transfer = auto_start_transfer;
    args.close_tab_after_upload = close_tab_after_upload;
    args.open_new_sheet_view_after_upload = open_new_sheet_view_after_upload;
    bench_state->signals_->on_file_transfer_request(std::make_shared<FileTransferDef>(args));
}
