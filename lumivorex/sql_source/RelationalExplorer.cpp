/*
 * Turns a form and an SQL editor into a validated connection configuration, and uses it to preview
 * a query or test a connection. Each request for the configuration builds a fresh candidate from
 * the widgets, which replaces conn_conf only if it validates. A query runs through the inherited
 * preview calls, with the preview emptied before a run and after a stop or failure. A test runs in
 * its own thread, and the test button stays disabled from the click until the result is handled.
 * The kinds differ in their configuration class and sample query.
 */
#include "lumivorex/sql_source/RelationalExplorer.h"

#include "lumivorex/bench_state/AppState.h"
#include "lumivorex/common_widgets/LVXSQLTextEdit.h"
#include "lumivorex/fold_box/CollapsibleBox.h"
#include "lumivorex/notice_box/MsgBox.h"
#include "lumivorex/source_preview/PreviewManager.h"
#include "lumivorex/sql_source/RelationalWidget.h"
#include "lumivorex/sql_source/SQLQueryWidget.h"

#include "lumivorexcore/log/LogManager.h"
#include "lumivorexcore/node/APIManager.h"
#include "lumivorexcore/node/RelationalRequests.h"
#include "lumivorexcore/result/Err.h"

#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

using namespace lumivorexcore;

// ---------------------------------------------------------------- test thread

TestRelationalConnThread::TestRelationalConnThread(QObject* parent, AppState* bench_state_,
                                                   std::shared_ptr<APIManager> api, WebSocketClientPtr client,
                                                   ConnConfPtr conf, std::function<void()> on_finished,
                                                   const QString& success_msg_, const QString& error_msg_)
    : LVXThread(parent, bench_state_, std::move(on_finished), success_msg_, error_msg_),
      api_manager(std::move(api)), webs_client(std::move(client)), conn_conf(std::move(conf))
{
}

void TestRelationalConnThread::_run()
{
    // A missing client becomes an ordinary failed result, so _on_test_connection_finished reports
    // it like a refused connection.
    if (!webs_client) {
        op_result = OPResult::make_error(QStringLiteral("There is no active cloud node connection."));
        return;
    }
    TestRelationalConnRequest request;
    request.conn_conf = conn_conf;
    op_result = api_manager->get_op_result(request, webs_client);
}

// ---------------------------------------------------------------- explorer

RelationalExplorer::RelationalExplorer(QWidget* parent_widget_, QVBoxLayout* parent_v_layout_,
                                       PreviewManager* preview_manager_, std::shared_ptr<APIManager> api_manager_,
                                       AppState* bench_state_, ExploreTaskPtr explore_task_, ConnConfClass cls)
    : IExploreConnections(parent_widget_, parent_v_layout_, preview_manager_, std::move(api_manager_), bench_state_,
                          std::move(explore_task_)),
      conn_conf_class(std::move(cls))
{
    // Gives the form a configuration to read its fields from before the user has entered anything.
    conn_conf = conn_conf_class(true);
}

RelationalExplorer::~RelationalExplorer() = default;

void RelationalExplorer::create_widgets_and_event_handlers()
{
    if (widget_box)
        return;
    const QString title = get_name() + QStringLiteral(" Connection");
    widget_box = new CollapsibleBox(parent_widget, title);
    widget = new RelationalWidget(parent_widget, conn_conf);
    widget_box->setContentLayout(widget->layout());
    parent_v_layout->insertWidget(0, widget_box, 0, Qt::AlignTop);

    sql_query_widget_box = new CollapsibleBox(parent_widget, QStringLiteral("SQL Query"));
    sql_query_widget = new SQLQueryWidget(parent_widget, conn_conf, explore_task);
    sql_query_widget->setObjectName(QStringLiteral("sql_query_widget"));
    // default_sample_sql is virtual because C++ takes default arguments from the static type.
    // Calling get_sample_sql() here would run the kind's override but with "table1", so
    // MSSQLExplorer would lose its "user_details".
    sql_query_widget->sql_query_text_edit->setPlainText(default_sample_sql());
    sql_query_v_layout = new QVBoxLayout();
    sql_query_v_layout->setContentsMargins(15, 5, 10, 0);
    sql_query_v_layout->addWidget(sql_query_widget);
    sql_query_widget_box->setContentLayout(sql_query_v_layout);
    // Position 1 puts the query section right under the connection section just inserted at 0. Its
    // stretch of 1 against 0 gives it the spare height of the two.
    parent_v_layout->insertWidget(1, sql_query_widget_box, 1, Qt::AlignTop);

    QObject::connect(widget->ui.test_connection_button, &QPushButton::clicked, widget_box,
                     [this] { _on_test_connection(); });
    QObject::connect(sql_query_widget->run_query_button, &QPushButton::clicked, sql_query_widget_box,
                     [this] { _on_run_query(); });
    QObject::connect(sql_query_widget->stop_query_button, &QPushButton::clicked, sql_query_widget_box,
                     [this] { _on_stop_query(); });
}

