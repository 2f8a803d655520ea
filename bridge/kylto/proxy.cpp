// Asio's handler fences are standalone atomic fences, which ThreadSanitizer does not model; GCC
// warns about each one in a ThreadSanitizer build. Asio synchronises its queues with mutexes.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "bridge/kylto/proxy.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bridge/core/logs.h"
#include "core/util/base64.h"

namespace bridge::kylto {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The largest header of a proxy's answer to CONNECT that is read.
constexpr std::size_t MaxAnswerHeader = 8192;

std::string lower(std::string_view text) {
    std::string out(text);
    // Characters go through unsigned char because std::tolower on a negative char value is
    // undefined.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

// `text` with every %XX replaced by its byte; none for a '%' without two hex digits after it.
std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // The i + 2 >= size test makes sure two characters follow the '%'; "%41" becomes "A",
        // while "a%4" and "%zz" give no value.
        if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            return std::nullopt;
        }
        // std::stoi in base 16 turns the two hex digits into the byte, and i then skips them.
        out.push_back(
            static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

std::optional<asio::ip::address> parseAddress(std::string_view text) {
    error_code ec;
    auto address = asio::ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    return address;
}

bool validPort(std::string_view port) {
    // Five digits at most keep std::stoi far from overflow; 0 and 65536 are then refused by the
    // range check.
    if (port.empty() || port.size() > 5) return false;
    if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
        return false;
    }
    const int value = std::stoi(std::string(port));
    return value >= 1 && value <= 65535;
}

// An empty host passes here and is refused later by parseUrl's "no host" check.
bool validHostName(std::string_view host) {
    return std::all_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '.' || c == '_';
    });
}

// Characters that may stand in an HTTP request line's target: visible ASCII.
bool validTarget(std::string_view target) {
    // Refuses space, control bytes, DEL and every byte from 0x80 up.
    return std::all_of(target.begin(), target.end(),
                       [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

// 443 for wss and https, 80 for any other scheme.
std::string defaultPort(std::string_view scheme) {
    return scheme == "wss" || scheme == "https" ? "443" : "80";
}

// Splits any "scheme://authority[path]" address; error texts never repeat the address.
std::pair<Url, Error> parseUrl(std::string_view text) {
    Url url;
    const auto schemeEnd = text.find("://");
    // schemeEnd == 0 refuses an address that begins with "://".
    if (schemeEnd == std::string_view::npos || schemeEnd == 0) {
        return {url, Error("no scheme (such as ws:// or wss://)")};
    }
    url.scheme = lower(text.substr(0, schemeEnd));
    if (!std::isalpha(static_cast<unsigned char>(url.scheme.front())) ||
        !std::all_of(url.scheme.begin(), url.scheme.end(), [](unsigned char c) {
            return std::isalnum(c) || c == '+' || c == '-' || c == '.';
        })) {
        return {url, Error("malformed scheme")};
    }
    std::string_view rest = text.substr(schemeEnd + 3);
    // The authority runs to the first '/', '?' or '#'; the rest, if any, becomes the target.
    const auto authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    std::string_view pathAndQuery =
        authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);

    // The last '@' separates user info from host, so the user info may itself hold an '@'; inside
    // it the first ':' splits user from password, so the password may hold ':'.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userInfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        const auto colon = userInfo.find(':');
        auto user = percentDecode(userInfo.substr(0, colon));
        auto password = percentDecode(colon == std::string_view::npos ? std::string_view()
                                                                      : userInfo.substr(colon + 1));
        if (!user || !password) return {url, Error("invalid percent-encoding in the user part")};
        url.hasUser = true;
        url.user = std::move(*user);
        url.password = std::move(*password);
    }
    // Stored without the user info.
    url.authority = std::string(authority);

    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return {url, Error("unclosed '[' in the host")};
        // The host is kept without its brackets, and anything after ']' may only be a port.
        url.host = std::string(authority.substr(1, close - 1));
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return {url, Error("malformed host")};
            port = after.substr(1);
            if (!validPort(port)) return {url, Error("invalid port")};
        }
        auto address = parseAddress(url.host);
        if (!address || !address->is_v6()) return {url, Error("invalid IPv6 address")};
    } else {
        const auto colon = authority.find(':');
        // A second ':' outside brackets can only come from a bare IPv6 address, which would make
        // the port ambiguous.
        if (colon != std::string_view::npos && authority.find(':', colon + 1) != authority.npos) {
            return {url, Error("an IPv6 address must be written in brackets")};
        }
        url.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            if (!validPort(port)) return {url, Error("invalid port")};
        }
        if (!validHostName(url.host)) return {url, Error("invalid host name")};
    }
    if (url.host.empty()) return {url, Error("no host")};
    url.port = port.empty() ? defaultPort(url.scheme) : std::string(port);

    url.target = std::string(pathAndQuery);
    if (url.target.empty() || url.target.front() != '/') url.target.insert(0, "/");
    return {url, {}};
}

