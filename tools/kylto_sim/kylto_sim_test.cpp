// The simulator on its own: its wire format, its audio helpers, and the server driven by a
// small WebSocket client of this test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fstream>
#include <thread>

#include "tools/kylto_sim/server.h"

namespace kylto_sim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// ---- wire format ----

struct HeaderCase {
    CodecHeader header;
    std::vector<std::uint8_t> bytes;
    std::string text;
};

// Each case checks both encodings of a header and then parses the text back to the same three
// fields.
TEST(KyltoSimMessages, CodecHeaderBytesAndText) {
    for (const auto& c :
         std::vector<HeaderCase>{{{8000, 1, 20}, {0x40, 0x1F, 0x01, 0x14}, "QB8BFA=="},
                                 {{16000, 1, 60}, {0x80, 0x3E, 0x01, 0x3C}, "gD4BPA=="},
                                 {{48000, 2, 10}, {0x80, 0xBB, 0x02, 0x0A}, "gLsCCg=="}}) {
        EXPECT_EQ(codecHeaderBytes(c.header), c.bytes) << c.text;
        EXPECT_EQ(codecHeaderText(c.header), c.text);
        auto back = parseCodecHeader(c.text);
        ASSERT_TRUE(back) << c.text;
        EXPECT_EQ(back->sampleRate, c.header.sampleRate);
        EXPECT_EQ(back->framesPerPacket, c.header.framesPerPacket);
        EXPECT_EQ(back->frameMs, c.header.frameMs);
    }
}

// The cases show the channel count coming from packet_duration against the header: for one header,
// 60 gives one channel and 120 gives two. Zero and 240 give nothing, as do texts that are empty,
// too short, declare zero frames, have short padding or hold a character outside the alphabet.
TEST(KyltoSimMessages, StreamFormatReadsTheChannelCountBack) {
    struct Case {
        std::string header;
        long long duration;
        std::optional<int> channels;
    };
    for (const auto& c : std::vector<Case>{{"QB8BFA==", 20, 1},
                                           {"gD4BPA==", 120, 2},
                                           {"gD4BPA==", 60, 1},
                                           {"gD4BPA==", 0, std::nullopt},
                                           {"gD4BPA==", 240, std::nullopt},  // four channels
                                           {"", 20, std::nullopt},
                                           {"QB8B", 20, std::nullopt},      // three bytes
                                           {"QB8AFA==", 20, std::nullopt},  // zero frames
                                           {"QB8BFA=", 20, std::nullopt},   // padding short
                                           {"QB8B*A==", 20, std::nullopt}}) {
        auto format = streamFormat(c.header, c.duration);
        EXPECT_EQ(format ? std::optional<int>(format->channels) : std::nullopt, c.channels)
            << c.header << " " << c.duration;
    }
}

TEST(KyltoSimMessages, AudioPacketLayout) {
    std::vector<std::uint8_t> opus{0xAA, 0xBB};
    auto packet = buildAudioPacket(0x01020304, 7, opus);
    // The expected bytes show a leading 1, then the stream id and the packet id in four bytes
    // each, most significant first, then the Opus bytes unchanged.
    EXPECT_EQ(packet, (std::vector<std::uint8_t>{1, 1, 2, 3, 4, 0, 0, 0, 7, 0xAA, 0xBB}));
    auto parsed = parseAudioPacket(packet);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->streamId, 0x01020304u);
    EXPECT_EQ(parsed->packetId, 7u);
    EXPECT_EQ(parsed->opus, opus);
    // Eight bytes, one fewer than the header, do not parse.
    EXPECT_FALSE(parseAudioPacket(std::span(packet).first(8)));

    // A packet sent out of turn: 20 ms at 8 kHz, or the header alone.
    auto whole = parseAudioPacket(toneAudioPacket(9, 3));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->streamId, 9u);
    auto pcm = OpusDecoderHandle::create(8000, 1)->decode(whole->opus);
    ASSERT_TRUE(pcm);
    // 160 samples are 20 ms at 8 kHz mono.
    EXPECT_EQ(pcm->size(), 160u);
    // With the third argument true, the packet is the nine header bytes and no Opus data.
    EXPECT_EQ(toneAudioPacket(9, 3, true), (std::vector<std::uint8_t>{1, 0, 0, 0, 9, 0, 0, 0, 3}));
}

