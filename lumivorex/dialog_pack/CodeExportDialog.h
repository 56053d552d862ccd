#pragma once
#include "lumivorex/common_widgets/LVXDialog.h"
#include "lumivorexcore/conn/ConnDef.h"

#include <QList>
#include <QStringList>

#include <memory>

class Ui_CodeExportDialog;

// Chooses one data platform and one code template for a code export, its
// name and options. Clicking a platform's or template's check box or button
// makes it the only one checked in its group. The options that write
// connections or credentials into files start unchecked and show a warning
// while either is checked.
class CodeExportDialog : public LVXDialog {
    Q_OBJECT

public:
    CodeExportDialog(QWidget* parent, AppState* bench_state, const QString& tab_name, const QString& export_name);
    ~CodeExportDialog() override;

    // Makes the platform "PANDAS", "DASK", "RAPIDS", "RAPIDS_MULTI" or
    // "SPARK" the only one checked; throws LVXException "Unknown engine
    // <name>" otherwise.
    void _handle_data_engine_selection(const QString& selected_engine);
    // Makes the template "JUPYTER", "PYTHON_LIB" or "AIRFLOW" the only one
    // checked; throws LVXException "Unknown template <name>" otherwise.
    void _handle_data_template_selection(const QString& selected_template);

    // What the export reads back after OK: the checked platforms in form
    // order; the checked templates in form order, "AIRFLOW" followed by
    // "PYTHON_LIB" unless that is there already; the export name as a file
    // and module name ("*" dropped, `fallback` when nothing is left).
    QList<lumivorexcore::LVXEng> engine_list() const;
    QStringList template_list() const;
    QString export_name(const QString& fallback) const;

    std::unique_ptr<Ui_CodeExportDialog> ui;

private:
    void _update_secrets_warning();
};
