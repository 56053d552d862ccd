/*
 * Lays out the SQL editor with a control row below it and switches that row between idle and
 * running. set_running drives the switch: it records the start time, shows the busy bar and
 * "Stop", and starts a timer that refreshes the elapsed time through _show_elapsed. show_stopped
 * goes through the same switch and then leaves a closing text. Only the timer is connected here;
 * the button clicks are left to the widget's user.
 */
#include "lumivorex/sql_source/SQLQueryWidget.h"

#include "lumivorex/common_widgets/LVXSQLTextEdit.h"

#include <QDateTime>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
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
    // setSizePolicy copies the policy, so one local object serves the editor and the button, with
    // only its height-for-width flag refreshed for each.
    size_policy.setHeightForWidth(sql_query_text_edit->sizePolicy().hasHeightForWidth());
    sql_query_text_edit->setSizePolicy(size_policy);
    sql_query_text_edit->setMaximumSize(QUERY_BOX_MAX_WIDTH, QUERY_BOX_MAX_HEIGHT);
    vertical_layout->addWidget(sql_query_text_edit);
    run_query_button = new QPushButton(this);
    run_query_button->setObjectName(QStringLiteral("run_query_button"));
    run_query_button->setText(QStringLiteral("Run Query"));
    size_policy.setHeightForWidth(run_query_button->sizePolicy().hasHeightForWidth());
    run_query_button->setSizePolicy(size_policy);
    auto* run_row = new QHBoxLayout();
    run_row->setContentsMargins(0, 0, 0, 0);
    run_row->addWidget(run_query_button);
    busy_bar = new QProgressBar(this);
    busy_bar->setObjectName(QStringLiteral("query_busy_bar"));
    // An equal minimum and maximum puts QProgressBar in its busy mode, which shows motion without
    // a percentage.
    busy_bar->setRange(0, 0);
    busy_bar->setTextVisible(false);
    busy_bar->setMaximumWidth(120);
    busy_bar->setVisible(false);
    run_row->addWidget(busy_bar);
    stop_query_button = new QPushButton(QStringLiteral("Stop"), this);
    stop_query_button->setObjectName(QStringLiteral("stop_query_button"));
    stop_query_button->setToolTip(QStringLiteral("Stop the query; it stops on the database server too"));
    stop_query_button->setVisible(false);
    run_row->addWidget(stop_query_button);
    query_state_label = new QLabel(this);
    query_state_label->setObjectName(QStringLiteral("query_state_label"));
    run_row->addWidget(query_state_label);
    // The stretch takes the spare width, so the controls stay together at the left.
    run_row->addStretch(1);
    vertical_layout->addLayout(run_row);
    _elapsed_timer = new QTimer(this);
    _elapsed_timer->setInterval(1000);
    connect(_elapsed_timer, &QTimer::timeout, this, [this] { _show_elapsed(); });
}

void SQLQueryWidget::set_running(bool running)
{
    run_query_button->setEnabled(!running);
    busy_bar->setVisible(running);
    stop_query_button->setVisible(running);
    stop_query_button->setEnabled(running);
    if (running) {
        // Must be set before _show_elapsed, which subtracts it from the current time.
        _started_ms = QDateTime::currentMSecsSinceEpoch();
        _show_elapsed();
        _elapsed_timer->start();
    } else {
        _elapsed_timer->stop();
        query_state_label->clear();
    }
}

void SQLQueryWidget::show_stopped()
{
    // Comes first because set_running(false) clears the label and would wipe the closing text.
    set_running(false);
    query_state_label->setText(QStringLiteral("Query stopped"));
}

void SQLQueryWidget::_show_elapsed()
{
    // Integer division drops the started second: 2999 ms shows as 2 s.
    const qint64 seconds = (QDateTime::currentMSecsSinceEpoch() - _started_ms) / 1000;
    query_state_label->setText(QStringLiteral("Running the query: %1 s").arg(seconds));
}