// A successful logon carries the fixed refresh token; the error field appears only when its text
// is not empty.
TEST(KyltoSimMessages, ResponsesAndEvents) {
    EXPECT_EQ(logonResponse(1, true, ""),
              R"({"seq":1,"success":true,"refresh_token":"simulated-refresh-token"})");
    EXPECT_EQ(logonResponse(3, false, "invalid password"),
              R"({"seq":3,"success":false,"error":"invalid password"})");
    EXPECT_EQ(logonResponse(3, false, ""), R"({"seq":3,"success":false})");
    EXPECT_EQ(startStreamResponse(2, true, 101, ""), R"({"seq":2,"success":true,"stream_id":101})");
    EXPECT_EQ(channelStatusEvent("ch", "online"),
              R"({"command":"on_channel_status","channel":"ch","status":"online"})");
    EXPECT_EQ(streamStartEvent(501, "QB8BFA==", 20),
              R"({"command":"on_stream_start","stream_id":501,"codec":"opus",)"
              R"("codec_header":"QB8BFA==","packet_duration":20})");
    EXPECT_EQ(streamStopEvent(501), R"({"command":"on_stream_stop","stream_id":501})");
    EXPECT_EQ(serverErrorEvent("boom"), R"({"error":"boom"})");
}

// ---- audio ----

class TempFolder {
  public:
    TempFolder() {
        // mkdtemp replaces the Xs in place, so the template must be a writable array and not a
        // string literal.
        char name[] = "/tmp/durovoviriv-test-XXXXXX";
        path_ = mkdtemp(name);
    }
    // Removes the folder and everything written into it.
    ~TempFolder() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

TEST(KyltoSimAudio, WavRoundTrip) {
    TempFolder dir;
    Pcm clip = tone(440, 100, 16000, 2);
    ASSERT_TRUE(writeWav(dir.path() / "a.wav", clip));
    auto back = readWav(dir.path() / "a.wav");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->sampleRate, 16000);
    EXPECT_EQ(back->channels, 2);
    // The samples must come back exactly, not just close.
    EXPECT_EQ(back->samples, clip.samples);
    std::string error;
    // A plain text file has no RIFF header.
    std::ofstream(dir.path() / "b.wav") << "not a wave file";
    EXPECT_FALSE(readWav(dir.path() / "b.wav", &error));
    EXPECT_EQ(error, "not a RIFF WAVE file");
}

TEST(KyltoSimAudio, OpusKeepsTheWaveform) {
    // One second at 16 kHz is 16000 samples, encoded as fifty 20 ms frames of 320 samples.
    Pcm clip = sweep(200, 3000, 1000, 16000);
    auto encoder = OpusEncoderHandle::create(16000, 1);
    auto decoder = OpusDecoderHandle::create(16000, 1);
    ASSERT_TRUE(encoder && decoder);
    std::vector<std::int16_t> out;
    for (std::size_t at = 0; at + 320 <= clip.samples.size(); at += 320) {
        auto packet = encoder->encode(std::span(clip.samples).subspan(at, 320));
        ASSERT_FALSE(packet.empty());
        auto pcm = decoder->decode(packet);
        ASSERT_TRUE(pcm);
        out.insert(out.end(), pcm->begin(), pcm->end());
    }
    // Opus is lossy and delays its output, so the check is a correlation over up to 400 lags (25
    // ms) plus a level within 2 dB.
    EXPECT_GT(bestCorrelation(clip.samples, out, 400), 0.9);
    EXPECT_NEAR(levelDb(out), levelDb(clip.samples), 2.0);
    // The measure itself: a sweep does not match a delayed copy at the wrong lag.
    EXPECT_LT(bestCorrelation(std::span(clip.samples).subspan(800), clip.samples, 400), 0.5);
    // 44100 Hz is not a rate libopus accepts, so create returns null.
    EXPECT_FALSE(OpusEncoderHandle::create(44100, 1));
}

