// Client: the connector of type "jps-roip", which joins one link to one JPS radio-over-IP unit
// over UDP.
//
// From its construction until Stop the client either has a connection to the unit or waits to
// try again; it never gives up. Its connection thread runs the connection loop: 2 s after the
// start it opens a socket and probes it (a first datagram from the unit, of at most 808 bytes,
// within 5 s: a keepalive, or audio of a unit that is already talking); a failed
// attempt is followed by another after 1, 1, 2, 3, 5, 7, 10, 10, ... seconds, and the end of a
// connection by a new attempt 2 s later. A connection runs a write loop (write.h) and a read loop
// (read.h) on threads of their own, and ends when either ends.
//
// Threads: the connection thread for the client's life; per connection a write thread and a read
// thread; per incoming message a play-out thread. Each joins the threads it starts.
//
// Locks: the client mutex serialises WritePacket and Stop, each holding it for its whole run,
// waits included; the state mutex (ClientState) is taken under it, never the other way round.
//
// Thread-safety: every RadioClient operation may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/core/config.h"
#include "bridge/core/connector.h"
#include "bridge/core/link.h"
#include "bridge/core/logs.h"
#include "bridge/jps/socket.h"
#include "bridge/jps/state.h"
#include "core/sync/channel.h"
#include "core/sync/job_counter.h"
#include "core/sync/reply.h"
#include "core/sync/timer.h"

namespace bridge::core {
class BridgeService;
}

namespace bridge::jps {

// The delays between failed attempts: 1, 1, 2, 3, 5, 7, 10, 10, ... seconds (the seconds of a
// value that starts at 1.0 and grows by half, up to 10.0, the fraction dropped).
class ReconnectBackOff {
  public:
    // The delay before the next attempt; the one after it grows.
    std::chrono::seconds Next();
    // Back to 1 s.
    void Reset() { reconnectSeconds_ = 1.0; }

  private:
    double reconnectSeconds_ = 1.0;
};

class Client final : public core::RadioClient {
  public:
    // Takes one count on service.Jobs, starts the connection thread and returns once it runs.
    // `dialer` and `timings` are seams for tests.
    Client(core::BridgeService& service, core::ConnectorConfig& config, core::PacketReader& reader,
           Dialer dialer = DialUdp, Timings timings = {});
    // Stops the client unless it has stopped, and joins the connection thread.
    ~Client() override;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    core::LastError GetLastError() override { return state_.GetLastError(); }
    std::string GetType() override { return std::string(core::JpsConnectorType); }
    // Whole seconds, on the monotonic clock, since the current connection came up; 0 when not
    // ready.
    std::int64_t GetUptimeSec() override;
    // Always true; "is_full_duplex" drives only the half-duplex rules.
    bool IsFullDuplex() override { return true; }
    // Both loops of a connection run.
    bool IsReady() override;
    // A message is being received, or sent, while the client is ready: a message cut off by the
    // end of its connection is not shown as going on while the client is not ready.
    bool IsReceiving() override;
    bool IsSending() override;
    // The status values from one read of the state, so they always belong together.
    core::StatusSnapshot GetStatus() override;
    // Ends the current connection, then the connection loop; returns when both have answered.
    // The error is not used.
    void Stop(Error err) override;
    // Hands the packet to the current connection's write loop and returns its verdict; "Client is
    // not ready" (1001, recorded, not logged) when the client is stopped or no write loop runs or
    // will take the request. Never waits for a later connection. The force flag is not used.
    Error WritePacket(core::PcmPacket* packet, bool force) override;

  private:
    void clientLoop(::core::sync::Channel<bool>& ready);
    // One attempt: dial, probe, and on success the whole connection.
    void attempt(const std::string& local, const std::string& remote);
    // The receive probe: the first datagram, of at most 808 bytes, within the probe time-out;
    // none when there is no socket or the read fails.
    std::optional<std::vector<std::uint8_t>> probe(Socket* socket);
    // Runs both loops of a connection until they and every reception have ended; the read loop
    // takes `first`, the datagram that proved the unit there, as its first. A loop whose thread
    // cannot start fails the connection with 2003 "Failed to connect: ...".
    void runConnection(Socket& socket, std::vector<std::uint8_t> first);
    // Starts one loop of the connection on `thread`; when no thread can start, records and logs
    // that error, takes the loop off the job counter and returns false.
    bool startLoop(std::jthread& thread, std::function<void()> run);
    Error notReady();

    core::BridgeService& service_;
    const core::JpsConfig& config_;  // lives for the bridge loop's cycle
    core::PacketReader& reader_;     // lives as long as the link
    const Dialer dialer_;
    const Timings timings_;
    const core::ConnectorLog log_;  // on the clock of timings_

    // Rendezvous channels; made at construction, used by the threads named in their comments.
    ::core::sync::Channel<PacketWrite> chWrite_;  // WritePacket -> the current write loop
    // Stop -> the connection loop.
    ::core::sync::Channel<::core::sync::Reply<bool>> chClientStop_;
    // Stop -> the write loop during a connection, the connection loop otherwise.
    ::core::sync::Channel<::core::sync::Reply<bool>> chDisconnect_;

    ClientState state_;
    std::mutex mutex_;  // the client mutex: serialises WritePacket and Stop

    // Connection thread only.
    ::core::sync::JobCounter jobs_;  // the current connection's loops and receptions
    ::core::sync::Timer connectTimer_;
    ReconnectBackOff backOff_;

    // Closed when the current write loop ends; replaced for every connection.
    std::mutex writeEndedMutex_;
    std::shared_ptr<::core::sync::Channel<bool>> writeEnded_;  // guarded by writeEndedMutex_

    std::jthread thread_;  // the connection thread; last, so it starts after everything above
};

// The registry's constructor for "jps-roip".
std::unique_ptr<core::RadioClient> NewClient(core::BridgeService& service,
                                             core::ConnectorConfig& config,
                                             core::PacketReader& reader);

// Registers NewClient under "jps-roip". Call at start-up, before other threads run.
void Register();

}  // namespace bridge::jps
