// The records the Channel API connector's threads share.
//
//   ClientState   the connector's state: logon result, channel, streams, last error. One per
//                 connector, kept across connections. It has one owner at a time and no lock:
//                 the connection thread between connections, the event loop during one.
//   StateCopy     the copy of the state that other threads read: the owner publishes it each
//                 time it has handled an event, a reader takes it under a short lock and never
//                 waits for the owner.
//   PacketWrite   one write request, with its own reply slot, answered exactly once.
//   ClientContext the working record of one connection, owned by its event loop.
//   ClientCore    what every thread of one connector shares: logger, configuration, the way
//                 into the link, the rendezvous hand-offs between the threads, and the seams
//                 (dial, clock, forwarding) that tests replace. Its members are set at
//                 construction and not changed afterwards; the hand-offs are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "bridge/core/connector.h"
#include "bridge/core/logs.h"
#include "bridge/kylto/opus_codec.h"
#include "bridge/kylto/websocket.h"
#include "core/sync/channel.h"
#include "core/sync/clock.h"
#include "core/sync/reply.h"
#include "core/sync/timer.h"
#include "core/util/error.h"

namespace bridge::core {
class PcmPacket;
struct KyltoConfig;
}  // namespace bridge::core

namespace bridge::kylto {

using ::bridge::core::LastError;
using ::bridge::core::PcmPacket;
using ::core::util::Error;

// Values of ClientState::authState.
enum AuthState : int {
    AuthNone = 0,  // no logon result yet
    AuthOK = 1,    // logon accepted
    AuthFail = 2,  // the server refused the logon with an authentication error
};

struct ClientState {
    int authState = AuthNone;
    bool isOnline = false;     // the configured channel was reported online
    bool isSending = false;    // an outgoing stream runs
    bool isReceiving = false;  // an incoming stream runs
    // When the current connection's event loop started, on the monotonic clock of the
    // connector; the zero time point between connections.
    ::core::sync::Clock::TimePoint connectionStart{};
    LastError lastError;

    // Clears everything but lastError.
    void Reset();
    // Logged on and the channel online.
    bool ready() const { return authState == AuthOK && isOnline; }
};

// The state as the status reads it. The owner publishes after each event it has handled, before
// it waits for the next, so a copy is as current as the last event handled; a reader never waits
// for the owner's loop, only for another reader's or the owner's copy.
class StateCopy {
  public:
    void Publish(const ClientState& state);
    ClientState Read() const;

  private:
    mutable std::mutex mutex_;
    ClientState state_;  // guarded by mutex_
};

struct PacketWrite {
    ::core::sync::Reply<Error> chResult;  // answered exactly once by the loop that takes it
    PcmPacket* pcmPacket = nullptr;       // null: the end of a voice message; the caller's
    bool force = false;                   // from the link's priority connector
};

// The format of an incoming stream, from its on_stream_start event.
struct OpusStreamFormat {
    std::int32_t sampleRate = 0;   // codec header bytes 0 and 1
    std::int32_t channelsNum = 0;  // packet_duration / frame ms / frames per packet
    std::int32_t duration = 0;     // packet_duration as received

    bool operator==(const OpusStreamFormat&) const = default;
};

struct ClientContext {
    // A context for the connection `ws`; its timer runs on `clock`, created stopped.
    ClientContext(WebSocket& ws, ::core::sync::Clock& clock) : ws(ws), timeoutTimer(clock) {}

    std::int32_t seqNum = 0;           // of the latest logon or start_stream; the first is 1
    std::int32_t sendStreamId = 0;     // 0 until the start_stream response gives one
    std::int32_t receiveStreamId = 0;  // from on_stream_start
    std::uint32_t packetNum = 0;       // packet id of the latest audio packet sent
    WebSocket& ws;
    std::unique_ptr<Encoder> encoder;            // of the outgoing message
    std::unique_ptr<Decoder> decoder;            // of the incoming message
    std::optional<OpusStreamFormat> audioFmt;    // of the incoming stream
    std::optional<PacketWrite> requestBuffered;  // waits for the start_stream response
    bool recoverSending = false;                 // the outgoing stream was opened with force
    ::core::sync::Timer timeoutTimer;            // logon, channel-online and stream-start waits

    // Answers the held request with `err` (or none) and forgets it; nothing when none is held.
    void FlushBufferedRequest(Error err);
};

// Opens a WebSocket connection (websocket.h's Dial unless a test replaces it).
using DialFunction = std::function<std::pair<std::unique_ptr<WebSocket>, Error>(
    const std::string& url, const DialOptions& options)>;
// Hands one incoming packet (null: the end of a message) to the link.
using ForwardFunction = std::function<Error(PcmPacket* packet)>;

// The seams of a connector; every one left empty takes the production choice.
struct ClientOptions {
    DialFunction dial;                     // default: Dial
    ::core::sync::Clock* clock = nullptr;  // default: the steady clock
    ForwardFunction forward;               // default: the connector's PacketReader
};

struct ClientCore {
    ClientCore(std::string caption, const ::bridge::core::KyltoConfig& config,
               ForwardFunction forward, ::core::sync::Clock& clock, DialFunction dial);
    ClientCore(const ClientCore&) = delete;
    ClientCore& operator=(const ClientCore&) = delete;

    // The connector's log, its limits on the clock below: error lines and server errors within
    // the error budget, stream, logon and channel events within the event budget.
    const ::bridge::core::ConnectorLog log;
    const ::bridge::core::KyltoConfig& config;  // valid for the bridge cycle
    const ForwardFunction forward;
    ::core::sync::Clock& clock;  // every timer and the uptime
    const DialFunction dial;

    // Rendezvous hand-offs; a send waits for its receiver.
    ::core::sync::Channel<PacketWrite> chWrite;       // connection thread or event loop
    ::core::sync::Channel<std::string> chGotMessage;  // reader thread -> event loop
    ::core::sync::Channel<::core::sync::Reply<bool>> chConnectStop;  // connection thread only
    ::core::sync::Channel<::core::sync::Reply<bool>> chDisconnect;   // connection thread or loop
    ::core::sync::Channel<bool> chClientStop;  // reader thread -> event loop: end

    // The state's owner publishes here; the getters read it.
    StateCopy published;

    // Records {code, err, now} as the state's last error and logs the error's text.
    void logError(ClientState& state, std::int32_t code, const Error& err) const;

    // Drops the connection at once, without a closing handshake. A close that finds it
    // closed already, or a broken pipe, is no failure; any other failure is logged, and the
    // socket counts as closed all the same.
    void disconnect(WebSocket& ws) const;

    // The configured address for log lines: a password in it is masked.
    std::string address() const;
};

}  // namespace bridge::kylto
