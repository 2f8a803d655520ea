// Asio's handler fences are standalone atomic fences, which ThreadSanitizer does not model; GCC
// warns about each one in a ThreadSanitizer build. Asio synchronises its queues with mutexes.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "bridge/core/http_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/span_body.hpp>
#include <cerrno>
#include <exception>

#include "bridge/core/logs_failure.h"
#include "core/sync/thread.h"
#include "platform/exit.h"

namespace bridge::core {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using ::core::util::Error;
using Clock = std::chrono::steady_clock;

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// `text` with every %XX replaced by its byte; none when a '%' is not followed by two hex digits.
std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

// A port as a listen address may name it: a decimal number from 0 to 65535. The resolver would
// take a larger number modulo 65536, and a service name is no port of ours.
bool isPortNumber(std::string_view port) {
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535;
}

// The peer as "host:port", an IPv6 host in brackets.
std::string peerAddress(const tcp::endpoint& peer) {
    const std::string host = peer.address().to_string();
    const std::string port = std::to_string(peer.port());
    return peer.address().is_v6() ? "[" + host + "]:" + port : host + ":" + port;
}

// Accept failures that say the listening socket itself is unusable; every other one (the peer
// gave up, descriptors or memory ran short, a network error passed on) passes by itself.
bool isListenerBroken(const error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
        case EBADF:
        case EINVAL:
        case ENOTSOCK:
        case EFAULT:
            return true;
        default:
            return false;
    }
}

// A listening socket on `address` ("host:port"; an empty host is every interface).
std::pair<tcp::acceptor, Error> openListener(asio::io_context& ioc, const std::string& address) {
    tcp::acceptor acceptor(ioc);
    auto failed = [&](std::string step, const error_code& ec) {
        error_code ignored;
        acceptor.close(ignored);
        return std::pair<tcp::acceptor, Error>{
            std::move(acceptor), Error::Wrap("listen tcp " + address,
                                             Error::Wrap(std::move(step), Error::FromCode(ec)))};
    };
    const std::optional<HostPort> hostPort = splitHostPort(address);
    if (!hostPort) {
        return {std::move(acceptor),
                Error("listen tcp " + address + ": address is not of the form host:port")};
    }
    if (!isPortNumber(hostPort->port)) {
        return {std::move(acceptor), Error("listen tcp " + address + ": invalid port \"" +
                                           hostPort->port + "\" (a number from 0 to 65535)")};
    }
    error_code ec;
    tcp::resolver resolver(ioc);
    const auto results =
        resolver.resolve(hostPort->host, hostPort->port, tcp::resolver::passive, ec);
    if (ec || results.empty()) return failed("lookup", ec ? ec : asio::error::host_not_found);

    std::vector<tcp::endpoint> candidates;
    const std::uint16_t port = results.begin()->endpoint().port();
    if (hostPort->host.empty()) {
        // Every interface: one dual-stack socket, or IPv4 only where there is no IPv6.
        candidates = {tcp::endpoint(tcp::v6(), port), tcp::endpoint(tcp::v4(), port)};
    } else {
        for (const auto& r : results) {
            if (r.endpoint().address().is_v4()) candidates.push_back(r.endpoint());
        }
        for (const auto& r : results) {
            if (r.endpoint().address().is_v6()) candidates.push_back(r.endpoint());
        }
    }
    // A machine without IPv6 refuses the IPv6 socket or its address: then the next candidate.
    auto noSuchFamily = [](const error_code& ec) {
        return ec == asio::error::address_family_not_supported ||
               ec == boost::system::errc::address_not_available;
    };
    for (const tcp::endpoint& endpoint : candidates) {
        const bool last = &endpoint == &candidates.back();
        acceptor.open(endpoint.protocol(), ec);
        if (ec && noSuchFamily(ec) && !last) continue;
        if (ec) return failed("socket", ec);
        if (endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
            acceptor.set_option(asio::ip::v6_only(false), ec);
        }
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (acceptor.bind(endpoint, ec); ec && noSuchFamily(ec) && !last) {
            acceptor.close(ec);
            continue;
        }
        if (ec) return failed("bind", ec);
        if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
            return failed("listen", ec);
        }
        return {std::move(acceptor), Error()};
    }
    return failed("socket", asio::error::address_family_not_supported);  // no candidate at all
}

