// The JPS connector seen from outside: the real program runs one link of two "jps-roip"
// connectors, A and B, each facing a simulated unit on loopback (tools/jps_sim). The tests read
// what the units receive, the program's log (with the moment each line appeared) and GET /status.
// Time bounds are loose: the program may run under a sanitizer beside other tests.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/child_process.h"
#include "tests/http_client.h"
#include "tools/jps_sim/unit.h"

namespace tests {
namespace {

using namespace std::chrono_literals;
using jps_sim::Clock;
using jps_sim::Datagram;
using jps_sim::Kind;
using jps_sim::Samples;
using jps_sim::Unit;
using Ms = std::chrono::duration<double, std::milli>;

// Both connectors of the link log under the link's name.
const std::string kCaption = "[Pair JPS] ";

std::string Jps(const std::string& message) {
    return kCaption + message;
}

// One log line: its text from the caption on, and when the watcher first saw it.
struct LogLine {
    Clock::time_point seen;
    std::string text;
};

// Follows the program's log file, keeping every complete line with the moment it appeared.
class LogWatch {
  public:
    explicit LogWatch(std::filesystem::path file)
        : file_(std::move(file)), thread_([this](std::stop_token stop) { Follow(stop); }) {}

    std::vector<LogLine> Lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    int Count(const std::string& part) const {
        std::lock_guard lock(mutex_);
        return int(std::count_if(lines_.begin(), lines_.end(), [&](const LogLine& l) {
            return l.text.find(part) != std::string::npos;
        }));
    }

