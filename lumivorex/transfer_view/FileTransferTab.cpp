/*
 * Runs one file transfer from a tab, in two background steps: a first thread gets the transfer
 * ready, which yields the list of source files, and a second one carries it out. Opening the tab
 * starts the first; its finish handler fills the tree, and then a click or the request's
 * auto-start setting starts the second. Progress reports and replace questions come back through a
 * relay shared with the transfer manager. The start button's text also serves as state, since it
 * decides whether a click transfers or closes. After a success the request's settings decide
 * whether the tab closes, a worksheet opens and temporary sources are removed.
 */
#include "lumivorex/transfer_view/FileTransferTab.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/icon_store/IconManager.h"
#include "lumivorex/notice_box/MsgBox.h"
#include "lumivorex/notice_box/NoticeSeam.h"
#include "lumivorex/notice_box/ReplaceQuestion.h"
#include "lumivorex/shared/TextUtil.h"
#include "lumivorex/signal_hub/SignalRegistry.h"
#include "lumivorex/transfer_view/FileTransferTabUI.h"
#include "lumivorex/transfer_view/ProgressDelegate.h"
#include "lumivorex/transfer_view/TransferThreads.h"
#include "lumivorex/tree_items/LVXFileTransferTreeModel.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/node/APIManager.h"
#include "lumivorexcore/transfer/FileTransferDef.h"
#include "lumivorexcore/transfer/FileTransferManager.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeView>

using namespace lumivorexcore;

FileTransferTab::FileTransferTab(const ConstructionKey& key, int tab_id, const QString& tab_name,
                                 AppState* bench_state, FileTransferDefPtr def, TabState state)
    : Tab(key, tab_id, tab_name, bench_state, QString(), state), file_transfer_def(std::move(def))
{
    // Labels, icon and handlers all use the request without a null check, so a tab without one
    // must not come into being.
    if (!file_transfer_def)
        throw LVXException(QStringLiteral("A file transfer tab needs a transfer request."));
    _register_thread_member(QStringLiteral("start_getting_ready_thread"), start_getting_ready_thread);
    _register_thread_member(QStringLiteral("start_transfer_thread"), start_transfer_thread);
    api_manager = std::make_shared<APIManager>(bench_state->cloud_manager);
    progress_relay = std::make_shared<TransferProgressRelay>();
    // The callback holds the relay, not the tab: it may run after the tab is
    // gone, and then reaches nobody.
    std::shared_ptr<TransferProgressRelay> relay = progress_relay;
    file_transfer_mgr = std::make_shared<FileTransferManager>(
        api_manager, file_transfer_def, [relay](const QString& file_path, qint64 transferred_length) {
            emit relay->file_package_transferred(file_path, transferred_length);
        });
    // A file the target already holds is replaced only when the user says so.
    file_transfer_mgr->set_replace_question([relay](const QString& target_path) {
        return TransferProgressRelay::ask_from_transfer_thread(relay, target_path);
    });
    // This function captures the tab itself, unlike the two callbacks above, so the destructor has
    // to clear it.
    progress_relay->ask_replace = [this](const QString& target_path) { return _ask_replace(target_path); };
}

FileTransferTab::~FileTransferTab()
{
    // The transfer manager's callbacks share the relay and may keep it alive after the tab, so it
    // must not be left with a function that points here.
    progress_relay->ask_replace = nullptr;
}

// Answers for one target file that already exists, by asking the user unless an earlier answer was
// given for all files.
ReplaceChoice FileTransferTab::_ask_replace(const QString& target_path)
{
    if (_replace_for_all)
        return *_replace_for_all;
    bool for_all = false;
    // The target's folder as the tab shows it, then the file within it: the
    // two in one form (a local node's folder shows as this computer's).
    const QString folder = file_transfer_def->target_dir_path;
    QString within = target_path;
    // For display, the folder part is cut off: with folder "/data/in" and target
    // "/data/in/a/b.csv", mid(8) leaves "/a/b.csv" and the loop makes it "a/b.csv".
    if (!folder.isEmpty() && target_path.startsWith(folder)) {
        within = target_path.mid(folder.size());
        while (within.startsWith(QLatin1Char('/')))
            within.remove(0, 1);
    }
    // A target equal to the folder leaves nothing after the cut, so the full path is shown
    // instead.
    if (within.isEmpty())
        within = target_path;
    const ReplaceAnswer answer = ask_replace(tab_widget.data(), file_transfer_def->target_text, within,
                                             QStringLiteral("the file being copied"), &for_all);
    // An answer that is neither replace nor keep both counts as skip, so the existing file is
    // overwritten on an explicit answer alone.
    const ReplaceChoice choice = answer == ReplaceAnswer::REPLACE     ? ReplaceChoice::REPLACE
                                 : answer == ReplaceAnswer::KEEP_BOTH ? ReplaceChoice::KEEP_BOTH
                                                                      : ReplaceChoice::SKIP;
    if (for_all)
        _replace_for_all = choice;
    return choice;
}

