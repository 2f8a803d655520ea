#include "bridge/jps/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bridge/core/config.h"
#include "bridge/core/pcm_packet.h"
#include "bridge/core/service.h"
#include "bridge/jps/jps_testing.h"
#include "core/sync/clock.h"
#include "core/sync/thread.h"

namespace bridge::jps {
namespace {

using namespace std::chrono_literals;
using core::PcmPacket;
using testing::FakeUnit;
using testing::freeUdpPort;
using testing::LogCapture;

TEST(ReconnectBackOffTest, Sequence) {
    ReconnectBackOff backOff;
    std::vector<std::int64_t> delays;
    for (int i = 0; i < 9; ++i) delays.push_back(backOff.Next().count());
    EXPECT_EQ(delays, (std::vector<std::int64_t>{1, 1, 2, 3, 5, 7, 10, 10, 10}));
    backOff.Reset();
    EXPECT_EQ(backOff.Next().count(), 1);
}

// The connector under test in a link with a peer: the link hands the JPS connector's packets to
// the peer, and the test writes to the connector through the peer's reader.
class ClientTest : public ::testing::Test {
  protected:
    ClientTest() : port_(freeUdpPort()), unit_(port_) {
        core::AppConfiguration empty;
        service_ = core::NewBridgeService(empty).first;
        // Fast time-outs: the probe, the read deadline, the refill and flow time-outs.
        timings_.reconnectDelay = 50ms;
        timings_.probeTimeout = 300ms;
        timings_.linkTimeout = 600ms;
        timings_.keepalive = 100ms;
    }

    ~ClientTest() override {
        if (link_) link_->Stop(Error());
        link_.reset();
        registry_.reset();
    }

    core::ConnectorConfig& jpsConfig() { return linkConfig_.Connectors[0]; }

    // Builds the link [JPS connector, recorder] with the unit's address; waits until the client
    // runs.
    void start(bool fullDuplex = false, int bufferSize = 10) {
        linkConfig_.Name = "Link #0";
        linkConfig_.Connectors.resize(2);
        linkConfig_.Connectors[0].Type = core::JpsConnectorType;
        linkConfig_.Connectors[1].Type = core::KyltoConnectorType;
        core::JpsConfig& jps = jpsConfig().Jps;
        jps.RemoteIp = "127.0.0.1";
        jps.RemotePort = unit_.port();
        jps.LocalIp = "127.0.0.1";
        jps.LocalPort = port_;
        jps.JitterBufferSize = bufferSize;
        jps.FullDuplex = fullDuplex;
        Timings timings = timings_;
        Dialer dialer = dialer_ ? dialer_ : Dialer(DialUdp);
        registry_ = std::make_unique<testing::TestRegistry>(
            [=](core::BridgeService& s, core::ConnectorConfig& c,
                core::PacketReader& r) -> std::unique_ptr<core::RadioClient> {
                return std::make_unique<Client>(s, c, r, dialer, timings);
            });
        auto [link, err] = core::NewRadioLink(*service_, linkConfig_);
        ASSERT_FALSE(err) << err.Text();
        link_ = std::move(link);
        recorder_ = registry_->peer(0);
    }

    // Keeps the unit's keepalives coming until the client is ready.
    void connect() {
        auto end = std::chrono::steady_clock::now() + 10s;
        while (!client().IsReady()) {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "no connection";
            unit_.sendKeepalive();
            std::this_thread::sleep_for(20ms);
        }
    }

    core::RadioClient& client() { return *recorder_->reader().LinkedClients().at(0); }
    core::LastError lastError() { return client().GetLastError(); }

    // Writes a packet to the connector as the link would.
    Error write(PcmPacket* p) { return recorder_->reader().Read(p); }

    std::vector<testing::WrittenPacket> received() { return recorder_->written(); }

    bool waitForReceivedEnd() { return recorder_->waitForEnds(1); }