    // Waits until `n` lines contain `part` and returns the n-th; nothing after `limit`.
    std::optional<LogLine> Await(const std::string& part, int n = 1,
                                 std::chrono::milliseconds limit = 15s) {
        std::unique_lock lock(mutex_);
        std::optional<LogLine> found;
        cv_.wait_for(lock, limit, [&] {
            int seen = 0;
            for (const LogLine& l : lines_) {
                if (l.text.find(part) != std::string::npos && ++seen == n) {
                    found = l;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

  private:
    void Follow(std::stop_token stop) {
        std::string pending;
        std::streamoff offset = 0;
        while (!stop.stop_requested()) {
            std::ifstream in(file_, std::ios::binary);
            if (in && in.seekg(offset)) {
                std::string chunk{std::istreambuf_iterator<char>(in), {}};
                offset += std::streamoff(chunk.size());
                pending += chunk;
                auto now = Clock::now();
                std::lock_guard lock(mutex_);
                for (auto end = pending.find("\r\n"); end != std::string::npos;
                     end = pending.find("\r\n")) {
                    std::string line = pending.substr(0, end);
                    pending.erase(0, end + 2);
                    auto caption = line.find('[');
                    lines_.push_back(
                        {now, caption == std::string::npos ? line : line.substr(caption)});
                }
            }
            cv_.notify_all();
            std::this_thread::sleep_for(5ms);
        }
    }

    const std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<LogLine> lines_;  // guarded by mutex_
    std::jthread thread_;
};

// Loud deterministic noise, so that any change of a sample shows.
Samples Noise(std::size_t count) {
    Samples s(count);
    std::uint32_t x = 12345;
    for (auto& v : s) {
        x = x * 1664525u + 1013904223u;
        v = std::int16_t(int(x >> 16) - 32768);
    }
    return s;
}

std::size_t CountKind(const std::vector<Datagram>& ds, Kind kind) {
    return std::size_t(
        std::count_if(ds.begin(), ds.end(), [&](const Datagram& d) { return d.kind == kind; }));
}

// The messages in `ds`: each one's audio datagrams and the datagram that ended it, if any.
struct Message {
    std::vector<Datagram> audio;
    std::optional<Datagram> end;
};

std::vector<Message> Messages(const std::vector<Datagram>& ds) {
    std::vector<Message> all;
    bool open = false;
    for (const Datagram& d : ds) {
        if (d.kind == Kind::Audio) {
            if (!open) all.emplace_back();
            open = true;
            all.back().audio.push_back(d);
        } else if (open) {
            all.back().end = d;
            open = false;
        }
    }
    return all;
}

Message FirstMessage(const std::vector<Datagram>& ds) {
    auto all = Messages(ds);
    return all.empty() ? Message{} : all[0];
}

bool MessageEnded(const std::vector<Datagram>& ds) {
    return FirstMessage(ds).end.has_value();
}

// Whether the 2.5 ms frames (20 samples) of `got` are frames of `sent`, in the same order: what
// a full jitter buffer does to audio is drop whole frames.
bool FramesInOrder(const Samples& got, const Samples& sent) {
    constexpr std::size_t kFrame = 20;
    std::size_t from = 0;
    for (std::size_t g = 0; g + kFrame <= got.size(); g += kFrame) {
        while (from + kFrame <= sent.size() &&
               !std::equal(got.begin() + g, got.begin() + g + kFrame, sent.begin() + from)) {
            from += kFrame;
        }
        if (from + kFrame > sent.size()) return false;
        from += kFrame;
    }
    return got.size() % kFrame == 0;
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// A UDP socket that holds a local port, so that the bridge cannot bind it.
class PortHolder {
  public:
    explicit PortHolder(std::uint16_t port) : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~PortHolder() { close(fd_); }
    bool ok() const { return ok_; }

  private:
    int fd_;
    bool ok_ = false;
};

class JpsTest : public testing::Test {
  protected:
    // One connector of the link and its unit: the bridge binds `local`, the unit `remote`.
    struct Side {
        std::uint16_t local = 0;
        std::uint16_t remote = 0;
        std::unique_ptr<Unit> unit;
    };

    JpsTest() {
        std::set<std::uint16_t> taken;
        for (std::uint16_t* port : {&a.local, &a.remote, &b.local, &b.remote}) {
            do *port = jps_sim::FreeUdpPort();
            while (*port == 0 || !taken.insert(*port).second);
        }
    }

    ~JpsTest() override {
        if (bridge) {
            bridge->signal(SIGTERM);
            EXPECT_EQ(bridge->wait(20s), 0);
        }
        log.reset();
    }

    void StartUnit(Side& side, std::chrono::milliseconds keepalive = 1s) {
        jps_sim::UnitOptions o;
        o.port = side.remote;
        o.peerPort = side.local;
        o.keepalive = keepalive;
        ASSERT_FALSE(Unit::Start(o, side.unit));
    }

    std::string Connector(const Side& s) const {
        return fmt::format(R"({{"type": "jps-roip", "remote_ip": "127.0.0.1", "remote_port": {},
                              "local_ip": "127.0.0.1", "local_port": {}{}}})",
                           s.remote, s.local,
                           jitterBufferSize > 0
                               ? fmt::format(R"(, "jitter_buffer_size": {})", jitterBufferSize)
                               : std::string());
    }

    std::string Config(bool withLink = true) const {
        std::string links = withLink ? R"([{"name": "Pair", "connectors": [)" + Connector(a) +
                                           ", " + Connector(b) + "]}]"
                                     : "[]";
        return fmt::format(R"({{"disable_restart_on_crash": true, "links": {},
                              "rest_server": {{"listen_address": "127.0.0.1:{}"}}}})",
                           links, restPort);
    }

    void Launch() {
        dir.write("bridge.json", Config());
        log = std::make_unique<LogWatch>(dir.path() / "durovoviriv.log");
        launched = Clock::now();
        bridge = std::make_unique<ChildProcess>(
            DUROVOVIRIV_EXE, std::vector<std::string>{"-c", "bridge", "-e", "prod"}, dir.path(),
            std::vector<std::string>{}, std::vector<std::string>{"INVOCATION_ID", "NOTIFY_SOCKET"});
    }

    // GET /status, parsed; null when the server does not answer.
    boost::json::value Status() const {
        auto answer = httpRequest("127.0.0.1", restPort, "GET", "/status");
        if (!answer || answer->status != 200) return nullptr;
        boost::system::error_code ec;
        auto value = boost::json::parse(answer->body, ec);
        return ec ? boost::json::value(nullptr) : value;
    }

    // The status of connector `index` (0 for A, 1 for B) of the link; null when not there.
    boost::json::value ConnectorStatus(int index) const {
        auto status = Status();
        if (!status.is_object()) return nullptr;
        auto* links = status.as_object().if_contains("links");
        if (!links || !links->is_array() || links->as_array().empty()) return nullptr;
        auto& connectors = links->as_array()[0].as_object()["connectors"].as_array();
        return connectors.at(std::size_t(index));
    }

