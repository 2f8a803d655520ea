#include "bridge/kylto/event_loop.h"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "bridge/core/config.h"
#include "bridge/core/pcm_packet.h"
#include "bridge/kylto/audio.h"
#include "bridge/kylto/backoff.h"
#include "bridge/kylto/client.h"
#include "bridge/kylto/request.h"
#include "core/sync/select.h"
#include "core/sync/thread.h"

namespace bridge::kylto {

using ::core::sync::Reply;
using ::core::sync::Select;
namespace codes = ::bridge::core;

EventLoop::EventLoop(ClientCore& client, WebSocket& ws, ClientState& state)
    : client_(client),
      state_(state),
      ctx_(ws, client.clock),
      pauseTimer_(client.clock),
      relogonTimer_(client.clock),
      stallTimer_(client.clock) {}

EventLoop::~EventLoop() {
    forwardJobs_.Close();
    if (forwarder_.joinable()) forwarder_.join();
}

void EventLoop::Run(::core::sync::JobCounter& jobs, ::core::sync::Channel<bool>& ready) {
    // The deferred end, however the loop is left.
    struct End {
        EventLoop& loop;
        ::core::sync::JobCounter& jobs;
        ~End() {
            loop.ending_ = true;
            loop.ctx_.FlushBufferedRequest(Error("Not connected"));
            // The incoming stream cannot go on in another connection: the link's message ends
            // here rather than by its target's time-out.
            if (loop.state_.isReceiving) loop.endIncoming();
            // Not logged on and not online from here, whenever the connection thread publishes
            // next; the state itself keeps the logon's result for the connection thread.
            ClientState ended = loop.state_;
            ended.Reset();
            loop.client_.published.Publish(ended);
            loop.client_.log.line("Client disconnected");
            if (loop.disconnectReply_) loop.disconnectReply_->Set(true);
            jobs.Done();
        }
    } end{*this, jobs};

    state_.Reset();
    state_.connectionStart = client_.clock.Now();
    client_.log.line("Started client");
    channelAuthorize();  // a failure has closed the socket; the reader then ends the connection
    ready.Send(true);

    while (running_) {
        client_.published.Publish(state_);
        if (pausing_) {
            // Received messages are still taken, so a stream that starts meanwhile reaches the
            // link at its own pace instead of in one burst after the pause.
            Select()
                .Recv(client_.chGotMessage,
                      [&](std::string frame) { handleFrame(std::move(frame)); })
                .On(pauseTimer_, [&] { pausing_ = false; })
                .Wait();
            continue;
        }
        Select()
            .Recv(client_.chGotMessage, [&](std::string frame) { handleFrame(std::move(frame)); })
            .Recv(client_.chWrite, [&](PacketWrite w) { handleWrite(std::move(w)); })
            .On(ctx_.timeoutTimer, [&] { handleTimeout(); })
            .On(relogonTimer_, [&] { handleRelogon(); })
            .On(stallTimer_, [&] { handleStall(); })
            .Recv(client_.chDisconnect,
                  [&](Reply<bool> reply) {
                      disconnectReply_ = std::move(reply);  // answered on the way out
                      client_.disconnect(ctx_.ws);
                      ctx_.timeoutTimer.Stop();
                      relogonTimer_.Stop();
                      relogonPending_ = false;
                  })
            .Recv(client_.chClientStop, [&](bool) { running_ = false; })
            .Wait();
    }
}

Error EventLoop::channelAuthorize(bool announce) {
    if (announce) client_.log.line("Authorizing");
    lastLogon_ = client_.clock.Now();
    Error err = sendLogon(ctx_.ws, ctx_.seqNum, client_.config);
    if (err) {
        fail(codes::Unauthorized, Error::Wrap("Failed to send logon response", err));
        client_.disconnect(ctx_.ws);
        return err;
    }
    state_.authState = AuthNone;
    ctx_.timeoutTimer.Arm(AuthTimeout);
    return {};
}

void EventLoop::handleFrame(std::string frame) {
    client_.log.flush();
    // The frame's type plays no part: what parses as JSON is a command, the rest is audio.
    if (auto command = parseResponse(frame)) {
        handleCommand(*command);
        return;
    }
    if (!state_.isReceiving) return;
    const std::optional<std::uint32_t> streamId = packetStreamId(frame);
    if (!streamId) return;  // shorter than the header: dropped silently
    if (*streamId != static_cast<std::uint32_t>(ctx_.receiveStreamId)) {
        // Another stream's packet (one that was replaced, or that overlaps this one): not
        // played, and no sign that this stream is alive.
        ++otherStreamPackets_;
        return;
    }
    std::unique_ptr<PcmPacket> packet = decodePcmPacket(client_, ctx_, state_, frame);
    if (!packet) return;
    lastAudio_ = client_.clock.Now();  // only audio of this stream that decodes
    Error err = forward(packet.get());
    if (err) {
        // Reception ends without an end of message; later frames are dropped.
        fail(codes::ReadDispatchFailed, Error::Wrap("Failed to send incoming message", err));
        state_.isReceiving = false;
        reportOtherStreamPackets();
    }
}

void EventLoop::reportOtherStreamPackets() {
    if (otherStreamPackets_ == 0) return;
    client_.log.formatEvent("Dropped {} audio packet(s) of other streams during incoming stream {}",
                            std::exchange(otherStreamPackets_, 0), ctx_.receiveStreamId);
}

void EventLoop::handleCommand(const ResponseJson& r) {
    // Only the response to the latest request is one; a late one is an event.
    if (ctx_.seqNum > 0 && r.Seq == ctx_.seqNum) {
        handleResponse(r);
    } else {
        handleEvent(r);
    }
}

void EventLoop::handleResponse(const ResponseJson& r) {
    if (state_.authState == AuthOK) {
        // After the logon only a pending stream start waits for a response.
        if (state_.isSending && ctx_.requestBuffered) {
            ctx_.timeoutTimer.Stop();
            handleStreamStart(r);
        }
        return;
    }
    ctx_.timeoutTimer.Stop();
    const std::string& user = client_.config.Username;
    if (r.Success) {
        state_.authState = AuthOK;
        client_.log.formatEvent("User '{}' authorized", codes::outside(user));
        ctx_.timeoutTimer.Arm(OnlineTimeout);
        return;
    }
    if (r.isAuthError()) {
        state_.authState = AuthFail;
        fail(codes::Unauthorized,
             Error(fmt::format("Authorization failed for user '{}': {}", user, r.Error)));
    } else if (!r.Error.empty()) {
        fail(codes::Unauthorized, Error(fmt::format("Error while authorizing: {}", r.Error)));
    } else {
        fail(codes::Unauthorized, Error("Unexpected authentication response"));
    }
    client_.disconnect(ctx_.ws);
}

void EventLoop::handleStreamStart(const ResponseJson& r) {
    std::int32_t id = r.getStreamId();
    Error err = r.getError();
    if (!err && id == 0) err = Error("No stream ID provided");
    if (err) {
        fail(codes::StartStreamFailed, err);
        state_.isSending = false;
        ctx_.FlushBufferedRequest(err);
        return;
    }
    ctx_.sendStreamId = id;
    ctx_.packetNum = 0;
    PacketWrite held = std::move(*ctx_.requestBuffered);
    ctx_.requestBuffered.reset();
    held.chResult.Set(sendPcmPacket(client_, ctx_, state_, *held.pcmPacket));
}

void EventLoop::handleEvent(const ResponseJson& r) {
    const std::string& channel = client_.config.Channel;
    if (r.Command == "on_channel_status" && r.Channel == channel) {
        if (r.Status == "offline") {
            fail(codes::ChannelOffline, Error("Channel disconnected"));
            client_.disconnect(ctx_.ws);
            return;
        }
        if (r.Status == "online") {
            state_.isOnline = true;
            // A pending stream start keeps its time-out, so its request is answered.
            if (!(state_.isSending && ctx_.requestBuffered)) ctx_.timeoutTimer.Stop();
            client_.log.formatEvent("Channel '{}' is online", codes::outside(channel));
            return;
        }
    } else if (r.Command == "on_stream_stop") {
        if (state_.isReceiving && r.StreamId == ctx_.receiveStreamId) {
            endIncoming();
            return;
        }
        if (state_.isSending && r.StreamId == ctx_.sendStreamId) {
            client_.log.event("Outgoing message interrupted by Kylto server");
            state_.isSending = false;
            endHeldRequest("Outgoing message interrupted by Kylto server");
            return;
        }
    } else if (r.Command == "on_stream_start") {
        if (state_.isSending || ctx_.recoverSending) {
            ctx_.recoverSending = false;
            fail(codes::PreviousMessageSending,
                 Error("Ignored incoming message. Outgoing is sending"));
            return;
        }
        if (state_.isReceiving) reportOtherStreamPackets();  // of the stream this one replaces
        ctx_.audioFmt = r.parseOpusStreamFormat();
        ctx_.receiveStreamId = r.StreamId;
        ctx_.decoder.reset();
        lastAudio_ = client_.clock.Now();
        stallTimer_.Arm(IncomingAudioTimeout);
        if (!ctx_.audioFmt) {
            fail(codes::OpusDecoderFailed,
                 Error::Wrap("Unable to create opus decoder", Error("invalid stream format")));
            return;
        }
        auto [decoder, err] =
            Decoder::Create(ctx_.audioFmt->sampleRate, ctx_.audioFmt->channelsNum);
        if (err) {
            fail(codes::OpusDecoderFailed, Error::Wrap("Unable to create opus decoder", err));
            return;
        }
        ctx_.decoder = std::move(decoder);
        client_.log.event("Incoming message started");
        state_.isReceiving = true;
        return;
    }
    if (!r.Error.empty()) {
        // The logon that a server error brings is logged with the error, or suppressed with it.
        relogon(client_.log.error("Server error:", codes::outside(r.Error)));
    }
}

void EventLoop::relogon(bool announce) {
    if (relogonPending_) return;  // the logon on its way answers this error too
    const auto now = client_.clock.Now();
    if (!lastLogon_ || now - *lastLogon_ >= ReconnectDelayMin) {
        channelAuthorize(announce);
        return;
    }
    // A server that answers every logon with an error would otherwise have logons exchanged as
    // fast as the two sides can: the next one waits its turn, as a new connection would.
    relogonPending_ = true;
    relogonAnnounce_ = announce;
    state_.authState = AuthNone;
    ctx_.timeoutTimer.Stop();  // the logon arms it when it goes out
    relogonTimer_.Arm(*lastLogon_ + ReconnectDelayMin - now);
}

void EventLoop::handleRelogon() {
    if (!relogonPending_) return;
    relogonPending_ = false;
    channelAuthorize(relogonAnnounce_);
}

void EventLoop::handleStall() {
    if (!state_.isReceiving) return;
    const auto quiet = client_.clock.Now() - lastAudio_;
    if (quiet < IncomingAudioTimeout) {
        stallTimer_.Arm(IncomingAudioTimeout - quiet);  // audio came meanwhile
        return;
    }
    client_.log.format("Incoming message stalled for {}",
                       codes::own(formatDuration(IncomingAudioTimeout)));
    endIncoming();
}

void EventLoop::handleTimeout() {
    if (state_.authState == AuthNone) {
        fail(codes::Unauthorized,
             Error(fmt::format("No authorization response for {}. Reconnecting",
                               formatDuration(AuthTimeout))));
        client_.disconnect(ctx_.ws);
    } else if (!state_.isOnline) {
        fail(codes::ChannelOffline, Error(fmt::format("Channel is not online for {}. Reconnecting",
                                                      formatDuration(OnlineTimeout))));
        client_.disconnect(ctx_.ws);
    } else if (state_.isSending && ctx_.sendStreamId == 0 && ctx_.requestBuffered) {
        Error err("Stream start is timed out");
        fail(codes::StartStreamFailed, err);
        ctx_.FlushBufferedRequest(err);
        state_.isSending = false;
    }
}

void EventLoop::handleWrite(PacketWrite w) {
    if (ending_) {
        // Taken while the connection's end hands the link its last packet: as between
        // connections.
        Error err("Not connected");
        fail(codes::NotConnected, err);
        w.chResult.Set(err);
        return;
    }
    const bool end = w.pcmPacket == nullptr;
    Error refusal;
    if (state_.authState != AuthOK) {
        refusal = Error("Not authorized");
        fail(codes::Unauthorized, refusal);
    } else if (!state_.isOnline) {
        refusal = Error("Channel is not online");
        fail(codes::ChannelOffline, refusal);
    } else if (state_.isSending) {
        if (end) {
            w.chResult.Set(stopStream());
            pause();
        } else {
            w.chResult.Set(sendPcmPacket(client_, ctx_, state_, *w.pcmPacket));
        }
        return;
    } else if (state_.isReceiving) {
        if (w.force && !end) {
            client_.log.event("Interrupting incoming message");
            startStream(std::move(w));
            return;
        }
        if (!w.force) {
            refusal = Error("Client busy. Incoming message");
            fail(codes::PreviousMessageReading, refusal);
        }
    } else if (!end) {
        startStream(std::move(w));
        return;
    }
    w.chResult.Set(refusal);
}

Error EventLoop::startStream(PacketWrite w) {
    const PcmPacket& first = *w.pcmPacket;
    auto [encoder, createErr] = Encoder::Create(first.GetSampleRate(), first.GetChannelsNum());
    if (createErr) {
        Error err = Error::Wrap("Unable to create opus encoder", createErr);
        fail(codes::OpusEncoderFailed, err);
        w.chResult.Set(err);
        return err;
    }
    Error sendErr = sendStreamStart(ctx_.ws, ctx_.seqNum, first);
    if (sendErr) {
        Error err = Error::Wrap("Failed to start stream", sendErr);
        fail(codes::StartStreamFailed, err);
        client_.disconnect(ctx_.ws);
        w.chResult.Set(err);
        return err;
    }
    client_.log.event("Outgoing message started");
    state_.isSending = true;
    ctx_.encoder = std::move(encoder);
    ctx_.sendStreamId = 0;
    ctx_.recoverSending = w.force;
    ctx_.requestBuffered = std::move(w);
    ctx_.timeoutTimer.Arm(StreamStartTimeout);
    return {};
}

Error EventLoop::stopStream() {
    client_.log.event("Outgoing message is over");
    ctx_.recoverSending = false;
    state_.isSending = false;
    endHeldRequest("Outgoing message is over before its stream started");
    Error err = sendStreamStop(ctx_.ws, ctx_.sendStreamId);
    if (err) {
        fail(codes::StopStreamFailed, Error::Wrap("Error on stop stream request", err));
        client_.disconnect(ctx_.ws);
        return err;
    }
    return {};
}

void EventLoop::endHeldRequest(const char* why) {
    ctx_.FlushBufferedRequest(Error(why));
}

void EventLoop::endIncoming() {
    reportOtherStreamPackets();
    client_.log.event("Incoming message is over");
    forward(nullptr);
    state_.isReceiving = false;
    ctx_.decoder.reset();
    stallTimer_.Stop();
}

void EventLoop::pause() {
    pauseTimer_.Arm(WoodpeckerDelay);
    pausing_ = true;
}

Error EventLoop::forward(PcmPacket* packet) {
    if (!forwarder_.joinable()) {
        try {
            forwarder_ = ::core::sync::StartThread([this] { serveForwards(); });
        } catch (const std::system_error&) {
            // No thread to spare: hand the packet over on this one.
            return client_.forward(packet);
        }
    }
    Reply<Error> done;
    forwardJobs_.Send(ForwardJob{packet, done});
    // The link may wait in another connector's loop that is itself forwarding to this one:
    // keep answering writes until the link has taken the packet.
    // During the pause after a stop_stream they wait, as they do in the main wait.
    std::optional<Error> result;
    while (!result) {
        client_.published.Publish(state_);
        Select select;
        select.On(done, [&](Error err) { result = std::move(err); });
        if (pausing_) {
            select.On(pauseTimer_, [&] { pausing_ = false; });
        } else {
            select.Recv(client_.chWrite, [&](PacketWrite w) { handleWrite(std::move(w)); });
        }
        select.Wait();
    }
    return *result;
}

void EventLoop::serveForwards() {
    while (auto job = forwardJobs_.Receive()) job->done.Set(client_.forward(job->packet));
}

}  // namespace bridge::kylto
