// HttpServer: the HTTP/1.1 connection layer of the status server (Boost.Beast). It listens,
// accepts, serves every connection on a thread of its own and hands each request, as a plain
// HttpRequest, to one handler that fills an HttpResponse; the routes live in RestServer.
//
// Connections: at most maxConnections open at a time (MaxHttpConnections), of which the
// operator's addresses (127.0.0.1 and ::1, the machine's own client; 127.0.0.2 and up are other
// addresses here) keep the last MaxHttpOperatorPlaces: every other address together holds at most
// maxConnections - operatorPlaces. When a new connection finds no place, one that waits on its
// peer makes room: waiting for a request (a first one or the next on a kept-alive connection),
// reading one, or writing an answer the peer does not take; it is closed. The one chosen comes
// from the address that holds the most places, and of that address's, the one that has waited
// longest. A new connection has a grace time (HttpAdmissionGrace) until its first request is
// whole: meanwhile only a newcomer of its own address, or of one that holds at least two places
// fewer than its own, may take its place. A connection whose request is being answered keeps its
// place; when no connection can make room, the new one is closed at once. So the operator on this
// machine is served however many connections other addresses hold, and among other addresses, one
// that holds fewer places than the busiest gets a place of the busiest. A failure to accept or to
// start a connection (no descriptors, no thread, any exception) never ends the process: it is
// logged, at most once a minute for each kind, and serving goes on (temporary accept errors are
// retried after a short back-off). A connection's thread is joined and its descriptors closed as
// soon as it finishes; one that its peer has closed or reset before it is admitted gets no thread.
//
// Time-outs: a request must be complete within the request time-out (30 s) of the connection's
// start, or of the previous answer on a kept-alive connection; an answer must be written within
// the request time-out of the handler having made it (however long the handler took: a restart
// answers once the bridge has stopped). Either way the connection is closed.
//
// Answers: one that sets no Content-Type goes out as "text/plain; charset=utf-8"; every answer
// carries "X-Content-Type-Options: nosniff"; HEAD gets the headers of the answer without its
// body; a request that cannot be parsed gets 400 and its connection closed.
//
// Lifecycle: constructed (nothing listens yet), Start (the serving thread logs "Management server
// is starting on <address>", listens and accepts), Serve (waits for the serving thread to end),
// Stop (listener closed at once, idle connections closed at once, up to the grace period for
// requests in progress, then every connection still open is shut down; finally waits for the
// serving thread). A listen failure, or an accept failure that is not temporary (the listening
// socket itself is broken), logs "Failed to start management server: <error>" and ends the
// process with exit status 1. Start is called once; Serve and Stop are for a server whose Start
// has been or is about to be called.
//
// Thread-safety: Start once from one thread; Serve, Stop, boundPort and trackedConnections from
// any thread, also concurrently. The handler runs on the connection threads, several at a time.
// Stop may be called from inside a request (through the handler or an AfterWrite): it never
// joins the thread it runs on. The destructor stops the server when it was started and joins
// every thread it started.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/core/config.h"
#include "bridge/core/logs.h"
#include "core/sync/job_counter.h"
#include "core/util/error.h"

namespace bridge::core {

// A request as the handler sees it.
struct HttpRequest {
    std::string Method;      // exact, case-sensitive
    std::string Path;        // the target's path, percent-decoded, never cleaned; no query
    std::string RemoteAddr;  // the peer: "host:port", an IPv6 host in brackets
    std::string Host;        // the Host header as sent; empty when there is none
};

// The request for `target` (origin or absolute form, as sent), or none when its path holds a
// malformed percent escape.
std::optional<HttpRequest> httpRequest(std::string method, std::string_view target,
                                       std::string remoteAddr, std::string host = {});

struct HostPort {
    std::string host;
    std::string port;
};

// Splits "host:port", "[ipv6]:port" or ":port"; none for any other form.
std::optional<HostPort> splitHostPort(std::string_view address);

// An answer as the handler writes it; the HTTP layer adds the framing.
struct HttpResponse {
    unsigned Status = 200;
    std::vector<std::pair<std::string, std::string>> Headers;  // set by the handler, in order
    std::string Body;                                          // sent unless ImageBody is set
    // Bytes that outlive the server (a file of the program image), sent as they are, without
    // a copy; when set, Body is not sent.
    std::optional<std::string_view> ImageBody;
    // Runs on the connection's thread once the answer has been written and flushed, or its
    // writing has failed.
    std::function<void()> AfterWrite;