QString RelationalExplorer::get_sample_sql(const QString& table_name, int total_rows) const
{
    // The line break before "limit" matters: on the same line it would be part of the "--" comment
    // and the query would have no row limit. The defaults end in "limit 1000".
    return QStringLiteral("select * \nfrom ") + table_name + QStringLiteral(" \n-- where col1 > 1 and col2 > 2 \nlimit ")
           + QString::number(total_rows);
}

void RelationalExplorer::display()
{
    if (!widget_box)
        create_widgets_and_event_handlers();
    preview_manager->display_start();
    widget_box->setVisible(true);
    widget_box->expand_layout();
    // Without a task the query section and the destination row are left as they are.
    if (!explore_task)
        return;
    if (explore_task->mode == ExploreMode::LOAD) {
        sql_query_widget_box->setVisible(true);
        sql_query_widget_box->expand_layout();
        widget->ui.target_table_label->setVisible(false);
        widget->ui.target_table_line_edit->setVisible(false);
    } else if (explore_task->mode == ExploreMode::SAVE) {
        sql_query_widget_box->setVisible(false);
        sql_query_widget_box->expand_layout();
        widget->ui.target_table_label->setVisible(true);
        widget->ui.target_table_line_edit->setVisible(true);
        // Each display for a save replaces the typed name with a new one. The name is exact to the
        // second: at 14:07:09 it ends in "_140709".
        widget->ui.target_table_line_edit->setText(QStringLiteral("table_")
                                                   + QDateTime::currentDateTime().toString(QStringLiteral("yyMMdd_HHmmss")));
    }
}

void RelationalExplorer::hide()
{
    // A running query is stopped before its sections disappear. The boxes are checked below
    // because hide can come before the first display.
    _on_stop_query();
    preview_manager->hide();
    if (widget_box) {
        widget_box->collapse_layout();
        widget_box->setVisible(false);
    }
    if (sql_query_widget_box) {
        sql_query_widget_box->collapse_layout();
        sql_query_widget_box->setVisible(false);
    }
}

void RelationalExplorer::on_delete()
{
    throw LVXException(QStringLiteral("delete operation is not supported for relational explorers"));
}

void RelationalExplorer::_on_run_query()
{
    // Checked first, since the steps below would wipe the state label and preview of the query
    // still running.
    if (preview_running())
        return;
    logger.debug(QStringLiteral("Query: ") + sql_query_widget->sql_query_text_edit->toPlainText());
    sql_query_widget->query_state_label->clear();
    // The rows of an earlier query never stand for this one's.
    preview_manager->hide_data();
    get_preview_data();
}

void RelationalExplorer::_on_stop_query()
{
    // hide also comes here with no query running; the preview and the state label are then left
    // alone.
    if (!stop_preview())
        return;
    logger.debug(QStringLiteral("Query stopped by the user"));
    preview_manager->hide_data();
    if (sql_query_widget)
        sql_query_widget->show_stopped();
}

void RelationalExplorer::on_preview_running(bool running)
{
    if (sql_query_widget)
        sql_query_widget->set_running(running);
}

void RelationalExplorer::on_preview_failed(const OPResult& result)
{
    IExploreConnections::on_preview_failed(result);
    // The table is emptied before the notice is raised, so no earlier rows stand behind the error.
    preview_manager->hide_data();
    notice_box->error(QStringLiteral("The query could not be run.\n") + result.msg, result.details.value_or(QString()),
                      QString(), true);
}

