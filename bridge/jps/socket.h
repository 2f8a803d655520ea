// Socket: the one datagram socket of a JPS connection, bound to the configured local address and
// connected to the unit, so that it sends only to the unit and receives only the unit's datagrams.
//
// The connector reaches the network only through this interface and a Dialer, so tests can put a
// socket of their own in its place. UdpSocket is the real one.
//
// Read waits at most its time-out for one datagram. Write waits at most UdpWriteTimeout for room
// in the socket's send buffer (a stalled network interface fills it); a datagram that finds none
// in that time is a failed write. A datagram longer than the buffer is a failed
// read (the platform would cut it silently). Close ends the socket for every path of the
// connection at once: a Read waiting on another thread wakes and fails. Closing a closed socket
// returns an error that IsClosedError recognises; any other close error is a real failure.
//
// Thread-safety: one thread may read while another writes or closes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/util/error.h"

namespace bridge::jps {

using ::core::util::Error;

class Socket {
  public:
    virtual ~Socket() = default;

    // Reads one datagram into `buf`, waiting at most `timeout`; its length, or an error.
    virtual std::pair<std::size_t, Error> Read(std::span<std::uint8_t> buf,
                                               std::chrono::nanoseconds timeout) = 0;
    // Sends `datagram` as one datagram.
    virtual Error Write(std::span<const std::uint8_t> datagram) = 0;
    // Closes the socket and wakes a waiting Read. Closing again gives a closed error.
    virtual Error Close() = 0;

    // The addresses in host:port form (brackets around an IPv6 host).
    virtual std::string LocalAddress() const = 0;
    virtual std::string RemoteAddress() const = 0;
};

// The longest a datagram waits for room in the send buffer.
inline constexpr std::chrono::milliseconds UdpWriteTimeout{1000};

// The error of an operation on a closed socket.
Error ClosedError();
// Whether `err`, or an error it wraps, tells that the socket was closed already.
bool IsClosedError(const Error& err);

// "host:port", with brackets around a host that holds a colon (an IPv6 literal). An empty host
// gives ":port".
std::string JoinHostPort(std::string_view host, std::uint16_t port);

// The outcome of opening a connection's socket: the socket, or the code and the error of the
// failure (ResolveRemoteFailed, ResolveLocalFailed or ConnectFailed).
struct DialResult {
    std::unique_ptr<Socket> socket;
    std::int32_t code = 0;
    Error err;
};

// Opens a socket from the local to the remote address text ("host:port").
using Dialer = std::function<DialResult(const std::string& local, const std::string& remote)>;

// Resolves both address texts (an empty local host binds to any address) and opens a UDP
// socket bound to the local address and connected to the remote one. Sends nothing. Hosts are IP
// literals only, never looked up by name; an IPv4 host is four decimal parts without leading
// zeros.
DialResult DialUdp(const std::string& local, const std::string& remote);

// A connected UDP socket. Made by DialUdp.
class UdpSocket final : public Socket {
  public:
    // Takes over the connected socket `fd` and the eventfd `wake`.
    UdpSocket(int fd, int wake, std::chrono::milliseconds writeTimeout = UdpWriteTimeout);
    ~UdpSocket() override;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    std::pair<std::size_t, Error> Read(std::span<std::uint8_t> buf,
                                       std::chrono::nanoseconds timeout) override;
    Error Write(std::span<const std::uint8_t> datagram) override;
    Error Close() override;
    std::string LocalAddress() const override { return local_; }
    std::string RemoteAddress() const override { return remote_; }

  private:
    // Counts an operation in; false when the socket is closed.
    bool enter();
    void leave();
    // An entered operation, left when it ends.
    struct Entered;

    const int fd_;    // the socket; closed by Close once no operation uses it
    const int wake_;  // an eventfd that Close signals, so a waiting Read wakes
    const std::string local_;
    const std::string remote_;
    const std::chrono::milliseconds writeTimeout_;

    std::mutex mutex_;
    std::condition_variable idle_;
    bool closed_ = false;  // guarded by mutex_
    int active_ = 0;       // operations using fd_; guarded by mutex_
};

}  // namespace bridge::jps