HttpServerSeams withDefaults(HttpServerSeams seams) {
    if (!seams.exit) seams.exit = platform::ExitNow;
    if (!seams.startThread) {
        seams.startThread = [](std::function<void()> run) {
            return ::core::sync::StartThread(std::move(run));
        };
    }
    return seams;
}

// Shuts a connection's socket down from another thread than its own: its pending and later
// operations fail, and its own thread then closes it. Only the descriptor is touched, which
// stays open until its thread has cleared it under the server's lock.
void shutdownSocket(int fd) {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// The address as it is compared and counted: an IPv4-mapped IPv6 address as its IPv4 address,
// so that a peer counts as one address over both kinds of socket.
asio::ip::address plainAddress(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

// An answer's body: the bytes of its HttpResponse, which stay put until the answer is written.
using ResponseBody = http::span_body<const char>;

}  // namespace

bool isOperatorAddress(const asio::ip::address& address) {
    const asio::ip::address plain = plainAddress(address);
    return plain.is_v4() ? plain.to_v4() == asio::ip::address_v4::loopback()
                         : plain.to_v6() == asio::ip::address_v6::loopback();
}

std::optional<HostPort> splitHostPort(std::string_view address) {
    std::size_t colon = 0;
    std::string_view host;
    if (!address.empty() && address.front() == '[') {
        const std::size_t close = address.find(']');
        if (close == std::string_view::npos || close + 1 >= address.size() ||
            address[close + 1] != ':') {
            return std::nullopt;
        }
        host = address.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = address.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = address.substr(0, colon);
        if (host.find(':') != std::string_view::npos) return std::nullopt;
    }
    const std::string_view port = address.substr(colon + 1);
    if (host.find_first_of("[]") != std::string_view::npos ||
        port.find_first_of("[]") != std::string_view::npos) {
        return std::nullopt;
    }
    return HostPort{std::string(host), std::string(port)};
}

std::optional<HttpRequest> httpRequest(std::string method, std::string_view target,
                                       std::string remoteAddr, std::string host) {
    // An absolute-form target ("http://host:port/status") names its path after the authority.
    for (std::string_view scheme : {"http://", "https://"}) {
        if (target.substr(0, scheme.size()) == scheme) {
            const std::size_t slash = target.find('/', scheme.size());
            target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
            break;
        }
    }
    std::optional<std::string> path = percentDecode(target.substr(0, target.find('?')));
    if (!path) return std::nullopt;
    return HttpRequest{std::move(method), std::move(*path), std::move(remoteAddr), std::move(host)};
}

void HttpResponse::SetHeader(std::string name, std::string value) {
    for (auto& header : Headers) {
        if (header.first == name) {
            header.second = std::move(value);
            return;
        }
    }
    Headers.emplace_back(std::move(name), std::move(value));
}

bool HttpServer::RareLine::due() {
    const Clock::time_point now = Clock::now();
    if (now < next) return false;
    next = now + std::chrono::minutes(1);
    return true;
}

// --- One connection -------------------------------------------------------------------------

// What a connection is doing, as Stop and the making of room see it. Every state but Handling
// waits on the peer: for a request, for the rest of one, or for it to take an answer.
enum class ConnectionState { Idle, Reading, Handling, Writing, Closed };

struct HttpServer::Connection {
    int fd = -1;  // the socket's descriptor while it is open; guarded by the server's mutex_
    ConnectionState state = ConnectionState::Idle;  // guarded by the server's mutex_
    // When the connection entered its state, as a number that grows with every change of any
    // connection's state: the smallest has waited longest. Guarded by mutex_.
    std::uint64_t since = 0;
    asio::ip::address peer;  // IPv4-mapped addresses as IPv4; set at admission
    bool operatorPeer = false;
    // Until its first request is whole or this time passes; guarded by mutex_.
    Clock::time_point graceEnds{};
    bool evicted = false;   // closed to make room; guarded by mutex_
    bool finished = false;  // the thread has done its work; guarded by mutex_
    std::jthread thread;    // last: joined before the rest goes
};

// The HTTP exchange of one connection, run by its own io_context: wait for a request (idle),
// read it, answer it through the handler, write the answer, and again while the connection is
// kept alive. One timer bounds each phase: the idle wait and the read together by the request
// time-out, the write by the request time-out counted from the handler's answer. When it
// expires, the connection is closed.
class HttpServer::Session {
  public:
    Session(HttpServer& server, Connection& conn, tcp::socket& socket)
        : server_(server), conn_(conn), socket_(socket), timer_(socket.get_executor()) {
        error_code ec;
        const tcp::endpoint peer = socket_.remote_endpoint(ec);
        if (!ec) peer_ = peerAddress(peer);
    }

    void start() { waitForRequest(); }

  private:
    void waitForRequest() {
        if (!server_.connectionIdle(conn_)) return close();
        // From the connection's start, or from the previous answer, to a complete request.
        arm(Clock::now() + server_.seams_.requestTimeout);
        if (buffer_.size() > 0) return readRequest();
        socket_.async_wait(tcp::socket::wait_read, [this](error_code ec) {
            if (ec) return close();
            readRequest();
        });
    }

    void readRequest() {
        if (!socket_.is_open()) return close();  // the deadline passed
        if (!server_.connectionReading(conn_)) return close();
        parser_.emplace();
        http::async_read(socket_, buffer_, *parser_,
                         [this](error_code ec, std::size_t) { onRead(ec); });
    }

    void onRead(error_code ec) {
        if (ec) {
            if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                ec != http::error::end_of_stream && ec != http::error::partial_message) {
                return answerBadRequest();
            }
            return close();
        }
        // Once the request is whole, the connection keeps its place until its answer is written.
        if (!server_.connectionHandling(conn_)) return close();
        const http::request<http::string_body>& req = parser_->get();
        std::optional<HttpRequest> request =
            httpRequest(std::string(req.method_string()), req.target(), peer_,
                        std::string(req[http::field::host]));
        if (!request) return answerBadRequest();
        answer_ = HttpResponse{};
        server_.handler_(answer_, *request);
        // Counted from the answer, not from the request: a restart answers once the bridge has
        // stopped, however long that took, and the bound is for a peer that does not read.
        writeDeadline_ = Clock::now() + server_.seams_.requestTimeout;
        write(req.version(), req.keep_alive(), req.method() == http::verb::head);
    }

    void answerBadRequest() {
        writeDeadline_ = Clock::now() + server_.seams_.requestTimeout;
        answer_ = HttpResponse{};
        answer_.Status = 400;
        answer_.Body = "400 Bad Request";
        write(11, false, false);
    }

    void write(unsigned version, bool keepAlive, bool headersOnly) {
        response_ = {};
        response_.version(version);
        response_.result(answer_.Status);
        for (const auto& [name, value] : answer_.Headers) response_.set(name, value);
        if (response_.find(http::field::content_type) == response_.end()) {
            response_.set(http::field::content_type, "text/plain; charset=utf-8");
        }
        response_.set("X-Content-Type-Options", "nosniff");
        // The body stays in answer_ (or in the program image) until the answer is written.
        const std::string_view body = answer_.body();
        response_.body() = ResponseBody::value_type(body.data(), body.size());
        response_.keep_alive(keepAlive);
        response_.prepare_payload();

        if (Clock::now() >= writeDeadline_) return onWrite(asio::error::timed_out);
        if (!server_.connectionWriting(conn_)) return onWrite(asio::error::connection_aborted);
        arm(writeDeadline_);
        serializer_.emplace(response_);
        auto done = [this](error_code ec, std::size_t) { onWrite(ec); };
        if (headersOnly) {
            http::async_write_header(socket_, *serializer_, std::move(done));
        } else {
            http::async_write(socket_, *serializer_, std::move(done));
        }
    }

    void onWrite(error_code ec) {
        disarm();
        serializer_.reset();
        if (answer_.AfterWrite) std::exchange(answer_.AfterWrite, nullptr)();
        if (ec || !response_.keep_alive()) return close();
        waitForRequest();
    }

    // The connection closes when `deadline` passes. Each arming has its own number, so an
    // expiry that was already on its way when the timer was armed anew closes nothing.
    void arm(Clock::time_point deadline) {
        const unsigned generation = ++timerGeneration_;
        timer_.expires_at(deadline);
        timer_.async_wait([this, generation](error_code ec) {
            if (!ec && generation == timerGeneration_) close();
        });
    }

    void disarm() {
        ++timerGeneration_;
        timer_.cancel();
    }

    // Ends every operation of the socket; their handlers find it closed.
    void close() {
        disarm();
        server_.connectionClosed(conn_);
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    HttpServer& server_;
    Connection& conn_;
    tcp::socket& socket_;
    asio::steady_timer timer_;
    unsigned timerGeneration_ = 0;
    std::string peer_;
    boost::beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    Clock::time_point writeDeadline_;
    HttpResponse answer_;
    http::response<ResponseBody> response_;
    std::optional<http::response_serializer<ResponseBody>> serializer_;
};

namespace {

// Moves `conn` to `state` unless it was closed to make room. A new connection starts idle, so its
// thread's first wait for a request goes on waiting since its admission.
template <typename Conn>
bool enter(Conn& conn, ConnectionState state, std::uint64_t& changes) {
    if (conn.evicted) return false;
    if (conn.state != state) conn.since = ++changes;
    conn.state = state;
    return true;
}

}  // namespace

bool HttpServer::connectionIdle(Connection& conn) {
    std::lock_guard lock(mutex_);
    return !shuttingDown_ && enter(conn, ConnectionState::Idle, stateChanges_);
}

bool HttpServer::connectionReading(Connection& conn) {
    std::lock_guard lock(mutex_);
    return enter(conn, ConnectionState::Reading, stateChanges_);
}

bool HttpServer::connectionHandling(Connection& conn) {
    std::lock_guard lock(mutex_);
    conn.graceEnds = {};  // its request has come
    return enter(conn, ConnectionState::Handling, stateChanges_);
}

bool HttpServer::connectionWriting(Connection& conn) {
    std::lock_guard lock(mutex_);
    return enter(conn, ConnectionState::Writing, stateChanges_);
}

void HttpServer::connectionClosed(Connection& conn) {
    std::lock_guard lock(mutex_);
    conn.fd = -1;
    conn.state = ConnectionState::Closed;
    changed_.notify_all();
}

void HttpServer::logRarely(RareLine& rare, const std::string& what, const Error& err) {
    bool due = false;
    {
        std::lock_guard lock(mutex_);
        due = rare.due();
    }
    if (due) log_.line(what, err);
}

// The connection's thread. Its io_context, socket and timer live here, so that its descriptors
// are closed before the thread ends.
void HttpServer::runConnection(Connection& conn, int fd, tcp protocol) {
    bool started = false;
    std::optional<asio::io_context> ioc;
    std::optional<tcp::socket> socket;
    std::optional<Session> session;
    try {
        ioc.emplace(1);
        socket.emplace(*ioc);
        socket->assign(protocol, fd);
        fd = -1;  // the socket's now
        session.emplace(*this, conn, *socket);
        started = true;
        session->start();
        ioc->run();
    } catch (const std::exception& e) {
        logRarely(startFailures_,
                  started ? "Failed to serve connection:" : "Failed to start connection:",
                  Error(e.what()));
    }
    connectionClosed(conn);  // Stop no longer touches the descriptor
    if (fd >= 0) ::close(fd);
    // Handlers left behind by an exception are destroyed with the io_context, never run.
    session.reset();
    socket.reset();
    ioc.reset();
    {
        std::lock_guard lock(mutex_);
        conn.finished = true;
    }
    // The serving thread joins this thread now rather than at the next accept; once serving
    // has ended, Stop and the destructor do.
    asio::post(servingIoc_, [this] { reapFinished(); });
}

// When no place is free for the new connection, one that waits on its peer makes room; when none
// can, the new one is closed at once. Throws when the connection's thread cannot be started; the
// socket is closed then.
void HttpServer::admit(tcp::socket socket) {
    error_code ec;
    const tcp protocol = socket.local_endpoint(ec).protocol();
    if (ec) return;  // the peer is gone already
    const asio::ip::address peer = plainAddress(socket.remote_endpoint(ec).address());
    if (ec) return;
    // A connection its peer has ended already (closed, or reset) costs no thread: a flood of
    // them then keeps the serving thread accepting instead of starting threads.
    char byte = 0;
    const ssize_t peeked = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return;
    const bool fromOperator = isOperatorAddress(peer);
    std::unique_lock lock(mutex_);
    if (shuttingDown_) return;   // the socket closes on return
    std::size_t open = 0;        // served, or waiting to be
    std::size_t othersOpen = 0;  // of them, from other addresses than the operator's
    std::size_t holding = 0;     // with a thread: open, or closed with the thread not yet ended
    for (const auto& conn : connections_) {
        if (conn->finished) continue;
        ++holding;
        if (conn->evicted || conn->state == ConnectionState::Closed) continue;
        ++open;
        if (!conn->operatorPeer) ++othersOpen;
    }
    // The operator's places, and its threads, are the last ones.
    const std::size_t kept =
        fromOperator ? 0 : std::min(seams_.operatorPlaces, seams_.maxConnections);
    const std::size_t threads = seams_.maxConnections + seams_.maxConnectionsLeaving - kept;
    const bool othersFull = othersOpen >= seams_.maxConnections - kept;
    const bool full = open >= seams_.maxConnections || othersFull;
    const bool admitted = holding < threads && (!full || makeRoom(peer, othersFull));
    const bool logDue = full && (admitted ? evictions_ : refusals_).due();
    auto logOutside = [&] {
        lock.unlock();
        if (!logDue) return;
        if (admitted) {
            log_.format("Closing the connections that wait longest while {} are open", open);
        } else {
            log_.format("Closing new connections while {} are open", open);
        }
    };
    if (admitted) {
        try {
            startConnection(std::move(socket), protocol, peer);
        } catch (...) {
            logOutside();
            throw;
        }
    }
    logOutside();
}

void HttpServer::startConnection(tcp::socket socket, tcp protocol, const asio::ip::address& peer) {
    error_code ec;
    std::list<std::unique_ptr<Connection>> entry;
    entry.push_back(std::make_unique<Connection>());
    Connection& conn = *entry.back();
    const int fd = socket.release(ec);
    if (ec) return;
    conn.fd = fd;
    conn.since = ++stateChanges_;  // the newest: it has not waited at all yet
    conn.peer = peer;
    conn.operatorPeer = isOperatorAddress(peer);
    conn.graceEnds = Clock::now() + seams_.admissionGrace;
    try {
        conn.thread =
            seams_.startThread([this, &conn, fd, protocol] { runConnection(conn, fd, protocol); });
    } catch (...) {
        conn.fd = -1;
        ::close(fd);
        throw;
    }
    connections_.splice(connections_.end(), entry);
}

bool HttpServer::makeRoom(const asio::ip::address& peer, bool othersOnly) {
    // The places each address holds; a few dozen connections at most.
    std::vector<std::pair<asio::ip::address, std::size_t>> held;
    auto placesOf = [&](const asio::ip::address& address) -> std::size_t& {
        for (auto& [a, n] : held) {
            if (a == address) return n;
        }
        return held.emplace_back(address, 0).second;
    };
    for (const auto& conn : connections_) {
        if (conn->finished || conn->evicted || conn->state == ConnectionState::Closed) continue;
        ++placesOf(conn->peer);
    }
    const std::size_t newcomersPlaces = placesOf(peer);
    const Clock::time_point now = Clock::now();
    Connection* chosen = nullptr;
    std::size_t chosenPlaces = 0;
    for (const auto& conn : connections_) {
        if (conn->finished || conn->evicted || conn->fd < 0) continue;
        if (conn->state == ConnectionState::Handling || conn->state == ConnectionState::Closed) {
            continue;
        }
        if (othersOnly && conn->operatorPeer) continue;
        const std::size_t places = placesOf(conn->peer);
        // In its grace time, only for a newcomer of its own address, or of one that would still
        // hold fewer places than its own.
        if (now < conn->graceEnds && conn->peer != peer && places < newcomersPlaces + 2) continue;
        if (!chosen || places > chosenPlaces ||
            (places == chosenPlaces && conn->since < chosen->since)) {
            chosen = conn.get();
            chosenPlaces = places;
        }
    }
    if (!chosen) return false;
    chosen->evicted = true;
    shutdownSocket(chosen->fd);
    return true;
}

void HttpServer::reapFinished() {
    std::list<std::unique_ptr<Connection>> ended;
    {
        std::lock_guard lock(mutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            auto next = std::next(it);
            if ((*it)->finished) ended.splice(ended.end(), connections_, it);
            it = next;
        }
    }
    // Destroying them joins their threads, which have only to return.
}

// --- The serving thread ---------------------------------------------------------------------

struct HttpServer::Listener {
    tcp::acceptor acceptor;
    asio::steady_timer retry;
    Clock::duration backoff{};
    bool failed = false;
};

void HttpServer::fail(const Error& err) {
    log_.line("Failed to start management server:", outside(err.Text()));
    RepeatFailureOnStandardError();
    seams_.exit(1);
}

void HttpServer::acceptLater(Listener& listener) {
    using std::chrono::milliseconds;
    listener.backoff =
        listener.backoff == Clock::duration{}
            ? Clock::duration(milliseconds(5))
            : std::min<Clock::duration>(listener.backoff * 2, std::chrono::seconds(1));
    listener.retry.expires_after(listener.backoff);
    listener.retry.async_wait([this, &listener](error_code wait) {
        if (!wait) acceptNext(listener);
    });
}

void HttpServer::acceptNext(Listener& listener) {
    listener.acceptor.async_accept([this, &listener](error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;
        if (ec && isListenerBroken(ec)) {
            listener.failed = true;
            return fail(Error::Wrap("accept tcp " + address_, Error::FromCode(ec)));
        }
        if (ec) {
            // Out of descriptors, most often: accept again after a pause instead of spinning.
            logRarely(acceptFailures_, "Failed to accept connection:",
                      Error::Wrap("accept tcp " + address_, Error::FromCode(ec)));
            return acceptLater(listener);
        }
        listener.backoff = {};
        try {
            admit(std::move(socket));
        } catch (const std::exception& e) {
            logRarely(startFailures_, "Failed to start connection:", Error(e.what()));
        }
        acceptNext(listener);
    });
}

void HttpServer::serve() {
    log_.line("Management server is starting on", outside(address_));
    bool shuttingDown = false;
    {
        std::lock_guard lock(mutex_);
        shuttingDown = shuttingDown_;
    }
    Listener listener{tcp::acceptor(servingIoc_), asio::steady_timer(servingIoc_)};
    if (!shuttingDown) {
        Error err;
        std::tie(listener.acceptor, err) = openListener(servingIoc_, address_);
        if (err) {
            listener.failed = true;
            fail(err);
        }
    }
    bool listening = false;
    {
        std::lock_guard lock(mutex_);
        if (!shuttingDown_ && listener.acceptor.is_open()) {
            error_code ec;
            port_ = listener.acceptor.local_endpoint(ec).port();
            listening_ = Listening::Yes;
            listening = true;
            changed_.notify_all();
        }
    }
    if (listening) acceptNext(listener);
    // Until Stop stops it, or a failure leaves nothing to do. An exception (out of memory while
    // accepting) loses only the accept in progress: the next one starts after a pause.
    while (listening) {
        try {
            servingIoc_.run();
            break;
        } catch (const std::exception& e) {
            logRarely(acceptFailures_, "Failed to accept connection:", Error(e.what()));
            try {
                acceptLater(listener);
            } catch (const std::exception&) {
                break;  // not even a timer: serving ends
            }
        }
    }
    error_code ignored;
    listener.acceptor.close(ignored);
    {
        std::lock_guard lock(mutex_);
        listening_ = Listening::Ended;
        changed_.notify_all();
    }
    wg_.Done();
    if (!listener.failed) log_.line("Management server is closed");
}

// --- The server -----------------------------------------------------------------------------

HttpServer::HttpServer(std::string listenAddress, Handler handler, Logger log,
                       HttpServerSeams seams)
    : address_(std::move(listenAddress)),
      handler_(std::move(handler)),
      log_(std::move(log)),
      seams_(withDefaults(std::move(seams))) {
    wg_.Add(1);
}

HttpServer::~HttpServer() {
    bool started = false;
    {
        std::lock_guard lock(mutex_);
        started = started_;
    }
    if (started) Stop();
    std::list<std::unique_ptr<Connection>> rest;
    {
        std::lock_guard lock(mutex_);
        rest.swap(connections_);
    }
    // Destroying them joins their threads, among them a restart's that is still inside Stop.
}

void HttpServer::Start() {
    std::lock_guard lock(mutex_);
    started_ = true;
    try {
        servingThread_ = ::core::sync::StartThread([this] { serve(); });
    } catch (const std::system_error& e) {
        // As when it cannot listen: the program ends with status 1.
        wg_.Done();
        listening_ = Listening::Ended;
        changed_.notify_all();
        fail(Error::FromCode(e.code()));
    }
}

void HttpServer::Serve() {
    wg_.Wait();
}

void HttpServer::Stop() {
    const Clock::time_point deadline = Clock::now() + seams_.gracePeriod;
    std::unique_lock lock(mutex_);
    if (ended_) return;  // a shutdown has run to its end already
    shuttingDown_ = true;
    servingIoc_.stop();  // the serving thread closes the listener at once
    for (const auto& conn : connections_) {
        if (conn->state == ConnectionState::Idle) shutdownSocket(conn->fd);
    }
    // A connection that finishes its request now closes instead of waiting for the next one.
    const bool allClosed = changed_.wait_until(lock, deadline, [this] {
        return std::all_of(connections_.begin(), connections_.end(),
                           [](const auto& conn) { return conn->state == ConnectionState::Closed; });
    });
    if (!allClosed) {
        for (const auto& conn : connections_) shutdownSocket(conn->fd);
    }
    lock.unlock();

    wg_.Wait();
    {
        std::lock_guard guard(mutex_);
        ended_ = true;
    }
    // Handlers still running are not waited for (a restart calls Stop from inside its own
    // request); their threads are joined once they finish, at the latest by the destructor.
    reapFinished();
}

std::uint16_t HttpServer::boundPort() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return listening_ != Listening::NotYet; });
    return listening_ == Listening::Yes ? port_ : 0;
}

std::size_t HttpServer::trackedConnections() {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

}  // namespace bridge::core