RelationalExplorer::Validation RelationalExplorer::update_conn_conf()
{
    ConnFieldValues values;
    // The "field_name" property, set in RelationalWidgetBase::setupUi, ties each edit to its
    // configuration field. If two edits share a name, the later text wins in the earlier one's
    // place: host "a" then host "b" leaves one entry, host "b".
    for (QLineEdit* edit : widget->ui.dynamic_field_line_edits) {
        const QString key = edit->property("field_name").toString();
        auto same = std::find_if(values.begin(), values.end(), [&key](const auto& p) { return p.first == key; });
        if (same != values.end())
            same->second = edit->text();
        else
            values.emplace_back(key, edit->text());
    }
    const QString sql = sql_query_widget->sql_query_text_edit->toPlainText();
    // Built apart from conn_conf, so a form that fails validation leaves the last valid
    // configuration in place.
    const RelationalConnConfPtr candidate = conn_conf_class(true, sql, values);
    const ConnConfValidation v = candidate->validate(false);
    // The error names the field as the form labels it. The internal name is the fallback when the
    // field has no "ui_map" or an empty visible name.
    QString visible_name = v.field_name;
    for (const ConnFieldDesc& field : conn_conf_class.fields()) {
        if (field.name != v.field_name)
            continue;
        const auto it = field.metadata.find(QStringLiteral("ui_map"));
        if (it == field.metadata.end())
            continue;
        const QString shown = it->second.value<UIMap>().visible_name;
        if (!shown.isEmpty())
            visible_name = shown;
        break;
    }
    // Stored before the validation result is looked at, so a typed name is kept even if another
    // field is wrong; an empty edit keeps the earlier name. The member holds the text as typed,
    // while the candidate of a save gets it trimmed.
    const QString table = widget->ui.target_table_line_edit->text();
    if (!table.isEmpty())
        target_table_name = table;
    if (!v.error.isEmpty())
        return {visible_name, v.error};
    // The destination travels with the configuration of a save.
    if (explore_task && explore_task->mode == ExploreMode::SAVE)
        candidate->target_table_name = table.trimmed();
    conn_conf = candidate;
    return {QString(), QString()};
}

ConnConfAnswer RelationalExplorer::get_conn_conf()
{
    const auto [field_name, error] = update_conn_conf();
    if (error.isEmpty())
        return {conn_conf, QString()};
    // The notice is raised here, so a caller only has to test the second member and stop; the
    // first is null in that case.
    const QString msg = field_name + QStringLiteral(" field is not valid.\nError: ") + error;
    notice_box->error(msg, QString(), QString(), true);
    return {nullptr, msg};
}

void RelationalExplorer::_on_test_connection()
{
    logger.debug(QStringLiteral("Testing connection for ") + name.value_or(QString()));
    QPushButton* button = widget->ui.test_connection_button;
    // Disabled before anything else so that a second click cannot start a second test. Each exit
    // that starts no thread must enable it again, a thrown exception included; once the thread
    // runs, _on_test_connection_finished does so.
    button->setEnabled(false);
    ConnConfAnswer answer;
    try {
        answer = get_conn_conf();
    } catch (...) {
        button->setEnabled(true);
        throw;
    }
    if (!answer.second.isEmpty()) {
        button->setEnabled(true);
        return;
    }
    const WebSocketClientPtr client = get_explore_webs_client();
    if (!client) {
        button->setEnabled(true);
        return;
    }
    test_relational_conn_thread = new TestRelationalConnThread(parent_widget, bench_state, api_manager, client,
                                                               answer.first, [this] { _on_test_connection_finished(); });
    test_relational_conn_thread->start();
}

void RelationalExplorer::_on_test_connection_finished()
{
    // The destructor runs on every way out, even if a notice throws, so the button cannot stay
    // disabled. The thread object goes through deleteLater because this function is its own
    // callback. The form may be gone by now, hence the check of widget.
    struct Restore {
        RelationalExplorer* self;
        ~Restore()
        {
            if (self->test_relational_conn_thread)
                self->test_relational_conn_thread->deleteLater();
            self->test_relational_conn_thread = nullptr;
            if (self->widget)
                self->widget->ui.test_connection_button->setEnabled(true);
        }
    } restore{this};
    if (!test_relational_conn_thread)
        return;
    // A reference into the thread object, valid to the end of the function because Restore
    // releases the thread only on leaving.
    const OPResult& result = test_relational_conn_thread->op_result;
    if (result.success)
        notice_box->information(QStringLiteral("Connection Successful."));
    else
        notice_box->error(QStringLiteral("Connection error.\n") + result.msg,
                          QStringLiteral("\n") + result.details.value_or(QString()), QString(), true);
}

// ---------------------------------------------------------------- kinds

