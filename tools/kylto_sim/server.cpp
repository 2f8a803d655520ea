/*
 * Runs the simulator's network side on one io_context thread. An accept loop hands each TCP socket
 * to a Session, templated on a plain or TLS WebSocket stream, which reads the HTTP upgrade,
 * accepts it and then reads whole messages into Impl's handlers. Impl keeps two kinds of state:
 * containers touched only on that thread (sessions, hung sockets, frozen connections, decoders,
 * timers, pending stream promises) and the behaviour and records under `mutex`, which the getters
 * copy out. Actions post lambdas to the thread and run over a copy of the open connections. Each
 * Session sends through a queue, so one write is outstanding at a time; incoming streams are
 * encoded on the caller's thread and paced by StreamSender on a timer.
 */
#include "tools/kylto_sim/server.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace kylto_sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Returns an empty string when "command" is missing or not a JSON string, so a command such as
// {"command": 5} has no name.
std::string Command::name() const {
    auto it = json.find("command");
    return it != json.end() && it->value().is_string() ? std::string(it->value().get_string())
                                                       : std::string();
}

// Only an int64 "seq" counts; a missing, floating or string "seq" yields -1, which onCommand
// passes unchanged into its responses.
long long Command::seq() const {
    auto it = json.find("seq");
    return it != json.end() && it->value().is_int64() ? it->value().get_int64() : -1;
}

namespace {

// The server's view of one connection; every call runs on the server's thread.
class Connection {
  public:
    // Ids come from the server's tcpCount, so they start at 1 and grow with each accepted TCP
    // connection, hung ones included; newest relies on the largest open id being the latest.
    explicit Connection(int id) : id_(id) {}
    virtual ~Connection() = default;
    int id() const { return id_; }
    bool open() const { return open_; }
    virtual void start() = 0;
    virtual void send(bool text, std::string data) = 0;
    virtual void ping() = 0;
    virtual void drop() = 0;
    // Stops reading; with `pinging`, pings go out as fast as the connection takes them.
    virtual void freeze(bool pinging) = 0;

    // The channel of its latest logon.
    std::string channel;

  protected:
    int id_;
    // Set only after the WebSocket accept succeeds, and cleared by a close or a freeze; send and
    // ping do nothing while it is false, and eachOpen and newest skip such connections.
    bool open_ = false;
};

}  // namespace

// Shared by the Server and by the handlers and posted actions that capture it, so it outlives
// every pending operation that holds it; only the group guarded by `mutex` may be touched off the
// server's thread.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Options options;
    asio::io_context ioc;
    std::optional<ssl::context> tls;
    tcp::acceptor acceptor{ioc};
    std::thread thread;
    std::future<void> ranOut;  // ready when the thread's run has returned
    bool stopped = false;      // guarded by stopMutex
    std::mutex stopMutex;

    // Server's thread only.
    std::map<int, std::shared_ptr<Connection>> sessions;
    // Sockets taken while the behaviour was Handshake::Hang; holding them keeps them open and
    // unanswered until closeAll closes them.
    std::vector<std::shared_ptr<tcp::socket>> hung;
    // Kept alive here after leaving `sessions`, since their sockets must stay open; closeAll drops
    // them.
    std::vector<std::shared_ptr<Connection>> frozen;  // stalled or vanished
    // Keyed by (connection id, stream id); an entry is added by start_stream when the format is
    // known and a decoder can be made, and erased when the stream finishes.
    std::map<std::pair<int, std::uint32_t>, std::unique_ptr<OpusDecoderHandle>> decoders;
    // Held so closeAll can cancel every pending delay; each timer removes itself once its wait
    // completes.
    std::vector<std::shared_ptr<asio::steady_timer>> timers;
    // Promises of incoming streams still being sent; whoever removes a promise from here sets it,
    // so none is set twice.
    std::vector<std::shared_ptr<std::promise<bool>>> pendingStreams;

    // Guarded by mutex.
    mutable std::mutex mutex;
    Behaviour behaviour;
    int tcpCount = 0;
    int wsCount = 0;
    int openCount = 0;
    int pongCount = 0;
    int stray = 0;
    // The client's outgoing streams and the server's incoming streams get ids from separate
    // counters, starting at 101 and 501.
    std::uint32_t nextOutStreamId = 101;
    std::uint32_t nextInStreamId = 501;
    std::vector<Upgrade> upgrades;
    std::vector<Message> messages;
    std::vector<Command> commands;
    std::vector<ReceivedStream> streams;

    // Does nothing when no log function was given.
    void log(const std::string& line) const {
        if (options.log) options.log(line);
    }

    void accept();
    void onUpgrade(Upgrade upgrade);
    void onOpen(const std::shared_ptr<Connection>& c);
    void onClose(int id);
    // The connection counts as gone, but its socket is kept open.
    void onFreeze(int id);
    void onPong() {
        std::lock_guard lock(mutex);
        ++pongCount;
    }
    void onMessage(const std::shared_ptr<Connection>& c, bool text, std::string data);
    void onCommand(const std::shared_ptr<Connection>& c, const Command& command);
    void onAudio(int connection, const AudioPacket& packet);
    void finishStream(int connection, std::uint32_t streamId);
    void after(std::chrono::milliseconds delay, std::function<void()> action);
    std::shared_ptr<Connection> newest() const;
    // Over a copy: an action may close a connection, which removes it from `sessions`.
    template <typename F>
    void eachOpen(F f) {
        std::vector<std::shared_ptr<Connection>> open;
        for (auto& [id, c] : sessions) {
            if (c->open()) open.push_back(c);
        }
        for (auto& c : open) f(*c);
    }
    void closeAll();
};

