/*
 * Runs the reader side of one connection. It adds the event loop to `jobs`, starts the loop on its
 * own thread, and blocks on `ready` until the logon step is over. It then passes each read payload
 * to the loop through `chGotMessage`. The first read error ends the connection: it disconnects,
 * sends `chClientStop`, joins the loop and copies out the loop's disconnect flag.
 */
#include "bridge/kylto/read_loop.h"

#include <thread>

#include "bridge/core/config.h"
#include "bridge/kylto/event_loop.h"
#include "core/sync/thread.h"

namespace bridge::kylto {

void readLoop(ClientCore& client, ::core::sync::JobCounter& jobs, WebSocket& ws, ClientState& state,
              bool& disconnectTaken) {
    client.log.format("Listening on channel '{}'", ::bridge::core::outside(client.config.Channel));
    // The loop's share is added before its thread exists; if the start fails, both shares are
    // dropped below.
    jobs.Add(1);
    ::core::sync::Channel<bool> ready;
    EventLoop loop(client, ws, state);
    // This is declared after `loop`, so it is destroyed first and the lambda's reference to `loop`
    // stays valid while the thread runs.
    std::jthread loopThread;
    try {
        loopThread = ::core::sync::StartThread([&] { loop.Run(jobs, ready); });
    } catch (const std::system_error& e) {
        // No event loop: the connection ends before its logon.
        client.logError(state, ::bridge::core::NotConnected,
                        Error::Wrap("Failed to connect", Error::FromCode(e.code())));
        client.disconnect(ws);
        jobs.Done();  // the loop's share
        jobs.Done();
        return;
    }
    ready.Receive();  // the logon has been sent (or has failed)

    for (;;) {
        auto [message, err] = ws.Read();
        if (err) {
            client.disconnect(ws);
            client.log.line("Failed to read from websocket:", ::bridge::core::outside(err.Text()));
            break;
        }
        client.chGotMessage.Send(std::move(message.data));
    }

    client.log.line("Stop listening on channel", ::bridge::core::outside(client.config.Channel));
    client.chClientStop.Send(true);
    // The join comes before `disconnectTaken()` is read, so the loop has finished with its flag.
    loopThread.join();
    disconnectTaken = loop.disconnectTaken();
    jobs.Done();
}

}  // namespace bridge::kylto
