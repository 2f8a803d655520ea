#include "bridge/jps/write.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "bridge/jps/jps_testing.h"
#include "core/sync/clock.h"
#include "core/sync/select.h"

namespace bridge::jps {
namespace {

using namespace std::chrono_literals;
using core::PcmPacket;
using ::core::sync::Channel;
using ::core::sync::ManualClock;
using ::core::sync::Reply;
using ::core::sync::Select;
using ::core::sync::Ticker;
using ::core::util::Error;

// A socket that keeps what is written to it, or fails every write.
class RecordingSocket final : public Socket {
  public:
    std::pair<std::size_t, Error> Read(std::span<std::uint8_t>, std::chrono::nanoseconds) override {
        return {0, ClosedError()};
    }
    Error Write(std::span<const std::uint8_t> d) override {
        if (closed) return Error::Wrap("write udp 127.0.0.1:1222->127.0.0.1:1221", ClosedError());
        if (failWrites) return Error::FromCode(std::make_error_code(std::errc::connection_refused));
        written.emplace_back(d.begin(), d.end());
        return Error();
    }
    Error Close() override { return Error(); }
    std::string LocalAddress() const override { return "127.0.0.1:1222"; }
    std::string RemoteAddress() const override { return "127.0.0.1:1221"; }

    std::vector<std::vector<std::uint8_t>> written;
    bool failWrites = false;
    bool closed = false;  // as after the read loop has closed it
};

// The send path on a ManualClock, its steps driven by the test as the loop would drive them.
class WriterTest : public ::testing::Test {
  protected:
    WriterTest() {
        config_.JitterBufferSize = 10;
        timings_.clock = &clock_;
    }

    Writer& writer() {
        if (!writer_) {
            ctx_ = std::make_unique<Context>(jobs_, config_, socket_, state_, log_, timings_);
            writer_ = std::make_unique<Writer>(*ctx_);
        }
        return *writer_;
    }

    // Whether the ticker has a tick due now (taking it).
    static bool due(Ticker& t) { return Select().On(t).Poll() == 0; }

    // Moves the clock by `d` and runs the write ticker's step when it is due; whether it was.
    bool writeTickAfter(std::chrono::nanoseconds d) {
        clock_.Advance(d);
        if (!due(writer().writeTicker())) return false;
        EXPECT_FALSE(writer().OnWriteTick());
        return true;
    }

    Error packets(int n, int samples = 160, int rate = 8000) {
        for (int i = 0; i < n; ++i) {
            PcmPacket p(std::vector<std::int16_t>(samples, 1000), 1, rate);
            if (Error err = writer().OnPacket(&p)) return err;
        }
        return Error();
    }

    // The kinds of datagram written so far: 'A' audio, 'E' end or keepalive packet.
    std::string kinds() const {
        std::string out;
        for (const auto& d : socket_.written) out += d.size() == 808 ? 'A' : 'E';
        return out;
    }