namespace {

// Drives one connection through the TLS handshake (for TlsWs), the HTTP upgrade, the WebSocket
// accept and a read loop. Each handler captures shared_from_this, so the session lives while any
// operation on it is pending; it reaches the server only through a weak pointer and goes quiet
// once the server is gone.
template <typename Ws>
class Session : public Connection, public std::enable_shared_from_this<Session<Ws>> {
  public:
    template <typename... Args>
    Session(int id, std::weak_ptr<Server::Impl> server, Args&&... args)
        : Connection(id), server_(std::move(server)), ws_(std::forward<Args>(args)...) {}

    void start() override {
        // The 10 s deadline covers the TLS handshake and the upgrade request; onRequest lifts it
        // once the request is in, so a client that connects and sends nothing is cut off after 10
        // s.
        beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(10));
        // Chosen at compile time: only the TLS stream has a handshake, and the plain stream's next
        // layer has no async_handshake to call.
        if constexpr (std::is_same_v<typename Ws::next_layer_type,
                                     ssl::stream<beast::tcp_stream>>) {
            ws_.next_layer().async_handshake(
                ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
                    if (ec) return self->log("TLS handshake failed: " + ec.message());
                    self->readRequest();
                });
        } else {
            readRequest();
        }
    }

    void send(bool text, std::string data) override {
        // Nothing is queued on a connection that is closed, frozen or not yet accepted.
        if (!open_) return;
        queue_.push_back({text ? Item::Text : Item::Binary, std::move(data)});
        // A longer queue means a write is under way; its completion in writeNext starts the next
        // item, so only one write is outstanding at a time, as the WebSocket stream requires.
        if (queue_.size() == 1) writeNext();
    }

    void ping() override {
        if (!open_) return;
        queue_.push_back({Item::Ping, {}});
        if (queue_.size() == 1) writeNext();
    }

    void drop() override {
        error_code ec;
        auto& socket = beast::get_lowest_layer(ws_).socket();
        // Errors are ignored: the socket may already be shut or closed.
        socket.shutdown(tcp::socket::shutdown_both, ec);
        socket.close(ec);
        // Reports the close once, and only if the connection was still open.
        closed();
    }

    void freeze(bool pinging) override {
        if (!open_) return;
        // open_ goes false before onFreeze, so the connection leaves eachOpen and newest at once.
        frozen_ = true;
        open_ = false;
        pinging_ = pinging;
        log(tag(pinging ? "stalled: reads no more, pings" : "vanished: reads and sends no more"));
        // The server moves it from `sessions` to `frozen`, which keeps the session and its socket
        // alive until closeAll.
        if (auto server = server_.lock()) server->onFreeze(id_);
        // A message write under way is finished first: cancelled, it could leave half a frame,
        // and the client would then fail on the bytes after it rather than on the server's
        // silence.
        if (!writing_) stopReading();
    }

  private:
    struct Item {
        enum Kind { Text, Binary, Ping } kind;
        std::string data;
    };

    void log(const std::string& line) {
        if (auto server = server_.lock()) server->log(line);
    }

    // The frozen connection's read ends (the queue is left behind); the socket stays open until
    // the server stops. Stalled, it then sends pings.
    void stopReading() {
        error_code ignored;
        // Cancelling the socket aborts the pending WebSocket read; read's handler sees frozen_ and
        // returns without logging or closing.
        beast::get_lowest_layer(ws_).socket().cancel(ignored);
        if (pinging_) floodPings();
    }

    void readRequest() {
        http::async_read(
            ws_.next_layer(), buffer_, request_,
            [self = this->shared_from_this()](error_code ec, std::size_t) { self->onRequest(ec); });
    }

    void onRequest(error_code ec) {
        auto server = server_.lock();
        // A failed or timed-out request read ends the session with nothing recorded.
        if (ec || !server) return;
        Upgrade upgrade{id_, std::string(request_.target()), {}};
        for (const auto& field : request_) {
            upgrade.headers.emplace_back(std::string(field.name_string()),
                                         std::string(field.value()));
        }
        // Each request that was read is recorded, upgrade or not; a plain HTTP request is then
        // dropped without a response.
        server->onUpgrade(std::move(upgrade));
        if (!websocket::is_upgrade(request_)) return drop();
        // The upgrade's 10 s deadline is lifted; from here the WebSocket stream's own server
        // timeouts apply.
        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        // Messages up to 64 << 20 = 67,108,864 bytes (64 MiB) are accepted; a larger one fails the
        // read and closes the connection.
        ws_.read_message_max(64 << 20);
        // Only pongs are counted, though the callback sees every control frame.
        ws_.control_callback([weak = server_](websocket::frame_type kind, beast::string_view) {
            auto server = weak.lock();
            if (server && kind == websocket::frame_type::pong) server->onPong();
        });
        ws_.async_accept(request_, [self = this->shared_from_this()](error_code ec) {
            auto server = self->server_.lock();
            if (ec || !server) return;
            // The connection counts as open only once the accept completes; sends before that are
            // discarded by send's check.
            self->open_ = true;
            server->onOpen(self);
            self->read();
        });
    }

    // Ping frames with the largest payload, written straight to the connection (its WebSocket
    // layer failed with the cancelled read), so that the pongs soon fill the buffers.
    void floodPings() {
        // Built once: 64 frames, each two header bytes and 125 payload bytes, so 64 × 127 = 8,128
        // bytes per write.
        static const std::string batch = [] {
            std::string frames;
            for (int i = 0; i < 64; ++i) frames += "\x89\x7d" + std::string(125, 'p');
            return frames;
        }();
        // Written to the layer below the WebSocket stream, and repeated until a write fails, such
        // as when closeAll closes the socket.
        asio::async_write(ws_.next_layer(), asio::buffer(batch),
                          [self = this->shared_from_this()](error_code ec, std::size_t) {
                              if (!ec) self->floodPings();
                          });
    }

    void read() {
        ws_.async_read(buffer_, [self = this->shared_from_this()](error_code ec, std::size_t) {
            auto server = self->server_.lock();
            if (!server || self->frozen_) return;
            if (ec) {
                // Logged only when the connection was still open, so a read ended by drop stays
                // quiet.
                if (self->open_) self->log(self->tag("read ended: " + ec.message()));
                return self->closed();
            }
            std::string data = beast::buffers_to_string(self->buffer_.data());
            // The whole buffer is consumed so the next message starts from empty.
            self->buffer_.consume(self->buffer_.size());
            // got_text reports the kind of the message just read.
            server->onMessage(self, self->ws_.got_text(), std::move(data));
            self->read();
        });
    }

    std::string tag(const std::string& text) const {
        return "connection " + std::to_string(id_) + ": " + text;
    }

    void writeNext() {
        // The front stays in the queue until the write completes, because async_write reads
        // item.data in place.
        auto& item = queue_.front();
        writing_ = true;
        auto done = [self = this->shared_from_this()](error_code ec, std::size_t = 0) {
            self->writing_ = false;
            if (self->frozen_) return self->stopReading();  // the freeze waited for this write
            if (ec) return self->closed();
            self->queue_.pop_front();
            // Chaining stops once the connection is closed; what is left in the queue is never
            // sent.
            if (!self->queue_.empty() && self->open_) self->writeNext();
        };
        if (item.kind == Item::Ping) {
            // async_ping's handler takes only an error code, hence the adapter around done; the
            // ping carries an empty payload.
            ws_.async_ping({}, [done](error_code ec) { done(ec); });
            return;
        }
        // The text flag is set per message, just before its write, so text and binary items share
        // one queue.
        ws_.text(item.kind == Item::Text);
        ws_.async_write(asio::buffer(item.data), done);
    }

    // The queue stays: a write in flight may still refer to its front.
    void closed() {
        // Guarded by open_, so a failing write and a failing read on the same connection report
        // one close, and openCount drops once.
        if (!open_) return;
        open_ = false;
        if (auto server = server_.lock()) server->onClose(id_);
    }

    std::weak_ptr<Server::Impl> server_;
    Ws ws_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
    std::deque<Item> queue_;
    bool frozen_ = false;   // reads no more
    bool pinging_ = false;  // frozen, and sends pings
    bool writing_ = false;  // a write of the queue's front is under way
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<ssl::stream<beast::tcp_stream>>;

}  // namespace