    bool Ready(int index) const {
        auto c = ConnectorStatus(index);
        return c.is_object() && c.as_object()["ready"] == true;
    }

    // Waits until both connectors are ready.
    bool AwaitConnected(std::chrono::milliseconds limit = 15s) {
        return eventually([&] { return Ready(0) && Ready(1); }, limit);
    }

    // Both units present, the program started, both connectors ready.
    void StartConnected() {
        StartUnit(a);
        StartUnit(b);
        Launch();
        ASSERT_TRUE(AwaitConnected());
    }

    void ExpectLastError(int index, int code, const std::string& description) const {
        auto c = ConnectorStatus(index);
        ASSERT_TRUE(c.is_object());
        EXPECT_EQ(c.at("last_error").at("code"), code);
        EXPECT_EQ(c.at("last_error").at("description"), description.c_str());
    }

    TempDir dir;
    Side a, b;
    int jitterBufferSize = 0;  // 0: the default
    std::uint16_t restPort = freePort();
    std::unique_ptr<LogWatch> log;
    Clock::time_point launched;
    std::unique_ptr<ChildProcess> bridge;
};

TEST_F(JpsTest, ProbeConnectsAndKeepalivesFollowEveryFourSeconds) {
    StartUnit(a);
    StartUnit(b);
    Launch();
    auto started = log->Await(Jps("Started client"));
    ASSERT_TRUE(started);
    ASSERT_TRUE(log->Await(Jps("Connected"), 2));
    ASSERT_TRUE(AwaitConnected());
    auto connected = log->Await(Jps("Connected"));
    // The first attempt comes 2 s after the client starts.
    EXPECT_GT(Seconds(connected->seen - started->seen), 1.5);
    EXPECT_LT(Seconds(connected->seen - started->seen), 5.0);

    for (const Side* s : {&a, &b}) {
        ASSERT_TRUE(log->Await(Jps(fmt::format("Receiving from 127.0.0.1:{}", s->local))));
    }
    auto lines = log->Lines();
    auto at = [&](const std::string& text) {
        return std::find_if(lines.begin(), lines.end(),
                            [&](const LogLine& l) { return l.text == Jps(text); }) -
               lines.begin();
    };
    for (const Side* s : {&a, &b}) {
        auto local = fmt::format("127.0.0.1:{}", s->local);
        auto remote = fmt::format("127.0.0.1:{}", s->remote);
        auto connecting = at("Connecting from " + local + " to " + remote);
        auto sending = at("Sending to " + remote);
        auto receiving = at("Receiving from " + local);
        EXPECT_LT(connecting, at("Connected"));
        EXPECT_LT(at("Connected"), sending);
        EXPECT_LT(sending, receiving);
    }

    // Keepalive packets numbered from 0, one every 4 s, and nothing else.
    ASSERT_TRUE(
        a.unit->WaitFor([](auto& ds) { return CountKind(ds, Kind::HeaderOnly) >= 3; }, 20s));
    auto got = a.unit->Received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_GT(Seconds(got[0].at - connected->seen), 3.0);
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].bytes, jps_sim::HeaderOnlyDatagram(std::uint8_t(i)));
        if (i > 0) {
            EXPECT_NEAR(Seconds(got[i].at - got[i - 1].at), 4.0, 0.5) << "keepalive " << i;
        }
    }
}

