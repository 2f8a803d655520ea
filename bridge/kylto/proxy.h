// Proxy: the addresses of a WebSocket connection and of its HTTP proxy, the environment's
// proxy rule, and the HTTP CONNECT tunnel through the proxy.
//
// The rule follows the common convention of the proxy variables: a "ws" address goes through
// "HTTP_PROXY", a "wss" address through "HTTPS_PROXY" (upper case first, then lower case), unless
// "NO_PROXY" names its host. A proxy address may carry "user:password@"; those credentials go
// into the CONNECT request as Basic credentials and never into an error text.
//
// The functions here are pure, except the tunnel, which runs on the connection's executor.
// Thread-safe as any function of values.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bridge/kylto/websocket.h"

namespace bridge::kylto {

// A parsed address "scheme://[user[:password]@]host[:port][/path][?query]".
struct Url {
    std::string scheme;     // in lower case
    bool hasUser = false;   // the address carries a user part
    std::string user;       // percent-decoded
    std::string password;   // percent-decoded
    std::string host;       // as written, IPv6 addresses without their brackets
    std::string port;       // as written, or the scheme's default port
    std::string authority;  // "host[:port]" as written, without the user part: the Host header
    std::string target;     // path and query as written; "/" when there is no path

    // "host:port", IPv6 hosts in brackets: a CONNECT target, and what error texts name.
    std::string HostPort() const;
};

// Parses a "ws" or "wss" address. A user part or a fragment is refused (the opening sends no
// header of its own). The error text never repeats the address.
std::pair<Url, Error> ParseWebSocketUrl(std::string_view text);

// Parses a proxy address; "host:port" alone stands for "http://host:port". Only "http"
// proxies are supported. The error text never repeats the address (it may hold a password).
std::pair<Url, Error> ParseProxyUrl(std::string_view text);

// Whether the NO_PROXY list `noProxy` exempts `host` (without brackets) at `port`. Entries are
// separated by commas: "*" matches every host; an IP address, or a network in CIDR notation,
// matches addresses in it; a domain matches itself and its subdomains, and with a leading "."
// (or "*.") only its subdomains. An entry may name a port ("example.com:8080", "[::1]:80"),
// and then matches only that port. Letter case does not matter.
bool NoProxyMatches(std::string_view noProxy, std::string_view host, std::string_view port);

// The proxy for a connection to the "ws" or "wss" address `target`, or none when the
// environment names none for its scheme or NO_PROXY exempts its host.
std::pair<std::optional<Url>, Error> ProxyFor(const ProxySettings& settings, const Url& target);

// Text from a peer (a status line's reason, a close reason), fit for an error text: escaped as
// every text from outside is (core::outsideText), and cut at 100 bytes.
std::string PrintableText(std::string_view text);

// The CONNECT request that asks `proxy` for a tunnel to `target` ("host:port"), with Basic
// credentials when the proxy address has a user part.
std::string ConnectRequest(const Url& proxy, std::string_view target);

// The status code and reason of a proxy's answer header ("HTTP/1.1 200 Connection
// established\r\n..."); status 0 when its first line is no HTTP status line.
std::pair<int, std::string> ParseConnectAnswer(std::string_view header);

// Sends the CONNECT request for `target` on `socket`, which is connected to `proxy`, and reads
// the proxy's answer; calls `done` on the socket's executor with no error once the tunnel
// stands, or with an error that names the proxy (host and port only) and what failed.
void AsyncConnectTunnel(boost::asio::ip::tcp::socket& socket, const Url& proxy, std::string target,
                        std::function<void(Error)> done);

}  // namespace bridge::kylto
