/*
 * Runs a loopback WebSocket test server whose network I/O all happens on one io_context thread
 * owned by Impl, while test threads read results through mutex-guarded state and condition
 * variables. Impl accepts TCP connections and either holds them unanswered (silent mode) or wraps
 * each in a Session<Tls>. The session optionally does the TLS handshake, reads and records the
 * HTTP upgrade request, then refuses it with a status or accepts it and loops reading messages.
 * Public session commands are posted onto the executor, and the record* methods publish results
 * back and wake waiters. Accepted sessions reach tests through Impl's ready queue.
 */
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "bridge/kylto/ws_test_server_testing.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cctype>
#include <future>
#include <thread>
#include <type_traits>

namespace bridge::kylto::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

std::string WsTestSession::Target() const {
    // Locked because recordRequest writes these fields from the executor thread; before the
    // request is read they are empty.
    std::lock_guard lock(mutex_);
    return target_;
}

std::vector<std::pair<std::string, std::string>> WsTestSession::RequestHeaders() const {
    std::lock_guard lock(mutex_);
    return headers_;
}

std::optional<Message> WsTestSession::NextMessage(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate form returns false only when the limit passes with the queue still empty;
    // messages come out in arrival order, each once.
    if (!changed_.wait_for(lock, limit, [&] { return !messages_.empty(); })) return std::nullopt;
    Message message = std::move(messages_.front());
    messages_.pop_front();
    return message;
}

bool WsTestSession::WaitEnded(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // ended_ is never reset, so once set every later call returns true at once.
    return changed_.wait_for(lock, limit, [&] { return ended_; });
}

bool WsTestSession::WaitPongs(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Counts are cumulative, not since the call: after two earlier pongs, WaitPongs(3) needs just
    // one more.
    return changed_.wait_for(lock, limit, [&] { return pongs_ >= count; });
}

bool WsTestSession::WaitPings(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return pings_ >= count; });
}

void WsTestSession::recordPong() {
    std::lock_guard lock(mutex_);
    ++pongs_;
    // notify_all because waiters with different predicates share the one condition variable.
    changed_.notify_all();
}

void WsTestSession::recordPing() {
    std::lock_guard lock(mutex_);
    ++pings_;
    changed_.notify_all();
}

void WsTestSession::recordRequest(std::string target,
                                  std::vector<std::pair<std::string, std::string>> headers) {
    std::lock_guard lock(mutex_);
    target_ = std::move(target);
    headers_ = std::move(headers);
}

void WsTestSession::recordMessage(Message message) {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(message));
    changed_.notify_all();
}

