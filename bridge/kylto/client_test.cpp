// The connector as a whole: the connection thread, the reader thread and the event loop
// against in-memory connections, on a clock the test moves.
#include "bridge/kylto/client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <thread>

#include "bridge/core/config.h"
#include "bridge/core/link.h"
#include "bridge/core/pcm_packet.h"
#include "bridge/core/service.h"
#include "bridge/kylto/event_loop.h"
#include "bridge/kylto/fake_websocket_testing.h"
#include "bridge/kylto/response.h"
#include "core/sync/thread.h"

namespace bridge::kylto {
namespace {

using namespace std::chrono_literals;
using ::bridge::core::AppConfiguration;
using ::bridge::core::BridgeService;
using ::bridge::core::ConnectorConfig;
using ::bridge::core::PacketReader;
using ::core::sync::ManualClock;
using testing::audioMessage;
using testing::commandOf;
using testing::FakeConnection;
using testing::FakeDialer;
using testing::jpsPacket;

class ClientTest : public ::testing::Test {
  protected:
    ClientTest() {
        AppConfiguration empty;
        service_ = ::bridge::core::NewBridgeService(empty).first;
        config_.Type = "kylto-channel-api";
        config_.Name = "Link #0";
        config_.Kylto = {"token", "ws://server/api", "bridge", "secret", "dispatch"};
    }

    ~ClientTest() override {
        if (client_) client_->Stop({});
    }

    // Starts the connector; `forward` receives its incoming packets.
    Client& start(ForwardFunction forward = {}) {
        ClientOptions options;
        options.dial = dialer_.Function();
        options.clock = &clock_;
        options.forward = forward ? std::move(forward) : [this](PcmPacket* p) {
            std::lock_guard lock(mutex_);
            forwarded_.push_back(p ? static_cast<int>(p->GetData()->size()) : -1);
            forwardedChanged_.notify_all();
            return Error();
        };
        client_ = std::make_unique<Client>(*service_, config_, reader_, std::move(options));
        return *client_;
    }

    // Moves the clock by `d` once the connector's threads wait on it (`sleepers` waits).
    void advance(std::chrono::nanoseconds d, int sleepers = 1) {
        clock_.WaitForSleepers(sleepers);
        clock_.Advance(d);
    }

    // The next dial, 2 s after the start or the last connection's end, accepted: the connection
    // with its logon taken.
    std::shared_ptr<FakeConnection> connect() {
        auto server = dialer_.Accept();
        advance(2s);
        auto logon = server->Next();
        EXPECT_TRUE(logon && commandOf(*logon) == "logon");
        return server;
    }

    // connect(), then the logon accepted and the channel online.
    // `connection` counts the connections made so far, this one included.
    std::shared_ptr<FakeConnection> connectReady(int connection = 1) {
        auto server = connect();
        server->Push(R"({"seq":1,"success":true})");
        server->Push(R"({"command":"on_channel_status","channel":"dispatch","status":"online"})");
        EXPECT_TRUE(log_.waitFor("Channel 'dispatch' is online", connection));
        EXPECT_TRUE(statusShows([](Client& c) { return c.IsReady(); }));
        return server;
    }

    // Whether the status comes to satisfy `holds` within 10 s: the loop publishes its state once
    // it has handled the event that changed it, a moment after that event's log line or message.
    bool statusShows(const std::function<bool(Client&)>& holds) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!holds(*client_)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // statusShows on a thread of its own: a status that waits for a busy loop then fails the
    // test (the future is not ready) instead of hanging it.
    std::future<bool> statusShowsAsync(std::function<bool(Client&)> holds) {
        return std::async(std::launch::async,
                          [this, holds = std::move(holds)] { return statusShows(holds); });
    }

    // Writes on a thread of its own (the answer may wait for the loop).
    std::future<Error> writeAsync(PcmPacket* packet, bool force = false) {
        return std::async(std::launch::async,
                          [this, packet, force] { return client_->WritePacket(packet, force); });
    }

    // The server starts stream 5 (20 ms, 8 kHz, mono) and sends `packets` audio packets of it.
    static void streamIn(FakeConnection& server, int packets) {
        server.Push(R"({"command":"on_stream_start","stream_id":5,"codec_header":"QB8BFA==",)"
                    R"("packet_duration":20})");
        for (int i = 0; i < packets; ++i) server.Push(audioMessage(5), MessageKind::Binary);
    }

