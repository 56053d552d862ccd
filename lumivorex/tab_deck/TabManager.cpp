#include "lumivorex/tab_deck/TabManager.h"

#include "lumivorex/source_browser/ExploreTab.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/common_widgets/LVXStatusBar.h"
#include "lumivorex/notice_box/MsgBox.h"
#include "lumivorex/profile_view/ProfileTab.h"
#include "lumivorex/shared/AppDef.h"
#include "lumivorex/shared/TextUtil.h"
#include "lumivorex/sheet_view/WSTab.h"
#include "lumivorex/signal_hub/SignalRegistry.h"
#include "lumivorex/tab/DeletedTab.h"

#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/result/Err.h"
#include "lumivorexcore/util/FilePathUtil.h"

#include <QMainWindow>
#include <QTabBar>
#include <QTabWidget>
#include <QToolBar>

#include <stdexcept>

using namespace lumivorexcore;

namespace {
constexpr int RENAME_BOUND = 10000;
const char* const NO_FREE_NAME = "Worksheet name exist and could not create a new name. Please close other worksheets";
} // namespace

TabManager::TabManager(AppState* bench_state_)
    : logger(log_manager_glbl().get_logger()), bench_state(bench_state_),
      notice_box(std::make_unique<MsgBox>(bench_state_->main_frame)), _context(std::make_unique<QObject>())
{
    _connect_actions();
    _connect_to_global_signals();
}

TabManager::~TabManager()
{
    // Connections go first, so no handler reaches a half-destroyed manager.
    _context.reset();
    _pending_tabs.clear();
    _tab_list.clear();
}

QMainWindow* TabManager::main_frame() const { return bench_state->main_frame; }
QTabWidget* TabManager::tab_holder() const { return bench_state->tab_holder; }

std::vector<Tab*> TabManager::tab_list() const
{
    std::vector<Tab*> out;
    out.reserve(_tab_list.size());
    for (const auto& tab : _tab_list)
        out.push_back(tab.get());
    return out;
}

int TabManager::live_tab_count() const
{
    int count = 0;
    for (const auto& tab : _tab_list)
        if (!dynamic_cast<DeletedTab*>(tab.get()))
            ++count;
    return count;
}

bool TabManager::_tab_limit_reached() const
{
    if (live_tab_count() < AppDef::MAX_OPEN_WS)
        return false;
    notice_box->error(QStringLiteral("You can have a maximum of %1 number of worksheets.").arg(AppDef::MAX_OPEN_WS));
    return true;
}

void TabManager::_connect_actions()
{
    QObject::connect(tab_holder(), &QTabWidget::currentChanged, _context.get(),
                     [this](int) { _on_tab_holder_changed(); });
}

