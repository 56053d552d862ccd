#pragma once
// The Explore tab's explorers of relational databases and search services:
// the generic RelationalExplorer and its twelve kinds. An explorer shows a
// connection section (the form built from the engine configuration's fields)
// and an "SQL Query" section (an editor prefilled with the kind's sample
// query and "Run Query"). The configuration is rebuilt from the form and the
// editor and validated on every request for it; "Run Query" previews the
// query's rows (while it runs, Stop ends it, on its server too) and "Test
// connection" tests the connection on the current cloud node in a worker
// thread. GUI thread only, but for the test's _run.
#include "lumivorex/common_widgets/LVXThread.h"
#include "lumivorex/source_contract/IExploreConnections.h"

#include "lumivorexcore/conn/RelationalConnConf.h"

#include <QPointer>
#include <utility>

class CollapsibleBox;
class RelationalWidget;
class SQLQueryWidget;

// Sends a connection test to a node worker.
class TestRelationalConnThread : public LVXThread {
    Q_OBJECT

public:
    TestRelationalConnThread(QObject* parent, AppState* bench_state,
                             std::shared_ptr<lumivorexcore::APIManager> api_manager,
                             lumivorexcore::WebSocketClientPtr webs_client, lumivorexcore::ConnConfPtr conn_conf,
                             std::function<void()> on_finished = nullptr, const QString& success_msg = QString(),
                             const QString& error_msg = QString());

    std::shared_ptr<lumivorexcore::APIManager> api_manager;
    lumivorexcore::WebSocketClientPtr webs_client;
    lumivorexcore::ConnConfPtr conn_conf;

protected:
    void _run() override;
};

class RelationalExplorer : public IExploreConnections {
public:
    // (visible field name, error text); both null when the form is valid.
    using Validation = std::pair<QString, QString>;

    RelationalExplorer(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,
                       std::shared_ptr<lumivorexcore::APIManager> api_manager, AppState* bench_state,
                       ExploreTaskPtr explore_task, lumivorexcore::ConnConfClass conn_conf_class);
    ~RelationalExplorer() override;

    void create_widgets_and_event_handlers() override;
    virtual QString get_sample_sql(const QString& table_name = QStringLiteral("table1"), int total_rows = 1000) const;
    // The sample query with the kind's defaults.
    virtual QString default_sample_sql() const { return get_sample_sql(); }
    void display() override;
    // Also stops a running query.
    void hide() override;
    void refresh_ui() override {}
    void reload() override {}
    void show_ui() override {}
    void display_default_data() override {}
    void on_preview_ready(const std::optional<QString>&, int64_t) override {}
    // Always refused: throws LVXException.
    void on_delete() override;
    // Empties the preview and previews the editor's query (not while one
    // runs).
    void _on_run_query();
    // Stops the running query (on its server too); the preview stays empty.
    void _on_stop_query();
    // Says why the query failed; the preview stays empty.
    void on_preview_failed(const lumivorexcore::OPResult& result) override;
    Validation update_conn_conf();
    void _on_test_connection();
    void _on_test_connection_finished();
    // What every kind answers: the validated configuration, or the error
    // (after the invalid-field notice).
    ConnConfAnswer get_conn_conf() override;

protected:
    void on_preview_running(bool running) override;

public:
    lumivorexcore::ConnConfClass conn_conf_class;
    lumivorexcore::ConnConfPtr conn_conf;
    QPointer<CollapsibleBox> widget_box;
    QPointer<RelationalWidget> widget;
    QPointer<CollapsibleBox> sql_query_widget_box;
    QPointer<TestRelationalConnThread> test_relational_conn_thread;
    QPointer<SQLQueryWidget> sql_query_widget;
    QPointer<QVBoxLayout> sql_query_v_layout;
    // The destination table typed in the form (kept on every update).
    QString target_table_name;
};

#define LVX_RELATIONAL_EXPLORER(Class, OwnSample)                                                              \
    class Class : public RelationalExplorer {                                                                  \
    public:                                                                                                    \
        Class(QWidget* parent_widget, QVBoxLayout* parent_v_layout, PreviewManager* preview_manager,           \
              std::shared_ptr<lumivorexcore::APIManager> api_manager, AppState* bench_state,                    \
              ExploreTaskPtr explore_task);                                                                    \
        QString class_name() const override { return QStringLiteral(#Class); }                                \
        OwnSample                                                                                              \
    };

#define LVX_OWN_SAMPLE_SQL(default_table)                                                                      \
    QString get_sample_sql(const QString& table_name = QStringLiteral(default_table),                          \
                           int total_rows = 1000) const override;                                              \
    QString default_sample_sql() const override { return get_sample_sql(); }

LVX_RELATIONAL_EXPLORER(SqLiteExplorer, LVX_OWN_SAMPLE_SQL("table1"))
LVX_RELATIONAL_EXPLORER(MYSQLExplorer, )
LVX_RELATIONAL_EXPLORER(PostgreSQLExplorer, )
LVX_RELATIONAL_EXPLORER(RedshiftExplorer, LVX_OWN_SAMPLE_SQL("public.sales"))
LVX_RELATIONAL_EXPLORER(SnowflakeExplorer, LVX_OWN_SAMPLE_SQL("ITEM"))
LVX_RELATIONAL_EXPLORER(MSSQLExplorer, LVX_OWN_SAMPLE_SQL("user_details"))
LVX_RELATIONAL_EXPLORER(OracleExplorer, LVX_OWN_SAMPLE_SQL("user_details"))
LVX_RELATIONAL_EXPLORER(HiveHadoopExplorer, LVX_OWN_SAMPLE_SQL("student"))
LVX_RELATIONAL_EXPLORER(AthenaExplorer, LVX_OWN_SAMPLE_SQL("userdata2_parquet"))
LVX_RELATIONAL_EXPLORER(ElasticSearchExplorer, LVX_OWN_SAMPLE_SQL(""))
LVX_RELATIONAL_EXPLORER(AWSElasticSearchExplorer, LVX_OWN_SAMPLE_SQL("books"))
LVX_RELATIONAL_EXPLORER(CustomExplorer, )

#undef LVX_OWN_SAMPLE_SQL
#undef LVX_RELATIONAL_EXPLORER
