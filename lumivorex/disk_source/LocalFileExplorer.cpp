/*
 * Shows the local file system as a tree and previews or loads the files picked in it. Each listing
 * runs in its own numbered LocalListingThread, which delivers entries in batches; _install_batches
 * puts them into the tree in the GUI thread and _on_listing_finished settles the rest, including
 * errors. The numbers let a newer listing of the same place replace an older one that is still
 * arriving. _walk holds folders still to be opened one below the other and moves on as listings
 * arrive. Clicks and typed paths lead to a preview only after the file's ending, and for pickles
 * the user's consent, have been checked.
 */
#include "lumivorex/disk_source/LocalFileExplorer.h"

#include "lumivorex/disk_source/LocalListingThread.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/bench_state/ThreadManager.h"
#include "lumivorex/common_widgets/LVXStatusBar.h"
#include "lumivorex/fold_box/CollapsibleBox.h"
#include "lumivorex/notice_box/MsgBox.h"
#include "lumivorex/shared/AppDef.h"
#include "lumivorex/signal_hub/SignalRegistry.h"
#include "lumivorex/source_preview/PreviewManager.h"

#include "lumivorexcore/conf/CoreDef.h"
#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/util/FilePathUtil.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <qplatformdefs.h>
#include <QVBoxLayout>

using namespace lumivorexcore;

namespace {
// Also compared with the status bar's current text on finish, so that a message set by somebody
// else is not wiped.
const QString READING_FILES = QStringLiteral("Reading files...");
} // namespace

LocalFileExplorer::LocalFileExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout,
                                     PreviewManager* preview_manager, std::shared_ptr<APIManager> api_manager,
                                     AppState* bench_state, ExploreTaskPtr explore_task)
    : CloudNodeExplorer(parent_widget, parent_v_layout, preview_manager, std::move(api_manager), bench_state,
                        std::move(explore_task))
{
    conn_type = LVXConn::LOCAL_FILE;
}

// Can be called repeatedly; navigate_widget_box marks that the section has been built.
void LocalFileExplorer::create_widgets_and_event_handlers()
{
    if (navigate_widget_box)
        return;
    _build_navigate_section();
}

void LocalFileExplorer::display_default_data()
{
    // The root listing comes first: it is counted as pending at once, so _set_default_key only
    // notes the folders and the walk starts when entries arrive.
    _on_browse();
    _set_default_key();
}

// Plans the folders to open, outermost first: for the home /home/u these are /home/u,
// /home/u/samples and /home/u/samples/data. Each can be found only after the one above it has been
// listed.
void LocalFileExplorer::_set_default_key()
{
    const QString home = QDir::cleanPath(CoreDef::user_home());
    const QString samples = QDir(home).filePath(QStringLiteral("samples"));
    _walk = QStringList{home, samples, QDir(samples).filePath(QStringLiteral("data"))};
    if (_pending_listings == 0)
        _continue_walk();
}

// Opens the planned folders as far as the tree already reaches. It is called again after each
// installed or finished listing, and it gives up the remaining folders when the next one is absent
// and no listing is pending.
void LocalFileExplorer::_continue_walk()
{
    while (!_walk.isEmpty()) {
        LVXDirectoryTreeModel* model = directory_model();
        if (!model || !model->find_by_key(QDir::cleanPath(_walk.first()))) {
            // A listing still arriving may bring the folder.
            if (_pending_listings == 0)
                _walk.clear();
            return;
        }
        // Expanding may start a listing at once, which shows as a changed _listing_seq. An
        // unchanged number means no listing was started, and the loop goes straight on to the next
        // folder. The folder leaves _walk before it is expanded, so a resumed walk does not open
        // it twice.
        const quint64 before = _listing_seq;
        _go_to_path(_walk.takeFirst());
        if (_listing_seq != before)
            return; // the folder is being listed: the walk goes on when it arrives
    }
}

// Expands the folder only if it is already in the tree; false otherwise, without starting a
// listing for it. The path is cleaned first because the keys are looked up in that form.
bool LocalFileExplorer::_go_to_path(const QString& path)
{
    LVXDirectoryTreeModel* model = directory_model();
    if (!model)
        return false;
    const std::optional<QModelIndex> index = model->find_by_key(QDir::cleanPath(path));
    if (!index)
        return false;
    navigate_tree_view->expand(*index);
    return true;
}

void LocalFileExplorer::_on_browse() { get_tree_view_elements(std::nullopt, std::nullopt); }