    testing::LogCapture capture_;
    ManualClock clock_;
    Timings timings_;
    ::core::sync::JobCounter jobs_;
    core::JpsConfig config_;
    RecordingSocket socket_;
    ClientState state_;
    const core::ConnectorLog log_{"Link #0 JPS", clock_};
    std::unique_ptr<Context> ctx_;
    std::unique_ptr<Writer> writer_;
};

TEST_F(WriterTest, KeepalivesEvery4sWhileIdleOnly) {
    Writer& w = writer();
    clock_.Advance(3999ms);
    EXPECT_FALSE(due(w.keepaliveTicker()));
    clock_.Advance(1ms);
    EXPECT_TRUE(due(w.keepaliveTicker()));
    EXPECT_FALSE(w.SendKeepalive());
    EXPECT_FALSE(w.SendKeepalive());
    ASSERT_EQ(socket_.written.size(), 2u);
    EXPECT_EQ(socket_.written[0], (std::vector<std::uint8_t>{0, 5, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(socket_.written[1][0], 1);
    // While a message is being sent: nothing, and no number used.
    ASSERT_FALSE(packets(1));
    EXPECT_FALSE(w.SendKeepalive());
    EXPECT_EQ(socket_.written.size(), 2u);
    EXPECT_EQ(ctx_->packetNum, 2);
}

TEST_F(WriterTest, MessageLengthsAndTheirDatagrams) {
    struct Case {
        int packets;        // of 20 ms at 8 kHz, then the end
        std::string kinds;  // what the ticks send, 100 ms apart
    };
    for (Case c : {Case{10, "AAE"}, Case{9, "AE"}, Case{4, "E"}}) {
        SCOPED_TRACE(c.packets);
        socket_.written.clear();
        ASSERT_FALSE(packets(c.packets));
        ASSERT_FALSE(writer().OnPacket(nullptr));
        EXPECT_TRUE(state_.IsSending());
        EXPECT_FALSE(writeTickAfter(99ms));
        EXPECT_TRUE(writeTickAfter(1ms));
        while (state_.IsSending()) ASSERT_TRUE(writeTickAfter(100ms));
        EXPECT_EQ(kinds(), c.kinds);
        EXPECT_EQ(ctx_->packetNum, 0);  // back to 0 after the end packet
        EXPECT_EQ(ctx_->jitterBuffer.Size(), 0u);
        // Idle again: the write ticker's next tick is 20 s away.
        EXPECT_FALSE(writeTickAfter(19999ms));
        EXPECT_TRUE(writeTickAfter(1ms));
        EXPECT_EQ(kinds(), c.kinds);
    }
    EXPECT_EQ(capture_.count("Outgoing message started"), 3);
    EXPECT_EQ(capture_.count("Outgoing message is over"), 3);
}

TEST_F(WriterTest, AFullBufferStartsSendingAndDatagramsCarryTheAudio) {
    ASSERT_FALSE(packets(49, 320, 16000));
    EXPECT_EQ(capture_.count("Dequeueing the buffered packets"), 0);
    ASSERT_FALSE(packets(1, 320, 16000));  // the 50th fills 400 frames
    EXPECT_EQ(capture_.count("Dequeueing the buffered packets"), 1);
    EXPECT_TRUE(writeTickAfter(100ms));
    ASSERT_EQ(socket_.written.size(), 1u);
    const std::vector<std::uint8_t>& d = socket_.written[0];
    EXPECT_EQ(std::vector<std::uint8_t>(d.begin(), d.begin() + 8),
              (std::vector<std::uint8_t>{0, 5, 0, 5, 1, 0, 0, 0}));
    EXPECT_EQ(std::vector<std::uint8_t>(d.begin() + 8, d.end()),
              std::vector<std::uint8_t>(800, 0xCE));  // +1000
}

TEST_F(WriterTest, AMessageLongerThanTheBufferGoesOutWhole) {
    // 10 s in 20 ms packets at their real pace, each one stored just before the tick that
    // falls at its time: once sending, the buffer swings above its capacity between ticks.
    for (int i = 0; i < 500; ++i) {
        ASSERT_FALSE(packets(1));
        writeTickAfter(20ms);
    }
    ASSERT_FALSE(writer().OnPacket(nullptr));
    while (state_.IsSending()) writeTickAfter(100ms);
    EXPECT_EQ(kinds(), std::string(100, 'A') + "E");  // 4000 frames in, 100 datagrams out
    EXPECT_EQ(capture_.count("Jitter buffer is starving. Paused to refill"), 0);
}

TEST_F(WriterTest, FlowTimeOutEndsAMessageThatStopsComing) {
    ASSERT_FALSE(packets(10));  // 80 frames, no end
    EXPECT_FALSE(writeTickAfter(19999ms));
    EXPECT_TRUE(writeTickAfter(1ms));
    EXPECT_EQ(capture_.count("Packet flow is timed out"), 1);
    EXPECT_EQ(state_.GetLastError().Code, core::SendTimeout);
    EXPECT_TRUE(writeTickAfter(100ms));
    EXPECT_TRUE(writeTickAfter(100ms));
    EXPECT_TRUE(writeTickAfter(100ms));
    EXPECT_EQ(kinds(), "AAE");
    EXPECT_FALSE(state_.IsSending());
}

TEST_F(WriterTest, FlowTimeOutWithAnEmptyBufferSendsTheEndAtTheNextTick) {
    ASSERT_FALSE(packets(1, 19));  // starts the message, stores nothing
    EXPECT_TRUE(state_.IsSending());
    EXPECT_TRUE(writeTickAfter(20s));
    EXPECT_EQ(capture_.count("Packet flow is timed out"), 1);
    // The message's tail is still going out: a new packet is refused.
    EXPECT_EQ(packets(1).Text(), "Previous message is still sending");
    EXPECT_TRUE(writeTickAfter(100ms));
    EXPECT_EQ(kinds(), "E");
    EXPECT_FALSE(state_.IsSending());
}

// A message that stops without its end: the flow time-out ends it. Its own end, when it comes
// while the rest goes out (the far side's own stall time-out), belongs to it: taken without a
// line, and the time-out stays the recorded cause.
struct LateEndCase {
    const char* name;
    int samples;        // of the one packet before the stall: a whole 20 ms, or too few to store
    std::string kinds;  // what goes out after the time-out
};

void PrintTo(const LateEndCase& c, std::ostream* os) {
    *os << c.name;
}

class LateEndTest : public WriterTest, public ::testing::WithParamInterface<LateEndCase> {};

TEST_P(LateEndTest, TheEndOfATimedOutMessageKeepsItsCause) {
    const LateEndCase& c = GetParam();
    ASSERT_FALSE(packets(5, c.samples));
    EXPECT_TRUE(writeTickAfter(20s));
    EXPECT_EQ(capture_.count("Packet flow is timed out"), 1);

    EXPECT_FALSE(writer().OnPacket(nullptr));
    EXPECT_EQ(capture_.count("Previous message is still sending"), 0);
    EXPECT_EQ(state_.GetLastError().Code, core::SendTimeout);
    for (int i = 0; i < 20 && state_.IsSending(); ++i) writeTickAfter(100ms);
    EXPECT_EQ(kinds(), c.kinds);
    EXPECT_EQ(state_.GetLastError().Code, core::SendTimeout);
    EXPECT_EQ(state_.GetLastError().Err.Text(), "Packet flow is timed out");
}

INSTANTIATE_TEST_SUITE_P(Cases, LateEndTest,
                         ::testing::Values(LateEndCase{"AudioLeft", 160, "AE"},
                                           LateEndCase{"NothingLeft", 3, "E"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WriterTest, StarvationPausesAndWaitsForTheBufferToFill) {
    config_.JitterBufferSize = 1;  // 40 frames
    ASSERT_FALSE(packets(5));
    EXPECT_TRUE(writeTickAfter(100ms));
    EXPECT_EQ(kinds(), "A");
    ASSERT_FALSE(packets(2));  // 16 frames: too few for a datagram
    EXPECT_TRUE(writeTickAfter(100ms));
    EXPECT_EQ(capture_.count("Jitter buffer is starving. Paused to refill"), 1);
    EXPECT_EQ(state_.GetLastError().Code, core::SendBufferStarving);
    // Paused: the next tick is the flow time-out, 20 s later, unless the buffer fills first.
    EXPECT_FALSE(writeTickAfter(19999ms));
    ASSERT_FALSE(packets(3));  // 40 frames: sending again, 100 ms later
    EXPECT_TRUE(writeTickAfter(100ms));
    EXPECT_EQ(kinds(), "AA");
    EXPECT_EQ(capture_.count("Packet flow is timed out"), 0);
}

TEST_F(WriterTest, RefusalsAreRecordedAndLogged) {
    // Half-duplex: an incoming message refuses an outgoing one; its end alone is no error.
    state_.SetReceiving(true);
    EXPECT_EQ(packets(1).Text(), "Ignored outgoing message. Incoming is receiving");
    EXPECT_EQ(packets(1).Text(), "Ignored outgoing message. Incoming is receiving");
    EXPECT_EQ(capture_.count("Ignored outgoing message. Incoming is receiving"), 2);
    EXPECT_EQ(state_.GetLastError().Code, core::PreviousMessageReading);
    EXPECT_FALSE(writer().OnPacket(nullptr));
    EXPECT_FALSE(state_.IsSending());

    // A rate the buffer cannot convert: 2007, and the message stays started.
    state_.SetReceiving(false);
    Error err = packets(1, 882, 44100);
    EXPECT_EQ(err.OwnText(), "Failed to handle PCM packet");
    EXPECT_EQ(state_.GetLastError().Code, core::SendBadPCMPacket);
    EXPECT_TRUE(state_.IsSending());

    // After the end is stored: every request is refused until the tail is out.
    ASSERT_FALSE(packets(1));
    ASSERT_FALSE(writer().OnPacket(nullptr));
    EXPECT_EQ(packets(1).Text(), "Previous message is still sending");
    EXPECT_EQ(writer().OnPacket(nullptr).Text(), "Previous message is still sending");
    EXPECT_EQ(state_.GetLastError().Code, core::PreviousMessageSending);
}

TEST_F(WriterTest, FullDuplexSendsWhileReceiving) {
    config_.FullDuplex = true;
    state_.SetReceiving(true);
    EXPECT_FALSE(packets(1));
    EXPECT_TRUE(state_.IsSending());
}

TEST_F(WriterTest, AFailedWriteEndsTheMessage) {
    ASSERT_FALSE(packets(5));
    ASSERT_FALSE(writer().OnPacket(nullptr));
    socket_.failWrites = true;
    clock_.Advance(100ms);
    ASSERT_TRUE(due(writer().writeTicker()));
    Error err = writer().OnWriteTick();
    EXPECT_TRUE(err);
    EXPECT_EQ(capture_.count("Outgoing message is over"), 1);
    EXPECT_FALSE(state_.IsSending());
    EXPECT_EQ(ctx_->packetNum, 0);
}

struct SendFailureCase {
    const char* name;
    bool sending;        // a message's datagram is due; otherwise an idle keepalive
    bool closed;         // the read loop has closed the socket; otherwise the network refuses
    std::string logged;  // the loop's error line; empty for none
    std::int32_t code;   // the error recorded; 0 for none
};

void PrintTo(const SendFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class WriteLoopEndTest : public WriterTest,
                         public ::testing::WithParamInterface<SendFailureCase> {};

// A failed send ends the write loop. On a socket that the read loop has closed (and logged why)
// it ends quietly; any other failure is recorded and logged with its cause.
TEST_P(WriteLoopEndTest, AFailedSendEndsTheLoop) {
    const SendFailureCase& c = GetParam();
    if (c.sending) {
        ASSERT_FALSE(packets(10));
        ASSERT_FALSE(writer().OnPacket(nullptr));  // the next tick, 100 ms on, sends
    }
    socket_.closed = c.closed;
    socket_.failWrites = !c.closed;
    Channel<PacketWrite> chWrite;
    Channel<Reply<bool>> chDisconnect;
    Channel<bool> chReady, ended;
    jobs_.Add(1);
    std::jthread loop([&] { writer().Run(chWrite, chDisconnect, chReady, ended); });
    ASSERT_EQ(chReady.Receive(), true);

    clock_.Advance(c.sending ? 100ms : 4s);
    // The loop closes `ended` on its way out.
    if (Select().Recv(ended, [](std::optional<bool>) {}).WaitFor(10s) != 0) {
        ADD_FAILURE() << "the failed send did not end the loop";
        Reply<bool> disconnected;
        chDisconnect.Send(disconnected);
        disconnected.Wait();
    }
    loop.join();

    std::vector<std::string> failures;
    for (const std::string& m : capture_.messages()) {
        if (m.starts_with("Failed sending")) failures.push_back(m);
    }
    EXPECT_EQ(failures,
              c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged});
    EXPECT_EQ(state_.GetLastError().Code, c.code);
    EXPECT_FALSE(state_.IsWriteReady());
    EXPECT_EQ(capture_.count("Outgoing message is over"), c.sending ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteLoopEndTest,
    ::testing::Values(SendFailureCase{"IdleOnAClosedSocket", false, true, "", 0},
                      SendFailureCase{"SendingOnAClosedSocket", true, true, "", 0},
                      SendFailureCase{"IdleRefused", false, false,
                                      "Failed sending keepalive: Connection refused",
                                      core::SendKeepaliveFailed},
                      SendFailureCase{"SendingRefused", true, false,
                                      "Failed sending audio: Connection refused",
                                      core::SendFailed}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bridge::jps