TEST_F(JpsTest, MessageFromOneUnitReachesTheOtherPacedAndIntact) {
    ASSERT_NO_FATAL_FAILURE(StartConnected());

    // A message shorter than the buffers (1 s) passes whole: every sample, after mu-law, then
    // the end packet.
    Samples shortMessage = Noise(9 * jps_sim::kSamplesPerDatagram);
    a.unit->StartMessage(shortMessage);
    ASSERT_TRUE(b.unit->WaitFor(MessageEnded, 15s));
    Message first = FirstMessage(b.unit->Received());
    ASSERT_EQ(first.audio.size(), 9u);
    EXPECT_EQ(first.end->bytes.size(), jps_sim::kHeaderLen);
    EXPECT_EQ(first.end->bytes[0], std::uint8_t(first.audio.back().bytes[0] + 1));
    EXPECT_TRUE(b.unit->ReceivedAudio() == jps_sim::DecodeMuLaw(jps_sim::EncodeMuLaw(shortMessage)))
        << "the audio changed on its way";

    // A longer one at real-time pace: both buffers fill first (1 s each), so the first datagram
    // comes about 2 s after the unit began; then one every 100 ms on a fixed grid.
    Samples message = Noise(30 * jps_sim::kSamplesPerDatagram);
    a.unit->WaitMessageSent();
    auto sent = Clock::now();
    a.unit->StartMessage(message);
    auto secondEnded = [](const std::vector<Datagram>& ds) {
        auto all = Messages(ds);
        return all.size() == 2 && all[1].end.has_value();
    };
    ASSERT_TRUE(b.unit->WaitFor(secondEnded, 15s));
    Message got = Messages(b.unit->Received())[1];
    // A full buffer drops its oldest frames while audio keeps coming in the 100 ms before the
    // first datagram goes out: a little of the message may be lost, never changed or reordered.
    ASSERT_GE(got.audio.size(), 27u);
    ASSERT_LE(got.audio.size(), 30u);
    EXPECT_EQ(got.end->kind, Kind::HeaderOnly);
    EXPECT_EQ(got.end->bytes[0], std::uint8_t(got.audio.back().bytes[0] + 1));
    Samples received;
    for (const Datagram& d : got.audio) {
        Samples part = jps_sim::DecodeMuLaw(jps_sim::Payload(d.bytes));
        received.insert(received.end(), part.begin(), part.end());
    }
    EXPECT_TRUE(FramesInOrder(received, jps_sim::DecodeMuLaw(jps_sim::EncodeMuLaw(message))));
    EXPECT_EQ(CountKind(a.unit->Received(), Kind::Audio), 0u);

    std::vector<double> gaps;
    for (std::size_t i = 1; i < got.audio.size(); ++i) {
        gaps.push_back(Ms(got.audio[i].at - got.audio[i - 1].at).count());
        EXPECT_EQ(got.audio[i].bytes[0], std::uint8_t(got.audio[i - 1].bytes[0] + 1));
    }
    std::sort(gaps.begin(), gaps.end());
    EXPECT_NEAR(gaps[gaps.size() / 2], 100.0, 15.0);
    EXPECT_NEAR(Seconds(got.audio.back().at - got.audio.front().at),
                0.1 * double(got.audio.size() - 1), 0.3);
    EXPECT_NEAR(Seconds(got.end->at - got.audio.back().at), 0.1, 0.1);
    EXPECT_GT(Seconds(got.audio.front().at - sent), 1.5);
    EXPECT_LT(Seconds(got.audio.front().at - sent), 4.0);

    for (auto line : {"Incoming message started", "Outgoing message started",
                      "Outgoing message is over", "Incoming message is over"}) {
        EXPECT_TRUE(log->Await(Jps(line), 2)) << line;
    }
    EXPECT_EQ(log->Count(Jps("Dequeueing the buffered packets")), 4);

    // The first keepalive after a message is numbered 0 again.
    ASSERT_TRUE(b.unit->WaitFor([&](auto& ds) { return ds.back().at > got.end->at; }, 6s));
    EXPECT_EQ(b.unit->Received().back().bytes, jps_sim::HeaderOnlyDatagram(0));
}

// A unit that is already talking when its connector opens the connection: its connector
// connects on the unit's audio, and the message reaches the other unit from there on, in order.
class TalkingUnitTest : public JpsTest {
  protected:
    static constexpr std::size_t kDatagrams = 150;  // a 15 s message

    TalkingUnitTest() {
        jitterBufferSize = 5;
        message = Noise(kDatagrams * jps_sim::kSamplesPerDatagram);
    }

    // B keeps its connector's probe short, so that B is ready before A's first packet is due.
    void StartUnits() {
        StartUnit(a);
        StartUnit(b, 100ms);
    }

    // Waits until A's message is out and B has had the end of all of it; then every audio
    // datagram of it that reached B, in order, with the time of the first.
    std::vector<Datagram> Crossed() {
        a.unit->WaitMessageSent();
        const auto sent = Clock::now();
        EXPECT_TRUE(b.unit->WaitFor(
            [&](const std::vector<Datagram>& ds) {
                auto all = Messages(ds);
                return !all.empty() && all.back().end && all.back().end->at > sent;
            },
            15s));
        std::vector<Datagram> audio;
        for (const Datagram& d : b.unit->Received()) {
            if (d.kind == Kind::Audio) audio.push_back(d);
        }
        return audio;
    }