void FileTransferTab::_create_widgets()
{
    ui = new FileTransferTabUI(tab_widget.data());
    // Tied to handler_context() rather than to the button alone, so the connection ends with that
    // context and the lambda's captured tab is not called after it.
    QObject::connect(ui->start_transfer_button, &QPushButton::clicked, handler_context(),
                     [this](bool) { _on_start_transfer(); });
    _initialize_ui_components();
    // Queued: reports run in the GUI thread in the order they were made, all
    // before the transfer worker's finish handler. Reports still queued when
    // the tab goes are dropped with its context.
    QObject::connect(
        progress_relay.get(), &TransferProgressRelay::file_package_transferred, handler_context(),
        [this](const QString& file_path, qint64 transferred_length) {
            if (!is_deleted())
                _on_file_package_transferred(file_path, transferred_length);
        },
        Qt::QueuedConnection);
}

void FileTransferTab::_initialize_ui_components()
{
    ui->source_label->setText(file_transfer_def->source_text);
    ui->target_label->setText(file_transfer_def->target_text);
    // Stays disabled until the preparation has ended, whether it succeeds or fails: before that
    // there is no file list to transfer.
    _set_transfer_button_state(false);
    // The view does not take ownership of a delegate set this way, which is why the delegate is
    // given the view at construction.
    ui->file_transfer_tree_view->setItemDelegateForColumn(LVXFileTransferTreeModel::COLUMN_INDEX_COMPLETED_PERCENTAGE,
                                                          new ProgressDelegate(ui->file_transfer_tree_view));
    if (file_transfer_def->is_auto_start_transfer())
        ui->start_transfer_button->setText(QLatin1String(AUTO_START_TEXT));
}

void FileTransferTab::_set_transfer_button_state(bool enabled) { ui->start_transfer_button->setEnabled(enabled); }

// Returns true as soon as the preparation is under way, so true does not mean the transfer can
// run. The options are ignored.
bool FileTransferTab::open(const std::optional<QVariantMap>&)
{
    _initialize_transfer();
    return true;
}

std::optional<QIcon> FileTransferTab::icon() const
{
    const FileTransferType type = file_transfer_def->file_transfer_type;
    if (type == FileTransferType::LOCAL_TO_NODE || type == FileTransferType::LOCAL_TO_CLOUD)
        return icons()->upload_icon();
    return icons()->download_icon();
}

void FileTransferTab::_initialize_transfer()
{
    // The same handler runs on success and on failure and reads the outcome from the member, which
    // is therefore set before start().
    start_getting_ready_thread = new StartGettingReadyThread(
        tab_widget.data(), bench_state, file_transfer_mgr, guarded_handler([this] { _on_transfer_ready(); }),
        QStringLiteral("File transfer is ready"), QStringLiteral("File transfer is not ready"));
    start_getting_ready_thread->start();
}

std::vector<LVXFileTransferTreeElementPtr>
FileTransferTab::_convert_file_status_list_to_tree_elements(const std::vector<FileStatus>& file_status_list)
{
    std::vector<LVXFileTransferTreeElementPtr> out;
    out.reserve(file_status_list.size());
    for (const FileStatus& s : file_status_list)
        out.push_back(std::make_shared<LVXFileTransferTreeElement>(s.file_path, s.file_size, s.file_epoch));
    return out;
}