// Accepts one socket at a time and re-arms after each; closeAll's acceptor close makes the pending
// accept fail, which ends the loop and lets the io_context run out of work.
void Server::Impl::accept() {
    acceptor.async_accept([self = shared_from_this()](error_code ec, tcp::socket socket) {
        if (ec) return;  // closed
        int id;
        Handshake handshake;
        {
            std::lock_guard lock(self->mutex);
            // Counted before the behaviour is read, so hung connections get ids and count in
            // tcpConnections too.
            id = ++self->tcpCount;
            handshake = self->behaviour.handshake;
        }
        if (handshake == Handshake::Hang) {
            self->log("connection " + std::to_string(id) + ": taken, never answered");
            // Only held: nothing reads or writes it, so the client's handshake waits until
            // closeAll closes it.
            self->hung.push_back(std::make_shared<tcp::socket>(std::move(socket)));
        } else {
            std::shared_ptr<Connection> c;
            if (self->tls) {
                // Both session kinds take the socket by move; the TLS one also takes the shared
                // ssl context.
                c = std::make_shared<Session<TlsWs>>(id, self, std::move(socket), *self->tls);
            } else {
                c = std::make_shared<Session<PlainWs>>(id, self, std::move(socket));
            }
            // Registered before start, so the session can be found by id as soon as any of its
            // handlers runs.
            self->sessions[id] = c;
            c->start();
        }
        self->accept();
    });
}