    void ExpectMostOfTheMessageInOrder(const std::vector<Datagram>& audio) {
        Samples received;
        for (const Datagram& d : audio) {
            Samples part = jps_sim::DecodeMuLaw(jps_sim::Payload(d.bytes));
            received.insert(received.end(), part.begin(), part.end());
        }
        EXPECT_GE(audio.size(), 100u) << "of " << kDatagrams;
        EXPECT_LE(audio.size(), kDatagrams);
        EXPECT_TRUE(FramesInOrder(received, jps_sim::DecodeMuLaw(jps_sim::EncodeMuLaw(message))));
        std::cout << "[ figures  ] " << audio.size() << " of " << kDatagrams
                  << " datagrams crossed\n";
    }

    Samples message;
};

TEST_F(TalkingUnitTest, ItsMessageCrossesWhenTheBridgeStarts) {
    StartUnits();
    a.unit->StartMessage(message);
    std::this_thread::sleep_for(500ms);
    Launch();
    ASSERT_TRUE(log->Await(Jps("Connected"), 2, 15s));
    std::cout << "[ figures  ] connected " << Seconds(log->Await(Jps("Connected"))->seen - launched)
              << " s after the start\n";
    auto audio = Crossed();
    ASSERT_FALSE(audio.empty());
    ExpectMostOfTheMessageInOrder(audio);
    EXPECT_EQ(log->Count(Jps("Failed")), 0);
}

TEST_F(TalkingUnitTest, ItsMessageCrossesAgainAfterARestartInTheMiddleOfIt) {
    StartUnits();
    Launch();
    ASSERT_TRUE(AwaitConnected());
    a.unit->StartMessage(message);
    // Restarted as soon as the message crosses.
    ASSERT_TRUE(b.unit->WaitFor([](auto& ds) { return CountKind(ds, Kind::Audio) > 0; }, 10s));
    const auto restart = Clock::now();
    ASSERT_TRUE(httpRequest("127.0.0.1", restPort, "PUT", "/restart"));
    ASSERT_TRUE(log->Await(Jps("Connected"), 4, 15s));
    std::cout << "[ figures  ] connected again "
              << Seconds(log->Await(Jps("Connected"), 3)->seen - restart)
              << " s after the restart request\n";
    ExpectMostOfTheMessageInOrder(Crossed());
}

TEST_F(JpsTest, HalfDuplexIgnoresTheUnitsAudioWhileSendingToIt) {
    ASSERT_NO_FATAL_FAILURE(StartConnected());

    a.unit->StartMessage(Noise(30 * jps_sim::kSamplesPerDatagram));
    // Once B sends to its unit, that unit talks back: its whole message is one ignored run.
    ASSERT_TRUE(b.unit->WaitFor([](auto& ds) { return CountKind(ds, Kind::Audio) > 0; }, 10s));
    b.unit->SendMessage(Noise(10 * jps_sim::kSamplesPerDatagram));
    ASSERT_TRUE(b.unit->WaitFor(MessageEnded, 10s));

    // The outgoing message goes on to its end; nothing of the unit's reaches the other unit.
    Message out = FirstMessage(b.unit->Received());
    EXPECT_GE(out.audio.size(), 27u);
    EXPECT_TRUE(out.end.has_value());
    EXPECT_EQ(CountKind(a.unit->Received(), Kind::Audio), 0u);
    EXPECT_EQ(log->Count(Jps("Ignored incoming message. Outgoing is sending")), 1);
    ExpectLastError(1, 1003, "Ignored incoming message. Outgoing is sending");
}

