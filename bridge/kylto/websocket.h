// WebSocket: one client connection to the Channel API server, with blocking calls.
//
// The connection runs on an executor thread of its own; every call below posts its work
// into that thread and waits for the result, so the reader thread may block in Read while
// the event loop writes, and any thread may Close. One read and one write may be in
// progress at a time (one reader thread, one writing loop).
//
// The opening (name resolution, TCP, an HTTP CONNECT tunnel through the proxy named by the
// environment, TLS with certificate and host-name verification for "wss", the upgrade)
// finishes within the given time-out or fails. The upgrade request carries only the
// headers of the opening handshake: no subprotocol, no compression. Pings and close frames
// from the server are answered by the connection itself.
//
// Once open, no wait on the server is unbounded. Every write to the socket (a message, the
// automatic pong, a ping, a close frame, TLS records) must finish within the write time-out; one
// that does not ends the connection, and the Read or Write in progress returns the time-out
// error. A server that sends nothing is pinged after half the idle time-out; when nothing comes
// back within the other half, the connection ends the same way. A close handshake begun by the
// server (the answer, TLS's close, the end of TCP) ends at the latest when that idle check next
// comes, within half the idle time-out.
//
// Close releases the TCP connection at once, without a closing handshake; a Read or Write
// in progress then returns an error. Errors keep their system error code, so callers can
// tell a connection that was closed already, or a broken pipe, from other failures
// (IsClosedError, IsBrokenPipe).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/util/error.h"

namespace bridge::kylto {

using ::core::util::Error;

// The largest incoming message taken whole; a longer one is a read error.
inline constexpr std::size_t MaxMessageSize = 1 << 20;

// The proxy settings of the environment, read once per dial.
struct ProxySettings {
    std::string httpProxy;   // "HTTP_PROXY" or "http_proxy": for ws addresses
    std::string httpsProxy;  // "HTTPS_PROXY" or "https_proxy": for wss addresses
    std::string noProxy;     // "NO_PROXY" or "no_proxy": hosts reached directly

    static ProxySettings FromEnvironment();
};

// The longest a write to the server's socket may wait before the connection counts as dead.
inline constexpr std::chrono::milliseconds WebSocketWriteTimeout{5000};
// A connection on which nothing arrives for half this long is pinged; when nothing arrives for
// the other half either, it counts as dead.
inline constexpr std::chrono::milliseconds WebSocketIdleTimeout{10000};

struct DialOptions {
    std::chrono::milliseconds handshakeTimeout{2000};
    std::chrono::milliseconds writeTimeout = WebSocketWriteTimeout;
    std::chrono::milliseconds idleTimeout = WebSocketIdleTimeout;
    ProxySettings proxy = ProxySettings::FromEnvironment();
    // A PEM file of the certificate authorities to trust for "wss" in place of the system's
    // trusted certificates (which also honour SSL_CERT_FILE and SSL_CERT_DIR); empty: the system's.
    std::string trustedCertificates;
    // The name servers to ask in place of those of /etc/resolv.conf, as ResolverSettings takes
    // them (bridge/kylto/resolver.h); empty: the system's.
    std::string nameServers;
};

enum class MessageKind { Text, Binary };

struct Message {
    MessageKind kind = MessageKind::Text;
    std::string data;
};

class WebSocket {
  public:
    virtual ~WebSocket() = default;

    // The next whole message. Blocks until one arrives or the connection fails or is closed.
    virtual std::pair<Message, Error> Read() = 0;
    // Sends one message and waits until it has been written.
    virtual Error WriteText(std::string_view text) = 0;
    virtual Error WriteBinary(std::span<const std::uint8_t> data) = 0;
    // Drops the connection now. A second close returns an error for which IsClosedError holds.
    virtual Error Close() = 0;
};

// Opens a connection to a "ws://" or "wss://" address, used exactly as given. Proxy
// credentials never appear in the returned error's text.
std::pair<std::unique_ptr<WebSocket>, Error> Dial(const std::string& url,
                                                  const DialOptions& options = {});

// The connection was closed already (by Close, or by the peer).
bool IsClosedError(const Error& err);
// Writing met a connection the peer had closed.
bool IsBrokenPipe(const Error& err);

}  // namespace bridge::kylto