void TabManager::_connect_to_global_signals()
{
    SignalRegistry* hub = bench_state->signals_.get();
    QObject* ctx = _context.get();
    hub->connect_to_on_close_current_tab([this] { close_tab(); }, ctx);
    hub->connect_to_on_settings([this] { on_settings(); }, ctx);
    hub->connect_to_on_display_tab([this](int tab_id) { _on_display_tab(tab_id); }, ctx);
    hub->connect_to_on_remove_tab([this](int tab_id) { _on_remove_tab(tab_id); }, ctx);
    hub->connect_to_on_display_in_memory_conn(
        [this](const DataFramePtr& df, const QString& tab_name, const QString& activity_log) {
            _display_in_memory_conn(df, tab_name, activity_log);
        },
        ctx);
    hub->connect_to_on_create_plot_view([this](WSTab* parent_sheet_view) { create_plot_view(parent_sheet_view); },
                                        ctx);
    hub->connect_to_on_open_sheet_view(
        [this](const QString& file_path, const QString& tab_name, bool delete_after_open) {
            _on_open_sheet_view(file_path, tab_name, delete_after_open);
        },
        ctx);
    hub->connect_to_on_open_sheet_view_from_node(
        [this](const CloudNodePtr& node, const QString& file_path, const QString& tab_name, bool delete_after_open) {
            _on_open_sheet_view_from_node(node, file_path, tab_name, delete_after_open);
        },
        ctx);
    hub->connect_to_on_create_profile_view(
        [this](const CloudNodePtr& cloud_node, const QString& profile_name, const QString& profile_uuid) {
            create_profile_view(cloud_node, profile_name, profile_uuid);
        },
        ctx);
    hub->connect_to_on_create_script_view([this](WSTab* parent_sheet_view) { create_script_view(parent_sheet_view); },
                                          ctx);
    hub->connect_to_on_apply_code(
        [this](int sheet_view_id, int script_view_id, const QString& custom_code) {
            _on_apply_code(sheet_view_id, script_view_id, custom_code);
        },
        ctx);
    hub->connect_to_on_file_transfer_request(
        [this](const FileTransferDefPtr& file_transfer_def) { _on_file_transfer_request(file_transfer_def); }, ctx);
    hub->connect_to_on_cloud_nodes_changed([this] { _on_cloud_nodes_changed(); }, ctx);
    hub->connect_to_on_open_web_page(
        [this](const QString& tab_name, const QString& web_url) { _on_open_web_page(tab_name, web_url); }, ctx);
    hub->connect_to_on_open_ext_svc_web_page(
        [this](const QString& ext_svc_name, const QString& local_url, const CloudNodePtr& node, const QString& tab_name,
               const QString& tool_tip) { _on_open_ext_svc_web_page(ext_svc_name, local_url, node, tab_name, tool_tip); },
        ctx);
    hub->connect_to_on_open_help([this](bool use_development_server) { _on_open_help(use_development_server); }, ctx);
    hub->connect_to_on_create_new_node([this] { _on_create_new_node(); }, ctx);
    hub->connect_to_on_start_explore_task([this](const ExploreTaskPtr& task) { _on_start_explore_task(task); }, ctx);
    hub->connect_to_on_explore_task_finished(
        [this](const ExploreTaskPtr& task, const ExploreResultPtr& result) { _on_explore_task_finished(task, result); },
        ctx);
    hub->connect_on_replace_sheet_view(
        [this](int current_tab_id, const QString& tab_name, const CloudNodePtr& node, const ConnConfPtr& conn_conf,
               const EngConfPtr& eng_conf, const SamplingSettingsPtr& sampling_settings,
               const StepList& initial_steps) {
            _on_replace_sheet_view(current_tab_id, tab_name, node, conn_conf, eng_conf, sampling_settings,
                                   initial_steps);
        },
        ctx);
}

// ---------------------------------------------------------------------------
// Profile tabs

void TabManager::create_profile_view(const CloudNodePtr& cloud_node, const QString& profile_name,
                                     const QString& profile_uuid)
{
    ++last_tab_id;
    if (_tab_limit_reached())
        return;
    const QString name = _get_session_unique_tab_name(profile_name);
    std::unique_ptr<ProfileTab> tab = Tab::create<ProfileTab>(last_tab_id, name, bench_state, cloud_node, profile_uuid);
    ProfileTab* profile_tab = tab.get();
    if (!profile_tab->open()) {
        profile_tab->delete_();
        Tab::destroy_later(std::move(tab));
        return;
    }
    add_tab(std::move(tab));
    tab_holder()->setCurrentWidget(profile_tab->tab_widget.data());
}

// ---------------------------------------------------------------------------
// Lookups

Tab* TabManager::get_tab(int tab_id) const
{
    for (const auto& tab : _tab_list)
        if (tab->tab_id == tab_id)
            return tab.get();
    return nullptr;
}

int TabManager::get_tab_id(int tab_holder_index) const
{
    QWidget* page = tab_holder()->widget(tab_holder_index);
    if (!page)
        return -1;
    const QString name = page->objectName();
    const int sep = name.indexOf(QLatin1Char('_'));
    const QString digits = sep < 0 ? name : name.mid(sep + 1);
    bool ok = false;
    const int tab_id = digits.toInt(&ok);
    if (!ok)
        throw std::invalid_argument(QStringLiteral("Tab page '%1' carries no tab id").arg(name).toStdString());
    return tab_id;
}

int TabManager::get_current_tab_id() const { return get_tab_id(tab_holder()->currentIndex()); }

Tab* TabManager::get_current_tab() const
{
    const int tab_id = get_current_tab_id();
    return tab_id < 0 ? nullptr : get_tab(tab_id);
}

