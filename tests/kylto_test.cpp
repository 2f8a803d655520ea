// The Channel API connector in the real program, against the Channel API server simulator
// (tools/kylto_sim) and a simulated JPS unit (tools/jps_sim), on loopback: logon, channel,
// streams both ways with their audio, the force flag, time-outs, a dropped and a silent
// server, an HTTP CONNECT proxy (tinyproxy), wss with a test certificate authority, Stop in
// each state, and GET /status all along.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <boost/json.hpp>
#include <fstream>
#include <functional>
#include <iostream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bridge/kylto/dns_stub_testing.h"
#include "tests/child_process.h"
#include "tests/http_client.h"
#include "tools/jps_sim/unit.h"
#include "tools/kylto_sim/server.h"

namespace tests {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using kylto_sim::Behaviour;
using kylto_sim::LogonAnswer;
using kylto_sim::StreamAnswer;

const char* const kCaption = "[Radio Kylto] ";
const char* const kUser = "bridge-user";
const char* const kPassword = "pass-secret-7431";
const char* const kChannel = "Dispatch";

// The environment the program starts without: no proxy unless a test sets one, no service
// manager.
const std::vector<std::string> kUnset = {"HTTP_PROXY",    "http_proxy",   "HTTPS_PROXY",
                                         "https_proxy",   "NO_PROXY",     "no_proxy",
                                         "INVOCATION_ID", "NOTIFY_SOCKET"};

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Whether `lines` stand in `text` in this order from `from` on; the failure names the first
// one missing. Lines that may come in either order are given as one entry joined by '|'.
testing::AssertionResult inOrder(const std::string& text, const std::vector<std::string>& lines,
                                 std::size_t from = 0) {
    std::size_t at = from;
    for (const auto& entry : lines) {
        std::size_t groupEnd = at;
        for (std::size_t start = 0;;) {
            auto bar = entry.find('|', start);
            std::string line = entry.substr(start, bar == std::string::npos ? bar : bar - start);
            auto found = text.find(line, at);
            if (found == std::string::npos) {
                return testing::AssertionFailure() << "missing, in order: " << line << "\n"
                                                   << text.substr(from);
            }
            groupEnd = std::max(groupEnd, found + line.size());
            if (bar == std::string::npos) break;
            start = bar + 1;
        }
        at = groupEnd;
    }
    return testing::AssertionSuccess();
}

// A clip's first channel at 8 kHz, to compare with what the radio hears.
std::vector<std::int16_t> at8k(const kylto_sim::Pcm& clip) {
    return kylto_sim::resample(kylto_sim::firstChannel(clip), clip.sampleRate, 8000);
}

// Runs openssl with `args` in `dir`; true when it succeeded.
bool openssl(const std::filesystem::path& dir, const std::string& args) {
    std::string command = "cd '" + dir.string() + "' && openssl " + args + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

template <typename Case>
std::string caseName(const testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

class KyltoTest : public testing::Test {
  protected:
    TempDir dir;
    std::uint16_t restPort = freePort();
    std::uint16_t bridgeJpsPort = jps_sim::FreeUdpPort();
    std::unique_ptr<kylto_sim::Server> sim;
    std::unique_ptr<jps_sim::Unit> unit;
    std::unique_ptr<ChildProcess> bridge;
    // Connectors the link has after the simulated unit's and the simulator's.
    json::array moreConnectors;
    // A command that runs the program, its path and arguments appended; empty: none.
    std::vector<std::string> wrapper;

    void SetUp() override {
        jps_sim::UnitOptions options;
        options.peerPort = bridgeJpsPort;
        ASSERT_FALSE(jps_sim::Unit::Start(options, unit));
    }

    void startSim(const Behaviour& behaviour = {}, kylto_sim::Options options = {}) {
        options.behaviour = behaviour;
        sim = std::make_unique<kylto_sim::Server>(options);
    }

    // Runs the program with one link "Radio" of the simulated unit and a Channel API
    // connector for `url` (the simulator's when empty).
    void launch(std::string url = "", const std::string& priority = "",
                const std::vector<std::string>& env = {}, bool jpsFullDuplex = false) {
        if (url.empty()) url = sim->url();
        json::object jps{{"type", "jps-roip"},
                         {"remote_ip", "127.0.0.1"},
                         {"remote_port", unit->port()},
                         {"local_ip", "127.0.0.1"},
                         {"local_port", bridgeJpsPort},
                         {"jitter_buffer_size", 2},
                         {"is_full_duplex", jpsFullDuplex}};
        json::array connectors{jps, kyltoConnector(url)};
        connectors.insert(connectors.end(), moreConnectors.begin(), moreConnectors.end());
        json::object config{
            {"disable_restart_on_crash", true},
            {"links", json::array{json::object{
                          {"name", "Radio"}, {"priority", priority}, {"connectors", connectors}}}},
            {"rest_server",
             json::object{{"listen_address", "127.0.0.1:" + std::to_string(restPort)}}}};
        dir.write("bridge.json", json::serialize(config));
        std::vector<std::string> command = wrapper;
        command.insert(command.end(), {DUROVOVIRIV_EXE, "-c", "bridge", "-e", "prod"});
        bridge = std::make_unique<ChildProcess>(
            command[0], std::vector<std::string>(command.begin() + 1, command.end()), dir.path(),
            env, kUnset);
    }

    static json::object kyltoConnector(const std::string& url) {
        return {{"type", "kylto-channel-api"}, {"channel_api_url", url}, {"username", kUser},
                {"password", kPassword},       {"channel", kChannel},    {"token", "token-1"}};
    }

    std::string log() const { return dir.read("durovoviriv.log"); }
    // A line of the connector's own, with its caption.
    bool logged(const std::string& line) const {
        return log().find(kCaption + line) != std::string::npos;
    }
    bool eventuallyLogged(const std::string& line, std::chrono::milliseconds limit = 10s) const {
        return eventually([&] { return logged(line); }, limit);
    }

    // The Channel API connector's entry of GET /status.
    json::object status() const {
        std::optional<HttpAnswer> answer;
        eventually([&] {
            return (answer = httpRequest("127.0.0.1", restPort, "GET", "/status")).has_value();
        });
        if (!answer) return {};
        auto root = json::parse(answer->body);
        return root.at("links").at(0).at("connectors").at(1).as_object();
    }
    bool eventuallyStatus(const std::function<bool(const json::object&)>& condition,
                          std::chrono::milliseconds limit = 10s) const {
        return eventually([&] { return condition(status()); }, limit);
    }
    static std::int64_t errorCode(const json::object& s) {
        return s.empty() ? -1 : s.at("last_error").at("code").as_int64();
    }
    static std::string description(const json::object& s) {
        return std::string(s.at("last_error").at("description").as_string());
    }

    // The recorded error: its code and text in the status, its text alone as a log line. The
    // status copy is published after the line is logged: waited for, not read at once.
    void expectError(std::int64_t code, const std::string& text) const {
        json::object s;
        eventually([&] { return errorCode(s = status()) == code; });
        EXPECT_EQ(errorCode(s), code) << json::serialize(s);
        EXPECT_EQ(description(s), text) << json::serialize(s);
        EXPECT_FALSE(s.at("last_error").at("time").as_string().empty());
        EXPECT_TRUE(logged(text + "\r\n")) << log();
    }

    bool waitOnline(std::chrono::milliseconds limit = 15s) const {
        return eventuallyLogged(std::string("Channel '") + kChannel + "' is online", limit);
    }
    // The JPS side has its connection once the unit hears from it.
    bool waitRadio() const {
        return eventually([&] { return !unit->Received().empty(); }, 15s);
    }
};

TEST_F(KyltoTest, LogsOnAndWaitsForTheChannel) {
    startSim();
    // The address is used exactly as configured, path and query included.
    std::string url = "ws://127.0.0.1:" + std::to_string(sim->port()) + "/channel-api?v=1";
    launch(url);
    ASSERT_TRUE(waitOnline());
    ASSERT_TRUE(eventuallyStatus([](auto& s) { return s.at("ready") == true; }));

    EXPECT_TRUE(inOrder(
        log(), {"[Radio Kylto] Connecting to Channel API server '" + url + "'",
                "[Radio Kylto] Connected to Channel API server '" + url + "'",
                "[Radio Kylto] Listening on channel 'Dispatch'", "[Radio Kylto] Started client",
                "[Radio Kylto] Authorizing", "[Radio Kylto] User 'bridge-user' authorized",
                "[Radio Kylto] Channel 'Dispatch' is online"}));

    auto logons = sim->commands("logon");
    ASSERT_EQ(logons.size(), 1u);
    EXPECT_TRUE(logons[0].text);
    EXPECT_EQ(logons[0].raw,
              std::string(R"({"seq":1,"command":"logon","username":"bridge-user","password":")") +
                  kPassword + R"(","channel":"Dispatch","auth_token":"token-1"})");
    auto upgrades = sim->upgrades();
    ASSERT_EQ(upgrades.size(), 1u);
    EXPECT_EQ(upgrades[0].target, "/channel-api?v=1");
    for (const auto& [name, value] : upgrades[0].headers) {
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        EXPECT_NE(lower, "sec-websocket-protocol") << value;
        EXPECT_NE(lower, "sec-websocket-extensions") << value;
    }

    auto s = status();
    EXPECT_EQ(s.at("type"), "kylto-channel-api");
    EXPECT_EQ(s.at("receiving"), false);
    EXPECT_EQ(s.at("sending"), false);
    EXPECT_GE(s.at("uptime").as_int64(), 0);
    EXPECT_EQ(json::serialize(s.at("last_error")), R"({"code":0,"description":"","time":""})");

    // Pings are answered by the connection itself.
    sim->ping();
    EXPECT_TRUE(eventually([&] { return sim->pongs() >= 1; }));
    // Uptime counts whole seconds of the connection.
    EXPECT_TRUE(eventuallyStatus([](auto& s) { return s.at("uptime").as_int64() >= 1; }, 5s));
    EXPECT_EQ(sim->connections(), 1);
    // The password goes to the server only.
    EXPECT_EQ(log().find(kPassword), std::string::npos);
}

// A connector whose host is never resolved holds up no other. The program runs in a mount
// namespace of its own, where resolv.conf names a name server that never answers. The link's
// Channel API connector at an IP address connects as if it were alone, and again after its
// server dropped it, while the other connector's lookups hang and are given up at each
// opening's deadline.
TEST_F(KyltoTest, AnUnresolvedHostHoldsUpNoOtherConnector) {
    if (std::system("/usr/bin/unshare -m true >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no private mount namespace allowed here";
    }
    // resolv.conf takes no port: the stub listens on port 53 of a loopback address of this
    // test's own.
    const std::string address = "127.53." + std::to_string(getpid() / 250 % 250 + 1) + "." +
                                std::to_string(getpid() % 250 + 1);
    ::bridge::kylto::testing::DnsStub::Options stubOptions;
    stubOptions.address = address;
    stubOptions.port = 53;
    ::bridge::kylto::testing::DnsStub stub(stubOptions);
    if (!stub.Listening()) GTEST_SKIP() << "cannot listen on " << address << ":53";
    const auto resolvConf = dir.write("resolv.conf", "nameserver " + address + "\n");
    wrapper = {
        "/usr/bin/unshare", "-m", "sh", "-c", "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"",
        resolvConf.string()};
    startSim();
    moreConnectors.push_back(
        kyltoConnector("ws://slowhost.test:" + std::to_string(sim->port()) + "/"));
    const std::string connected = "Connected to Channel API server '" + sim->url() + "'";
    const std::string timedOut =
        "opening the connection to slowhost.test:" + std::to_string(sim->port()) +
        " timed out after 2000 ms while resolving slowhost.test";
    auto msSince = [](std::chrono::steady_clock::time_point from) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - from)
            .count();
    };

    auto start = std::chrono::steady_clock::now();
    launch();
    ASSERT_TRUE(eventuallyLogged(connected, 10s)) << log() << bridge->err();
    const auto firstMs = msSince(start);
    ASSERT_TRUE(waitOnline());

    // Once the other connector has a lookup hanging, the server drops the connection: the
    // connector makes it again (2 s later) as if nothing else were looked up.
    ASSERT_TRUE(eventually([&] { return count(log(), timedOut) >= 1; }, 20s)) << log();
    ASSERT_TRUE(stub.WaitQueries("slowhost.test", 2));
    start = std::chrono::steady_clock::now();
    sim->drop();
    EXPECT_TRUE(eventually([&] { return count(log(), kCaption + connected) >= 2; }, 15s)) << log();
    const auto againMs = msSince(start);

    RecordProperty("ip_connector_connected_ms", std::to_string(firstMs));
    RecordProperty("ip_connector_reconnected_ms", std::to_string(againMs));
    std::cout << "The connector at an IP address connected " << firstMs
              << " ms after the start, and again " << againMs << " ms after the drop\n";
    EXPECT_EQ(sim->connections(), 2);
}

struct RefusalCase {
    std::string name;
    std::string serverError;
    std::string recorded;
    bool authBackoff;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class RefusedLogonTest : public KyltoTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedLogonTest, RecordsTheRefusalAndWaits) {
    const auto& c = GetParam();
    Behaviour refuse;
    refuse.logon = LogonAnswer::Refuse;
    refuse.logonError = c.serverError;
    startSim(refuse);
    launch();
    ASSERT_TRUE(eventuallyLogged(c.recorded));
    ASSERT_TRUE(eventuallyLogged("Reconnecting to Channel API server"));
    expectError(3002, c.recorded);
    EXPECT_EQ(status().at("ready"), false);
    EXPECT_TRUE(inOrder(
        log(), {c.recorded, "Failed to read from websocket:", "Stop listening on channel Dispatch",
                "Client disconnected",
                c.authBackoff ? "Waiting 5m0s before the next authorization attempt" : "",
                "Reconnecting to Channel API server"}));
    if (c.authBackoff) {
        // Five minutes before the next logon: none within the ordinary delay.
        std::this_thread::sleep_for(4s);
        EXPECT_EQ(sim->connections(), 1);
    } else {
        // The ordinary 2 s delay, then a new connection whose logon is numbered 1 again.
        ASSERT_TRUE(eventually([&] { return sim->commands("logon").size() >= 2; }));
        EXPECT_EQ(sim->commands("logon")[1].seq(), 1);
        EXPECT_EQ(sim->commands("logon")[1].connection, 2);
        EXPECT_EQ(count(log(), "before the next authorization attempt"), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    , RefusedLogonTest,
    testing::Values(
        RefusalCase{"AuthenticationError", "invalid password",
                    "Authorization failed for user 'bridge-user': invalid password", true},
        // Not one of the five authentication texts (the letter case differs): no back-off.
        RefusalCase{"OtherError", "Invalid password", "Error while authorizing: Invalid password",
                    false},
        RefusalCase{"NoErrorText", "", "Unexpected authentication response", false}),
    caseName<RefusalCase>);

// Each of the connection timer's three phases, in real time.
struct TimeoutCase {
    std::string name;
    Behaviour behaviour;
    std::int64_t code;
    std::string recorded;
    std::chrono::seconds after;
    bool streamStart;
};

void PrintTo(const TimeoutCase& c, std::ostream* os) {
    *os << c.name;
}

Behaviour silentLogon() {
    Behaviour b;
    b.logon = LogonAnswer::Silent;
    return b;
}
Behaviour noOnline() {
    Behaviour b;
    b.announceOnline = false;
    return b;
}
Behaviour lateStreamId() {
    Behaviour b;
    b.startStream = StreamAnswer::Late;
    b.lateBy = 23s;
    return b;
}

class TimeoutTest : public KyltoTest, public testing::WithParamInterface<TimeoutCase> {};

TEST_P(TimeoutTest, RecordsTheTimeout) {
    const auto& c = GetParam();
    startSim(c.behaviour);
    launch();
    ASSERT_TRUE(eventually([&] { return !sim->commands("logon").empty(); }, 15s));
    auto from = sim->commands("logon")[0].at;
    if (c.streamStart) {
        ASSERT_TRUE(waitOnline());
        ASSERT_TRUE(waitRadio());
        unit->StartMessage(jps_sim::Tone(500, 1000ms));
        ASSERT_TRUE(eventually([&] { return !sim->commands("start_stream").empty(); }));
        from = sim->commands("start_stream")[0].at;
    }
    ASSERT_TRUE(eventuallyLogged(c.recorded, c.after + 15s));
    auto took = kylto_sim::Clock::now() - from;
    EXPECT_GT(took, c.after - 2s);
    EXPECT_LT(took, c.after + 10s);
    expectError(c.code, c.recorded);
    if (!c.streamStart) {
        EXPECT_TRUE(eventually([&] { return sim->connections() == 2; }));
    } else {
        // The connection goes on, and the stream id that comes too late opens nothing.
        ASSERT_TRUE(eventually([&] { return sim->streams().at(0).answered; }, 10s));
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(sim->connections(), 1);
        EXPECT_TRUE(sim->commands("stop_stream").empty());
        EXPECT_TRUE(sim->streams().at(0).packetIds.empty());
        EXPECT_EQ(sim->strayPackets(), 0);
        EXPECT_EQ(status().at("ready"), true);
    }
    unit->WaitMessageSent();
}

INSTANTIATE_TEST_SUITE_P(
    , TimeoutTest,
    testing::Values(TimeoutCase{"Authorization", silentLogon(), 3002,
                                "No authorization response for 30s. Reconnecting", 30s, false},
                    TimeoutCase{"ChannelOnline", noOnline(), 3003,
                                "Channel is not online for 30s. Reconnecting", 30s, false},
                    TimeoutCase{"StreamStart", lateStreamId(), 3006, "Stream start is timed out",
                                20s, true}),
    caseName<TimeoutCase>);

TEST_F(KyltoTest, RadioMessageReachesTheTalkGroupAsOneStream) {
    startSim();
    launch();
    ASSERT_TRUE(waitOnline());
    ASSERT_TRUE(waitRadio());

    auto clip = kylto_sim::sweep(300, 3000, 2000, 8000);
    unit->StartMessage(clip.samples);
    ASSERT_TRUE(eventuallyStatus([](auto& s) { return s.at("sending") == true; }));
    ASSERT_TRUE(eventually([&] { return !sim->commands("stop_stream").empty(); }, 15s));
    unit->WaitMessageSent();

    auto starts = sim->commands("start_stream");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].raw, R"({"seq":2,"command":"start_stream","type":"audio","codec":"opus",)"
                             R"("codec_header":"QB8BFA==","packet_duration":20})");
    auto streams = sim->streams();
    ASSERT_EQ(streams.size(), 1u);
    const auto& stream = streams[0];
    EXPECT_EQ(sim->commands("stop_stream")[0].raw,
              R"({"command":"stop_stream","stream_id":)" + std::to_string(stream.streamId) + "}");
    EXPECT_TRUE(stream.stopped);
    EXPECT_EQ(sim->strayPackets(), 0);
    // 2 s in 20 ms packets, numbered 1, 2, 3, ... without a gap.
    ASSERT_GE(stream.packetIds.size(), 95u);
    EXPECT_LE(stream.packetIds.size(), 115u);
    for (std::size_t i = 0; i < stream.packetIds.size(); ++i) {
        ASSERT_EQ(stream.packetIds[i], i + 1) << i;
    }
    EXPECT_EQ(stream.undecodable, 0);
    // Paced in real time, not in a burst (tolerant bounds).
    auto span = stream.packetTimes.back() - stream.packetTimes.front();
    EXPECT_GT(span, 1500ms);
    EXPECT_LT(span, 4s);
    // The audio came through mu-law and Opus: the same level, the same waveform.
    ASSERT_TRUE(stream.format);
    EXPECT_EQ(stream.format->sampleRate, 8000);
    EXPECT_EQ(stream.format->channels, 1);
    EXPECT_NEAR(kylto_sim::levelDb(stream.audio.samples), kylto_sim::levelDb(clip.samples), 3.0);
    EXPECT_GE(kylto_sim::windowsHeard(clip.samples, stream.audio.samples), 0.75);

    EXPECT_TRUE(inOrder(log(), {"[Radio Kylto] Outgoing message started",
                                "[Radio Kylto] Outgoing message is over"}));
    EXPECT_TRUE(eventuallyStatus([](auto& s) { return s.at("sending") == false; }));
    EXPECT_EQ(errorCode(status()), 0);
}

struct IncomingCase {
    std::string name;
    int rate;
    int channels;
    int frameMs;
};

void PrintTo(const IncomingCase& c, std::ostream* os) {
    *os << c.name;
}

class IncomingStreamTest : public KyltoTest, public testing::WithParamInterface<IncomingCase> {};

TEST_P(IncomingStreamTest, TalkGroupStreamReachesTheRadio) {
    const auto& c = GetParam();
    startSim();
    launch();
    ASSERT_TRUE(waitOnline());
    ASSERT_TRUE(waitRadio());

    auto mono = kylto_sim::sweep(300, 3000, 2000, c.rate);
    kylto_sim::Pcm clip{c.rate, c.channels, {}};
    for (auto s : mono.samples) clip.samples.insert(clip.samples.end(), c.channels, s);
    kylto_sim::StreamOptions options;
    options.frameMs = c.frameMs;
    auto handle = sim->sendStream(clip, options);
    ASSERT_TRUE(eventuallyStatus([](auto& s) { return s.at("receiving") == true; }));
    ASSERT_TRUE(handle.done.get());
    ASSERT_TRUE(eventuallyLogged("Incoming message is over"));
    // The unit gets the message and then its end packet.
    ASSERT_TRUE(unit->WaitFor(
        [](const auto& got) {
            return !got.empty() && got.back().kind == jps_sim::Kind::HeaderOnly &&
                   std::count_if(got.begin(), got.end(),
                                 [](auto& d) { return d.kind == jps_sim::Kind::Audio; }) >= 19;
        },
        10s));
    auto heard = unit->ReceivedAudio();
    auto want = at8k(mono);
    // Nearly all of it (a small jitter buffer may lose a datagram), at the same level, with
    // the same waveform.
    EXPECT_GT(heard.size(), want.size() * 9 / 10);
    EXPECT_NEAR(kylto_sim::levelDb(heard), kylto_sim::levelDb(want), 3.0);
    EXPECT_GE(kylto_sim::windowsHeard(want, heard), 0.75)
        << "heard " << heard.size() << " samples for " << want.size();

    EXPECT_TRUE(inOrder(log(), {"[Radio Kylto] Incoming message started",
                                "[Radio Kylto] Incoming message is over"}));
    EXPECT_TRUE(eventuallyStatus([](auto& s) { return s.at("receiving") == false; }));
    EXPECT_EQ(errorCode(status()), 0);
}

INSTANTIATE_TEST_SUITE_P(, IncomingStreamTest,
                         testing::Values(IncomingCase{"Mono16kIn20ms", 16000, 1, 20},
                                         IncomingCase{"Stereo48kIn60ms", 48000, 2, 60}),
                         caseName<IncomingCase>);

// A server that starts a second stream while the first still runs: the radio hears the first
// until the second starts, then the second alone, never the two talkers mixed.
TEST_F(KyltoTest, OverlappingStreamsAreHeardOneTalkerAtATime) {
    startSim();
    launch();
    ASSERT_TRUE(waitOnline());
    ASSERT_TRUE(waitRadio());

    auto first = sim->sendStream(kylto_sim::tone(350, 2000, 8000));
    // The radio hears the first talker before the second starts.
    auto audioDatagrams = [](const std::vector<jps_sim::Datagram>& got) {
        return std::count_if(got.begin(), got.end(),
                             [](auto& d) { return d.kind == jps_sim::Kind::Audio; });
    };
    ASSERT_TRUE(unit->WaitFor([&](const auto& got) { return audioDatagrams(got) >= 3; }, 10s));
    auto second = sim->sendStream(kylto_sim::tone(400, 2000, 8000));
    ASSERT_TRUE(first.done.get());
    ASSERT_TRUE(second.done.get());
    ASSERT_TRUE(eventuallyLogged("Incoming message is over"));
    ASSERT_TRUE(unit->WaitFor(
        [](const auto& got) {
            return !got.empty() && got.back().kind == jps_sim::Kind::HeaderOnly;
        },
        10s));

    const auto heard = unit->ReceivedAudio();
    EXPECT_EQ(kylto_sim::toneSwitches(heard, 350, 400), 1);
    EXPECT_TRUE(logged("Dropped ")) << log();
    EXPECT_TRUE(inOrder(log(), {"[Radio Kylto] Incoming message started",
                                "[Radio Kylto] Incoming message started", "[Radio Kylto] Dropped ",
                                " audio packet(s) of other streams during incoming stream " +
                                    std::to_string(second.streamId),
                                "[Radio Kylto] Incoming message is over"}));
    EXPECT_EQ(count(log(), "Incoming message is over"), 1u);
    EXPECT_EQ(errorCode(status()), 0);
}

TEST_F(KyltoTest, AStreamWithoutAUsableFormatIsRefused) {
    startSim();
    launch();
    ASSERT_TRUE(waitOnline());
    ASSERT_TRUE(waitRadio());
    auto clip = kylto_sim::tone(440, 300, 16000);
    // No header, a short one, a zero frame count, a zero duration.
    for (auto [header, duration] : std::vector<std::pair<std::string, long long>>{
             {"", 20}, {"gD4B", 20}, {"gD4AFA==", 20}, {"gD4BFA==", 0}}) {
        kylto_sim::StreamOptions bad;
        bad.codecHeader = header;
        bad.packetDuration = duration;
        ASSERT_TRUE(sim->sendStream(clip, bad).done.get()) << header;
    }
    EXPECT_FALSE(logged("Incoming message started"));
    EXPECT_EQ(status().at("ready"), true);
    // The connection goes on and takes a good stream.
    ASSERT_TRUE(sim->sendStream(clip).done.get());
    EXPECT_TRUE(eventuallyLogged("Incoming message is over"));
    EXPECT_EQ(sim->connections(), 1);
}

struct ForceCase {
    std::string name;
    std::string priority;
    bool interrupts;
};

void PrintTo(const ForceCase& c, std::ostream* os) {
    *os << c.name;
}

class ForceTest : public KyltoTest, public testing::WithParamInterface<ForceCase> {};

TEST_P(ForceTest, RadioMessageDuringAnIncomingOne) {
    const auto& c = GetParam();
    startSim();
    // A full-duplex unit, so that the radio's message reaches the link while it plays.
    launch("", c.priority, {}, true);
    ASSERT_TRUE(waitOnline());
    ASSERT_TRUE(waitRadio());

    auto handle = sim->sendStream(kylto_sim::tone(400, 4000, 16000));
    ASSERT_TRUE(eventuallyLogged("Incoming message started"));
    unit->StartMessage(jps_sim::Tone(800, 1000ms));
    unit->WaitMessageSent();
    if (c.interrupts) {
        ASSERT_TRUE(eventually([&] { return !sim->commands("stop_stream").empty(); }, 10s));
        EXPECT_TRUE(logged("Interrupting incoming message"));
        auto streams = sim->streams();
        ASSERT_EQ(streams.size(), 1u);
        EXPECT_GE(streams[0].packetIds.size(), 40u);
    } else {
        ASSERT_TRUE(eventuallyLogged("Client busy. Incoming message"));
        EXPECT_TRUE(sim->commands("start_stream").empty());
        EXPECT_FALSE(logged("Interrupting incoming message"));
    }
    // The incoming message reaches the radio whole either way.
    ASSERT_TRUE(handle.done.get());
    EXPECT_TRUE(eventuallyLogged("Incoming message is over"));
    if (!c.interrupts) {
        EXPECT_EQ(errorCode(status()), 1004);
    }
}

INSTANTIATE_TEST_SUITE_P(, ForceTest,
                         testing::Values(ForceCase{"PriorityRadioInterrupts", "jps-roip", true},
                                         ForceCase{"NoPriorityIsRefused", "", false}),
                         caseName<ForceCase>);

TEST_F(KyltoTest, ServerDroppingTheConnectionIsFollowedByANewOne) {
    startSim();
    launch();
    ASSERT_TRUE(waitOnline());
    std::size_t before = log().size();
    sim->drop();
    ASSERT_TRUE(eventually([&] { return sim->connections() == 2; }, 15s));
    ASSERT_TRUE(eventually([&] { return count(log(), "is online") == 2; }, 15s));
    EXPECT_TRUE(inOrder(
        log(),
        {"[Radio Kylto] Failed to read from websocket: ",
         "[Radio Kylto] Stop listening on channel Dispatch", "[Radio Kylto] Client disconnected",
         "[Radio Kylto] Reconnecting to Channel API server '" + sim->url() + "'",
         "[Radio Kylto] Connected to Channel API server", "[Radio Kylto] Authorizing",
         "[Radio Kylto] Channel 'Dispatch' is online"},
        before));
    EXPECT_EQ(sim->commands("logon").back().seq(), 1);
    EXPECT_TRUE(eventuallyStatus([](auto& s) { return s.at("ready") == true; }));
}

TEST_F(KyltoTest, ServerErrorLogsOnAgainAndChannelOfflineReconnects) {
    startSim();
    launch();
    ASSERT_TRUE(waitOnline());
    sim->sendServerError("maintenance soon");
    ASSERT_TRUE(eventuallyLogged("Server error: maintenance soon"));
    ASSERT_TRUE(eventually([&] { return sim->commands("logon").size() == 2; }));
    // A new logon on the same connection takes the next number.
    EXPECT_EQ(sim->commands("logon")[1].seq(), 2);
    EXPECT_EQ(sim->commands("logon")[1].connection, 1);
    ASSERT_TRUE(eventually([&] { return count(log(), "is online") == 2; }));

    // Another channel's status changes nothing; ours going offline ends the connection.
    sim->sendChannelStatus("Other channel", "offline");
    sim->sendChannelStatus(kChannel, "offline");
    ASSERT_TRUE(eventuallyLogged("Channel disconnected"));
    expectError(3003, "Channel disconnected");
    ASSERT_TRUE(eventually([&] { return sim->connections() == 2; }, 15s));
    EXPECT_TRUE(eventually([&] { return count(log(), "is online") == 3; }, 15s));
    EXPECT_TRUE(eventuallyStatus([](auto& s) { return s.at("ready") == true; }));
}

// A server that stops taking data while the radio talks: frozen (it stops reading and keeps
// pinging, so the connector's pongs pile up) or behind a path that died silently (it stops
// reading and sending, and its socket stays open). No wait on it is unbounded.
struct DeadServerCase {
    std::string name;
    void (kylto_sim::Server::*fault)();
    std::string cause;  // in the line that tells why the connection ended
};

void PrintTo(const DeadServerCase& c, std::ostream* os) {
    *os << c.name;
}

class DeadServerTest : public KyltoTest, public testing::WithParamInterface<DeadServerCase> {
  protected:
    // The radio talks, and the server fails once the connector sends the message.
    void failWhileTheRadioTalks(std::chrono::milliseconds message) {
        ASSERT_TRUE(waitOnline());
        ASSERT_TRUE(waitRadio());
        unit->StartMessage(jps_sim::Tone(500, message));
        ASSERT_TRUE(eventually([&] { return !sim->commands("start_stream").empty(); }));
        (sim.get()->*GetParam().fault)();
    }
};

TEST_P(DeadServerTest, StatusAnswersAndTheLinkRecovers) {
    startSim();
    launch();
    failWhileTheRadioTalks(8000ms);
    const auto failed = std::chrono::steady_clock::now();
    // Every status request is answered within the 20 s a status may wait, until the connector
    // is online again.
    bool back = false;
    while (!back && std::chrono::steady_clock::now() - failed < 60s) {
        auto answer = httpRequest("127.0.0.1", restPort, "GET", "/status", "", "", 20s);
        ASSERT_TRUE(answer) << "a status request had no answer within 20 s\n" << log();
        EXPECT_EQ(answer->status, 200);
        back = sim->connections() == 2 && count(log(), "is online") == 2;
        if (!back) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(back) << log();
    const auto recovery = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - failed);
    RecordProperty("recovery_ms", static_cast<int>(recovery.count()));
    std::cout << GetParam().name << " server: online again " << recovery.count()
              << " ms after the fault\n";
    EXPECT_NE(log().find(GetParam().cause), std::string::npos) << log();
    EXPECT_TRUE(logged("Failed to read from websocket: ")) << log();

    // Messages cross both ways on the new connection, once the radio's first one is over.
    unit->WaitMessageSent();
    ASSERT_TRUE(eventually(
        [&] { return log().find("[Radio JPS] Incoming message is over") != std::string::npos; },
        30s))
        << log();
    unit->StartMessage(jps_sim::Tone(700, 1000ms));
    ASSERT_TRUE(eventually(
        [&] {
            auto streams = sim->streams();
            return std::any_of(streams.begin(), streams.end(), [](const auto& stream) {
                return stream.connection == 2 && stream.stopped && stream.packetIds.size() >= 40;
            });
        },
        15s))
        << log();
    auto audioOf = [](const auto& got) {
        return std::count_if(got.begin(), got.end(),
                             [](auto& d) { return d.kind == jps_sim::Kind::Audio; });
    };
    const auto heardBefore = audioOf(unit->Received());
    auto handle = sim->sendStream(kylto_sim::tone(440, 1000, 16000));
    ASSERT_TRUE(handle.done.get());
    EXPECT_TRUE(unit->WaitFor(
        [&](const auto& got) {
            return audioOf(got) >= heardBefore + 9 && !got.empty() &&
                   got.back().kind == jps_sim::Kind::HeaderOnly;
        },
        10s))
        << log();
}

INSTANTIATE_TEST_SUITE_P(
    , DeadServerTest,
    testing::Values(DeadServerCase{"Stalled", &kylto_sim::Server::stall, "timed out after 5000 ms"},
                    DeadServerCase{"Vanished", &kylto_sim::Server::vanish,
                                   "within 5000 ms of a ping"}),
    caseName<DeadServerCase>);

// As under systemd, whose stop gives up after 10 s: a stop while the connector's write waits on
// a frozen server ends in time.
TEST_F(KyltoTest, StopInServiceModeWhileAWriteWaitsOnAFrozenServerEndsInTime) {
    startSim();
    launch("", "", {"INVOCATION_ID=kylto-test", "LOGS_DIRECTORY=" + dir.path().string()});
    ASSERT_TRUE(waitOnline());
    ASSERT_TRUE(waitRadio());
    unit->StartMessage(jps_sim::Tone(500, 20000ms));
    ASSERT_TRUE(eventually([&] { return !sim->commands("start_stream").empty(); }));
    sim->stall();
    // The pongs fill the buffers within moments; then the connector's writes wait.
    std::this_thread::sleep_for(1500ms);
    const auto stopped = std::chrono::steady_clock::now();
    bridge->signal(SIGTERM);
    auto status = bridge->wait(30s);
    ASSERT_TRUE(status) << "still running 30 s after SIGTERM\n" << log();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - stopped);
    RecordProperty("stop_ms", static_cast<int>(took.count()));
    std::cout << "stopped " << took.count() << " ms after SIGTERM\n";
    EXPECT_EQ(*status, 0);
    EXPECT_LT(took, 10s) << log();
    EXPECT_TRUE(logged("Stopped successfully")) << log();
}

