#pragma once
// Answers the worksheet's save dialog as a user does, once it is shown
// modally: optionally picks an operation, clicks the output "..." button
// (whose save-file dialog takes the seam's next scripted answer) and presses
// OK, or presses Cancel.
#include "lumivorex/dialog_pack2/SaveDialog.h"
#include "lumivorex/ui/Ui_SaveDialog.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>

#include <functional>
#include <optional>

struct SaveDialogScript {
    // Before the browse click: the operation to switch to.
    std::optional<SaveMode> operation;
    // Click the output browse button (the seam answers its file dialog).
    bool browse = true;
    // Runs on the shown dialog before OK or Cancel.
    std::function<void(SaveDialog&)> before;
    bool accept = true;
    // Set once the script has run on a shown dialog.
    std::shared_ptr<bool> ran = std::make_shared<bool>(false);

    // Acts on the next save dialog shown modally.
    void arm() const
    {
        const SaveDialogScript script = *this;
        QTimer::singleShot(0, [script]() {
            QPointer<SaveDialog> dialog = qobject_cast<SaveDialog*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            *script.ran = true;
            if (script.operation)
                dialog->ui->operation_combo->setCurrentIndex(int(*script.operation));
            if (dialog && script.browse && dialog->ui->output_conn_browse_button->isVisible())
                dialog->ui->output_conn_browse_button->click();
            if (dialog && script.before)
                script.before(*dialog);
            if (!dialog || !dialog->isVisible())
                return;
            QPushButton* button = dialog->ui->buttonBox->button(script.accept ? QDialogButtonBox::Ok
                                                                               : QDialogButtonBox::Cancel);
            button->click();
        });
    }
};