void Server::Impl::onUpgrade(Upgrade upgrade) {
    std::lock_guard lock(mutex);
    upgrades.push_back(std::move(upgrade));
}

void Server::Impl::onOpen(const std::shared_ptr<Connection>& c) {
    {
        std::lock_guard lock(mutex);
        // wsCount only grows, counting every WebSocket opened; openCount is the live count,
        // lowered by onClose and onFreeze.
        ++wsCount;
        ++openCount;
    }
    log("connection " + std::to_string(c->id()) + ": opened");
}

void Server::Impl::onClose(int id) {
    // An id no longer present, as during closeAll after it emptied the map, is erased as a no-op.
    sessions.erase(id);
    {
        std::lock_guard lock(mutex);
        --openCount;
    }
    log("connection " + std::to_string(id) + ": closed");
}

void Server::Impl::onFreeze(int id) {
    auto it = sessions.find(id);
    // Unknown ids are ignored, so openCount is lowered only for a connection still listed.
    if (it == sessions.end()) return;
    frozen.push_back(it->second);
    sessions.erase(it);
    std::lock_guard lock(mutex);
    --openCount;
}

void Server::Impl::onMessage(const std::shared_ptr<Connection>& c, bool text, std::string data) {
    auto at = Clock::now();
    error_code ec;
    // Any message, text or binary, that parses as a JSON object is a command; a JSON array or
    // scalar falls through to the audio check like non-JSON data.
    json::value value = json::parse(data, ec);
    std::optional<Command> command;
    if (!ec && value.is_object()) {
        command = Command{c->id(), at, text, data, value.as_object()};
    }
    {
        std::lock_guard lock(mutex);
        // Every message is recorded, commands included, before it is acted on, so a caller that
        // sees a response also finds the message that caused it.
        messages.push_back({c->id(), at, text, data});
        if (command) commands.push_back(*command);
    }
    if (command) {
        log("connection " + std::to_string(c->id()) + ": " + data);
        onCommand(c, *command);
        return;
    }
    // The string's bytes are viewed, not copied, for the packet parser.
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    if (auto packet = parseAudioPacket(bytes)) {
        onAudio(c->id(), *packet);
    } else {
        log("connection " + std::to_string(c->id()) + ": a message of " +
            std::to_string(data.size()) + " bytes that is neither JSON nor audio");
    }
}

