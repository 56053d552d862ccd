#include "lumivorex/dialog_pack/CodeExportDialog.h"

#include "lumivorex/ui/Ui_CodeExportDialog.h"
#include "lumivorexcore/codegen/CodeGenerator.h"
#include "lumivorexcore/result/Err.h"

using lumivorexcore::LVXEng;

CodeExportDialog::CodeExportDialog(QWidget* parent, AppState* bench_state, const QString& tab_name,
                                   const QString& export_name)
    : LVXDialog(parent, bench_state), ui(std::make_unique<Ui_CodeExportDialog>())
{
    ui->setupUi(this);
    setWindowTitle(QStringLiteral("Export Code for ") + tab_name);
    change_font_size(ui->data_platform_label, 1, std::nullopt, std::nullopt, std::nullopt, QFont::Normal);
    change_font_size(ui->code_template_label, 1, std::nullopt, std::nullopt, std::nullopt, QFont::Normal);
    ui->export_name_edit->setText(export_name);

    auto engine = [this](const char* name) {
        return [this, name](bool) { _handle_data_engine_selection(QString::fromLatin1(name)); };
    };
    auto tmpl = [this](const char* name) {
        return [this, name](bool) { _handle_data_template_selection(QString::fromLatin1(name)); };
    };
    // `clicked` comes from the user alone (mouse or keyboard), so the
    // handlers' own setChecked calls do not call them again.
    connect(ui->pandasPushButton, &QPushButton::clicked, this, engine("PANDAS"));
    connect(ui->daskPushButton, &QPushButton::clicked, this, engine("DASK"));
    connect(ui->rapidsPushButton, &QPushButton::clicked, this, engine("RAPIDS"));
    connect(ui->sparkPushButton, &QPushButton::clicked, this, engine("SPARK"));
    connect(ui->pandasCheckBox, &QCheckBox::clicked, this, engine("PANDAS"));
    connect(ui->daskCheckBox, &QCheckBox::clicked, this, engine("DASK"));
    connect(ui->rapidsCheckBox, &QCheckBox::clicked, this, engine("RAPIDS"));
    connect(ui->rapidsMultiCheckBox, &QCheckBox::clicked, this, engine("RAPIDS_MULTI"));
    connect(ui->sparkCheckBox, &QCheckBox::clicked, this, engine("SPARK"));
    connect(ui->jupyterPushButton, &QPushButton::clicked, this, tmpl("JUPYTER"));
    connect(ui->pythonLibPushButton, &QPushButton::clicked, this, tmpl("PYTHON_LIB"));
    connect(ui->airflowPushButton, &QPushButton::clicked, this, tmpl("AIRFLOW"));
    connect(ui->jupyterCheckBox, &QCheckBox::clicked, this, tmpl("JUPYTER"));
    connect(ui->pythonLibCheckBox, &QCheckBox::clicked, this, tmpl("PYTHON_LIB"));
    connect(ui->airflowCheckBox, &QCheckBox::clicked, this, tmpl("AIRFLOW"));

    connect(ui->save_conn_to_file_check, &QCheckBox::toggled, this, &CodeExportDialog::_update_secrets_warning);
    connect(ui->save_cloud_credentials_check, &QCheckBox::toggled, this, &CodeExportDialog::_update_secrets_warning);
    _update_secrets_warning();
    adjustSize();
}

CodeExportDialog::~CodeExportDialog() = default;

namespace {

// Checks the box named `name` alone among `boxes`; throws "<error><name>"
// for a name outside them.
void check_only(const QList<QPair<QString, QCheckBox*>>& boxes, const QString& name, const QString& error)
{
    for (const auto& b : boxes)
        b.second->setChecked(false);
    for (const auto& b : boxes)
        if (b.first == name) {
            b.second->setChecked(true);
            return;
        }
    throw lumivorexcore::LVXException(error + name);
}

} // namespace

void CodeExportDialog::_handle_data_engine_selection(const QString& selected_engine)
{
    check_only({{QStringLiteral("PANDAS"), ui->pandasCheckBox},
                {QStringLiteral("DASK"), ui->daskCheckBox},
                {QStringLiteral("RAPIDS"), ui->rapidsCheckBox},
                {QStringLiteral("RAPIDS_MULTI"), ui->rapidsMultiCheckBox},
                {QStringLiteral("SPARK"), ui->sparkCheckBox}},
               selected_engine, QStringLiteral("Unknown engine "));
}

void CodeExportDialog::_handle_data_template_selection(const QString& selected_template)
{
    check_only({{QStringLiteral("JUPYTER"), ui->jupyterCheckBox},
                {QStringLiteral("PYTHON_LIB"), ui->pythonLibCheckBox},
                {QStringLiteral("AIRFLOW"), ui->airflowCheckBox}},
               selected_template, QStringLiteral("Unknown template "));
}

QList<LVXEng> CodeExportDialog::engine_list() const
{
    QList<LVXEng> out;
    const QList<QPair<LVXEng, QCheckBox*>> boxes = {{LVXEng::PANDAS, ui->pandasCheckBox},
                                                    {LVXEng::DASK, ui->daskCheckBox},
                                                    {LVXEng::RAPIDS, ui->rapidsCheckBox},
                                                    {LVXEng::RAPIDS_MULTI, ui->rapidsMultiCheckBox},
                                                    {LVXEng::SPARK, ui->sparkCheckBox}};
    for (const auto& b : boxes)
        if (b.second->isChecked())
            out << b.first;
    return out;
}

QStringList CodeExportDialog::template_list() const
{
    QStringList out;
    if (ui->jupyterCheckBox->isChecked())
        out << QStringLiteral("JUPYTER");
    if (ui->pythonLibCheckBox->isChecked())
        out << QStringLiteral("PYTHON_LIB");
    if (ui->airflowCheckBox->isChecked()) {
        out << QStringLiteral("AIRFLOW");
        // A workflow runs the libraries of its worksheets.
        if (!out.contains(QStringLiteral("PYTHON_LIB")))
            out << QStringLiteral("PYTHON_LIB");
    }
    return out;
}

QString CodeExportDialog::export_name(const QString& fallback) const
{
    return lumivorexcore::codegen::CodeGenerator::safe_export_name(ui->export_name_edit->text(), fallback);
}

void CodeExportDialog::_update_secrets_warning()
{
    ui->secrets_warning_label->setVisible(ui->save_conn_to_file_check->isChecked() ||
                                          ui->save_cloud_credentials_check->isChecked());
}
