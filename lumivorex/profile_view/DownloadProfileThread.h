#pragma once
#include "lumivorex/common_widgets/LVXThread.h"

#include "lumivorexcore/fwd.h"

#include <QString>

#include <memory>
#include <optional>

namespace lumivorexcore {
class APIManager;
}

// Waits on a cloud node for the data profile <profile_uuid>.html that the
// node is building, then downloads it into the system's temporary folder.
//
// The run starts a worker of its own on the node, asks every
// SLEEP_TO_RECHECK_PROFILE seconds whether the file is in the node's profile
// folder with some content, downloads it (temp_file is its local path) and
// ends the worker, whatever happened in between. A profile that does not
// appear within max_wait_sec seconds ends the run with a failure saying so;
// a stop request ends it at the next check. Touches no widget.
class DownloadProfileThread : public LVXThread {
    Q_OBJECT

public:
    // Half an hour: a profile not there by then is reported as missing.
    static constexpr int MAX_WAIT_FOR_PROFILE_SEC = 30 * 60;

    DownloadProfileThread(QObject* parent, AppState* bench_state, lumivorexcore::CloudNodePtr node,
                          const QString& profile_uuid, const QString& tab_name,
                          std::function<void()> on_finished = nullptr, const QString& success_msg = QString(),
                          const QString& error_msg = QString());
    ~DownloadProfileThread() override;

    const lumivorexcore::CloudNodePtr node;
    const std::shared_ptr<lumivorexcore::APIManager> api_manager;
    const QString profile_uuid;
    const QString tab_name;
    // Set before the run starts, read in the finish handler.
    int max_wait_sec = MAX_WAIT_FOR_PROFILE_SEC;
    double recheck_sec = 0; // 0: SLEEP_TO_RECHECK_PROFILE
    // The local copy; none until the download starts.
    std::optional<QString> temp_file;

protected:
    void _run() override;
};
