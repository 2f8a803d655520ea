// Program: the process's spine. The service layer calls Start and Stop; Start runs the bridge
// loop on a run thread of its own:
//
//   read the configuration, install logging, decide once on the crash-restart wrapper, then
//   cycles of: build the bridge service and the status server, wait until every connector
//   has ended and the status server has shut down, and either leave (the program was
//   stopped) or read the configuration again (a restart was requested over HTTP).
//
// From a console a signal thread ends the process on a stop signal (interrupt, terminate or
// hang-up). It listens from the Program's construction, before the service layer or the
// crash-restart wrapper can take a signal, so that no stop goes unlogged however early it
// comes.
//
// Thread-safety: Start and Stop are called from the service thread; everything else runs
// on the run thread. The current cycle's objects are handed to Stop under mutex_.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "bridge/core/logs.h"
#include "core/sync/channel.h"
#include "core/util/error.h"
#include "platform/service_manager.h"
#include "platform/signals.h"

namespace bridge {

namespace core {
struct AppConfiguration;
class BridgeService;
class RestServer;
}  // namespace core

// The service description.
inline constexpr const char* ServiceDisplayName = "Kylto - JPS bridge service";
inline constexpr const char* ServiceDescription =
    "Software bridge linking Kylto PTT service with JPS Radio solutions";

class Program : public platform::ServiceProgram {
  public:
    // `console`: started from a console, so a signal thread ends the process on a stop
    // signal, from now on.
    explicit Program(bool console);
    ~Program() override;
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Starts the run thread and returns at once.
    ::core::util::Error Start() override;
    // Marks the program stopped, then stops the current cycle's bridge service and status
    // server; returns once both have stopped.
    ::core::util::Error Stop() override;

    // Waits for the run thread, then ends the process with `status` — unless an interrupt or
    // terminate signal that arrived first ends it (with status 0) through the signal thread.
    [[noreturn]] void Exit(int status);

  private:
    // One cycle's objects. The configuration is declared first so that it outlives the
    // connectors, which keep references into it.
    struct Cycle {
        std::shared_ptr<core::AppConfiguration> config;
        std::unique_ptr<core::BridgeService> bridge;
        std::unique_ptr<core::RestServer> server;
        ~Cycle();
    };

    void run();
    void signalLoop();
    void bridgeStart();
    // Runs the bridge in a watched child: false in that child, true in the watching process
    // once the child has crashed; any other end of the child ends this process.
    bool processWrap();
    void panicHandler(const std::string& crashText);
    [[noreturn]] void exitUnlessSignalled(int status);
    std::shared_ptr<core::AppConfiguration> configRead();
    // Installs the log destination that `config` asks for; when its log file cannot be used,
    // says so (where it failed, why, and where the lines go instead), unless `report` is false.
    void loggerUpdate(const core::AppConfiguration& config, bool report);

    const bool console_;
    std::atomic<bool> IsStopped{false};
    core::Logger Logger{"Bridge"};  // run thread only; the signal thread makes its own

    std::mutex mutex_;
    std::shared_ptr<Cycle> current_;  // guarded by mutex_; the cycle that Stop must stop

    // Held for good by whichever way of ending the process comes first: a signal handed to
    // the signal thread, or another exit path.
    std::mutex exitMutex_;
    ::core::sync::Channel<int> signals_;  // signal hand-off to the signal thread
    std::jthread signalThread_;           // console only
    ::core::util::Error startError_;      // the signal thread's failure to start
    std::jthread runThread_;
    platform::Subscription stopSignals_;  // console only; last, so that it ends first
};

// The program's entry: hands a Program to the service layer, from a console or under systemd,
// and returns the process's exit status. Connector types are registered before it is called.
int Main(int argc, char** argv);

}  // namespace bridge
