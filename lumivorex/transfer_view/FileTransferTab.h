#pragma once
#include "lumivorex/tab/Tab.h"

#include "lumivorexcore/fwd.h"
#include "lumivorexcore/transfer/FileTransferManager.h"

#include <QPointer>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

class FileTransferTabUI;
class LVXFileTransferTreeElement;
class StartGettingReadyThread;
class StartTransferThread;
class TransferProgressRelay;

namespace lumivorexcore {
class FileTransferManager;
struct FileStatus;
}

// The tab of one file transfer request. open() lists the files to copy on a
// worker thread; the list, its count and total size are then shown and the
// Start button starts the copy on a second worker (at once when the request
// asks for it). Each copied package advances its file's progress bar; once
// every file is complete the button reads "File transfer completed - close
// tab" and closes the tab.
//
// After a successful copy a request that asks for it closes the current tab,
// opens the first uploaded file as a worksheet on the target node and
// deletes those sources that lie inside the engine's temporary folder. A
// failed preparation or copy is shown in an error box, leaves the tab in the
// ERROR state with a button that closes it, and runs none of those steps:
// every source is kept.
//
// GUI thread only; the engine's progress callback runs on the transfer
// thread and only emits on the relay.
class FileTransferTab : public Tab {
public:
    static constexpr const char* START_TEXT = "Start Transfer";
    static constexpr const char* AUTO_START_TEXT = "Starting file transfer";
    static constexpr const char* COMPLETED_TEXT = "File transfer completed - close tab";
    static constexpr const char* NOT_READY_TEXT = "File transfer is not ready - close tab";
    static constexpr const char* FAILED_TEXT = "File transfer failed - close tab";

    FileTransferTab(const ConstructionKey& key, int tab_id, const QString& tab_name, AppState* bench_state,
                    lumivorexcore::FileTransferDefPtr file_transfer_def, TabState state = TabState::UNKNOWN);
    ~FileTransferTab() override;

    const lumivorexcore::FileTransferDefPtr file_transfer_def;
    FileTransferTabUI* ui = nullptr;
    std::shared_ptr<lumivorexcore::APIManager> api_manager;
    // Shared with the workers, so a worker that outlives the tab still has it.
    std::shared_ptr<TransferProgressRelay> progress_relay;
    std::shared_ptr<lumivorexcore::FileTransferManager> file_transfer_mgr;
    QPointer<StartGettingReadyThread> start_getting_ready_thread;
    QPointer<StartTransferThread> start_transfer_thread;

    // Starts getting ready; true.
    bool open(const std::optional<QVariantMap>& open_dict = std::nullopt) override;
    // Upload for a local source going to a node or S3, else download.
    std::optional<QIcon> icon() const override;

    void _set_transfer_button_state(bool enabled);
    void _on_start_transfer();
    void _on_file_package_transferred(const QString& file_path, qint64 transferred_length);

    static std::vector<std::shared_ptr<LVXFileTransferTreeElement>> _convert_file_status_list_to_tree_elements(
        const std::vector<lumivorexcore::FileStatus>& file_status_list);
    // Where a source lands under the target folder (the engine's rule).
    static QString _generate_path_for_target(const QString& target_dir_path, const QString& source_path,
                                             const std::optional<QString>& source_path_to_cut = std::nullopt);
    // True when the file's real location (links and ".." resolved) lies
    // inside the engine's temporary folder; false for a missing file.
    static bool is_inside_temp_folder(const QString& path);

protected:
    void _create_widgets() override;
    void _create_actions() override {}

private:
    void _initialize_ui_components();
    void _initialize_transfer();
    void _on_transfer_ready();
    void _auto_start_transfer();
    void _on_close_tab_after_upload();
    void _on_open_new_sheet_view_after_upload();
    void _on_clean_temp_folder();
    // A failed step: reported, tab in ERROR, the button only closes the tab.
    void _report_failure(LVXThread* thread, const QString& what, const char* button_text);

public:
    // Asks the user what to do with a file the target already holds
    // (Replace, Keep Both, Skip; Keep Both by default), unless an earlier
    // answer was to be applied to every such file.
    lumivorexcore::ReplaceChoice _ask_replace(const QString& target_path);

private:
    std::optional<lumivorexcore::ReplaceChoice> _replace_for_all;
};
