#include "lumivorex/dialog_pack/WelcomeDialog.h"

#include "lumivorex/settings_file/AppConf.h"
#include "lumivorex/ui/Ui_WelcomeDialog.h"

#include <QPushButton>

WelcomeDialog::WelcomeDialog(QWidget* parent, AppState* bench_state, const QString& title)
    : LVXDialog(parent, bench_state), ui(std::make_unique<Ui_WelcomeDialog>())
{
    ui->setupUi(this);
    setWindowTitle(title);
    settings_file = std::make_unique<AppConf>();
    change_font_size(ui->welcome_label, 4);
    // The form places its widgets at fixed sizes; let the texts show whole
    // with the fonts in use.
    for (QWidget* w : {static_cast<QWidget*>(ui->welcome_label), static_cast<QWidget*>(ui->do_not_show_again_checkbox)})
        w->resize(w->size().expandedTo(w->sizeHint()));
    // After the box's own handler, which has accepted the dialog.
    connect(ui->buttonBox->button(QDialogButtonBox::Ok), &QPushButton::clicked, this, &WelcomeDialog::_on_ok);
}

WelcomeDialog::~WelcomeDialog() = default;

void WelcomeDialog::_on_ok()
{
    if (ui->do_not_show_again_checkbox->isChecked())
        settings_file->set_display_welcome_dialog(false);
}