TEST_F(JpsTest, HalfDuplexRefusesToSendToAUnitThatIsTalking) {
    ASSERT_NO_FATAL_FAILURE(StartConnected());

    // Both units talk at once: each connector is receiving when the other's audio comes to it.
    b.unit->StartMessage(Noise(30 * jps_sim::kSamplesPerDatagram));
    std::this_thread::sleep_for(300ms);
    a.unit->StartMessage(Noise(30 * jps_sim::kSamplesPerDatagram));
    ASSERT_TRUE(log->Await(Jps("Incoming message is over"), 2, 15s));

    // One refusal per direction: the refused side drops the rest of its message.
    EXPECT_EQ(log->Count(Jps("Ignored outgoing message. Incoming is receiving")), 2);
    EXPECT_EQ(log->Count(Jps("Failed to send incoming message")), 2);
    EXPECT_EQ(log->Count(Jps("Outgoing message started")), 0);
    EXPECT_EQ(CountKind(a.unit->Received(), Kind::Audio), 0u);
    EXPECT_EQ(CountKind(b.unit->Received(), Kind::Audio), 0u);
    std::multiset<std::int64_t> codes;
    for (int i : {0, 1}) {
        auto c = ConnectorStatus(i);
        ASSERT_TRUE(c.is_object());
        codes.insert(c.at("last_error").at("code").as_int64());
    }
    EXPECT_EQ(codes, (std::multiset<std::int64_t>{1002, 1004}));
}

TEST_F(JpsTest, SilentUnitIsDroppedAfterTwentySecondsAndConnectedAgain) {
    ASSERT_NO_FATAL_FAILURE(StartConnected());

    a.unit->SetSilent(true);
    auto silent = Clock::now();
    auto closing = log->Await(Jps("Closing connection: "), 1, 30s);
    ASSERT_TRUE(closing);
    // The unit's last keepalive came up to 1 s before it fell silent.
    EXPECT_GT(Seconds(closing->seen - silent), 18.5);
    EXPECT_LT(Seconds(closing->seen - silent), 23.0);
    a.unit->SetSilent(false);

    // The write loop notices at its next keepalive, at most 4 s later, and ends quietly: the
    // read side has said why the connection ended.
    auto disconnected = log->Await(Jps("Disconnected"), 1, 8s);
    ASSERT_TRUE(disconnected);
    EXPECT_TRUE(log->Await(
        Jps(fmt::format("Connecting from 127.0.0.1:{} to 127.0.0.1:{}", a.local, a.remote)), 2));
    auto again = log->Await(Jps("Connected"), 3, 10s);
    ASSERT_TRUE(again);
    EXPECT_GT(Seconds(again->seen - disconnected->seen), 1.5);
    EXPECT_TRUE(AwaitConnected());
    for (const LogLine& l : log->Lines()) {
        EXPECT_EQ(l.text.find("Failed sending keepalive"), std::string::npos) << l.text;
    }
}

TEST_F(JpsTest, BindFailuresAreRetriedWithGrowingDelays) {
    PortHolder holder(a.local);
    ASSERT_TRUE(holder.ok());
    StartUnit(a);
    StartUnit(b);
    Launch();
    auto started = log->Await(Jps("Started client"));
    ASSERT_TRUE(started);

    // Without a socket there is no probe to wait for: the bare delays 2, then 1, 1, 2, 3, 5 s.
    const std::vector<double> delays = {2, 1, 1, 2, 3, 5};
    std::vector<LogLine> failures;
    for (std::size_t i = 0; i < delays.size(); ++i) {
        auto line = log->Await(Jps("Failed to connect: "), int(i + 1), 10s);
        ASSERT_TRUE(line) << "attempt " << i;
        failures.push_back(*line);
    }
    for (std::size_t i = 0; i < delays.size(); ++i) {
        auto since = i == 0 ? started->seen : failures[i - 1].seen;
        EXPECT_NEAR(Seconds(failures[i].seen - since), delays[i], 0.4) << "attempt " << i;
    }
    // The status shows the client offline, not the bind failure; B is unaffected.
    auto status = ConnectorStatus(0);
    ASSERT_TRUE(status.is_object());
    EXPECT_EQ(status.at("ready"), false);
    EXPECT_EQ(status.at("uptime"), 0);
    ExpectLastError(0, 2004, "Remote client is offline");
    EXPECT_TRUE(Ready(1));
}

