/*
 * A JPS connector client. The constructor takes one count on the service's Jobs and starts a
 * connection loop thread, which waits on a timer, dials, and probes for a first datagram. When the
 * probe succeeds, the loop runs a write loop and a read loop on their own threads, counted on
 * jobs_, until both end. Stop sends a disconnect request and then a stop request to the loops over
 * channels. WritePacket hands packets to the write loop through chWrite_, as long as that loop's
 * ended channel has not closed.
 */
#include "bridge/jps/client.h"

#include <fmt/format.h>

#include <algorithm>

#include "bridge/core/service.h"
#include "bridge/jps/datagram.h"
#include "bridge/jps/read.h"
#include "bridge/jps/write.h"
#include "core/sync/select.h"
#include "core/sync/thread.h"

namespace bridge::jps {

using ::core::sync::Channel;
using ::core::sync::Reply;
using ::core::sync::Select;
using ::core::sync::StartThread;

// The delay is the current value cut to whole seconds; the value then grows by half, up to 10 s.
// Starting from 2 s, for example, it gives 2, 3, 4, 6, 10, 10, …
std::chrono::seconds ReconnectBackOff::Next() {
    auto delay = std::chrono::seconds(static_cast<std::int64_t>(reconnectSeconds_));
    reconnectSeconds_ = std::min(reconnectSeconds_ * 1.5, 10.0);
    return delay;
}

Client::Client(core::BridgeService& service, core::ConnectorConfig& config,
               core::PacketReader& reader, Dialer dialer, Timings timings)
    : service_(service),
      config_(config.Jps),
      reader_(reader),
      dialer_(std::move(dialer)),
      timings_(timings),
      log_(fmt::format("{} JPS", core::outside(config.Name)), *timings.clock),
      connectTimer_(*timings.clock) {
    // The count is taken before the thread starts, so the loop cannot give it back before it is
    // held.
    service_.Jobs.Add(1);  // released as the connection loop's last step
    Channel<bool> ready;
    try {
        thread_ = StartThread([this, &ready] { clientLoop(ready); });
    } catch (const std::system_error& e) {
        // No connection loop: the client never runs, and refuses every packet.
        logError(state_, log_, core::ConnectFailed,
                 Error::Wrap("Failed to connect", Error::FromCode(e.code())));
        service_.Jobs.Done();
        return;
    }
    // This blocks until the loop has logged its start; if the channel yields no value, the client
    // is left not running.
    state_.SetRunning(ready.Receive().value_or(false));
}

Client::~Client() {
    Stop(Error());
}

void Client::clientLoop(Channel<bool>& ready) {
    // End runs on every way out of clientLoop, so BridgeService::Start always sees this
    // connector's count released.
    struct End {
        Client& c;
        ~End() {
            c.log_.line("Client stopped");
            c.service_.Jobs.Done();
        }
    } end{*this};

    connectTimer_.Arm(timings_.reconnectDelay);
    log_.line("Started client");
    // Joined the standard way, so an IPv6 literal stands in brackets.
    const std::string remote = JoinHostPort(config_.RemoteIp, config_.RemotePort);
    const std::string local = JoinHostPort(config_.LocalIp, config_.LocalPort);
    if (!config_.ReplacedLocalIp.empty()) {
        log_.format("Local IP '{}' is not an IP address: port {} listens on every local address",
                    core::outside(config_.ReplacedLocalIp), config_.LocalPort);
    }
    log_.format("Connecting from {} to {}", core::outside(local), core::outside(remote));
    ready.Send(true);
    backOff_.Reset();

    // Between connections there is nothing to disconnect, so a disconnect request is answered at
    // once. During a connection, attempt holds this thread, and the write loop, which is given
    // chDisconnect_, answers the request instead.
    for (bool running = true; running;) {
        Select()
            .Recv(chDisconnect_, [](Reply<bool> reply) { reply.Set(true); })
            .Recv(chClientStop_,
                  [&](Reply<bool> reply) {
                      if (connectTimer_.Stop()) log_.line("Canceled client reconnection");
                      reply.Set(true);
                      running = false;
                  })
            .On(connectTimer_,
                [&] {
                    // Once Stop has cleared the running flag, a timer that fires starts no
                    // attempt.
                    if (state_.IsRunning()) attempt(local, remote);
                })
            .Wait();
    }
}

void Client::attempt(const std::string& local, const std::string& remote) {
    DialResult dialed = dialer_(local, remote);
    if (dialed.err) logError(state_, log_, dialed.code, dialed.err);
    state_.SetStartTime(std::nullopt);

    // A failed dial leaves no socket, and the probe then fails, so both failures take the backoff
    // path.
    std::optional<std::vector<std::uint8_t>> first = probe(dialed.socket.get());
    if (!first) {
        if (dialed.socket) disconnect(log_, *dialed.socket);
        // Replaces the dial's own error: the status shows 2004 during failed attempts.
        state_.SetLastError(core::RemoteClientOffline, Error("Remote client is offline"));
        // Each failed attempt waits longer than the last; the backoff is reset once a connection
        // has run.
        connectTimer_.Arm(backOff_.Next());
        return;
    }

    // The probed datagram is passed on to the read loop so it is not lost.
    runConnection(*dialed.socket, std::move(*first));
    log_.line("Disconnected");
    // After Stop, no new attempt is armed, and the loop goes on to take the stop request.
    if (state_.IsRunning()) {
        connectTimer_.Arm(timings_.reconnectDelay);
        log_.format("Connecting from {} to {}", core::outside(local), core::outside(remote));
    }
    backOff_.Reset();
}

std::optional<std::vector<std::uint8_t>> Client::probe(Socket* socket) {
    if (socket == nullptr) return std::nullopt;
    // The read loop's buffer: any datagram that the read loop could take proves the unit there,
    // and one longer than that fails the probe as it would fail a read.
    std::vector<std::uint8_t> buf(DatagramLen);
    auto [length, err] = socket->Read(buf, timings_.probeTimeout);
    if (err) return std::nullopt;
    buf.resize(length);
    return buf;
}

void Client::runConnection(Socket& socket, std::vector<std::uint8_t> first) {
    log_.line("Connected");
    // One count for each loop; a loop that cannot start gives its count back in startLoop.
    jobs_.Add(2);
    Channel<bool> chReady;

    Context writeCtx(jobs_, config_, socket, state_, log_, timings_);
    // The channel is shared, so WritePacket can keep its copy after this connection ends.
    auto ended = std::make_shared<Channel<bool>>();
    {
        std::lock_guard lock(writeEndedMutex_);
        writeEnded_ = ended;
    }
    Writer writer(writeCtx);
    std::jthread writeThread, readThread;
    if (!startLoop(writeThread, [&] { writer.Run(chWrite_, chDisconnect_, chReady, *ended); })) {
        jobs_.Done();  // nor will the read loop run
        disconnect(log_, socket);
        ended->Close();
        return;
    }
    // The write loop must be ready before the read loop starts.
    chReady.Receive();

    Context readCtx(jobs_, config_, socket, state_, log_, timings_);
    Receiver receiver(readCtx, reader_);
    // Before the read loop sets its flag, so the client is never ready without a start time.
    state_.SetStartTime(std::chrono::steady_clock::now());
    if (startLoop(readThread, [&] { receiver.Run(chReady, first); })) {
        chReady.Receive();
    } else {
        // The write loop ends on a disconnect request of ours, unless it has ended already.
        Reply<bool> disconnected;
        Select()
            .Send(chDisconnect_, disconnected, [] {})
            .Recv(*ended, [](std::optional<bool>) {})
            .Wait();
    }

    // This returns once both loops have given back their counts.
    jobs_.Wait();
    // Every loop and reception has left the counter; what is left of them is their return.
    writeThread.join();
    if (readThread.joinable()) readThread.join();
}

bool Client::startLoop(std::jthread& thread, std::function<void()> run) {
    try {
        thread = StartThread(std::move(run));
        return true;
    } catch (const std::system_error& e) {
        logError(state_, log_, core::ConnectFailed,
                 Error::Wrap("Failed to connect", Error::FromCode(e.code())));
        jobs_.Done();
        return false;
    }
}

// Uptime is only reported when both directions are ready and a start time is known, and it never
// goes below 0. With read ready but write not, Ready is false, UptimeSec is 0, and Sending is
// false even if isSending is set.
core::StatusSnapshot Client::GetStatus() {
    const ClientState::Snapshot state = state_.Read();
    core::StatusSnapshot s;
    s.Ready = state.isReadReady && state.isWriteReady;
    if (s.Ready && state.connectionStart) {
        auto age = std::chrono::steady_clock::now() - *state.connectionStart;
        s.UptimeSec = std::max<std::int64_t>(
            0, std::chrono::duration_cast<std::chrono::seconds>(age).count());
    }
    s.Receiving = s.Ready && state.isReceiving;
    s.Sending = s.Ready && state.isSending;
    s.Error = state.lastError;
    return s;
}

// Each query reads a fresh snapshot, so two calls may see different states.
std::int64_t Client::GetUptimeSec() {
    return GetStatus().UptimeSec;
}

bool Client::IsReady() {
    return GetStatus().Ready;
}

bool Client::IsReceiving() {
    return GetStatus().Receiving;
}

bool Client::IsSending() {
    return GetStatus().Sending;
}

void Client::Stop(Error) {
    // WritePacket takes the same mutex_, so Stop waits for any write under way. A second Stop, or
    // one on a client whose loop never started, returns here.
    std::lock_guard lock(mutex_);
    if (!state_.IsRunning()) return;
    state_.SetRunning(false);  // before the disconnect, so no attempt follows it

    log_.line("Stopping client");
    Reply<bool> disconnected;
    // The disconnect comes first: it ends any connection, so the connection loop is back in its
    // Select to take the stop request.
    chDisconnect_.Send(disconnected);
    disconnected.Wait();
    log_.line("Disconnected successfully");

    Reply<bool> stopped;
    chClientStop_.Send(stopped);
    stopped.Wait();
    log_.flushAll();  // what a flood left counted, before the connector goes
    log_.line("Stopped successfully");
}

Error Client::notReady() {
    Error err("Client is not ready");
    state_.SetLastError(core::ClientNotReady, err);
    return err;
}

Error Client::WritePacket(core::PcmPacket* packet, bool) {
    std::lock_guard lock(mutex_);
    std::shared_ptr<Channel<bool>> ended;
    {
        std::lock_guard endedLock(writeEndedMutex_);
        ended = writeEnded_;
    }
    if (!state_.IsRunning() || !state_.IsWriteReady() || !ended) return notReady();
    // A write loop that has ended (or is ending) will never take the request.
    if (Select().Recv(*ended, [](std::optional<bool>) {}).Poll() == 0) return notReady();

    // result is kept before the request is moved into the channel; it receives the write loop's
    // answer.
    PacketWrite request{Reply<Error>(), packet};
    Reply<Error> result = request.chResult;
    bool taken = false;
    // This waits until the write loop takes the request or its ended channel closes; taken tells
    // the two apart.
    Select()
        .Send(chWrite_, std::move(request), [&] { taken = true; })
        .Recv(*ended, [](std::optional<bool>) {})
        .Wait();
    if (!taken) return notReady();
    return result.Wait();
}

std::unique_ptr<core::RadioClient> NewClient(core::BridgeService& service,
                                             core::ConnectorConfig& config,
                                             core::PacketReader& reader) {
    return std::make_unique<Client>(service, config, reader);
}

void Register() {
    // Registers NewClient as the factory for the JPS connector type.
    core::ConnectorInit(core::JpsConnectorType, NewClient);
}

}  // namespace bridge::jps
