// The event loop's handlers, driven one event at a time on the test's thread.
#include "bridge/kylto/event_loop.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "bridge/core/config.h"
#include "bridge/core/pcm_packet.h"
#include "bridge/kylto/audio.h"
#include "bridge/kylto/fake_websocket_testing.h"

namespace bridge::kylto {
namespace {

using namespace std::chrono_literals;
using ::bridge::core::KyltoConfig;
using ::core::sync::ManualClock;
using ::core::sync::Reply;
using testing::audioMessage;
using testing::commandOf;
using testing::FakeConnection;
using testing::FakeWebSocket;
using testing::jpsPacket;

class EventLoopTest : public ::testing::Test {
  protected:
    EventLoopTest()
        : core_("Link #0 Kylto", config_,
                [this](PcmPacket* p) {
                    forwarded_.push_back(p ? static_cast<int>(p->GetData()->size()) : -1);
                    return forwardResult_;
                },
                clock_, {}),
          server_(std::make_shared<FakeConnection>()),
          ws_(server_),
          loop_(core_, ws_, state_) {}

    // The command names and "audio" packets the loop has sent since the last call.
    std::vector<std::string> sent() {
        std::vector<std::string> kinds;
        for (const Message& m : server_->Pending()) kinds.push_back(commandOf(m));
        return kinds;
    }

    // Hands the loop one write request; the answer, or nullopt while the request is held.
    // A write that starts the pause is answered at once.
    std::optional<Error> write(PcmPacket* packet, bool force) {
        Reply<Error> reply;
        loop_.handleWrite(PacketWrite{reply, packet, force});
        return reply.WaitFor(0ms);
    }

    void command(const std::string& json) { loop_.handleCommand(parseResponse(json).value()); }

    // Logged on and the channel online, nothing sent yet.
    void becomeReady() {
        state_.authState = AuthOK;
        state_.isOnline = true;
    }

    // An outgoing stream whose start_stream waits for its response: the request is held.
    Reply<Error> startPendingStream(PcmPacket& packet, bool force = false) {
        Reply<Error> reply;
        loop_.handleWrite(PacketWrite{reply, &packet, force});
        EXPECT_EQ(sent(), std::vector<std::string>{"start_stream"});
        return reply;
    }

    // An incoming stream of 20 ms mono 8 kHz packets with id `id`.
    void startIncoming(int id) {
        command(R"({"command":"on_stream_start","stream_id":)" + std::to_string(id) +
                R"(,"codec_header":"QB8BFA==","packet_duration":20})");
    }