// One talker after the other switches once, across a gap; two mixed 20 ms at a time switch
// at nearly every window, whatever the windows' phase against the pieces.
TEST(KyltoSimAudio, ToneSwitchesCountsTalkerChanges) {
    // 350 and 400 Hz are multiples of 50, so each makes whole cycles in a 160-sample window; two
    // seconds at 8 kHz are 16000 samples.
    const auto a = tone(350, 2000, 8000).samples;
    const auto b = tone(400, 2000, 8000).samples;
    // 37 leading zeros put the 20 ms windows out of step with the pieces, so most windows straddle
    // two pieces.
    std::vector<std::int16_t> oneThenOther(37, 0);
    oneThenOther.insert(oneThenOther.end(), a.begin(), a.end());
    // 4000 zeros are a 500 ms gap that falls below -40 dBFS and is skipped.
    oneThenOther.insert(oneThenOther.end(), 4000, 0);
    oneThenOther.insert(oneThenOther.end(), b.begin(), b.end());
    EXPECT_EQ(toneSwitches(oneThenOther, 350, 400), 1);
    EXPECT_EQ(toneSwitches(a, 350, 400), 0);

    std::vector<std::int16_t> mixed(37, 0);
    // Alternates 160-sample pieces of the two tones: 200 pieces plus the 37 zeros fill 200 whole
    // windows, hence 199 boundaries.
    for (std::size_t at = 0; at < a.size(); at += 160) {
        mixed.insert(mixed.end(), a.begin() + long(at), a.begin() + long(at + 160));
        mixed.insert(mixed.end(), b.begin() + long(at), b.begin() + long(at + 160));
    }
    EXPECT_GE(toneSwitches(mixed, 350, 400), 190);  // of 199 window boundaries
}

// ---- the server ----

template <typename Next>
class Client {
  public:
    using Ws = websocket::stream<Next>;

    // The arguments after the io_context go to the WebSocket stream's lower layer, such as the TLS
    // context for the secure client.
    template <typename... Args>
    explicit Client(Args&&... args) : ws_(ioc_, std::forward<Args>(args)...) {}

    // Connects over TCP to `port` on loopback. For a TLS layer it sends `host` as the server name
    // and verifies the certificate against it. It then does the WebSocket handshake on /channel.
    bool connect(std::uint16_t port, const std::string& host = "127.0.0.1") {
        boost::system::error_code ec;
        beast::get_lowest_layer(ws_).connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        if (ec) return false;
        if constexpr (!std::is_same_v<Next, tcp::socket>) {
            SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), host.c_str());
            ws_.next_layer().set_verify_callback(ssl::host_name_verification(host));
            ws_.next_layer().handshake(ssl::stream_base::client, ec);
            if (ec) return false;
        }
        // Raised to 64 MiB so that the 24 MiB message in the stall test can be read.
        ws_.read_message_max(64 << 20);
        // Counts pings seen during reads; Beast answers them itself.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            pings_ += kind == websocket::frame_type::ping;
        });
        ws_.handshake(host, "/channel", ec);
        return !ec;
    }

    void text(const std::string& data) {
        ws_.text(true);
        ws_.write(asio::buffer(data));
    }
    void binary(const std::vector<std::uint8_t>& data) {
        ws_.binary(true);
        ws_.write(asio::buffer(data));
    }

    // The next message, or nothing when none comes in time or the connection ended.
    std::optional<std::pair<bool, std::string>> read(std::chrono::milliseconds limit = 3s) {
        // A read that timed out stays pending and is reused by the next call, so at most one
        // async_read is ever outstanding.
        if (!reading_) {
            reading_ = true;
            result_.reset();
            ws_.async_read(buffer_, [this](boost::system::error_code ec, std::size_t) {
                reading_ = false;
                // A failed read records the failure and leaves `result_` empty, so the caller gets
                // nothing.
                if (ec) {
                    failed_ = true;
                    return;
                }
                result_.emplace(ws_.got_text(), beast::buffers_to_string(buffer_.data()));
                // Clears the buffer so that the next message starts in an empty one.
                buffer_.consume(buffer_.size());
            });
        }
        // The context must be restarted because run_one_for leaves it stopped once it has run out
        // of work.
        ioc_.restart();
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (reading_ && std::chrono::steady_clock::now() < deadline) ioc_.run_one_for(50ms);
        // Hands over the result and clears it; on timeout this is nullopt while the read stays
        // pending.
        return std::exchange(result_, std::nullopt);
    }

    bool failed() const { return failed_; }
    // Pings taken by the reads so far.
    int pings() const { return pings_; }

  private:
    asio::io_context ioc_;
    Ws ws_;
    beast::flat_buffer buffer_;
    bool reading_ = false;
    bool failed_ = false;
    int pings_ = 0;
    std::optional<std::pair<bool, std::string>> result_;
};

