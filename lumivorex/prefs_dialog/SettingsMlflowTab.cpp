#include "lumivorex/prefs_dialog/SettingsMlflowTab.h"

#include "lumivorex/notice_box/MsgBox.h"
#include "lumivorex/prefs_dialog/SecretText.h"
#include "lumivorex/ui/Ui_SettingsMlflowConfWidget.h"

#include "lumivorexcore/conf/CoreConf.h"

#include <QFontMetrics>
#include <QLineEdit>
#include <QSpacerItem>
#include <QVBoxLayout>

using namespace lumivorexcore;

SettingsMlflowWidget::SettingsMlflowWidget(QWidget* parent, AppState* bench_state_)
    : QWidget(parent), bench_state(bench_state_), core_conf(core_conf_glbl()),
      ui(std::make_unique<Ui_SettingsMlflowConfWidget>())
{
    ui->setupUi(this);
    // Connection strings and artifact locations are long: the boxes show
    // about fifty characters, not a few.
    const int width = QFontMetrics(font()).averageCharWidth() * 50;
    for (QLineEdit* edit : {ui->db_connection_str_line_edit, ui->s3_uri_line_edit}) {
        edit->setMinimumWidth(width);
        edit->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    refresh_ui();
}

SettingsMlflowWidget::~SettingsMlflowWidget() = default;

void SettingsMlflowWidget::refresh_ui()
{
    if (const auto conn_str = core_conf.mlflow__db_conn_str()) {
        _stored_db_conn_str = *conn_str;
        ui->db_connection_str_line_edit->setText(secret_text::mask_conn_str(*conn_str));
    }
    if (const auto uri = core_conf.mlflow__artifacts_uri())
        ui->s3_uri_line_edit->setText(*uri);
}

QString SettingsMlflowWidget::db_conn_str() const
{
    return secret_text::unmask_conn_str(ui->db_connection_str_line_edit->text(), _stored_db_conn_str);
}

void SettingsMlflowWidget::save()
{
    core_conf.set_mlflow__db_conn_str(db_conn_str());
    core_conf.set_mlflow__artifacts_uri(ui->s3_uri_line_edit->text());
}

SettingsMlflowTab::SettingsMlflowTab(QWidget* parent, AppState* bench_state_, std::function<void()> on_ui_changed_)
    : SettingsTab(parent, bench_state_)
{
    on_ui_changed = std::move(on_ui_changed_);
    _create_widgets();
}

void SettingsMlflowTab::_create_widgets()
{
    main_vertical_layout = _begin_page(QStringLiteral("settings_mlflow_tab"));
    mlflow_conf_widget = new SettingsMlflowWidget(this, bench_state);
    main_vertical_layout->addWidget(mlflow_conf_widget);
    main_vertical_layout->addItem(new QSpacerItem(1, 1, QSizePolicy::Expanding, QSizePolicy::Expanding));
    setLayout(main_vertical_layout);
}

bool SettingsMlflowTab::verify()
{
    if (secret_text::is_conn_str(mlflow_conf_widget->db_conn_str()))
        return true;
    MsgBox(this).error(QStringLiteral("The Mlflow DB Connection String must be a database URL such as "
                                      "postgresql://user:password@host:5432/database. Nothing was saved on the "
                                      "Mlflow page."),
                       QString(), QStringLiteral("Settings"), /*user_error=*/true);
    return false;
}

void SettingsMlflowTab::on_save() { mlflow_conf_widget->save(); }
