#pragma once
#include <QString>
#include <QtGlobal>

// Application-wide constants, fixed at build time.
struct AppDef {
    AppDef() = delete;

    static inline const QString CONFIG_DIR = QStringLiteral(".lumivorex");
    static inline const QString APP_VERSION = QStringLiteral("22.7.0");
    // A node service's page through its local tunnel, before the path;
    // "{port}" is the tunnel's port, filled in by the service's tab, which
    // turns only this host's addresses into the tunnel's sign-in.
    static inline const QString NODE_SERVICE_TUNNEL_URL = QStringLiteral("http://127.0.0.1:{port}");
    // Closing a worksheet with unsaved steps, or quitting with such worksheets,
    // asks first.
    static constexpr bool WARN_WHILE_GUI_CLOSING = true;
    // False as delivered. Set before the start-up (a debugging build, a
    // test), it starts the memory-allocation tracer that the main window's
    // print_top_memory_trace reports on.
    static inline bool TRACE_MEMORY = false;
    static constexpr double DONT_PREVIEW_IF_LOAD_TIME_LESS_THAN_SECS = 0.5;
    static constexpr int COPY_ROWS_ASK_IF_BIGGER = 100000;
    static inline const QString TAB_WIDGET_NAME_PREFIX = QStringLiteral("tabwidget_");
    static constexpr int MAX_OPEN_WS = 100;
    static constexpr int ROWS_TO_DISPLAY_UP_AND_DOWN_ON_COLUMN_CLICK = 100;
    // Status-bar messages without a display time stay this long per character.
    static constexpr int STATUS_DISPLAY_LETTER_PER_MSEC = 90;
    static constexpr int ASK_USER_TO_ONE_HOT_IF_UNIQUE_VALUE_MORE_THAN = 50;
    static constexpr int MAX_UNIQUE_VALUES_TO_GET = 50000;
    static constexpr int MAIN_WIN_DEF_WIDTH = 1456;
    static constexpr int MAIN_WIN_DEF_HEIGHT = 791;
    static constexpr int TBL_VIEW_FONT_SIZE_INCREMENT = 0;
    static constexpr int TBL_VIEW_VERTICAL_HEADER_INCREMENT = 10;
    static inline const QString GRAPH_HIST = QStringLiteral("Histogram");
    static inline const QString GRAPH_PLOT = QStringLiteral("Plot");
    static inline const QString GRAPH_BAR = QStringLiteral("Bar");
    static inline const QString GRAPH_BARH = QStringLiteral("Horizontal Bar");
    static inline const QString GRAPH_SCATTER = QStringLiteral("Scatter Plot");
    // A histogram's bars fill their bins: neighbouring bins touch.
    static constexpr double GRAPH_HIST_R_WIDTH = 1.0;
    static inline const QString GRAPH_SCATTER_SIZE_LOC = QStringLiteral("lower right");
    static inline const QString GRAPH_SCATTER_COLOR_LOC = QStringLiteral("upper left");
    static constexpr double GRAPH_MULTI_LAYER_ALPHA = 0.9;
    static constexpr int GRAPH_FIG_SIZE_WIDTH = 8;
    static constexpr int GRAPH_FIG_SIZE_HEIGHT = 6;
    static constexpr int GRAPH_RENDER_CHUNK_SIZE = 5000;
    static constexpr int M_HIST_MAX_WIDTH = 200;
    static constexpr int M_HIST_MIN_WIDTH = 50;
    static constexpr int M_HIST_WITH_LABELS_MAX_WIDTH = 300;
    static constexpr int M_HIST_MIN_MAX_HEIGHT = 52;
    static constexpr int M_HIST_TOOL_TIP_DURATION = 60000;
    static constexpr int MAX_CHAR_LEN_FOR_GENERATED_FORMULA_NAME = 50;
    static inline const QString FORMULA_MISSING_PARAM_PLACEHOLDER = QStringLiteral("___");
    static constexpr int EXCEL_EXPORT_DEFAULT_SAMPLE_COUNT = 1000;
    static inline const QString CLOUD_INSTANCE_DEFAULT_NAME_PREFIX = QStringLiteral("Node ");
    static constexpr int SLEEP_TO_RECHECK_NODE_WS_IS_NOT_BUSY_MSEC = 1000;
    static constexpr int SLEEP_TO_RECHECK_PROFILE = 3;
    static constexpr int SLEEP_TO_DISPLAY_TAB_IS_BUSY_SEC = 2;
    static constexpr int MAX_RECOMMENDED_ROWS_TO_SAVE = 50000;
    static inline const QString HELP_TAB_NAME = QStringLiteral("Docs");
    static constexpr int RECOMMENDED_TRAINING_SIZE = 100000;
    static constexpr int RECOMMENDED_EXCEL_ROWS_TO_EXPORT_IN_MODEL = 100;
    static constexpr int CHECK_IF_MODEL_COMPLETED_SEC = 10;
    static constexpr int MAX_SUBSEQUENT_WEBS_ERRORS_ACCEPTED = 10;
    // 4 GiB.
    static constexpr qint64 WARN_FOR_LOW_RAM = Q_INT64_C(4294967296);
    static constexpr int TAB_ID_EXPLORE = 0;
    static constexpr int TAB_ID_CLOUD = 1;
    static constexpr int NAVIGATE_BOX_MIN_HEIGHT = 200;
};
