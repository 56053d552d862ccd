#pragma once
// The ".ws" worksheet file.
//
// A zip archive holding "lumivorex_ws.json", a versioned JSON manifest
// ({"format": "lumivorex-worksheet", "format_version": 1, ...}) with the
// worksheet's id and name, its steps (Step::to_dict, load step first), its
// export and model steps, its column view state, its sampling settings and its
// activity log, and, when data are included, the loaded and the final frame
// as parquet files ("data/original.parquet", "data/current.parquet"; one file
// when both are the same frame). The in-memory data that a step after the
// load reads (the right side of a join) are always kept, one parquet file per
// frame ("data/step_<n>_<param>.parquet"), and given back to the step's
// connection on reading, so the steps can run again. Column names, types and
// categories are kept in the manifest, the parquet files use neutral column
// names.
//
// Files are written atomically (a temporary file in the target folder,
// renamed over the target on success), so a failed save leaves an existing
// file as it was. They are created with mode 0600: connection settings in the
// steps may hold secrets.
#include "lumivorexcore/fwd.h"
#include "lumivorexcore/worksheet/ActivityLog.h"
#include "lumivorexcore/worksheet/ColViewStat.h"

#include <QString>
#include <vector>

namespace lumivorexcore {

struct WsFileData {
    QString ws_uuid;
    QString tab_name;
    // In-memory connections of the steps carry their frames.
    StepList step_list;
    StepPtr export_data_step;
    StepPtr build_model_step;
    std::vector<ColViewStat> col_view_stat_list;
    SamplingSettingsPtr sampling_settings;
    std::vector<ActivityLog::Entry> activity_log;
    DataFramePtr original_df; // null: not in the file
    DataFramePtr df;          // null: not in the file
};

class WsFile {
public:
    static constexpr const char* FORMAT_NAME = "lumivorex-worksheet";
    // 2: one-hot indicators of whole numbers with missing values are named as
    // pandas names them ("q_7.0"); steps of files of version 1 keep "q_7".
    static constexpr int FORMAT_VERSION = 2;
    static constexpr const char* MANIFEST_NAME = "lumivorex_ws.json";

    // True for a path ending in ".ws" (any case).
    static bool is_ws_path(const QString& path);

    // Writes the file. Throws UserError naming the path when it cannot be
    // written; an existing file is then left unchanged.
    static void write(const QString& path, const WsFileData& data);

    // Reads a file. Throws UserError with a clear text for a file that is
    // missing, not a worksheet file, damaged, or written by a newer version.
    static WsFileData read(const QString& path);
    // The steps of a file that run: a step that writes files or runs code
    // only when agreed to, each of `agreed` standing for one step; the others
    // go to `withheld`.
    static StepList agreed_steps(const StepList& steps, StepList agreed, StepList* withheld);
};

} // namespace lumivorexcore
