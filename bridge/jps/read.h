// The receive path: voice messages from the JPS unit to the link.
//
// The read loop, Receiver::Run on the read thread, takes the datagram that the connection's probe
// read (so the start of a message under way when the connection came up is not lost), then reads
// every datagram of the connection. It checks each, applies the previous-message and half-duplex
// rules, starts one reception per incoming message and stores the audio in the receive jitter
// buffer. Each reception runs on a play-out thread of its own: it lets the buffer pre-fill, then
// hands one 20 ms packet every 20 ms to the link, pauses when the buffer starves, and ends the
// message by handing the link nullptr. The read loop also watches the connection: when no
// datagram comes for the time-out (20 s), or the socket fails or is closed, it closes the socket,
// cancels the running reception and ends.
//
// Thread-safety: the read thread and the play-out thread share the read context's jitter buffer
// (which has its own mutex) and the client state; the context's dequeueing flag and packet counter
// belong to the play-out thread of the running reception. At most one reception takes packets out
// at a time: a new one starts only while the receiving flag is clear, and only a reception's end
// clears it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/core/link.h"
#include "bridge/jps/state.h"
#include "core/sync/channel.h"
#include "core/sync/ticker.h"

namespace bridge::jps {

// One incoming message, on its play-out thread.
class Reception {
  public:
    // Starts the 20 ms ticker (packet duration / frames count) on the context's clock.
    Reception(Context& ctx, core::PacketReader& reader);

    // Logs "Incoming message started", hands true on `chReady`, then plays the message out until
    // its marker, the refill time-out or a cancel (`chCancel` closed). Its end empties the buffer,
    // clears the receiving flag, hands nullptr to the link, takes the reception off the connection
    // job counter and logs "Incoming message is over".
    void Run(::core::sync::Channel<bool>& chReady, ::core::sync::Channel<bool>& chCancel);

    // One tick; false when the reception is over. Public so tests can drive it.
    bool OnTick();

  private:
    Context& ctx_;
    core::PacketReader& reader_;
    const Duration tick_;
    ::core::sync::Ticker ticker_;
    Duration refillPause_{0};   // time spent pre-filling, counted in ticks
    bool isDiscarded_ = false;  // the link refused a packet: drop the rest of the message
};

// The read loop of one connection and the play-out threads it starts, which it joins when
// destroyed (they have all left the connection job counter by then).
class Receiver {
  public:
    Receiver(Context& ctx, core::PacketReader& reader);
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // Sets the read-ready flag, hands true on `chReady`, takes `first` (the datagram that the
    // connection's probe read) as any other datagram, and reads until the connection fails;
    // then clears the flag and takes itself off the connection job counter.
    void Run(::core::sync::Channel<bool>& chReady, std::span<const std::uint8_t> first);

  private:
    // One received datagram.
    void onDatagram(std::span<const std::uint8_t> datagram);
    // Starts a play-out thread and waits until it runs. When no thread can start, records and
    // logs 1002 "Failed to send incoming message: ..." and returns false: the message is lost.
    bool startReception();

    struct PlayOut {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> finished;  // set as the thread's last step
    };

    Context& ctx_;
    core::PacketReader& reader_;
    std::vector<std::uint8_t> readBuf_;  // one datagram at a time
    ::core::sync::Channel<bool> chReceiveReady_;
    // The running reception's cancel request: closing it never waits for the reception.
    std::shared_ptr<::core::sync::Channel<bool>> chReceiveCancel_;
    bool isDiscarded_ = false;       // the current run of dropped datagrams has been reported
    bool isDropped_ = false;         // the current message found no play-out thread
    std::vector<PlayOut> playOuts_;  // read thread only; finished ones joined as new ones start
};

}  // namespace bridge::jps