void WsTestSession::recordEnd() {
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

namespace {

// The server side of one connection; lives on the server's executor thread.
class SessionBase : public WsTestSession {
  public:
    // Must run once on the executor thread, after a shared_ptr owns the session, since the
    // handlers use shared_from_this.
    virtual void Start(std::function<void(std::shared_ptr<WsTestSession>)> upgraded) = 0;
    virtual void Shutdown() = 0;
};

template <bool Tls>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Tls>> {
    using Layer = std::conditional_t<Tls, beast::ssl_stream<tcp::socket>, tcp::socket>;

  public:
    // tls must point to a context when Tls is true; Impl passes &*tls only then.
    Session(tcp::socket socket, ssl::context* tls, const WsTestServer::Options& options)
        : echo_(options.echo), refuseStatus_(options.refuseStatus) {
        if constexpr (Tls) {
            ws_.emplace(std::move(socket), *tls);
        } else {
            ws_.emplace(std::move(socket));
        }
        // Five-second handshake timeout, no idle timeout, and no keep-alive pings sent by the
        // server itself.
        ws_->set_option(websocket::stream_base::timeout{std::chrono::seconds(5),
                                                        websocket::stream_base::none(), false});
        ws_->read_message_max(64 * MaxMessageSize);
        // Counts every control frame read, including pongs answering floodPings; it runs only
        // inside reads on the executor.
        ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::pong) recordPong();
            if (kind == websocket::frame_type::ping) recordPing();
        });
    }

    void Start(std::function<void(std::shared_ptr<WsTestSession>)> upgraded) override {
        upgraded_ = std::move(upgraded);
        if constexpr (Tls) {
            ws_->next_layer().async_handshake(ssl::stream_base::server,
                                              [self = this->shared_from_this()](error_code ec) {
                                                  // A failed TLS handshake ends the session before any
                                                  // request is recorded, and upgraded_ is never
                                                  // called, so NextSession never returns it.
                                                  if (ec) return self->recordEnd();
                                                  self->readRequest();
                                              });
        } else {
            readRequest();
        }
    }

    void Shutdown() override {
        error_code ignored;
        // Closing the TCP socket under any TLS and WebSocket layers makes pending operations fail,
        // which leads read to recordEnd unless frozen.
        beast::get_lowest_layer(*ws_).close(ignored);
    }

    void Send(MessageKind kind, std::string data) override {
        // Posting keeps stream access on the executor and orders this message behind echoes
        // already queued.
        post([kind, data = std::move(data)](Session& s) mutable {
            s.queue(kind == MessageKind::Text, std::move(data));
        });
    }

    void Ping() override {
        // An empty payload; the completion's error is ignored.
        post([](Session& s) { s.ws_->async_ping({}, [](error_code) {}); });
    }

    void Drop() override {
        post([](Session& s) { s.Shutdown(); });
    }

    void CloseWith(std::uint16_t code, std::string reason) override {
        post([code, reason = std::move(reason)](Session& s) {
            s.ws_->async_close(
                websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                [](error_code) {});
        });
    }

    void Stall() override {
        post([](Session& s) {
            s.stopReading();
            s.floodPings();
        });
    }

    void Vanish() override {
        post([](Session& s) { s.stopReading(); });
    }

    void CloseAndVanish() override {
        post([](Session& s) {
            s.stopReading();
            // Written on the layer beneath WebSocket because the cancelled read has failed that
            // stream; the static string outlives the write, and with reading stopped the peer's
            // answering close is never read.
            static const std::string closeFrame = "\x88\x02\x03\xe8";  // code 1000
            asio::async_write(s.ws_->next_layer(), asio::buffer(closeFrame),
                              [self = s.shared_from_this()](error_code, std::size_t) {});
        });
    }

  private:
    // The read in progress ends and none follows; the socket stays open.
    void stopReading() {
        // frozen_ is set before cancelling so the aborted read's handler returns without
        // recordEnd, and queue drops later sends.
        frozen_ = true;
        error_code ignored;
        beast::get_lowest_layer(*ws_).cancel(ignored);
    }

    // Ping frames written straight to the connection (the WebSocket layer has failed with the
    // cancelled read), each with the largest payload, so that the pongs fill the buffers soon.
    void floodPings() {
        // Built once: 64 frames of the two header bytes plus 125 payload bytes, 8128 bytes per
        // write.
        static const std::string batch = [] {
            std::string frame = "\x89\x7d" + std::string(125, 'p');
            std::string frames;
            for (int i = 0; i < 64; ++i) frames += frame;
            return frames;
        }();
        asio::async_write(ws_->next_layer(), asio::buffer(batch),
                          [self = this->shared_from_this()](error_code ec, std::size_t) {
                              // Each write starts only in the previous completion, so one is in
                              // flight; the loop ends when a write fails, as after Shutdown.
                              if (!ec) self->floodPings();
                          });
    }

    template <typename F>
    void post(F f) {
        // The captured pointer keeps the session alive until the closure runs, even if the test
        // drops its own.
        asio::post(ws_->get_executor(),
                   [self = this->shared_from_this(), f = std::move(f)]() mutable { f(*self); });
    }

    void readRequest() {
        http::async_read(ws_->next_layer(), buffer_, request_,
                         [self = this->shared_from_this()](error_code ec, std::size_t) {
                             if (ec) return self->recordEnd();
                             self->accept();
                         });
    }

    void accept() {
        std::vector<std::pair<std::string, std::string>> headers;
        // Names are lowercased, e.g. "Sec-WebSocket-Key" becomes "sec-websocket-key"; repeated
        // fields stay, in order.
        for (const auto& field : request_) {
            std::string name(field.name_string());
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            headers.emplace_back(std::move(name), std::string(field.value()));
        }
        recordRequest(std::string(request_.target()), std::move(headers));
        // The request is recorded first, so tests can inspect refused requests too.
        if (refuseStatus_ != 0) return refuse();
        ws_->async_accept(request_, [self = this->shared_from_this()](error_code ec) {
            if (ec) return self->recordEnd();
            // Hands the session to Impl, which queues it for NextSession.
            self->upgraded_(self);
            // The upgrade request has been consumed, so the buffer is emptied for message reads.
            self->buffer_.clear();
            self->read();
        });
    }

    void refuse() {
        auto response = std::make_shared<http::response<http::string_body>>(
            static_cast<http::status>(refuseStatus_), request_.version());
        response->set(http::field::connection, "close");
        response->prepare_payload();
        http::async_write(ws_->next_layer(), *response,
                          [self = this->shared_from_this(), response](error_code, std::size_t) {
                              self->Shutdown();
                              self->recordEnd();
                          });
    }

    void read() {
        ws_->async_read(buffer_, [self = this->shared_from_this()](error_code ec, std::size_t) {
            // Checked before ec: after stopReading the aborted read must neither end the session
            // nor read again.
            if (self->frozen_) return;
            if (ec) return self->recordEnd();
            const bool text = self->ws_->got_text();
            // Copied out before clearing; a text "hi" is recorded as Text "hi" and, with echo on,
            // queued back as text.
            std::string data = beast::buffers_to_string(self->buffer_.data());
            self->buffer_.clear();
            self->recordMessage({text ? MessageKind::Text : MessageKind::Binary, data});
            if (self->echo_) self->queue(text, std::move(data));
            self->read();
        });
    }

    void queue(bool text, std::string data) {
        if (frozen_) return;
        outbox_.emplace_back(text, std::move(data));
        // Only the push that finds the queue empty starts a write; otherwise writeNext's
        // completion drains it, keeping one async_write in flight as Beast requires.
        if (outbox_.size() == 1) writeNext();
    }

    void writeNext() {
        ws_->text(outbox_.front().first);
        ws_->async_write(asio::buffer(outbox_.front().second),
                         [self = this->shared_from_this()](error_code ec, std::size_t) {
                             self->outbox_.pop_front();
                             // On error every queued message is dropped; a later queue call starts
                             // writing afresh.
                             if (ec) return self->outbox_.clear();
                             if (!self->outbox_.empty()) self->writeNext();
                         });
    }

    const bool echo_;
    const int refuseStatus_;
    bool frozen_ = false;  // reads no more
    // An optional so the constructor can emplace it with the TLS or plain arguments; it is never
    // empty afterwards.
    std::optional<websocket::stream<Layer>> ws_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
    std::deque<std::pair<bool, std::string>> outbox_;  // the front one is being written
    std::function<void(std::shared_ptr<WsTestSession>)> upgraded_;
};

}  // namespace

