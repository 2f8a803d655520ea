/*
 * Simulates a unit on one UDP socket. Start resolves the peer, binds the socket, and starts a
 * receive thread and a keepalive thread. Messages go out from a sender thread via StartMessage, or
 * on the caller's thread via SendMessage. sendMutex_ guards the descriptor, the shared number_ and
 * the silent_, sending_ and closing_ flags, and sendCv_ cuts paced waits short on closing. The
 * receive thread appends to received_ under receivedMutex_ and signals receivedCv_ for WaitFor;
 * controlMutex_ keeps GoAway and ComeBack from overlapping.
 */
#include "tools/jps_sim/unit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace jps_sim {

using core::util::Error;
using namespace std::chrono_literals;

namespace {

constexpr auto kPacketPeriod = 100ms;

// Reads errno, so it is built straight after the failing call; Open builds it before close for
// that reason.
Error SystemError(const std::string& what) {
    return Error::Wrap(what, Error::FromCode(std::error_code(errno, std::generic_category())));
}

// An IPv4 or IPv6 literal and a port as a socket address.
bool ToAddress(const std::string& ip, std::uint16_t port, sockaddr_storage& out, socklen_t& len) {
    out = {};
    // Any colon marks an IPv6 literal. inet_pton rejects host names, and out is zeroed first so
    // that unused fields are zero.
    if (ip.find(':') == std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in*>(&out);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        len = sizeof(sockaddr_in);
        return inet_pton(AF_INET, ip.c_str(), &a->sin_addr) == 1;
    }
    auto* a = reinterpret_cast<sockaddr_in6*>(&out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
    return inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr) == 1;
}

// A port of socket `type` on `ip` that was free a moment ago.
std::uint16_t freePort(int type, const std::string& ip) {
    sockaddr_storage address;
    socklen_t len;
    // Binding port 0 lets the kernel choose a port. The socket is closed at once, so the port may
    // be taken again before use, and 0 means failure.
    if (!ToAddress(ip, 0, address, len)) return 0;
    int fd = socket(address.ss_family, type | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), len) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) == 0) {
        port = ntohs(address.ss_family == AF_INET
                         ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                         : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    }
    if (fd >= 0) close(fd);
    return port;
}

}  // namespace

std::uint16_t FreeUdpPort(const std::string& ip) {
    return freePort(SOCK_DGRAM, ip);
}

std::uint16_t FreeTcpPort(const std::string& ip) {
    return freePort(SOCK_STREAM, ip);
}

Unit::Unit(UnitOptions options) : options_(std::move(options)) {}

Error Unit::Start(UnitOptions options, std::unique_ptr<Unit>& unit) {
    // Kept local until every step succeeds; on an error it is destroyed here and unit is left
    // untouched.
    std::unique_ptr<Unit> u(new Unit(std::move(options)));
    if (!ToAddress(u->options_.peerIp, u->options_.peerPort, u->peer_, u->peerLen_)) {
        return Error(fmt::format("not an IP address: '{}'", u->options_.peerIp));
    }
    if (Error e = u->Open()) return e;
    u->StartReceiving();
    u->keepalive_ =
        std::jthread([raw = u.get()](std::stop_token stop) { raw->KeepaliveLoop(stop); });
    unit = std::move(u);
    return {};
}

// closing_ is set under sendMutex_ and broadcast so that a paced message and the keepalive wait
// both return. The threads are joined before GoAway closes the socket they send on.
Unit::~Unit() {
    {
        std::lock_guard lock(sendMutex_);
        closing_ = true;
    }
    sendCv_.notify_all();
    {
        std::lock_guard lock(senderMutex_);
        if (sender_.joinable()) sender_.join();
    }
    if (keepalive_.joinable()) keepalive_.join();
    GoAway();
}

Error Unit::Open() {
    sockaddr_storage local;
    socklen_t len;
    // port_ keeps the port of the first bind, so ComeBack reopens the same port.
    std::uint16_t port = port_ != 0 ? port_ : options_.port;
    if (!ToAddress(options_.bindIp, port, local, len)) {
        return Error(fmt::format("not an IP address: '{}'", options_.bindIp));
    }
    int fd = socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return SystemError("socket");
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), len) != 0) {
        Error e = SystemError(fmt::format("cannot bind {} port {}", options_.bindIp, port));
        close(fd);
        return e;
    }
    if (port_ == 0) {
        sockaddr_storage bound{};
        socklen_t boundLen = sizeof bound;
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen);
        port_ =
            ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                             : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    }
    std::lock_guard lock(sendMutex_);
    fd_ = fd;
    return {};
}

void Unit::StartReceiving() {
    if (pipe2(wakeFds_, O_CLOEXEC) != 0) wakeFds_[0] = wakeFds_[1] = -1;
    int fd;
    {
        std::lock_guard lock(sendMutex_);
        fd = fd_;
    }
    receiver_ = std::thread([this, fd, wake = wakeFds_[0]] { ReceiveLoop(fd, wake); });
}

void Unit::StopReceiving() {
    if (!receiver_.joinable()) return;
    char byte = 0;
    (void)!write(wakeFds_[1], &byte, 1);
    receiver_.join();
    close(wakeFds_[0]);
    close(wakeFds_[1]);
    wakeFds_[0] = wakeFds_[1] = -1;
}

