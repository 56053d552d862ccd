#pragma once
// The Explore tab's "Preview" section: a sample of the selected source in a
// PreviewWidget with the sampling strip under it, in a collapsible section
// built on first use just above the last item of the explorer column. The
// manager builds, from the source's figures, the sampling record that the
// strip edits, and hands the user's choice back on load of the item it was
// made for. GUI thread only.
#include "lumivorexcore/fwd.h"

#include <QPointer>

#include <cstdint>
#include <functional>
#include <optional>

class AppState;
class CollapsibleBox;
class PreviewWidget;
class QVBoxLayout;
class QWidget;
class SamplingSettingsWidget;

class PreviewManager {
public:
    PreviewManager(QWidget* parent_widget, AppState* bench_state, QVBoxLayout* parent_v_layout,
                   std::function<void()> on_preview_ready);

    // Builds the section once.
    void create_widgets_and_event_handlers();
    // Shows the preview of `item` and installs its figures: a new sampling
    // record, which belongs to `item` of the active explorer.
    void display(const lumivorexcore::ConnConfPtr& item, lumivorexcore::DataFramePtr df,
                 std::optional<int64_t> total_size_in_bytes = std::nullopt,
                 std::optional<int64_t> sample_size = std::nullopt,
                 std::optional<int64_t> estimated_total_rows = std::nullopt);
    // Shows and opens the section and, with a frame, the frame; the figures
    // stay.
    void display_simple(lumivorexcore::DataFramePtr df = nullptr);
    // A new source's preview with provisional figures: a new sampling
    // record, so nothing of the source shown before carries over. It belongs
    // to the active explorer's next item until a preview shows one. Builds,
    // shows and opens the section the first time only.
    void display_start();
    void hide();
    // Empties the table (no rows, no columns, disabled) and hides the
    // sampling strip, so that a selection that is not previewed never shows
    // the rows or takes the sampling of the one before. The next display,
    // display_simple with a frame or display_start shows the strip again.
    void hide_data();
    // The record the strip holds; none before the section or a record
    // exists, and none after hide_data until the strip is shown again.
    lumivorexcore::SamplingSettingsPtr get_selected_sampling_settings() const;
    // The record to load `item` with: the one of its own preview (or the
    // provisional one of the explorer it is chosen in), none for an item that
    // was not previewed (it loads with the defaults). The sampling fields of
    // `item` do not count.
    lumivorexcore::SamplingSettingsPtr sampling_settings_for(const lumivorexcore::ConnConf& item) const;
    bool is_visible() const;

    QPointer<QWidget> parent_widget;
    AppState* bench_state;
    QPointer<QVBoxLayout> parent_v_layout;
    QPointer<CollapsibleBox> widget_box;
    QPointer<PreviewWidget> widget;
    QPointer<SamplingSettingsWidget> sampling_settings_widget;
    std::function<void()> on_preview_ready;

private:
    void _update_preview_df(lumivorexcore::DataFramePtr df);
    void _initialize_sampling_settings();

    std::optional<int64_t> _estimated_total_rows;
    lumivorexcore::SamplingSettingsPtr _sampling_settings;
    std::optional<int64_t> _total_size_in_bytes;
    std::optional<int64_t> _sample_size;
    // Set by hide_data: the strip's record belongs to an earlier selection.
    bool _sampling_cleared = false;
    // What the record was made for: the explorer active then and the item
    // previewed (none for a provisional record).
    const void* _sampling_explorer = nullptr;
    lumivorexcore::ConnConfPtr _sampling_item;
    void _show_sampling();
};
