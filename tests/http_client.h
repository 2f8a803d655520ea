// A minimal blocking HTTP/1.1 client for integration tests: one request per connection
// ("Connection: close"), optionally from a chosen local address, with a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tests {

struct HttpAnswer {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// Sends `method target` to host:port and reads the whole answer. Nothing when the
// connection fails or the answer does not come within `limit` (by default 40 s: a restart is
// answered once the links have stopped, up to 11 s for a link of two JPS connectors, each waiting
// for a receive probe under way, and 28 s for a link of a JPS and a Channel API connector, where a
// stream start may hold the JPS connector's incoming message and a write may wait its bound). The request comes from
// `fromAddress` when given, and from inside the network namespace `netns` when given.
std::optional<HttpAnswer> httpRequest(const std::string& host, std::uint16_t port,
                                      const std::string& method, const std::string& target,
                                      const std::string& fromAddress = "",
                                      const std::string& netns = "",
                                      std::chrono::milliseconds limit = std::chrono::seconds(40));

}  // namespace tests

namespace tests {
// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t freePort();
}  // namespace tests

namespace tests {

// The ways an attacker holds or churns the status server's connections.
enum class AttackMode {
    Idle,          // connects and sends nothing
    Slowloris,     // a request whose header never ends, a byte every 500 ms
    NeverReading,  // 256 status requests at once, answers never read
    BackToBack,    // status requests on a kept-alive connection, each as its answer is read
    SendReset,     // connects, sends a status request and resets the connection at once
    ConnectClose,  // connects and closes at once
    HalfRequest,   // half a request, then nothing
};

const char* attackModeName(AttackMode mode);

// `connections` connections to 127.0.0.1:port, each made again as soon as it ends (or, for the
// modes that end their own, as soon as it is made), the i-th from 127.0.0.(2 + i % addresses).
// Runs on its own threads until destroyed.
class HttpAttack {
  public:
    HttpAttack(std::uint16_t port, AttackMode mode, int connections, int addresses);
    ~HttpAttack();
    HttpAttack(const HttpAttack&) = delete;
    HttpAttack& operator=(const HttpAttack&) = delete;

    // The connections made so far.
    std::uint64_t connects() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tests
