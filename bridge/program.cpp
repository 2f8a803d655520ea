#include "bridge/program.h"

#include <signal.h>

#include <utility>
#include <vector>

#include "bridge/core/config.h"
#include "bridge/core/logs_failure.h"
#include "bridge/core/rest_server.h"
#include "bridge/core/service.h"
#include "core/config/json.h"
#include "core/sync/thread.h"
#include "platform/crash.h"
#include "platform/descriptor_limit.h"
#include "platform/exit.h"
#include "platform/process_wrap.h"
#include "platform/signals.h"

namespace bridge {
namespace {

// The signals that end the program from a console: Ctrl+C, a terminate signal, and the
// terminal going away.
const std::vector<int> StopSignals = {SIGINT, SIGTERM, SIGHUP};

// The program cannot run without one of its own threads: it ends with this error (status 1).
::core::util::Error threadError(const std::system_error& e) {
    return ::core::util::Error::Wrap("Failed to start bridge service",
                                     ::core::util::Error::FromCode(e.code()));
}

}  // namespace

Program::Cycle::~Cycle() {
    // The server reports on the bridge, and the bridge's connectors use the configuration.
    server.reset();
    bridge.reset();
}

Program::Program(bool console) : console_(console) {
    if (!console_) return;
    try {
        signalThread_ = ::core::sync::StartThread([this] { signalLoop(); });
        stopSignals_ = platform::Subscribe(StopSignals, [this](int signo) {
            // The signal thread ends the process; no other exit path may overtake it. The
            // hand-off is refused once the run thread has ended.
            std::unique_lock exiting(exitMutex_);
            if (signals_.Send(signo)) exiting.release();
        });
    } catch (const std::system_error& e) {
        startError_ = threadError(e);  // Start reports it
    }
}

Program::~Program() {
    stopSignals_.Reset();
    signals_.Close();
    if (runThread_.joinable()) runThread_.join();
}

::core::util::Error Program::Start() {
    if (startError_) return startError_;
    try {
        runThread_ = ::core::sync::StartThread([this] { run(); });
    } catch (const std::system_error& e) {
        return threadError(e);
    }
    return {};
}

::core::util::Error Program::Stop() {
    IsStopped = true;
    std::shared_ptr<Cycle> cycle;
    {
        std::lock_guard lock(mutex_);
        cycle = current_;
    }
    if (cycle) {
        cycle->bridge->Stop({});
        cycle->server->Stop();
    }
    return {};
}

void Program::run() {
    bridgeStart();
    {
        // A signal thread that is ending the process still gets its line into the log.
        std::lock_guard exiting(exitMutex_);
        core::LoggerClose();
    }
    signals_.Close();
}

void Program::signalLoop() {
    if (!signals_.Receive()) return;  // closed: the run thread has ended
    // The bridge is not stopped: the operating system reclaims its sockets and files. A
    // watched child knows that it is one from its start, so it never logs a second line
    // beside its watching process's. In the watching process the child has ended by now: the
    // crash-restart wrapper, subscribed later, handled the signal first.
    if (platform::IsWatchedChild()) platform::ExitNow(0);
    core::NewLogger("Bridge").line("Exited by user");
    platform::ExitNow(0);
}

std::shared_ptr<core::AppConfiguration> Program::configRead() {
    Logger.line("Read configuration");
    auto [config, err] = core::NewAppConfiguration();
    if (err) Logger.fatal("Configuration read failed. Exiting... ", core::outside(err.Text()));
    return std::shared_ptr<core::AppConfiguration>(std::move(config));
}

void Program::loggerUpdate(const core::AppConfiguration& config, bool report) {
    core::LoggerUpdate(&config);
    ::core::util::Error refused = core::LogFileRefusal();
    if (!refused || !report) return;
    // Said in the log that is used instead, where whoever looks for the lines finds them.
    Logger.format("Cannot use log file {}: {}. Logging to {}", core::outside(config.Log.LogFile),
                  core::outside(refused.Text()), core::logFilePath());
}

void Program::bridgeStart() {
    std::shared_ptr<core::AppConfiguration> config;
    // After a watched child's crash the watching process reads the configuration again and
    // starts a new child. This is a loop, not a call from the crash handler, so that a child
    // that crashes at every start costs the watching process no stack and no descriptors.
    for (bool first = true;; first = false) {
        config = configRead();
        // A watched child's first read repeats the one its watching process has just reported.
        loggerUpdate(*config, !(first && platform::IsWatchedChild()));
        if (config->DisableRestartOnCrash || core::IsRunningAsWindowsService()) {
            Logger.line("Running with no panic wrapper");
            break;
        }
        if (IsStopped) {
            // A stop that came during a crash loop: no new child, and no bridge in the
            // watching process either. A stop signal being handled gets its line in first.
            platform::DispatchPendingSignals();
            return;
        }
        if (!processWrap()) break;
    }

    for (;;) {
        Logger.line("Starting bridge service");
        auto cycle = std::make_shared<Cycle>();
        cycle->config = config;
        auto [bridge, err] = core::NewBridgeService(*config);
        if (err) Logger.fatalLine(err);
        cycle->bridge = std::move(bridge);
        cycle->server = core::NewRestServer(*cycle->bridge, config->RestServer);

        // A stop that came while this cycle was being built must not be lost: either it
        // finds the cycle stored, or the cycle finds the program stopped.
        bool stopped;
        std::shared_ptr<Cycle> previous;
        {
            std::lock_guard lock(mutex_);
            stopped = IsStopped;
            if (!stopped) previous = std::exchange(current_, cycle);
        }
        if (stopped) {
            cycle->bridge->Stop({});
            cycle->bridge->Start();
            return;
        }

        cycle->server->Start();
        Logger.line("Bridge service is running");
        // The previous cycle goes only now: its status server may still be waiting out the
        // grace period of the restart request that ended it.
        previous.reset();
        cycle->bridge->Start();
        Logger.line("Bridge service has been stopped");
        cycle->server->Serve();
        if (IsStopped) return;

        config = configRead();
        loggerUpdate(*config, true);
        Logger = core::NewLogger("Bridge");
    }
}

bool Program::processWrap() {
    bool crashed = false;
    platform::WatchSettings settings;
    settings.handler = [&](const std::string& crashText) {
        panicHandler(crashText);
        crashed = true;
    };
    settings.hideCrashText = true;
    // Every stop is passed on, also one sent to this process alone, so the child never
    // outlives it; none is swallowed.
    settings.ignoredSignals = {};
    settings.forwardedSignals = StopSignals;
    auto result = platform::Watch(std::move(settings));
    if (result.error) platform::panic(result.error.Text());
    if (result.status < 0) return false;  // a watched child: the bridge loop goes on here
    if (crashed) return true;
    exitUnlessSignalled(result.status);
}

void Program::Exit(int status) {
    if (runThread_.joinable()) runThread_.join();
    exitUnlessSignalled(status);
}

void Program::exitUnlessSignalled(int status) {
    // A Ctrl+C reaches the watched child too, whose end can bring us here before our own
    // copy of the signal was handled: let it be handled first.
    platform::DispatchPendingSignals();
    exitMutex_.lock();
    core::LoggerClose();
    platform::ExitNow(status);
}

void Program::panicHandler(const std::string& crashText) {
    Logger.line("Critical error!");
    Logger.line(crashText);
    Logger.line("Restarting bridge service");
}

int Main(int argc, char** argv) {
    // Before any thread starts, so that only the signal dispatcher takes these signals.
    platform::BlockSignals();
    platform::IgnoreBrokenPipe();
    platform::InstallCrashHandlers();
    // Failing leaves the inherited limit, which serves a small bridge too.
    (void)platform::RaiseDescriptorLimit();
    ::core::config::SetCommandLine(argc, argv);

    const bool service = core::IsRunningAsWindowsService();
    platform::Service description;
    description.displayName = ServiceDisplayName;
    description.description = ServiceDescription;

    Program program(!service);
    if (auto err = platform::Run(description, program, !service)) {
        core::NewLogger("Bridge").fatalLine(err);
    }
    program.Exit(0);
}

}  // namespace bridge
