#include "lumivorex/common_widgets/AdvancedSettingsDialog.h"

#include "lumivorex/common_widgets/SamplingRowCount.h"
#include "lumivorex/icon_store/IconManager.h"
#include "lumivorex/shared/TextUtil.h"
#include "lumivorex/ui/Ui_AdvancedSamplingSettingsDialogBase.h"

#include "lumivorexcore/conn/SamplingSettings.h"
#include "lumivorexcore/util/NumberUtil.h"

#include <QSignalBlocker>

using namespace lumivorexcore;

namespace {

QString bold_rich_text(const QString& text)
{
    return QStringLiteral("<html><head/><body><p><span style=\" font-weight:600;\">") + text
           + QStringLiteral("</span></p></body></html>");
}

// A count equal to the source's total is that estimate: it says "about".
QString optional_row_count_text(const std::optional<int64_t>& rows, const std::optional<int64_t>& estimated_total)
{
    if (!rows)
        return QString();
    return estimated_total && *rows == *estimated_total && *rows > 0 ? lvx_about_row_count_text(*rows)
                                                                     : lvx_row_count_text(*rows);
}

} // namespace

AdvancedSettingsDialog::AdvancedSettingsDialog(QWidget* parent, AppState* bench_state,
                                               SamplingSettingsPtr sampling_settings)
    : LVXDialog(parent, bench_state), _sampling_settings(std::move(sampling_settings))
{
    ui = std::make_unique<Ui_AdvancedSamplingSettingsDialogBase>();
    ui->setupUi(this);
    _create_ui();
    _create_event_handlers();
    _apply_data();
    // The form's 330 pixels are too narrow for wide fonts: each group's rows
    // are laid out at their preferred width, so grow to what the rows ask for.
    resize(size().expandedTo(sizeHint()));
}

AdvancedSettingsDialog::~AdvancedSettingsDialog() = default;

SamplingSettingsPtr AdvancedSettingsDialog::selected_sampling_settings() const
{
    return _sampling_settings;
}

void AdvancedSettingsDialog::_create_ui()
{
    QComboBox* techniques = ui->sampling_technique_combobox;
    techniques->addItem(icons->sampling_all_icon(), QStringLiteral("All"));
    techniques->addItem(icons->sampling_top_icon(), QStringLiteral("Top"));
    techniques->addItem(icons->sampling_random_icon(), QStringLiteral("Random"));
    techniques->addItem(icons->sampling_bottom_icon(), QStringLiteral("Bottom"));

    for (LVXEng eng : {LVXEng::PANDAS, LVXEng::DASK, LVXEng::RAPIDS, LVXEng::RAPIDS_MULTI, LVXEng::SPARK})
        ui->engine_combo_box->addItem(lvx_eng_text(eng), QVariant::fromValue(eng));
}