struct DialFailureCase {
    std::string name;
    bool hang;  // else nothing listens
};

void PrintTo(const DialFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class DialFailureTest : public KyltoTest, public testing::WithParamInterface<DialFailureCase> {};

TEST_P(DialFailureTest, RecordsTheDialErrorAndRetries) {
    std::string url;
    if (GetParam().hang) {
        Behaviour hang;
        hang.handshake = kylto_sim::Handshake::Hang;
        startSim(hang);
        url = sim->url();
    } else {
        url = "ws://127.0.0.1:" + std::to_string(freePort()) + "/";
    }
    launch(url);
    ASSERT_TRUE(eventuallyStatus([](auto& s) { return errorCode(s) == 3001; }, 15s));
    auto s = status();
    EXPECT_EQ(s.at("ready"), false);
    std::string text = description(s);
    EXPECT_FALSE(text.empty());
    EXPECT_TRUE(logged(text + "\r\n")) << log();
    EXPECT_FALSE(logged("Connected to Channel API server"));
    if (GetParam().hang) {
        // The opening gives up after 2 s, and the next attempt follows 2 s later.
        ASSERT_TRUE(eventually([&] { return sim->tcpConnections() >= 3; }, 20s));
        EXPECT_EQ(sim->connections(), 0);
    } else {
        EXPECT_TRUE(eventually([&] { return count(log(), text + "\r\n") >= 3; }, 20s));
    }
}

INSTANTIATE_TEST_SUITE_P(, DialFailureTest,
                         testing::Values(DialFailureCase{"ServerNeverAnswers", true},
                                         DialFailureCase{"NothingListens", false}),
                         caseName<DialFailureCase>);

// tinyproxy on loopback, asking for Basic credentials.
class Tinyproxy {
  public:
    static constexpr const char* Path = "/usr/bin/tinyproxy";

    Tinyproxy(const TempDir& dir, std::uint16_t connectPort) : port_(freePort()) {
        auto logFile = dir.path() / "tinyproxy.log";
        dir.write("tinyproxy.conf", "Port " + std::to_string(port_) +
                                        "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" +
                                        logFile.string() +
                                        "\"\nLogLevel Info\nMaxClients 20\nAllow 127.0.0.1\n"
                                        "BasicAuth proxy-user proxy-secret-9527\nConnectPort " +
                                        std::to_string(connectPort) + "\n");
        process_ = std::make_unique<ChildProcess>(
            Path, std::vector<std::string>{"-d", "-c", (dir.path() / "tinyproxy.conf").string()},
            dir.path());
        eventually([&] { return httpRequest("127.0.0.1", port_, "GET", "/").has_value(); });
    }
    std::uint16_t port() const { return port_; }

  private:
    std::uint16_t port_;
    std::unique_ptr<ChildProcess> process_;
};

struct ProxyCase {
    std::string name;
    std::string credentials;  // "user:password@" in the proxy's address
    bool bypass;              // NO_PROXY names the server
    bool connects;
};

void PrintTo(const ProxyCase& c, std::ostream* os) {
    *os << c.name;
}

class ProxyTest : public KyltoTest, public testing::WithParamInterface<ProxyCase> {};

TEST_P(ProxyTest, WsThroughAnHttpConnectProxy) {
    if (!std::filesystem::exists(Tinyproxy::Path)) GTEST_SKIP() << "tinyproxy is not installed";
    const auto& c = GetParam();
    startSim();
    Tinyproxy proxy(dir, sim->port());
    std::vector<std::string> env{"HTTP_PROXY=http://" + c.credentials +
                                 "127.0.0.1:" + std::to_string(proxy.port())};
    if (c.bypass) env.push_back("NO_PROXY=127.0.0.1");
    launch("", "", env);
    if (c.connects) {
        ASSERT_TRUE(waitOnline());
        std::string proxyLog = dir.read("tinyproxy.log");
        // tinyproxy logs each request line.
        auto tunnel = "CONNECT 127.0.0.1:" + std::to_string(sim->port());
        EXPECT_EQ(proxyLog.find(tunnel) != std::string::npos, !c.bypass) << proxyLog;
    } else {
        ASSERT_TRUE(eventuallyStatus([](auto& s) { return errorCode(s) == 3001; }, 15s));
        EXPECT_EQ(sim->connections(), 0);
        EXPECT_TRUE(logged(description(status()) + "\r\n"));
    }
    // The proxy's password never shows.
    auto body = httpRequest("127.0.0.1", restPort, "GET", "/status");
    ASSERT_TRUE(body);
    EXPECT_EQ(body->body.find("proxy-secret"), std::string::npos) << body->body;
    EXPECT_EQ(log().find("proxy-secret"), std::string::npos) << log();
}

INSTANTIATE_TEST_SUITE_P(
    , ProxyTest,
    testing::Values(ProxyCase{"Tunnel", "proxy-user:proxy-secret-9527@", false, true},
                    ProxyCase{"WrongCredentials", "proxy-user:proxy-secret-wrong@", false, false},
                    ProxyCase{"NoProxyForTheServer", "", true, true}),
    caseName<ProxyCase>);

// A test certificate authority, a certificate it issued for localhost and one for another
// name, and a self-signed certificate for localhost.
class TestCertificates {
  public:
    explicit TestCertificates(const std::filesystem::path& dir) : dir_(dir) {
        ok_ = openssl(dir,
                      "req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=Test-CA "
                      "-keyout ca-key.pem -out ca.pem") &&
              issue("localhost", "DNS:localhost,IP:127.0.0.1") &&
              issue("other", "DNS:other.example") &&
              openssl(dir,
                      "req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
                      "-addext subjectAltName=DNS:localhost -keyout self-key.pem "
                      "-out self.pem");
    }
    bool ok() const { return ok_; }
    std::filesystem::path path(const std::string& name) const { return dir_ / name; }

  private:
    bool issue(const std::string& name, const std::string& altNames) {
        std::ofstream(dir_ / (name + ".ext")) << "subjectAltName=" << altNames << "\n";
        return openssl(dir_, "req -newkey rsa:2048 -nodes -subj /CN=" + name + " -keyout " + name +
                                 "-key.pem -out " + name + ".csr") &&
               openssl(dir_, "x509 -req -in " + name +
                                 ".csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2 "
                                 "-extfile " +
                                 name + ".ext -out " + name + ".pem");
    }

    std::filesystem::path dir_;
    bool ok_ = false;
};

struct TlsCase {
    std::string name;
    std::string cert;  // "localhost", "other" or "self"
    bool connects;
};

void PrintTo(const TlsCase& c, std::ostream* os) {
    *os << c.name;
}

class TlsTest : public KyltoTest, public testing::WithParamInterface<TlsCase> {};

TEST_P(TlsTest, WssVerifiesTheServer) {
    const auto& c = GetParam();
    TestCertificates certs(dir.path());
    ASSERT_TRUE(certs.ok()) << "openssl could not make the test certificates";
    kylto_sim::Options options;
    options.certFile = certs.path(c.cert + ".pem");
    options.keyFile = certs.path(c.cert + "-key.pem");
    startSim({}, options);
    launch(sim->url("localhost"), "", {"SSL_CERT_FILE=" + certs.path("ca.pem").string()});
    if (c.connects) {
        ASSERT_TRUE(waitOnline());
        EXPECT_TRUE(eventuallyStatus([](auto& s) { return s.at("ready") == true; }));
        EXPECT_EQ(errorCode(status()), 0);
    } else {
        ASSERT_TRUE(eventuallyStatus([](auto& s) { return errorCode(s) == 3001; }, 15s));
        EXPECT_TRUE(logged(description(status()) + "\r\n")) << log();
        EXPECT_TRUE(sim->upgrades().empty());
        EXPECT_FALSE(logged("Connected to Channel API server"));
    }
}

INSTANTIATE_TEST_SUITE_P(, TlsTest,
                         testing::Values(TlsCase{"Trusted", "localhost", true},
                                         TlsCase{"WrongHostName", "other", false},
                                         TlsCase{"Untrusted", "self", false}),
                         caseName<TlsCase>);

// Stop, through a restart over HTTP, in each state of the connector.
enum class StopState {
    BetweenConnections,
    AuthorizationWait,
    Authorizing,
    Online,
    Receiving,
    StreamStartPending
};

struct StopCase {
    std::string name;
    StopState state;
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class StopTest : public KyltoTest, public testing::WithParamInterface<StopCase> {};

TEST_P(StopTest, LogsTheStopInOrder) {
    auto state = GetParam().state;
    Behaviour b;
    if (state == StopState::AuthorizationWait) {
        b.logon = LogonAnswer::Refuse;
        b.logonError = "not authorized";
    } else if (state == StopState::Authorizing) {
        b.logon = LogonAnswer::Silent;
    } else if (state == StopState::StreamStartPending) {
        b.startStream = StreamAnswer::Silent;
    }
    startSim(b);
    launch(state == StopState::BetweenConnections
               ? "ws://127.0.0.1:" + std::to_string(freePort()) + "/"
               : sim->url());

    bool connected = true;
    switch (state) {
        case StopState::BetweenConnections:
            connected = false;
            ASSERT_TRUE(eventuallyStatus([](auto& s) { return errorCode(s) == 3001; }, 15s));
            break;
        case StopState::AuthorizationWait:
            connected = false;
            ASSERT_TRUE(eventuallyLogged("Waiting 5m0s before the next authorization attempt"));
            ASSERT_TRUE(eventuallyLogged("Reconnecting to Channel API server"));
            break;
        case StopState::Authorizing:
            ASSERT_TRUE(eventuallyLogged("Authorizing"));
            break;
        case StopState::Online:
            ASSERT_TRUE(waitOnline());
            break;
        case StopState::Receiving:
            ASSERT_TRUE(waitOnline());
            sim->sendStream(kylto_sim::tone(440, 10000, 16000));
            ASSERT_TRUE(eventuallyLogged("Incoming message started"));
            break;
        case StopState::StreamStartPending:
            ASSERT_TRUE(waitOnline());
            ASSERT_TRUE(waitRadio());
            unit->StartMessage(jps_sim::Tone(500, 3000ms));
            ASSERT_TRUE(eventually([&] { return !sim->commands("start_stream").empty(); }));
            break;
    }

    std::size_t before = log().size();
    // The answer comes once every link has stopped, which a held stream start can delay
    // beyond the client's patience: the log tells what happened.
    httpRequest("127.0.0.1", restPort, "PUT", "/restart");
    auto loggedSince = [&](const char* line) {
        // A JPS play-out thread held by a pending stream start holds up the JPS connector's
        // stop until the 20 s stream-start time-out answers it.
        return eventually([&] { return log().find(line, before) != std::string::npos; }, 30s);
    };
    ASSERT_TRUE(loggedSince("[Radio Kylto] Stopped successfully"));
    ASSERT_TRUE(loggedSince("[Radio Kylto] Client stopped"));
    std::vector<std::string> lines{"[Radio Kylto] Stopping client"};
    if (connected) {
        lines.insert(lines.end(), {"[Radio Kylto] Failed to read from websocket: ",
                                   "[Radio Kylto] Stop listening on channel Dispatch",
                                   "[Radio Kylto] Client disconnected",
                                   "[Radio Kylto] Disconnected successfully|"
                                   "[Radio Kylto] Reconnecting to Channel API server"});
    } else {
        lines.push_back("[Radio Kylto] Disconnected successfully");
    }
    lines.push_back("[Radio Kylto] Canceled client reconnection");
    lines.push_back("[Radio Kylto] Client stopped|[Radio Kylto] Stopped successfully");
    std::string text = log();
    EXPECT_TRUE(inOrder(text, lines, before));
    EXPECT_EQ(count(text.substr(before), "[Radio Kylto] Stopping client"), 1u);
    // The next cycle's connector starts anew.
    EXPECT_TRUE(loggedSince("[Radio Kylto] Connecting to Channel API server"));
    unit->WaitMessageSent();
}

INSTANTIATE_TEST_SUITE_P(
    , StopTest,
    testing::Values(StopCase{"BetweenConnections", StopState::BetweenConnections},
                    StopCase{"AuthorizationWait", StopState::AuthorizationWait},
                    StopCase{"Authorizing", StopState::Authorizing},
                    StopCase{"Online", StopState::Online},
                    StopCase{"Receiving", StopState::Receiving},
                    StopCase{"StreamStartPending", StopState::StreamStartPending}),
    caseName<StopCase>);

}  // namespace
}  // namespace tests
