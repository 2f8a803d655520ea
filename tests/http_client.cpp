#include "tests/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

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

// ---- the attacker ---------------------------------------------------------------------------

namespace tests {

const char* attackModeName(AttackMode mode) {
    switch (mode) {
        case AttackMode::Idle:
            return "idle";
        case AttackMode::Slowloris:
            return "slowloris";
        case AttackMode::NeverReading:
            return "never reading";
        case AttackMode::BackToBack:
            return "valid GETs back to back";
        case AttackMode::SendReset:
            return "connect, send, reset";
        case AttackMode::ConnectClose:
            return "connect, close";
        case AttackMode::HalfRequest:
            return "half request";
    }
    return "?";
}

namespace {

using AttackClock = std::chrono::steady_clock;

constexpr std::string_view kStatusRequest = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
constexpr std::string_view kHalfRequest = "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n";

// One attacking connection.
struct Slot {
    in_addr_t from = 0;
    int fd = -1;
    bool connecting = false;
    std::string received;                // BackToBack: the answer so far
    AttackClock::time_point nextByte{};  // Slowloris
};

void closeSlot(Slot& slot, bool reset) {
    if (slot.fd < 0) return;
    if (reset) {
        const linger hard{1, 0};
        setsockopt(slot.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    close(slot.fd);
    slot.fd = -1;
    slot.connecting = false;
    slot.received.clear();
}

void sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Whether `received` holds a whole answer with a Content-Length; drops it when so.
bool takeAnswer(std::string& received) {
    const auto headEnd = received.find("\r\n\r\n");
    if (headEnd == std::string::npos) return false;
    const auto at = received.find("Content-Length: ");
    if (at == std::string::npos || at > headEnd) return false;
    const std::size_t length = std::stoul(received.substr(at + 16));
    if (received.size() < headEnd + 4 + length) return false;
    received.erase(0, headEnd + 4 + length);
    return true;
}

}  // namespace

struct HttpAttack::State {
    std::uint16_t port;
    AttackMode mode;
    std::atomic<bool> running{true};
    std::atomic<std::uint64_t> connects{0};
    std::vector<std::thread> threads;

    // The connection has just been made.
    void connected(Slot& slot) {
        connects.fetch_add(1, std::memory_order_relaxed);
        switch (mode) {
            case AttackMode::Idle:
                break;
            case AttackMode::Slowloris:
                sendAll(slot.fd, "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-a: ");
                slot.nextByte = AttackClock::now() + std::chrono::milliseconds(500);
                break;
            case AttackMode::NeverReading: {
                std::string many;
                for (int i = 0; i < 256; ++i) many += kStatusRequest;
                sendAll(slot.fd, many);
                break;
            }
            case AttackMode::BackToBack:
                sendAll(slot.fd, kStatusRequest);
                break;
            case AttackMode::SendReset:
                sendAll(slot.fd, kStatusRequest);
                closeSlot(slot, true);
                break;
            case AttackMode::ConnectClose:
                closeSlot(slot, false);
                break;
            case AttackMode::HalfRequest:
                sendAll(slot.fd, kHalfRequest);
                break;
        }
    }

    void open(Slot& slot) {
        slot.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (slot.fd < 0) return;
        if (mode == AttackMode::NeverReading) {
            const int small = 4096;
            setsockopt(slot.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        const int reuse = 1;
        setsockopt(slot.fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = slot.from;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(slot.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            return closeSlot(slot, false);
        }
        if (connect(slot.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
            return connected(slot);
        }
        if (errno == EINPROGRESS) {
            slot.connecting = true;
        } else {
            closeSlot(slot, false);
        }
    }

    // Reads what the server sent; false when it has closed the connection.
    bool drain(Slot& slot) {
        char buf[4096];
        for (;;) {
            const ssize_t n = recv(slot.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0) return false;
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
            if (mode == AttackMode::BackToBack) {
                slot.received.append(buf, static_cast<std::size_t>(n));
                while (takeAnswer(slot.received)) sendAll(slot.fd, kStatusRequest);
            }
        }
    }

    void run(std::vector<Slot> slots) {
        std::vector<pollfd> polled(slots.size());
        while (running.load(std::memory_order_relaxed)) {
            const auto now = AttackClock::now();
            for (std::size_t i = 0; i < slots.size(); ++i) {
                Slot& slot = slots[i];
                if (slot.fd < 0) open(slot);
                if (slot.fd >= 0 && !slot.connecting && mode == AttackMode::Slowloris &&
                    now >= slot.nextByte) {
                    sendAll(slot.fd, "a");
                    slot.nextByte = now + std::chrono::milliseconds(500);
                }
                short events = POLLIN;
                if (slot.connecting) events = POLLOUT;
                // Never reading: the server's close still shows, as an error or a hang-up.
                if (mode == AttackMode::NeverReading && !slot.connecting) events = POLLRDHUP;
                polled[i] = {slot.fd, events, 0};
            }
            if (poll(polled.data(), polled.size(), 10) < 0 && errno != EINTR) break;
            for (std::size_t i = 0; i < slots.size(); ++i) {
                Slot& slot = slots[i];
                if (slot.fd < 0 || polled[i].revents == 0) continue;
                if (slot.connecting) {
                    int error = 0;
                    socklen_t length = sizeof error;
                    getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &error, &length);
                    slot.connecting = false;
                    if (error != 0) {
                        closeSlot(slot, false);
                    } else {
                        connected(slot);
                    }
                    continue;
                }
                if ((polled[i].revents & (POLLERR | POLLHUP)) != 0 || !drain(slot)) {
                    closeSlot(slot, false);
                }
            }
        }
        for (Slot& slot : slots) closeSlot(slot, false);
    }
};

HttpAttack::HttpAttack(std::uint16_t port, AttackMode mode, int connections, int addresses)
    : state_(std::make_unique<State>()) {
    state_->port = port;
    state_->mode = mode;
    constexpr int kThreads = 4;
    std::vector<std::vector<Slot>> shares(kThreads);
    for (int i = 0; i < connections; ++i) {
        Slot slot;
        slot.from = htonl(INADDR_LOOPBACK + 1 + static_cast<in_addr_t>(i % std::max(addresses, 1)));
        shares[static_cast<std::size_t>(i % kThreads)].push_back(slot);
    }
    for (auto& share : shares) {
        state_->threads.emplace_back([state = state_.get(), share = std::move(share)]() mutable {
            state->run(std::move(share));
        });
    }
}

HttpAttack::~HttpAttack() {
    state_->running = false;
    for (auto& thread : state_->threads) thread.join();
}

std::uint64_t HttpAttack::connects() const {
    return state_->connects.load();
}

}  // namespace tests
