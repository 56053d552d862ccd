#include "lumivorex/sql_source/SQLQueryWidget.h"

#include "lumivorex/common_widgets/LVXSQLTextEdit.h"

#include <QFont>
#include <QPushButton>
#include <QSizePolicy>
#include <QVBoxLayout>

SQLQueryWidget::SQLQueryWidget(QWidget* parent, lumivorexcore::ConnConfPtr conf, ExploreTaskPtr task,
                               Qt::WindowFlags flags)
    : QWidget(parent, flags), conn_conf(std::move(conf)), explore_task(std::move(task))
{
    QSizePolicy size_policy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    size_policy.setHorizontalStretch(0);
    size_policy.setVerticalStretch(0);
    vertical_layout = new QVBoxLayout(this);
    vertical_layout->setObjectName(QStringLiteral("vertical_layout"));
    sql_query_text_edit = new LVXSQLTextEdit(this);
    sql_query_text_edit->setObjectName(QStringLiteral("sql_query_text_edit"));
    QFont font;
    font.setPointSize(font.pointSize() + 1);
    sql_query_text_edit->setFont(font);
    size_policy.setHeightForWidth(sql_query_text_edit->sizePolicy().hasHeightForWidth());
    sql_query_text_edit->setSizePolicy(size_policy);
    sql_query_text_edit->setMaximumSize(QUERY_BOX_MAX_WIDTH, QUERY_BOX_MAX_HEIGHT);
    vertical_layout->addWidget(sql_query_text_edit);
    run_query_button = new QPushButton(this);
    run_query_button->setObjectName(QStringLiteral("run_query_button"));
    run_query_button->setText(QStringLiteral("Run Query"));
    size_policy.setHeightForWidth(run_query_button->sizePolicy().hasHeightForWidth());
    run_query_button->setSizePolicy(size_policy);
    vertical_layout->addWidget(run_query_button);
}
