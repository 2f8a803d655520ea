#include "bridge/jps/write.h"

#include "bridge/jps/datagram.h"
#include "core/sync/select.h"

namespace bridge::jps {

using ::core::sync::Channel;
using ::core::sync::Reply;
using ::core::sync::Select;
using ::core::util::Error;

// A buffer of the largest configured size fills before the flow time-out ends its message.
static_assert(core::MaxJitterBufferSize * PacketDuration < LinkTimeout);

Writer::Writer(Context& ctx)
    : ctx_(ctx),
      writeTicker_(ctx.timeoutDuration, ctx.clock),
      keepaliveTicker_(ctx.keepaliveDuration, ctx.clock) {}

void Writer::Run(Channel<PacketWrite>& chWrite, Channel<Reply<bool>>& chDisconnect,
                 Channel<bool>& chReady, Channel<bool>& ended) {
    std::optional<Reply<bool>> chDisconnected;

    ctx_.log.line("Sending to", core::own(ctx_.connection.RemoteAddress()));
    // The loop sets its own flag, so a loop that ends at once never leaves it set.
    ctx_.state.SetWriteReady(true);
    chReady.Send(true);

    // A failed send ends the loop. One on a socket that the read loop has closed is no failure
    // of the send path: the read loop has logged why the connection ends.
    bool running = true;
    auto sent = [&](Error err, std::int32_t code, const char* what) {
        if (!err) return;
        if (!IsClosedError(err)) ctx_.logError(code, Error::Wrap(what, err));
        running = false;
    };
    // No case has priority: when several are ready, any may be taken first.
    while (running) {
        Select()
            .Recv(chWrite, [&](PacketWrite w) { w.chResult.Set(OnPacket(w.pcmPacket)); })
            .On(writeTicker_,
                [&] { sent(OnWriteTick(), core::SendFailed, "Failed sending audio"); })
            .On(keepaliveTicker_,
                [&] {
                    sent(SendKeepalive(), core::SendKeepaliveFailed, "Failed sending keepalive");
                })
            .Recv(chDisconnect,
                  [&](Reply<bool> reply) {
                      chDisconnected = reply;
                      running = false;
                  })
            .Wait();
    }

    // A message under way is not ended here: it gets no end packet on this connection, and the
    // next connection's flow time-out ends it.
    ended.Close();
    disconnect(ctx_.log, ctx_.connection);
    ctx_.state.SetWriteReady(false);
    ctx_.jobs.Done();
    if (chDisconnected) chDisconnected->Set(true);
}

Error Writer::OnPacket(core::PcmPacket* pcmPacket) {
    // Previous-message rule, for every request: the end is stored and the tail still going out.
    if (ctx_.jitterBuffer.ContainsLastFrame() || endAtNextTick_) {
        // The flow time-out ended this message before its own end came: that end belongs to
        // the message, and the time-out stays its recorded cause.
        if (pcmPacket == nullptr && endedByTimeOut_) return Error();
        Error err("Previous message is still sending");
        ctx_.logError(core::PreviousMessageSending, err);
        return err;
    }
    if (!ctx_.state.IsSending()) {
        if (pcmPacket == nullptr) return Error();
        if (!ctx_.config.FullDuplex && ctx_.state.IsReceiving()) {
            Error err("Ignored outgoing message. Incoming is receiving");
            ctx_.logError(core::PreviousMessageReading, err);
            return err;
        }
        ctx_.log.event("Outgoing message started");
        writeTicker_.Reset(ctx_.timeoutDuration);  // the flow time-out counts from here
        ctx_.state.SetSending(true);
    }
    if (Error err = ctx_.jitterBuffer.PushPacket(pcmPacket)) {
        Error wrapped = Error::Wrap("Failed to handle PCM packet", err);
        ctx_.logError(core::SendBadPCMPacket, wrapped);
        return wrapped;
    }
    if (!ctx_.isDequeueing &&
        (ctx_.jitterBuffer.IsFull() || ctx_.jitterBuffer.ContainsLastFrame())) {
        writeTicker_.Reset(ctx_.packetDuration);  // the first datagram one period from now
        ctx_.log.event("Dequeueing the buffered packets");
        ctx_.state.SetSending(true);
        ctx_.isDequeueing = true;
    }
    return Error();
}

Error Writer::OnWriteTick() {
    if (!ctx_.state.IsSending()) return Error();  // idle

    if (!ctx_.isDequeueing) {
        // The message has not filled its buffer since it started or since its pause began.
        ctx_.logError(core::SendTimeout, Error("Packet flow is timed out"));
        endedByTimeOut_ = true;
        if (ctx_.jitterBuffer.Size() == 0) {
            endAtNextTick_ = true;
        } else {
            (void)ctx_.jitterBuffer.PushPacket(nullptr);
        }
        writeTicker_.Reset(ctx_.packetDuration);
        ctx_.isDequeueing = true;
        return Error();
    }

    std::optional<core::PcmPacket> audio;
    if (!endAtNextTick_) {
        if (ctx_.jitterBuffer.IsStarving(ctx_.packetDuration)) {
            ctx_.logError(core::SendBufferStarving,
                          Error("Jitter buffer is starving. Paused to refill"));
            ctx_.isDequeueing = false;
            writeTicker_.Reset(ctx_.timeoutDuration);
            return Error();
        }
        // None at the marker: the end packet. Frames before it short of 100 ms are not sent.
        audio = ctx_.jitterBuffer.PopPacket(ctx_.packetDuration);
    }
    endAtNextTick_ = false;

    Error err = ctx_.connection.Write(generateJpsPacket(ctx_.packetNum, audio ? &*audio : nullptr));
    if (err || !audio) {
        ctx_.log.event("Outgoing message is over");
        ctx_.Reset();
        endedByTimeOut_ = false;
        writeTicker_.Reset(ctx_.timeoutDuration);
        ctx_.state.SetSending(false);
    }
    return err;
}

Error Writer::SendKeepalive() {
    if (ctx_.state.IsSending()) return Error();
    return ctx_.connection.Write(generateJpsPacket(ctx_.packetNum, nullptr));
}

}  // namespace bridge::jps
