// The service-manager layer: runs the program object from a console or as a systemd service.
//
// On Linux the service manager is systemd. The unit packaging/durovoviriv.service (Type=notify)
// starts the program; the program tells systemd through its notification socket when it is
// ready and when it stops, and systemd asks it to stop (at a stop or at shutdown) with SIGTERM.
// The program neither installs nor removes the unit.
//
// Run from a console: Start; wait for one SIGINT (SIGTERM does not end this wait); Stop.
// Run as a service: Start; "READY=1"; wait for SIGTERM, SIGINT or SIGHUP; "STOPPING=1"; Stop.
// A Start or Stop that fails is told to systemd as "STATUS=<the error's text>" before Run
// returns it.
// Run subscribes to the signals before Start, so a signal that comes during Start is kept and
// ends the wait at once.
//
// Thread-safety: Run blocks the calling thread (the service thread) and calls Start and Stop
// on it. Other subscribers to SIGINT and SIGTERM receive the signals as well.
#pragma once

#include <string>
#include <string_view>

#include "core/util/error.h"

namespace platform {

// The unit's name.
inline constexpr std::string_view kServiceName = "durovoviriv";

// The service's description; systemd shows the unit's own copy of it.
struct Service {
    std::string name{kServiceName};
    std::string displayName;
    std::string description;
};

// The program object that the service manager starts and stops.
class ServiceProgram {
  public:
    virtual ~ServiceProgram() = default;
    // Starts the program's work and returns.
    virtual core::util::Error Start() = 0;
    // Stops the program's work and returns when it has stopped.
    virtual core::util::Error Stop() = 0;
};

// Runs `program` until a stop, from a console when `interactive`, else as a service (see
// above). Returns Start's error, or else Stop's error; fails at once when `service` has no
// name, and as a service when systemd cannot be told that the program is ready (after Stop).
core::util::Error Run(const Service& service, ServiceProgram& program, bool interactive);

}  // namespace platform