#define LVX_DEFINE_EXPLORER(Class, Kind)                                                                      \
    Class::Class(QWidget* parent_widget_, QVBoxLayout* parent_v_layout_, PreviewManager* preview_manager_,    \
                 std::shared_ptr<APIManager> api_manager_, AppState* bench_state_, ExploreTaskPtr explore_task_) \
        : RelationalExplorer(parent_widget_, parent_v_layout_, preview_manager_, std::move(api_manager_),      \
                             bench_state_, std::move(explore_task_), ConnConfClass::of(LVXConn::Kind))        \
    {                                                                                                         \
        conn_type = LVXConn::Kind;                                                                            \
    }

// Each line defines the constructor of a class declared in the header. The one LVXConn name
// selects both the configuration class and conn_type, so the two cannot disagree. conn_type is set
// only after the base constructors have run. A new kind needs a line here and one in the header.
LVX_DEFINE_EXPLORER(SqLiteExplorer, SQLITE)
LVX_DEFINE_EXPLORER(MYSQLExplorer, MYSQL)
LVX_DEFINE_EXPLORER(PostgreSQLExplorer, POSTGRESQL)
LVX_DEFINE_EXPLORER(RedshiftExplorer, REDSHIFT)
LVX_DEFINE_EXPLORER(SnowflakeExplorer, SNOWFLAKE)
LVX_DEFINE_EXPLORER(MSSQLExplorer, MSSQL)
LVX_DEFINE_EXPLORER(OracleExplorer, ORACLE)
LVX_DEFINE_EXPLORER(HiveHadoopExplorer, HIVE_HADOOP)
LVX_DEFINE_EXPLORER(AthenaExplorer, ATHENA)
LVX_DEFINE_EXPLORER(ElasticSearchExplorer, ELASTIC_SEARCH)
LVX_DEFINE_EXPLORER(AWSElasticSearchExplorer, AWS_ELASTIC_SEARCH)
LVX_DEFINE_EXPLORER(CustomExplorer, CUSTOM_DB)

#undef LVX_DEFINE_EXPLORER

QString SqLiteExplorer::get_sample_sql(const QString&, int total_rows) const
{
    // The table name is ignored: the sample always reads "artists", which its commented condition
    // on Name refers to.
    return QStringLiteral("select * \nfrom artists \n-- where Name = 'Some Artist' \nlimit ") + QString::number(total_rows);
}

namespace {
QString upper_sample(const QString& table_name, int total_rows)
{
    // As in the generic sample, LIMIT needs its own line to stay outside the comment.
    return QStringLiteral("SELECT * \nFROM ") + table_name + QStringLiteral(" \n-- WHERE col1 > 1 AND col2 > 2 \nLIMIT ")
           + QString::number(total_rows);
}
QString unlimited_sample(const QString& table_name)
{
    // Sets no row limit, and the kinds that use it drop their total_rows argument.
    return QStringLiteral("SELECT  * \nFROM ") + table_name + QStringLiteral("  ");
}
} // namespace

QString RedshiftExplorer::get_sample_sql(const QString& t, int n) const { return upper_sample(t, n); }
QString SnowflakeExplorer::get_sample_sql(const QString& t, int n) const { return upper_sample(t, n); }

QString MSSQLExplorer::get_sample_sql(const QString& table_name, int total_rows) const
{
    // SQL Server has no LIMIT clause, so the count goes after SELECT: "SELECT TOP 1000 * ". The
    // commented condition can therefore come last.
    return QStringLiteral("SELECT TOP ") + QString::number(total_rows) + QStringLiteral(" * \nFROM ") + table_name
           + QStringLiteral(" \n-- WHERE col1 > 1 AND col2 > 2 ");
}

QString OracleExplorer::get_sample_sql(const QString& table_name, int total_rows) const
{
    // The row limit is itself the WHERE condition here, so a user's own conditions have to be
    // joined to it with AND.
    return QStringLiteral("SELECT  * \nFROM ") + table_name + QStringLiteral(" \nWHERE ROWNUM <= ")
           + QString::number(total_rows) + QStringLiteral(" ");
}

QString HiveHadoopExplorer::get_sample_sql(const QString& t, int) const { return unlimited_sample(t); }
QString AthenaExplorer::get_sample_sql(const QString& t, int) const { return unlimited_sample(t); }
QString AWSElasticSearchExplorer::get_sample_sql(const QString& t, int) const { return unlimited_sample(t); }

QString ElasticSearchExplorer::get_sample_sql(const QString& table_name, int) const
{
    // The double quotes allow index names that are not plain identifiers: my-index becomes FROM
    // "my-index". The row count is ignored.
    return QStringLiteral("SELECT  * \nFROM \"") + table_name + QStringLiteral("\"  ");
}