void Server::Impl::onCommand(const std::shared_ptr<Connection>& c, const Command& command) {
    // One snapshot of the behaviour under the lock, so a setBehaviour from another thread cannot
    // change the answer halfway.
    Behaviour b = [&] {
        std::lock_guard lock(mutex);
        return behaviour;
    }();
    // Missing or mistyped fields read as an empty string here and as 0 in `integer`.
    auto text = [&](const char* key) {
        auto it = command.json.find(key);
        return it != command.json.end() && it->value().is_string()
                   ? std::string(it->value().get_string())
                   : std::string();
    };
    auto integer = [&](const char* key) -> long long {
        auto it = command.json.find(key);
        return it != command.json.end() && it->value().is_int64() ? it->value().get_int64() : 0;
    };
    std::string name = command.name();
    long long seq = command.seq();
    if (name == "logon") {
        // Kept whatever the answer, so a later logon on the same connection replaces it.
        c->channel = text("channel");
        // LogonAnswer::Silent matches no branch, so such a logon gets no reply at all.
        if (b.logon == LogonAnswer::Accept) {
            c->send(true, logonResponse(seq, true, ""));
            if (b.announceOnline) c->send(true, channelStatusEvent(c->channel, "online"));
            if (!b.errorAfterLogon.empty()) c->send(true, serverErrorEvent(b.errorAfterLogon));
        } else if (b.logon == LogonAnswer::Refuse) {
            c->send(true, logonResponse(seq, false, b.logonError));
        } else if (b.logon == LogonAnswer::ServerError) {
            c->send(true, serverErrorEvent(b.logonError.empty() ? "logon failed" : b.logonError));
        }
    } else if (name == "start_stream") {
        ReceivedStream stream;
        stream.connection = c->id();
        stream.codecHeader = text("codec_header");
        stream.packetDuration = integer("packet_duration");
        // Without a format there is no decoder and no WAV, and every packet of the stream counts
        // as undecodable.
        stream.format = streamFormat(stream.codecHeader, stream.packetDuration);
        if (stream.format) {
            stream.audio.sampleRate = stream.format->sampleRate;
            stream.audio.channels = stream.format->channels;
            auto decoder =
                OpusDecoderHandle::create(stream.format->sampleRate, stream.format->channels);
            // nextOutStreamId is read outside the lock: it is only advanced below, on this same
            // thread, so it equals the id taken there; e.g. with 101 next, the decoder is filed
            // under (connection, 101) and the stream gets id 101.
            if (decoder) decoders[{c->id(), nextOutStreamId}] = std::move(decoder);
        }
        std::uint32_t id;
        {
            std::lock_guard lock(mutex);
            id = stream.streamId = nextOutStreamId++;
            // Id and Interrupt answer at once, so the stream is marked answered here; Late marks
            // it when the timer fires, and Refuse and Silent leave it false with the id it would
            // have had.
            stream.answered =
                b.startStream == StreamAnswer::Id || b.startStream == StreamAnswer::Interrupt;
            stream.interrupted = b.startStream == StreamAnswer::Interrupt;
            streams.push_back(std::move(stream));
        }
        std::weak_ptr<Connection> weak = c;
        // If the connection object is gone when a late answer fires, nothing is sent and the
        // stream stays unanswered.
        auto answer = [this, weak, seq, id] {
            if (auto conn = weak.lock()) {
                {
                    std::lock_guard lock(mutex);
                    for (auto& s : streams) {
                        if (s.streamId == id) s.answered = true;
                    }
                }
                conn->send(true, startStreamResponse(seq, true, id, ""));
            }
        };
        if (b.startStream == StreamAnswer::Id) {
            answer();
        } else if (b.startStream == StreamAnswer::Interrupt) {
            answer();
            c->send(true, streamStopEvent(id));
            // Ends the stream as a client stop_stream would, which also removes its decoder.
            finishStream(c->id(), id);
        } else if (b.startStream == StreamAnswer::Refuse) {
            // The refusal carries stream id 0; the recorded stream keeps the id it would have had.
            c->send(true, startStreamResponse(seq, false, 0, b.startStreamError));
        } else if (b.startStream == StreamAnswer::Late) {
            after(b.lateBy, answer);
        }
    } else if (name == "stop_stream") {
        // A missing or non-integer stream_id reads as 0, which matches no stream since ids start
        // at 101, so nothing happens.
        finishStream(c->id(), std::uint32_t(integer("stream_id")));
    }
}

void Server::Impl::onAudio(int connection, const AudioPacket& packet) {
    auto decoder = decoders.find({connection, packet.streamId});
    std::optional<std::vector<std::int16_t>> pcm;
    // Decoding runs before the lock; with no decoder, as after the stream finished, pcm stays
    // empty and the packet counts as undecodable.
    if (decoder != decoders.end()) pcm = decoder->second->decode(packet.opus);
    std::lock_guard lock(mutex);
    // Only the first stream matching both connection and id takes the packet; stopped streams
    // still match, so late packets are recorded too.
    for (auto& s : streams) {
        if (s.connection != connection || s.streamId != packet.streamId) continue;
        s.packetIds.push_back(packet.packetId);
        s.packetTimes.push_back(Clock::now());
        if (pcm) {
            s.audio.samples.insert(s.audio.samples.end(), pcm->begin(), pcm->end());
        } else {
            ++s.undecodable;
        }
        return;
    }
    // A packet whose stream id this connection never started counts as stray.
    ++stray;
}