struct WsTestServer::Impl {
    // Members initialise in declaration order, so ioc exists before guard and acceptor use it; the
    // guard keeps run from returning while no work is pending.
    explicit Impl(Options opts)
        : options(std::move(opts)), guard(asio::make_work_guard(ioc)), acceptor(ioc) {
        if (!options.certificatePem.empty()) {
            tls.emplace(ssl::context::tls_server);
            tls->use_certificate_chain(asio::buffer(options.certificatePem));
            tls->use_private_key(asio::buffer(options.keyPem), ssl::context::pem);
        }
        // Port 0 lets the system choose a free port, read back after listen.
        const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
        port = acceptor.local_endpoint().port();
        // The first accept is queued before the thread starts; every handler then runs on that
        // thread.
        accept();
        thread = std::thread([this] { ioc.run(); });
    }

    ~Impl() {
        std::promise<void> shut;
        // Cleanup runs on the executor thread, the sole owner of sessions and silentSockets;
        // capturing by reference holds because the destructor waits on shut.
        asio::post(ioc, [&] {
            error_code ignored;
            acceptor.close(ignored);
            for (auto& session : sessions) session->Shutdown();
            for (auto& socket : silentSockets) socket.close(ignored);
            shut.set_value();
        });
        shut.get_future().wait();
        guard.reset();
        // stop discards handlers still pending before the thread is joined.
        ioc.stop();
        thread.join();
    }

    void accept() {
        acceptor.async_accept([this](error_code ec, tcp::socket socket) {
            // An error, as when the acceptor closes at destruction, ends the accept loop.
            if (ec) return;
            {
                std::lock_guard lock(mutex);
                // Counted before the branch, so silent, refused and failed connections count too.
                ++accepted;
            }
            if (options.silent) {
                // Kept open and never read, so the peer sees no answer.
                silentSockets.push_back(std::move(socket));
            } else {
                std::shared_ptr<SessionBase> session;
                if (tls) {
                    session = std::make_shared<Session<true>>(std::move(socket), &*tls, options);
                } else {
                    session = std::make_shared<Session<false>>(std::move(socket), nullptr, options);
                }
                // The server holds every session until it is destroyed.
                sessions.push_back(session);
                session->Start([this](std::shared_ptr<WsTestSession> upgraded) {
                    std::lock_guard lock(mutex);
                    ready.push_back(std::move(upgraded));
                    changed.notify_all();
                });
            }
            accept();
        });
    }

    const Options options;
    asio::io_context ioc;
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    std::optional<ssl::context> tls;
    tcp::acceptor acceptor;
    std::uint16_t port = 0;
    std::vector<std::shared_ptr<SessionBase>> sessions;  // owned by the executor thread
    std::vector<tcp::socket> silentSockets;              // owned by the executor thread

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<WsTestSession>> ready;  // guarded by mutex
    int accepted = 0;                                  // guarded by mutex

    std::thread thread;  // runs ioc
};

// impl_ is declared first, so it exists when port_ and tls_ are copied from it.
WsTestServer::WsTestServer(Options options)
    : impl_(std::make_unique<Impl>(std::move(options))),
      port_(impl_->port),
      tls_(impl_->tls.has_value()) {}

WsTestServer::~WsTestServer() = default;

std::string WsTestServer::Url(std::string_view host, std::string_view path) const {
    return std::string(tls_ ? "wss://" : "ws://") + std::string(host) + ":" +
           std::to_string(port_) + std::string(path);
}

std::shared_ptr<WsTestSession> WsTestServer::NextSession(std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->mutex);
    // Sessions come in order of completed upgrades; refused or failed connections never appear.
    if (!impl_->changed.wait_for(lock, limit, [&] { return !impl_->ready.empty(); })) {
        return nullptr;
    }
    auto session = std::move(impl_->ready.front());
    impl_->ready.pop_front();
    return session;
}

int WsTestServer::AcceptedConnections() const {
    std::lock_guard lock(impl_->mutex);
    // accepted is written on the executor thread, hence the lock.
    return impl_->accepted;
}

}  // namespace bridge::kylto::testing
