// The soak's checks of incoming audio that is not the stream being received: a server that sends
// two streams at once, and a stream whose stop was lost while the server goes on sending other
// things. Both run on the first Channel API link, connected and idle, before the faults.
//
// Not thread-safe: run between the soak's other phases.
#pragma once

#include <filesystem>
#include <functional>

#include "tools/jps_sim/unit.h"
#include "tools/kylto_sim/server.h"
#include "tools/soak/util.h"

namespace soak {

// `server` sends a 350 Hz stream of 2 s and, once `radio` (the unit of the server's link) hears
// it, a 400 Hz stream of 2 s: the radio must hear one talker at a time, the first until the
// second starts, then the second (one switch between the tones, where a mix switches every
// 20 ms).
void CheckOverlappingStreams(kylto_sim::Server& server, jps_sim::Unit& radio, Checks& check);

// `server` sends 0.2 s of a stream and never its stop; then, until the stream ends or for 30 s,
// every 0.5 s one of: an audio packet of another stream, the stream's 9-byte header alone, a
// text that is not JSON, a ping. The connector (`receiving`: whether the status shows it
// receiving) must end the stream 20 s after its last audio: it must show receiving until 19 s
// after it and not receiving by 25 s (the margins cover the status poll and a loaded machine),
// and the log at `logPath` must show the stall end ("Incoming message stalled for 20s"), not
// an end that something else brought.
void CheckStalledStreamEnds(kylto_sim::Server& server, const std::function<bool()>& receiving,
                            const std::filesystem::path& logPath, Checks& check);

}  // namespace soak