void Server::Impl::finishStream(int connection, std::uint32_t streamId) {
    // Erased first, so packets arriving after the stop no longer decode.
    decoders.erase({connection, streamId});
    std::optional<ReceivedStream> done;
    {
        std::lock_guard lock(mutex);
        for (auto& s : streams) {
            // Only a stream not yet stopped is finished, so a repeated stop, or one after an
            // Interrupt, logs and saves nothing again.
            if (s.connection == connection && s.streamId == streamId && !s.stopped) {
                s.stopped = true;
                // A copy, so the WAV can be written after the lock is released.
                done = s;
            }
        }
    }
    if (!done) return;
    std::string line = "stream " + std::to_string(streamId) + ": " +
                       std::to_string(done->packetIds.size()) + " packets, " +
                       std::to_string(done->audio.seconds()) + " s of audio";
    // Saved only with a record folder and a known format; e.g. stream 101 goes to
    // recordDir/stream-101.wav.
    if (!options.recordDir.empty() && done->format) {
        auto path = options.recordDir / ("stream-" + std::to_string(streamId) + ".wav");
        line += writeWav(path, done->audio) ? ", saved as " + path.string()
                                            : ", not saved: cannot write " + path.string();
    }
    log(line);
}

void Server::Impl::after(std::chrono::milliseconds delay, std::function<void()> action) {
    auto timer = std::make_shared<asio::steady_timer>(ioc, delay);
    timers.push_back(timer);
    // The timer also sits in `timers`, so closeAll's cancel reaches it and the action is skipped
    // on the aborted wait.
    timer->async_wait([this, timer, action = std::move(action)](error_code ec) {
        // Removed from `timers` whether it fired or was cancelled.
        std::erase(timers, timer);
        if (!ec) action();
    });
}

std::shared_ptr<Connection> Server::Impl::newest() const {
    // The map is ordered by id, so walking it backwards finds the highest-numbered connection
    // still open.
    for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
        if (it->second->open()) return it->second;
    }
    return nullptr;
}

void Server::Impl::closeAll() {
    error_code ec;
    // Closing the acceptor ends the accept loop.
    acceptor.close(ec);
    // Moved out first because drop calls onClose, which erases from `sessions`; the clear leaves
    // the moved-from map surely empty for those erases.
    auto all = std::move(sessions);
    sessions.clear();
    for (auto& [id, c] : all) c->drop();
    // Frozen connections have open_ false already, so dropping them reports no close.
    for (auto& c : frozen) c->drop();
    frozen.clear();
    for (auto& s : hung) s->close(ec);
    hung.clear();
    for (auto& t : timers) t->cancel();
    // Every stream still being sent is answered false here, and the list is cleared so
    // StreamSender::finish will not set these promises again.
    for (auto& p : pendingStreams) p->set_value(false);
    pendingStreams.clear();
}

Server::Server(Options options) : impl_(std::make_shared<Impl>()) {
    impl_->options = std::move(options);
    impl_->behaviour = impl_->options.behaviour;
    // Either path being set turns on TLS; a missing or unreadable certificate or key then throws
    // before anything listens.
    if (!impl_->options.certFile.empty() || !impl_->options.keyFile.empty()) {
        impl_->tls.emplace(ssl::context::tls_server);
        error_code ec;
        impl_->tls->use_certificate_chain_file(impl_->options.certFile.string(), ec);
        if (!ec) {
            impl_->tls->use_private_key_file(impl_->options.keyFile.string(), ssl::context::pem,
                                             ec);
        }
        if (ec) throw std::runtime_error("cannot load the certificate or key: " + ec.message());
    }
    error_code ec;
    // The address must be a literal IP; host names are rejected.
    auto address = asio::ip::make_address(impl_->options.address, ec);
    if (ec) throw std::runtime_error("not an IP address: " + impl_->options.address);
    // Port 0 lets the system pick a free port, which port() reads back from the acceptor.
    tcp::endpoint endpoint(address, impl_->options.port);
    impl_->acceptor.open(endpoint.protocol(), ec);
    if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) impl_->acceptor.bind(endpoint, ec);
    if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        throw std::runtime_error("cannot listen on " + impl_->options.address + ":" +
                                 std::to_string(impl_->options.port) + ": " + ec.message());
    // The first accept is queued before the thread starts, so ioc.run has work and does not return
    // at once.
    impl_->accept();
    std::promise<void> ranOut;
    impl_->ranOut = ranOut.get_future();
    // The thread holds a raw Impl pointer; the destructor's stop joins it before impl_ is
    // released.
    impl_->thread = std::thread([impl = impl_.get(), ranOut = std::move(ranOut)]() mutable {
        impl->ioc.run();
        // Fulfilled only when run returns, which stop uses to tell a clean run-out from lingering
        // work.
        ranOut.set_value();
    });
}

