/*
 * Runs the connector. The constructor starts one connection thread and returns once that thread
 * has logged its first line. connectLoop then alternates between a Select on a timer, a write, a
 * disconnect or a stop request, and running one connection. For each connection it dials, starts a
 * reader thread running readLoop, and blocks on a JobCounter until that thread is done; it then
 * arms the timer with a delay chosen by how the connection ended. Stop sends a disconnect request
 * and then a stop request, waits for each answer, and joins the thread. Getters read the state
 * that the owning loop last published.
 */
#include "bridge/kylto/client.h"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

#include "bridge/core/config.h"
#include "bridge/core/link.h"
#include "bridge/core/service.h"
#include "bridge/kylto/backoff.h"
#include "bridge/kylto/read_loop.h"
#include "core/sync/job_counter.h"
#include "core/sync/select.h"
#include "core/sync/thread.h"
#include "core/sync/timer.h"

namespace bridge::kylto {

using ::core::sync::Reply;
using ::core::sync::Select;
using ::core::sync::StartThread;

namespace {

// The error of a connection, or of the whole client, whose thread cannot start.
Error threadError(const std::system_error& e) {
    return Error::Wrap("Failed to connect", Error::FromCode(e.code()));
}

// Moves the caller's forward out of options if one is set; otherwise the default reads through
// `reader`, which is captured by reference and must outlive the connector.
ForwardFunction forwardOf(ClientOptions& options, ::bridge::core::PacketReader& reader) {
    if (options.forward) return std::move(options.forward);
    return [&reader](PcmPacket* packet) { return reader.Read(packet); };
}

// Moves the caller's dial out of options if set; otherwise Dial is used.
DialFunction dialOf(ClientOptions& options) {
    if (options.dial) return std::move(options.dial);
    return [](const std::string& url, const DialOptions& dialOptions) {
        return Dial(url, dialOptions);
    };
}

}  // namespace

Client::Client(::bridge::core::BridgeService& service, ::bridge::core::ConnectorConfig& config,
               ::bridge::core::PacketReader& reader, ClientOptions options)
    : service_(service),
      core_(fmt::format("{} Kylto", ::bridge::core::outside(config.Name)), config.Kylto,
            forwardOf(options, reader),
            options.clock ? *options.clock : ::core::sync::SteadyClock(), dialOf(options)) {
    // This count is released exactly once: by connectLoop as it ends, or by the catch below when
    // the thread cannot start.
    service_.Jobs.Add(1);
    ::core::sync::Channel<bool> ready;
    try {
        // `ready` lives on this stack frame, so connectLoop uses it only up to its Send.
        thread_ = StartThread([this, &ready] { connectLoop(ready); });
    } catch (const std::system_error& e) {
        // No connection loop: the client is stopped from the start, and its status shows why.
        ClientState state;
        core_.logError(state, ::bridge::core::NotConnected, threadError(e));
        core_.published.Publish(state);
        // Marking the client stopped makes WritePacket answer "Client is not running" and Stop
        // return at once, so the published error stays visible.
        isStopped_ = true;
        service_.Jobs.Done();
        return;
    }
    ready.Receive();
}

Client::~Client() {
    Stop({});
    // Stop joins the thread on its first call; the check skips a thread that never started or was
    // already joined.
    if (thread_.joinable()) thread_.join();
}

void Client::connectLoop(::core::sync::Channel<bool>& ready) {
    ClientState state;
    ::core::sync::JobCounter jobs;
    ::core::sync::Timer connectTimer(core_.clock);
    // The first attempt comes 2 s after construction.
    connectTimer.Arm(ReconnectDelayMin);
    Backoff connectBackoff(ReconnectDelayMin, ReconnectDelayMax, 1.2);
    Backoff authBackoff(RetryAuthDelayMin, RetryAuthDelayMax, 1.5);
    DialOptions dialer;
    dialer.handshakeTimeout = ReconnectHandshakeTimeout;
    // Set once a disconnect request has been answered: no attempt follows.
    bool disconnected = false;

    core_.log.format("Connecting to Channel API server '{}'",
                     ::bridge::core::outside(core_.address()));
    ready.Send(true);

    // A failed dial arms connectBackoff. A successful one resets it, runs the connection, and only
    // then chooses the next delay.
    auto attempt = [&] {
        std::pair<std::unique_ptr<WebSocket>, Error> dialed;
        try {
            dialed = core_.dial(core_.config.ChannelApiUrl, dialer);
        } catch (const std::system_error& e) {
            // A connection thread that cannot start counts as a failed dial and gets the same
            // backoff.
            dialed.second = threadError(e);  // the connection's own thread
        }
        std::unique_ptr<WebSocket>& ws = dialed.first;
        if (dialed.second) {
            core_.logError(state, ::bridge::core::NotConnected, dialed.second);
            // Successive failures wait 2 s, 2.4 s, 2.88 s and so on, up to 30 s.
            connectTimer.Arm(connectBackoff.Next());
            return;
        }
        core_.log.format("Connected to Channel API server '{}'",
                         ::bridge::core::outside(core_.address()));
        connectBackoff.Reset();
        // The count is taken before the reader starts so that Wait cannot return early; the catch
        // undoes it if the thread never starts.
        jobs.Add(1);
        try {
            std::jthread reader =
                StartThread([&] { readLoop(core_, jobs, *ws, state, disconnected); });
            jobs.Wait();
        } catch (const std::system_error& e) {
            jobs.Done();
            core_.logError(state, ::bridge::core::NotConnected, threadError(e));
            // The socket is closed after the error is logged and before "Reconnecting" is logged.
            core_.disconnect(*ws);
        }
        // A refused logon waits 300 s, then 450 s (logged "5m0s", "7m30s"). Any other end of a
        // connection resets this backoff and waits 2 s.
        if (state.authState == AuthFail) {
            auto delay = authBackoff.Next();
            connectTimer.Arm(delay);
            core_.log.line("Waiting", ::bridge::core::own(formatDuration(delay)),
                           "before the next authorization attempt");
        } else {
            authBackoff.Reset();
            connectTimer.Arm(ReconnectDelayMin);
        }
        state.Reset();
        core_.log.format("Reconnecting to Channel API server '{}'",
                         ::bridge::core::outside(core_.address()));
    };

    bool running = true;
    while (running) {
        // Published on every pass, so getters see the result of each event this thread handled.
        core_.published.Publish(state);
        Select()
            .On(connectTimer,
                [&] {
                    if (!disconnected) attempt();
                })
            .Recv(core_.chWrite,
                  [&](PacketWrite w) {
                      // Between connections every write is refused and recorded as a NotConnected
                      // error.
                      Error err("Not connected");
                      core_.logError(state, ::bridge::core::NotConnected, err);
                      w.chResult.Set(err);
                  })
            .Recv(core_.chDisconnect,
                  [&](Reply<bool> reply) {
                      connectTimer.Stop();
                      // The loop keeps running after a disconnect so that it can take the stop
                      // request that Stop sends next; setting the flag keeps any later timer from
                      // starting an attempt.
                      disconnected = true;
                      reply.Set(true);
                  })
            .Recv(core_.chConnectStop,
                  [&](Reply<bool> reply) {
                      core_.log.line("Canceled client reconnection");
                      connectTimer.Stop();
                      reply.Set(true);
                      running = false;
                  })
            .Wait();
    }
    core_.log.line("Client stopped");
    service_.Jobs.Done();
}

ClientState Client::GetState() {
    // A shared lock, so getters wait only while a Stop holds the lock exclusively.
    std::shared_lock lock(mutex_);
    return core_.published.Read();
}

LastError Client::GetLastError() {
    return GetState().lastError;
}

std::string Client::GetType() {
    return std::string(::bridge::core::KyltoConnectorType);
}

std::int64_t Client::uptimeSec(const ClientState& state) const {
    if (!state.ready()) return 0;
    // Uptime runs on the core's clock; if the clock reads 61.5 s after connectionStart, the result
    // is 61.
    auto up = core_.clock.Now() - state.connectionStart;
    return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(up).count());
}