// Second half of opening the tab: shows the files found by the preparation, then enables the
// button or starts the transfer itself.
void FileTransferTab::_on_transfer_ready()
{
    StartGettingReadyThread* thread = start_getting_ready_thread.data();
    if (!thread)
        return;
    if (!thread->op_result.success) {
        // Nothing is listed and nothing can start: the transfer would only
        // fail again.
        _report_failure(thread, QStringLiteral("File transfer is not ready"), NOT_READY_TEXT);
        return;
    }
    notify_thread_result(thread);
    const FileStatusList& list = file_transfer_mgr->handler->source_file_status_list;

    QTreeView* view = ui->file_transfer_tree_view;
    QAbstractItemModel* old_model = view->model();
    auto* model = new LVXFileTransferTreeModel(_convert_file_status_list_to_tree_elements(list));
    model->setParent(view);
    view->setModel(model);
    // setModel() does not delete the model it replaces. The parent check limits the deletion to a
    // model owned by this view, such as one set here earlier.
    if (old_model && old_model->parent() == view)
        old_model->deleteLater();
    for (int column : {LVXFileTransferTreeModel::COLUMN_INDEX_FILE_PATH, LVXFileTransferTreeModel::COLUMN_INDEX_FILE_SIZE,
                       LVXFileTransferTreeModel::COLUMN_INDEX_FILE_MODIFIED})
        view->resizeColumnToContents(column);

    qint64 total_size = 0;
    for (const FileStatus& s : list)
        total_size += s.file_size;
    ui->total_files_label->setText(QString::number(list.size()));
    ui->total_size_label->setText(TextUtil::bytes_to_text(total_size));
    // Must come before the automatic start: _on_start_transfer disables the button, and enabling
    // it afterwards would allow a second click during the transfer.
    _set_transfer_button_state(true);
    _auto_start_transfer();
}

void FileTransferTab::_auto_start_transfer()
{
    if (file_transfer_def->is_auto_start_transfer())
        _on_start_transfer();
}

void FileTransferTab::_on_start_transfer()
{
    // The wording of the button is behaviour: a text such as "Close tab" contains "close" in any
    // case and asks for the tab to be closed. A text meant to start a transfer must not contain
    // that word, and this includes the automatic start, which passes through here too.
    if (ui->start_transfer_button->text().toLower().contains(QLatin1String("close"))) {
        signals_()->on_close_current_tab();
        return;
    }
    // Disabled first, so that a further click cannot start a second thread on the same transfer
    // manager.
    _set_transfer_button_state(false);
    if (auto* model = qobject_cast<LVXFileTransferTreeModel*>(ui->file_transfer_tree_view->model()))
        model->reset_file_transfer_rates();
    start_transfer_thread = new StartTransferThread(
        tab_widget.data(), bench_state, file_transfer_mgr, guarded_handler([this] { _on_close_tab_after_upload(); }),
        QStringLiteral("Starting file transfer"), QStringLiteral("Could not start file transfer"));
    start_transfer_thread->start();
}

// Adds the reported length to the file's completed size, so each report must carry the newly
// transferred part, not the running total: reports of 400 and 600 stand for 1000.
void FileTransferTab::_on_file_package_transferred(const QString& file_path, qint64 transferred_length)
{
    auto* model = qobject_cast<LVXFileTransferTreeModel*>(ui->file_transfer_tree_view->model());
    if (!model)
        return;
    model->increment_completed_size(file_path, transferred_length);
    // This can happen before the worker's outcome is known. If the thread then ends in failure,
    // _report_failure replaces the text set here.
    if (model->all_completed()) {
        _set_transfer_button_state(true);
        ui->start_transfer_button->setText(QLatin1String(COMPLETED_TEXT));
    }
}

// Common end of a failed preparation or transfer. It logs the full details, marks the tab as
// failed and enables the button again under the caller's text, which also decides what the next
// click does.
void FileTransferTab::_report_failure(LVXThread* thread, const QString& what, const char* button_text)
{
    const OPResult& r = thread->op_result;
    const QString details = r.details.value_or(QString());
    logger.error(what + QLatin1Char('\n') + r.msg + QLatin1Char('\n') + details);
    state = TabState::ERROR;
    ui->start_transfer_button->setText(QLatin1String(button_text));
    _set_transfer_button_state(true);
    // A user's mistake carries its reason in the details: it belongs in the
    // message itself.
    QString msg = what;
    if (r.is_user_error && !details.isEmpty())
        msg += QStringLiteral("\n\n") + details;
    // Details already added to the message are left out here, so a user's mistake does not show
    // its reason twice; for other errors they go in separately.
    popup_error(msg, r.is_user_error ? QString() : details, QString(), QString(), r.is_user_error);
}

