// RestServer: the HTTP/1.1 status server of one cycle of the bridge loop: its routes.
//
// It answers GET "/status" with the bridge's status as compact JSON, restarts the bridge on
// PUT "/restart" (stops the bridge service, answers, then shuts itself down so the bridge loop
// can build the next cycle; a PUT "/restart" that comes while a restart is under way gets the
// same answer at once, and neither waits for the stop nor shuts the server down), and serves the
// status page and its web libraries from the page folder embedded in the program image
// (statusPageContent), without copying them. Plain HTTP, no TLS, no authentication; peers that are
// not on this machine (the loopback rule) see neither file path of the status answer and may not
// restart the bridge.
//
// The loopback rule: the peer is a loopback address, and the Host header, when there is one,
// names an IP address, "localhost" or this machine's own name; a page of another name that
// resolves to 127.0.0.1 (DNS rebinding) is a remote peer.
//
// The dispatch (ServeHTTP and the handlers) works on plain request and response values and
// needs no socket. The HTTP layer around it is an HttpServer (http_server.h): connection
// threads, the connection bound, time-outs, the listen and accept failures, and the lifecycle
// (Start, Serve, Stop) that RestServer passes on.
//
// Thread-safety: as HttpServer's; the dispatch operations from any thread, also concurrently.
// Stop may be called from inside a request (the restart does). The destructor stops the server
// when it was started and joins every thread it started; the bridge service must outlive the
// server.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/core/config.h"
#include "bridge/core/http_server.h"
#include "bridge/core/service.h"

namespace bridge::core {

// A file of the program image.
struct EmbeddedFile {
    std::string_view name;  // "rest_server_status/css/bootstrap.min.css"
    std::string_view data;
};

// The page folder rest_server_status: its files only (no folder entries), each named
// "rest_server_status/" followed by its path in the folder. Generated at build time.
std::span<const EmbeddedFile> statusPageContent();

// One route: the exact path and method, and its handler.
struct RestHandler {
    std::string Route;
    std::string Method;
    std::function<void(HttpResponse&, const HttpRequest&)> Handler;
};

// The status answer: compact JSON, keys in the order of the records' fields.
std::string encodeBridgeStatus(const BridgeStatus& status);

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
               HttpServerSeams seams = {});
    RestServer(const RestServer&) = delete;
    RestServer& operator=(const RestServer&) = delete;

    // Starts the serving thread and returns at once.
    void Start();
    // Waits until the serving thread has ended.
    void Serve();
    // Graceful shutdown with a grace period, then the forced close; waits for the serving thread.
    void Stop();

    // The dispatch of every request.
    void ServeHTTP(HttpResponse& w, const HttpRequest& r);
    // True when the request was answered as a static file; false, with nothing written, when
    // its path is not a static path.
    bool HandleStaticContent(HttpResponse& w, const HttpRequest& r);
    // The loopback rule: the peer is 127.0.0.0/8 (also IPv4-mapped) or ::1, and the Host header
    // is absent or names an IP address, "localhost" or this machine's name.
    static bool IsLocalHostRequest(const HttpRequest& r);
    // GET "/status".
    void Status(HttpResponse& w, const HttpRequest& r);
    // PUT "/restart".
    void Restart(HttpResponse& w, const HttpRequest& r);

    // The port the server listens on; 0 when the serving thread ended without listening.
    // Waits until one of the two has happened.
    std::uint16_t boundPort() { return http_.boundPort(); }

  private:
    const std::unique_ptr<Bridge> service_;
    const std::vector<RestHandler> handlers_;
    const RestServerConfig conf_;
    std::atomic<bool> restarting_{false};  // a restart has begun stopping the bridge
    HttpServer http_;                      // last: its threads end before the rest goes
};

// The status server for `service` (which must outlive it), listening on the configuration's
// ListenAddress once started.
std::unique_ptr<RestServer> NewRestServer(BridgeService& service, const RestServerConfig& conf);

}  // namespace bridge::core
