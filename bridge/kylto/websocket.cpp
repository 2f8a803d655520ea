// Asio's handler fences are standalone atomic fences, which ThreadSanitizer does not model; GCC
// warns about each one in a ThreadSanitizer build. Asio synchronises its queues with mutexes.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "bridge/kylto/websocket.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>

#include "bridge/kylto/proxy.h"
#include "bridge/kylto/resolver.h"

namespace bridge::kylto {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// "Closed already": an operation on a connection that Close (or a failure before) has ended.
class ClosedCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "websocket"; }
    std::string message(int) const override { return "use of closed connection"; }
};

std::error_code closedCode() {
    static const ClosedCategory category;
    return {1, category};
}

Error closedError() {
    return Error::FromCode(closedCode());
}

// The TCP layer under the WebSocket (and under TLS for "wss"): a socket whose every write must
// finish within a bound. A write still waiting when the bound runs out closes the socket, so the
// write and anything else waiting on the connection end at once; the write ends with a
// time-out. Every byte the connection sends passes here: messages, the pongs and pings of the
// WebSocket layer, close frames, TLS records. Reads pass through unchanged. Lives on the
// connection's executor thread.
class DeadlineSocket {
  public:
    using executor_type = tcp::socket::executor_type;
    using next_layer_type = tcp::socket;
    using lowest_layer_type = tcp::socket::lowest_layer_type;

    DeadlineSocket(asio::io_context& ioc, std::chrono::milliseconds writeTimeout)
        : socket_(ioc), timer_(ioc), writeTimeout_(writeTimeout) {}

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    tcp::socket& next_layer() noexcept { return socket_; }
    lowest_layer_type& lowest_layer() noexcept { return socket_.lowest_layer(); }
    const lowest_layer_type& lowest_layer() const noexcept { return socket_.lowest_layer(); }

    // A write ran out of time (and closed the socket).
    bool writeTimedOut() const { return timedOut_; }
    std::chrono::milliseconds writeTimeout() const { return writeTimeout_; }

    template <typename MutableBufferSequence, typename ReadToken>
    auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
        return socket_.async_read_some(buffers, std::forward<ReadToken>(token));
    }

    template <typename ConstBufferSequence, typename WriteToken>
    auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
        return asio::async_initiate<WriteToken, void(error_code, std::size_t)>(
            [this](auto handler, const ConstBufferSequence& buffers) {
                beginWrite();
                auto executor = asio::get_associated_executor(handler, socket_.get_executor());
                socket_.async_write_some(
                    buffers,
                    asio::bind_executor(executor, [this, handler = std::move(handler)](
                                                      error_code ec, std::size_t n) mutable {
                        endWrite();
                        if (timedOut_) ec = asio::error::timed_out;
                        std::move(handler)(ec, n);
                    }));
            },
            token, buffers);
    }

  private:
    // The bound runs from the start of a write. Writes may overlap (TLS writes for a read and
    // for a write): the bound then runs from the latest start or end of one of them.
    void beginWrite() {
        ++writing_;
        arm();
    }

    void endWrite() {
        if (--writing_ > 0) return arm();
        ++generation_;
        timer_.cancel();
    }

    void arm() {
        const unsigned generation = ++generation_;
        timer_.expires_after(writeTimeout_);
        timer_.async_wait([this, generation](error_code ec) {
            if (ec || generation != generation_) return;
            timedOut_ = true;
            error_code ignored;
            socket_.close(ignored);
        });
    }

    tcp::socket socket_;
    asio::steady_timer timer_;
    const std::chrono::milliseconds writeTimeout_;
    int writing_ = 0;          // writes in progress
    unsigned generation_ = 0;  // of the latest arming; an older expiry closes nothing
    bool timedOut_ = false;
};

// The WebSocket layer's end of a connection on a DeadlineSocket: the plain socket's.
template <typename TeardownHandler>
void async_teardown(beast::role_type role, DeadlineSocket& socket, TeardownHandler&& handler) {
    websocket::async_teardown(role, socket.next_layer(), std::forward<TeardownHandler>(handler));
}

// One connection on its own executor thread. Every member but the thread's own is touched only
// on that thread; the public calls post their work into it and wait for the result.
template <bool Tls>
class Connection final : public WebSocket {
    using Layer = std::conditional_t<Tls, beast::ssl_stream<DeadlineSocket>, DeadlineSocket>;