using PlainClient = Client<tcp::socket>;

// Returns an empty object when nothing arrives, so later field checks on it fail instead of
// throwing.
json::object readJson(PlainClient& client) {
    auto message = client.read();
    if (!message) return {};
    EXPECT_TRUE(message->first) << "JSON comes as text";
    return json::parse(message->second).as_object();
}

std::string logon(long long seq) {
    return R"({"seq":)" + std::to_string(seq) +
           R"(,"command":"logon","username":"u","password":"p","channel":"ch","auth_token":""})";
}

// The default header and duration are the ones the server announces for its own streams in
// SendsAnIncomingStreamPacedAndDecodable.
std::string startStream(long long seq, const std::string& header = "gD4BFA==", int duration = 20) {
    return R"({"seq":)" + std::to_string(seq) +
           R"(,"command":"start_stream","type":"audio","codec":"opus","codec_header":")" + header +
           R"(","packet_duration":)" + std::to_string(duration) + "}";
}

template <typename Condition>
bool eventually(Condition condition) {
    // Polls every 5 ms and gives up after 5 s.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(KyltoSimServer, LogonOnlineAndARecordedStream) {
    TempFolder dir;
    Options options;
    options.recordDir = dir.path();
    Server server(options);
    PlainClient client;
    ASSERT_TRUE(client.connect(server.port()));
    client.text(logon(1));
    // The logon answer must come first, followed by the online event.
    EXPECT_EQ(json::serialize(readJson(client)),
              R"({"seq":1,"success":true,"refresh_token":"simulated-refresh-token"})");
    EXPECT_EQ(json::serialize(readJson(client)),
              R"({"command":"on_channel_status","channel":"ch","status":"online"})");

    client.text(startStream(2));
    auto answer = readJson(client);
    EXPECT_EQ(answer["seq"], 2);
    ASSERT_EQ(answer["success"], true);
    auto id = std::uint32_t(answer["stream_id"].as_int64());

    // 600 ms at 16 kHz are 9600 samples, exactly thirty 320-sample frames.
    Pcm clip = sweep(200, 3000, 600, 16000);
    auto encoder = OpusEncoderHandle::create(16000, 1);
    for (std::uint32_t n = 0; n < 30; ++n) {
        // Packet ids start at 1, which the front and back checks below rely on.
        client.binary(buildAudioPacket(
            id, n + 1, encoder->encode(std::span(clip.samples).subspan(n * 320, 320))));
    }
    client.text(R"({"command":"stop_stream","stream_id":)" + std::to_string(id) + "}");
    // The server handles stop_stream on its own time, so the test polls until the stream shows as
    // stopped.
    ASSERT_TRUE(
        eventually([&] { return !server.streams().empty() && server.streams()[0].stopped; }));

    auto stream = server.streams()[0];
    EXPECT_EQ(stream.streamId, id);
    ASSERT_EQ(stream.packetIds.size(), 30u);
    EXPECT_EQ(stream.packetIds.front(), 1u);
    EXPECT_EQ(stream.packetIds.back(), 30u);
    EXPECT_EQ(stream.undecodable, 0);
    ASSERT_TRUE(stream.format);
    EXPECT_EQ(stream.format->sampleRate, 16000);
    EXPECT_GT(bestCorrelation(clip.samples, stream.audio.samples, 400), 0.9);
    // With recordDir set, the server saves each stream as stream-<id>.wav, holding the same
    // samples it kept in memory.
    auto saved = readWav(dir.path() / ("stream-" + std::to_string(id) + ".wav"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->samples, stream.audio.samples);

    auto names = server.commands();
    // Logon, start_stream and stop_stream; the stop command carries no seq, which reads back as
    // -1.
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0].name(), "logon");
    EXPECT_EQ(names[2].seq(), -1);
    ASSERT_EQ(server.upgrades().size(), 1u);
    EXPECT_EQ(server.upgrades()[0].target, "/channel");
}

