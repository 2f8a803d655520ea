// Client: the connector of type "kylto-channel-api", a link's way to one talk group of the
// push-to-talk service through its Channel API server.
//
// One connection thread for the connector's life opens the WebSocket connection (2 s after
// construction, then after each end), runs one connection at a time and retries with two
// back-offs: after a failed opening connectBackoff (2 s x 1.2 up to 30 s, reset by a
// successful opening), after a connection whose logon was refused authBackoff (300 s x 1.5 up
// to 7200 s, reset by any other end of a connection), else 2 s. Between connections it
// answers write requests with 3001 "Not connected" and state queries with its state. Per
// connection a reader thread (read_loop.h) and an event-loop thread (event_loop.h) run.
//
// Thread-safety: WritePacket, Stop and the getters may be called from any thread. The getters
// read the copy of the state that its owner (the connection thread between connections, the
// event loop during one) publishes after each event it has handled: they never wait for a
// busy loop (a pending stream start, the pause after a stream stop, an opening), and the copy
// is as current as the last event the owner handled. The writer-preferring lock guards only
// isStopped_: WritePacket and the getters hold it shared for their whole call, Stop
// exclusively, so a Stop begins once every call in progress has been answered, and calls that
// come after it wait for it and then find the connector stopped.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "bridge/core/connector.h"
#include "bridge/kylto/state.h"
#include "core/sync/shared_mutex.h"

namespace bridge::core {
class BridgeService;
class PacketReader;
struct ConnectorConfig;
}  // namespace bridge::core

namespace bridge::kylto {

inline constexpr std::chrono::seconds ReconnectDelayMin{2};
inline constexpr std::chrono::seconds ReconnectDelayMax{30};
inline constexpr std::chrono::seconds ReconnectHandshakeTimeout{2};
inline constexpr std::chrono::seconds RetryAuthDelayMin{300};
inline constexpr std::chrono::seconds RetryAuthDelayMax{7200};

class Client final : public ::bridge::core::RadioClient {
  public:
    // Takes one count on service.Jobs, starts the connection thread and returns once it
    // runs. `config` and `reader` stay valid for the connector's life.
    Client(::bridge::core::BridgeService& service, ::bridge::core::ConnectorConfig& config,
           ::bridge::core::PacketReader& reader, ClientOptions options = {});
    // Stops the connector unless it has stopped already.
    ~Client() override;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    LastError GetLastError() override;
    std::string GetType() override;
    // Whole seconds since the connection's event loop started, on the monotonic clock; 0 when
    // not ready.
    std::int64_t GetUptimeSec() override;
    bool IsFullDuplex() override { return false; }
    bool IsReady() override;
    bool IsReceiving() override;
    bool IsSending() override;
    // The five values from one copy of the state.
    ::bridge::core::StatusSnapshot GetStatus() override;
    // Ends the connection (if one runs) and then the connection thread. The first call logs
    // "Stopping client", "Disconnected successfully", "Stopped successfully"; later calls do
    // nothing.
    void Stop(Error err) override;
    // Hands the packet (null: the end of the message) to the running loop and returns its
    // answer; "Client is not running" after Stop.
    Error WritePacket(PcmPacket* packet, bool force) override;

    // The state as its owner last published it; the all-zero state after Stop, unless the
    // connection thread never started: then the error that stopped it.
    ClientState GetState();

  private:
    void connectLoop(::core::sync::Channel<bool>& ready);
    // Whole seconds of the connection in `state`; 0 when not ready.
    std::int64_t uptimeSec(const ClientState& state) const;

    ::bridge::core::BridgeService& service_;
    ClientCore core_;
    ::core::sync::SharedMutex mutex_;
    bool isStopped_ = false;  // guarded by mutex_
    std::jthread thread_;     // the connection thread
};

// Registers Client under "kylto-channel-api". Call at start-up, before other threads run.
void Register();

}  // namespace bridge::kylto
