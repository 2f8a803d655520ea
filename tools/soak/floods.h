// The soak's floods: a peer that sends one fault as fast as it can. A JPS unit sends malformed
// datagrams; a Channel API server sends server errors of almost 1 MiB, server errors in a loop,
// and an incoming stream of undecodable audio. After each the log must have grown by a bounded
// amount, with the flood's first error line in it when the connector's burst was not used up
// already; afterwards each flooded connector must log how many lines it suppressed. The links
// must carry voice afterwards (the soak's other checks).
//
// Not thread-safe: run between the soak's other phases.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>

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
// `rssKiB` gives the program's resident memory for the figures.
void Floods(jps_sim::Unit* unit, kylto_sim::Server* server, const std::filesystem::path& logPath,
            const std::function<std::size_t()>& rssKiB, Checks& check);

// The floods of a server that keeps its connector going round a loop, and of incoming streams
// that start and stop: a server that answers every logon with success, the channel online and a
// server error (which asks for a new logon); 100,000 on_stream_start and on_stream_stop pairs; a
// server that stops each outgoing stream at once while `radio` (the unit of the server's link)
// talks; a server that answers every logon with a server error. Each runs for 10 s and must add
// less than 256 KB to the log and less than 5 % of a core to the program's CPU (`cpuSeconds`:
// its user and system time) beyond what it takes when idle. The server answers as usual again
// after each.
void PeerLoopFloods(kylto_sim::Server* server, jps_sim::Unit* radio,
                    const std::filesystem::path& logPath, const std::function<double()>& cpuSeconds,
                    Checks& check);

// Waits until every burst of error lines that a flood may have opened is over: the program can
// still be working through a flood's backlog (the answers to 20000 logons, say) after Floods
// returned, and a burst it opens then would swallow the first error lines of the faults that
// follow. `lastFloodLine` is when the backlog surely ended (the Channel API connections were
// renewed then); `server`, when not null, is nudged each second so its connector writes the
// summary of what it suppressed.
void WaitOutFloodBursts(kylto_sim::Server* server,
                        std::chrono::steady_clock::time_point lastFloodLine);

}  // namespace soak
