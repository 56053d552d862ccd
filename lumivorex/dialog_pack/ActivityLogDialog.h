#pragma once
#include "lumivorex/common_widgets/LVXDialog.h"

#include <memory>

class Ui_ActivityLogDialog;

// Shows a log text read-only in a fixed-pitch font. Ok and Save both accept;
// Save also sets save_clicked, and the caller then writes the log to a file.
class ActivityLogDialog : public LVXDialog {
    Q_OBJECT

public:
    ActivityLogDialog(QWidget* parent, AppState* bench_state, const QString& activity_log,
                      const QString& title = QStringLiteral("Activity Log"));
    ~ActivityLogDialog() override;

    std::unique_ptr<Ui_ActivityLogDialog> ui;
    bool save_clicked = false;
    const QString activity_log;

private:
    void _on_save();
};