    KyltoConfig config_{"token", "ws://server", "bridge", "secret", "dispatch"};
    testing::LogCapture log_;
    ManualClock clock_;
    std::vector<int> forwarded_;  // sample counts handed to the link, -1 for an end
    Error forwardResult_;
    ClientCore core_;
    std::shared_ptr<FakeConnection> server_;
    FakeWebSocket ws_;
    ClientState state_;
    EventLoop loop_;
};

TEST_F(EventLoopTest, WriteRules) {
    struct Case {
        std::string name;
        int auth;
        bool online, sending, receiving, force, packet;
        std::optional<std::string> answer;  // nullopt: held for the stream start
        std::int32_t code;
        std::vector<std::string> sent;
        bool paused;
    };
    const Case cases[] = {
        {"1 not logged on",
         AuthNone,
         true,
         false,
         false,
         false,
         true,
         "Not authorized",
         3002,
         {},
         false},
        {"1 refused logon, end",
         AuthFail,
         true,
         false,
         false,
         true,
         false,
         "Not authorized",
         3002,
         {},
         false},
        {"2 offline",
         AuthOK,
         false,
         false,
         false,
         true,
         true,
         "Channel is not online",
         3003,
         {},
         false},
        {"3 sending, end", AuthOK, true, true, false, false, false, "", 0, {"stop_stream"}, true},
        {"3 sending while receiving, end",
         AuthOK,
         true,
         true,
         true,
         false,
         false,
         "",
         0,
         {"stop_stream"},
         true},
        {"4 sending, packet", AuthOK, true, true, false, false, true, "", 0, {"audio"}, false},
        {"4 sending while receiving",
         AuthOK,
         true,
         true,
         true,
         false,
         true,
         "",
         0,
         {"audio"},
         false},
        {"5 receiving, forced packet",
         AuthOK,
         true,
         false,
         true,
         true,
         true,
         std::nullopt,
         0,
         {"start_stream"},
         false},
        {"6 receiving, forced end", AuthOK, true, false, true, true, false, "", 0, {}, false},
        {"7 receiving, packet",
         AuthOK,
         true,
         false,
         true,
         false,
         true,
         "Client busy. Incoming message",
         1004,
         {},
         false},
        {"7 receiving, end",
         AuthOK,
         true,
         false,
         true,
         false,
         false,
         "Client busy. Incoming message",
         1004,
         {},
         false},
        {"8 idle, end", AuthOK, true, false, false, false, false, "", 0, {}, false},
        {"9 idle, packet",
         AuthOK,
         true,
         false,
         false,
         false,
         true,
         std::nullopt,
         0,
         {"start_stream"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventLoop loop(core_, ws_, state_);
        state_ = {};
        state_.authState = c.auth;
        state_.isOnline = c.online;
        state_.isSending = c.sending;
        state_.isReceiving = c.receiving;
        loop.context().sendStreamId = 7;
        loop.context().encoder = Encoder::Create(8000, 1).first;
        PcmPacket packet = jpsPacket();

        Reply<Error> reply;
        loop.handleWrite(PacketWrite{reply, c.packet ? &packet : nullptr, c.force});
        auto answer = reply.WaitFor(0ms);

        ASSERT_EQ(answer.has_value(), c.answer.has_value());
        if (answer) {
            EXPECT_EQ(answer->Text(), *c.answer);
        }
        EXPECT_EQ(state_.lastError.Code, c.code);
        EXPECT_EQ(sent(), c.sent);
        EXPECT_EQ(loop.pausing(), c.paused);
        loop.context().FlushBufferedRequest({});
    }
}

TEST_F(EventLoopTest, LogonSendsSequenceOneAndWaits30s) {
    ASSERT_FALSE(loop_.channelAuthorize());
    auto logon = server_->Next().value();
    EXPECT_EQ(logon.data, R"({"seq":1,"command":"logon","username":"bridge","password":"secret",)"
                          R"("channel":"dispatch","auth_token":"token"})");
    EXPECT_EQ(state_.authState, AuthNone);
    EXPECT_TRUE(loop_.context().timeoutTimer.Stop());  // armed for the response
}

TEST_F(EventLoopTest, LogonThatCannotBeSentClosesTheConnection) {
    server_->FailWrites(Error("gone"));
    EXPECT_EQ(loop_.channelAuthorize().Text(), "gone");
    EXPECT_EQ(state_.lastError.Code, ::bridge::core::Unauthorized);
    EXPECT_EQ(state_.lastError.Err.Text(), "Failed to send logon response: gone");
    EXPECT_TRUE(server_->closed());
    EXPECT_FALSE(loop_.context().timeoutTimer.Stop());  // not armed
}

TEST_F(EventLoopTest, LogonResponses) {
    struct Case {
        std::string response;
        int auth;
        std::int32_t code;
        std::string error;
        bool closed;
    };
    const Case cases[] = {
        {R"({"seq":1,"success":true})", AuthOK, 0, "", false},
        {R"({"seq":1,"success":true,"error":"not authorized"})", AuthOK, 0, "", false},
        {R"({"seq":1,"error":"invalid password"})", AuthFail, 3002,
         "Authorization failed for user 'bridge': invalid password", true},
        {R"({"seq":1,"error":"Invalid password"})", AuthNone, 3002,
         "Error while authorizing: Invalid password", true},
        {R"({"seq":1,"error":"brute force "})", AuthNone, 3002,
         "Error while authorizing: brute force ", true},
        {R"({"seq":1,"success":false})", AuthNone, 3002, "Unexpected authentication response",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.response);
        auto server = std::make_shared<FakeConnection>();
        FakeWebSocket ws(server);
        state_ = {};
        EventLoop loop(core_, ws, state_);
        ASSERT_FALSE(loop.channelAuthorize());
        loop.handleCommand(parseResponse(c.response).value());
        EXPECT_EQ(state_.authState, c.auth);
        EXPECT_EQ(state_.lastError.Code, c.code);
        EXPECT_EQ(state_.lastError.Err.Text(), c.error);
        EXPECT_EQ(server->closed(), c.closed);
        // After a success the timer waits 30 s for the channel; after a failure it is stopped.
        EXPECT_EQ(loop.context().timeoutTimer.Stop(), !c.closed);
    }
    EXPECT_TRUE(log_.waitFor("User 'bridge' authorized", 2));
}

// A server's texts stay on the line of their event: a forged line, a terminal escape and a NUL
// are written escaped, a huge text is cut; the last error keeps the text as it came.
TEST_F(EventLoopTest, ServerTextsCannotForgeOrBloatLogLines) {
    const std::string forged = "x\n13 Dec 26 06:00:00 UTC [Bridge] Exited by user\r\nFORGED";
    const std::string shown = "x\\n13 Dec 26 06:00:00 UTC [Bridge] Exited by user\\r\\nFORGED";
    const std::string huge(1 << 20, 'e');
    const auto json = [](const std::string& text) {
        std::string escaped;
        for (char c : text) {
            escaped += c == '\n'     ? "\\n"
                       : c == '\r'   ? "\\r"
                       : c == '\x1b' ? "\\u001b"
                                     : std::string(1, c);
        }
        return escaped;
    };
    command(R"({"error":")" + json(forged) + R"("})");
    command(R"({"seq":)" + std::to_string(loop_.context().seqNum) + R"(,"error":")" +
            json("\x1b[2J" + forged) + R"("})");
    EXPECT_EQ(state_.lastError.Err.Text(), "Error while authorizing: \x1b[2J" + forged);
    command(R"({"seq":)" + std::to_string(loop_.context().seqNum) + R"(,"error":")" + huge +
            R"("})");
    EXPECT_EQ(state_.lastError.Err.Text(), "Error while authorizing: " + huge);  // whole