// One connection serves every case; each setBehaviour applies to the next command sent.
TEST(KyltoSimServer, ChosenAnswers) {
    Server server(Options{});
    PlainClient client;
    ASSERT_TRUE(client.connect(server.port()));

    Behaviour b;
    b.logon = LogonAnswer::Refuse;
    b.logonError = "invalid password";
    server.setBehaviour(b);
    client.text(logon(1));
    EXPECT_EQ(json::serialize(readJson(client)),
              R"({"seq":1,"success":false,"error":"invalid password"})");

    b = {};
    b.logon = LogonAnswer::Silent;
    server.setBehaviour(b);
    client.text(logon(2));
    // A silent logon gets no answer within 300 ms.
    EXPECT_FALSE(client.read(300ms));

    b = {};
    b.announceOnline = false;
    server.setBehaviour(b);
    client.text(logon(3));
    EXPECT_EQ(readJson(client)["success"], true);
    // With announceOnline off, the logon answer is not followed by the online event.
    EXPECT_FALSE(client.read(300ms));

    b = {};
    b.startStream = StreamAnswer::Refuse;
    b.startStreamError = "busy";
    server.setBehaviour(b);
    client.text(startStream(4));
    EXPECT_EQ(json::serialize(readJson(client)), R"({"seq":4,"success":false,"error":"busy"})");

    // Only the answer kind changes; `b` keeps the Refuse case's error text.
    b.startStream = StreamAnswer::Silent;
    server.setBehaviour(b);
    client.text(startStream(5));
    EXPECT_FALSE(client.read(300ms));

    b.startStream = StreamAnswer::Late;
    b.lateBy = 500ms;
    server.setBehaviour(b);
    client.text(startStream(6));
    auto start = std::chrono::steady_clock::now();
    auto late = readJson(client);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
    EXPECT_EQ(late["seq"], 6);
    EXPECT_EQ(late["success"], true);
    auto streams = server.streams();
    // Refused, silent and late requests are each recorded as a stream; of the last two, only the
    // late one counts as answered.
    ASSERT_EQ(streams.size(), 3u);
    EXPECT_FALSE(streams[1].answered);
    EXPECT_TRUE(streams[2].answered);
}