TEST_F(JpsTest, AbsentUnitIsOfflineSilentlyUntilItAppears) {
    StartUnit(b);
    Launch();
    // The first probe waits 5 s in vain; a failed probe writes no log line.
    ASSERT_TRUE(eventually(
        [&] {
            auto c = ConnectorStatus(0);
            return c.is_object() && c.at("last_error").at("code") == 2004;
        },
        15s));
    auto status = ConnectorStatus(0);
    EXPECT_EQ(status.at("ready"), false);
    EXPECT_EQ(status.at("uptime"), 0);
    EXPECT_EQ(status.at("last_error").at("description"), "Remote client is offline");
    EXPECT_NE(status.at("last_error").at("time"), "");
    // B: its line may come after A's status on a loaded machine.
    EXPECT_TRUE(log->Await(Jps("Connected"), 1, 10s));
    EXPECT_EQ(log->Count(Jps("Connected")), 1);
    EXPECT_EQ(log->Count(Jps("Failed")), 0);

    StartUnit(a);
    EXPECT_TRUE(log->Await(Jps("Connected"), 2, 20s));
    EXPECT_TRUE(AwaitConnected());
}

TEST_F(JpsTest, MalformedDatagramsAreReportedAndTheMessageGoesOn) {
    ASSERT_NO_FATAL_FAILURE(StartConnected());

    auto shaped = [](std::size_t size, std::uint8_t vocoder, std::uint8_t frames) {
        jps_sim::Bytes d(size, 0);
        d[1] = vocoder;
        d[3] = frames;
        d[4] = 1;
        return d;
    };
    a.unit->StartMessage(Noise(10 * jps_sim::kSamplesPerDatagram));
    std::this_thread::sleep_for(250ms);
    for (const auto& d :
         {shaped(8, 5, 5), shaped(100, 5, 5), shaped(808, 4, 5), shaped(808, 5, 4)}) {
        a.unit->SendRaw(d);
    }
    ASSERT_TRUE(b.unit->WaitFor(MessageEnded, 10s));

    EXPECT_EQ(FirstMessage(b.unit->Received()).audio.size(), 10u);
    EXPECT_EQ(log->Count(Jps("Error on received packet: Not a JPS packet")), 2);
    EXPECT_EQ(log->Count(Jps("Error on received packet: Audio format is not supported")), 2);
    EXPECT_EQ(log->Count(Jps("Closing connection")), 0);
    EXPECT_TRUE(Ready(0));
    ExpectLastError(0, 2005, "Error on received packet: Audio format is not supported");
}

TEST_F(JpsTest, OversizedDatagramEndsTheConnectionAndItComesBack) {
    ASSERT_NO_FATAL_FAILURE(StartConnected());

    a.unit->SendRaw(jps_sim::Bytes(809, 0));
    EXPECT_TRUE(log->Await(Jps("Closing connection: ")));
    EXPECT_TRUE(log->Await(Jps("Disconnected"), 1, 8s));
    EXPECT_TRUE(log->Await(Jps("Connected"), 3, 10s));
    EXPECT_EQ(log->Count(Jps("Error on received packet")), 0);
}

TEST_F(JpsTest, StatusWhileIdleReceivingAndSending) {
    ASSERT_NO_FATAL_FAILURE(StartConnected());

    auto status = Status();
    ASSERT_TRUE(status.is_object());
    auto& link = status.at("links").at(0);
    EXPECT_EQ(link.at("name"), "Pair");
    ASSERT_EQ(link.at("connectors").as_array().size(), 2u);
    for (auto connector : link.at("connectors").as_array()) {
        EXPECT_GE(connector.at("uptime").as_int64(), 0);
        connector.as_object()["uptime"] = 0;
        EXPECT_EQ(boost::json::serialize(connector),
                  R"({"type":"jps-roip","ready":true,"uptime":0,"receiving":false,)"
                  R"("sending":false,"last_error":{"code":0,"description":"","time":""}})");
    }

    // A talks: connector A receives first, then B sends too, then B alone, then both are idle.
    a.unit->StartMessage(Noise(30 * jps_sim::kSamplesPerDatagram));
    auto flags = [&] {
        auto s = Status();
        if (!s.is_object()) return std::string("?");
        auto& cs = s.at("links").at(0).at("connectors");
        return fmt::format("{}{}{}{}", cs.at(0).at("receiving") == true ? "R" : "-",
                           cs.at(0).at("sending") == true ? "S" : "-",
                           cs.at(1).at("receiving") == true ? "R" : "-",
                           cs.at(1).at("sending") == true ? "S" : "-");
    };
    for (auto expected : {"R---", "R--S", "---S", "----"}) {
        EXPECT_TRUE(eventually([&] { return flags() == expected; }, 10s)) << expected;
    }
    // Uptime counts from the connection, in whole seconds.
    EXPECT_GE(ConnectorStatus(0).at("uptime").as_int64(), 4);
    EXPECT_EQ(ConnectorStatus(1).at("last_error").at("code"), 0);
}

