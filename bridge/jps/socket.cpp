#include "bridge/jps/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "bridge/core/connector.h"

namespace bridge::jps {

namespace {

Error systemError(int code) {
    return Error::FromCode(std::error_code(code, std::system_category()));
}

// The host and port of a "host:port" text; the host may stand in brackets.
bool splitHostPort(const std::string& text, std::string& host, std::string& port, Error& err) {
    std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        err = Error("missing port in address");
        return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        err = Error("too many colons in address");
        return false;
    }
    return true;
}

// Resolves a "host:port" text to one UDP address. An empty host is the wildcard address of
// `wildcardFamily`; any other host must be an IP literal, read as the configuration's check
// reads it: no name is ever looked up, and an IPv4 address is four decimal parts without
// leading zeros (the older forms, such as "127.0.0.010" for 127.0.0.8 or "127.1", are refused
// rather than read as another address than the one configured).
Error resolve(const std::string& text, int wildcardFamily, sockaddr_storage& out, socklen_t& len) {
    std::string host, port;
    Error err;
    if (!splitHostPort(text, host, port, err)) return err;
    in_addr ipv4{};
    if (!host.empty() && host.find(':') == std::string::npos &&
        ::inet_pton(AF_INET, host.c_str(), &ipv4) != 1) {
        return Error("not an IP address");
    }
    addrinfo hints{};
    hints.ai_family = host.empty() ? wildcardFamily : AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV | (host.empty() ? AI_PASSIVE : AI_NUMERICHOST);
    addrinfo* found = nullptr;
    int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        return rc == EAI_SYSTEM ? systemError(errno) : Error(gai_strerror(rc));
    }
    std::memcpy(&out, found->ai_addr, found->ai_addrlen);
    len = found->ai_addrlen;
    freeaddrinfo(found);
    return Error();
}

std::string addressText(const sockaddr_storage& addr) {
    char host[INET6_ADDRSTRLEN] = "";
    std::uint16_t port = 0;
    if (addr.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
        inet_ntop(AF_INET6, &a.sin6_addr, host, sizeof host);
        port = ntohs(a.sin6_port);
    } else if (addr.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
        inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
        port = ntohs(a.sin_port);
    }
    return JoinHostPort(host, port);
}

std::string socketAddress(int fd, bool peer) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                  : getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return rc == 0 ? addressText(addr) : std::string();
}

}  // namespace

Error ClosedError() {
    return Error::Wrap("use of closed network connection",
                       Error::FromCode(std::make_error_code(std::errc::bad_file_descriptor)));
}

bool IsClosedError(const Error& err) {
    return err.Is(std::make_error_code(std::errc::bad_file_descriptor));
}

std::string JoinHostPort(std::string_view host, std::uint16_t port) {
    if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

DialResult DialUdp(const std::string& local, const std::string& remote) {
    sockaddr_storage remoteAddr{}, localAddr{};
    socklen_t remoteLen = 0, localLen = 0;
    if (Error err = resolve(remote, AF_UNSPEC, remoteAddr, remoteLen)) {
        return {nullptr, core::ResolveRemoteFailed,
                Error::Wrap(fmt::format("Failed to resolve {}", remote), err)};
    }
    // Each text resolves on its own: a local address of another family than the remote one
    // fails at the bind. An empty local host is the wildcard of the remote one's family.
    if (Error err = resolve(local, remoteAddr.ss_family, localAddr, localLen)) {
        return {nullptr, core::ResolveLocalFailed,
                Error::Wrap(fmt::format("Failed to resolve {}", local), err)};
    }
    int fd = ::socket(remoteAddr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {nullptr, core::ConnectFailed, Error::Wrap("Failed to connect", systemError(errno))};
    if (::bind(fd, reinterpret_cast<sockaddr*>(&localAddr), localLen) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remoteAddr), remoteLen) != 0) {
        Error err = systemError(errno);
        ::close(fd);
        return {nullptr, core::ConnectFailed, Error::Wrap("Failed to connect", err)};
    }
    // Without its wake-up descriptor a waiting Read could not be ended by Close.
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        Error err = systemError(errno);
        ::close(fd);
        return {nullptr, core::ConnectFailed, Error::Wrap("Failed to connect", err)};
    }
    return {std::make_unique<UdpSocket>(fd, wake), 0, Error()};
}

UdpSocket::UdpSocket(int fd, int wake, std::chrono::milliseconds writeTimeout)
    : fd_(fd),
      wake_(wake),
      local_(socketAddress(fd, false)),
      remote_(socketAddress(fd, true)),
      writeTimeout_(writeTimeout) {}

UdpSocket::~UdpSocket() {
    if (!closed_) ::close(fd_);
    ::close(wake_);
}

bool UdpSocket::enter() {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    ++active_;
    return true;
}

void UdpSocket::leave() {
    std::lock_guard lock(mutex_);
    if (--active_ == 0) idle_.notify_all();
}

struct UdpSocket::Entered {
    UdpSocket* socket;
    ~Entered() { socket->leave(); }
};

std::pair<std::size_t, Error> UdpSocket::Read(std::span<std::uint8_t> buf,
                                              std::chrono::nanoseconds timeout) {
    const std::string op = fmt::format("read udp {}->{}", local_, remote_);
    if (!enter()) return {0, Error::Wrap(op, ClosedError())};
    Entered entered{this};

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return {0,
                    Error::Wrap(op, Error::FromCode(std::make_error_code(std::errc::timed_out)))};
        }
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        int ready = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return {0, Error::Wrap(op, systemError(errno))};
        }
        if (fds[1].revents != 0) return {0, Error::Wrap(op, ClosedError())};
        if (ready == 0 || fds[0].revents == 0) continue;

        iovec iov{buf.data(), buf.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // MSG_TRUNC: the length of the whole datagram, so a longer one is seen as such.
        ssize_t n = ::recvmsg(fd_, &msg, MSG_TRUNC | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return {0, Error::Wrap(op, systemError(errno))};
        }
        if ((msg.msg_flags & MSG_TRUNC) != 0) {
            return {0, Error::Wrap(op, Error(fmt::format(
                                           "datagram of {} bytes is longer than the buffer of {} "
                                           "bytes",
                                           n, buf.size())))};
        }
        return {static_cast<std::size_t>(n), Error()};
    }
}

Error UdpSocket::Write(std::span<const std::uint8_t> datagram) {
    const auto op = [&] { return fmt::format("write udp {}->{}", local_, remote_); };
    if (!enter()) return Error::Wrap(op(), ClosedError());
    Entered entered{this};

    // Never blocking in send: a full send buffer is waited on here, for a bounded time and
    // together with Close's wake-up.
    const auto deadline = std::chrono::steady_clock::now() + writeTimeout_;
    for (;;) {
        ssize_t n = ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return Error();
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::Wrap(op(), systemError(errno));
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return Error::Wrap(op(), Error::FromCode(std::make_error_code(std::errc::timed_out)));
        }
        pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30))) < 0 &&
            errno != EINTR) {
            return Error::Wrap(op(), systemError(errno));
        }
        if (fds[1].revents != 0) return Error::Wrap(op(), ClosedError());
    }
}

Error UdpSocket::Close() {
    {
        std::unique_lock lock(mutex_);
        if (closed_) return ClosedError();
        closed_ = true;
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
        // The descriptor stays open until no operation uses it, so its number cannot be
        // reused under a waiting Read.
        idle_.wait(lock, [&] { return active_ == 0; });
    }
    if (::close(fd_) != 0 && errno != EINTR) return systemError(errno);
    return Error();
}

}  // namespace bridge::jps