    const std::vector<std::string> messages = log_.messages();
    // The error's whole text is from outside; it is cut at the bound.
    const std::string error = "Error while authorizing: " + huge;
    const std::string cut = error.substr(0, core::OutsideTextLimit) +
                            fmt::format(" ... ({} bytes in all)", error.size());
    EXPECT_THAT(messages, ::testing::Contains("Server error: " + shown));
    EXPECT_THAT(messages, ::testing::Contains("Error while authorizing: \\x1b[2J" + shown));
    EXPECT_THAT(messages, ::testing::Contains(cut));
    for (const std::string& m : messages) EXPECT_FALSE(m.starts_with("FORGED")) << m;
}

// A server that answers every logon with an error event and the channel online: the first of
// their lines are logged, the rest only counted; the errors that come within 2 s of a logon
// bring no logon of their own.
TEST_F(EventLoopTest, AServerErrorLoopIsRateLimited) {
    constexpr int Errors = 1000;
    for (int i = 0; i < Errors; ++i) {
        command(R"({"error":"maintenance )" + std::to_string(i) + R"("})");
        command(R"({"command":"on_channel_status","channel":"dispatch","status":"online"})");
    }
    EXPECT_EQ(sent(), std::vector<std::string>{"logon"});  // the next one waits for its turn
    EXPECT_EQ(state_.authState, AuthNone);
    const std::vector<std::string> messages = log_.messages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0], "Server error: maintenance 0");
    EXPECT_EQ(messages[1], "Authorizing");
    const auto count = [&](const std::string& prefix) {
        return std::count_if(messages.begin(), messages.end(),
                             [&](const std::string& m) { return m.starts_with(prefix); });
    };
    // The clock stands still: one burst of each kind, the errors' and the channel events'.
    EXPECT_EQ(count("Server error: "), 20);
    EXPECT_EQ(count("Channel 'dispatch' is online"), 300);
    EXPECT_EQ(count("Authorizing"), 1);
    EXPECT_EQ(count("Suppressed "), 0);
    // Once the interval is over on the loop's clock, the next frame reports both counts.
    clock_.Advance(30s);
    loop_.handleFrame("no command");
    EXPECT_EQ(log_.count("Suppressed 980 lines (more than 20 in 30 s)"), 1);
    EXPECT_EQ(log_.count("Suppressed 700 lines (more than 300 in 30 s)"), 1);
}

// A server that starts and stops streams as fast as it can: the first lines of the burst are
// written and the rest counted, the count reported once the interval is over; each stream still
// reaches the link, and a stream after the interval is logged again.
TEST_F(EventLoopTest, AStreamFloodIsCutToTheBurstAndCounted) {
    becomeReady();
    constexpr int Pairs = 2000;
    for (int id = 1; id <= Pairs; ++id) {
        startIncoming(id);
        command(R"({"command":"on_stream_stop","stream_id":)" + std::to_string(id) + "}");
    }
    EXPECT_EQ(forwarded_, std::vector<int>(Pairs, -1));
    EXPECT_EQ(log_.count("Incoming message started") + log_.count("Incoming message is over"), 300);
    clock_.Advance(29s);
    loop_.handleFrame("no command");
    EXPECT_EQ(log_.count("Suppressed 3700 lines (more than 300 in 30 s)"), 0);
    clock_.Advance(1s);
    loop_.handleFrame("no command");
    EXPECT_EQ(log_.count("Suppressed 3700 lines (more than 300 in 30 s)"), 1);
    startIncoming(Pairs + 1);
    EXPECT_EQ(log_.messages().back(), "Incoming message started");
}

