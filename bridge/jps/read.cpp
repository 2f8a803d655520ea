/*
 * Receiver runs on the read thread, turning each datagram into jitter-buffer frames or an end
 * marker and starting a Reception thread when a message begins. Reception runs on that thread,
 * popping one tick of audio per ticker beat and handing it to the link reader. The two coordinate
 * through the shared receiving flag, which Receiver sets once the play-out thread has signalled
 * ready and Reception clears at its end, and through the cancel channel that Receiver closes when
 * the connection fails. Finished play-out threads are joined only when the next reception starts
 * or the Receiver is destroyed.
 */
#include "bridge/jps/read.h"

#include <optional>

#include "bridge/jps/datagram.h"
#include "core/sync/select.h"
#include "core/sync/thread.h"

namespace bridge::jps {

using ::core::sync::Channel;
using ::core::sync::Select;
using ::core::util::Error;

Reception::Reception(Context& ctx, core::PacketReader& reader)
    : ctx_(ctx),
      reader_(reader),
      tick_(ctx.packetDuration / FramesCount),
      ticker_(tick_, ctx.clock) {}

void Reception::Run(Channel<bool>& chReady, Channel<bool>& chCancel) {
    ctx_.log.event("Incoming message started");
    // startReception waits on this same channel, so it returns only once this thread is running.
    chReady.Send(true);

    for (bool running = true; running;) {
        Select()
            .On(ticker_, [&] { running = OnTick(); })
            .Recv(chCancel, [&](std::optional<bool>) { running = false; })
            .Wait();
    }

    ticker_.Stop();
    // Emptying the buffer before clearing the receiving flag means a reception the read thread
    // starts after seeing the flag clear finds no leftover frames.
    ctx_.Reset();
    ctx_.state.SetReceiving(false);
    (void)reader_.Read(nullptr);  // the end of the message, however it ended
    ctx_.jobs.Done();
    ctx_.log.event("Incoming message is over");
}

// Two phases: while pre-filling, ticks only count time until the buffer is full or holds the end
// marker; while dequeueing, each tick pops one tick's packet.
bool Reception::OnTick() {
    JitterBuffer& buffer = ctx_.jitterBuffer;
    if (!ctx_.isDequeueing) {
        if (!buffer.IsFull() && !buffer.ContainsLastFrame()) {
            // Pause time builds up across ticks; with a 20 ms tick and a 20 s time-out, 1000
            // waiting ticks pass before the reception gives up.
            refillPause_ += tick_;
            if (refillPause_ < ctx_.timeoutDuration) return true;
            // A link refusal was already logged when it happened, so the time-out then ends the
            // message without a second error.
            if (!isDiscarded_) {
                ctx_.logError(core::ReadTimeout,
                              Error("Receiving an incoming message is timed out"));
            }
            return false;
        }
        ctx_.log.event("Dequeueing the buffered packets");
        ctx_.isDequeueing = true;
        refillPause_ = Duration(0);
    }
    // Starving drops back to pre-fill, so play-out resumes only after the buffer is full again or
    // holds the marker.
    if (buffer.IsStarving(tick_)) {
        ctx_.logError(core::ReadBufferStarving,
                      Error("Jitter buffer is starving - wait until refilled"));
        ctx_.isDequeueing = false;
        return true;
    }
    // None at the marker: frames before it short of 20 ms are not delivered.
    std::optional<core::PcmPacket> packet = buffer.PopPacket(tick_);
    if (!packet) return false;
    // Read reports failure through a non-empty Error; after the first refusal no more packets are
    // handed over, but ticks go on popping until the marker so the buffer still drains.
    if (!isDiscarded_ && reader_.Read(&*packet)) {
        ctx_.logError(core::ReadDispatchFailed, Error("Failed to send incoming message"));
        isDiscarded_ = true;
    }
    return true;
}

Receiver::Receiver(Context& ctx, core::PacketReader& reader)
    : ctx_(ctx), reader_(reader), readBuf_(HeaderLen + AudioDataLen) {}

Receiver::~Receiver() = default;  // the play-out threads join as playOuts_ goes

void Receiver::Run(Channel<bool>& chReady, std::span<const std::uint8_t> first) {
    ctx_.log.line("Receiving from", core::own(ctx_.connection.LocalAddress()));
    ctx_.state.SetReadReady(true);
    chReady.Send(true);
    // Cleared for each run, so the first dropped datagram of this connection gets reported.
    isDiscarded_ = false;
    onDatagram(first);

    for (;;) {
        // Each read waits at most the time-out; a timed-out read takes the same closing path as a
        // socket failure.
        auto [length, err] = ctx_.connection.Read(readBuf_, ctx_.timeoutDuration);
        ctx_.log.flush();
        if (err) {
            ctx_.log.line("Closing connection:", core::outside(err.Text()));
            disconnect(ctx_.log, ctx_.connection);
            // A reception that is already ending ignores the close; none waits for it.
            if (chReceiveCancel_) chReceiveCancel_->Close();
            break;
        }
        // Only the received length is parsed, so bytes left from a longer earlier datagram are
        // never read.
        onDatagram(std::span(readBuf_).first(length));
    }

    ctx_.state.SetReadReady(false);
    ctx_.jobs.Done();
}

void Receiver::onDatagram(std::span<const std::uint8_t> datagram) {
    auto [audio, err] = parseJpsPacket(datagram);
    if (err) {
        ctx_.logError(core::ReadBadJPSPacket, Error::Wrap("Error on received packet", err));
        return;
    }
    // A datagram without audio ends the message, so it clears both flags before the checks below
    // and the next audio is judged afresh.
    if (!audio) isDiscarded_ = isDropped_ = false;
    if (isDropped_) return;  // the rest of a message that found no play-out thread

    // Previous-message rule: the message's end is stored and its tail still playing out.
    if (audio && ctx_.state.IsReceiving() && ctx_.jitterBuffer.ContainsLastFrame()) {
        if (!isDiscarded_) {
            ctx_.logError(core::PreviousMessageReading,
                          Error("Previous message is still receiving"));
        }
        isDiscarded_ = true;
        return;
    }

    if (!ctx_.state.IsReceiving()) {
        if (!audio) return;  // a keepalive between messages
        if (!ctx_.config.FullDuplex && ctx_.state.IsSending()) {
            if (!isDiscarded_) {
                ctx_.logError(core::PreviousMessageSending,
                              Error("Ignored incoming message. Outgoing is sending"));
            }
            isDiscarded_ = true;
            return;
        }
        // Without a play-out thread, the rest of this message is dropped until the next datagram
        // without audio.
        if (!startReception()) {
            isDropped_ = true;
            return;
        }
        ctx_.state.SetReceiving(true);
    }

    // Audio appends its frames; no audio appends the marker, the end of the message.
    if (Error pushErr = ctx_.jitterBuffer.PushPacket(audio ? &*audio : nullptr)) {
        ctx_.logError(core::ReadBadPCMPacket, Error::Wrap("Failed to handle PCM packet", pushErr));
    }
}

bool Receiver::startReception() {
    // Erasing a finished entry destroys its jthread, which joins a thread that has already
    // finished its work.
    std::erase_if(playOuts_, [](const PlayOut& p) { return p.finished->load(); });

    // The job is counted before the thread starts, so its Done can never come first; the count is
    // undone if starting throws.
    ctx_.jobs.Add(1);
    auto cancel = std::make_shared<Channel<bool>>();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread;
    try {
        // cancel and finished are shared pointers, so they outlive whichever of the read thread
        // and the play-out thread drops them last.
        thread = ::core::sync::StartThread([this, cancel, finished] {
            Reception reception(ctx_, reader_);
            reception.Run(chReceiveReady_, *cancel);
            finished->store(true);
        });
    } catch (const std::system_error& e) {
        ctx_.jobs.Done();
        ctx_.logError(core::ReadDispatchFailed,
                      Error::Wrap("Failed to send incoming message", Error::FromCode(e.code())));
        return false;
    }
    // The previous reception keeps its own reference to its cancel channel, so replacing this one
    // leaves that reception's channel alive.
    chReceiveCancel_ = std::move(cancel);
    playOuts_.push_back(PlayOut{std::move(thread), std::move(finished)});
    // Waiting here means the receiving flag is set only after the new Run has sent its ready
    // signal.
    chReceiveReady_.Receive();
    return true;
}

}  // namespace bridge::jps
