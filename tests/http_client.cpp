#include "tests/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <thread>

namespace tests {
namespace {

class Socket {
  public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) close(fd_);
    }
    int fd() const { return fd_; }

  private:
    int fd_;
};

std::optional<HttpAnswer> parse(const std::string& raw) {
    auto headEnd = raw.find("\r\n\r\n");
    if (headEnd == std::string::npos) return std::nullopt;
    HttpAnswer answer;
    std::string head = raw.substr(0, headEnd);
    auto lineEnd = head.find("\r\n");
    std::string statusLine = head.substr(0, lineEnd);
    if (statusLine.size() < 12) return std::nullopt;
    answer.status = std::stoi(statusLine.substr(9, 3));
    std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        auto end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            answer.headers[name] = value;
        }
        pos = end + 2;
    }
    std::string body = raw.substr(headEnd + 4);
    if (answer.headers.count("transfer-encoding")) {
        // Chunked: sizes in hex, each chunk followed by CRLF, a zero chunk at the end.
        std::string joined;
        std::size_t at = 0;
        for (;;) {
            auto sizeEnd = body.find("\r\n", at);
            if (sizeEnd == std::string::npos) return std::nullopt;
            std::size_t size = std::stoul(body.substr(at, sizeEnd - at), nullptr, 16);
            if (size == 0) break;
            joined += body.substr(sizeEnd + 2, size);
            at = sizeEnd + 2 + size + 2;
        }
        body = joined;
    }
    answer.body = body;
    return answer;
}

// A TCP socket in the network namespace `netns` ("": this process's own). A socket stays in
// the namespace it was made in, so only the making thread joins the namespace.
int tcpSocketIn(const std::string& netns) {
    if (netns.empty()) return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int fd = -1;
    std::thread([&] {
        int ns = open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0) return;
        if (setns(ns, CLONE_NEWNET) == 0) fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        close(ns);
    }).join();
    return fd;
}

}  // namespace

std::optional<HttpAnswer> httpRequest(const std::string& host, std::uint16_t port,
                                      const std::string& method, const std::string& target,
                                      const std::string& fromAddress, const std::string& netns,
                                      std::chrono::milliseconds limit) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return std::nullopt;
    Socket sock(tcpSocketIn(netns));
    if (sock.fd() < 0) return std::nullopt;
    if (!fromAddress.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (inet_pton(AF_INET, fromAddress.c_str(), &local.sin_addr) != 1) return std::nullopt;
        if (bind(sock.fd(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            return std::nullopt;
        }
    }
    if (connect(sock.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return std::nullopt;
    }
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: " + host +
                          "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    if (send(sock.fd(), request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        return std::nullopt;
    }
    std::string raw;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd pfd{sock.fd(), POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
        char buf[4096];
        ssize_t n = recv(sock.fd(), buf, sizeof buf, 0);
        if (n < 0) {
            // A reset after a complete answer still leaves the answer.
            break;
        }
        if (n == 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
        // A HEAD answer or one with a length is complete before the close.
        if (auto parsed = parse(raw); parsed && parsed->headers.count("content-length")) {
            auto length = std::stoul(parsed->headers["content-length"]);
            if (method == "HEAD" || parsed->body.size() >= length) return parsed;
        }
    }
    return parse(raw);
}

}  // namespace tests

namespace tests {

std::uint16_t freePort() {
    Socket sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(sock.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
    socklen_t len = sizeof addr;
    getsockname(sock.fd(), reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

}  // namespace tests
