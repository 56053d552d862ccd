#include "lumivorexcore/conf/ConfigCenter.h"

#include "lumivorexcore/conf/CoreConf.h"
#include "lumivorexcore/log/LogManager.h"

#include <chrono>

namespace lumivorexcore {

ConfigCenter::ConfigCenter() : logger(log_manager_glbl().get_logger()), _core_conf(&core_conf_glbl()) {}

ConfigCenter::~ConfigCenter() { _stop_passes(); }

void ConfigCenter::configure_async() { _start(std::nullopt); }

void ConfigCenter::refresh_async(std::optional<double> wait_before_running_in_secs)
{
    _start(wait_before_running_in_secs);
}

void ConfigCenter::_start(std::optional<double> wait)
{
    std::lock_guard<std::mutex> g(_passes_mutex);
    if (_stopping)
        return;
    // Reap the passes that have ended.
    for (auto it = _passes.begin(); it != _passes.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = _passes.erase(it);
        } else {
            ++it;
        }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([this, wait, done] {
        _run_pass(wait);
        done->store(true);
    });
    _passes.push_back(Pass{std::move(t), std::move(done)});
}

void ConfigCenter::_run_pass(std::optional<double> wait)
{
    std::lock_guard<std::mutex> pass(_pass_mutex);
    {
        std::lock_guard<std::mutex> g(_passes_mutex);
        if (_stopping)
            return;
    }
    try {
        configure(wait);
    } catch (...) {
        try {
            logger.error(QStringLiteral("The configuration pass (%1) failed").arg(to_text(_environment())), true);
        } catch (...) {
        }
    }
}

bool ConfigCenter::_wait_before_running(double secs)
{
    const auto span = std::chrono::duration<double>(secs < 0 ? 0 : secs);
    std::unique_lock<std::mutex> g(_passes_mutex);
    return !_stop_cv.wait_for(g, span, [this] { return _stopping; });
}

void ConfigCenter::_stop_passes()
{
    std::list<Pass> passes;
    {
        std::lock_guard<std::mutex> g(_passes_mutex);
        _stopping = true;
        passes.swap(_passes);
    }
    _stop_cv.notify_all();
    for (auto& p : passes)
        if (p.thread.joinable())
            p.thread.join();
}

} // namespace lumivorexcore
