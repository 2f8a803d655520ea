/*
 * Tests cover a new ClientState's defaults and that its last error is replaced whole while another
 * thread writes it. They check disconnect's two outcomes through a fake socket whose close result
 * is chosen. They also check that Context::Reset clears a context's buffer and counters.
 */
#include "bridge/jps/state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bridge/jps/jps_testing.h"

namespace bridge::jps {
namespace {

using ::core::util::Error;

TEST(ClientStateTest, NewStateIsClear) {
    ClientState state;
    EXPECT_FALSE(state.IsRunning());
    EXPECT_FALSE(state.IsSending());
    EXPECT_FALSE(state.IsReceiving());
    EXPECT_FALSE(state.IsReadReady());
    EXPECT_FALSE(state.IsWriteReady());
    EXPECT_FALSE(state.GetStartTime());
    core::LastError last = state.GetLastError();
    EXPECT_EQ(last.Code, 0);
    EXPECT_FALSE(last.Err);
    EXPECT_EQ(last.Time, std::chrono::system_clock::time_point{});
}

// The writer alternates code 1000 with "even" and 1001 with "odd" (i = 0 gives 1000 "even", i = 1
// gives 1001 "odd"), so any mismatched pair read here shows a torn update.
TEST(ClientStateTest, LastErrorIsReplacedAsAWhole) {
    ClientState state;
    std::atomic<bool> done{false};
    std::jthread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            state.SetLastError(1000 + i % 2, Error(i % 2 ? "odd" : "even"));
        }
        done = true;
    });
    while (!done) {
        core::LastError last = state.GetLastError();
        // Code 0 is the empty error before the first write, which has no text to check.
        if (last.Code == 0) continue;
        EXPECT_EQ(last.Err.Text(), last.Code == 1001 ? "odd" : "even");
    }
}

// A socket that only counts its closes.
class ClosingSocket final : public Socket {
  public:
    // The first Close returns closeError_; the default empty error means a successful close.
    explicit ClosingSocket(Error closeError = Error()) : closeError_(std::move(closeError)) {}
    std::pair<std::size_t, Error> Read(std::span<std::uint8_t>, std::chrono::nanoseconds) override {
        return {0, ClosedError()};
    }
    Error Write(std::span<const std::uint8_t>) override { return Error(); }
    Error Close() override {
        // Later closes return a wrapped closed error, so the test also checks that IsClosedError
        // sees through a wrap.
        if (closes_++ > 0) return Error::Wrap("close udp", ClosedError());
        return closeError_;
    }
    std::string LocalAddress() const override { return ""; }
    std::string RemoteAddress() const override { return ""; }
    int closes_ = 0;

  private:
    Error closeError_;
};

TEST(DisconnectTest, ClosingTwiceIsSilent) {
    testing::LogCapture capture;
    const core::ConnectorLog log("Test JPS");
    ClosingSocket socket;
    disconnect(log, socket);
    disconnect(log, socket);
    EXPECT_EQ(socket.closes_, 2);
    EXPECT_TRUE(capture.messages().empty());
}

TEST(DisconnectDeathTest, OtherCloseFailuresCrash) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const core::ConnectorLog log("Test JPS");
    // The child must end with exit code 2 and write the panic line that disconnect logs.
    EXPECT_EXIT(
        {
            core::AppConfiguration console;  // the dying child logs to its standard output
            console.Log.DisableLoggingToFile = true;
            core::LoggerUpdate(&console);
            ClosingSocket socket(Error::FromCode(std::make_error_code(std::errc::io_error)));
            disconnect(log, socket);
        },
        ::testing::ExitedWithCode(2), "panic: Failed to close connection: .*\\. Panic!");
}

TEST(ContextTest, ResetEmptiesTheBufferAndClearsCounters) {
    ::core::sync::JobCounter jobs;
    core::JpsConfig config;
    config.JitterBufferSize = 10;
    ClosingSocket socket;
    ClientState state;
    const core::ConnectorLog log("Test JPS");
    Context ctx(jobs, config, socket, state, log, Timings{});
    core::PcmPacket p(std::vector<std::int16_t>(800, 1), 1, 8000);
    ASSERT_FALSE(ctx.jitterBuffer.PushPacket(&p));
    // Both pushes must succeed, since PushPacket returns an empty error on success, so the buffer
    // holds entries before Reset.
    ASSERT_FALSE(ctx.jitterBuffer.PushPacket(nullptr));
    ctx.packetNum = 17;
    ctx.isDequeueing = true;
    ctx.Reset();
    EXPECT_EQ(ctx.jitterBuffer.Size(), 0u);
    EXPECT_EQ(ctx.packetNum, 0);
    EXPECT_FALSE(ctx.isDequeueing);
    // Reset keeps the capacity that the configured size of 10 gave the buffer.
    EXPECT_EQ(ctx.jitterBuffer.framesCapacity(), 400);
}

}  // namespace
}  // namespace bridge::jps
