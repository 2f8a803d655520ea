// The records that the threads of one JPS connector share.
//
// ClientState: the connector's flags, the connection's start and the last error, each read or
// written under the state mutex by one operation; the mutex is held for one field at a time (or
// for one snapshot of them all), never while anything is awaited, and no other lock is taken
// under it.
//
// PacketWrite: one write request from WritePacket to the write loop, with its own reply slot.
//
// Context: the working record of one direction of one connection. Each connection has two, the
// write context (the write loop's) and the read context (the read loop's and its receptions');
// they share the configuration, the socket, the state, the logger and the connection job counter,
// and each has its own jitter buffer, packet counter and dequeueing flag. A context is used by the
// threads of its direction only.
//
// Timings: the connector's durations, in one place so that tests can shorten them or run them on
// a ManualClock.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "bridge/core/config.h"
#include "bridge/core/connector.h"
#include "bridge/core/logs.h"
#include "bridge/core/pcm_packet.h"
#include "bridge/jps/jitter_buffer.h"
#include "bridge/jps/socket.h"
#include "core/sync/clock.h"
#include "core/sync/job_counter.h"
#include "core/sync/reply.h"
#include "core/util/error.h"

namespace bridge::jps {

using namespace std::chrono_literals;

inline constexpr Duration PacketDuration = 100ms;      // audio carried by one datagram
inline constexpr Duration DefaultReconnectDelay = 2s;  // before the first attempt
inline constexpr Duration LinkTimeout = 20s;           // read deadline, refill and flow time-out
inline constexpr Duration KeepaliveDuration = 4s;      // keepalive period while idle
inline constexpr Duration ProbeTimeout = 5s;           // the receive probe's deadline

struct Timings {
    Duration reconnectDelay = DefaultReconnectDelay;
    Duration probeTimeout = ProbeTimeout;
    Duration linkTimeout = LinkTimeout;
    Duration keepalive = KeepaliveDuration;
    // The clock of every timer and ticker (not of the socket's read deadlines).
    ::core::sync::Clock* clock = &::core::sync::SteadyClock();
};

class ClientState {
  public:
    // Every field, read at one moment.
    struct Snapshot {
        bool isReadReady = false;
        bool isWriteReady = false;
        bool isReceiving = false;
        bool isSending = false;
        std::optional<std::chrono::steady_clock::time_point> connectionStart;
        core::LastError lastError;
    };

    void SetRunning(bool value);
    void SetSending(bool value);
    void SetReceiving(bool value);
    void SetReadReady(bool value);
    void SetWriteReady(bool value);
    // The moment the current connection came up, on the monotonic clock; none while connecting.
    void SetStartTime(std::optional<std::chrono::steady_clock::time_point> value);
    // Code, error and the current time, together.
    void SetLastError(std::int32_t code, ::core::util::Error err);

    bool IsRunning();
    bool IsSending();
    bool IsReceiving();
    bool IsReadReady();
    bool IsWriteReady();
    std::optional<std::chrono::steady_clock::time_point> GetStartTime();
    core::LastError GetLastError();
    Snapshot Read();

  private:
    std::mutex mutex_;
    bool isRunning_ = false;  // guarded by mutex_, as is now_
    Snapshot now_;
};

// One write request; pcmPacket null ends the voice message.
struct PacketWrite {
    ::core::sync::Reply<::core::util::Error> chResult;
    core::PcmPacket* pcmPacket = nullptr;
};

// Records `err` as the last error with `code`, then logs its text alone as one error line.
void logError(ClientState& state, const core::ConnectorLog& log, std::int32_t code,
              ::core::util::Error err);

// Closes the connection's socket. Closing a closed socket is silent; any other failure is logged
// as "Failed to close connection: <error>. Panic!" and ends the process with a crash.
void disconnect(const core::ConnectorLog& log, Socket& socket);

struct Context {
    Context(::core::sync::JobCounter& jobs, const core::JpsConfig& config, Socket& connection,
            ClientState& state, const core::ConnectorLog& log, const Timings& timings);
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Empties the jitter buffer; the packet counter back to 0, dequeueing off.
    void Reset();
    // logError with this connection's state and logger.
    void logError(std::int32_t code, ::core::util::Error err) const;

    const Duration timeoutDuration;    // refill time-out, flow time-out, idle write period
    const Duration packetDuration;     // audio per datagram, the sending period
    const Duration keepaliveDuration;  // keepalive period
    std::uint8_t packetNum = 0;        // the next outgoing datagram's number
    bool isDequeueing = false;         // buffered audio is being played out or sent
    const core::JpsConfig& config;
    Socket& connection;
    ClientState& state;
    JitterBuffer jitterBuffer;
    ::core::sync::JobCounter& jobs;  // the connection's loops and receptions
    const core::ConnectorLog& log;
    ::core::sync::Clock& clock;
};

}  // namespace bridge::jps
