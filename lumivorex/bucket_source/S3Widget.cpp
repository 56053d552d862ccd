#include "lumivorex/bucket_source/S3Widget.h"

#include "lumivorex/ui/Ui_S3WidgetBase.h"

#include "lumivorexcore/log/LogManager.h"

S3Widget::S3Widget(QWidget* parent_widget)
    : QWidget(parent_widget), logger(lumivorexcore::log_manager_glbl().get_logger()),
      ui(std::make_unique<Ui_S3WidgetBase>())
{
    ui->setupUi(this);
    ui->aws_secret_key_edit->setEchoMode(QLineEdit::Password);
}

S3Widget::~S3Widget() = default;
