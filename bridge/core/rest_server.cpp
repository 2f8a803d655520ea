// Asio's handler fences are standalone atomic fences, which ThreadSanitizer does not model; GCC
// warns about each one in a ThreadSanitizer build. Asio synchronises its queues with mutexes.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "bridge/core/rest_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "platform/exit.h"

namespace bridge::core {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;
using asio::ip::tcp;
using boost::system::error_code;
using ::core::util::Error;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view notSupported = R"({"error":"Not supported"})";
constexpr std::string_view internalError = R"({"error":"Internal error"})";
constexpr std::string_view notAllowed = R"({"error":"Not allowed for remote request"})";
constexpr std::string_view restartDone = R"({"status":"ok"})";
constexpr std::string_view hiddenPath = "Hidden for remote request";
constexpr std::string_view pageFolder = "rest_server_status";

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

struct HostPort {
    std::string host;
    std::string port;
};

// Splits "host:port", "[ipv6]:port" or ":port"; none for any other form.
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

// The content type of a static path by its ending; none when the path is not a static path.
const char* staticContentType(std::string_view path) {
    if (path.ends_with(".htm")) return "text/html";
    if (path.ends_with(".css")) return "text/css";
    if (path.ends_with(".js")) return "text/javascript";
    return nullptr;
}

// The page folder holds files only, each under its exact name, so a name with an empty, "." or
// ".." segment, or the name of a folder, is found by no entry.
std::optional<std::string_view> findStatusPageFile(std::string_view name) {
    for (const EmbeddedFile& file : statusPageContent()) {
        if (file.name == name) return file.data;
    }
    return std::nullopt;
}

json::object errorObject(const ConnectorError& e) {
    json::object o;
    o["code"] = e.Code;
    o["description"] = e.Description;
    o["time"] = e.Time;
    return o;
}

json::object connectorObject(const ConnectorStatus& c) {
    json::object o;
    o["type"] = c.Type;
    o["ready"] = c.Ready;
    o["uptime"] = c.Uptime;
    o["receiving"] = c.Receiving;
    o["sending"] = c.Sending;
    o["last_error"] = errorObject(c.LastError);
    return o;
}

json::object linkObject(const LinkStatus& l) {
    json::array connectors;
    for (const ConnectorStatus& c : l.Connectors) connectors.push_back(connectorObject(c));
    json::object o;
    o["name"] = l.Name;
    o["connectors"] = std::move(connectors);
    return o;
}

// The peer as "host:port", an IPv6 host in brackets.
std::string peerAddress(const tcp::endpoint& peer) {
    const std::string host = peer.address().to_string();
    const std::string port = std::to_string(peer.port());
    return peer.address().is_v6() ? "[" + host + "]:" + port : host + ":" + port;
}

// Accept failures that pass by themselves: the peer gave up, or descriptors or memory ran short.
bool isTemporaryAcceptError(const error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
        case EINTR:
        case EAGAIN:
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNABORTED:
        case ECONNRESET:
        case ETIMEDOUT:
        case EPROTO:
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

// The program's stand-in for the bridge service.
class ServiceBridge final : public RestServer::Bridge {
  public:
    explicit ServiceBridge(BridgeService& service) : service_(service) {}
    BridgeStatus Status() override { return service_.Status(); }
    void Stop() override { service_.Stop(Error()); }

  private:
    BridgeService& service_;
};

RestServerSeams withDefaults(RestServerSeams seams) {
    if (!seams.exit) seams.exit = platform::ExitNow;
    return seams;
}

}  // namespace

std::optional<RestRequest> restRequest(std::string method, std::string_view target,
                                       std::string remoteAddr) {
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
    return RestRequest{std::move(method), std::move(*path), std::move(remoteAddr)};
}

void RestResponse::SetHeader(std::string name, std::string value) {
    for (auto& header : Headers) {
        if (header.first == name) {
            header.second = std::move(value);
            return;
        }
    }
    Headers.emplace_back(std::move(name), std::move(value));
}

std::string encodeBridgeStatus(const BridgeStatus& status) {
    json::array links;
    for (const LinkStatus& l : status.Links) links.push_back(linkObject(l));
    json::object o;
    o["log_file"] = status.LogFilePath;
    o["config_file"] = status.ConfigFilePath;
    o["links"] = std::move(links);
    return json::serialize(o);
}

// --- One connection -------------------------------------------------------------------------

// The connection's state as Stop sees it.
enum class ConnectionState { Idle, Active, Closed };

struct RestServer::Connection {
    asio::io_context ioc;               // runs on `thread` only
    std::optional<tcp::socket> socket;  // used on `thread` only
    int fd = -1;                        // while the socket is open; guarded by the server's mutex_
    ConnectionState state = ConnectionState::Idle;  // guarded by the server's mutex_
    bool finished = false;  // the thread has done its work; guarded by mutex_
    std::jthread thread;    // last: joined before the rest goes
};

// The HTTP exchange of one connection, run by its io_context: wait for a request (idle), read
// it, answer it through the dispatch, write the answer, and again while the connection is kept
// alive. One timer bounds each wait: the idle wait and the read by the request time-out, the
// write by the request time-out counted from the end of the read.
class RestServer::Session {
  public:
    Session(RestServer& server, Connection& conn)
        : server_(server), conn_(conn), socket_(*conn.socket), timer_(conn.ioc) {
        error_code ec;
        const tcp::endpoint peer = socket_.remote_endpoint(ec);
        if (!ec) peer_ = peerAddress(peer);
    }

