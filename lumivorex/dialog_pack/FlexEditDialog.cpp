/*
 * Builds the form and enlarges its editor's font; the text stays in the public ui.
 */
#include "lumivorex/dialog_pack/FlexEditDialog.h"

#include "lumivorex/ui/Ui_FlexEditDialog.h"

FlexEditDialog::FlexEditDialog(QWidget* parent, AppState* bench_state)
    : LVXDialog(parent, bench_state), ui(std::make_unique<Ui_FlexEditDialog>())
{
    ui->setupUi(this);
    change_font_size(ui->mainPlainTextEdit, 5);
}

// Defined here because unique_ptr needs the complete Ui_FlexEditDialog to delete it.
FlexEditDialog::~FlexEditDialog() = default;
