#include <signal.h>
#include <systemd/sd-daemon.h>

#include <string>
#include <system_error>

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

Error RunInteractive(ServiceProgram& program) {
    SignalWaiter interrupt({SIGINT});
    if (Error err = program.Start()) return err;
    interrupt.Wait();
    return program.Stop();
}

Error RunAsService(ServiceProgram& program) {
    SignalWaiter stop({SIGTERM, SIGINT, SIGHUP});
    if (Error err = program.Start()) {
        (void)Notify("STATUS=" + err.Text());
        return err;
    }
    if (Error err = Notify("READY=1")) {
        // systemd would end the service for not starting in time; stop it ourselves.
        (void)program.Stop();
        return err;
    }
    stop.Wait();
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