Tab* TabManager::get_tab_by_name(const QString& tab_name) const
{
    if (tab_name.isNull())
        return nullptr;
    for (const auto& tab : _tab_list)
        if (tab->tab_name() == tab_name)
            return tab.get();
    return nullptr;
}

std::optional<int> TabManager::_get_tab_index_of(Tab* tab) const
{
    if (!tab || !tab->tab_widget)
        return std::nullopt;
    const int index = tab_holder()->indexOf(tab->tab_widget.data());
    if (index < 0)
        return std::nullopt;
    return index;
}

int TabManager::_index_of_entry(const Tab* tab) const
{
    for (size_t i = 0; i < _tab_list.size(); ++i)
        if (_tab_list[i].get() == tab)
            return int(i);
    return -1;
}

// ---------------------------------------------------------------------------
// Insertion and display

void TabManager::add_tab(std::unique_ptr<Tab> tab_owned, std::optional<int> tab_index, bool display_immediately)
{
    if (!tab_owned)
        return;
    Tab* tab = tab_owned.get();
    if (_index_of_entry(tab) < 0) {
        _tab_list.push_back(std::move(tab_owned));
        _update_tab_name_to_be_session_unique(tab);
    } else {
        // Already owned by the registry: the handle passed in is the same
        // object and must not delete it.
        (void)tab_owned.release();
    }

    QTabWidget* holder = tab_holder();
    if (tab == static_cast<Tab*>(single_explore_tab) || tab == _node_console_tab()) {
        // The two singletons stand at their own places.
        _display_singleton_tab(tab);
    } else {
        const std::optional<QIcon> icon = tab->icon();
        const QString text = tab->tab_text();
        if (tab_index.has_value()) {
            if (icon)
                holder->insertTab(*tab_index, tab->tab_widget.data(), *icon, text);
            else
                holder->insertTab(*tab_index, tab->tab_widget.data(), text);
        } else {
            if (icon)
                holder->addTab(tab->tab_widget.data(), *icon, text);
            else
                holder->addTab(tab->tab_widget.data(), text);
        }
        tab->is_hidden_tab = false;
    }
    holder->setTabToolTip(holder->indexOf(tab->tab_widget.data()), tab->tool_tip);
    if (display_immediately)
        holder->setCurrentWidget(tab->tab_widget.data());
}

void TabManager::_display_tab(Tab* tab)
{
    if (!tab || !tab->tab_widget)
        return;
    if (tab_holder()->indexOf(tab->tab_widget.data()) < 0)
        return;
    tab_holder()->setCurrentWidget(tab->tab_widget.data());
}

void TabManager::_on_display_tab(int tab_id)
{
    if (Tab* tab = get_tab(tab_id))
        _display_tab(tab);
}

void TabManager::_on_remove_tab(int tab_id)
{
    if (Tab* tab = get_tab(tab_id))
        remove_tab(tab);
}

// ---------------------------------------------------------------------------
// Names

QString TabManager::_increment_tab_name(const QString& tab_name)
{
    const int blank = tab_name.lastIndexOf(QLatin1Char(' '));
    if (blank >= 0) {
        QString digits = tab_name.mid(blank + 1);
        bool numeric = !digits.isEmpty();
        for (QChar c : digits)
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
                numeric = false;
                break;
            }
        if (numeric) {
            // Exact decimal increment of any length, leading zeros dropped.
            while (digits.size() > 1 && digits.front() == QLatin1Char('0'))
                digits.remove(0, 1);
            int i = digits.size() - 1;
            while (i >= 0 && digits[i] == QLatin1Char('9')) {
                digits[i] = QLatin1Char('0');
                --i;
            }
            if (i < 0)
                digits.prepend(QLatin1Char('1'));
            else
                digits[i] = QChar(digits[i].unicode() + 1);
            return tab_name.left(blank + 1) + digits;
        }
    }
    return tab_name + QStringLiteral(" 2");
}

int TabManager::_tab_name_count(const QString& tab_name) const
{
    int count = 0;
    for (const auto& tab : _tab_list)
        if (tab->tab_name() == tab_name)
            ++count;
    return count;
}

bool TabManager::_tab_name_exists(const QString& tab_name) const { return _tab_name_count(tab_name) > 0; }

