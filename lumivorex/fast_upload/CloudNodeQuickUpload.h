#pragma once
#include "lumivorexcore/fwd.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class AppState;
class MsgBox;

// Gets a worksheet without a cloud node onto the current cloud node, for a
// command only a node can run. ask_for_cloud_node asks the user to launch a
// node (none ready) or to upload the data (a node ready). The upload writes
// the data as CSV into a fresh folder of its own under the engine's temporary
// folder and asks for a transfer into TARGET_DIR_PATH on that node that
// starts at once; when it has succeeded the transfer tab closes, the file
// opens as a worksheet on the node and the temporary file is deleted.
//
// One instance per command call; GUI thread only.
class CloudNodeQuickUpload {
public:
    static constexpr const char* TARGET_DIR_PATH = "/home/ubuntu/uploads";

    CloudNodeQuickUpload(AppState* bench_state, lumivorexcore::ConnConfPtr conn_conf,
                         std::shared_ptr<lumivorexcore::WorksheetManager> wsm, MsgBox* notice_box);

    AppState* const bench_state;
    const lumivorexcore::ConnConfPtr conn_conf;
    const std::shared_ptr<lumivorexcore::WorksheetManager> wsm;
    MsgBox* const notice_box;

    void ask_for_cloud_node();
    // Writes the data and emits the transfer request. Throws for a
    // configuration that is neither a local file nor a frame in memory, and
    // when the file cannot be written; nothing is requested then.
    void upload_data_to_cloud_node();

    // The file name a tab name gives: letters, digits, blanks, "-", "_",
    // "(", ")" and inner dots kept, anything else (separators, ":", control
    // characters, leading dots) as "_"; "Sheet" for nothing left; ".csv"
    // appended.
    static QString upload_file_name(const QString& tab_name);

private:
    void _file_transfer_request(const lumivorexcore::ConnConfPtr& source_conn_conf,
                                const lumivorexcore::ConnConfPtr& target_conn_conf,
                                const QStringList& source_path_list, const QString& target_dir_path = QString(),
                                const std::optional<QString>& source_path_to_cut = std::nullopt,
                                std::optional<bool> auto_start_transfer = std::nullopt,
                                std::optional<bool> close_tab_after_upload = std::nullopt,
                                std::optional<bool> open_new_sheet_view_after_upload = std::nullopt);
};
