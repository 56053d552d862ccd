// The tab manager's worksheet tabs: creation, opening from files, node files,
// frames and the clipboard, replacement in place, and the worksheet commands.
#include "lumivorex/tab_deck/TabManager.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/notice_box/MsgBox.h"
#include "lumivorex/sheet_view/WSTab.h"
#include "lumivorex/source_browser/ExploreTab.h"
#include "lumivorex/tab/DeletedTab.h"

#include "lumivorexcore/conn/FileConnConf.h"
#include "lumivorexcore/conn/InMemoryConnConf.h"
#include "lumivorexcore/frame/DataFrame.h"
#include "lumivorexcore/io/FileReader.h"
#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/worksheet/WorksheetManager.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QTimer>
#include <QTabWidget>

using namespace lumivorexcore;

WSTab* TabManager::get_current_sheet_view() const { return dynamic_cast<WSTab*>(get_current_tab()); }

std::vector<std::shared_ptr<WorksheetManager>> TabManager::get_active_wsm_list() const
{
    std::vector<std::shared_ptr<WorksheetManager>> out;
    for (const auto& tab : _tab_list)
        if (auto* sheet = dynamic_cast<WSTab*>(tab.get()))
            out.push_back(sheet->wsm);
    return out;
}

void TabManager::on_delete_key_pressed()
{
    if (WSTab* ws = get_current_sheet_view())
        ws->on_delete_column();
}

void TabManager::_remove_file_after_load(Tab* tab)
{
    const auto it = _delete_after_load.find(tab);
    if (it == _delete_after_load.end())
        return;
    const QString path = it->second;
    _delete_after_load.erase(it);
    if (QFile::exists(path) && !QFile::remove(path))
        logger.error(QStringLiteral("Could not remove the temporary file %1").arg(path));
}

std::unique_ptr<WSTab> TabManager::create_sheet_view(const ConnConfPtr& conn_conf, const QString& tab_name,
                                                     const CloudNodePtr& node, const EngConfPtr& eng_conf,
                                                     const SamplingSettingsPtr& sampling_settings)
{
    ++last_tab_id;
    if (_tab_limit_reached())
        return nullptr;
    const QString name = _get_session_unique_tab_name(tab_name);
    return Tab::create<WSTab>(last_tab_id, name, bench_state, conn_conf, node, eng_conf, sampling_settings);
}

void TabManager::_when_loaded(WSTab* tab, std::function<void(bool ready)> done)
{
    tab->load_finished_callbacks.push_back(std::move(done));
}

void TabManager::_open_and_add_sheet_view(std::unique_ptr<WSTab> tab, const QString& delete_after_load_path)
{
    WSTab* sheet = tab.get();
    const int opened_from = get_current_tab_id();
    sheet->open();
    add_tab(std::move(tab));
    // A file that fails to load (at once, e.g. a folder or a broken link,
    // or after its first rows were shown) leaves no worksheet to act on: its
    // tab closes, without asking, once the error has been shown. While it is
    // current, the tab it was opened from (e.g. Explore) comes back first,
    // rather than whichever page stands next to it.
    _when_loaded(sheet, [this, id = sheet->tab_id, opened_from](bool ready) {
        if (ready)
            return;
        QTimer::singleShot(0, _context.get(), [this, id, opened_from]() {
            auto* failed = dynamic_cast<WSTab*>(get_tab(id));
            if (!failed)
                return;
            if (get_current_tab() == failed && opened_from != id)
                _on_display_tab(opened_from);
            close_tab(failed, -1, -1, false);
        });
    });
    if (delete_after_load_path.isEmpty())
        return;
    // The load reads the file in the background: it goes once the load has
    // ended, whatever its outcome.
    _delete_after_load[sheet] = delete_after_load_path;
    _when_loaded(sheet, [this, sheet](bool) { _remove_file_after_load(sheet); });
}

void TabManager::_on_open_sheet_view(const QString& file_path, const QString& tab_name, bool delete_after_open)
{
    if (file_path.isEmpty())
        return;
    const QString name = tab_name.isEmpty() ? generate_tab_name_from_file_path(file_path) : tab_name;
    std::unique_ptr<WSTab> tab = create_sheet_view(std::make_shared<LocalFileConnConf>(file_path), name);
    if (!tab)
        return;
    _open_and_add_sheet_view(std::move(tab), delete_after_open ? file_path : QString());
}