QString TabManager::_get_session_unique_tab_name(const QString& tab_name) const
{
    QString candidate = TextUtil::shorten_tab_name(tab_name.isEmpty() ? QStringLiteral("Sheet") : tab_name);
    for (int renames = 0;; ++renames) {
        if (renames > RENAME_BOUND)
            throw std::out_of_range(NO_FREE_NAME);
        if (!_tab_name_exists(candidate))
            return candidate;
        candidate = _increment_tab_name(candidate);
    }
}

QString TabManager::generate_tab_name_from_file_path(const QString& file_path, bool local_path) const
{
    QString base = file_path;
    if (local_path) {
        base = FilePathUtil::local_file_name(base);
    } else {
        if (base.size() >= 2 && base[1] == QLatin1Char(':') && base[0].isLetter())
            base = base.mid(2);
        base = FilePathUtil::file_name(base);
    }
    const int dot = base.lastIndexOf(QLatin1Char('.'));
    if (dot >= 0) {
        bool only_dots_before = true;
        for (int i = 0; i < dot; ++i)
            if (base[i] != QLatin1Char('.')) {
                only_dots_before = false;
                break;
            }
        if (!only_dots_before)
            base = base.left(dot);
    }
    return _get_session_unique_tab_name(TextUtil::shorten_tab_name(base));
}

void TabManager::_update_tab_name_to_be_session_unique(Tab* tab)
{
    tab->set_tab_name(TextUtil::shorten_tab_name(tab->tab_name()));
    for (int renames = 0;; ++renames) {
        if (renames > RENAME_BOUND)
            throw std::out_of_range(NO_FREE_NAME);
        if (_tab_name_count(tab->tab_name()) <= 1)
            return;
        tab->set_tab_name(_increment_tab_name(tab->tab_name()));
    }
}

// ---------------------------------------------------------------------------
// Commands for the current tab

void TabManager::on_save(SaveMode save_mode)
{
    if (Tab* tab = get_current_tab())
        tab->save(save_mode_text(save_mode));
}

void TabManager::on_copy()
{
    if (Tab* tab = get_current_tab())
        tab->copy();
}

void TabManager::show_status_bar(const QString& msg, std::optional<int> timeout_msec)
{
    bench_state->statusbar->showMessage(msg, TextUtil::status_display_msecs(msg, timeout_msec));
}

// ---------------------------------------------------------------------------
// Focus change

void TabManager::_on_tab_holder_changed()
{
    try {
        const int changed_tab_id = get_current_tab_id();
        previous_tab_id = active_tab_id;
        active_tab_id = changed_tab_id;
        bench_state->active_tab_id = active_tab_id;
        bench_state->statusbar->clearMessage();
        // Entries are read by index: a tab's handler may not add or remove
        // entries, but the list is never iterated through invalidated storage.
        for (size_t i = 0; i < _tab_list.size(); ++i) {
            Tab* tab = _tab_list[i].get();
            tab->remove_actions();
            if (tab->tab_id == previous_tab_id)
                tab->lost_focus();
        }
        for (size_t i = 0; i < _tab_list.size(); ++i) {
            Tab* tab = _tab_list[i].get();
            if (tab->tab_id != active_tab_id)
                continue;
            tab->insert_actions();
            tab->reset_toolbar_actions();
            tab->gained_focus();
        }
        // Last, so that a failing tab hook leaves the chooser as it was.
        _prepare_cloud_node_select_tool_bar();
        _prepare_cloud_node_select_tool_bar_visibility();
    } catch (...) {
        logger.error(QStringLiteral("Could not handle tab change"), true);
        notice_box->error(QStringLiteral("Could not handle tab change"), Err::get_err_traceback());
    }
}

// ---------------------------------------------------------------------------
// Closing

void TabManager::close_tab(Tab* tab, int tab_id, int tab_holder_index, bool ask_close_confirmation)
{
    if (!tab) {
        if (tab_holder_index >= 0)
            tab_id = get_tab_id(tab_holder_index);
        if (tab_id >= 0)
            tab = get_tab(tab_id);
        if (!tab)
            tab = get_current_tab();
    }
    if (!tab)
        return;
    if (ask_close_confirmation) {
        if (!_confirm_close(tab))
            return;
        // The question's event loop may have closed the tab meanwhile.
        if (_index_of_entry(tab) < 0)
            return;
    }
    // The single tabs are hidden rather than deleted.
    if (tab && (tab == static_cast<Tab*>(single_explore_tab) || tab == _node_console_tab()))
        remove_tab(tab);
    else
        delete_tab(tab);
    if (tab_holder()->count() == 0)
        bench_state->toolbar->setVisible(true);
}