// Splits a NO_PROXY entry into its host and optional port.
std::pair<std::string_view, std::string_view> splitEntry(std::string_view entry) {
    // A bracketed entry yields a port only when ':' and at least one more character follow ']'; an
    // unclosed '[' leaves the whole entry as the host.
    if (!entry.empty() && entry.front() == '[') {
        const auto close = entry.find(']');
        if (close == std::string_view::npos) return {entry, {}};
        const std::string_view after = entry.substr(close + 1);
        return {entry.substr(1, close - 1),
                after.size() > 1 && after.front() == ':' ? after.substr(1) : std::string_view()};
    }
    const auto colon = entry.find(':');
    if (colon == std::string_view::npos || entry.find(':', colon + 1) != entry.npos) {
        return {entry, {}};  // no port, or an IPv6 address without brackets
    }
    return {entry.substr(0, colon), entry.substr(colon + 1)};
}

bool inNetwork(const asio::ip::address& address, std::string_view cidr) {
    error_code ec;
    if (address.is_v4()) {
        auto network = asio::ip::make_network_v4(std::string(cidr), ec);
        return !ec &&
               asio::ip::make_network_v4(address.to_v4(), network.prefix_length()).canonical() ==
                   network.canonical();
    }
    auto network = asio::ip::make_network_v6(std::string(cidr), ec);
    return !ec && asio::ip::make_network_v6(address.to_v6(), network.prefix_length()).canonical() ==
                      network.canonical();
}

bool entryMatches(std::string_view entry, const std::string& host,
                  const std::optional<asio::ip::address>& address, std::string_view port) {
    // "*" turns the proxy off for every host.
    if (entry == "*") return true;
    // An entry with '/' is a CIDR block, which can match only a host written as an IP address.
    if (entry.find('/') != std::string_view::npos) return address && inNetwork(*address, entry);
    auto [entryHost, entryPort] = splitEntry(entry);
    // An entry's port, when it has one, must equal the target port exactly as text.
    if (!entryPort.empty() && entryPort != port) return false;
    // An IP entry matches only the same address, never a host name.
    if (auto entryAddress = parseAddress(entryHost)) return address && *address == *entryAddress;
    // "*.corp" is treated as ".corp".
    if (entryHost.starts_with("*.")) entryHost.remove_prefix(1);
    // A leading dot matches subdomains only: ".corp" matches "a.corp" but not "corp".
    if (entryHost.starts_with('.')) return host.ends_with(entryHost);
    if (entryHost.empty() || !host.ends_with(entryHost)) return false;
    // The host itself, or a subdomain of it.
    const std::size_t rest = host.size() - entryHost.size();
    // Without a leading dot the entry matches the host or any subdomain: "corp" matches "corp" and
    // "a.corp" but not "acorp", where the character before the match is no dot.
    return rest == 0 || host[rest - 1] == '.';
}

