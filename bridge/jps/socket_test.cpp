#include "bridge/jps/socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/core/connector.h"
#include "bridge/jps/jps_testing.h"

namespace bridge::jps {
namespace {

using namespace std::chrono_literals;
using testing::FakeUnit;
using testing::freeUdpPort;

TEST(JoinHostPortTest, BracketsAnIpv6Host) {
    EXPECT_EQ(JoinHostPort("127.0.0.1", 1221), "127.0.0.1:1221");
    EXPECT_EQ(JoinHostPort("::1", 1221), "[::1]:1221");
    EXPECT_EQ(JoinHostPort("", 1222), ":1222");
}

struct Connected {
    Connected() : port(freeUdpPort()), unit(port) {
        DialResult r =
            DialUdp(JoinHostPort("127.0.0.1", port), JoinHostPort("127.0.0.1", unit.port()));
        EXPECT_FALSE(r.err) << r.err.Text();
        socket = std::move(r.socket);
    }
    std::uint16_t port;
    FakeUnit unit;
    std::unique_ptr<Socket> socket;
};

TEST(UdpSocketTest, ExchangesDatagramsWithThePeer) {
    Connected c;
    ASSERT_TRUE(c.socket);
    EXPECT_EQ(c.socket->LocalAddress(), JoinHostPort("127.0.0.1", c.port));
    EXPECT_EQ(c.socket->RemoteAddress(), JoinHostPort("127.0.0.1", c.unit.port()));
    c.unit.send({1, 2, 3});
    std::uint8_t buf[100];
    auto [n, err] = c.socket->Read(buf, 5s);
    EXPECT_FALSE(err);
    EXPECT_EQ(n, 3u);
    const std::uint8_t out[] = {9, 8};
    EXPECT_FALSE(c.socket->Write(out));
    EXPECT_EQ(c.unit.receive(), std::vector<std::uint8_t>({9, 8}));
}

TEST(UdpSocketTest, ADatagramLongerThanTheBufferIsAFailedRead) {
    Connected c;
    c.unit.send(std::vector<std::uint8_t>(101, 0));
    std::uint8_t buf[100];
    auto [n, err] = c.socket->Read(buf, 5s);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("datagram of 101 bytes is longer than the buffer of 100 bytes"),
              std::string::npos)
        << err.Text();
}

TEST(UdpSocketTest, ReadTimesOut) {
    Connected c;
    std::uint8_t buf[100];
    auto [n, err] = c.socket->Read(buf, 20ms);
    EXPECT_TRUE(err.Is(std::make_error_code(std::errc::timed_out))) << err.Text();
}

TEST(UdpSocketTest, CloseWakesAWaitingReadAndASecondCloseSaysClosed) {
    Connected c;
    Error readErr;
    std::jthread reader([&] {
        std::uint8_t buf[100];
        readErr = c.socket->Read(buf, 60s).second;
    });
    std::this_thread::sleep_for(20ms);  // let the read start waiting; not needed for the outcome
    EXPECT_FALSE(c.socket->Close());
    reader.join();
    EXPECT_TRUE(IsClosedError(readErr)) << readErr.Text();
    EXPECT_TRUE(IsClosedError(c.socket->Close()));
    const std::uint8_t out[] = {1};
    EXPECT_TRUE(IsClosedError(c.socket->Write(out)));
}

// A socket whose peer never reads, with the peer's queue full: a send finds no room. (A local
// datagram socket pair: its sender waits for the reader, as a UDP socket waits for a stalled
// network interface.)
class StuckPeerTest : public ::testing::Test {
  protected:
    ~StuckPeerTest() override {
        if (peer_ >= 0) ::close(peer_);
    }
    void open(std::chrono::milliseconds writeTimeout) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds), 0);
        peer_ = fds[1];
        while (::send(fds[0], datagram.data(), datagram.size(), MSG_DONTWAIT) >= 0) {
        }
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
        const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ASSERT_GE(wake, 0);
        socket = std::make_unique<UdpSocket>(fds[0], wake, writeTimeout);
    }
    // The outcome of a write running on another thread, waited for up to 10 s; nothing when it
    // did not end (the peer then goes away, which ends it).
    std::optional<Error> outcome(std::future<Error>& write) {
        if (write.wait_for(10s) != std::future_status::ready) {
            ::close(std::exchange(peer_, -1));
            return std::nullopt;
        }
        return write.get();
    }

    std::unique_ptr<UdpSocket> socket;
    const std::vector<std::uint8_t> datagram = std::vector<std::uint8_t>(808, 0x11);

  private:
    int peer_ = -1;
};

TEST_F(StuckPeerTest, AWriteThatFindsNoRoomFailsAtItsBound) {
    open(200ms);
    const auto start = std::chrono::steady_clock::now();
    auto write = std::async(std::launch::async, [&] { return socket->Write(datagram); });
    std::optional<Error> err = outcome(write);
    ASSERT_TRUE(err) << "the write still waits";
    EXPECT_TRUE(err->Is(std::make_error_code(std::errc::timed_out))) << err->Text();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    // The socket closes as after any failed write.
    EXPECT_FALSE(socket->Close());
}

