#pragma once
// The content of a relational explorer's "SQL Query" section: the SQL editor
// above the "Run Query" button. While a query runs, a busy bar, the time it
// has run and "Stop" stand beside the button, which is disabled. GUI thread
// only.
#include "lumivorex/source_contract/ExploreTask.h"

#include "lumivorexcore/fwd.h"

#include <QWidget>

class LVXSQLTextEdit;
class QElapsedTimer;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class QVBoxLayout;

class SQLQueryWidget : public QWidget {
    Q_OBJECT

public:
    static constexpr int QUERY_BOX_MAX_WIDTH = 800;
    static constexpr int QUERY_BOX_MAX_HEIGHT = 150;

    SQLQueryWidget(QWidget* parent, lumivorexcore::ConnConfPtr conn_conf, ExploreTaskPtr explore_task,
                   Qt::WindowFlags flags = Qt::WindowFlags());

    lumivorexcore::ConnConfPtr conn_conf;
    ExploreTaskPtr explore_task;
    QVBoxLayout* vertical_layout = nullptr;
    LVXSQLTextEdit* sql_query_text_edit = nullptr;
    QPushButton* run_query_button = nullptr;
    QProgressBar* busy_bar = nullptr;
    QPushButton* stop_query_button = nullptr;
    // What the query is doing, or how it ended when it was stopped.
    QLabel* query_state_label = nullptr;

    // Shows the running state (or takes it away).
    void set_running(bool running);
    // After Stop: the query no longer runs, on the server either.
    void show_stopped();

private:
    void _show_elapsed();

    QTimer* _elapsed_timer = nullptr;
    qint64 _started_ms = 0;
};
