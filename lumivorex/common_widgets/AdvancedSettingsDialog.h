#pragma once
#include "lumivorex/common_widgets/LVXDialog.h"
#include "lumivorex/shared/NumberFormatUtil.h"

#include "lumivorexcore/conn/ConnDef.h"
#include "lumivorexcore/fwd.h"

#include <cstdint>
#include <memory>

class Ui_AdvancedSamplingSettingsDialogBase;

// The modal dialog behind the sampling strip's "Advanced" button: technique,
// percentage and rows read into the workbench, engine and rows read on the
// node, with the source's estimated row count and size. Every edit goes at once
// into the record handed in (the strip hands in a copy and keeps it only when
// the dialog is accepted). GUI thread only.
class AdvancedSettingsDialog : public LVXDialog {
    Q_OBJECT

public:
    AdvancedSettingsDialog(QWidget* parent, AppState* bench_state,
                           lumivorexcore::SamplingSettingsPtr sampling_settings);
    ~AdvancedSettingsDialog() override;

    // The record handed to the constructor, with every edit made since.
    lumivorexcore::SamplingSettingsPtr selected_sampling_settings() const;

    std::unique_ptr<Ui_AdvancedSamplingSettingsDialogBase> ui;

protected:
    void _create_ui();
    void _create_event_handlers();

    // Shows the record in every widget.
    void _apply_data();
    void _apply_data_to_sampling_technique();
    void _apply_data_to_engine();
    void _apply_data_to_sample_size_app();
    void _apply_data_to_sample_size_node();
    void _apply_data_to_percentage_spin_box();
    void _apply_data_to_total_rows_label();
    void _apply_data_to_file_size();

    QString _get_selected_sampling_technique() const;
    std::optional<lumivorexcore::LVXEng> _get_selected_engine() const;

    void _sampling_technique_changed();
    void _engine_changed();
    void _read_percentage_value_changed();
    void _read_rows_app_line_edit_value_changed();
    void _read_rows_node_line_edit_value_changed();

    // The field's count; a field that holds no count is emptied and gives 0.
    int64_t _get_selected_sample_size_app();
    int64_t _get_selected_sample_size_node();
    void _set_read_percentage_app_spin_box(int percentage);

    lumivorexcore::SamplingSettingsPtr _sampling_settings;
    NumberFormatUtil _number_formatter{false, true};

private:
    // Write a count into the field (made readable first when asked), letting
    // the field's handler run on the new text.
    void _set_read_rows_app(int64_t rows, bool set_with_rounding = true);
    void _set_read_rows_node(int64_t rows, bool set_with_rounding = true);
};
