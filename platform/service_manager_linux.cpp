#include <signal.h>
#include <systemd/sd-daemon.h>

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/service_manager.h"
#include "platform/signals.h"

namespace platform {
namespace {

using core::util::Error;

// Sends one notification to systemd. Without NOTIFY_SOCKET (a unit of another type) there is
// nobody to tell, which is no error.
Error Notify(const std::string& state) {
    const int r = sd_notify(0, state.c_str());
    if (r >= 0) return {};
    return Error::Wrap("notify the service manager",
                       Error::FromCode(std::error_code(-r, std::generic_category())));
}

// Subscribes `waiter` to `signals`; the error when the signal thread cannot start.
Error subscribe(std::optional<SignalWaiter>& waiter, const std::vector<int>& signals) {
    try {
        waiter.emplace(signals);
        return {};
    } catch (const std::system_error& e) {
        return Error::Wrap("subscribe to signals", Error::FromCode(e.code()));
    }
}

Error RunInteractive(ServiceProgram& program) {
    std::optional<SignalWaiter> interrupt;
    if (Error err = subscribe(interrupt, {SIGINT})) return err;
    if (Error err = program.Start()) return err;
    interrupt->Wait();
    return program.Stop();
}

Error RunAsService(ServiceProgram& program) {
    std::optional<SignalWaiter> stop;
    if (Error err = subscribe(stop, {SIGTERM, SIGINT, SIGHUP})) return err;
    if (Error err = program.Start()) {
        (void)Notify("STATUS=" + err.Text());
        return err;
    }
    if (Error err = Notify("READY=1")) {
        // systemd would end the service for not starting in time; stop it ourselves.
        (void)program.Stop();
        return err;
    }
    stop->Wait();
    (void)Notify("STOPPING=1");
    Error err = program.Stop();
    if (err) (void)Notify("STATUS=" + err.Text());
    return err;
}

}  // namespace

Error Run(const Service& service, ServiceProgram& program, bool interactive) {
    if (service.name.empty()) return Error("the service has no name");
    return interactive ? RunInteractive(program) : RunAsService(program);
}

}  // namespace platform
