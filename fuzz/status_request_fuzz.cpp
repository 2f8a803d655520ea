// Fuzzes the status server's request handling: the raw bytes of one request are parsed as the
// HTTP layer parses them, turned into a request from a loopback or a remote peer, and
// dispatched through the routes. A restart only reaches a stand-in bridge.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "bridge/core/config.h"
#include "bridge/core/rest_server.h"

namespace {

namespace http = boost::beast::http;
using bridge::core::BridgeStatus;
using bridge::core::RestServer;

class StandInBridge : public RestServer::Bridge {
  public:
    BridgeStatus Status() override { return {}; }
    void Stop() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static bridge::core::RestServerConfig config;
    static RestServer server(std::make_unique<StandInBridge>(), config);

    // The first byte picks the peer; the rest is the request.
    const bool remote = data[0] & 1;
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024);
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(data + 1, size - 1), ec);
    if (ec || !parser.is_header_done()) return 0;
    const auto& req = parser.get();

    std::string host;
    if (auto it = req.find(http::field::host); it != req.end()) host = std::string(it->value());
    auto request = bridge::core::httpRequest(std::string(req.method_string()), req.target(),
                                             remote ? "198.51.100.2:4000" : "127.0.0.1:4000",
                                             host);
    if (!request) return 0;
    bridge::core::HttpResponse response;
    server.ServeHTTP(response, *request);
    return 0;
}
