#pragma once
#include "lumivorex/common_widgets/LVXDialog.h"

#include <memory>

class Ui_about_dialog;

// The about box: the product logo, "Lumivorex AI version " and the
// application version, the product description and the support links (which
// open in the system web browser), and OK.
class AboutDialog : public LVXDialog {
    Q_OBJECT

public:
    static inline const QString LOGO_PATH = QStringLiteral(":/rc/img/lumivorex.png");

    AboutDialog(QWidget* parent, AppState* bench_state);
    ~AboutDialog() override;

    std::unique_ptr<Ui_about_dialog> ui;
};
