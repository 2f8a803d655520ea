/*
 * Loopback UDP helpers, a recording link peer and a connector registry for tests. FakeUnit binds
 * an ephemeral loopback port and connects to the connector's port, so its send and recv only
 * exchange datagrams with that one peer. Its receive loops over poll with a deadline that is
 * recomputed each pass. LinkPeer records each packet handed to WritePacket under its mutex, wakes
 * waitForEnds through a condition variable, and gives back the Jobs count taken in its constructor
 * on its first Stop. TestRegistry installs both connector constructors on construction, resets
 * both to nullptr on destruction, and keeps non-owning pointers to the peers it made.
 */
#include "bridge/jps/jps_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "bridge/core/config.h"
#include "bridge/core/logs.h"
#include "bridge/core/pcm_packet.h"
#include "bridge/core/service.h"

namespace bridge::jps::testing {

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Binding port 0 lets the kernel choose a port; this reads back the chosen one in host byte order.
std::uint16_t boundPort(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

}  // namespace

// The socket is closed before returning, so the port is only known to be free at that moment.
std::uint16_t freeUdpPort() {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        throw std::runtime_error("no free UDP port");
    }
    std::uint16_t port = boundPort(fd);
    ::close(fd);
    return port;
}

// Binding port 0 gives the unit its own port; connecting makes the connector its only peer, so
// recv takes datagrams from that address only and an ICMP refusal can show up as an error on a
// later call.
FakeUnit::FakeUnit(std::uint16_t connectorPort) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in self = loopback(0);
    sockaddr_in peer = loopback(connectorPort);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        throw std::runtime_error("fake unit: no socket");
    }
    port_ = boundPort(fd_);
}

FakeUnit::~FakeUnit() {
    ::close(fd_);
}

void FakeUnit::send(const std::vector<std::uint8_t>& datagram) {
    // A refused send (the connector's port not open yet) is as good as a lost datagram.
    [[maybe_unused]] ssize_t n = ::send(fd_, datagram.data(), datagram.size(), 0);
}

// Eight header bytes followed by 800 payload bytes, each set to `code`.
void FakeUnit::sendAudio(std::uint8_t code) {
    std::vector<std::uint8_t> d(808, code);
    const std::uint8_t header[8] = {0, 5, 0, 5, 1, 0, 0, 0};
    std::copy(std::begin(header), std::end(header), d.begin());
    send(d);
}

// The time left is recomputed on each pass, so retries never stretch the overall limit; a limit of
// zero or less returns nullopt at once.
std::optional<std::vector<std::uint8_t>> FakeUnit::receive(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        // A poll timeout or error loops back, and the next pass returns nullopt once the deadline
        // is past.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        // 2048 bytes holds an 808-byte datagram; a UDP datagram longer than the buffer would be
        // cut to its size.
        std::vector<std::uint8_t> buf(2048);
        ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n < 0) continue;  // an ICMP error from an earlier send
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }
}

// Each receive gets only the remaining time, so skipped datagrams count against the single limit,
// and a timeout leaves through the !d case.
std::optional<std::vector<std::uint8_t>> FakeUnit::receiveOfSize(std::size_t size,
                                                                 std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        std::optional<std::vector<std::uint8_t>> d = receive(left);
        if (!d || d->size() == size) return d;
    }
}

LinkPeer::LinkPeer(core::BridgeService& service, core::PacketReader& reader)
    : service_(service), reader_(reader) {
    service_.Jobs.Add(1);
}

// stopped_ makes Stop idempotent, so Jobs.Done runs once whether Stop comes from the connector or
// the destructor; Done is called after the lock is released.
void LinkPeer::Stop(core::Error) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
    }
    service_.Jobs.Done();
}

// The packet's fields and samples are copied into the record rather than the pointer kept; a null
// packet is recorded as an end and always gets an empty Error, other packets get the result set by
// setWriteResult.
core::Error LinkPeer::WritePacket(core::PcmPacket* packet, bool) {
    std::lock_guard lock(mutex_);
    WrittenPacket w;
    w.end = packet == nullptr;
    if (packet) {
        w.sampleRate = packet->GetSampleRate();
        w.channelsNum = packet->GetChannelsNum();
        w.data = *packet->GetData();
    }
    written_.push_back(std::move(w));
    changed_.notify_all();
    return packet ? writeResult_ : core::Error();
}

void LinkPeer::setWriteResult(core::Error result) {
    std::lock_guard lock(mutex_);
    writeResult_ = std::move(result);
}

std::vector<WrittenPacket> LinkPeer::written() {
    std::lock_guard lock(mutex_);
    return written_;
}

// The predicate recounts ends over the whole record on each wake, so ends written before the call
// count too: with ends=2 and one end recorded, the next end returns true.
bool LinkPeer::waitForEnds(int ends, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
        return std::count_if(written_.begin(), written_.end(),
                             [](const WrittenPacket& w) { return w.end; }) >= ends;
    });
}

TestRegistry::TestRegistry(core::ConnectorConstructor jps) {
    core::ConnectorInit(core::JpsConnectorType, std::move(jps));
    core::ConnectorInit(core::KyltoConnectorType,
                        [this](core::BridgeService& service, core::ConnectorConfig&,
                               core::PacketReader& reader) -> std::unique_ptr<core::RadioClient> {
                            auto peer = std::make_unique<LinkPeer>(service, reader);
                            std::lock_guard lock(mutex_);
                            // The caller receives ownership through the unique_ptr; the registry
                            // only keeps the pointer, in order of making, for peer(i).
                            peers_.push_back(peer.get());
                            return peer;
                        });
}

TestRegistry::~TestRegistry() {
    // Resetting both types to nullptr leaves no constructor that captures this registry once it is
    // gone.
    core::ConnectorInit(core::JpsConnectorType, nullptr);
    core::ConnectorInit(core::KyltoConnectorType, nullptr);
}

LinkPeer* TestRegistry::peer(std::size_t i) {
    std::lock_guard lock(mutex_);
    // at throws std::out_of_range when fewer than i+1 peers have been made.
    return peers_.at(i);
}

}  // namespace bridge::jps::testing