void Unit::ReceiveLoop(int fd, int wakeFd) {
    // Larger than any datagram the bridge should send, so an oversized one is seen whole.
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0) {
            // ECONNREFUSED can come back after an earlier send to a port with no listener; it is
            // skipped so that receiving goes on.
            if (errno == EINTR || errno == EAGAIN || errno == ECONNREFUSED) continue;
            return;
        }
        Datagram d{Clock::now(), Classify({buffer.data(), std::size_t(n)}),
                   Bytes(buffer.begin(), buffer.begin() + n)};
        {
            std::lock_guard lock(receivedMutex_);
            received_.push_back(d);
        }
        receivedCv_.notify_all();
        // Runs on this thread after the lock is released, so Received and WaitFor are not held up
        // by the callback.
        if (options_.onDatagram) options_.onDatagram(d);
    }
}

void Unit::KeepaliveLoop(std::stop_token stop) {
    // next advances by whole periods, so a keepalive skipped while silent or sending does not
    // shift later ones. wait_until releases sendMutex_ while it waits.
    auto next = Clock::now() + options_.keepalive;
    std::unique_lock lock(sendMutex_);
    while (!stop.stop_requested()) {
        if (sendCv_.wait_until(lock, next, [&] { return closing_; })) return;
        if (!silent_ && !sending_) SendLocked(HeaderOnlyDatagram(number_++));
        next += options_.keepalive;
    }
}

void Unit::SendLocked(const Bytes& bytes) {
    if (fd_ < 0) return;
    // A refused or failed send is the peer's business: a unit just goes on.
    (void)sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&peer_),
                 peerLen_);
}

void Unit::SendMessage(std::span<const std::int16_t> samples, bool withEnd) {
    std::unique_lock lock(sendMutex_);
    if (closing_) return;
    sending_ = true;
    auto start = Clock::now();
    // Rounds up: three datagrams' worth of samples plus one gives a count of 4. Iterations k =
    // 0..4 then send four audio datagrams, the last padded with zeros, and the end packet at start
    // + 400 ms.
    std::size_t count = (samples.size() + kSamplesPerDatagram - 1) / kSamplesPerDatagram;
    for (std::size_t k = 0; k <= count; ++k) {
        // Deadlines count from the fixed start, so a late wake does not push back later datagrams.
        // The wait releases the lock between datagrams.
        if (sendCv_.wait_until(lock, start + k * kPacketPeriod, [&] { return closing_; })) break;
        if (k == count) {
            if (withEnd) SendLocked(HeaderOnlyDatagram(number_++));
            break;
        }
        Samples chunk(kSamplesPerDatagram, 0);
        auto from = samples.subspan(k * kSamplesPerDatagram);
        std::copy_n(from.begin(), std::min(from.size(), kSamplesPerDatagram), chunk.begin());
        SendLocked(AudioDatagram(number_++, chunk));
    }
    sending_ = false;
}

void Unit::StartMessage(Samples samples, bool withEnd) {
    std::lock_guard lock(senderMutex_);
    // Waits for the previous message, so a call made while one is going out blocks the caller
    // until it ends.
    if (sender_.joinable()) sender_.join();
    sender_ = std::jthread([this, s = std::move(samples), withEnd] { SendMessage(s, withEnd); });
}

void Unit::WaitMessageSent() {
    std::lock_guard lock(senderMutex_);
    if (sender_.joinable()) sender_.join();
}

bool Unit::Sending() const {
    std::lock_guard lock(sendMutex_);
    return sending_;
}

void Unit::SendRaw(const Bytes& bytes) {
    std::lock_guard lock(sendMutex_);
    SendLocked(bytes);
}

void Unit::SetSilent(bool silent) {
    std::lock_guard lock(sendMutex_);
    silent_ = silent;
}

void Unit::GoAway() {
    std::lock_guard control(controlMutex_);
    // The receive thread is stopped before its socket is closed. Both steps do nothing when
    // already done, so a second GoAway, as in the destructor, is harmless.
    StopReceiving();
    std::lock_guard lock(sendMutex_);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

Error Unit::ComeBack() {
    std::lock_guard control(controlMutex_);
    {
        std::lock_guard lock(sendMutex_);
        if (fd_ >= 0) return {};
    }
    if (Error e = Open()) return e;
    StartReceiving();
    return {};
}

std::vector<Datagram> Unit::Received() const {
    std::lock_guard lock(receivedMutex_);
    return received_;
}

Samples Unit::ReceivedAudio() const {
    std::lock_guard lock(receivedMutex_);
    Samples all;
    for (const Datagram& d : received_) {
        Samples part = DecodeMuLaw(Payload(d.bytes));
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

bool Unit::WaitFor(const std::function<bool(const std::vector<Datagram>&)>& condition,
                   std::chrono::milliseconds limit) {
    std::unique_lock lock(receivedMutex_);
    // The condition is checked under receivedMutex_ first and on each notify; false means the
    // limit passed without the condition holding.
    return receivedCv_.wait_for(lock, limit, [&] { return condition(received_); });
}

}  // namespace jps_sim