TEST_F(EventLoopTest, OnlyTheLatestSequenceNumberIsAResponse) {
    ASSERT_FALSE(loop_.channelAuthorize());  // seq 1
    command(R"({"seq":1,"success":true})");
    command(R"({"command":"on_channel_status","channel":"dispatch","status":"online"})");
    EXPECT_EQ(sent(), std::vector<std::string>{"logon"});
    PcmPacket packet = jpsPacket();
    Reply<Error> held = startPendingStream(packet);  // seq 2
    // A late answer to the logon, a missing seq and seq 0 are events: nothing happens.
    for (const char* json :
         {R"({"seq":1,"success":true,"stream_id":4})", R"({"success":true,"stream_id":4})",
          R"({"seq":0,"success":true,"stream_id":4})"}) {
        command(json);
        EXPECT_FALSE(held.WaitFor(0ms)) << json;
    }
    command(R"({"seq":2,"success":true,"stream_id":4})");
    auto answer = held.WaitFor(0ms);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer);
    auto audio = server_->Next().value();
    EXPECT_EQ(audio.kind, MessageKind::Binary);
    EXPECT_EQ(audio.data.substr(0, 9), std::string("\x01\x00\x00\x00\x04\x00\x00\x00\x01", 9));
}

TEST_F(EventLoopTest, StreamStartResponses) {
    struct Case {
        std::string response;
        std::string answer;
        std::int32_t code;
        bool sending;
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {R"({"seq":1,"success":true,"stream_id":9})", "", 0, true, {"audio"}},
        {R"({"seq":1,"success":true,"stream_id":0})", "No stream ID provided", 3006, false, {}},
        {R"({"seq":1,"success":true,"stream_id":-1})", "No stream ID provided", 3006, false, {}},
        {R"({"seq":1,"success":false,"stream_id":9})", "No stream ID provided", 3006, false, {}},
        {R"({"seq":1,"success":true,"stream_id":9,"error":"busy"})", "busy", 3006, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.response);
        state_ = {};
        EventLoop loop(core_, ws_, state_);
        becomeReady();
        PcmPacket packet = jpsPacket();
        Reply<Error> reply;
        loop.handleWrite(PacketWrite{reply, &packet, false});
        EXPECT_EQ(sent(), std::vector<std::string>{"start_stream"});
        loop.handleCommand(parseResponse(c.response).value());
        auto answer = reply.WaitFor(0ms);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->Text(), c.answer);
        EXPECT_EQ(state_.lastError.Code, c.code);
        EXPECT_EQ(state_.isSending, c.sending);
        EXPECT_EQ(sent(), c.sent);
        EXPECT_FALSE(loop.context().timeoutTimer.Stop());  // stopped by the response
    }
}

TEST_F(EventLoopTest, AnOutgoingStreamSendsPacketsOneTwoThreeThenStops) {
    becomeReady();
    PcmPacket first = jpsPacket();
    Reply<Error> held = startPendingStream(first);
    command(R"({"seq":1,"success":true,"stream_id":300})");
    ASSERT_TRUE(held.WaitFor(0ms));
    for (int i = 0; i < 2; ++i) {
        PcmPacket next = jpsPacket();
        EXPECT_EQ(write(&next, false).value().Text(), "");
    }
    EXPECT_EQ(write(nullptr, false).value().Text(), "");
    EXPECT_TRUE(loop_.pausing());
    auto messages = server_->Pending();
    ASSERT_EQ(messages.size(), 4u);
    for (std::uint8_t id = 1; id <= 3; ++id) {
        EXPECT_EQ(messages[id - 1].data.substr(0, 9),
                  std::string("\x01\x00\x00\x01\x2c\x00\x00\x00", 8) + static_cast<char>(id));
    }
    EXPECT_EQ(messages[3].data, R"({"command":"stop_stream","stream_id":300})");
    EXPECT_FALSE(state_.isSending);
    EXPECT_TRUE(log_.waitFor("Outgoing message is over"));
}

TEST_F(EventLoopTest, AStreamStartTimesOutAfter20s) {
    becomeReady();
    PcmPacket packet = jpsPacket();
    Reply<Error> held = startPendingStream(packet);
    loop_.handleTimeout();
    auto answer = held.WaitFor(0ms);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Text(), "Stream start is timed out");
    EXPECT_EQ(state_.lastError.Code, ::bridge::core::StartStreamFailed);
    EXPECT_FALSE(state_.isSending);
    EXPECT_FALSE(server_->closed());
    // The late response is ignored; no stop_stream follows.
    command(R"({"seq":1,"success":true,"stream_id":4})");
    EXPECT_TRUE(sent().empty());
}

