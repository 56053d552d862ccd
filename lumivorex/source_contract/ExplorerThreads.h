#pragma once
// The explorers' node requests that run off the GUI thread: a preview of the
// selection and the listing of one folder. Each answer carries the node (and
// for a preview the key) it was asked for, so the explorer can drop answers
// that arrive after the user moved on.
#include "lumivorex/common_widgets/LVXThread.h"

#include "lumivorexcore/fwd.h"
#include "lumivorexcore/node/FileRequests.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

// A preview that gets no answer within `timeout_ms` ends its worker before
// it returns, so that no statement of it goes on running on a database.
class PreviewThread : public LVXThread {
    Q_OBJECT

public:
    PreviewThread(QObject* parent, AppState* bench_state, std::shared_ptr<lumivorexcore::APIManager> api_manager,
                  lumivorexcore::WebSocketClientPtr webs_client, lumivorexcore::ConnConfPtr conn_conf,
                  std::optional<QString> selected_key = std::nullopt, const QString& success_msg = QString(),
                  const QString& error_msg = QString(), int timeout_ms = lumivorexcore::ApiRequest::DEFAULT_TIMEOUT_MS);

    std::shared_ptr<lumivorexcore::APIManager> api_manager;
    lumivorexcore::WebSocketClientPtr webs_client;
    lumivorexcore::ConnConfPtr conn_conf;
    std::optional<QString> selected_key;
    // The node the request went to (the client's).
    lumivorexcore::CloudNodePtr node;
    // Null until the worker answered with a preview; a refusal's result is
    // then op_result.
    std::shared_ptr<lumivorexcore::PreviewResponse> preview_response;
    const int timeout_ms;
    // Set (GUI thread) when the preview was stopped: its answer is dropped.
    std::atomic<bool> stopped{false};
    // The worker was ended because it did not answer in time.
    bool worker_ended = false;

protected:
    void _run() override;
};

class GetNavigateTreeViewElementsThread : public LVXThread {
    Q_OBJECT

public:
    using GetWebsClient = std::function<lumivorexcore::WebSocketClientPtr(bool show_error)>;

    GetNavigateTreeViewElementsThread(QObject* parent, AppState* bench_state, GetWebsClient get_explore_webs_client,
                                      std::shared_ptr<lumivorexcore::APIManager> api_manager,
                                      lumivorexcore::ConnConfPtr conn_conf, std::optional<QString> prefix,
                                      std::optional<QString> element_uuid, std::function<void()> on_finished = nullptr,
                                      const QString& success_msg = QString(), const QString& error_msg = QString());

    static constexpr int MAX_SIZE = 1000;

    GetWebsClient get_explore_webs_client;
    std::shared_ptr<lumivorexcore::APIManager> api_manager;
    lumivorexcore::ConnConfPtr conn_conf;
    std::optional<QString> prefix;
    std::optional<QString> element_uuid;
    // The node the listing came from; null when nothing was sent.
    lumivorexcore::CloudNodePtr node;
    // The explorer's count of listings when this one was started.
    quint64 listing_seq = 0;
    // Any answer of the worker (of whatever kind); null when nothing came.
    lumivorexcore::ApiResponsePtr response;

protected:
    void _run() override;
};
