#include "bridge/jps/socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>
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