TEST_F(EventLoopTest, TimeOuts) {
    struct Case {
        int auth;
        bool online;
        std::int32_t code;
        std::string error;
        bool closed;
    };
    const Case cases[] = {
        {AuthNone, false, 3002, "No authorization response for 30s. Reconnecting", true},
        {AuthOK, false, 3003, "Channel is not online for 30s. Reconnecting", true},
        {AuthOK, true, 0, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        auto server = std::make_shared<FakeConnection>();
        FakeWebSocket ws(server);
        state_ = {};
        state_.authState = c.auth;
        state_.isOnline = c.online;
        EventLoop loop(core_, ws, state_);
        loop.handleTimeout();
        EXPECT_EQ(state_.lastError.Code, c.code);
        EXPECT_EQ(state_.lastError.Err.Text(), c.error);
        EXPECT_EQ(server->closed(), c.closed);
    }
}

TEST_F(EventLoopTest, ChannelStatus) {
    struct Case {
        std::string event;
        bool online;
        std::int32_t code;
        bool closed;
        bool relogon;
    };
    const Case cases[] = {
        {R"({"command":"on_channel_status","channel":"dispatch","status":"online"})", true, 0,
         false, false},
        {R"({"command":"on_channel_status","channel":"dispatch","status":"offline"})", false, 3003,
         true, false},
        {R"({"command":"on_channel_status","channel":"Dispatch","status":"online"})", false, 0,
         false, false},
        {R"({"command":"on_channel_status","channel":"other","status":"offline"})", false, 0, false,
         false},
        {R"({"command":"on_channel_status","channel":"dispatch","status":"away"})", false, 0, false,
         false},
        {R"({"command":"on_channel_status","channel":"dispatch","status":"away","error":"x"})",
         false, 0, false, true},
        {R"({"command":"on_channel_status","channel":"other","status":"online","error":"x"})",
         false, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        auto server = std::make_shared<FakeConnection>();
        FakeWebSocket ws(server);
        state_ = {};
        state_.authState = AuthOK;
        EventLoop loop(core_, ws, state_);
        loop.context().timeoutTimer.Arm(OnlineTimeout);
        loop.handleCommand(parseResponse(c.event).value());
        EXPECT_EQ(state_.isOnline, c.online);
        EXPECT_EQ(state_.lastError.Code, c.code);
        EXPECT_EQ(server->closed(), c.closed);
        auto messages = server->Pending();
        EXPECT_EQ(messages.size(), c.relogon ? 1u : 0u);
        if (c.relogon) {
            EXPECT_EQ(commandOf(messages[0]), "logon");
        }
        if (c.relogon) {
            EXPECT_EQ(state_.authState, AuthNone);
        }
        // "online" stops the channel wait; the others leave it (a new logon re-arms it).
        EXPECT_EQ(loop.context().timeoutTimer.Stop(), !c.online);
    }
    EXPECT_TRUE(log_.waitFor("Channel 'dispatch' is online"));
    EXPECT_TRUE(log_.waitFor("Server error: x", 2));
}

TEST_F(EventLoopTest, AnOnlineEventLeavesAPendingStreamStartItsTimeOut) {
    becomeReady();
    PcmPacket packet = jpsPacket();
    Reply<Error> held = startPendingStream(packet);
    command(R"({"command":"on_channel_status","channel":"dispatch","status":"online"})");
    EXPECT_TRUE(loop_.context().timeoutTimer.Stop());
}

TEST_F(EventLoopTest, AnIncomingStreamReachesTheLinkAndEndsOnce) {
    becomeReady();
    startIncoming(21);
    EXPECT_TRUE(state_.isReceiving);
    for (int i = 0; i < 3; ++i) loop_.handleFrame(audioMessage(21));
    command(R"({"command":"on_stream_stop","stream_id":22})");  // another stream: ignored
    command(R"({"command":"on_stream_stop","stream_id":21})");
    command(R"({"command":"on_stream_stop","stream_id":21})");  // once only
    EXPECT_EQ(forwarded_, (std::vector<int>{160, 160, 160, -1}));
    EXPECT_FALSE(state_.isReceiving);
    EXPECT_EQ(loop_.context().decoder, nullptr);
    EXPECT_EQ(state_.lastError.Code, 0);
    EXPECT_TRUE(log_.waitFor("Incoming message started"));
    EXPECT_TRUE(log_.waitFor("Incoming message is over"));
}

TEST_F(EventLoopTest, FramesAreToldApartByContentNotByKind) {
    becomeReady();
    // A binary frame holding JSON is a command.
    loop_.handleFrame(R"({"command":"on_channel_status","channel":"dispatch","status":"offline"})");
    EXPECT_EQ(state_.lastError.Code, ::bridge::core::ChannelOffline);
    // Audio while not receiving is dropped silently; so is a text that is not JSON.
    state_.lastError = {};
    loop_.handleFrame(std::string(20, '\x01'));
    loop_.handleFrame(R"({"seq":"1"})");
    EXPECT_EQ(state_.lastError.Code, 0);
    // While receiving, a text that is not JSON is audio: one whose bytes 1 to 4 name the stream
    // is decoded, and fails.
    startIncoming(3);
    loop_.handleFrame(std::string("n\0\0\0\x03son!\xff\xff\xff", 12));
    EXPECT_EQ(state_.lastError.Code, ::bridge::core::OpusDecoderFailed);
    EXPECT_EQ(state_.lastError.Err.Text(), "Unable to decode the packet: corrupted stream");
    EXPECT_TRUE(forwarded_.empty());
}

// A server that sends two streams at once: only the stream being received, the one started
// last, reaches the link, so the radio hears one talker at a time. The others' packets are
// counted, and the count logged once as the stream is replaced or ends.
TEST_F(EventLoopTest, OnlyTheStreamBeingReceivedReachesTheLink) {
    becomeReady();
    startIncoming(21);
    loop_.handleFrame(audioMessage(21));
    loop_.handleFrame(audioMessage(22));  // before its start: another stream
    startIncoming(22);                    // replaces 21
    for (int i = 0; i < 3; ++i) {
        loop_.handleFrame(audioMessage(21));
        loop_.handleFrame(audioMessage(22));
    }
    command(R"({"command":"on_stream_stop","stream_id":21})");  // the replaced stream: ignored
    EXPECT_TRUE(state_.isReceiving);
    command(R"({"command":"on_stream_stop","stream_id":22})");
    EXPECT_EQ(forwarded_, (std::vector<int>{160, 160, 160, 160, -1}));
    EXPECT_EQ(state_.lastError.Code, 0);
    ASSERT_TRUE(log_.waitFor("Incoming message is over"));
    EXPECT_EQ(log_.messages(),
              (std::vector<std::string>{
                  "Incoming message started",
                  "Dropped 1 audio packet(s) of other streams during incoming stream 21",
                  "Incoming message started",
                  "Dropped 3 audio packet(s) of other streams during incoming stream 22",
                  "Incoming message is over"}));
}

// A stream whose stop was lost ends 20 s after its last audio, whatever else the server sends
// every 0.5 s meanwhile: only a packet of the stream that decodes is audio.
TEST_F(EventLoopTest, AStalledStreamEnds20sAfterItsLastAudio) {
    struct Case {
        std::string name;
        std::optional<std::string> frame;  // sent every 0.5 s
        std::int32_t code;                 // recorded meanwhile
    };
    const Case cases[] = {
        {"nothing", std::nullopt, 0},
        {"another stream's audio", audioMessage(8), 0},
        {"the stream's header alone", audioMessage(7).substr(0, PacketHeaderLen),
         ::bridge::core::OpusDecoderFailed},
        {"text that is not JSON", "keep this stream open", 0},
        {"a frame shorter than a header", std::string("\x01\0\0\0\x07", 5), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state_ = {};
        forwarded_.clear();
        becomeReady();
        EventLoop loop(core_, ws_, state_);
        loop.handleCommand(parseResponse(R"({"command":"on_stream_start","stream_id":7,)"
                                         R"("codec_header":"QB8BFA==","packet_duration":20})")
                               .value());
        clock_.Advance(3s);
        loop.handleFrame(audioMessage(7));  // the last audio
        for (int i = 0; i < 39; ++i) {      // until 19.5 s after it
            clock_.Advance(500ms);
            if (c.frame) loop.handleFrame(*c.frame);
        }
        clock_.Advance(500ms - 1ns);
        loop.handleStall();
        EXPECT_TRUE(state_.isReceiving);
        clock_.Advance(1ns);
        loop.handleStall();
        EXPECT_FALSE(state_.isReceiving);
        EXPECT_EQ(forwarded_, (std::vector<int>{160, -1}));
        EXPECT_EQ(state_.lastError.Code, c.code);
    }
    EXPECT_TRUE(
        log_.waitFor("Incoming message stalled for 20s", static_cast<int>(std::size(cases))));
}

// The connection's end leaves the status showing the connector not ready (the connection
// thread publishes its own copy only later), with the last error kept.
TEST_F(EventLoopTest, TheEndOfAConnectionPublishesNotReady) {
    ::core::sync::JobCounter jobs;
    jobs.Add(1);
    ::core::sync::Channel<bool> ready;
    std::jthread run([&] { loop_.Run(jobs, ready); });
    ready.Receive();
    core_.chGotMessage.Send(R"({"seq":1,"success":true})");
    core_.chGotMessage.Send(
        R"({"command":"on_channel_status","channel":"dispatch","status":"online"})");
    core_.chGotMessage.Send("noise");  // taken once the online state is published
    EXPECT_TRUE(core_.published.Read().ready());
    core_.chClientStop.Send(true);
    run.join();
    const ClientState published = core_.published.Read();
    EXPECT_FALSE(published.ready());
    EXPECT_EQ(published.authState, AuthNone);
    EXPECT_FALSE(published.isOnline);
    EXPECT_TRUE(state_.ready());  // the connection thread's own record is left as it was
}

TEST_F(EventLoopTest, AForwardingErrorEndsReceptionWithoutAnEnd) {
    becomeReady();
    startIncoming(5);
    std::string message = audioMessage(5);
    forwardResult_ = Error("Client busy. Incoming message");
    loop_.handleFrame(message);
    EXPECT_EQ(state_.lastError.Code, ::bridge::core::ReadDispatchFailed);
    EXPECT_EQ(state_.lastError.Err.Text(),
              "Failed to send incoming message: Client busy. Incoming message");
    EXPECT_FALSE(state_.isReceiving);
    loop_.handleFrame(message);                                // dropped
    command(R"({"command":"on_stream_stop","stream_id":5})");  // nothing more
    EXPECT_EQ(forwarded_, (std::vector<int>{160}));
}

TEST_F(EventLoopTest, IncomingStreamsThatCannotBeReceived) {
    struct Case {
        std::string event;
        std::string error;
    };
    const Case cases[] = {
        {R"({"command":"on_stream_start","stream_id":1})",
         "Unable to create opus decoder: invalid stream format"},
        {R"({"command":"on_stream_start","stream_id":1,"codec_header":"QB8B","packet_duration":20})",
         "Unable to create opus decoder: invalid stream format"},
        {R"({"command":"on_stream_start","stream_id":1,"codec_header":"QB8AFA==","packet_duration":20})",
         "Unable to create opus decoder: invalid stream format"},
        // 44.1 kHz; then three channels (60 / 20 / 1): the codec refuses both.
        {R"({"command":"on_stream_start","stream_id":1,"codec_header":"RKwBFA==","packet_duration":20})",
         "Unable to create opus decoder: invalid argument"},
        {R"({"command":"on_stream_start","stream_id":1,"codec_header":"QB8BFA==","packet_duration":60})",
         "Unable to create opus decoder: invalid argument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        state_ = {};
        becomeReady();
        EventLoop loop(core_, ws_, state_);
        loop.handleCommand(parseResponse(c.event).value());
        EXPECT_FALSE(state_.isReceiving);
        EXPECT_EQ(state_.lastError.Code, ::bridge::core::OpusDecoderFailed);
        EXPECT_EQ(state_.lastError.Err.Text(), c.error);
        EXPECT_EQ(loop.context().decoder, nullptr);
    }
}

TEST_F(EventLoopTest, AForcedStreamIgnoresOneIncomingStartAfterTheServerStopsIt) {
    becomeReady();
    startIncoming(1);
    PcmPacket packet = jpsPacket();
    Reply<Error> held;
    loop_.handleWrite(PacketWrite{held, &packet, true});
    EXPECT_TRUE(log_.waitFor("Interrupting incoming message"));
    command(R"({"seq":1,"success":true,"stream_id":8})");
    ASSERT_TRUE(held.WaitFor(0ms));
    EXPECT_TRUE(state_.isSending && state_.isReceiving);
    command(R"({"command":"on_stream_stop","stream_id":1})");  // the incoming one ends
    command(R"({"command":"on_stream_stop","stream_id":8})");  // the server ends ours
    EXPECT_FALSE(state_.isSending);
    EXPECT_TRUE(log_.waitFor("Outgoing message interrupted by Kylto server"));

    startIncoming(2);
    EXPECT_FALSE(state_.isReceiving);
    EXPECT_EQ(state_.lastError.Code, ::bridge::core::PreviousMessageSending);
    EXPECT_EQ(state_.lastError.Err.Text(), "Ignored incoming message. Outgoing is sending");
    startIncoming(3);
    EXPECT_TRUE(state_.isReceiving);
}

TEST_F(EventLoopTest, AHeldRequestIsAnsweredWhenItsStreamEndsEarly) {
    struct Case {
        std::string name;
        std::function<void()> end;
        std::string answer;
    };
    const Case cases[] = {
        {"an end from a second writer", [&] { write(nullptr, false); },
         "Outgoing message is over before its stream started"},
        {"the server stops the stream", [&] { command(R"({"command":"on_stream_stop"})"); },
         "Outgoing message interrupted by Kylto server"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state_ = {};
        becomeReady();
        PcmPacket packet = jpsPacket();
        Reply<Error> held;
        loop_.handleWrite(PacketWrite{held, &packet, false});
        c.end();
        auto answer = held.WaitFor(0ms);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->Text(), c.answer);
        EXPECT_FALSE(state_.isSending);
        server_->Pending();
    }
}

TEST_F(EventLoopTest, WritesThatOpenNoStream) {
    becomeReady();
    PcmPacket odd(std::vector<std::int16_t>(160), 1, 44100);
    EXPECT_EQ(write(&odd, false)->Text(), "Unable to create opus encoder: invalid argument");
    EXPECT_EQ(state_.lastError.Code, ::bridge::core::OpusEncoderFailed);
    EXPECT_FALSE(state_.isSending);

    server_->FailWrites(Error("gone"));
    PcmPacket packet = jpsPacket();
    EXPECT_EQ(write(&packet, false)->Text(), "Failed to start stream: gone");
    EXPECT_EQ(state_.lastError.Code, ::bridge::core::StartStreamFailed);
    EXPECT_TRUE(server_->closed());
}

TEST_F(EventLoopTest, AStopStreamThatCannotBeSentStillPauses) {
    becomeReady();
    state_.isSending = true;
    loop_.context().sendStreamId = 4;
    server_->FailWrites(Error("gone"));
    EXPECT_EQ(write(nullptr, false)->Text(), "gone");
    EXPECT_TRUE(loop_.pausing());
    EXPECT_EQ(state_.lastError.Code, ::bridge::core::StopStreamFailed);
    EXPECT_EQ(state_.lastError.Err.Text(), "Error on stop stream request: gone");
    EXPECT_TRUE(server_->closed());
}

TEST_F(EventLoopTest, CloseErrors) {
    struct Case {
        Error err;
        bool logged;
    };
    const Case cases[] = {
        {testing::closedError(), false},
        {testing::brokenPipeError(), false},
        {Error::Wrap("close", testing::brokenPipeError()), false},
        {Error("bad descriptor"), true},
    };
    for (const Case& c : cases) {
        auto server = std::make_shared<FakeConnection>();
        FakeWebSocket ws(server);
        server->FailClose(c.err);
        core_.disconnect(ws);
        EXPECT_TRUE(server->closed());
        core_.disconnect(ws);  // closed already: silent
    }
    auto lines = log_.messages();
    EXPECT_EQ(
        std::count(lines.begin(), lines.end(), "Failed to close websocket: bad descriptor. Panic!"),
        1);
    EXPECT_EQ(lines.size(), 1u);
}

TEST(ClientState, ResetKeepsTheLastError) {
    ClientState s;
    s.authState = AuthFail;
    s.isOnline = s.isSending = s.isReceiving = true;
    s.connectionStart = ::core::sync::Clock::TimePoint(5s);
    s.lastError = {3002, Error("x"), std::chrono::system_clock::time_point(7s)};
    s.Reset();
    EXPECT_EQ(s.authState, AuthNone);
    EXPECT_FALSE(s.isOnline || s.isSending || s.isReceiving);
    EXPECT_EQ(s.connectionStart, ::core::sync::Clock::TimePoint{});
    EXPECT_EQ(s.lastError.Code, 3002);
    EXPECT_EQ(s.lastError.Err.Text(), "x");
    EXPECT_EQ(s.lastError.Time, std::chrono::system_clock::time_point(7s));
}

TEST(ClientContext, FlushAnswersAHeldRequestOnce) {
    auto server = std::make_shared<FakeConnection>();
    FakeWebSocket ws(server);
    ClientContext ctx(ws, ::core::sync::SteadyClock());
    ctx.FlushBufferedRequest(Error("nothing held"));
    Reply<Error> reply;
    ctx.requestBuffered = PacketWrite{reply, nullptr, false};
    ctx.FlushBufferedRequest(Error("x"));
    ctx.FlushBufferedRequest(Error("y"));
    EXPECT_EQ(reply.Wait().Text(), "x");
    EXPECT_FALSE(ctx.requestBuffered);
}

TEST(ClientCore, AddressMasksAPassword) {
    struct Case {
        std::string url, logged;
    };
    const Case cases[] = {
        {"wss://api.example:443/v1", "wss://api.example:443/v1"},
        {"wss://user:pw@api.example/v1", "wss://user:xxxxx@api.example/v1"},
        {"wss://user@api.example/a@b", "wss://user@api.example/a@b"},
        {"ws://api.example/x?a=b:c@d", "ws://api.example/x?a=b:c@d"},
        {"not a url", "not a url"},
    };
    for (const Case& c : cases) {
        KyltoConfig config;
        config.ChannelApiUrl = c.url;
        ClientCore core("c", config, {}, ::core::sync::SteadyClock(), {});
        EXPECT_EQ(core.address(), c.logged);
    }
}

}  // namespace
}  // namespace bridge::kylto