std::int64_t Client::GetUptimeSec() {
    return uptimeSec(GetState());
}

bool Client::IsReady() {
    return GetStatus().Ready;
}

bool Client::IsReceiving() {
    return GetStatus().Receiving;
}

bool Client::IsSending() {
    return GetStatus().Sending;
}

::bridge::core::StatusSnapshot Client::GetStatus() {
    const ClientState state = GetState();
    ::bridge::core::StatusSnapshot s;
    s.Ready = state.ready();
    s.UptimeSec = uptimeSec(state);
    // Receiving and sending read false whenever the state is not ready, whatever their flags say.
    s.Receiving = state.ready() && state.isReceiving;
    s.Sending = state.ready() && state.isSending;
    s.Error = state.lastError;
    return s;
}

Error Client::WritePacket(PcmPacket* packet, bool force) {
    // The shared lock is held through the wait, so a Stop begins only after this write has been
    // answered.
    std::shared_lock lock(mutex_);
    if (isStopped_) return Error("Client is not running");
    Reply<Error> result;
    core_.chWrite.Send(PacketWrite{result, packet, force});
    return result.Wait();
}

void Client::Stop(Error /*err*/) {
    // The exclusive lock blocks new writes and getters until Stop finishes; later callers then
    // find isStopped_ set.
    std::unique_lock lock(mutex_);
    if (isStopped_) return;
    core_.log.line("Stopping client");
    Reply<bool> disconnected;
    // The disconnect goes first so that no new attempt follows; the stop request then ends
    // connectLoop.
    core_.chDisconnect.Send(disconnected);
    disconnected.Wait();
    core_.log.line("Disconnected successfully");
    Reply<bool> stopped;
    core_.chConnectStop.Send(stopped);
    stopped.Wait();
    thread_.join();
    core_.log.flushAll();  // what a flood left counted, before the connector goes
    core_.log.line("Stopped successfully");
    // The zero state makes getters report not ready, no uptime and error code 0.
    core_.published.Publish(ClientState{});
    isStopped_ = true;
}

void Register() {
    ::bridge::core::ConnectorInit(
        ::bridge::core::KyltoConnectorType,
        [](::bridge::core::BridgeService& service, ::bridge::core::ConnectorConfig& config,
           ::bridge::core::PacketReader& reader) -> std::unique_ptr<::bridge::core::RadioClient> {
            return std::make_unique<Client>(service, config, reader);
        });
}

}  // namespace bridge::kylto