// The endings are compared with case. A ".zip" counts only when ".pickle" stands right before it.
bool LocalFileExplorer::is_pickle(const QString& key)
{
    return key.endsWith(QLatin1String(".pickle")) || key.endsWith(QLatin1String(".pickle.zip"));
}

bool LocalFileExplorer::is_previewable(const QString& key)
{
    return key.endsWith(QLatin1String(".csv")) || key.endsWith(QLatin1String(".lvx")) || is_pickle(key);
}

// Worksheets (".ws") are the addition here: a double click loads them, while a single click shows
// no preview.
bool LocalFileExplorer::is_quick_loadable(const QString& key)
{
    return is_previewable(key) || key.endsWith(QLatin1String(".ws"));
}

// No is the default button, so pressing Enter straight away refuses.
bool LocalFileExplorer::_confirm_pickle(const QString& key)
{
    const auto answer = notice_box->question(
        QStringLiteral("%1 is a pickle file. Reading a pickle file runs the code it holds, which can do anything "
                       "on this computer.\n\nOpen it only if you trust where it came from. Open it?")
            .arg(QDir::toNativeSeparators(key)),
        QString(), QStringLiteral("Pickle file"), QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    return answer == QMessageBox::Yes;
}

void LocalFileExplorer::_on_tree_view_item_click(const QModelIndex& index)
{
    const LVXDirectoryTreeElementPtr element = _select_clicked_element(index);
    if (!element)
        return;
    if (element->is_folder)
        return;
    if (!is_previewable(element->key))
        return;
    // get_preview_data does not ask about pickles itself, so each caller has to ask before calling
    // it.
    if (is_pickle(element->key) && !_confirm_pickle(element->key))
        return;
    get_preview_data();
}

void LocalFileExplorer::_on_tree_view_item_double_click(const QModelIndex& index)
{
    const LVXDirectoryTreeElementPtr element = LVXDirectoryTreeModel::element_at(index);
    // The assertion acts only in debug builds; the check after it covers the others.
    Q_ASSERT(element);
    if (!element)
        return;
    // Set before the folder test, so a double-clicked folder becomes the selected element too, and
    // before on_quick_load is raised.
    selected_tree_element = element;
    if (element->is_folder || !is_quick_loadable(element->key))
        return;
    if (is_pickle(element->key) && !_confirm_pickle(element->key))
        return;
    bench_state->signals_->on_quick_load();
}

// The path comes from the get_explorer_selected_key callback in bench_state, not from the tree.
// Without a callback the path is empty and the error text is still empty; preview_problem catches
// that case.
ConnConfAnswer LocalFileExplorer::get_conn_conf()
{
    const QString key = bench_state->get_explorer_selected_key ? bench_state->get_explorer_selected_key() : QString();
    return {std::make_shared<LocalFileConnConf>(key), QString()};
}

// Starts a listing and returns true right away, which says nothing about its success. Without an
// element_uuid the entries become the tree's root, otherwise they go below that folder.
bool LocalFileExplorer::get_tree_view_elements(const std::optional<QString>& prefix,
                                               const std::optional<QString>& element_uuid)
{
    LocalListingThread* thread = _new_listing(prefix, element_uuid);
    // The thread may finish after the explorer is gone; the expired token then keeps the callback
    // from touching it.
    std::weak_ptr<int> alive = _alive_token();
    bench_state->thread_manager->start_dynamic_thread(thread, [this, alive](QThread* t) {
        if (alive.expired())
            return;
        _on_listing_finished(static_cast<LocalListingThread*>(t));
    });
    bench_state->signals_->on_show_status_bar(READING_FILES);
    return true;
}

// Creates the thread, gives it the next number and counts it as pending. Every thread made here
// must therefore reach _on_listing_finished, or the status message stays and the walk keeps
// waiting.
LocalListingThread* LocalFileExplorer::_new_listing(const std::optional<QString>& prefix,
                                                    const std::optional<QString>& element_uuid)
{
    auto* thread = new LocalListingThread(parent_widget, bench_state, local_file_meta_tree, prefix, element_uuid,
                                          ++_listing_seq);
    // The newest number is kept once for the root and once per folder, so listings of different
    // folders do not outdate each other.
    if (!element_uuid || element_uuid->isEmpty())
        _last_root_listing_seq = thread->listing_seq;
    else
        _latest_folder_listing[*element_uuid] = thread->listing_seq;
    ++_pending_listings;
    std::weak_ptr<int> alive = _alive_token();
    // Queued with the thread object as context: the handler runs in the GUI thread, where the tree
    // may be changed, and the connection ends when the thread object is deleted.
    QObject::connect(
        thread, &LocalListingThread::batch_ready, thread,
        [this, alive, thread] {
            if (!alive.expired())
                _install_batches(thread);
        },
        Qt::QueuedConnection);
    return thread;
}

// A listing is stale when a later one was started for the same place: if a folder was listed as
// number 4 and again as 6, 4 is stale and 6 is not. A root listing does not make folder listings
// stale; those are dropped when their folder can no longer be found.
bool LocalFileExplorer::_is_stale(const LocalListingThread* thread) const
{
    if (!thread->element_uuid || thread->element_uuid->isEmpty())
        return thread->listing_seq < _last_root_listing_seq;
    return thread->listing_seq < _latest_folder_listing.value(*thread->element_uuid, 0);
}

void LocalFileExplorer::_install_batches(LocalListingThread* thread)
{
    // Takes everything that has gathered so far, so one call may serve several batch_ready signals
    // and a later call may find nothing.
    std::vector<std::vector<LVXDirectoryTreeElementPtr>> batches = thread->take_batches();
    if (batches.empty())
        return;
    if (_is_stale(thread)) {
        // A newer listing of the same folder (or of the root) replaces it.
        thread->cancel();
        logger.debug(QStringLiteral("Older listing dropped"));
        return;
    }
    const bool root_listing = !thread->element_uuid || thread->element_uuid->isEmpty();
    // True only if nothing was taken before: three batches in the first take give 3 == 3, two more
    // in the next give 5 against 2.
    bool first = thread->batches_taken() == static_cast<int>(batches.size());
    for (const std::vector<LVXDirectoryTreeElementPtr>& batch : batches) {
        // Model and folder index are looked up anew for each batch, because installing the
        // previous one may have changed the tree and a QModelIndex does not survive such changes
        // reliably.
        LVXDirectoryTreeModel* model = directory_model();
        std::optional<QModelIndex> folder;
        if (!root_listing) {
            folder = model ? model->find_by_uuid(*thread->element_uuid) : std::nullopt;
            if (!folder) {
                thread->cancel();
                logger.debug(QStringLiteral("Listing of a folder no longer in the tree dropped"));
                return;
            }
        }
        if (first) {
            // The first entries replace the tree (root) or the folder's placeholder.
            on_tree_view_elements_ready(batch, thread->element_uuid);
            display();
            first = false;
        } else if (root_listing) {
            model->add_root_elements(batch);
        } else {
            // Copied because a vector of pointers to the derived element type does not convert to
            // a vector of pointers to its base.
            model->add_children(*folder, std::vector<TreeElementPtr>(batch.begin(), batch.end()));
        }
    }
    _resize_columns_to_navigate_tree_view_contents();
    // The new entries may include the next folder of the walk.
    _continue_walk();
}

void LocalFileExplorer::_on_listing_finished(LocalListingThread* thread)
{
    // Lowered before anything else, since _continue_walk uses the count to decide whether waiting
    // still makes sense.
    if (_pending_listings > 0)
        --_pending_listings;
    // The status line says "Reading files..." only while files are read.
    if (_pending_listings == 0 && bench_state->statusbar &&
        bench_state->statusbar->currentMessage() == READING_FILES)
        bench_state->statusbar->clearMessage();
    // Checked before the result, so the failure of a replaced listing is not reported to the user.
    if (_is_stale(thread)) {
        logger.debug(QStringLiteral("Older listing dropped"));
        _continue_walk();
        return;
    }
    if (!thread->op_result.success) {
        // The folders below cannot appear after a failure, so the walk ends here.
        _walk.clear();
        // The folder closes again with its "Loading..." row, so that opening
        // it once more tries again.
        if (thread->element_uuid && !thread->element_uuid->isEmpty())
            if (LVXDirectoryTreeModel* model = directory_model())
                if (const std::optional<QModelIndex> folder = model->find_by_uuid(*thread->element_uuid))
                    navigate_tree_view->collapse(*folder);
        // The user's situation (no such folder, no permission) in its own words.
        if (thread->op_result.is_user_error) {
            const QString why = thread->op_result.details.value_or(QString());
            // Without details the general message below is shown instead.
            if (!why.isEmpty()) {
                notice_box->error(why, QString(), QString(), true);
                return;
            }
        }
        notice_box->error(QStringLiteral("Could not read the folder ")
                              + QDir::toNativeSeparators(thread->prefix.value_or(LocalFileMetaTree::default_root()))
                              + QLatin1Char('.'),
                          thread->op_result.details.value_or(QString()));
        return;
    }
    // The batches not handed over yet; a folder listing whose folder left the tree is dropped.
    _install_batches(thread);
    // Needed even after _install_batches, which returns early when no batches are left; with the
    // count now lower, a walk whose next folder never came is ended here.
    _continue_walk();
}


// Previews the file named by get_conn_conf. Problems that can be told without opening the file are
// reported first; an exception while reading becomes a message as well.
void LocalFileExplorer::get_preview_data()
{
    auto [conn_conf, err] = get_conn_conf();
    if (!err.isEmpty()) {
        notice_box->error(err);
        return;
    }
    const QString file_path = conn_conf->file_path;
    // A pipe would block the reader; the others fail without a word.
    const QString problem = preview_problem(file_path);
    if (!problem.isEmpty()) {
        notice_box->error(problem, QString(), QString(), true);
        return;
    }
    try {
        const FileReadStats stats = local_file.get_file_read_stats(file_path);
        // Statistics may come without a preview frame, in which case the sample size is 0.
        const int64_t sample_size = stats.preview_df ? stats.preview_df->row_count() : 0;
        preview_manager->display(conn_conf, stats.preview_df, stats.file_size, sample_size, stats.estimated_rows);
        on_preview_ready(file_path, stats.estimated_rows);
    } catch (const std::exception& e) {
        logger.debug(QStringLiteral("Could not preview ") + file_path, true);
        notice_box->error(QStringLiteral("Could not preview %1.").arg(QDir::toNativeSeparators(file_path)),
                          QString::fromUtf8(e.what()), QString(), true);
    }
}

// Returns the reason why the path cannot be previewed, or an empty string when it can. It looks
// only at the file's status and does not open it, so a pipe cannot block here. Symbolic links are
// followed: a link to a regular file passes, a dangling one counts as no file.
QString LocalFileExplorer::preview_problem(const QString& path)
{
    const QString shown = QDir::toNativeSeparators(path);
    QT_STATBUF st;
    if (path.isEmpty() || QT_STAT(QFile::encodeName(path).constData(), &st) != 0)
        return QStringLiteral("There is no file at %1.").arg(shown);
    if (S_ISDIR(st.st_mode))
        return QStringLiteral("%1 is a folder, not a file.").arg(shown);
    if (!S_ISREG(st.st_mode))
        return QStringLiteral("%1 is not a regular file (it is a pipe, socket or device), so it cannot be previewed.")
            .arg(shown);
    if (!QFileInfo(path).isReadable())
        return QStringLiteral("You have no permission to read %1.").arg(shown);
    return QString();
}

// Takes the tree to a typed path and previews it when it is a previewable file. The text is
// trimmed and cleaned first: " /tmp/x/../a.csv " becomes /tmp/a.csv, and /tmp is listed.
void LocalFileExplorer::go_to_typed_path(const QString& typed)
{
    const QString path =
        QDir::cleanPath(lumivorexcore::FilePathUtil::expand_home(QDir::fromNativeSeparators(typed.trimmed())));
    const QFileInfo info(path);
    // Blank input returns before the preview is hidden, so it changes nothing.
    if (typed.trimmed().isEmpty())
        return;
    // Whatever the path turns out to be, the rows of the file shown before
    // are not its rows.
    if (preview_manager)
        preview_manager->hide_data();
    if (!info.exists()) {
        notice_box->error(QStringLiteral("There is no file or folder at %1.").arg(QDir::toNativeSeparators(path)),
                          QString(), QString(), true);
        return;
    }
    if (info.isDir()) {
        get_tree_view_elements(path, std::nullopt);
        return;
    }
    // For a file its containing folder becomes the listed root, even when the file itself cannot
    // be previewed or the user declines a pickle.
    get_tree_view_elements(info.path(), std::nullopt);
    if (!is_previewable(path))
        return;
    if (is_pickle(path) && !_confirm_pickle(path))
        return;
    get_preview_data();
}

// Builds the widgets on first use, so callers need not call create_widgets_and_event_handlers
// beforehand.
void LocalFileExplorer::display()
{
    if (!navigate_widget_box)
        create_widgets_and_event_handlers();
    _show_widget(true);
}

void LocalFileExplorer::hide()
{
    if (preview_manager)
        preview_manager->hide();
    // Before the first display there is no section to hide.
    if (navigate_widget_box)
        _show_widget(false);
}

void LocalFileExplorer::_create_folder(const QString& full_path) { local_file.create_folder(full_path); }

// Deleting is refused here whatever the arguments: nothing on disk is touched and the answer is
// false.
bool LocalFileExplorer::_delete_key(const QString&, bool) { return false; }