TEST_F(StuckPeerTest, CloseEndsAWaitingWrite) {
    open(60s);
    auto write = std::async(std::launch::async, [&] { return socket->Write(datagram); });
    // Let the write start waiting; a close before it starts would fail it as well.
    EXPECT_EQ(write.wait_for(50ms), std::future_status::timeout);
    auto close = std::async(std::launch::async, [&] { return socket->Close(); });
    std::optional<Error> err = outcome(write);
    ASSERT_TRUE(err) << "the write still waits";
    EXPECT_TRUE(IsClosedError(*err)) << err->Text();
    ASSERT_EQ(close.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(close.get());
}

TEST(DialUdpTest, FailuresCarryTheirCodes) {
    std::uint16_t port = freeUdpPort();
    FakeUnit holder(port);  // a socket that already has the unit's port bound
    struct Case {
        std::string local, remote;
        std::int32_t code;
        std::string prefix;
    };
    const Case cases[] = {
        {"127.0.0.1:0", "127.0.0.1:x", core::ResolveRemoteFailed,
         "Failed to resolve 127.0.0.1:x: "},
        {"127.0.0.1", "127.0.0.1:1221", core::ResolveLocalFailed,
         "Failed to resolve 127.0.0.1: missing port in address"},
        {"no-such-host.invalid:1", "127.0.0.1:1221", core::ResolveLocalFailed,
         "Failed to resolve no-such-host.invalid:1: "},
        {JoinHostPort("127.0.0.1", holder.port()), "127.0.0.1:1221", core::ConnectFailed,
         "Failed to connect: Address already in use"},
        // The two texts resolve independently: mixed families fail at the bind.
        {"[::1]:0", "127.0.0.1:1221", core::ConnectFailed, "Failed to connect: "},
        {"127.0.0.1:0", "[::1]:1221", core::ConnectFailed, "Failed to connect: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.local + " -> " + c.remote);
        DialResult r = DialUdp(c.local, c.remote);
        EXPECT_FALSE(r.socket);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.err.Text().substr(0, c.prefix.size()), c.prefix) << r.err.Text();
    }
}

// An address is used as the configuration's check reads it: a host that is not an IP literal in
// its standard form is refused at once, never looked up as a name nor read in an older form
// (octal or hexadecimal parts, fewer than four parts) as another address.
TEST(DialUdpTest, OnlyStandardIpLiteralsAreAddresses) {
    FakeUnit unit(freeUdpPort());
    const std::string port = std::to_string(unit.port());
    struct Case {
        std::string host;
        bool remote;  // the remote host; otherwise the local one
    };
    const Case cases[] = {
        {"127.0.0.010", true},  // 127.0.0.8 in the octal form
        {"1.2.3.08", true},     // no octal reading: it would go to a name lookup
        {"127.1", true},        {"0x7f.0.0.1", true}, {"localhost", true},
        {"localhost", false},   {"127.000.0.1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        const std::string text = c.host + ":" + (c.remote ? port : "0");
        DialResult r = c.remote ? DialUdp("127.0.0.1:0", text) : DialUdp(text, "127.0.0.1:" + port);
        EXPECT_FALSE(r.socket);
        EXPECT_EQ(r.code, c.remote ? core::ResolveRemoteFailed : core::ResolveLocalFailed);
        EXPECT_EQ(r.err.Text(), "Failed to resolve " + text + ": not an IP address");
    }
    for (std::string host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        DialResult r = DialUdp(JoinHostPort(host, 0), JoinHostPort(host, unit.port()));
        if (r.code == core::ConnectFailed && host == "::1") GTEST_SKIP() << "no IPv6 loopback";
        ASSERT_TRUE(r.socket) << r.err.Text();
        EXPECT_EQ(r.socket->RemoteAddress(), JoinHostPort(host, unit.port()));
    }
}

// With a single free descriptor the socket opens but its wake-up eventfd cannot: a socket whose
// Read could not be woken by Close would keep a stop waiting for the read deadline.
TEST(DialUdpTest, FailsWhenTheWakeUpDescriptorCannotBeMade) {
    FakeUnit unit(freeUdpPort());
    const std::string local = "127.0.0.1:0", remote = JoinHostPort("127.0.0.1", unit.port());
    // Both paths once with descriptors to spare, so that no first use (of the sanitizers' type
    // checks, for one) needs a descriptor below.
    EXPECT_TRUE(DialUdp(local, remote).socket);
    EXPECT_FALSE(DialUdp(JoinHostPort("127.0.0.1", unit.port()), remote).socket);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    ASSERT_FALSE(filler.empty());
    ::close(filler.back());
    filler.pop_back();

    DialResult r = DialUdp(local, remote);

    for (int fd : filler) ::close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_FALSE(r.socket);
    EXPECT_EQ(r.code, core::ConnectFailed);
    EXPECT_EQ(r.err.Text(), "Failed to connect: Too many open files");
}

TEST(DialUdpTest, AnEmptyLocalHostBindsToAnyAddressOfTheRemotesFamily) {
    for (std::string host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        DialResult r = DialUdp(":0", JoinHostPort(host, 1221));
        if (r.code == core::ConnectFailed && host == "::1") GTEST_SKIP() << "no IPv6 loopback";
        ASSERT_TRUE(r.socket) << r.err.Text();
        EXPECT_EQ(r.socket->RemoteAddress(), JoinHostPort(host, 1221));
    }
}

}  // namespace
}  // namespace bridge::jps