    void start() { waitForRequest(); }

  private:
    void waitForRequest() {
        if (!server_.connectionIdle(conn_)) return close();
        if (buffer_.size() > 0) return readRequest();
        arm(Clock::now() + server_.seams_.requestTimeout);
        socket_.async_wait(tcp::socket::wait_read, [this](error_code ec) {
            disarm();
            if (ec) return close();
            readRequest();
        });
    }

    void readRequest() {
        server_.connectionActive(conn_);
        parser_.emplace();
        arm(Clock::now() + server_.seams_.requestTimeout);
        http::async_read(socket_, buffer_, *parser_,
                         [this](error_code ec, std::size_t) { onRead(ec); });
    }

    void onRead(error_code ec) {
        disarm();
        if (ec) {
            if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
                ec != http::error::end_of_stream && ec != http::error::partial_message) {
                return answerBadRequest();
            }
            return close();
        }
        writeDeadline_ = Clock::now() + server_.seams_.requestTimeout;
        const http::request<http::string_body>& req = parser_->get();
        std::optional<RestRequest> request =
            restRequest(std::string(req.method_string()), req.target(), peer_);
        if (!request) return answerBadRequest();
        answer_ = RestResponse{};
        server_.ServeHTTP(answer_, *request);
        write(req.version(), req.keep_alive(), req.method() == http::verb::head);
    }

