// Unit: a simulated JPS radio-over-IP unit on a UDP port.
//
// It sends a keepalive packet at a fixed period (unless silenced or sending a message), sends voice
// messages as 808-byte audio datagrams on an absolute 100 ms grid followed by an end packet, sends
// any bytes it is asked to (malformed datagrams too), and records every datagram it receives with
// its arrival time. It can go away (close its socket: nothing sent, nothing received, the peer's
// datagrams are refused by the host) and come back on the same port.
//
// The socket is not connected: the unit sends to its peer and records datagrams from anyone.
// Its packet counter (byte 0) counts up by one per datagram it builds, keepalives included.
//
// Thread-safety: every member may be called from any thread. Start runs a keepalive thread and a
// receive thread, a message runs on a sender thread; the destructor ends and joins them all.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/util/error.h"
#include "tools/jps_sim/audio.h"
#include "tools/jps_sim/datagram.h"

namespace jps_sim {

using Clock = std::chrono::steady_clock;

// One received datagram.
struct Datagram {
    Clock::time_point at;
    Kind kind;
    Bytes bytes;
};

struct UnitOptions {
    std::string bindIp = "127.0.0.1";
    std::uint16_t port = 0;  // 0: a free port chosen by the system
    std::string peerIp = "127.0.0.1";
    std::uint16_t peerPort = 0;  // the bridge's local port
    std::chrono::milliseconds keepalive{1000};
    // Called on the receive thread for every datagram, after it is recorded.
    std::function<void(const Datagram&)> onDatagram;
};

class Unit {
  public:
    // Binds the socket and starts the keepalive and receive threads.
    static core::util::Error Start(UnitOptions options, std::unique_ptr<Unit>& unit);
    ~Unit();
    Unit(const Unit&) = delete;
    Unit& operator=(const Unit&) = delete;

    // The bound port.
    std::uint16_t port() const { return port_; }

    // Sends `samples` as one voice message: audio datagrams at start, start + 100 ms, ..., the last
    // one padded with silence, then (when `withEnd`) the end packet one period after the last.
    // No keepalive goes out meanwhile. Returns once the message is out, or early when the unit is
    // being destroyed.
    void SendMessage(std::span<const std::int16_t> samples, bool withEnd = true);
    // SendMessage on the unit's sender thread; waits for a message still being sent first.
    void StartMessage(Samples samples, bool withEnd = true);
    // Waits until a message started with StartMessage is out.
    void WaitMessageSent();
    // Whether a voice message is going out now.
    bool Sending() const;

    // Sends `bytes` as one datagram as they are (the counter is not used).
    void SendRaw(const Bytes& bytes);

    // A silent unit sends no keepalives; messages and raw datagrams asked for still go out.
    void SetSilent(bool silent);
    // Closes the socket; until ComeBack nothing is sent or received.
    void GoAway();
    // Binds the same port again and goes on as before.
    core::util::Error ComeBack();

    // Copies of what was received, in arrival order.
    std::vector<Datagram> Received() const;
    // The decoded samples of every audio datagram received, in order.
    Samples ReceivedAudio() const;
    // Waits up to `limit` until `condition` holds for the datagrams received so far.
    bool WaitFor(const std::function<bool(const std::vector<Datagram>&)>& condition,
                 std::chrono::milliseconds limit);

  private:
    explicit Unit(UnitOptions options);
    core::util::Error Open();
    void StartReceiving();
    void StopReceiving();
    void ReceiveLoop(int fd, int wakeFd);
    void KeepaliveLoop(std::stop_token stop);
    // Sends one datagram built from the next packet number; false when the socket is closed.
    void SendNumbered(const std::function<Bytes(std::uint8_t)>& build);
    void SendLocked(const Bytes& bytes);  // sendMutex_ held

    const UnitOptions options_;
    sockaddr_storage peer_{};
    socklen_t peerLen_ = 0;
    std::uint16_t port_ = 0;  // fixed after Start

    mutable std::mutex sendMutex_;
    std::condition_variable sendCv_;
    int fd_ = -1;              // guarded by sendMutex_; the receive thread has its own copy
    std::uint8_t number_ = 0;  // guarded by sendMutex_
    bool silent_ = false;      // guarded by sendMutex_
    bool sending_ = false;     // guarded by sendMutex_
    bool closing_ = false;     // guarded by sendMutex_

    mutable std::mutex receivedMutex_;
    std::condition_variable receivedCv_;
    std::vector<Datagram> received_;  // guarded by receivedMutex_

    std::mutex controlMutex_;    // serialises GoAway, ComeBack and the destructor
    int wakeFds_[2] = {-1, -1};  // receive thread's wake-up pipe; owned by controlMutex_ holders
    std::thread receiver_;       // owned by controlMutex_ holders
    std::mutex senderMutex_;
    std::jthread sender_;  // guarded by senderMutex_
    std::jthread keepalive_;
};

// A UDP port on `ip` that was free a moment ago.
std::uint16_t FreeUdpPort(const std::string& ip = "127.0.0.1");
// A TCP port on `ip` that was free a moment ago (for the program's status server).
std::uint16_t FreeTcpPort(const std::string& ip = "127.0.0.1");

}  // namespace jps_sim