// The upper-case name wins; an empty value counts as unset, so the lower-case name is tried next.
std::string envAny(const char* upper, const char* lowerName) {
    for (const char* name : {upper, lowerName}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return value;
    }
    return {};
}

}  // namespace

ProxySettings ProxySettings::FromEnvironment() {
    return {envAny("HTTP_PROXY", "http_proxy"), envAny("HTTPS_PROXY", "https_proxy"),
            envAny("NO_PROXY", "no_proxy")};
}

std::string PrintableText(std::string_view text) {
    return ::bridge::core::outsideText(text, 100);
}

// A host holding ':' is IPv6 and gets brackets: "::1" with port 8080 gives "[::1]:8080".
std::string Url::HostPort() const {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

std::pair<Url, Error> ParseWebSocketUrl(std::string_view text) {
    auto [url, err] = parseUrl(text);
    if (err) return {url, err};
    if (url.scheme != "ws" && url.scheme != "wss") {
        return {url, Error("the scheme must be ws or wss")};
    }
    // Refused here, although a proxy address may carry a user part.
    if (url.hasUser) return {url, Error("a user part is not supported")};
    // The whole text is searched, since parseUrl leaves a fragment inside the target.
    if (text.find('#') != std::string_view::npos) {
        return {url, Error("a fragment is not allowed")};
    }
    if (!validTarget(url.target)) return {url, Error("invalid character in the path")};
    return {url, {}};
}

std::pair<Url, Error> ParseProxyUrl(std::string_view text) {
    // A bare "host:port" is taken as an http proxy address.
    const std::string full = text.find("://") == std::string_view::npos
                                 ? "http://" + std::string(text)
                                 : std::string(text);
    auto [url, err] = parseUrl(full);
    if (err) return {url, err};
    if (url.scheme != "http") return {url, Error("only http proxies are supported")};
    return {url, {}};
}

bool NoProxyMatches(std::string_view noProxy, std::string_view host, std::string_view port) {
    // Host and entries are lowercased, so matching ignores case; the host is parsed as an address
    // once for all entries.
    const std::string name = lower(host);
    const auto address = parseAddress(name);
    while (!noProxy.empty()) {
        const auto comma = noProxy.find(',');
        const std::string entry = lower(trim(noProxy.substr(0, comma)));
        // Consumes the list entry by entry; trimmed empty entries, as in "a,,b", are skipped.
        noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
        if (!entry.empty() && entryMatches(entry, name, address, port)) return true;
    }
    return false;
}

std::pair<std::optional<Url>, Error> ProxyFor(const ProxySettings& settings, const Url& target) {
    // wss targets use HTTPS_PROXY, any other scheme HTTP_PROXY.
    const bool secure = target.scheme == "wss";
    const std::string& value = secure ? settings.httpsProxy : settings.httpProxy;
    // Going direct is no error: an unset variable or a NO_PROXY match returns no proxy and no
    // error.
    if (value.empty() || NoProxyMatches(settings.noProxy, target.host, target.port)) {
        return {std::nullopt, {}};
    }
    auto [proxy, err] = ParseProxyUrl(value);
    if (err) {
        // The error names the variable rather than repeating its value, which may carry a user and
        // password.
        return {std::nullopt, Error::Wrap(fmt::format("invalid proxy address in {}",
                                                      secure ? "HTTPS_PROXY" : "HTTP_PROXY"),
                                          err)};
    }
    return {proxy, {}};
}

std::string ConnectRequest(const Url& proxy, std::string_view target) {
    // The same host:port target goes into the request line and the Host header.
    std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", target);
    if (proxy.hasUser) {
        // Basic credentials are the base64 of "user:password", both already percent-decoded by
        // parseUrl.
        request += "Proxy-Authorization: Basic " +
                   ::core::util::Base64Encode(proxy.user + ":" + proxy.password) + "\r\n";
    }
    // The blank line ends the request header; no body follows.
    return request + "\r\n";
}

std::pair<int, std::string> ParseConnectAnswer(std::string_view header) {
    // Only the status line is examined: "HTTP/1.1 200 Connection established" gives 200 and
    // "Connection established".
    const std::string_view line = header.substr(0, header.find("\r\n"));
    // "HTTP/1.x NNN reason"
    if (line.size() < 12 || !line.starts_with("HTTP/1.") ||
        !std::isdigit(static_cast<unsigned char>(line[7])) || line[8] != ' ' ||
        !std::all_of(line.begin() + 9, line.begin() + 12,
                     [](unsigned char c) { return std::isdigit(c); }) ||
        (line.size() > 12 && line[12] != ' ')) {
        // 0 marks a missing or malformed status line.
        return {0, {}};
    }
    const int status = std::stoi(std::string(line.substr(9, 3)));
    // For a line of exactly 12 characters, such as "HTTP/1.1 200", min keeps the start in range
    // and the reason is empty.
    return {status, PrintableText(trim(line.substr(std::min<std::size_t>(line.size(), 13))))};
}

// The write handler holds `socket` by reference, so the caller must keep it alive until `done`
// runs; `done` runs once, from the failed write or from onAnswer.
void AsyncConnectTunnel(asio::ip::tcp::socket& socket, const Url& proxy, std::string target,
                        std::function<void(Error)> done) {
    struct Tunnel {
        std::string request;
        std::string answer;
        std::string proxyName;
        std::string target;
        std::function<void(Error)> done;
    };
    // Shared by both handlers so the request and answer buffers outlive the asynchronous
    // operations using them.
    auto tunnel = std::make_shared<Tunnel>();
    tunnel->request = ConnectRequest(proxy, target);
    tunnel->proxyName = proxy.HostPort();
    tunnel->target = std::move(target);
    tunnel->done = std::move(done);

    // headerSize counts bytes up to and including the blank line, while read_until may have put
    // more into answer.
    auto onAnswer = [tunnel](error_code ec, std::size_t headerSize) {
        if (ec) {
            tunnel->done(Error::Wrap(
                fmt::format("no answer from proxy {} to the CONNECT request", tunnel->proxyName),
                Error::FromCode(ec)));
            return;
        }
        const auto [status, reason] = ParseConnectAnswer(tunnel->answer);
        if (status == 0) {
            tunnel->done(
                Error(fmt::format("proxy {} answered the CONNECT request with no HTTP "
                                  "status line",
                                  tunnel->proxyName)));
        } else if (status / 100 != 2) {
            // Any status outside 200 to 299 refuses the tunnel; the reason was made printable by
            // ParseConnectAnswer.
            tunnel->done(Error(fmt::format("proxy {} refused the tunnel to {}: {} {}",
                                           tunnel->proxyName, tunnel->target, status, reason)));
        } else if (tunnel->answer.size() != headerSize) {
            // A 2xx answer to CONNECT has no body; the server speaks only after the client.
            tunnel->done(Error(
                fmt::format("proxy {} sent data before the tunnel was used", tunnel->proxyName)));
        } else {
            tunnel->done({});
        }
    };
    asio::async_write(
        socket, asio::buffer(tunnel->request),
        [&socket, tunnel, onAnswer](error_code ec, std::size_t) {
            if (ec) {
                tunnel->done(Error::Wrap(
                    fmt::format("cannot send the CONNECT request to proxy {}", tunnel->proxyName),
                    Error::FromCode(ec)));
                return;
            }
            // The buffer is limited to MaxAnswerHeader bytes; a header not ended by then fails the
            // read, which onAnswer reports as no answer.
            asio::async_read_until(socket, asio::dynamic_buffer(tunnel->answer, MaxAnswerHeader),
                                   "\r\n\r\n", onAnswer);
        });
}

}  // namespace bridge::kylto