    // Sets a header, replacing one of the same name (names compared as given).
    void SetHeader(std::string name, std::string value);
    // The bytes that go out as the body.
    std::string_view body() const { return ImageBody ? *ImageBody : std::string_view(Body); }
};

// The most connections served at a time. A browser opens up to 6 to one server; each connection
// costs a thread and 4 descriptors (socket, epoll, eventfd, timerfd), so 64 of them stay at
// 256 descriptors, a quarter of systemd's default limit of 1024.
inline constexpr std::size_t MaxHttpConnections = 64;

// The connections closed (to make room, or by their peer) that may still be on their way out
// (their threads not yet ended) beyond the open ones. A connection is admitted only while fewer
// than maxConnections + maxConnectionsLeaving connections hold a thread, and one from an address
// other than the operator's only while fewer than that less operatorPlaces do: the whole stays
// at 80 threads, 320 descriptors, whatever the clients do, and the last 8 of them are the
// operator's. Closing takes a thread well under a millisecond, so the bound is reached only
// when connections arrive faster than the machine can end threads.
inline constexpr std::size_t MaxHttpConnectionsLeaving = MaxHttpConnections / 4;

// The places kept for the machine's own operator (127.0.0.1 and ::1): a browser's 6 connections
// and a command-line client.
inline constexpr std::size_t MaxHttpOperatorPlaces = 8;

// How long a new connection may take to send its first request before a newcomer of another
// address holding as many places as its own may take its place. A client sends its request
// within a round trip of connecting.
inline constexpr std::chrono::milliseconds HttpAdmissionGrace{1000};

// Whether `address` is the machine's own operator: 127.0.0.1 or ::1 (also in IPv4-mapped form).
bool isOperatorAddress(const boost::asio::ip::address& address);

// What tests control of an HttpServer.
struct HttpServerSeams {
    // Ends the process with the given status; must not return in the program. When it
    // returns (in tests), the serving thread ends without its "closed" line.
    std::function<void(int)> exit;
    std::chrono::steady_clock::duration gracePeriod = std::chrono::seconds(1);
    std::chrono::steady_clock::duration requestTimeout = RestRequestTimeout;
    std::size_t maxConnections = MaxHttpConnections;
    std::size_t maxConnectionsLeaving = MaxHttpConnectionsLeaving;
    std::size_t operatorPlaces = MaxHttpOperatorPlaces;
    std::chrono::steady_clock::duration admissionGrace = HttpAdmissionGrace;
    // Starts the thread of a connection; may throw like std::jthread's constructor.
    std::function<std::jthread(std::function<void()>)> startThread;
};

class HttpServer {
  public:
    using Handler = std::function<void(HttpResponse&, const HttpRequest&)>;

    // A server for `listenAddress` ("host:port"; an empty host is every interface) that
    // answers every request through `handler` and logs through `log`.
    HttpServer(std::string listenAddress, Handler handler, Logger log, HttpServerSeams seams = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Starts the serving thread and returns at once.
    void Start();
    // Waits until the serving thread has ended.
    void Serve();
    // Graceful shutdown with a grace period, then the forced close; waits for the serving thread.
    void Stop();

    // The port the server listens on; 0 when the serving thread ended without listening.
    // Waits until one of the two has happened.
    std::uint16_t boundPort();
    // The connections whose threads the server still holds.
    std::size_t trackedConnections();

  private:
    class Session;
    struct Connection;
    struct Listener;
    enum class Listening { NotYet, Yes, Ended };

    // A recurring failure is logged at most once a minute, so that a flood cannot flood the log.
    struct RareLine {
        std::chrono::steady_clock::time_point next{};
        bool due();
    };

    void serve();
    void acceptNext(Listener& listener);
    void acceptLater(Listener& listener);  // after a back-off
    void admit(boost::asio::ip::tcp::socket socket);
    // Under mutex_: tracks the connection and starts its thread; throws when it cannot start.
    void startConnection(boost::asio::ip::tcp::socket socket, boost::asio::ip::tcp protocol,
                         const boost::asio::ip::address& peer);
    // Under mutex_: closes an open connection that waits on its peer, to make room for a new
    // one from `peer`: of the address that holds the most places, the one that has waited
    // longest; only one of another address than the operator's when `othersOnly`. False when
    // none may be closed.
    bool makeRoom(const boost::asio::ip::address& peer, bool othersOnly);
    void runConnection(Connection& conn, int fd, boost::asio::ip::tcp protocol);
    void reapFinished();
    void fail(const ::core::util::Error& err);
    void logRarely(RareLine& rare, const std::string& what, const ::core::util::Error& err);
    // The connection's state changes, each under mutex_. A false result: the connection was
    // closed to make room (or, for idle, the server is shutting down), close instead.
    bool connectionIdle(Connection& conn);
    bool connectionReading(Connection& conn);
    bool connectionHandling(Connection& conn);
    bool connectionWriting(Connection& conn);
    void connectionClosed(Connection& conn);

    const std::string address_;
    const Handler handler_;
    const Logger log_;
    const HttpServerSeams seams_;
    ::core::sync::JobCounter wg_;  // 1 until the serving thread ends

    boost::asio::io_context servingIoc_;  // the serving thread's; Stop stops it
    std::mutex mutex_;
    std::condition_variable changed_;                     // any change of the state below
    bool started_ = false;                                // guarded by mutex_
    bool shuttingDown_ = false;                           // guarded by mutex_
    Listening listening_ = Listening::NotYet;             // guarded by mutex_
    std::uint16_t port_ = 0;                              // guarded by mutex_
    RareLine acceptFailures_;                             // guarded by mutex_
    RareLine startFailures_;                              // guarded by mutex_
    RareLine refusals_;                                   // guarded by mutex_
    RareLine evictions_;                                  // guarded by mutex_
    std::uint64_t stateChanges_ = 0;                      // guarded by mutex_
    std::list<std::unique_ptr<Connection>> connections_;  // guarded by mutex_
    bool ended_ = false;                                  // Stop has run to its end; mutex_
    std::jthread servingThread_;                          // started by Start
};

}  // namespace bridge::core
