#include "lumivorex/dialog_pack/ActivityLogDialog.h"

#include "lumivorex/ui/Ui_ActivityLogDialog.h"

#include <QPushButton>

ActivityLogDialog::ActivityLogDialog(QWidget* parent, AppState* bench_state, const QString& activity_log,
                                     const QString& title)
    : LVXDialog(parent, bench_state), ui(std::make_unique<Ui_ActivityLogDialog>()), activity_log(activity_log)
{
    ui->setupUi(this);
    save_clicked = false;
    setWindowTitle(title);
    change_font_size(ui->activityLogsTextEdit, 1, std::nullopt, std::nullopt, QStringLiteral("Courier New"));
    ui->activityLogsTextEdit->setPlainText(activity_log);
    connect(ui->buttonBox->button(QDialogButtonBox::Save), &QPushButton::clicked, this,
            &ActivityLogDialog::_on_save);
}

ActivityLogDialog::~ActivityLogDialog() = default;

void ActivityLogDialog::_on_save()
{
    save_clicked = true;
}