  public:
    Connection(Url url, std::optional<Url> proxy, const DialOptions& options,
               std::unique_ptr<ssl::context> tlsContext)
        : guard_(asio::make_work_guard(ioc_)),
          tlsContext_(std::move(tlsContext)),
          url_(std::move(url)),
          proxy_(std::move(proxy)),
          timeout_(options.handshakeTimeout),
          idleTimeout_(options.idleTimeout),
          deadline_(ioc_),
          lookup_(ioc_.get_executor(),
                  ResolverSettings{options.nameServers, options.handshakeTimeout}) {
        if constexpr (Tls) {
            ws_.emplace(DeadlineSocket(ioc_, options.writeTimeout), *tlsContext_);
        } else {
            ws_.emplace(ioc_, options.writeTimeout);
        }
        // No subprotocol and no compression are offered (Beast's defaults); one frame per
        // message; a silent server is pinged, and the connection ends when the ping brings
        // nothing back. The idle check also ends a close handshake begun by the server that
        // the server never finishes.
        ws_->set_option(websocket::stream_base::timeout{timeout_, idleTimeout_, true});
        ws_->read_message_max(MaxMessageSize);
        ws_->auto_fragment(false);
        thread_ = std::thread([this] { ioc_.run(); });
    }

    ~Connection() override {
        call<Error>([this](auto done) {
            lookup_.Cancel();
            done(closeNow());
        });
        guard_.reset();
        ioc_.stop();
        thread_.join();
    }

    Error Open() {
        return call<Error>([this](auto done) { startOpening(std::move(done)); });
    }

    std::pair<Message, Error> Read() override {
        return call<std::pair<Message, Error>>([this](auto done) {
            if (!usable()) return done({Message{}, closedError()});
            readBuffer_.clear();
            ws_->async_read(readBuffer_, [this, done](error_code ec, std::size_t) {
                if (ec) return done({Message{}, ioError(ec)});
                Message message{ws_->got_text() ? MessageKind::Text : MessageKind::Binary,
                                beast::buffers_to_string(readBuffer_.data())};
                readBuffer_.clear();
                done({std::move(message), Error()});
            });
        });
    }

    Error WriteText(std::string_view text) override {
        return write(true, asio::buffer(text.data(), text.size()));
    }

    Error WriteBinary(std::span<const std::uint8_t> data) override {
        return write(false, asio::buffer(data.data(), data.size()));
    }

    Error Close() override {
        return call<Error>([this](auto done) { done(closeNow()); });
    }

  private:
    // Runs `start` on the executor thread with a `done` callback, and waits until `done` is
    // called there with the result.
    template <typename T, typename Start>
    T call(Start start) {
        auto promise = std::make_shared<std::promise<T>>();
        auto result = promise->get_future();
        asio::post(ioc_, [promise, start = std::move(start)]() mutable {
            start(std::function<void(T)>(
                [promise](T value) { promise->set_value(std::move(value)); }));
        });
        return result.get();
    }

    tcp::socket& socket() { return beast::get_lowest_layer(*ws_); }
    DeadlineSocket& deadlineSocket() {
        if constexpr (Tls) {
            return ws_->next_layer().next_layer();
        } else {
            return ws_->next_layer();
        }
    }
    const Url& hop() const { return proxy_ ? *proxy_ : url_; }
    bool usable() const { return !closed_ && ws_->is_open(); }

    Error write(bool text, asio::const_buffer data) {
        return call<Error>([this, text, data](auto done) {
            if (!usable()) return done(closedError());
            ws_->text(text);
            ws_->async_write(data, [this, done](error_code ec, std::size_t) {
                done(ec ? ioError(ec) : Error());
            });
        });
    }

    Error closeNow() {
        if (closed_) return closedError();
        closed_ = true;
        // Closing the socket ends a read or write in progress at once; no close frame is sent.
        error_code ec;
        socket().close(ec);
        if (ec) return Error::Wrap("cannot close the connection", Error::FromCode(ec));
        return {};
    }