bool TabManager::_confirm_close(Tab* tab) const
{
    if (!_confirm_close_code_tab(tab))
        return false;
    const auto* sheet = dynamic_cast<const WSTab*>(tab);
    if (!sheet || !sheet->changed || !AppDef::WARN_WHILE_GUI_CLOSING)
        return true;
    return _not_saved_answer_is_yes(QStringLiteral("Worksheet is not saved.\nDo you still want to close it?"));
}

bool TabManager::_not_saved_answer_is_yes(const QString& msg) const
{
    const std::optional<QMessageBox::StandardButton> answer = notice_box->question(
        msg, QString(), QStringLiteral("Not Saved"), QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    return answer == QMessageBox::Yes;
}

QStringList TabManager::unsaved_sheet_view_names() const
{
    QStringList names;
    for (const auto& tab : _tab_list)
        if (const auto* sheet = dynamic_cast<const WSTab*>(tab.get()); sheet && sheet->changed)
            names << sheet->tab_name();
    return names;
}

bool TabManager::confirm_quit() const
{
    if (!AppDef::WARN_WHILE_GUI_CLOSING)
        return true;
    const QStringList names = unsaved_sheet_view_names();
    if (names.isEmpty())
        return true;
    const QString msg =
        names.size() == 1
            ? QStringLiteral("Worksheet %1 is not saved.\nDo you still want to quit?").arg(names.front())
            : QStringLiteral("These worksheets are not saved:\n%1\nDo you still want to quit?")
                  .arg(names.join(QLatin1Char('\n')));
    return _not_saved_answer_is_yes(msg);
}

void TabManager::close_all_tabs()
{
    for (size_t i = 0; i < _tab_list.size(); ++i)
        if (Tab* tab = _tab_list[i].get())
            close_tab(tab, -1, -1, false);
}

void TabManager::remove_tab(Tab* tab)
{
    if (!tab)
        tab = get_current_tab();
    if (!tab)
        return;
    const int index = tab->tab_widget ? tab_holder()->indexOf(tab->tab_widget.data()) : -1;
    if (index > -1)
        tab_holder()->removeTab(index);
    // The Explore tab only hides, however it goes: no query of its previews
    // runs on while it is out of sight.
    if (tab == static_cast<Tab*>(single_explore_tab))
        single_explore_tab->stop_previews();
    tab->is_hidden_tab = true;
    bench_state->shift_pressed = false;
    bench_state->ctl_pressed = false;
}

void TabManager::delete_tab(Tab* tab)
{
    if (!tab)
        return;
    remove_tab(tab);
    tab->remove_actions();
    tab->delete_();
    // A closed worksheet reads its file no more.
    _remove_file_after_load(tab);
    _replace_with_deleted_tab(tab);
    bench_state->shift_pressed = false;
    bench_state->ctl_pressed = false;
}

void TabManager::_replace_with_deleted_tab(Tab* tab)
{
    const int tab_id = tab->tab_id;
    const QString deleted_name = tab->tab_name() + QStringLiteral("_deleted");
    const size_t n = _tab_list.size();
    for (size_t i = 0; i < n; ++i) {
        if (_tab_list[i]->tab_id != tab_id)
            continue;
        std::unique_ptr<Tab> old = std::move(_tab_list[i]);
        _tab_list[i] = Tab::create<DeletedTab>(tab_id, deleted_name, bench_state);
        // The closed tab goes at the next turn of the event loop, never
        // inside one of its own handlers.
        Tab::destroy_later(std::move(old));
    }
}

TabNameRightClickActions TabManager::get_get_tab_name_right_click_actions(int tab_holder_index) const
{
    Tab* tab = get_tab(get_tab_id(tab_holder_index));
    if (!tab)
        return {};
    return tab->get_tab_name_right_click_actions();
}
