#include "bridge/core/rest_server.h"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/json.hpp>
#include <cctype>
#include <climits>
#include <exception>
#include <optional>

namespace bridge::core {

namespace asio = boost::asio;
namespace json = boost::json;
using ::core::util::Error;

namespace {

constexpr std::string_view notSupported = R"({"error":"Not supported"})";
constexpr std::string_view internalError = R"({"error":"Internal error"})";
constexpr std::string_view notAllowed = R"({"error":"Not allowed for remote request"})";
constexpr std::string_view restartDone = R"({"status":"ok"})";
constexpr std::string_view hiddenPath = "Hidden for remote request";
constexpr std::string_view pageFolder = "rest_server_status";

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

// `text` with the characters that can form HTML markup written as character references.
std::string escapeHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool isIpAddress(const std::string& text) {
    boost::system::error_code ec;
    asio::ip::make_address(text, ec);
    return !ec;
}

// Whether a Host header names this machine by a name that no other site can take over: an IP
// address, "localhost" or the machine's own name. A page from any other name that resolves to
// a loopback address (DNS rebinding) must not pass for a local peer.
bool hostNamesThisMachine(std::string_view host) {
    std::string name;
    if (host.starts_with('[')) {  // "[v6]" or "[v6]:port"
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) return false;
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return false;
        return isIpAddress(std::string(host.substr(1, close - 1)));
    }
    name = std::string(host.substr(0, host.rfind(':')));
    if (isIpAddress(name) || equalsIgnoringCase(name, "localhost")) return true;
    char own[HOST_NAME_MAX + 1] = {};
    return ::gethostname(own, sizeof own - 1) == 0 && own[0] != '\0' &&
           equalsIgnoringCase(name, own);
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

// The program's stand-in for the bridge service.
class ServiceBridge final : public RestServer::Bridge {
  public:
    explicit ServiceBridge(BridgeService& service) : service_(service) {}
    BridgeStatus Status() override { return service_.Status(); }
    void Stop() override { service_.Stop(Error()); }

  private:
    BridgeService& service_;
};

}  // namespace

std::string encodeBridgeStatus(const BridgeStatus& status) {
    json::array links;
    for (const LinkStatus& l : status.Links) links.push_back(linkObject(l));
    json::object o;
    o["log_file"] = status.LogFilePath;
    o["config_file"] = status.ConfigFilePath;
    o["links"] = std::move(links);
    return json::serialize(o);
}

RestServer::RestServer(std::unique_ptr<Bridge> service, const RestServerConfig& conf,
                       HttpServerSeams seams)
    : service_(std::move(service)),
      handlers_{
          {"/status", "GET", [this](HttpResponse& w, const HttpRequest& r) { Status(w, r); }},
          {"/restart", "PUT", [this](HttpResponse& w, const HttpRequest& r) { Restart(w, r); }},
      },
      conf_(conf),
      http_(
          conf_.ListenAddress, [this](HttpResponse& w, const HttpRequest& r) { ServeHTTP(w, r); },
          NewLogger("REST"), std::move(seams)) {}

void RestServer::Start() {
    http_.Start();
}

void RestServer::Serve() {
    http_.Serve();
}

void RestServer::Stop() {
    http_.Stop();
}

void RestServer::ServeHTTP(HttpResponse& w, const HttpRequest& r) {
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

bool RestServer::HandleStaticContent(HttpResponse& w, const HttpRequest& r) {
    const std::string path = r.Path == "/" ? "/index.htm" : r.Path;
    const char* type = staticContentType(path);
    if (type == nullptr) return false;
    w.SetHeader("Content-Type", type);
    const std::string name = std::string(pageFolder) + path;
    if (std::optional<std::string_view> data = findStatusPageFile(name)) {
        w.Status = 200;
        w.ImageBody = *data;
    } else {
        // The name comes from the request: in an HTML answer it must not form markup.
        const std::string text = "open " + name + ": file does not exist";
        w.Status = 404;
        w.Body = std::string_view(type) == "text/html" ? escapeHtml(text) : text;
    }
    return true;
}

bool RestServer::IsLocalHostRequest(const HttpRequest& r) {
    const std::optional<HostPort> hostPort = splitHostPort(r.RemoteAddr);
    // A zone ("fe80::1%eth0") makes no plain IP address.
    if (!hostPort || hostPort->host.find('%') != std::string::npos) return false;
    boost::system::error_code ec;
    const asio::ip::address address = asio::ip::make_address(hostPort->host, ec);
    if (ec) return false;
    bool loopback = false;
    if (address.is_v4()) {
        loopback = address.to_v4().to_bytes()[0] == 127;
    } else if (const asio::ip::address_v6 v6 = address.to_v6(); v6.is_v4_mapped()) {
        loopback = asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes()[0] == 127;
    } else {
        loopback = v6.is_loopback();
    }
    // A request without a Host header (HTTP/1.0) names nothing that could have been rebound.
    return loopback && (r.Host.empty() || hostNamesThisMachine(r.Host));
}

void RestServer::Status(HttpResponse& w, const HttpRequest& r) {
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

void RestServer::Restart(HttpResponse& w, const HttpRequest& r) {
    w.Status = 200;
    if (!IsLocalHostRequest(r)) {
        w.Body = notAllowed;
        return;
    }
    w.SetHeader("Content-Length", std::to_string(restartDone.size()));
    w.Body = restartDone;
    // The restart under way is the one asked for: a second wait for its stop would only hold a
    // place and a thread, and many of them would lock every client out until the stop is done.
    if (restarting_.exchange(true)) return;
    service_->Stop();
    // Once the answer is out: this request is still in progress, so the shutdown waits out its
    // grace period and then closes every connection, this one among them.
    w.AfterWrite = [this] { Stop(); };
}

std::unique_ptr<RestServer> NewRestServer(BridgeService& service, const RestServerConfig& conf) {
    return std::make_unique<RestServer>(std::make_unique<ServiceBridge>(service), conf);
}

}  // namespace bridge::core
