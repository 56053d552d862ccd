#pragma once
#include "lumivorexcore/fwd.h"

#include <QWidget>

#include <cstdint>
#include <memory>

class AppState;
class IconManager;
class Ui_SamplingSettingsWidgetBase;

// The one-row sampling strip: "Read" technique, row count "rows, or ~"
// percentage "% of total", an "Advanced" button and a description of the node
// rows and engine. It edits the record it holds in place; the advanced dialog
// works on a copy, which the strip takes instead of its record only when the
// dialog is accepted. GUI thread only.
class SamplingSettingsWidget : public QWidget {
    Q_OBJECT

public:
    SamplingSettingsWidget(QWidget* parent_widget, AppState* bench_state,
                           lumivorexcore::SamplingSettingsPtr sampling_settings = nullptr,
                           Qt::WindowFlags flags = Qt::WindowFlags());
    ~SamplingSettingsWidget() override;

    // Holds `sampling_settings` and shows it; none changes nothing.
    void initialize(lumivorexcore::SamplingSettingsPtr sampling_settings);
    // The held record itself (none before the first record).
    lumivorexcore::SamplingSettingsPtr get_selected_sampling_settings() const;

    AppState* bench_state = nullptr;
    std::unique_ptr<Ui_SamplingSettingsWidgetBase> ui;
    IconManager* icons = nullptr;

protected:
    void _create_event_handlers();
    QString _get_selected_sampling_technique() const;
    void _sampling_technique_changed();
    void _advanced_settings_clicked();

    // Shows the held record in every widget.
    void _apply_data();
    void _apply_data_to_sampling_technique();
    void _apply_data_to_sample_size_app();
    void _apply_data_to_percentage_spin_box();
    void _apply_description_text();
    // "{ Read Rows in Node: N, Engine : NAME }" for what the advanced dialog set
    // beyond the strip; empty when there is nothing to say.
    QString _get_advanced_settings_description_text() const;

    lumivorexcore::SamplingSettingsPtr _sampling_settings;

private:
    void _read_percentage_value_changed();
    void _row_count_value_changed();
    // Sets the row count to a readable count near `rows` (100 instead of 0),
    // letting the field's handler run on the new text.
    void _set_read_rows_count_with_rounding(int64_t rows);
};