TEST(KyltoSimServer, SendsAnIncomingStreamPacedAndDecodable) {
    Server server(Options{});
    PlainClient client;
    ASSERT_TRUE(client.connect(server.port()));
    // Waiting for the server to count the connection keeps sendStream from finding none, the case
    // in which done reports false.
    ASSERT_TRUE(eventually([&] { return server.openConnections() == 1; }));

    Pcm clip = sweep(300, 3000, 400, 16000);
    auto start = std::chrono::steady_clock::now();
    // 400 ms in 20 ms packets are twenty packets, numbered 1 to 20, so expectId ends at 21.
    auto handle = server.sendStream(clip);
    auto first = readJson(client);
    EXPECT_EQ(first["command"], "on_stream_start");
    EXPECT_EQ(first["stream_id"], handle.streamId);
    EXPECT_EQ(first["codec_header"], "gD4BFA==");
    EXPECT_EQ(first["packet_duration"], 20);

    auto decoder = OpusDecoderHandle::create(16000, 1);
    std::vector<std::int16_t> got;
    std::uint32_t expectId = 1;
    for (;;) {
        auto message = client.read();
        ASSERT_TRUE(message);
        // A text message ends the audio, and it must be the stop event for this stream.
        if (message->first) {
            EXPECT_EQ(json::parse(message->second), json::parse(streamStopEvent(handle.streamId)));
            break;
        }
        auto packet = parseAudioPacket(std::span(
            reinterpret_cast<const std::uint8_t*>(message->second.data()), message->second.size()));
        ASSERT_TRUE(packet);
        EXPECT_EQ(packet->streamId, handle.streamId);
        EXPECT_EQ(packet->packetId, expectId++);
        auto pcm = decoder->decode(packet->opus);
        ASSERT_TRUE(pcm);
        got.insert(got.end(), pcm->begin(), pcm->end());
    }
    EXPECT_EQ(expectId, 21u);
    // Paced: twenty 20 ms packets take about 400 ms (tolerant bounds).
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GT(took, 300ms);
    EXPECT_LT(took, 3s);
    // `done` turns true once the stream has gone out to a connection.
    EXPECT_TRUE(handle.done.get());
    EXPECT_GT(bestCorrelation(clip.samples, got, 400), 0.9);
}

TEST(KyltoSimServer, PingErrorsAndDrop) {
    Server server(Options{});
    PlainClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(eventually([&] { return server.openConnections() == 1; }));
    server.ping();
    // The ping goes out before the error event, so the read below takes the ping through the
    // control callback before it returns the error text.
    server.sendServerError("boom");
    // The client's read answers the ping by itself.
    EXPECT_EQ(json::serialize(readJson(client)), R"({"error":"boom"})");
    EXPECT_TRUE(eventually([&] { return server.pongs() == 1; }));

    server.drop();
    // After the drop, the read fails instead of timing out, and failed() records it.
    EXPECT_FALSE(client.read());
    EXPECT_TRUE(client.failed());
    EXPECT_TRUE(eventually([&] { return server.openConnections() == 0; }));
    // Nothing to send a stream to.
    EXPECT_FALSE(server.sendStream(tone(440, 100, 8000)).done.get());
}

// A connection that stalls while it writes a message finishes the message first: the client
// reads it whole, then only pings come, and its reads never fail on a broken frame.
TEST(KyltoSimServer, AStallFinishesTheMessageUnderWayThenPings) {
    Server server(Options{});
    PlainClient client;
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(eventually([&] { return server.openConnections() == 1; }));
    // Far more than the socket buffers of both sides hold: the write is under way when the
    // stall comes, which the server takes after it.
    std::vector<std::uint8_t> big(24 << 20);
    // A pattern that repeats every 251 bytes makes a dropped or shifted byte show up in the
    // comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::uint8_t(i % 251);
    server.sendBinary(big);
    server.stall();
    // The long limit covers reading 24 MiB through a connection that is stalled behind it.
    auto message = client.read(60s);
    ASSERT_TRUE(message);
    EXPECT_FALSE(message->first);
    EXPECT_TRUE(message->second == std::string(big.begin(), big.end()));
    // After the message only pings come: the read times out without failing.
    EXPECT_FALSE(client.read(500ms));
    EXPECT_FALSE(client.failed());
    EXPECT_GT(client.pings(), 0);
}