void AdvancedSettingsDialog::_create_event_handlers()
{
    connect(ui->button_box, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(ui->button_box, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(ui->read_percentage_app_spin_box, QOverload<int>::of(&QSpinBox::valueChanged), this,
            [this] { _read_percentage_value_changed(); });
    connect(ui->read_rows_app_line_edit, &QLineEdit::textChanged, this,
            [this] { _read_rows_app_line_edit_value_changed(); });
    connect(ui->read_rows_node_line_edit, &QLineEdit::textChanged, this,
            [this] { _read_rows_node_line_edit_value_changed(); });
    connect(ui->engine_combo_box, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            [this] { _engine_changed(); });
    connect(ui->sampling_technique_combobox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            [this] { _sampling_technique_changed(); });
}

void AdvancedSettingsDialog::_apply_data()
{
    if (!_sampling_settings)
        return;
    _apply_data_to_sampling_technique();
    _apply_data_to_engine();
    _apply_data_to_sample_size_app();
    _apply_data_to_sample_size_node();
    _apply_data_to_percentage_spin_box();
    _apply_data_to_total_rows_label();
    _apply_data_to_file_size();
}

void AdvancedSettingsDialog::_apply_data_to_sampling_technique()
{
    // Not blocked: moving the entry runs the technique handler.
    const int index = ui->sampling_technique_combobox->findText(_sampling_settings->sampling_technique);
    if (index > -1)
        ui->sampling_technique_combobox->setCurrentIndex(index);
}

void AdvancedSettingsDialog::_apply_data_to_engine()
{
    if (!_sampling_settings->engine)
        return; // no entry carries "no engine"
    const int index = ui->engine_combo_box->findData(QVariant::fromValue(*_sampling_settings->engine));
    if (index > -1)
        ui->engine_combo_box->setCurrentIndex(index);
}

void AdvancedSettingsDialog::_apply_data_to_sample_size_app()
{
    const QSignalBlocker blocker(ui->read_rows_app_line_edit);
    ui->read_rows_app_line_edit->setText(optional_row_count_text(_sampling_settings->sample_size_app, _sampling_settings->total_rows));
}

void AdvancedSettingsDialog::_apply_data_to_sample_size_node()
{
    const QSignalBlocker blocker(ui->read_rows_node_line_edit);
    ui->read_rows_node_line_edit->setText(optional_row_count_text(_sampling_settings->sample_size_node, _sampling_settings->total_rows));
}

void AdvancedSettingsDialog::_apply_data_to_percentage_spin_box()
{
    const QSignalBlocker blocker(ui->read_percentage_app_spin_box);
    ui->read_percentage_app_spin_box->setValue(_sampling_settings->sample_size_app_percentage);
}

void AdvancedSettingsDialog::_apply_data_to_total_rows_label()
{
    const auto& total = _sampling_settings->total_rows;
    const QString text =
        total ? QStringLiteral("~") + lvx_row_count_text(NumberUtil::round_number_to_readable_number(*total))
              : QString();
    ui->estimated_total_rows_label->setText(bold_rich_text(text));
}

void AdvancedSettingsDialog::_apply_data_to_file_size()
{
    ui->file_size_label->setText(bold_rich_text(TextUtil::bytes_to_text(_sampling_settings->total_size_in_bytes)));
}

QString AdvancedSettingsDialog::_get_selected_sampling_technique() const
{
    return ui->sampling_technique_combobox->currentText();
}

std::optional<LVXEng> AdvancedSettingsDialog::_get_selected_engine() const
{
    const QVariant data = ui->engine_combo_box->currentData();
    if (!data.canConvert<LVXEng>())
        return std::nullopt;
    return data.value<LVXEng>();
}

void AdvancedSettingsDialog::_sampling_technique_changed()
{
    if (!_sampling_settings)
        return;
    _sampling_settings->change_with_sampling_technique(_get_selected_sampling_technique());
    _apply_data();
}

void AdvancedSettingsDialog::_engine_changed()
{
    if (!_sampling_settings)
        return;
    _sampling_settings->engine = _get_selected_engine();
}

void AdvancedSettingsDialog::_read_percentage_value_changed()
{
    if (!_sampling_settings)
        return;
    _sampling_settings->change_with_percentage(ui->read_percentage_app_spin_box->value());
    _apply_data();
}

void AdvancedSettingsDialog::_read_rows_app_line_edit_value_changed()
{
    const std::optional<int64_t> rows = lvx_parse_row_count(ui->read_rows_app_line_edit->text());
    if (!rows || !_sampling_settings)
        return; // the text stays as typed
    _sampling_settings->change_with_sample_size_app(*rows, false);
    _apply_data();
}

void AdvancedSettingsDialog::_read_rows_node_line_edit_value_changed()
{
    const std::optional<int64_t> rows = lvx_parse_row_count(ui->read_rows_node_line_edit->text());
    if (!rows || !_sampling_settings)
        return;
    _sampling_settings->change_with_sample_size_node(*rows, false);
    _apply_data();
}

int64_t AdvancedSettingsDialog::_get_selected_sample_size_app()
{
    if (const auto rows = lvx_parse_row_count(ui->read_rows_app_line_edit->text()))
        return *rows;
    ui->read_rows_app_line_edit->setText(QString());
    return 0;
}

int64_t AdvancedSettingsDialog::_get_selected_sample_size_node()
{
    if (const auto rows = lvx_parse_row_count(ui->read_rows_node_line_edit->text()))
        return *rows;
    ui->read_rows_node_line_edit->setText(QString());
    return 0;
}

void AdvancedSettingsDialog::_set_read_percentage_app_spin_box(int percentage)
{
    const QSignalBlocker blocker(ui->read_percentage_app_spin_box);
    ui->read_percentage_app_spin_box->setValue(percentage);
}

void AdvancedSettingsDialog::_set_read_rows_app(int64_t rows, bool set_with_rounding)
{
    if (set_with_rounding)
        rows = NumberUtil::round_number_to_readable_number(rows);
    ui->read_rows_app_line_edit->setText(_number_formatter.format_int(rows));
}

void AdvancedSettingsDialog::_set_read_rows_node(int64_t rows, bool set_with_rounding)
{
    if (set_with_rounding)
        rows = NumberUtil::round_number_to_readable_number(rows);
    ui->read_rows_node_line_edit->setText(_number_formatter.format_int(rows));
}