Server::~Server() {
    stop();
}

void Server::stop() {
    {
        std::lock_guard lock(impl_->stopMutex);
        // A second call, from another thread or from the destructor after an explicit stop,
        // returns here at once.
        if (impl_->stopped) return;
        impl_->stopped = true;
    }
    std::promise<void> closed;
    // closeAll runs on the server's thread, which owns the containers it clears; the caller waits
    // for it, so the captured references stay valid.
    asio::post(impl_->ioc, [&] {
        impl_->closeAll();
        closed.set_value();
    });
    closed.get_future().wait();
    // Every operation was cancelled, so the thread runs out of work; should anything linger,
    // the io_context is stopped after a grace period.
    if (impl_->ranOut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        impl_->ioc.stop();
    }
    impl_->thread.join();
}

std::uint16_t Server::port() const {
    // Read from the acceptor, so it reports the port actually bound when Options asked for 0.
    return impl_->acceptor.local_endpoint().port();
}

std::string Server::url(const std::string& host) const {
    return std::string(impl_->tls ? "wss://" : "ws://") + host + ":" + std::to_string(port()) + "/";
}

void Server::setBehaviour(const Behaviour& behaviour) {
    std::lock_guard lock(impl_->mutex);
    // Takes effect for the next connection accepted and the next command handled; both read it
    // under this lock.
    impl_->behaviour = behaviour;
}

Behaviour Server::behaviour() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->behaviour;
}

// Defines one getter per record; each copies the field under the lock, so callers get a snapshot
// that later events do not change.
#define KYLTO_SIM_RECORD(type, name, field) \
    type Server::name() const {             \
        std::lock_guard lock(impl_->mutex); \
        return impl_->field;                \
    }
KYLTO_SIM_RECORD(int, tcpConnections, tcpCount)
KYLTO_SIM_RECORD(int, connections, wsCount)
KYLTO_SIM_RECORD(int, openConnections, openCount)
KYLTO_SIM_RECORD(int, pongs, pongCount)
KYLTO_SIM_RECORD(int, strayPackets, stray)
KYLTO_SIM_RECORD(std::vector<Upgrade>, upgrades, upgrades)
KYLTO_SIM_RECORD(std::vector<Message>, messages, messages)
KYLTO_SIM_RECORD(std::vector<Command>, commands, commands)
KYLTO_SIM_RECORD(std::vector<ReceivedStream>, streams, streams)
#undef KYLTO_SIM_RECORD

std::vector<Command> Server::commands(const std::string& name) const {
    // Filters a snapshot taken by commands(), outside the lock.
    std::vector<Command> out;
    for (auto& c : commands()) {
        if (c.name() == name) out.push_back(c);
    }
    return out;
}

void Server::sendText(const std::string& text) {
    // The text is copied into the posted action; it goes to the connections open when the action
    // runs, not when this is called.
    asio::post(impl_->ioc, [impl = impl_, text] {
        impl->eachOpen([&](Connection& c) { c.send(true, text); });
    });
}

void Server::sendBinary(std::vector<std::uint8_t> data) {
    // Converted to std::string because Connection::send takes one; the bytes are unchanged.
    asio::post(impl_->ioc, [impl = impl_, data = std::string(data.begin(), data.end())] {
        impl->eachOpen([&](Connection& c) { c.send(false, data); });
    });
}

void Server::sendChannelStatus(const std::string& channel, const std::string& status) {
    sendText(channelStatusEvent(channel, status));
}

void Server::sendServerError(const std::string& error) {
    sendText(serverErrorEvent(error));
}

void Server::ping() {
    // Each ping is queued behind that connection's pending writes.
    asio::post(impl_->ioc, [impl = impl_] { impl->eachOpen([](Connection& c) { c.ping(); }); });
}

void Server::drop() {
    // Sockets close without a closing handshake, and each open connection reports its close once.
    asio::post(impl_->ioc, [impl = impl_] { impl->eachOpen([](Connection& c) { c.drop(); }); });
}

void Server::stall() {
    // eachOpen works on a copy, so connections leaving the open set as they freeze do not disturb
    // the loop.
    asio::post(impl_->ioc,
               [impl = impl_] { impl->eachOpen([](Connection& c) { c.freeze(true); }); });
}

void Server::vanish() {
    asio::post(impl_->ioc,
               [impl = impl_] { impl->eachOpen([](Connection& c) { c.freeze(false); }); });
}

