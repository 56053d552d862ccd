#include "lumivorex/dialog_pack/AboutDialog.h"

#include "lumivorex/shared/AppDef.h"
#include "lumivorex/ui/Ui_about_dialog.h"

#include <QPixmap>

AboutDialog::AboutDialog(QWidget* parent, AppState* bench_state)
    : LVXDialog(parent, bench_state), ui(std::make_unique<Ui_about_dialog>())
{
    ui->setupUi(this);
    // A missing image leaves the label empty.
    ui->header_img_label->setPixmap(
        QPixmap(LOGO_PATH).scaled(50, 50, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    ui->header_label->setText(QStringLiteral("Lumivorex AI version ") + AppDef::APP_VERSION);
    adjustSize();
}

AboutDialog::~AboutDialog() = default;
