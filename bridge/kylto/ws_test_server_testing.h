// WsTestServer: a WebSocket server on a loopback port for tests, "ws" or (given a certificate)
// "wss", on an executor thread of its own. Each upgraded connection becomes a WsTestSession that
// records the upgrade request and every message it receives, echoes each message back with its
// kind, and sends or drops on request. In silent mode the server accepts TCP connections and
// never answers, for time-out tests. A session can also stop reading while its connection stays
// open: stalled (it keeps sending pings, whose pongs then pile up) or vanished (it sends nothing
// either, as a peer behind a dead path).
//
// Thread-safety: every member function may be called from any thread. Sessions must not
// outlive their server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/kylto/websocket.h"

namespace bridge::kylto::testing {

using namespace std::chrono_literals;

class WsTestSession {
  public:
    virtual ~WsTestSession() = default;

    // The upgrade request's target and its header fields in order, names in lower case.
    std::string Target() const;
    std::vector<std::pair<std::string, std::string>> RequestHeaders() const;

    // The next message received, waiting up to `limit`; none when none came.
    std::optional<Message> NextMessage(std::chrono::milliseconds limit = 5s);
    // Waits up to `limit` until the connection has ended; whether it has.
    bool WaitEnded(std::chrono::milliseconds limit = 5s);
    // Waits up to `limit` until `count` pongs have come; whether they have.
    bool WaitPongs(int count, std::chrono::milliseconds limit = 5s);
    // Waits up to `limit` until `count` pings have come; whether they have.
    bool WaitPings(int count, std::chrono::milliseconds limit = 5s);

    // Sends a message (queued behind the echoes); returns at once.
    virtual void Send(MessageKind kind, std::string data) = 0;
    // Sends a ping.
    virtual void Ping() = 0;
    // Closes the TCP connection at once, without a close frame.
    virtual void Drop() = 0;
    // Starts the closing handshake with a close frame of `code`.
    virtual void CloseWith(std::uint16_t code, std::string reason) = 0;
    // Stops reading for good and sends pings, as fast as the connection takes them. Call it
    // while nothing is being sent.
    virtual void Stall() = 0;
    // Stops reading and sending for good; the connection stays open.
    virtual void Vanish() = 0;
    // Sends a close frame, then vanishes: the closing handshake never ends.
    virtual void CloseAndVanish() = 0;

  protected:
    void recordRequest(std::string target, std::vector<std::pair<std::string, std::string>> h);
    void recordMessage(Message message);
    void recordEnd();
    void recordPong();
    void recordPing();

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string target_;                                        // guarded by mutex_
    std::vector<std::pair<std::string, std::string>> headers_;  // guarded by mutex_
    std::deque<Message> messages_;                              // guarded by mutex_
    bool ended_ = false;                                        // guarded by mutex_
    int pongs_ = 0;                                             // guarded by mutex_
    int pings_ = 0;                                             // guarded by mutex_
};

class WsTestServer {
  public:
    struct Options {
        // A certificate chain and its key (PEM): "wss" when set.
        std::string certificatePem;
        std::string keyPem;
        // Accept TCP connections and never answer.
        bool silent = false;
        // Echo every message back with its kind.
        bool echo = true;
        // Answer every upgrade request with this HTTP status instead (0: accept).
        int refuseStatus = 0;
    };

    explicit WsTestServer(Options options);
    WsTestServer() : WsTestServer(Options{}) {}
    ~WsTestServer();
    WsTestServer(const WsTestServer&) = delete;
    WsTestServer& operator=(const WsTestServer&) = delete;

    std::uint16_t Port() const { return port_; }
    // "ws://host:port/" or "wss://host:port/" with `path` in place of "/".
    std::string Url(std::string_view host = "127.0.0.1", std::string_view path = "/") const;

    // The next upgraded connection, waiting up to `limit`; null when none came.
    std::shared_ptr<WsTestSession> NextSession(std::chrono::milliseconds limit = 5s);
    // How many TCP connections were accepted.
    int AcceptedConnections() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    bool tls_ = false;
};

}  // namespace bridge::kylto::testing