namespace {

// One incoming stream being sent, paced on absolute deadlines.
struct StreamSender : std::enable_shared_from_this<StreamSender> {
    // Both links are weak: a sender whose server or connection is gone finishes without sending
    // more.
    std::weak_ptr<Server::Impl> server;
    std::weak_ptr<Connection> connection;
    std::uint32_t streamId = 0;
    std::vector<std::string> packets;
    std::chrono::milliseconds frame{20};
    bool sendStop = true;
    // Shared with pendingStreams; finish sets it only while it is still listed there.
    std::shared_ptr<std::promise<bool>> done;
    std::unique_ptr<asio::steady_timer> timer;
    // Deadlines are start + frame × packets sent, so a late tick does not delay the rest; with 20
    // ms frames the third packet goes out 40 ms after the first, and the stop event 20 ms after
    // the last packet.
    Clock::time_point start;
    std::size_t next = 0;

    void finish(bool ok) {
        auto impl = server.lock();
        if (!impl) return;
        auto& pending = impl->pendingStreams;
        // closeAll answers every pending stream itself.
        if (std::find(pending.begin(), pending.end(), done) == pending.end()) return;
        std::erase(pending, done);
        done->set_value(ok);
    }

    void tick() {
        auto c = connection.lock();
        // A closed or frozen connection ends the stream with false, and nothing more is sent.
        if (!c || !c->open()) return finish(false);
        if (next == packets.size()) {
            if (sendStop) c->send(true, streamStopEvent(streamId));
            return finish(true);
        }
        // Packet ids count from 1: the first packet, at next = 0, has id 1.
        auto id = std::uint32_t(next + 1);
        auto opus = std::span(reinterpret_cast<const std::uint8_t*>(packets[next].data()),
                              packets[next].size());
        auto packet = buildAudioPacket(streamId, id, opus);
        c->send(false, std::string(packet.begin(), packet.end()));
        ++next;
        timer->expires_at(start + frame * next);
        timer->async_wait([self = shared_from_this()](error_code ec) {
            // A failed wait ends the stream with false.
            if (ec) return self->finish(false);
            self->tick();
        });
    }
};

}  // namespace

StreamHandle Server::sendStream(const Pcm& audio, StreamOptions options) {
    auto sender = std::make_shared<StreamSender>();
    sender->server = impl_;
    sender->frame = std::chrono::milliseconds(options.frameMs);
    sender->sendStop = options.sendStop;
    sender->done = std::make_shared<std::promise<bool>>();
    StreamHandle handle;
    handle.done = sender->done->get_future();
    {
        std::lock_guard lock(impl_->mutex);
        // Taken under the lock on the caller's thread, so concurrent sendStream calls get distinct
        // ids and the handle knows its id before anything is sent.
        handle.streamId = sender->streamId = impl_->nextInStreamId++;
    }

    std::size_t frameSamples =
        std::size_t(audio.sampleRate) * options.frameMs / 1000 * std::size_t(audio.channels);
    if (auto encoder = OpusEncoderHandle::create(audio.sampleRate, audio.channels);
        encoder && frameSamples > 0) {
        for (std::size_t at = 0; at < audio.samples.size(); at += frameSamples) {
            // The last frame is zero-padded: 2,000 samples in 1,920-sample frames give two
            // packets, the second holding 80 samples and 1,840 zeros.
            std::vector<std::int16_t> frame(frameSamples, 0);
            std::copy(
                audio.samples.begin() + long(at),
                audio.samples.begin() + long(std::min(at + frameSamples, audio.samples.size())),
                frame.begin());
            // Encoding happens here on the caller's thread, before anything is posted.
            auto opus = encoder->encode(frame);
            sender->packets.emplace_back(opus.begin(), opus.end());
        }
    }
    std::string header =
        options.codecHeader.value_or(codecHeaderText({audio.sampleRate, 1, options.frameMs}));
    // Defaults to frameMs × channels, e.g. 40 for 20 ms stereo, unless the options give a value.
    long long duration = options.packetDuration.value_or(options.frameMs * audio.channels);

    asio::post(impl_->ioc, [impl = impl_, sender, header, duration] {
        // Listed before the connection check so that finish(false) below finds the promise and
        // answers it.
        impl->pendingStreams.push_back(sender->done);
        auto c = impl->newest();
        // With no open connection the handle resolves false and nothing is sent.
        if (!c) return sender->finish(false);
        impl->log("connection " + std::to_string(c->id()) + ": sending stream " +
                  std::to_string(sender->streamId) + " of " +
                  std::to_string(sender->packets.size()) + " packets");
        sender->connection = c;
        c->send(true, streamStartEvent(sender->streamId, header, duration));
        sender->timer = std::make_unique<asio::steady_timer>(impl->ioc);
        // The start event goes out first, then the first packet at once; later packets follow on
        // deadlines counted from this instant.
        sender->start = Clock::now();
        sender->tick();
    });
    return handle;
}

}  // namespace kylto_sim
