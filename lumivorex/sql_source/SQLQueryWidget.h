#pragma once
// The content of a relational explorer's "SQL Query" section: the SQL editor
// above the "Run Query" button. GUI thread only.
#include "lumivorex/source_contract/ExploreTask.h"

#include "lumivorexcore/fwd.h"

#include <QWidget>

class LVXSQLTextEdit;
class QPushButton;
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
};