void TabManager::_on_open_sheet_view_from_node(const CloudNodePtr& node, const QString& file_path,
                                               const QString& tab_name, bool /*delete_after_open*/)
{
    // A file on a node is never removed from here: no sender asks for it.
    if (file_path.isEmpty())
        return;
    const QString name = tab_name.isEmpty() ? generate_tab_name_from_file_path(file_path, false) : tab_name;
    std::unique_ptr<WSTab> tab = create_sheet_view(std::make_shared<NodeFileConnConf>(file_path), name, node);
    if (!tab)
        return;
    _open_and_add_sheet_view(std::move(tab), QString());
}

void TabManager::_display_in_memory_conn(const DataFramePtr& df, const QString& tab_name, const QString& activity_log)
{
    const QString name = _get_session_unique_tab_name(tab_name);
    std::unique_ptr<WSTab> tab = create_sheet_view(std::make_shared<InMemoryConnConf>(df), name);
    if (!tab)
        return;
    WSTab* sheet = tab.get();
    sheet->open();
    if (!activity_log.isEmpty())
        sheet->wsm->add_log(activity_log);
    add_tab(std::move(tab));
    tab_holder()->setCurrentWidget(sheet->tab_widget.data());
}

void TabManager::_on_replace_sheet_view(int current_tab_id, const QString& tab_name, const CloudNodePtr& node,
                                        const ConnConfPtr& conn_conf, const EngConfPtr& eng_conf,
                                        const SamplingSettingsPtr& sampling_settings, const StepList& initial_steps)
{
    std::unique_ptr<WSTab> tab = create_sheet_view(conn_conf, QStringLiteral("Sheet"), node, eng_conf, sampling_settings);
    if (!tab)
        return;
    QVariantMap open_dict;
    if (!initial_steps.empty())
        open_dict.insert(QStringLiteral("initial_steps"), QVariant::fromValue(initial_steps));
    WSTab* sheet = tab.get();
    sheet->open(open_dict);
    // Until it is ready the new worksheet stays out of the registry and the
    // main window: the old one keeps working in its place.
    sheet->remove_actions();
    _pending_tabs.push_back(std::move(tab));

    _when_loaded(sheet, [this, sheet, current_tab_id, tab_name](bool ready) {
        std::unique_ptr<Tab> pending;
        for (auto it = _pending_tabs.begin(); it != _pending_tabs.end(); ++it)
            if (it->get() == sheet) {
                pending = std::move(*it);
                _pending_tabs.erase(it);
                break;
            }
        if (!pending)
            return;
        if (!ready) {
            pending->delete_();
            Tab::destroy_later(std::move(pending));
            notice_box->error(QStringLiteral("Could not open the worksheet %1 with the new settings; it stays as it was.")
                                  .arg(tab_name));
            return;
        }
        Tab* old = get_tab(current_tab_id);
        std::optional<int> index;
        if (old && !dynamic_cast<DeletedTab*>(old)) {
            index = _get_tab_index_of(old);
            delete_tab(old);
        }
        pending->set_tab_name(tab_name);
        add_tab(std::move(pending), index);
    });
}

DataFramePtr TabManager::_create_df_from_clipboard()
{
    const QString text = QApplication::clipboard()->text();
    if (text.isEmpty())
        return nullptr;
    CsvOptions options;
    options.delimiter = QStringLiteral("\t");
    const ReadResult read = FileReader::read_csv_text(text, options);
    if (!read.op_result.success || !read.df)
        return nullptr;
    if (read.df->row_count() == 0)
        return nullptr;
    return read.df->drop_all_missing_columns()->drop_all_missing_rows();
}

void TabManager::on_paste()
{
    // In the Explore tab Paste pastes the files its Copy remembered.
    if (single_explore_tab && get_current_tab() == static_cast<Tab*>(single_explore_tab)) {
        single_explore_tab->paste();
        return;
    }
    const DataFramePtr df = _create_df_from_clipboard();
    if (!df)
        return;
    _display_in_memory_conn(df, QStringLiteral("Sheet"), QStringLiteral("Pasted from clipboard"));
}
