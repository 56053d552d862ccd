#pragma once
#include "lumivorex/common_widgets/LVXDialog.h"

#include <memory>

class Ui_FlexEditDialog;

// A plain-text editor with two spare buttons and OK / Cancel. It has no logic
// of its own: the caller sets the title, size, text, highlighter, buttons and
// read-only state, runs it modally and, when it was accepted, reads
// ui->mainPlainTextEdit. The editor's font is 5 points above its default.
class FlexEditDialog : public LVXDialog {
    Q_OBJECT

public:
    FlexEditDialog(QWidget* parent, AppState* bench_state);
    ~FlexEditDialog() override;

    std::unique_ptr<Ui_FlexEditDialog> ui;
};