    Error ioError(error_code ec) {
        if (closed_) return closedError();
        DeadlineSocket& layer = deadlineSocket();
        if (layer.writeTimedOut()) {
            return Error::Wrap(fmt::format("writing to {} timed out after {} ms", url_.HostPort(),
                                           layer.writeTimeout().count()),
                               Error::FromCode(error_code(asio::error::timed_out)));
        }
        // The WebSocket layer tells its time-out to the first operation that fails; any other
        // one in progress merely ends.
        if (ec == beast::error::timeout) idleTimedOut_ = true;
        if (idleTimedOut_) {
            return Error::Wrap(fmt::format("no data from {} within {} ms of a ping",
                                           url_.HostPort(), (idleTimeout_ / 2).count()),
                               Error::FromCode(error_code(asio::error::timed_out)));
        }
        if (ec == websocket::error::closed) {
            const auto& reason = ws_->reason();
            std::string text = fmt::format("closed by the server with code {}", reason.code);
            if (!reason.reason.empty())
                text += " (" + PrintableText({reason.reason.data(), reason.reason.size()}) + ")";
            return Error::Wrap(text, Error::FromCode(ec));
        }
        return Error::FromCode(ec);
    }

    // The opening: resolve, TCP, the proxy's tunnel, TLS, the upgrade; one deadline for all.
    // Each step's handler returns at once when the opening has ended already (time-out).

    void startOpening(std::function<void(Error)> done) {
        openDone_ = std::move(done);
        deadline_.expires_after(timeout_);
        deadline_.async_wait([this](error_code ec) {
            if (ec || !openDone_) return;
            finishOpening(Error::Wrap(fmt::format("opening the connection to {} timed out after "
                                                  "{} ms {}",
                                                  url_.HostPort(), timeout_.count(), step_),
                                      Error::FromCode(error_code(asio::error::timed_out))));
            lookup_.Cancel();
            error_code ignored;
            socket().close(ignored);
        });
        step_ = "while resolving " + hop().host;
        lookup_.Start(hop().host, hop().port, [this](Error err, NameLookup::Endpoints endpoints) {
            onResolved(std::move(err), std::move(endpoints));
        });
    }

    void onResolved(Error err, NameLookup::Endpoints endpoints) {
        if (!openDone_) return;
        if (err)
            return finishOpening(Error::Wrap(fmt::format("cannot resolve {}", hop().host), err));
        const std::string what = (proxy_ ? "proxy " : "") + hop().HostPort();
        step_ = "while connecting to " + what;
        asio::async_connect(socket(), endpoints, [this, what](error_code ec, const tcp::endpoint&) {
            if (!openDone_) return;
            if (ec) {
                return finishOpening(
                    Error::Wrap(fmt::format("cannot connect to {}", what), Error::FromCode(ec)));
            }
            error_code ignored;
            socket().set_option(tcp::no_delay(true), ignored);
            if (!proxy_) return onTunnel({});
            step_ = "while waiting for proxy " + proxy_->HostPort() + " to open the tunnel";
            AsyncConnectTunnel(socket(), *proxy_, url_.HostPort(),
                               [this](Error err) { onTunnel(err); });
        });
    }

    void onTunnel(Error err) {
        if (!openDone_) return;
        if (err) return finishOpening(err);
        if constexpr (Tls) {
            if (Error tlsErr = prepareTls()) return finishOpening(tlsErr);
            step_ = "during the TLS handshake";
            ws_->next_layer().async_handshake(ssl::stream_base::client,
                                              [this](error_code ec) { onTlsDone(ec); });
        } else {
            onTlsDone({});
        }
    }