    LogCapture log_;
    std::uint16_t port_;
    FakeUnit unit_;
    Timings timings_;
    Dialer dialer_;
    std::unique_ptr<testing::TestRegistry> registry_;
    std::unique_ptr<core::BridgeService> service_;
    core::LinkConfig linkConfig_;
    std::unique_ptr<core::RadioLink> link_;
    testing::LinkPeer* recorder_ = nullptr;
};

TEST_F(ClientTest, ProbesConnectsAndLogsInOrder) {
    start();
    EXPECT_FALSE(client().IsReady());
    EXPECT_EQ(client().GetUptimeSec(), 0);
    connect();
    EXPECT_EQ(client().GetType(), "jps-roip");
    EXPECT_TRUE(client().IsFullDuplex());
    const std::string local = "127.0.0.1:" + std::to_string(port_);
    const std::string remote = "127.0.0.1:" + std::to_string(unit_.port());
    std::vector<std::string> expected = {
        "Started client",
        "Connecting from " + local + " to " + remote,
        "Connected",
        "Sending to " + remote,
        "Receiving from " + local,
    };
    EXPECT_EQ(log_.messages(), expected);
    // Idle: keepalives with the packet counter running on.
    auto first = unit_.receive();
    auto second = unit_.receive();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->size(), 8u);
    EXPECT_EQ((*first)[1], 5);
    EXPECT_EQ(static_cast<std::uint8_t>((*first)[0] + 1), (*second)[0]);
}

// A "local_ip" that verification emptied binds every local address: said once, at the start.
TEST_F(ClientTest, AReplacedLocalIpIsNamedOnceAtTheStart) {
    linkConfig_.Connectors.resize(2);
    jpsConfig().Jps.ReplacedLocalIp = "localhost\x1b[2J";
    start();
    connect();
    const std::vector<std::string> messages = log_.messages();
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[1], "Local IP 'localhost\\x1b[2J' is not an IP address: port " +
                               std::to_string(port_) + " listens on every local address");
    EXPECT_TRUE(messages[2].starts_with("Connecting from ")) << messages[2];
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.starts_with("Local IP "); }),
              1);
}

TEST_F(ClientTest, AMessageFromTheUnitReachesTheLink) {
    start();
    connect();
    // Three audio datagrams and a keepalive: 120 frames, then the marker.
    for (int i = 0; i < 3; ++i) unit_.sendAudio(0x80);
    unit_.sendKeepalive();
    ASSERT_TRUE(waitForReceivedEnd());
    std::vector<testing::WrittenPacket> got = received();
    ASSERT_EQ(got.size(), 16u);  // 15 packets of 20 ms and the end
    for (std::size_t i = 0; i < 15; ++i) {
        EXPECT_EQ(got[i].data, std::vector<std::int16_t>(160, 32124)) << i;
        EXPECT_EQ(got[i].sampleRate, 8000);
        EXPECT_EQ(got[i].channelsNum, 1);
    }
    EXPECT_TRUE(log_.waitFor("Incoming message is over"));
    std::vector<std::string> lines = log_.messages();
    std::vector<std::string> tail(lines.end() - 3, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"Incoming message started",
                                              "Dequeueing the buffered packets",
                                              "Incoming message is over"}));
    EXPECT_FALSE(client().IsReceiving());
}

TEST_F(ClientTest, AMessageFromTheLinkReachesTheUnitPaced) {
    start();
    connect();
    // Ten packets of 20 ms at 16 kHz and the end: 80 frames and the marker.
    for (int i = 0; i < 10; ++i) {
        PcmPacket p(std::vector<std::int16_t>(320, 1000), 1, 16000);
        ASSERT_FALSE(write(&p));
        EXPECT_EQ(p.GetSampleRate(), 8000);  // converted in place
    }
    EXPECT_TRUE(client().IsSending());
    ASSERT_FALSE(write(nullptr));
    std::vector<std::vector<std::uint8_t>> audio;
    for (;;) {
        auto d = unit_.receive();
        ASSERT_TRUE(d);
        if (d->size() == 8 && audio.empty()) continue;  // a keepalive before the message
        if (d->size() == 8) break;                      // the end packet
        audio.push_back(*d);
    }
    ASSERT_EQ(audio.size(), 2u);
    EXPECT_EQ(static_cast<std::uint8_t>(audio[0][0] + 1), audio[1][0]);
    for (const auto& d : audio) {
        EXPECT_EQ(d.size(), 808u);
        EXPECT_EQ(std::vector<std::uint8_t>(d.begin() + 8, d.end()),
                  std::vector<std::uint8_t>(800, 0xCE));
    }
    EXPECT_TRUE(log_.waitFor("Outgoing message is over"));
    EXPECT_FALSE(client().IsSending());
    // The first keepalive after the message carries 0.
    auto keepalive = unit_.receive();
    ASSERT_TRUE(keepalive);
    EXPECT_EQ(keepalive->size(), 8u);
    EXPECT_EQ((*keepalive)[0], 0);
}

