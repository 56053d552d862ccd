#pragma once
#include <QString>
#include <atomic>

namespace lumivorexcore {

// Engine-wide constants and the run-time debug flag.
struct CoreDef {
    // Read afresh at every use; switched at run time through
    // core_conf_glbl().set_switch_debug_mode().
    static inline std::atomic<bool> DEBUG{false};

    static constexpr int MAX_EXCEL_ROWS = 1048576;
    static constexpr const char* CONFIG_DIR = ".lumivorex";
    // Data profiles on a node: <node home>/CONFIG_DIR/DATA_PROFILE_DIR/<id>.html.
    static constexpr const char* DATA_PROFILE_DIR = "data_profiles";

    // The per-user folder: $LUMIVOREX_HOME when set, otherwise ~/lumivorex.
    static QString user_home();
    // The engine's own folder below the per-user folder (configuration, logs).
    static QString engine_dir();
    // The engine's local temporary folder; it need not exist.
    static QString TEMP_FOLDER();
    // Makes `path` (and missing parents) a folder that only the user can
    // enter (0700), narrowing an existing one. False when it cannot be made.
    static bool make_private_folder(const QString& path);
    // The engine's local working folder.
    static QString WORKING_DIR();
    // Seconds of initial wait after a node start or reboot.
    static constexpr int STARTING_NODE_INITIAL_SLEEP_SEC = 20;
    // The home folder of a cloud node.
    static QString NODE_HOME_PATH() { return QStringLiteral("/home/ubuntu"); }

    // Models on a node: <node home>/MODELS_DIR/<short model name>/<version>/,
    // holding the model record, the model files, the spreadsheet model
    // XL_MODEL_FILE_NAME and the notebook MODEL_NOTEBOOK_NAME.
    static constexpr const char* MODELS_DIR = "models";
    static constexpr const char* XL_MODEL_FILE_NAME = "xl_model.xlsx";
    static constexpr const char* MODEL_NOTEBOOK_NAME = "model.ipynb";
    // ModelConfig::state of a build that has ended (with or without scores).
    static constexpr const char* MODEL_STATE_COMPLETED = "COMPLETED";
};

// Pages of the product documentation.
struct LVXDocsPageUrl {
    static constexpr const char* CLOUD_ACTIVATION = "https://docs.lumivorex.ai/cloud/activation";
};

} // namespace lumivorexcore
