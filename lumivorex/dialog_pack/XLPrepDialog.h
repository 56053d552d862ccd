#pragma once
#include "lumivorex/common_widgets/LVXDialog.h"

#include <QString>

#include <memory>

class Ui_XLPrepDialog;

// The choice behind a worksheet's Excel preparation: export a sample of the
// worksheet to a workbook (sampling technique and row count, kept within the
// worksheet's rows and the sheet row limit), or import an edited workbook or
// a data-preparation file (".dp"), which needs a worker on a cloud node.
// The dialog exports and imports nothing: it accepts with `operation`
// ("export" or "import") and `file_name` set, and the caller acts on them,
// reading the sample size from ui->numberofRowsLineEdit.
class XLPrepDialog : public LVXDialog {
    Q_OBJECT

public:
    static const QString ERR_EXCEL_MAX_ROWS_ERR;
    // Shown at the top of the dialog, and as the Import button's tool tip, when
    // the worksheet has no node worker.
    static const QString NODE_NEEDED_NOTE;

    XLPrepDialog(QWidget* parent, AppState* bench_state, const QString& tab_name, qint64 row_count,
                 bool has_webs_client);
    ~XLPrepDialog() override;

    std::unique_ptr<Ui_XLPrepDialog> ui;
    qint64 row_count = 0;
    QString operation;
    QString tab_name;
    QString file_name;
    // "ALL", "TOP", "RANDOM" or "BOTTOM", following the sampling combo.
    QString sampling_technique;
    bool has_webs_client = false;

    void _sampling_technique_text_changed();
    void _on_export();
    void _on_import();
};