    // SNI and host-name verification for the address's host (an IP address is checked against
    // the certificate's IP addresses and sent without SNI, which takes names only).
    Error prepareTls() {
        SSL* handle = ws_->next_layer().native_handle();
        error_code notAddress;
        asio::ip::make_address(url_.host, notAddress);
        const bool isAddress = !notAddress;
        bool ok = false;
        if (isAddress) {
            ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), url_.host.c_str()) == 1;
        } else {
            ok = SSL_set_tlsext_host_name(handle, url_.host.c_str()) == 1 &&
                 SSL_set1_host(handle, url_.host.c_str()) == 1;
        }
        if (!ok) return Error(fmt::format("cannot set up TLS for host {}", url_.host));
        return {};
    }

    void onTlsDone(error_code ec) {
        if (!openDone_) return;
        if (ec) return finishOpening(tlsError(ec));
        step_ = "during the WebSocket upgrade";
        ws_->async_handshake(upgradeResponse_, url_.authority, url_.target,
                             [this](error_code ec) { onUpgraded(ec); });
    }

    Error tlsError(error_code ec) {
        if constexpr (Tls) {
            const long result = SSL_get_verify_result(ws_->next_layer().native_handle());
            if (result != X509_V_OK) {
                return Error::Wrap(
                    fmt::format("TLS handshake with {} failed: the server's "
                                "certificate is not accepted ({})",
                                url_.HostPort(), X509_verify_cert_error_string(result)),
                    Error::FromCode(ec));
            }
        }
        return Error::Wrap(fmt::format("TLS handshake with {} failed", url_.HostPort()),
                           Error::FromCode(ec));
    }

    void onUpgraded(error_code ec) {
        if (!openDone_) return;
        if (ec == websocket::error::upgrade_declined) {
            return finishOpening(Error::Wrap(
                fmt::format("WebSocket upgrade at {} refused: the server answered {} {}",
                            url_.HostPort(), upgradeResponse_.result_int(),
                            PrintableText(upgradeResponse_.reason())),
                Error::FromCode(ec)));
        }
        if (ec) {
            return finishOpening(
                Error::Wrap(fmt::format("WebSocket upgrade at {} failed", url_.HostPort()),
                            Error::FromCode(ec)));
        }
        finishOpening({});
    }

    void finishOpening(Error err) {
        deadline_.cancel();
        auto done = std::move(openDone_);
        openDone_ = nullptr;
        done(std::move(err));
    }

    asio::io_context ioc_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    const std::unique_ptr<ssl::context> tlsContext_;  // for Tls only; outlives ws_
    const Url url_;
    const std::optional<Url> proxy_;
    const std::chrono::milliseconds timeout_;
    const std::chrono::milliseconds idleTimeout_;

    // Owned by the executor thread.
    std::optional<websocket::stream<Layer>> ws_;
    asio::steady_timer deadline_;
    std::function<void(Error)> openDone_;  // set while the opening runs
    std::string step_;                     // the opening's step, for the time-out's text
    NameLookup lookup_;                    // the opening's; abandoned at its deadline
    websocket::response_type upgradeResponse_;
    beast::flat_buffer readBuffer_;
    bool closed_ = false;        // Close was called
    bool idleTimedOut_ = false;  // the server answered no ping

    std::thread thread_;  // runs ioc_; started last, joined by the destructor
};

std::pair<std::unique_ptr<ssl::context>, Error> makeTlsContext(const DialOptions& options) {
    auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
    error_code ec;
    if (options.trustedCertificates.empty()) {
        context->set_default_verify_paths(ec);
        if (ec) {
            return {nullptr, Error::Wrap("cannot load the system's trusted certificates",
                                         Error::FromCode(ec))};
        }
    } else {
        context->load_verify_file(options.trustedCertificates, ec);
        if (ec) {
            return {nullptr, Error::Wrap(fmt::format("cannot load trusted certificates from {}",
                                                     options.trustedCertificates),
                                         Error::FromCode(ec))};
        }
    }
    context->set_verify_mode(ssl::verify_peer);
    return {std::move(context), Error()};
}

template <bool Tls>
std::pair<std::unique_ptr<WebSocket>, Error> open(Url url, std::optional<Url> proxy,
                                                  const DialOptions& options,
                                                  std::unique_ptr<ssl::context> tlsContext) {
    auto connection = std::make_unique<Connection<Tls>>(std::move(url), std::move(proxy), options,
                                                        std::move(tlsContext));
    if (Error err = connection->Open()) return {nullptr, err};
    return {std::unique_ptr<WebSocket>(std::move(connection)), Error()};
}

}  // namespace

std::pair<std::unique_ptr<WebSocket>, Error> Dial(const std::string& address,
                                                  const DialOptions& options) {
    auto [url, err] = ParseWebSocketUrl(address);
    if (err) return {nullptr, Error::Wrap("invalid WebSocket address", err)};
    auto [proxy, proxyErr] = ProxyFor(options.proxy, url);
    if (proxyErr) return {nullptr, proxyErr};
    if (url.scheme == "ws") return open<false>(std::move(url), std::move(proxy), options, nullptr);
    auto [context, contextErr] = makeTlsContext(options);
    if (contextErr) return {nullptr, contextErr};
    return open<true>(std::move(url), std::move(proxy), options, std::move(context));
}

bool IsClosedError(const Error& err) {
    const std::error_code code = err.Code();
    return code == closedCode() || code == std::error_code(error_code(websocket::error::closed));
}

bool IsBrokenPipe(const Error& err) {
    return err.Code() == std::errc::broken_pipe;
}

}  // namespace bridge::kylto
