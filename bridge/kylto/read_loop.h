// readLoop: the reader thread of one connection, the only thread that reads its socket.
//
// It starts the connection's event loop on a thread of its own and waits until the loop has
// sent its logon, then reads whole messages (text or binary, at most MaxMessageSize bytes) and
// hands each payload to the event loop, waiting until the loop takes it. When a read fails,
// whatever the cause, it closes the socket, logs the failure and "Stop listening on channel",
// ends the event loop, joins it and counts itself off `jobs`. Pings and close frames are
// answered inside the reads by the WebSocket layer.
#pragma once

#include "bridge/kylto/state.h"
#include "core/sync/job_counter.h"

namespace bridge::kylto {

// One connection, from the start of its reader to the end of its event loop. `jobs` counts
// the reader (added by the caller) and the event loop (added here). On return
// `disconnectTaken` tells whether the loop took a disconnect request.
void readLoop(ClientCore& client, ::core::sync::JobCounter& jobs, WebSocket& ws, ClientState& state,
              bool& disconnectTaken);

}  // namespace bridge::kylto
