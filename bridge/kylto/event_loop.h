// EventLoop: the event loop of one WebSocket connection of a Channel API connector.
//
// The connection's reader thread runs it (Run) on a thread of its own and hands it every
// received message. It logs on to the configured channel, waits for the channel to come
// online, opens and closes outgoing streams for the voice messages the link writes, receives
// incoming streams and hands their audio to the link, applies the half-duplex write rules and
// drives the connection's one time-out timer. It is the only thread that writes to the socket
// during the connection and the only one that changes the connector's ClientState meanwhile.
//
// Each pass takes the first of five events: a received message (chGotMessage), a write request
// (chWrite), the timer, a disconnect request (chDisconnect) and the reader's stop (chClientStop).
// The connection ends only with the reader's stop. Before each wait the loop publishes a copy of
// the state (ClientCore::published), which the status reads without waiting for the loop; the
// last copy it publishes, at the connection's end, shows the connector neither logged on nor
// online.
//
// Write rules, tested in order against the state when the request is taken:
//   1 not logged on               3002 "Not authorized"
//   2 channel not online          3003 "Channel is not online"
//   3 sending, end                stop_stream; answered; then a 2 s pause in which only
//                                 received messages are taken
//   4 sending, packet             the packet is sent
//   5 receiving, forced packet    "Interrupting incoming message"; a new outgoing stream
//   6 receiving, forced end       nothing, no error
//   7 receiving, not forced       1004 "Client busy. Incoming message"
//   8 idle, end                   nothing, no error
//   9 idle, packet                a new outgoing stream: start_stream, and the request is held
//                                 until the stream id comes (or 20 s pass)
//
// The pause keeps writes, the timer, a disconnect request and the reader's stop waiting; received
// messages are still taken and handled, so the audio of a stream that starts meanwhile is handed to
// the link as it comes rather than in one burst when the pause is over.
//
// No loop that a server drives runs without a pause: the logon that a server error brings comes
// at least ReconnectDelayMin (2 s) after the connection's previous logon, and every server error
// meanwhile is answered by that one logon. Until it is sent the connector counts as not logged on.
//
// Only the audio packets of the stream being received (the stream id in bytes 1 to 4 of the
// packet is that of the latest on_stream_start) are decoded and handed to the link; a server
// that sends two streams at once is heard one talker at a time. The packets of other streams
// are dropped and counted, and the count is logged as one event line when the incoming stream
// ends or is replaced ("Dropped N audio packet(s) of other streams during incoming stream S").
//
// An incoming stream that brings no audio for IncomingAudioTimeout (20 s) ends as if its
// on_stream_stop had come ("Incoming message stalled for 20s", then "Incoming message is over"),
// so a lost stop cannot keep the connector receiving, and refusing the link's writes, for ever.
// Audio here is a packet of that stream that decodes: other streams' packets, packets that fail
// to decode (a bare header, say) and text that is not JSON do not hold the stream open.
//
// When the connection ends during an incoming stream the link is handed the end of the message,
// as when the stream stops; a write taken meanwhile is answered "Not connected", as between
// connections.
//
// Every write request is answered exactly once. A request still held for a stream start is
// answered also when its stream is closed or interrupted before its id came, and when the
// connection ends.
//
// While it hands an incoming packet to the link (which may wait in another connector's loop)
// the loop keeps answering write requests, so two Channel API connectors of
// one link that receive at once do not wait on each other for ever; the packet is handed over
// on the loop's forwarding thread.
//
// Thread-safety: the handlers are called on the loop's thread only (tests call them on theirs).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

#include "bridge/kylto/response.h"
#include "bridge/kylto/state.h"
#include "core/sync/channel.h"
#include "core/sync/job_counter.h"
#include "core/sync/reply.h"
#include "core/sync/timer.h"

namespace bridge::kylto {

inline constexpr std::chrono::seconds AuthTimeout{30};
inline constexpr std::chrono::seconds OnlineTimeout{30};
inline constexpr std::chrono::seconds StreamStartTimeout{20};
inline constexpr std::chrono::seconds WoodpeckerDelay{2};
// An incoming stream without audio for this long has lost its stop.
inline constexpr std::chrono::seconds IncomingAudioTimeout{20};

class EventLoop {
  public:
    EventLoop(ClientCore& client, WebSocket& ws, ClientState& state);
    // Ends the forwarding thread.
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    // The whole connection: resets the state, logs on, hands true to `ready`, then serves
    // events until the reader's stop. On the way out it logs "Client disconnected", answers
    // a held request and a taken disconnect request, and counts itself off `jobs`.
    void Run(::core::sync::JobCounter& jobs, ::core::sync::Channel<bool>& ready);

    // Sends the logon and arms the logon time-out; logs "Authorizing" when `announce`.
    Error channelAuthorize(bool announce = true);
    // One received message: a command, or audio.
    void handleFrame(std::string frame);
    void handleCommand(const ResponseJson& r);
    void handleResponse(const ResponseJson& r);
    void handleStreamStart(const ResponseJson& r);
    void handleEvent(const ResponseJson& r);
    void handleTimeout();
    // The logon that a server error brought is due.
    void handleRelogon();
    // The incoming stream's audio timer: the stream ends when no audio came for 20 s.
    void handleStall();
    // The write rules.
    void handleWrite(PacketWrite w);
    Error startStream(PacketWrite w);
    Error stopStream();

    ClientContext& context() { return ctx_; }
    // A disconnect request was taken during this connection.
    bool disconnectTaken() const { return disconnectReply_.has_value(); }
    // In the pause after a stop_stream.
    bool pausing() const { return pausing_; }

  private:
    struct ForwardJob {
        PcmPacket* packet;
        ::core::sync::Reply<Error> done;
    };

    // Hands `packet` to the link and returns its answer, serving write requests meanwhile.
    Error forward(PcmPacket* packet);
    void serveForwards();
    // A held request's stream ended before its id came.
    void endHeldRequest(const char* why);
    // "Incoming message is over": the end of the message to the link, reception ended.
    void endIncoming();
    // Logs how many packets of other streams came during the incoming stream (one event line,
    // none when there were none) and starts the count anew.
    void reportOtherStreamPackets();
    // Starts the 2 s after a stop_stream, in which the loop takes received messages only.
    void pause();
    // Logs on again after a server error, at once or when 2 s have passed since the last logon.
    void relogon(bool announce);
    void fail(std::int32_t code, const Error& err) { client_.logError(state_, code, err); }

    ClientCore& client_;
    ClientState& state_;  // owned by this loop during the connection
    ClientContext ctx_;
    std::optional<::core::sync::Reply<bool>> disconnectReply_;
    bool running_ = true;
    bool ending_ = false;  // the connection's end is under way: writes are answered "Not connected"
    ::core::sync::Timer pauseTimer_;
    bool pausing_ = false;
    std::optional<::core::sync::Clock::TimePoint> lastLogon_;  // when a logon was last sent
    ::core::sync::Timer relogonTimer_;  // armed while a logon waits for its turn
    bool relogonPending_ = false;
    bool relogonAnnounce_ = true;                 // the waiting logon logs "Authorizing"
    ::core::sync::Timer stallTimer_;              // armed from an incoming stream's start
    ::core::sync::Clock::TimePoint lastAudio_{};  // of the incoming stream, or its start
    std::uint64_t otherStreamPackets_ = 0;        // dropped during the incoming stream

    ::core::sync::Channel<ForwardJob> forwardJobs_;
    std::jthread forwarder_;  // started at the first incoming packet
};

}  // namespace bridge::kylto
