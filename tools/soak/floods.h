// The soak's floods: a peer that sends one fault as fast as it can. A JPS unit sends malformed
// datagrams; a Channel API server sends server errors in a loop, server errors of almost 1 MiB,
// and an incoming stream of undecodable audio. After each the log must have grown by a bounded
// amount, with the flood's first error line in it; the links must carry voice afterwards (the
// soak's end checks).
//
// Not thread-safe: run between the soak's other phases.
#pragma once

#include <filesystem>

#include "tools/soak/util.h"

namespace jps_sim {
class Unit;
}
namespace kylto_sim {
class Server;
}

namespace soak {

// Runs the JPS flood on `unit` and the Channel API floods on `server` (either may be null: its
// floods are skipped), waits for the log file at `logPath` to settle after each, and checks its
// growth.
void Floods(jps_sim::Unit* unit, kylto_sim::Server* server, const std::filesystem::path& logPath,
            Checks& check);

}  // namespace soak
