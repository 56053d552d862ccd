#include "lumivorex/common_widgets/SamplingSettingsWidget.h"

#include "lumivorex/common_widgets/AdvancedSettingsDialog.h"
#include "lumivorex/common_widgets/SamplingRowCount.h"
#include "lumivorex/icon_store/IconManager.h"
#include "lumivorex/ui/Ui_SamplingSettingsWidgetBase.h"

#include "lumivorexcore/conn/SamplingSettings.h"
#include "lumivorexcore/util/EnumText.h"
#include "lumivorexcore/util/NumberUtil.h"

#include <QPointer>
#include <QSignalBlocker>
#include <QStringList>

using namespace lumivorexcore;

SamplingSettingsWidget::SamplingSettingsWidget(QWidget* parent_widget, AppState* bench_state_,
                                               SamplingSettingsPtr sampling_settings, Qt::WindowFlags flags)
    : QWidget(parent_widget, flags), bench_state(bench_state_), _sampling_settings(std::move(sampling_settings))
{
    ui = std::make_unique<Ui_SamplingSettingsWidgetBase>();
    ui->setupUi(this);
    icons = &icons_glbl;

    QComboBox* techniques = ui->sampling_technique_combobox;
    techniques->addItem(icons->sampling_all_icon(), QStringLiteral("All"));
    techniques->addItem(icons->sampling_top_icon(), QStringLiteral("Top"));
    techniques->addItem(icons->sampling_random_icon(), QStringLiteral("Random"));
    techniques->addItem(icons->sampling_bottom_icon(), QStringLiteral("Bottom"));
    // The fixed-size box takes the width of its longest entry ("Random" was cut
    // to "Ra…om").
    techniques->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    techniques->setMinimumContentsLength(int(QStringLiteral("Random").size()) + 1);

    ui->read_rows_app_line_edit->setText(lvx_row_count_text(10000));

    _create_event_handlers();
    initialize(_sampling_settings);
}

SamplingSettingsWidget::~SamplingSettingsWidget() = default;

void SamplingSettingsWidget::initialize(SamplingSettingsPtr sampling_settings)
{
    if (!sampling_settings)
        return;
    _sampling_settings = std::move(sampling_settings);
    _apply_data();
    // The technique and the row-count field follow the combo box even when the
    // refresh did not move it.
    _sampling_technique_changed();
}

SamplingSettingsPtr SamplingSettingsWidget::get_selected_sampling_settings() const
{
    return _sampling_settings;
}

void SamplingSettingsWidget::_create_event_handlers()
{
    connect(ui->read_rows_app_line_edit, &QLineEdit::textChanged, this, [this] { _row_count_value_changed(); });
    connect(ui->read_percentage_app_spin_box, QOverload<int>::of(&QSpinBox::valueChanged), this,
            [this] { _read_percentage_value_changed(); });
    connect(ui->sampling_technique_combobox, &QComboBox::currentTextChanged, this,
            [this] { _sampling_technique_changed(); });
    connect(ui->advanced_settings_push_button, &QPushButton::clicked, this, [this] { _advanced_settings_clicked(); });
}

QString SamplingSettingsWidget::_get_selected_sampling_technique() const
{
    return ui->sampling_technique_combobox->currentText();
}

void SamplingSettingsWidget::_sampling_technique_changed()
{
    const QString technique = _get_selected_sampling_technique();
    if (_sampling_settings)
        _sampling_settings->sampling_technique = technique;
    if (technique.toUpper() == QLatin1String("ALL")) {
        ui->read_rows_app_line_edit->setEnabled(false);
        // Not blocked: a change runs the percentage handler.
        ui->read_percentage_app_spin_box->setValue(100);
    } else {
        ui->read_rows_app_line_edit->setEnabled(true);
    }
}

void SamplingSettingsWidget::_read_percentage_value_changed()
{
    if (!_sampling_settings)
        return;
    _sampling_settings->change_with_percentage(ui->read_percentage_app_spin_box->value());
    _apply_data();
}

void SamplingSettingsWidget::_row_count_value_changed()
{
    const std::optional<int64_t> rows = lvx_parse_row_count(ui->read_rows_app_line_edit->text());
    if (!rows || !_sampling_settings)
        return; // the text stays as typed
    _sampling_settings->change_with_sample_size_app(*rows, false);
    _apply_data();
}

void SamplingSettingsWidget::_advanced_settings_clicked()
{
    if (!_sampling_settings)
        return;
    QPointer<AdvancedSettingsDialog> dialog =
        new AdvancedSettingsDialog(this, bench_state, _sampling_settings->copy());
    const int result = dialog->exec();
    if (!dialog)
        return; // the strip, and the dialog with it, went away while it was open
    const SamplingSettingsPtr chosen = dialog->selected_sampling_settings();
    delete dialog;
    if (result != QDialog::Accepted)
        return; // the copy is dropped; the held record is untouched
    _sampling_settings = chosen;
    _apply_data();
}

void SamplingSettingsWidget::_apply_data()
{
    if (!_sampling_settings)
        return;
    _apply_data_to_sampling_technique();
    _apply_data_to_sample_size_app();
    _apply_data_to_percentage_spin_box();
    _apply_description_text();
}

void SamplingSettingsWidget::_apply_data_to_sampling_technique()
{
    // Not blocked: moving the entry runs the technique handler.
    const int index = ui->sampling_technique_combobox->findText(_sampling_settings->sampling_technique);
    if (index > -1)
        ui->sampling_technique_combobox->setCurrentIndex(index);
}

void SamplingSettingsWidget::_apply_data_to_sample_size_app()
{
    const QSignalBlocker blocker(ui->read_rows_app_line_edit);
    const auto& rows = _sampling_settings->sample_size_app;
    ui->read_rows_app_line_edit->setText(rows ? lvx_row_count_text(*rows) : QString());
}

void SamplingSettingsWidget::_apply_data_to_percentage_spin_box()
{
    const QSignalBlocker blocker(ui->read_percentage_app_spin_box);
    ui->read_percentage_app_spin_box->setValue(_sampling_settings->sample_size_app_percentage);
}

void SamplingSettingsWidget::_apply_description_text()
{
    ui->selected_advanced_settings_description_label->setText(_get_advanced_settings_description_text());
}

QString SamplingSettingsWidget::_get_advanced_settings_description_text() const
{
    QStringList pieces;
    const auto& node = _sampling_settings->sample_size_node;
    const auto& app = _sampling_settings->sample_size_app;
    if (node && app && *node > *app)
        pieces << QStringLiteral("Read Rows in Node: ") + QString::number(*node);
    const auto& engine = _sampling_settings->engine;
    if (engine && *engine != LVXEng::PANDAS)
        pieces << QStringLiteral("Engine : ") + enum_name(*engine);
    if (pieces.isEmpty())
        return QString();
    return QStringLiteral("{ ") + pieces.join(QStringLiteral(", ")) + QStringLiteral(" }");
}

void SamplingSettingsWidget::_set_read_rows_count_with_rounding(int64_t rows)
{
    int64_t readable = NumberUtil::round_number_to_readable_number(rows);
    if (readable == 0)
        readable = 100;
    ui->read_rows_app_line_edit->setText(lvx_row_count_text(readable));
}