    void answerBadRequest() {
        writeDeadline_ = Clock::now() + server_.seams_.requestTimeout;
        answer_ = RestResponse{400, {}, "400 Bad Request", {}};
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
        response_.body() = std::move(answer_.Body);
        response_.keep_alive(keepAlive);
        response_.prepare_payload();

        if (Clock::now() >= writeDeadline_) return onWrite(asio::error::timed_out);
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

    // The timer cancels the socket's operation in progress when `deadline` passes. Each arming
    // has its own number, so an expiry that was already on its way when the timer was armed
    // anew cancels nothing.
    void arm(Clock::time_point deadline) {
        const unsigned generation = ++timerGeneration_;
        timer_.expires_at(deadline);
        timer_.async_wait([this, generation](error_code ec) {
            if (!ec && generation == timerGeneration_) {
                error_code ignored;
                socket_.cancel(ignored);
            }
        });
    }

    void disarm() {
        ++timerGeneration_;
        timer_.cancel();
    }

    void close() {
        disarm();
        server_.connectionClosed(conn_);
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    RestServer& server_;
    Connection& conn_;
    tcp::socket& socket_;
    asio::steady_timer timer_;
    unsigned timerGeneration_ = 0;
    std::string peer_;
    boost::beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    Clock::time_point writeDeadline_;
    RestResponse answer_;
    http::response<http::string_body> response_;
    std::optional<http::response_serializer<http::string_body>> serializer_;
};

namespace {

// Shuts a connection's socket down from another thread than its own: its pending and later
// operations fail, and its own thread then closes it. Only the descriptor is touched, which
// stays open until its thread has cleared `fd` under the server's lock.
void shutdownSocket(int fd) {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace

bool RestServer::connectionIdle(Connection& conn) {
    std::lock_guard lock(mutex_);
    if (shuttingDown_) return false;
    conn.state = ConnectionState::Idle;
    return true;
}

void RestServer::connectionActive(Connection& conn) {
    std::lock_guard lock(mutex_);
    conn.state = ConnectionState::Active;
}

void RestServer::connectionClosed(Connection& conn) {
    std::lock_guard lock(mutex_);
    conn.fd = -1;
    conn.state = ConnectionState::Closed;
    changed_.notify_all();
}

void RestServer::runConnection(Connection& conn) {
    {
        Session session(*this, conn);
        session.start();
        conn.ioc.run();
    }
    std::lock_guard lock(mutex_);
    conn.finished = true;
}

void RestServer::startConnection(std::unique_ptr<Connection> conn) {
    std::lock_guard lock(mutex_);
    if (shuttingDown_) return;  // the socket closes with `conn`
    Connection& c = *conn;
    c.fd = c.socket->native_handle();
    connections_.push_back(std::move(conn));
    c.thread = std::jthread([this, &c] { runConnection(c); });
}

void RestServer::reapFinished() {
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

struct RestServer::Listener {
    tcp::acceptor acceptor;
    asio::steady_timer retry;
    Clock::duration backoff{};
    bool failed = false;
};

void RestServer::fail(const Error& err) {
    log_.line("Failed to start management server:", err);
    seams_.exit(1);
}

void RestServer::acceptNext(Listener& listener) {
    listener.acceptor.async_accept([this, &listener](error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted) return;
        if (ec && isTemporaryAcceptError(ec)) {
            using std::chrono::milliseconds;
            listener.backoff =
                listener.backoff == Clock::duration{}
                    ? Clock::duration(milliseconds(5))
                    : std::min<Clock::duration>(listener.backoff * 2, std::chrono::seconds(1));
            listener.retry.expires_after(listener.backoff);
            listener.retry.async_wait([this, &listener](error_code wait) {
                if (!wait) acceptNext(listener);
            });
            return;
        }
        if (ec) {
            listener.failed = true;
            return fail(Error::Wrap("accept tcp " + conf_.ListenAddress, Error::FromCode(ec)));
        }
        listener.backoff = {};
        reapFinished();

        // The connection gets an io_context of its own, run by its own thread.
        auto conn = std::make_unique<Connection>();
        const auto protocol = socket.local_endpoint(ec).protocol();
        const int fd = ec ? -1 : socket.release(ec);
        conn->socket.emplace(conn->ioc);
        if (!ec) conn->socket->assign(protocol, fd, ec);
        if (!ec) startConnection(std::move(conn));
        acceptNext(listener);
    });
}

void RestServer::serve() {
    log_.line("Management server is starting on", conf_.ListenAddress);
    bool shuttingDown = false;
    {
        std::lock_guard lock(mutex_);
        shuttingDown = shuttingDown_;
    }
    Listener listener{tcp::acceptor(servingIoc_), asio::steady_timer(servingIoc_)};
    if (!shuttingDown) {
        Error err;
        std::tie(listener.acceptor, err) = openListener(servingIoc_, conf_.ListenAddress);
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
    if (listening) {
        acceptNext(listener);
        servingIoc_.run();  // until Stop stops it, or a failure leaves nothing to do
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

RestServer::RestServer(std::unique_ptr<Bridge> service, const RestServerConfig& conf,
                       RestServerSeams seams)
    : service_(std::move(service)),
      handlers_{
          {"/status", "GET", [this](RestResponse& w, const RestRequest& r) { Status(w, r); }},
          {"/restart", "PUT", [this](RestResponse& w, const RestRequest& r) { Restart(w, r); }},
      },
      log_(NewLogger("REST")),
      conf_(conf),
      seams_(withDefaults(std::move(seams))) {
    wg_.Add(1);
}

RestServer::~RestServer() {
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

void RestServer::Start() {
    std::lock_guard lock(mutex_);
    started_ = true;
    servingThread_ = std::jthread([this] { serve(); });
}

void RestServer::Serve() {
    wg_.Wait();
}

void RestServer::Stop() {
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

std::uint16_t RestServer::boundPort() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return listening_ != Listening::NotYet; });
    return listening_ == Listening::Yes ? port_ : 0;
}

std::size_t RestServer::trackedConnections() {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

void RestServer::ServeHTTP(RestResponse& w, const RestRequest& r) {
    if (HandleStaticContent(w, r)) return;
    w.SetHeader("Access-Control-Allow-Origin", "*");
    for (const RestHandler& handler : handlers_) {
        if (handler.Method == r.Method && handler.Route == r.Path) {
            handler.Handler(w, r);
            return;
        }
    }
    w.Status = 200;
    w.Body = notSupported;
}

bool RestServer::HandleStaticContent(RestResponse& w, const RestRequest& r) {
    const std::string path = r.Path == "/" ? "/index.htm" : r.Path;
    const char* type = staticContentType(path);
    if (type == nullptr) return false;
    w.SetHeader("Content-Type", type);
    const std::string name = std::string(pageFolder) + path;
    if (std::optional<std::string_view> data = findStatusPageFile(name)) {
        w.Status = 200;
        w.Body = *data;
    } else {
        w.Status = 404;
        w.Body = "open " + name + ": file does not exist";
    }
    return true;
}

bool RestServer::IsLocalHostRequest(const RestRequest& r) {
    const std::optional<HostPort> hostPort = splitHostPort(r.RemoteAddr);
    // A zone ("fe80::1%eth0") makes no plain IP address.
    if (!hostPort || hostPort->host.find('%') != std::string::npos) return false;
    error_code ec;
    const asio::ip::address address = asio::ip::make_address(hostPort->host, ec);
    if (ec) return false;
    if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
    const asio::ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes()[0] == 127;
    }
    return v6.is_loopback();
}

void RestServer::Status(RestResponse& w, const RestRequest& r) {
    BridgeStatus status = service_->Status();
    if (!IsLocalHostRequest(r)) {
        status.LogFilePath = hiddenPath;
        status.ConfigFilePath = hiddenPath;
    }
    w.Status = 200;
    try {
        w.Body = encodeBridgeStatus(status);
    } catch (const std::exception&) {
        w.Body = internalError;
    }
}

void RestServer::Restart(RestResponse& w, const RestRequest& r) {
    w.Status = 200;
    if (!IsLocalHostRequest(r)) {
        w.Body = notAllowed;
        return;
    }
    service_->Stop();
    w.SetHeader("Content-Length", std::to_string(restartDone.size()));
    w.Body = restartDone;
    // Once the answer is out: this request is still in progress, so the shutdown waits out its
    // grace period and then closes every connection, this one among them.
    w.AfterWrite = [this] { Stop(); };
}

std::unique_ptr<RestServer> NewRestServer(BridgeService& service, const RestServerConfig& conf) {
    return std::make_unique<RestServer>(std::make_unique<ServiceBridge>(service), conf);
}

}  // namespace bridge::core
