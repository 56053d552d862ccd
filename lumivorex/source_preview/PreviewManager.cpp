/*
 * Shows a data sample in a collapsible box together with the sampling settings that belong to it.
 * The widgets are built on first use; each display then replaces the data and, except in
 * display_simple, starts a new settings record. That record is tied to the explorer active at the
 * time and, after display, to the item shown. sampling_settings_for checks both ties before it
 * hands the settings out, so that a choice made for one source is not applied to another.
 */
#include "lumivorex/source_preview/PreviewManager.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/common_widgets/SamplingSettingsWidget.h"
#include "lumivorex/fold_box/CollapsibleBox.h"
#include "lumivorex/source_preview/PreviewWidget.h"
#include "lumivorex/ui/Ui_PreviewWidgetBase.h"

#include "lumivorexcore/conn/ConnConf.h"
#include "lumivorexcore/conn/SamplingSettings.h"

#include <QVBoxLayout>

namespace {

// `conf` without its sampling, so that an item compares as the same item
// whatever sampling it was read or is loaded with.
lumivorexcore::ConnConfPtr without_sampling(const lumivorexcore::ConnConf& conf)
{
    // Works on a clone, so the caller's configuration keeps its sampling.
    lumivorexcore::ConnConfPtr bare = conf.clone();
    bare->sampling_method.clear();
    bare->sample_size_app.reset();
    bare->sample_size.reset();
    return bare;
}

} // namespace

PreviewManager::PreviewManager(QWidget* parent_widget, AppState* bench_state, QVBoxLayout* parent_v_layout,
                               std::function<void()> on_preview_ready)
    : parent_widget(parent_widget), bench_state(bench_state), parent_v_layout(parent_v_layout),
      on_preview_ready(std::move(on_preview_ready))
{
}

void PreviewManager::create_widgets_and_event_handlers()
{
    if (widget_box)
        return;
    widget_box = new CollapsibleBox(nullptr, QStringLiteral("Preview"));
    widget = new PreviewWidget(parent_widget);
    sampling_settings_widget = new SamplingSettingsWidget(parent_widget, bench_state);
    widget->ui->widget_vertical_Layout->addWidget(sampling_settings_widget);
    widget_box->setContentLayout(widget->ui->widget_vertical_Layout);
    // Puts the box before the layout's last item: with 3 items it goes in at index 2. With an
    // empty layout the index is -1, which Qt takes as append.
    const int n = parent_v_layout->count();
    parent_v_layout->insertWidget(n - 1, widget_box, 0, Qt::AlignTop);
    widget->ui->read_all_columns_check->hide();
}

void PreviewManager::_update_preview_df(lumivorexcore::DataFramePtr df)
{
    if (!widget_box)
        create_widgets_and_event_handlers();
    widget->update_df(std::move(df));
}

void PreviewManager::display_simple(lumivorexcore::DataFramePtr df)
{
    if (!widget_box)
        create_widgets_and_event_handlers();
    // Without data the box still opens, but its content stays as it was and on_preview_ready is
    // not called.
    if (df) {
        _show_sampling();
        _update_preview_df(std::move(df));
        if (on_preview_ready)
            on_preview_ready();
    }
    widget_box->setVisible(true);
    widget_box->expand_layout();
}

void PreviewManager::display(const lumivorexcore::ConnConfPtr& item, lumivorexcore::DataFramePtr df,
                             std::optional<int64_t> total_size_in_bytes, std::optional<int64_t> sample_size,
                             std::optional<int64_t> estimated_total_rows)
{
    // Comes first because it builds the widgets that _initialize_sampling_settings uses without a
    // check.
    display_simple(std::move(df));
    _estimated_total_rows = estimated_total_rows;
    _total_size_in_bytes = total_size_in_bytes;
    _sample_size = sample_size;
    _initialize_sampling_settings();
    // Must follow _initialize_sampling_settings, which resets the item. A null item leaves the
    // settings tied to the explorer alone.
    _sampling_item = item ? without_sampling(*item) : nullptr;
}

void PreviewManager::display_start()
{
    // Another source starts from its own settings: the record of the one
    // shown before (its figures, technique and engine) never carries over.
    if (!widget)
        display_simple(nullptr);
    // Starting figures for a source that has not been previewed yet. No item is recorded with
    // them, so sampling_settings_for accepts any item as long as the same explorer is active.
    _estimated_total_rows = 1000000;
    _total_size_in_bytes = 0;
    _sample_size = 10000;
    _initialize_sampling_settings();
}

void PreviewManager::_initialize_sampling_settings()
{
    _sampling_settings = std::make_shared<lumivorexcore::SamplingSettings>(_estimated_total_rows, _sample_size,
                                                                          _sample_size, _total_size_in_bytes);
    _sampling_settings->initialize();
    sampling_settings_widget->initialize(_sampling_settings);
    // Remembers whose settings these are; once another explorer is active, sampling_settings_for
    // returns null.
    _sampling_explorer = bench_state ? bench_state->active_conn_explorer : nullptr;
    _sampling_item.reset();
    _show_sampling();
}

void PreviewManager::_show_sampling()
{
    _sampling_cleared = false;
    if (sampling_settings_widget)
        sampling_settings_widget->setVisible(true);
}

// Only folds the box away: data and settings remain, and get_selected_sampling_settings still
// returns them. hide_data is the one that withdraws them.
void PreviewManager::hide()
{
    if (!widget_box)
        return;
    widget_box->collapse_layout();
    widget_box->setVisible(false);
}

void PreviewManager::hide_data()
{
    if (!widget)
        return;
    widget->clear();
    // The settings widget keeps its content, so this flag is what makes the getters return null.
    // _show_sampling lifts it again.
    _sampling_cleared = true;
    if (sampling_settings_widget)
        sampling_settings_widget->setVisible(false);
}

lumivorexcore::SamplingSettingsPtr PreviewManager::get_selected_sampling_settings() const
{
    if (!sampling_settings_widget || _sampling_cleared)
        return nullptr;
    return sampling_settings_widget->get_selected_sampling_settings();
}

lumivorexcore::SamplingSettingsPtr PreviewManager::sampling_settings_for(const lumivorexcore::ConnConf& item) const
{
    const lumivorexcore::SamplingSettingsPtr held = get_selected_sampling_settings();
    if (!held || !bench_state || _sampling_explorer != bench_state->active_conn_explorer)
        return nullptr;
    // Both sides are compared without sampling: the same table previewed with 1000 rows and loaded
    // with 5000 still matches, while another table gives null. With no item recorded, this test is
    // passed over.
    if (_sampling_item && *_sampling_item != *without_sampling(item))
        return nullptr;
    return held;
}

bool PreviewManager::is_visible() const { return widget_box && widget_box->isVisible(); }
