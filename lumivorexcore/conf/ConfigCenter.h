#pragma once
#include "lumivorexcore/conf/ConfType.h"

#include <QString>
#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace lumivorexcore {

class CoreConf;
class Logger;

// Base of a configuration centre: runs the subclass's configuration pass on a
// background thread. Passes run one after the other, never at once; a failure
// that leaves configure() is logged and goes no further.
//
// A subclass whose configure() uses members of its own calls _stop_passes() in
// its destructor, so that no pass runs on a half-destroyed object.
class ConfigCenter {
public:
    ConfigCenter();
    virtual ~ConfigCenter();
    ConfigCenter(const ConfigCenter&) = delete;
    ConfigCenter& operator=(const ConfigCenter&) = delete;

    // Starts a pass with no wait and returns at once.
    void configure_async();
    // Starts a pass that first waits the given seconds, and returns at once.
    void refresh_async(std::optional<double> wait_before_running_in_secs = std::nullopt);

    // One configuration pass; runs on the pass thread.
    virtual void configure(std::optional<double> wait_before_running_in_secs = std::nullopt) = 0;

    Logger& logger;

protected:
    virtual LVXEnvironment _environment() const = 0;

    // Sleeps the given seconds on the pass thread; returns early, with false,
    // when the centre is being destroyed.
    bool _wait_before_running(double secs);
    // Cuts short any wait, lets a running pass end and starts no further one.
    void _stop_passes();

    CoreConf* _core_conf;

private:
    struct Pass {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    void _start(std::optional<double> wait);
    void _run_pass(std::optional<double> wait);

    std::mutex _passes_mutex; // guards _passes and _stopping
    std::list<Pass> _passes;
    bool _stopping = false;
    std::condition_variable _stop_cv;
    std::mutex _pass_mutex; // held while a pass runs
};

} // namespace lumivorexcore
