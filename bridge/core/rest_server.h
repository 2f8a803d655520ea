// RestServer: the HTTP/1.1 status server of one cycle of the bridge loop.
//
// It answers GET "/status" with the bridge's status as compact JSON, restarts the bridge on
// PUT "/restart" (stops the bridge service, answers, then shuts itself down so the bridge loop
// can build the next cycle), and serves the status page and its web libraries from the page
// folder embedded in the program image (statusPageContent). Plain HTTP, no TLS, no
// authentication; peers that are not on this machine (the loopback rule) see neither file path
// of the status answer and may not restart the bridge.
//
// The dispatch (ServeHTTP and the handlers) works on plain request and response values and
// needs no socket. The HTTP layer around it (Boost.Beast) serves every connection on a thread of
// its own with an io_context of its own; a request must be read within 30 s, its answer written
// within 30 s of reading it, and a keep-alive connection idle for 30 s is closed. An answer that
// sets no Content-Type goes out as "text/plain; charset=utf-8"; HEAD gets the headers of the
// answer without its body; a request that cannot be parsed gets 400 and its connection closed.
//
// Lifecycle: NewRestServer (nothing listens yet), Start (the serving thread logs "Management
// server is starting on <address>", listens and accepts), Serve (waits for the serving thread to
// end), Stop (listener closed at once, idle connections closed at once, up to 1 s for requests in
// progress, then every connection still open is shut down; finally waits for the serving thread
// and joins the connection threads). A listen or accept failure logs "Failed to start management
// server: <error>" and ends the process with exit status 1. Start is called once; Serve and Stop
// are for a server whose Start has been or is about to be called.
//
// Thread-safety: Start once from one thread; Serve, Stop, boundPort and the dispatch operations
// from any thread, also concurrently. Stop may be called from inside a request (the restart
// does): it never joins the thread it runs on. The destructor stops the server when it was
// started and joins every thread it started; the bridge service must outlive the server.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/core/config.h"
#include "bridge/core/logs.h"
#include "bridge/core/service.h"
#include "core/sync/job_counter.h"
#include "core/util/error.h"

namespace bridge::core {

// A file of the program image.
struct EmbeddedFile {
    std::string_view name;  // "rest_server_status/css/bootstrap.min.css"
    std::string_view data;
};

// The page folder rest_server_status: its files only (no folder entries), each named
// "rest_server_status/" followed by its path in the folder. Generated at build time.
std::span<const EmbeddedFile> statusPageContent();

// A request as the dispatch sees it.
struct RestRequest {
    std::string Method;      // exact, case-sensitive
    std::string Path;        // the target's path, percent-decoded, never cleaned; no query
    std::string RemoteAddr;  // the peer: "host:port", an IPv6 host in brackets
};

// The request for `target` (origin form, as sent), or none when its path holds a malformed
// percent escape.
std::optional<RestRequest> restRequest(std::string method, std::string_view target,
                                       std::string remoteAddr);

// An answer as the dispatch writes it; the HTTP layer adds the framing.
struct RestResponse {
    unsigned Status = 200;
    std::vector<std::pair<std::string, std::string>> Headers;  // set by the dispatch, in order
    std::string Body;
    // Runs on the connection's thread once the answer has been written and flushed, or its
    // writing has failed.
    std::function<void()> AfterWrite;

    // Sets a header, replacing one of the same name (names compared as given).
    void SetHeader(std::string name, std::string value);
};

// One route: the exact path and method, and its handler.
struct RestHandler {
    std::string Route;
    std::string Method;
    std::function<void(RestResponse&, const RestRequest&)> Handler;
};

// The status answer: compact JSON, keys in the order of the records' fields.
std::string encodeBridgeStatus(const BridgeStatus& status);

// What tests control of a RestServer.
struct RestServerSeams {
    // Ends the process with the given status; must not return in the program. When it
    // returns (in tests), the serving thread ends without its "closed" line.
    std::function<void(int)> exit;
    std::chrono::steady_clock::duration gracePeriod = std::chrono::seconds(1);
    std::chrono::steady_clock::duration requestTimeout = RestRequestTimeout;
};

class RestServer {
  public:
    // What the server reports on and stops: the bridge service.
    class Bridge {
      public:
        virtual ~Bridge() = default;
        virtual BridgeStatus Status() = 0;
        virtual void Stop() = 0;
    };

    RestServer(std::unique_ptr<Bridge> service, const RestServerConfig& conf,
               RestServerSeams seams = {});
    ~RestServer();
    RestServer(const RestServer&) = delete;
    RestServer& operator=(const RestServer&) = delete;

    // Starts the serving thread and returns at once.
    void Start();
    // Waits until the serving thread has ended.
    void Serve();
    // Graceful shutdown with a grace period, then the forced close; waits for the serving thread.
    void Stop();

    // The dispatch of every request.
    void ServeHTTP(RestResponse& w, const RestRequest& r);
    // True when the request was answered as a static file; false, with nothing written, when
    // its path is not a static path.
    bool HandleStaticContent(RestResponse& w, const RestRequest& r);
    // The loopback rule: the peer is 127.0.0.0/8 (also IPv4-mapped) or ::1.
    static bool IsLocalHostRequest(const RestRequest& r);
    // GET "/status".
    void Status(RestResponse& w, const RestRequest& r);
    // PUT "/restart".
    void Restart(RestResponse& w, const RestRequest& r);

    // The port the server listens on; 0 when the serving thread ended without listening.
    // Waits until one of the two has happened.
    std::uint16_t boundPort();
    // The connections whose threads the server still holds, ended ones not yet joined among them.
    std::size_t trackedConnections();

  private:
    class Session;
    struct Connection;
    struct Listener;
    enum class Listening { NotYet, Yes, Ended };

    void serve();
    void acceptNext(Listener& listener);
    void startConnection(std::unique_ptr<Connection> conn);
    void runConnection(Connection& conn);
    void reapFinished();
    void fail(const ::core::util::Error& err);
    // The connection's state changes, each under mutex_.
    bool connectionIdle(Connection& conn);  // false: shutting down, close instead
    void connectionActive(Connection& conn);
    void connectionClosed(Connection& conn);

    const std::unique_ptr<Bridge> service_;
    const std::vector<RestHandler> handlers_;
    const Logger log_;
    const RestServerConfig conf_;
    const RestServerSeams seams_;
    ::core::sync::JobCounter wg_;  // 1 until the serving thread ends

    boost::asio::io_context servingIoc_;  // the serving thread's; Stop stops it
    std::mutex mutex_;
    std::condition_variable changed_;                     // any change of the state below
    bool started_ = false;                                // guarded by mutex_
    bool shuttingDown_ = false;                           // guarded by mutex_
    Listening listening_ = Listening::NotYet;             // guarded by mutex_
    std::uint16_t port_ = 0;                              // guarded by mutex_
    std::list<std::unique_ptr<Connection>> connections_;  // guarded by mutex_
    bool ended_ = false;                                  // Stop has run to its end; mutex_
    std::jthread servingThread_;                          // started by Start
};

// The status server for `service` (which must outlive it), listening on the configuration's
// ListenAddress once started.
std::unique_ptr<RestServer> NewRestServer(BridgeService& service, const RestServerConfig& conf);

}  // namespace bridge::core