    // The packets forwarded once there are `count` of them, or after 10 s what there is.
    std::vector<int> forwarded(std::size_t count) {
        std::unique_lock lock(mutex_);
        forwardedChanged_.wait_for(lock, 10s, [&] { return forwarded_.size() >= count; });
        return forwarded_;
    }

    testing::LogCapture log_;
    ManualClock clock_;
    FakeDialer dialer_;
    std::unique_ptr<BridgeService> service_;
    ConnectorConfig config_;
    PacketReader reader_;
    std::unique_ptr<Client> client_;
    std::mutex mutex_;
    std::condition_variable forwardedChanged_;
    std::vector<int> forwarded_;  // guarded by mutex_
};

TEST_F(ClientTest, LogsOnAndWaitsForItsChannel) {
    Client& client = start();
    EXPECT_EQ(client.GetType(), "kylto-channel-api");
    EXPECT_FALSE(client.IsFullDuplex());
    auto server = connect();
    EXPECT_FALSE(client.IsReady());
    EXPECT_EQ(client.GetUptimeSec(), 0);
    server->Push(R"({"seq":1,"success":true})");
    EXPECT_TRUE(log_.waitFor("User 'bridge' authorized"));
    EXPECT_FALSE(client.IsReady());
    EXPECT_EQ(client.GetUptimeSec(), 0);
    server->Push(R"({"command":"on_channel_status","channel":"dispatch","status":"online"})",
                 MessageKind::Binary);
    EXPECT_TRUE(log_.waitFor("Channel 'dispatch' is online"));
    EXPECT_TRUE(statusShows([](Client& c) { return c.IsReady(); }));
    clock_.Advance(61s + 500ms);
    EXPECT_EQ(client.GetUptimeSec(), 61);
    EXPECT_FALSE(client.IsSending());
    EXPECT_FALSE(client.IsReceiving());
    EXPECT_EQ(client.GetLastError().Code, 0);

    const std::vector<std::string> expected = {
        "Connecting to Channel API server 'ws://server/api'",
        "Connected to Channel API server 'ws://server/api'",
        "Listening on channel 'dispatch'",
        "Started client",
        "Authorizing",
        "User 'bridge' authorized",
        "Channel 'dispatch' is online",
    };
    EXPECT_EQ(log_.messages(), expected);
}

TEST_F(ClientTest, AStreamOutAndAStreamIn) {
    Client& client = start();
    auto server = connectReady();

    PcmPacket first = jpsPacket();
    auto held = writeAsync(&first);
    auto start = server->Next().value();
    EXPECT_EQ(start.data, R"({"seq":2,"command":"start_stream","type":"audio","codec":"opus",)"
                          R"("codec_header":"QB8BFA==","packet_duration":20})");
    EXPECT_EQ(held.wait_for(20ms), std::future_status::timeout);  // held for the stream id
    EXPECT_TRUE(statusShows([](Client& c) { return c.IsSending(); }));
    server->Push(R"({"seq":2,"success":true,"stream_id":70000})");
    EXPECT_FALSE(held.get());
    for (int i = 0; i < 2; ++i) {
        PcmPacket p = jpsPacket();
        EXPECT_FALSE(client.WritePacket(&p, false));
    }
    EXPECT_FALSE(client.WritePacket(nullptr, false));
    for (char id = 1; id <= 3; ++id) {
        auto audio = server->Next().value();
        EXPECT_EQ(audio.kind, MessageKind::Binary);
        EXPECT_EQ(audio.data.substr(0, 9), std::string("\x01\x00\x01\x11\x70\x00\x00\x00", 8) + id);
    }
    EXPECT_EQ(server->Next().value().data, R"({"command":"stop_stream","stream_id":70000})");

    // The loop pauses 2 s after the stop; the status does not wait for the pause.
    auto query = statusShowsAsync([](Client& c) { return c.IsReady() && !c.IsSending(); });
    EXPECT_EQ(query.wait_for(10s), std::future_status::ready);
    advance(WoodpeckerDelay);
    EXPECT_TRUE(query.get());

    // A stream in.
    streamIn(*server, 3);
    server->Push(R"({"command":"on_stream_stop","stream_id":5})");
    EXPECT_TRUE(log_.waitFor("Incoming message is over"));  // logged just before the end
    EXPECT_EQ(forwarded(4), (std::vector<int>{160, 160, 160, -1}));
    EXPECT_EQ(client.GetLastError().Code, 0);
}

TEST_F(ClientTest, TimeOutsEndTheConnection) {
    struct Case {
        std::vector<std::string> pushed;
        std::string error;
    };
    const Case cases[] = {
        {{}, "No authorization response for 30s. Reconnecting"},
        {{R"({"seq":1,"success":true})"}, "Channel is not online for 30s. Reconnecting"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        ++n;
        Client& client = start();
        auto server = connect();
        for (const auto& m : c.pushed) server->Push(m);
        if (!c.pushed.empty()) {
            ASSERT_TRUE(log_.waitFor("User 'bridge' authorized"));
        }
        advance(AuthTimeout - 1ns);
        EXPECT_FALSE(server->WaitClosed(20ms));
        clock_.Advance(1ns);
        ASSERT_TRUE(server->WaitClosed());
        EXPECT_TRUE(log_.waitFor("Reconnecting to Channel API server 'ws://server/api'", n));
        EXPECT_EQ(client.GetLastError().Err.Text(), c.error);
        client.Stop({});
        client_.reset();
    }
}

TEST_F(ClientTest, ConnectBackoffBetweenFailedDials) {
    start();
    // Failures: 2 s after the start, then 2 s, 2.4 s, 2.88 s after each.
    auto backoff = [](int k) {
        return std::chrono::nanoseconds(static_cast<std::int64_t>(2e9 * std::pow(1.2, k)));
    };
    const std::chrono::nanoseconds delays[] = {2s, backoff(0), backoff(1), backoff(2)};
    int dials = 0;
    for (auto d : delays) {
        clock_.WaitForSleepers(1);
        clock_.Advance(d - 1ns);
        EXPECT_FALSE(dialer_.WaitDials(dials + 1, 20ms)) << dials;
        clock_.Advance(1ns);
        ASSERT_TRUE(dialer_.WaitDials(++dials));
    }
    EXPECT_TRUE(log_.waitFor("connection refused", 4));
    EXPECT_EQ(client_->GetLastError().Code, ::bridge::core::NotConnected);
    EXPECT_EQ(client_->GetLastError().Err.Text(), "connection refused");

    // Writes between connections.
    PcmPacket p = jpsPacket();
    EXPECT_EQ(client_->WritePacket(&p, false).Text(), "Not connected");
    EXPECT_EQ(client_->GetLastError().Code, ::bridge::core::NotConnected);
    EXPECT_TRUE(log_.waitFor("Not connected"));
}

TEST_F(ClientTest, ARefusedLogonWaitsTheAuthorizationBackoff) {
    start();
    auto server = connect();
    server->Push(R"({"seq":1,"error":"invalid password"})");
    EXPECT_TRUE(log_.waitFor("Waiting 5m0s before the next authorization attempt"));
    EXPECT_TRUE(log_.waitFor("Reconnecting to Channel API server 'ws://server/api'"));
    EXPECT_EQ(client_->GetLastError().Err.Text(),
              "Authorization failed for user 'bridge': invalid password");
    // No attempt before the 5 minutes are over.
    advance(300s - 1ns);
    EXPECT_FALSE(dialer_.WaitDials(2, 20ms));
    auto second = dialer_.Accept();
    clock_.Advance(1ns);
    ASSERT_TRUE(dialer_.WaitDials(2));
    ASSERT_TRUE(second->Next());
    second->Push(R"({"seq":1,"error":"not authorized"})");
    EXPECT_TRUE(log_.waitFor("Waiting 7m30s before the next authorization attempt"));
}

// No server can have logons exchanged without a pause: whether the logon fails, the connection
// ends right after it, or a server error asks for a new logon on the same connection, the next
// logon goes out 2 s after the last one, not sooner.
TEST_F(ClientTest, TheNextLogonWaitsTheReconnectionDelay) {
    struct Case {
        std::string what;
        std::vector<std::string> pushed;  // the server's answer to the logon
        bool drop;                        // then the server drops the connection
        std::string logged;               // the last line before the wait
        bool sameConnection;              // the next logon comes on the same connection
    };
    const Case cases[] = {
        {"logon refused",
         {R"({"seq":1,"error":"maintenance"})"},
         false,
         "Reconnecting to Channel API server 'ws://server/api'",
         false},
        {"connection ends after the logon",
         {R"({"seq":1,"success":true})",
          R"({"command":"on_channel_status","channel":"dispatch","status":"online"})"},
         true,
         "Reconnecting to Channel API server 'ws://server/api'",
         false},
        {"server error", {R"({"error":"maintenance"})"}, false, "Server error: maintenance", true},
        {"server error after the channel came online",
         {R"({"seq":1,"success":true})",
          R"({"command":"on_channel_status","channel":"dispatch","status":"online"})",
          R"({"error":"maintenance"})"},
         false,
         "Server error: maintenance",
         true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_.logTo(fmt::format("case{}.log", ++n));
        const int dials = dialer_.dials();
        Client& client = start();
        auto server = connect();
        auto next = c.sameConnection ? server : dialer_.Accept();
        for (const auto& m : c.pushed) server->Push(m);
        if (c.drop) server->Drop();
        ASSERT_TRUE(log_.waitFor(c.logged));
        advance(ReconnectDelayMin - 1ns);
        EXPECT_FALSE(next->Next(20ms));
        EXPECT_FALSE(client.IsReady());
        clock_.Advance(1ns);
        auto logon = next->Next();
        ASSERT_TRUE(logon);
        EXPECT_EQ(commandOf(*logon), "logon");
        EXPECT_EQ(dialer_.dials() - dials, c.sameConnection ? 1 : 2);
        client.Stop({});
        client_.reset();
    }
}

// Every server error that comes while a logon waits for its turn is answered by that one logon.
TEST_F(ClientTest, ServerErrorsInARowBringOneLogon) {
    start();
    auto server = connect();
    for (int i = 0; i < 100; ++i) server->Push(R"({"error":"maintenance"})");
    ASSERT_TRUE(log_.waitFor("Server error: maintenance", 20));  // the burst of error lines
    advance(ReconnectDelayMin);
    auto logon = server->Next();
    ASSERT_TRUE(logon);
    EXPECT_EQ(logon->data.substr(0, 9), R"({"seq":2,)");
    EXPECT_FALSE(server->Next(20ms));
}

// A stream whose stop was lost ends 20 s after its last audio, as if the stop had come: the link
// gets the end of the message and the connector takes writes again. Audio keeps it open.
TEST_F(ClientTest, AnIncomingStreamWithoutAudioFor20sEnds) {
    Client& client = start();
    auto server = connectReady();
    streamIn(*server, 1);
    EXPECT_EQ(forwarded(1), (std::vector<int>{160}));
    advance(IncomingAudioTimeout - 5s);
    server->Push(audioMessage(5), MessageKind::Binary);
    EXPECT_EQ(forwarded(2), (std::vector<int>{160, 160}));
    advance(IncomingAudioTimeout - 1ns);  // 35 s after the start, 20 s after the last audio
    EXPECT_TRUE(client.IsReceiving());
    clock_.Advance(1ns);
    EXPECT_EQ(forwarded(3), (std::vector<int>{160, 160, -1}));
    EXPECT_TRUE(log_.waitFor("Incoming message stalled for 20s"));
    EXPECT_TRUE(log_.waitFor("Incoming message is over"));
    EXPECT_TRUE(statusShows([](Client& c) { return !c.IsReceiving(); }));

    // The radio's message goes out instead of being refused as busy.
    PcmPacket first = jpsPacket();
    auto held = writeAsync(&first);
    EXPECT_EQ(commandOf(server->Next().value()), "start_stream");
    server->Push(R"({"seq":2,"success":true,"stream_id":70})");
    EXPECT_FALSE(held.get());
    EXPECT_EQ(client.GetLastError().Code, 0);

    // A late stop for the ended stream changes nothing: the outgoing stream is still open when
    // the server stops it next, and the link got no second end.
    server->Push(R"({"command":"on_stream_stop","stream_id":5})");
    server->Push(R"({"command":"on_stream_stop","stream_id":70})");
    ASSERT_TRUE(log_.waitFor("Outgoing message interrupted by Kylto server"));
    EXPECT_EQ(log_.count("Incoming message is over"), 1);
    EXPECT_EQ(forwarded(3), (std::vector<int>{160, 160, -1}));
}

TEST_F(ClientTest, StopDuringAConnection) {
    Client& client = start();
    auto server = connectReady();
    client.Stop({});
    EXPECT_TRUE(server->closed());
    auto lines = log_.messages();
    auto from = std::find(lines.begin(), lines.end(), "Stopping client");
    ASSERT_NE(from, lines.end());
    std::vector<std::string> stop(from, lines.end());
    ASSERT_EQ(stop.size(), 9u);
    EXPECT_EQ(stop[0], "Stopping client");
    EXPECT_TRUE(stop[1].starts_with("Failed to read from websocket: ")) << stop[1];
    EXPECT_EQ(stop[2], "Stop listening on channel dispatch");
    EXPECT_EQ(stop[3], "Client disconnected");
    std::vector<std::string> either(stop.begin() + 4, stop.begin() + 6);
    std::sort(either.begin(), either.end());
    EXPECT_EQ(either,
              (std::vector<std::string>{"Disconnected successfully",
                                        "Reconnecting to Channel API server 'ws://server/api'"}));
    EXPECT_EQ(stop[6], "Canceled client reconnection");
    EXPECT_EQ(stop[7], "Client stopped");
    EXPECT_EQ(stop[8], "Stopped successfully");

    // Stopped: writes refused without a record, the zero state, a second Stop silent.
    PcmPacket p = jpsPacket();
    EXPECT_EQ(client.WritePacket(&p, false).Text(), "Client is not running");
    EXPECT_EQ(client.GetLastError().Code, 0);
    EXPECT_FALSE(client.IsReady());
    EXPECT_EQ(client.GetUptimeSec(), 0);
    client.Stop({});
    EXPECT_EQ(log_.messages().size(), lines.size());
    EXPECT_EQ(client.GetType(), "kylto-channel-api");
    // No attempt follows.
    clock_.Advance(1h);
    EXPECT_FALSE(dialer_.WaitDials(2, 20ms));
}

// A count of suppressed lines that a flood leaves is reported when the connector stops within
// the interval, before its last line.
TEST_F(ClientTest, ACountLeftByAFloodIsReportedAtStop) {
    Client& client = start();
    auto server = connectReady();
    for (int i = 0; i < 100; ++i) server->Push(R"({"error":"maintenance"})");
    streamIn(*server, 0);  // handled after the errors
    ASSERT_TRUE(log_.waitFor("Incoming message started"));
    client.Stop({});
    const std::vector<std::string> lines = log_.messages();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Server error: maintenance"), 20);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Suppressed 80 lines (more than 20 in 30 s)");
    EXPECT_EQ(lines.back(), "Stopped successfully");
}

TEST_F(ClientTest, StopBetweenConnections) {
    Client& client = start();
    advance(2s);  // a refused dial
    ASSERT_TRUE(dialer_.WaitDials(1));
    ASSERT_TRUE(log_.waitFor("connection refused"));
    auto before = log_.messages().size();
    client.Stop({});
    auto lines = log_.messages();
    std::vector<std::string> stop(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
    EXPECT_EQ(stop, (std::vector<std::string>{"Stopping client", "Disconnected successfully",
                                              "Canceled client reconnection", "Client stopped",
                                              "Stopped successfully"}));
    service_->Start();  // the connector's count on the service's job counter is gone
}

// After an outgoing message the loop pauses 2 s for writes and queries, but a stream that starts
// meanwhile reaches the link as it comes, not in one burst when the pause is over.
TEST_F(ClientTest, AStreamThatStartsDuringThePauseReachesTheLinkMeanwhile) {
    Client& client = start();
    auto server = connectReady();
    PcmPacket first = jpsPacket();
    auto held = writeAsync(&first);
    ASSERT_EQ(commandOf(server->Next().value()), "start_stream");
    server->Push(R"({"seq":2,"success":true,"stream_id":70})");
    EXPECT_FALSE(held.get());
    EXPECT_FALSE(client.WritePacket(nullptr, false));
    EXPECT_EQ(commandOf(server->Next().value()), "audio");
    EXPECT_EQ(commandOf(server->Next().value()), "stop_stream");

    streamIn(*server, 3);
    EXPECT_EQ(forwarded(3), (std::vector<int>{160, 160, 160}));

    PcmPacket next = jpsPacket();
    auto write = writeAsync(&next);
    auto query = statusShowsAsync([](Client& c) { return c.IsReceiving(); });
    EXPECT_EQ(query.wait_for(10s), std::future_status::ready);    // the status does not wait
    EXPECT_EQ(write.wait_for(0ms), std::future_status::timeout);  // the write does
    advance(WoodpeckerDelay);
    EXPECT_TRUE(query.get());
    EXPECT_EQ(write.get().Text(), "Client busy. Incoming message");
}

// A connection that ends while a stream comes in ends the link's message: dropped by the server,
// or closed by the connector's stop.
TEST_F(ClientTest, AConnectionThatEndsDuringAStreamInEndsTheMessage) {
    Client& client = start();
    auto server = connectReady();
    streamIn(*server, 2);
    EXPECT_EQ(forwarded(2), (std::vector<int>{160, 160}));
    server->Drop();
    EXPECT_EQ(forwarded(3), (std::vector<int>{160, 160, -1}));
    EXPECT_TRUE(log_.waitFor("Incoming message is over"));
    EXPECT_TRUE(log_.waitFor("Client disconnected"));

    server = connectReady(2);
    streamIn(*server, 2);
    EXPECT_EQ(forwarded(5), (std::vector<int>{160, 160, -1, 160, 160}));
    client.Stop({});
    EXPECT_EQ(forwarded(6), (std::vector<int>{160, 160, -1, 160, 160, -1}));
}

// The link's other connector may write to this one while it hands over the end of a message on
// its way out; that write is answered as between connections, and no stream is opened.
TEST_F(ClientTest, AWriteTakenWhileTheConnectionEndsIsNotConnected) {
    std::promise<Error> answer;
    PcmPacket reply = jpsPacket();
    start([&](PcmPacket* p) {
        if (p == nullptr) answer.set_value(client_->WritePacket(&reply, true));
        return Error();
    });
    auto server = connectReady();
    streamIn(*server, 1);
    ASSERT_TRUE(log_.waitFor("Incoming message started"));
    server->Drop();
    EXPECT_EQ(answer.get_future().get().Text(), "Not connected");
    EXPECT_TRUE(log_.waitFor("Client disconnected"));
    EXPECT_EQ(log_.count("Interrupting incoming message"), 0);
}

TEST_F(ClientTest, AHeldRequestIsAnsweredWhenTheConnectionEnds) {
    start();
    auto server = connectReady();
    PcmPacket first = jpsPacket();
    auto held = writeAsync(&first);
    ASSERT_EQ(commandOf(server->Next().value()), "start_stream");
    server->Drop();
    EXPECT_EQ(held.get().Text(), "Not connected");
    EXPECT_TRUE(log_.waitFor("Failed to read from websocket: connection reset by peer"));
    EXPECT_TRUE(statusShows([](Client& c) { return !c.IsReady(); }));
}

TEST_F(ClientTest, AStopWaitsForAHeldWriteAndThenStops) {
    Client& client = start();
    auto server = connectReady();
    PcmPacket first = jpsPacket();
    auto held = writeAsync(&first);
    ASSERT_EQ(commandOf(server->Next().value()), "start_stream");
    auto stop = std::async(std::launch::async, [&] { client.Stop({}); });
    EXPECT_EQ(stop.wait_for(20ms), std::future_status::timeout);
    advance(StreamStartTimeout);  // the stream start times out, the write is answered
    EXPECT_EQ(held.get().Text(), "Stream start is timed out");
    stop.get();
    EXPECT_TRUE(server->closed());
}

// Two connectors of one link receive at once: each hands its packets to the other, whose loop
// is busy handing over its own. Neither waits for ever.
TEST_F(ClientTest, TwoConnectorsReceivingAtOnceDoNotWaitForEachOther) {
    Client* other = nullptr;
    std::vector<std::string> answers[2];
    std::mutex answersMutex;
    auto forwardTo = [&](int from, Client** target) {
        return [&, from, target](PcmPacket* p) {
            Error err = (*target)->WritePacket(p, false);
            std::lock_guard lock(answersMutex);
            answers[from].push_back(err.Text());
            return err;
        };
    };
    Client* self = nullptr;
    Client& a = start(forwardTo(0, &other));
    self = &a;
    ConnectorConfig configB = config_;
    ClientOptions options;
    options.dial = dialer_.Function();
    options.clock = &clock_;
    options.forward = forwardTo(1, &self);
    auto serverA = dialer_.Accept();
    auto serverB = dialer_.Accept();
    Client b(*service_, configB, reader_, std::move(options));
    other = &b;
    advance(2s, 2);
    for (auto& server : {serverA, serverB}) {
        ASSERT_TRUE(server->Next());
        server->Push(R"({"seq":1,"success":true})");
        server->Push(R"({"command":"on_channel_status","channel":"dispatch","status":"online"})");
    }
    ASSERT_TRUE(log_.waitFor("Channel 'dispatch' is online", 2));
    for (auto& server : {serverA, serverB}) {
        server->Push(R"({"command":"on_stream_start","stream_id":5,"codec_header":"QB8BFA==",)"
                     R"("packet_duration":20})");
    }
    ASSERT_TRUE(log_.waitFor("Incoming message started", 2));
    for (auto& server : {serverA, serverB}) {
        server->Push(audioMessage(5), MessageKind::Binary);
    }
    // The first forward is refused as the other receives; the second may then find the other
    // idle again, which opens an outgoing stream for it: its server answers the stream start.
    auto answered = [&] {
        std::lock_guard lock(answersMutex);
        return answers[0].size() + answers[1].size() == 2;
    };
    for (int i = 0; i < 1000 && !answered(); ++i) {
        for (auto& server : {serverA, serverB}) {
            for (const Message& m : server->Pending()) {
                if (commandOf(m) == "start_stream") {
                    server->Push(R"({"seq":2,"success":true,"stream_id":9})");
                }
            }
        }
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(answered());
    std::vector<std::string> all = answers[0];
    all.insert(all.end(), answers[1].begin(), answers[1].end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all.back(), "Client busy. Incoming message");
    EXPECT_TRUE(all.front() == "" || all.front() == "Client busy. Incoming message");
    // A stop ends the message a connector still receives on the other, which may be sending the
    // packet it took: that one then closes its stream and pauses, and its own stop waits for the
    // clock to end the pause.
    for (Client* c : {&b, &a}) {
        auto stopping = std::async(std::launch::async, [c] { c->Stop({}); });
        for (int i = 0; i < 2000 && stopping.wait_for(5ms) != std::future_status::ready; ++i) {
            clock_.Advance(WoodpeckerDelay);
        }
        ASSERT_EQ(stopping.wait_for(0ms), std::future_status::ready) << "a stop waits for ever";
    }
}

// The connector's threads start in this order: its connection thread, then for a connection
// the reader thread and the event loop.
enum ThreadStart { kConnectionThread = 1, kReader, kEventLoop };

TEST_F(ClientTest, AClientWithoutItsThreadRefusesPacketsAndStops) {
    ::core::sync::FailThreadStart failing(kConnectionThread);
    Client& client = start();
    EXPECT_EQ(log_.count("Failed to connect: Resource temporarily unavailable"), 1);
    PcmPacket p = jpsPacket();
    EXPECT_EQ(client.WritePacket(&p, false).Text(), "Client is not running");
    EXPECT_FALSE(client.IsReady());
    client.Stop({});
    // The status still says why it never ran: the stop had nothing to stop.
    EXPECT_EQ(client.GetStatus().Error.Err.Text(),
              "Failed to connect: Resource temporarily unavailable");
    service_->Start();  // the connector's count on the service's job counter is gone
}

// While the connection thread opens a connection it takes no request; the status does not wait.
TEST_F(ClientTest, TheStatusDoesNotWaitForAnOpening) {
    std::promise<void> dialing, release;
    std::shared_future<void> released = release.get_future().share();
    ClientOptions options;
    options.clock = &clock_;
    options.dial = [&](const std::string&, const DialOptions&) {
        dialing.set_value();
        released.wait();
        return std::pair<std::unique_ptr<WebSocket>, Error>{nullptr, Error("connection refused")};
    };
    client_ = std::make_unique<Client>(*service_, config_, reader_, std::move(options));
    advance(2s);
    dialing.get_future().wait();
    auto query = statusShowsAsync([](Client& c) { return !c.IsReady(); });
    EXPECT_EQ(query.wait_for(10s), std::future_status::ready);
    release.set_value();
    EXPECT_TRUE(query.get());
    EXPECT_TRUE(
        statusShows([](Client& c) { return c.GetLastError().Err.Text() == "connection refused"; }));
}

class ClientThreadStartTest : public ClientTest, public ::testing::WithParamInterface<int> {};
class ClientThreadStartStatusTest : public ClientThreadStartTest {};

// Whichever thread cannot start, the status shows the error that the log shows.
TEST_P(ClientThreadStartStatusTest, TheStatusShowsTheError) {
    ::core::sync::FailThreadStart failing(GetParam());
    start();
    if (GetParam() != kConnectionThread) {
        auto server = dialer_.Accept();
        advance(2s);
    }
    ASSERT_TRUE(log_.waitFor("Failed to connect: Resource temporarily unavailable"));
    EXPECT_TRUE(statusShows([](Client& c) {
        const ::bridge::core::StatusSnapshot s = c.GetStatus();
        return s.Error.Code == ::bridge::core::NotConnected &&
               s.Error.Err.Text() == "Failed to connect: Resource temporarily unavailable" &&
               s.Error.Time != std::chrono::system_clock::time_point{} && !s.Ready;
    }));
}

// A connection whose reader thread or event loop cannot start is closed with the error logged
// once, and the next connection runs.
TEST_P(ClientThreadStartTest, FailsTheConnectionAndTheNextOneRuns) {
    ::core::sync::FailThreadStart failing(GetParam());
    start();
    auto first = dialer_.Accept();
    advance(2s);
    ASSERT_TRUE(log_.waitFor("Failed to connect: Resource temporarily unavailable"));
    EXPECT_EQ(client_->GetLastError().Code, ::bridge::core::NotConnected);
    // The connection is closed after the error is logged and before the reconnection is.
    ASSERT_TRUE(log_.waitFor("Reconnecting to Channel API server 'ws://server/api'"));
    EXPECT_TRUE(first->closed());

    auto server = connectReady();
    EXPECT_EQ(log_.count("Failed to connect: Resource temporarily unavailable"), 1);
    EXPECT_EQ(log_.count("Connected to Channel API server 'ws://server/api'"), 2);
}

// Without a thread to forward on, the loop hands the incoming stream to the link itself.
TEST_F(ClientTest, AStreamInWithoutAForwardingThreadStillReachesTheLink) {
    Client& client = start();
    auto server = connectReady();
    ::core::sync::FailThreadStart failing(1);  // the forwarding thread, the next to start
    streamIn(*server, 3);
    server->Push(R"({"command":"on_stream_stop","stream_id":5})");
    EXPECT_EQ(forwarded(4), (std::vector<int>{160, 160, 160, -1}));
    EXPECT_TRUE(client.IsReady());
    EXPECT_EQ(client.GetLastError().Code, 0);
}

std::string threadName(const ::testing::TestParamInfo<int>& info) {
    return info.param == kConnectionThread ? "ConnectionThread"
           : info.param == kReader         ? "Reader"
                                           : "EventLoop";
}

INSTANTIATE_TEST_SUITE_P(Starts, ClientThreadStartTest, ::testing::Values(kReader, kEventLoop),
                         threadName);
INSTANTIATE_TEST_SUITE_P(Starts, ClientThreadStartStatusTest,
                         ::testing::Values(kConnectionThread, kReader, kEventLoop), threadName);

}  // namespace
}  // namespace bridge::kylto
