// Test support for the status server's tests: a gate that a test opens, a guard against
// hanging, a blocking HTTP client whose every wait is bounded. The log is captured with
// LogCapture of logs_testing.h.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "bridge/core/logs_testing.h"

namespace bridge::core::testing {

// A door that a test opens once; threads waiting at it pass from then on.
class Gate {
  public:
    void open();
    bool waitOpen(std::chrono::seconds limit);

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Runs `f` and fails the whole test program when it has not returned within `limit`: a guard
// against hanging, not a measurement.
void within(std::chrono::seconds limit, const char* what, std::function<void()> f);

// Polls `condition` every 10 ms until it holds or `limit` passes; returns its last answer.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// A blocking HTTP client whose every wait is bounded (20 s).
class Client {
  public:
    using Response = boost::beast::http::response<boost::beast::http::string_body>;

    // `receiveBuffer`, when not 0, is the socket's receive buffer size, set before connecting;
    // `from`, when given, the local address the connection comes from.
    explicit Client(std::uint16_t port, const char* host = "127.0.0.1", int receiveBuffer = 0,
                    const char* from = nullptr);

    void send(const std::string& raw);
    // The next answer; `head` for the answer to a HEAD request.
    std::pair<Response, boost::system::error_code> receive(bool head = false);
    // Whether the server closes the connection (within the wait's bound) without sending more.
    bool closed();
    // Waits (within the wait's bound) until the server has sent something, and takes none of it.
    bool waitReadable();
    // Reads whatever the server sends until it closes the connection (within the wait's bound).
    bool closedAfterReading();

  private:
    template <typename Start>
    boost::system::error_code run(Start start);

    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::socket socket_{ioc_};
    boost::beast::flat_buffer buffer_;
};

// "METHOD target HTTP/1.1" with a Host header of 127.0.0.1 and the `extra` header lines.
std::string request(const char* method, const char* target, const char* extra = "");

}  // namespace bridge::core::testing
