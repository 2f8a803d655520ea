// Asio's handler fences are standalone atomic fences, which ThreadSanitizer does not model; GCC
// warns about each one in a ThreadSanitizer build. Asio synchronises its queues with mutexes.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "bridge/core/http_server_testing.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "bridge/core/config.h"
#include "bridge/core/logs.h"

namespace bridge::core::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

void Gate::open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
}

bool Gate::waitOpen(std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return open_; });
}

void within(std::chrono::seconds limit, const char* what, std::function<void()> f) {
    auto done = std::async(std::launch::async, std::move(f));
    if (done.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "%s did not return within %lld s\n", what,
                     static_cast<long long>(limit.count()));
        std::abort();
    }
    done.get();
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return condition();
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

Client::Client(std::uint16_t port, const char* host, int receiveBuffer, const char* from) {
    const tcp::endpoint server(asio::ip::make_address(host), port);
    socket_.open(server.protocol());
    if (receiveBuffer != 0)
        socket_.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    if (from != nullptr) socket_.bind(tcp::endpoint(asio::ip::make_address(from), 0));
    socket_.connect(server);
}

void Client::send(const std::string& raw) {
    asio::write(socket_, asio::buffer(raw));
}

std::pair<Client::Response, error_code> Client::receive(bool head) {
    http::response_parser<http::string_body> parser;
    parser.skip(head);
    parser.body_limit(1 << 20);
    const error_code ec = run([&](auto done) { http::async_read(socket_, buffer_, parser, done); });
    return {parser.release(), ec};
}

bool Client::closed() {
    char byte;
    std::size_t got = 0;
    const error_code ec = run([&](auto done) {
        socket_.async_read_some(asio::buffer(&byte, 1), [&, done](error_code e, std::size_t n) {
            got = n;
            done(e, n);
        });
    });
    EXPECT_EQ(got, 0u) << "the server sent more";
    return ec == asio::error::eof || ec == asio::error::connection_reset;
}

bool Client::waitReadable() {
    return !run([&](auto done) {
        socket_.async_wait(tcp::socket::wait_read, [done](error_code e) { done(e, 0); });
    });
}

bool Client::closedAfterReading() {
    std::vector<char> chunk(1 << 16);
    for (;;) {
        const error_code ec =
            run([&](auto done) { socket_.async_read_some(asio::buffer(chunk), done); });
        if (ec == asio::error::eof || ec == asio::error::connection_reset) return true;
        if (ec) return false;
    }
}

template <typename Start>
error_code Client::run(Start start) {
    error_code result = asio::error::timed_out;
    ioc_.restart();
    start([&](error_code ec, std::size_t) { result = ec; });
    ioc_.run_for(20s);
    if (!ioc_.stopped()) {
        socket_.close();
        ioc_.run();
        return asio::error::timed_out;
    }
    return result;
}

std::string request(const char* method, const char* target, const char* extra) {
    return std::string(method) + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

}  // namespace bridge::core::testing