// Stop in each state of the connection loop: the bridge restarts onto a configuration
// without links, which stops both connectors one after the other.
struct StopCase {
    std::string name;
    // How the units and ports stand.
    enum { HeldPorts, AbsentUnits, PresentUnits } setup;
    // Each connector's lines from "Stopping client" on, in groups whose lines may come in any
    // order; "Client stopped" (which may come before or after "Stopped successfully") apart.
    std::vector<std::multiset<std::string>> groups;
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class JpsStopTest : public JpsTest, public testing::WithParamInterface<StopCase> {};

TEST_P(JpsStopTest, LogsItsLinesAndEndsTheClient) {
    const StopCase& c = GetParam();
    std::optional<PortHolder> holdA, holdB;
    if (c.setup == StopCase::HeldPorts) {
        holdA.emplace(a.local);
        holdB.emplace(b.local);
    }
    if (c.setup == StopCase::PresentUnits) {
        StartUnit(a);
        StartUnit(b);
    }
    Launch();
    switch (c.setup) {
        case StopCase::HeldPorts:
            ASSERT_TRUE(log->Await(Jps("Failed to connect: "), 2));
            break;
        case StopCase::AbsentUnits:
            // The first attempts start 2 s after the clients and probe for 5 s.
            ASSERT_TRUE(log->Await(Jps("Connecting from"), 2));
            std::this_thread::sleep_for(3s);
            break;
        case StopCase::PresentUnits:
            ASSERT_TRUE(AwaitConnected());
            break;
    }

    dir.write("bridge.json", Config(false));
    ASSERT_TRUE(httpRequest("127.0.0.1", restPort, "PUT", "/restart"));
    ASSERT_TRUE(log->Await(Jps("Client stopped"), 2, 15s));
    ASSERT_TRUE(log->Await("[Bridge] Bridge service is running", 2, 15s));

    // Each connector's segment, from its "Stopping client" on.
    std::vector<std::vector<std::string>> segments;
    int stopped = 0;
    for (const LogLine& l : log->Lines()) {
        if (l.text.rfind(kCaption, 0) != 0) continue;
        std::string message = l.text.substr(kCaption.size());
        if (message == "Stopping client") segments.emplace_back();
        if (segments.empty() || message.rfind("Failed to connect: ", 0) == 0) continue;
        if (message == "Client stopped") {
            ++stopped;
            continue;
        }
        if (message.rfind("Closing connection: ", 0) == 0) message = "Closing connection: ...";
        segments.back().push_back(message);
    }
    EXPECT_EQ(stopped, 2);
    ASSERT_EQ(segments.size(), 2u);
    for (const auto& segment : segments) {
        std::vector<std::multiset<std::string>> groups;
        auto line = segment.begin();
        for (const auto& expected : c.groups) {
            std::multiset<std::string> group;
            for (std::size_t i = 0; i < expected.size() && line != segment.end(); ++i) {
                group.insert(*line++);
            }
            groups.push_back(group);
        }
        EXPECT_EQ(groups, c.groups);
        EXPECT_EQ(line, segment.end()) << "more lines than expected: " << *line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    States, JpsStopTest,
    testing::Values(
        StopCase{"waiting_for_the_next_attempt",
                 StopCase::HeldPorts,
                 {{"Stopping client"},
                  {"Disconnected successfully"},
                  {"Canceled client reconnection"},
                  {"Stopped successfully"}}},
        // The stop waits for the probe, after which the next attempt was already scheduled.
        StopCase{"probing_an_absent_unit",
                 StopCase::AbsentUnits,
                 {{"Stopping client"},
                  {"Disconnected successfully"},
                  {"Canceled client reconnection"},
                  {"Stopped successfully"}}},
        StopCase{"connected",
                 StopCase::PresentUnits,
                 {{"Stopping client"},
                  {"Closing connection: ...", "Disconnected successfully", "Disconnected"},
                  {"Stopped successfully"}}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tests
