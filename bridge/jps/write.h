// The send path: voice messages from the link to the JPS unit.
//
// WritePacket (client.h) hands each packet as a write request to the write loop of the current
// connection, Writer::Run, on the write thread: the only sender on the socket and the only
// receiver of write requests. The loop stores an outgoing message in the send jitter buffer, which
// converts it to 8 kHz mono; once the buffer is full or the message's end is stored it sends one
// 808-byte audio datagram every 100 ms and an end packet at the end. Between messages it sends a
// keepalive packet every 4 s.
//
// The write ticker's period tells what its next tick does:
//   20 s    idle: nothing; while a message pre-fills or pauses: the flow time-out
//   100 ms  while datagrams are being sent: the next datagram
// A reset makes the next tick come one whole new period later.
//
// Thread-safety: a Writer and its write context belong to the write thread. OnPacket, OnWriteTick
// and SendKeepalive are the loop's steps, public so tests can drive them on a ManualClock.
#pragma once

#include <optional>

#include "bridge/jps/state.h"
#include "core/sync/channel.h"
#include "core/sync/reply.h"
#include "core/sync/ticker.h"
#include "core/util/error.h"

namespace bridge::jps {

class Writer {
  public:
    // Starts both tickers on the context's clock: the write ticker at the time-out period, the
    // keepalive ticker at the keepalive period.
    explicit Writer(Context& ctx);

    // The write loop, until a send fails or a disconnect request comes. Sets the write-ready flag
    // and hands true on `chReady` once it runs. On its way out it closes `ended` (so a request
    // that it will never take is refused at once), closes the socket, clears the write-ready flag,
    // takes itself off the connection's job counter and answers the disconnect request.
    void Run(::core::sync::Channel<PacketWrite>& chWrite,
             ::core::sync::Channel<::core::sync::Reply<bool>>& chDisconnect,
             ::core::sync::Channel<bool>& chReady, ::core::sync::Channel<bool>& ended);

    // One write request: the packet (nullptr ends the message) stored, or the refusal.
    ::core::util::Error OnPacket(core::PcmPacket* pcmPacket);
    // One tick of the write ticker: the next datagram, the flow time-out or a starvation pause.
    // Returns the socket's error.
    ::core::util::Error OnWriteTick();
    // One tick of the keepalive ticker: a keepalive packet unless a message is being sent.
    ::core::util::Error SendKeepalive();

    ::core::sync::Ticker& writeTicker() { return writeTicker_; }
    ::core::sync::Ticker& keepaliveTicker() { return keepaliveTicker_; }

  private:
    Context& ctx_;
    ::core::sync::Ticker writeTicker_;
    ::core::sync::Ticker keepaliveTicker_;
    // The flow time-out found the buffer empty, so no marker could be stored: the next tick ends
    // the message as if it had reached the marker.
    bool endAtNextTick_ = false;
    // The flow time-out ended the message being sent: its own end, when it comes while the rest
    // of the message goes out, is taken without a word.
    bool endedByTimeOut_ = false;
};

}  // namespace bridge::jps