// Finish handler for every transfer, not just those that close the tab. A failure returns before
// anything is announced, opened or removed, which is what keeps the sources in place.
void FileTransferTab::_on_close_tab_after_upload()
{
    StartTransferThread* thread = start_transfer_thread.data();
    if (!thread)
        return;
    if (!thread->op_result.success) {
        _report_failure(thread, QStringLiteral("File transfer failed. The sources were kept."), FAILED_TEXT);
        return;
    }
    // Listings of the target show the new files.
    signals_()->on_file_transfer_done(file_transfer_def);
    // Opening the worksheet and removing temporary sources both depend on this setting: a tab that
    // stays open does neither.
    if (!file_transfer_def->is_close_tab_after_upload())
        return;
    // The tab manager handles the close before the worksheet request below,
    // so the new worksheet is not the tab that closes.
    signals_()->on_close_current_tab();
    _on_open_new_sheet_view_after_upload();
    _on_clean_temp_folder();
}

QString FileTransferTab::_generate_path_for_target(const QString& target_dir_path, const QString& source_path,
                                                   const std::optional<QString>& source_path_to_cut)
{
    return FileTransferDef::generate_path_for_target(target_dir_path, source_path, source_path_to_cut);
}

void FileTransferTab::_on_open_new_sheet_view_after_upload()
{
    const FileTransferDef& def = *file_transfer_def;
    // A single worksheet is opened even for many files, from the first source path. The empty
    // check protects the first() call below.
    if (!def.is_open_new_sheet_view_after_upload() || def.source_path_list.isEmpty())
        return;
    // A copy kept beside a file of the same name opens from where it went.
    const QString first = def.source_path_list.first();
    // The planned path is the fallback: kept_beside is looked up by source path and, where it has
    // an entry, gives the path the copy really got.
    const QString planned = _generate_path_for_target(def.target_dir_path, first, def.source_path_to_cut);
    signals_()->on_open_sheet_view_from_node(def.target_node,
                                             file_transfer_mgr->handler->kept_beside.value(first, planned), QString());
}

// Compares canonical paths, so links and ".." are resolved first. A path that does not exist has
// an empty canonical path and counts as outside. The added slash matters: with "/tmp/lvx" as the
// folder, "/tmp/lvx2/a" is outside, and so is "/tmp/lvx" itself.
bool FileTransferTab::is_inside_temp_folder(const QString& path)
{
    const QString temp = QFileInfo(CoreDef::TEMP_FOLDER()).canonicalFilePath();
    const QString real = QFileInfo(path).canonicalFilePath();
    return !temp.isEmpty() && !real.isEmpty() && real.startsWith(temp + QLatin1Char('/'));
}

// Removes those sources that lie in the temporary folder and leaves the user's other files alone.
// It must run after a successful transfer, since the sources are gone afterwards.
void FileTransferTab::_on_clean_temp_folder()
{
    const QString temp = QFileInfo(CoreDef::TEMP_FOLDER()).canonicalFilePath();
    for (const QString& path : file_transfer_def->source_path_list) {
        // Caught per file, so one that cannot be removed is logged and the rest are still handled.
        try {
            if (!is_inside_temp_folder(path))
                continue;
            const QFileInfo real(QFileInfo(path).canonicalFilePath());
            // Folders given as sources are left in place; the removal below is for single files.
            if (!real.isFile())
                continue;
            if (!QFile::remove(real.filePath()))
                throw LVXException(QStringLiteral("Could not remove %1").arg(real.filePath()));
            // The folder the upload was written into, once empty; never the
            // temporary folder itself.
            const QString folder = real.absolutePath();
            // rmdir() removes empty folders only, and its result is ignored on purpose of the
            // loop: with two files in one folder the first call fails quietly and the second,
            // after the last file, succeeds.
            if (folder.startsWith(temp + QLatin1Char('/')))
                QDir().rmdir(folder);
        } catch (...) {
            logger.error(QStringLiteral("Error while deleting file : ") + path, true);
        }
    }
}