TEST_F(ClientTest, HalfDuplexRefusesTheOtherDirection) {
    start(/*fullDuplex=*/false, /*bufferSize=*/10);
    connect();
    // An outgoing message that pre-fills: incoming audio is dropped and reported once.
    PcmPacket p(std::vector<std::int16_t>(160, 0), 1, 8000);
    ASSERT_FALSE(write(&p));
    unit_.sendAudio();
    unit_.sendAudio();
    ASSERT_TRUE(log_.waitFor("Ignored incoming message. Outgoing is sending"));
    EXPECT_EQ(lastError().Code, core::PreviousMessageSending);
    ASSERT_FALSE(write(nullptr));
    ASSERT_TRUE(log_.waitFor("Outgoing message is over"));
    EXPECT_EQ(log_.count("Ignored incoming message. Outgoing is sending"), 1);

    // An incoming message that pre-fills: an outgoing one is refused, every time.
    unit_.sendAudio();
    auto end = std::chrono::steady_clock::now() + 5s;
    while (!client().IsReceiving() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(client().IsReceiving());
    PcmPacket q(std::vector<std::int16_t>(160, 0), 1, 8000);
    Error err = write(&q);
    EXPECT_EQ(err.Text(), "Ignored outgoing message. Incoming is receiving");
    EXPECT_EQ(lastError().Code, core::PreviousMessageReading);
    EXPECT_FALSE(write(nullptr));  // an end while idle is no error
    unit_.sendKeepalive();         // ends the incoming message
    EXPECT_TRUE(waitForReceivedEnd());
}

TEST_F(ClientTest, AudioAfterTheEndWhileTheTailPlaysOutIsDropped) {
    start();
    connect();
    for (int i = 0; i < 3; ++i) unit_.sendAudio();
    unit_.sendKeepalive();  // the end: 300 ms of tail to play out
    unit_.sendAudio();
    unit_.sendAudio();
    ASSERT_TRUE(waitForReceivedEnd());
    EXPECT_EQ(log_.count("Previous message is still receiving"), 1);
    EXPECT_EQ(received().size(), 16u);  // the first message only
}

TEST_F(ClientTest, ARefusingLinkGetsTheRestOfTheMessageDropped) {
    start();
    connect();
    recorder_->setWriteResult(Error("refused"));
    for (int i = 0; i < 3; ++i) unit_.sendAudio();
    unit_.sendKeepalive();
    ASSERT_TRUE(waitForReceivedEnd());
    ASSERT_TRUE(log_.waitFor("Incoming message is over"));
    EXPECT_EQ(log_.count("Failed to send incoming message"), 1);
    EXPECT_EQ(received().size(), 2u);  // the refused packet and the end
    EXPECT_EQ(log_.count("Receiving an incoming message is timed out"), 0);
    EXPECT_EQ(lastError().Code, core::ReadDispatchFailed);
}

TEST_F(ClientTest, AnEndDuringAStarvationPauseEndsByTheRefillTimeOut) {
    start(/*fullDuplex=*/false, /*bufferSize=*/1);
    connect();
    unit_.sendAudio();  // fills the 40-frame buffer: played out in 100 ms, then starving
    ASSERT_TRUE(log_.waitFor("Jitter buffer is starving - wait until refilled"));
    // Ends into an empty buffer store nothing; they keep the connection up meanwhile.
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) {
        unit_.sendKeepalive();
        ended = recorder_->waitForEnds(1, 50ms);
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(log_.count("Receiving an incoming message is timed out"), 1);
    EXPECT_EQ(log_.count("Disconnected"), 0);
    EXPECT_EQ(received().size(), 6u);  // 5 packets and the end
}

TEST_F(ClientTest, MalformedAndOversizedDatagrams) {
    start();
    connect();
    unit_.send(std::vector<std::uint8_t>(9, 0));
    ASSERT_TRUE(log_.waitFor("Error on received packet: Not a JPS packet"));
    EXPECT_EQ(lastError().Code, core::ReadBadJPSPacket);
    std::vector<std::uint8_t> wrongVocoder(808, 0);
    wrongVocoder[1] = 4;
    wrongVocoder[3] = 5;
    unit_.send(wrongVocoder);
    ASSERT_TRUE(log_.waitFor("Error on received packet: Audio format is not supported"));
    EXPECT_TRUE(client().IsReady());
    // Longer than the read buffer: the connection ends and a new one follows.
    unit_.send(std::vector<std::uint8_t>(809, 0));
    ASSERT_TRUE(log_.waitFor("Disconnected"));
    connect();
    EXPECT_EQ(log_.count("Connected"), 2);
    bool found = false;
    for (const std::string& m : log_.messages()) {
        found |= m.starts_with("Closing connection: ") &&
                 m.ends_with("datagram of 809 bytes is longer than the buffer of 808 bytes");
    }
    EXPECT_TRUE(found);
}

// A unit that floods malformed datagrams as fast as it can: the first error line is there as
// for a single fault, the log grows by a few lines rather than one a datagram, the connection
// stays up, and the last error is the latest one whether its line was written or not.
TEST_F(ClientTest, AFloodOfMalformedDatagramsKeepsTheLogSmall) {
    timings_.linkTimeout = LinkTimeout;  // the connection outlives the quiet after the flood
    start();
    connect();
    const std::size_t before = log_.lines().size();
    const std::vector<std::uint8_t> malformed(9, 0);
    for (int i = 0; i < 100'000; ++i) unit_.send(malformed);
    ASSERT_TRUE(log_.waitFor("Error on received packet: Not a JPS packet"));
    std::vector<std::uint8_t> wrongVocoder(808, 0);
    wrongVocoder[1] = 4;
    wrongVocoder[3] = 5;
    // Sent again until it is taken: the flood may still fill the socket's buffer.
    bool latest = false;
    for (int i = 0; i < 1000 && !latest; ++i) {
        unit_.send(wrongVocoder);
        std::this_thread::sleep_for(10ms);
        latest =
            lastError().Err.Text() == "Error on received packet: Audio format is not supported";
    }
    EXPECT_TRUE(latest);
    EXPECT_EQ(lastError().Code, core::ReadBadJPSPacket);
    EXPECT_TRUE(client().IsReady());
    EXPECT_EQ(log_.count("Disconnected"), 0);
    const std::size_t grown = log_.lines().size() - before;
    EXPECT_LT(grown, 100'000u) << "the log grew by " << grown << " bytes";
}

TEST_F(ClientTest, ASilentUnitEndsTheConnectionAndItIsOpenedAgain) {
    start();
    connect();
    unit_.sendAudio();  // a reception that the deadline cancels
    ASSERT_TRUE(log_.waitFor("Incoming message started"));
    ASSERT_TRUE(log_.waitFor("Disconnected"));
    EXPECT_TRUE(waitForReceivedEnd());  // the cancelled reception ends the message
    EXPECT_EQ(log_.count("Incoming message is over"), 1);
    EXPECT_EQ(client().GetUptimeSec(), 0);
    EXPECT_FALSE(client().IsReady());
    bool timedOut = false;
    for (const std::string& m : log_.messages()) {
        timedOut |= m.starts_with("Closing connection: ") && m.ends_with("Connection timed out");
        // The write loop finds the socket closed by the read loop, which has said why.
        EXPECT_FALSE(m.starts_with("Failed sending")) << m;
    }
    EXPECT_TRUE(timedOut);
    EXPECT_NE(lastError().Code, core::SendKeepaliveFailed);
    EXPECT_NE(lastError().Code, core::SendFailed);
    connect();
    EXPECT_EQ(log_.count("Connecting from 127.0.0.1:" + std::to_string(port_) +
                         " to 127.0.0.1:" + std::to_string(unit_.port())),
              2);
}

TEST_F(ClientTest, WritesBetweenConnectionsAreRefusedWithoutLogging) {
    start();
    PcmPacket p(std::vector<std::int16_t>(160, 0), 1, 8000);
    EXPECT_EQ(write(&p).Text(), "Client is not ready");
    EXPECT_EQ(lastError().Code, core::ClientNotReady);
    EXPECT_EQ(log_.count("Client is not ready"), 0);
}

TEST_F(ClientTest, AnAbsentUnitIsReportedOffline) {
    start();
    // No keepalive comes: the probe fails and the status shows 2004, unlogged.
    auto end = std::chrono::steady_clock::now() + 5s;
    while (lastError().Code != core::RemoteClientOffline &&
           std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(lastError().Code, core::RemoteClientOffline);
    EXPECT_EQ(lastError().Err.Text(), "Remote client is offline");
    EXPECT_EQ(log_.count("Remote client is offline"), 0);
}

TEST_F(ClientTest, StopBetweenConnectionsCancelsTheReconnection) {
    start();
    link_->Stop(Error());
    ASSERT_TRUE(log_.waitFor("Client stopped"));
    std::vector<std::string> lines = log_.messages();
    std::vector<std::string> tail(lines.begin() + 2, lines.end());
    std::sort(tail.begin() + 3, tail.end());  // the last two may come in either order
    EXPECT_EQ(tail, (std::vector<std::string>{"Stopping client", "Disconnected successfully",
                                              "Canceled client reconnection", "Client stopped",
                                              "Stopped successfully"}));
    PcmPacket p(std::vector<std::int16_t>(160, 0), 1, 8000);
    EXPECT_EQ(write(&p).Text(), "Client is not ready");
    link_->Stop(Error());  // a second stop logs nothing
    EXPECT_EQ(log_.count("Stopping client"), 1);
}

TEST_F(ClientTest, StopWhileProbingEndsWithoutAnotherAttempt) {
    timings_.probeTimeout = 2s;
    start();
    std::this_thread::sleep_for(200ms);  // the first attempt's probe waits for the unit
    link_->Stop(Error());
    ASSERT_TRUE(log_.waitFor("Client stopped"));
    EXPECT_EQ(log_.count("Connected"), 0);
    EXPECT_EQ(log_.count("Stopped successfully"), 1);
    // The probe failed and armed the next attempt, which the stop cancelled.
    EXPECT_EQ(log_.count("Canceled client reconnection"), 1);
    EXPECT_EQ(lastError().Code, core::RemoteClientOffline);
}

TEST_F(ClientTest, UptimeCountsFromTheConnection) {
    start();
    connect();
    EXPECT_LE(client().GetUptimeSec(), 1);
    auto end = std::chrono::steady_clock::now() + 5s;
    while (client().GetUptimeSec() < 1 && std::chrono::steady_clock::now() < end) {
        unit_.sendKeepalive();
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_GE(client().GetUptimeSec(), 1);
}

TEST_F(ClientTest, StopDuringAConnection) {
    start();
    connect();
    link_->Stop(Error());
    ASSERT_TRUE(log_.waitFor("Client stopped"));
    EXPECT_EQ(log_.count("Canceled client reconnection"), 0);
    EXPECT_EQ(log_.count("Connected"), 1);
    EXPECT_EQ(log_.count("Disconnected"), 1);
    EXPECT_EQ(log_.count("Disconnected successfully"), 1);
    EXPECT_EQ(log_.count("Stopped successfully"), 1);
    bool closed = false;
    for (const std::string& m : log_.messages()) closed |= m.starts_with("Closing connection: ");
    EXPECT_TRUE(closed);
    EXPECT_FALSE(client().IsReady());
}

TEST_F(ClientTest, StopDuringAMessageInEachDirection) {
    start(/*fullDuplex=*/true, /*bufferSize=*/10);
    connect();
    unit_.sendAudio();
    PcmPacket p(std::vector<std::int16_t>(160, 0), 1, 8000);
    ASSERT_FALSE(write(&p));
    ASSERT_TRUE(log_.waitFor("Incoming message started"));
    link_->Stop(Error());
    EXPECT_TRUE(waitForReceivedEnd());
    EXPECT_EQ(log_.count("Incoming message is over"), 1);
    // No end packet for the outgoing message.
    EXPECT_EQ(log_.count("Outgoing message is over"), 0);
}

// A stopped client whose outgoing message was cut off by the stop: its status is one reading,
// not ready, with no message shown as going on.
TEST_F(ClientTest, TheStatusOfAClientStoppedMidMessageShowsNothingUnderWay) {
    start();
    connect();
    PcmPacket p(std::vector<std::int16_t>(160, 0), 1, 8000);
    ASSERT_FALSE(write(&p));
    ASSERT_TRUE(client().GetStatus().Sending);
    link_->Stop(Error());
    const core::StatusSnapshot status = client().GetStatus();
    EXPECT_FALSE(status.Ready);
    EXPECT_EQ(status.UptimeSec, 0);
    EXPECT_FALSE(status.Receiving);
    EXPECT_FALSE(status.Sending);
    EXPECT_FALSE(client().IsSending());
}

// What the unit sends first, right after the connector's socket opens, and what follows.
struct ProbeCase {
    const char* name;
    std::vector<std::vector<std::uint8_t>> first;  // sent as soon as the socket is bound
    bool connects;
    std::string line;        // an error line the connection logs; empty for none
    std::int32_t code;       // the last error once it has settled
    std::size_t packets;     // handed to the link: 20 ms packets and the end
};

void PrintTo(const ProbeCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<std::uint8_t> audioDatagram(std::uint8_t vocoder = 5) {
    std::vector<std::uint8_t> d(808, 0x80);
    const std::uint8_t header[8] = {0, vocoder, 0, 5, 1, 0, 0, 0};
    std::copy(std::begin(header), std::end(header), d.begin());
    return d;
}

const std::vector<std::uint8_t> kKeepalive = {0, 5, 0, 0, 0, 0, 0, 0};

class ProbeTest : public ClientTest, public ::testing::WithParamInterface<ProbeCase> {};

// Any datagram that the read loop could take proves the unit there, and the read loop takes it
// as its first: a unit that is already talking loses nothing, a malformed one is reported.
TEST_P(ProbeTest, TheFirstDatagramProvesTheUnitAndIsNotLost) {
    const ProbeCase& c = GetParam();
    timings_.linkTimeout = 10s;  // one connection for the whole test
    dialer_ = [this, &c](const std::string& local, const std::string& remote) {
        DialResult dialed = DialUdp(local, remote);
        if (dialed.socket) {
            for (const auto& d : c.first) unit_.send(d);
        }
        return dialed;
    };
    start();
    if (c.connects) {
        auto end = std::chrono::steady_clock::now() + 10s;
        while (!client().IsReady() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_TRUE(client().IsReady());
    } else {
        auto end = std::chrono::steady_clock::now() + 10s;
        while (lastError().Code == 0 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(5ms);
        }
    }
    if (!c.line.empty()) {
        EXPECT_TRUE(log_.waitFor(c.line)) << c.line;
    }
    if (c.packets > 0) {
        ASSERT_TRUE(waitForReceivedEnd());
    }
    EXPECT_EQ(received().size(), c.packets);
    EXPECT_EQ(lastError().Code, c.code);
    EXPECT_EQ(log_.count("Connected"), c.connects ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    FirstDatagrams, ProbeTest,
    ::testing::Values(
        ProbeCase{"Keepalive", {kKeepalive}, true, "", 0, 0},
        // Three datagrams of audio and the end: 15 packets of 20 ms, then the end.
        ProbeCase{"TalkingUnit",
                  {audioDatagram(), audioDatagram(), audioDatagram(), kKeepalive},
                  true,
                  "",
                  0,
                  16},
        ProbeCase{"ShortMalformed",
                  {std::vector<std::uint8_t>(100, 0)},
                  true,
                  "Error on received packet: Not a JPS packet",
                  core::ReadBadJPSPacket,
                  0},
        ProbeCase{"AudioOfAnotherFormat",
                  {audioDatagram(4)},
                  true,
                  "Error on received packet: Audio format is not supported",
                  core::ReadBadJPSPacket,
                  0},
        // Longer than any datagram the read loop takes: the probe fails, silently.
        ProbeCase{"Oversized", {std::vector<std::uint8_t>(809, 0)}, false, "",
                  core::RemoteClientOffline, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The connector's threads start in this order: its connection thread, then for a connection
// the write loop and the read loop, then a play-out thread per incoming message.
enum ThreadStart { kConnectionThread = 1, kWriteLoop, kReadLoop, kPlayOut };

TEST_F(ClientTest, AClientWithoutItsThreadRefusesPacketsAndStops) {
    ::core::sync::FailThreadStart failing(kConnectionThread);
    start();
    EXPECT_EQ(log_.count("Failed to connect: Resource temporarily unavailable"), 1);
    EXPECT_EQ(lastError().Code, core::ConnectFailed);
    PcmPacket p(std::vector<std::int16_t>(160, 0), 1, 8000);
    EXPECT_EQ(write(&p).Text(), "Client is not ready");
    link_->Stop(Error());
    link_.reset();
    // The client's share of the service's job counter was released: the service can end.
    auto released = std::async(std::launch::async, [this] { service_->Jobs.Wait(); });
    const bool ended = released.wait_for(10s) == std::future_status::ready;
    if (!ended) service_->Jobs.Done();  // lets the waiter go
    EXPECT_TRUE(ended);
}

struct ThreadStartCase {
    const char* name;
    int failing;
    std::string line;
    std::int32_t code;
    int connections;  // "Connected" lines by the end
};

void PrintTo(const ThreadStartCase& c, std::ostream* os) {
    *os << c.name;
}

class ThreadStartTest : public ClientTest, public ::testing::WithParamInterface<ThreadStartCase> {
  protected:
    void sendMessage() {
        for (int i = 0; i < 3; ++i) unit_.sendAudio();
        unit_.sendKeepalive();
    }
};

// A connection whose loop cannot start fails, and the next one runs; a message that finds no
// play-out thread is lost, and the next one plays. Either way the error is logged once.
TEST_P(ThreadStartTest, FailsTheAttemptOrTheMessageAndGoesOn) {
    const ThreadStartCase& c = GetParam();
    ::core::sync::FailThreadStart failing(c.failing);
    start();
    connect();
    if (c.failing == kPlayOut) sendMessage();
    ASSERT_TRUE(log_.waitFor(c.line));
    EXPECT_EQ(lastError().Code, c.code);

    sendMessage();
    ASSERT_TRUE(waitForReceivedEnd());
    EXPECT_EQ(received().size(), 16u);  // one whole message, the lost one left nothing
    EXPECT_EQ(log_.count(c.line), 1);
    EXPECT_EQ(log_.count("Connected"), c.connections);
    EXPECT_EQ(log_.count("Disconnected"), c.connections - 1);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, ThreadStartTest,
    ::testing::Values(ThreadStartCase{"WriteLoop", kWriteLoop,
                                      "Failed to connect: Resource temporarily unavailable",
                                      core::ConnectFailed, 2},
                      ThreadStartCase{"ReadLoop", kReadLoop,
                                      "Failed to connect: Resource temporarily unavailable",
                                      core::ConnectFailed, 2},
                      ThreadStartCase{
                          "PlayOut", kPlayOut,
                          "Failed to send incoming message: Resource temporarily unavailable",
                          core::ReadDispatchFailed, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A dialer that fails at once, for the attempts' timing on a ManualClock.
TEST(ClientTimingTest, AttemptsFollowTheBackOff) {
    LogCapture log;
    ::core::sync::ManualClock clock;
    std::mutex mutex;
    std::condition_variable dialed;
    std::vector<std::chrono::milliseconds> attempts;
    Dialer dialer = [&](const std::string&, const std::string&) {
        std::lock_guard lock(mutex);
        attempts.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()));
        dialed.notify_all();
        return DialResult{nullptr, core::ConnectFailed, Error("Failed to connect: refused")};
    };
    Timings timings;
    timings.clock = &clock;

    core::AppConfiguration empty;
    auto service = core::NewBridgeService(empty).first;
    core::ConnectorConfig config;
    config.Name = "Link #0";
    core::PacketReader reader;
    Client client(*service, config, reader, dialer, timings);

    // Moves the clock by `d` once the loop waits, and waits for the attempt that follows.
    auto step = [&](std::chrono::seconds d, std::size_t attempt) {
        clock.WaitForSleepers(1);
        clock.Advance(d);
        std::unique_lock lock(mutex);
        dialed.wait(lock, [&] { return attempts.size() >= attempt; });
    };
    const std::chrono::seconds delays[] = {2s, 1s, 1s, 2s, 3s, 5s, 7s, 10s, 10s};
    std::chrono::milliseconds at{0};
    std::vector<std::chrono::milliseconds> expected;
    for (std::size_t i = 0; i < std::size(delays); ++i) {
        step(delays[i], i + 1);
        at += delays[i];
        expected.push_back(at);
    }
    EXPECT_EQ(attempts, expected);
    clock.WaitForSleepers(1);  // the failed attempt is recorded before the loop waits again
    EXPECT_EQ(client.GetLastError().Code, core::RemoteClientOffline);
    EXPECT_TRUE(log.waitFor("Failed to connect: refused", static_cast<int>(std::size(delays))));
    client.Stop(Error());
    EXPECT_EQ(log.count("Canceled client reconnection"), 1);
}

}  // namespace
}  // namespace bridge::jps