// The looping answers: a server error for every logon, or success, online and a server error;
// a stream id followed at once by the stream's stop.
TEST(KyltoSimServer, LoopingAnswers) {
    Server server(Options{});
    PlainClient client;
    ASSERT_TRUE(client.connect(server.port()));

    Behaviour b;
    // ServerError answers a logon with an error event in place of a logon response.
    b.logon = LogonAnswer::ServerError;
    server.setBehaviour(b);
    client.text(logon(1));
    EXPECT_EQ(json::serialize(readJson(client)), R"({"error":"logon failed"})");

    b = {};
    // errorAfterLogon keeps the normal success and online messages and adds the error event after
    // them.
    b.errorAfterLogon = "later";
    server.setBehaviour(b);
    client.text(logon(2));
    EXPECT_EQ(readJson(client)["success"], true);
    EXPECT_EQ(readJson(client)["status"], "online");
    EXPECT_EQ(json::serialize(readJson(client)), R"({"error":"later"})");

    b = {};
    // Interrupt answers start_stream with success and then the stream's stop event at once, and
    // the stream is recorded as stopped.
    b.startStream = StreamAnswer::Interrupt;
    server.setBehaviour(b);
    client.text(startStream(3));
    auto answer = readJson(client);
    EXPECT_EQ(answer["success"], true);
    EXPECT_EQ(json::serialize(readJson(client)),
              json::serialize(json::parse(streamStopEvent(answer["stream_id"].as_int64()))));
    ASSERT_EQ(server.streams().size(), 1u);
    EXPECT_TRUE(server.streams()[0].stopped);
}

// Hang accepts the TCP connection and reads the request but never answers, so the server counts a
// TCP connection and no WebSocket connection.
TEST(KyltoSimServer, HangTakesTheConnectionAndNeverAnswers) {
    Options options;
    options.behaviour.handshake = Handshake::Hang;
    Server server(options);
    asio::io_context ioc;
    tcp::socket socket(ioc);
    socket.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    EXPECT_TRUE(eventually([&] { return server.tcpConnections() == 1; }));
    // Non-blocking mode makes read_some return would_block at once if the server has sent nothing
    // in the 200 ms wait.
    socket.non_blocking(true);
    std::this_thread::sleep_for(200ms);
    char byte;
    boost::system::error_code ec;
    socket.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::would_block);
    EXPECT_EQ(server.connections(), 0);
}

TEST(KyltoSimServer, ServesWssWithTheGivenCertificate) {
    TempFolder dir;
    auto cert = dir.path() / "cert.pem", key = dir.path() / "key.pem";
    // Makes a self-signed certificate for localhost, with a matching subjectAltName, valid for one
    // day; this requires openssl on the path.
    std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost -keyout " +
        key.string() + " -out " + cert.string() + " 2>/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    Options options;
    options.certFile = cert;
    options.keyFile = key;
    Server server(options);
    EXPECT_EQ(server.url("localhost"), "wss://localhost:" + std::to_string(server.port()) + "/");

    // This client context trusts only the generated certificate and verifies the peer.
    ssl::context trusting(ssl::context::tls_client);
    trusting.load_verify_file(cert.string());
    trusting.set_verify_mode(ssl::verify_peer);
    Client<ssl::stream<tcp::socket>> client(trusting);
    ASSERT_TRUE(client.connect(server.port(), "localhost"));
    client.text(logon(1));
    auto answer = client.read();
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->second.find("\"success\":true"), std::string::npos);

    Client<ssl::stream<tcp::socket>> misnamed(trusting);
    // The certificate names localhost, so host name verification for another name fails the
    // handshake.
    EXPECT_FALSE(misnamed.connect(server.port(), "other.example"));

    options.certFile = dir.path() / "missing.pem";
    // A certificate file that does not exist makes the constructor throw std::runtime_error.
    EXPECT_THROW(Server{options}, std::runtime_error);
}

}  // namespace
}  // namespace kylto_sim
