// The Channel API messages: commands, responses and events, the codec header, the binary
// audio packet and the Opus round trip.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "bridge/core/config.h"
#include "bridge/core/pcm_packet.h"
#include "bridge/kylto/audio.h"
#include "bridge/kylto/codec_header.h"
#include "bridge/kylto/fake_websocket_testing.h"
#include "bridge/kylto/request.h"
#include "bridge/kylto/response.h"
#include "core/util/base64.h"

namespace bridge::kylto {
namespace {

using ::bridge::core::KyltoConfig;
using ::core::util::Base64Encode;
using testing::FakeConnection;
using testing::FakeWebSocket;

// The argument order differs from PcmPacket's, which takes the data, then channels, then rate.
PcmPacket silence(std::size_t samples, std::int32_t rate, std::int32_t channels) {
    return PcmPacket(std::vector<std::int16_t>(samples), channels, rate);
}

// A tone of `samples` samples per channel at `rate`, the same in every channel.
PcmPacket tone(std::size_t samples, std::int32_t rate, std::int32_t channels, double hz = 440,
               std::size_t offset = 0) {
    std::vector<std::int16_t> data;
    for (std::size_t i = 0; i < samples; ++i) {
        // offset shifts the start time, so frames cut with offsets 0, 160, 320 continue one
        // waveform without a jump.
        double t = static_cast<double>(i + offset) / rate;
        auto v = static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * hz * t));
        // One value per channel for each time step gives interleaved data of samples x channels
        // values.
        for (int c = 0; c < channels; ++c) data.push_back(v);
    }
    return PcmPacket(std::move(data), channels, rate);
}

// outgoingFormatOf builds the four-byte codec header and packet duration that start_stream
// announces for a stream's first packet.
TEST(CodecHeader, AnnouncesTheFirstPacket) {
    struct Case {
        std::size_t samples;
        std::int32_t rate, channels;
        std::array<std::uint8_t, 4> header;
        std::string base64;
        std::int32_t packetDuration;
    };
    // In every case packetDuration equals samples x 1000 / rate: 160 x 1000 / 8000 = 20, 1920 x
    // 1000 / 16000 = 120, 960 x 1000 / 48000 = 20, and zero samples give 0.
    const Case cases[] = {
        {160, 8000, 1, {0x40, 0x1F, 0x01, 0x14}, "QB8BFA==", 20},
        {1920, 16000, 2, {0x80, 0x3E, 0x01, 0x3C}, "gD4BPA==", 120},
        {960, 48000, 1, {0x80, 0xBB, 0x01, 0x14}, "gLsBFA==", 20},
        {0, 8000, 1, {0x40, 0x1F, 0x01, 0x00}, "QB8BAA==", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base64);
        OutgoingFormat f = outgoingFormatOf(c.samples, c.rate, c.channels);
        EXPECT_EQ(f.header, c.header);
        // The base64 text is what startStreamJson sends as codec_header, as the same strings in
        // the Request test show.
        EXPECT_EQ(Base64Encode(f.header), c.base64);
        EXPECT_EQ(f.packetDuration, c.packetDuration);
    }
}

// Keys come in a fixed order and strings are escaped as JSON, so the quote in the token and the
// backslash in the password come out as \" and \\.
TEST(Request, CommandsHaveEveryKeyInOrder) {
    KyltoConfig config{"tok\"en", "ws://x", "bridge", "pa\\ss", "dispatch"};
    EXPECT_EQ(logonJson(1, config),
              R"({"seq":1,"command":"logon","username":"bridge","password":"pa\\ss",)"
              R"("channel":"dispatch","auth_token":"tok\"en"})");
    // A default config still sends every key, with empty strings.
    EXPECT_EQ(
        logonJson(3, KyltoConfig{}),
        R"({"seq":3,"command":"logon","username":"","password":"","channel":"","auth_token":""})");
    EXPECT_EQ(startStreamJson(2, silence(160, 8000, 1)),
              R"({"seq":2,"command":"start_stream","type":"audio","codec":"opus",)"
              R"("codec_header":"QB8BFA==","packet_duration":20})");
    EXPECT_EQ(startStreamJson(5, silence(1920, 16000, 2)),
              R"({"seq":5,"command":"start_stream","type":"audio","codec":"opus",)"
              R"("codec_header":"gD4BPA==","packet_duration":120})");
    // stop_stream carries no seq, only the stream id.
    EXPECT_EQ(stopStreamJson(0), R"({"command":"stop_stream","stream_id":0})");
    EXPECT_EQ(stopStreamJson(77), R"({"command":"stop_stream","stream_id":77})");
}

// seq is a counter the caller owns: sendLogon and sendStreamStart each raise it before use, while
// sendStreamStop leaves it alone.
TEST(Request, SequenceNumbersCountLogonsAndStreamStartsOnly) {
    auto c = std::make_shared<FakeConnection>();
    FakeWebSocket ws(c);
    KyltoConfig config;
    std::int32_t seq = 0;
    ASSERT_FALSE(sendLogon(ws, seq, config));
    ASSERT_FALSE(sendStreamStart(ws, seq, silence(160, 8000, 1)));
    ASSERT_FALSE(sendStreamStop(ws, 9));
    ASSERT_FALSE(sendLogon(ws, seq, config));
    EXPECT_EQ(seq, 3);
    std::vector<std::int32_t> seqs;
    for (const Message& m : c->Pending()) {
        EXPECT_EQ(m.kind, MessageKind::Text);
        // Each sent text is read back through parseResponse; the stop_stream message has no seq,
        // which reads as 0.
        seqs.push_back(parseResponse(m.data).value().Seq);
    }
    EXPECT_EQ(seqs, (std::vector<std::int32_t>{1, 2, 0, 3}));

    c->FailWrites(Error("write failed"));
    // A failed write returns the socket's error text unchanged.
    EXPECT_EQ(sendStreamStop(ws, 1).Text(), "write failed");
}

// parseResponse accepts one JSON object, or null, whose known keys have the expected types;
// anything else yields no value, which is how a binary audio frame is told from a command.
TEST(Response, OnlyAStrictJsonObjectIsACommand) {
    struct Case {
        std::string message;
        bool command;
    };
    // Integers must fit int32 and have no fraction or exponent, success must be a boolean and
    // error a string, null stands for any known key, unknown keys take any value, and trailing
    // text, trailing commas and comments are refused.
    const Case cases[] = {
        {R"({"seq":1,"success":true})", true},
        {"null", true},
        {" \t\r\n{}\n", true},
        {R"({"seq":"1"})", false},
        {R"({"seq":1.0})", false},
        {R"({"seq":1e2})", false},
        {R"({"seq":2147483647})", true},
        {R"({"seq":2147483648})", false},
        {R"({"stream_id":-2147483648})", true},
        {R"({"stream_id":-2147483649})", false},
        {R"({"packet_duration":18446744073709551615})", false},
        {R"({"success":"true"})", false},
        {R"({"success":1})", false},
        {R"({"error":7})", false},
        {R"({"command":null,"seq":null,"success":null})", true},
        {R"({"other":[1,{"x":"y"}],"extra":1.5})", true},
        {"[1,2]", false},
        {"\"text\"", false},
        {"17", false},
        {"true", false},
        {R"({"seq":1} {})", false},
        {R"({"seq":1,})", false},
        {R"({"seq":1 /* c */})", false},
        {"", false},
        {std::string("\x01\x00\x00\x00\x07\x00\x00\x00\x01\xfc\xff", 11), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(parseResponse(c.message).has_value(), c.command);
    }
}

// Keys match whatever their case, as "SEQ" and "cHaNnEl" show.
TEST(Response, ReadsEveryKeyWithoutRegardToCase) {
    auto r = parseResponse(
        R"({"Command":"on_stream_start","SEQ":4,"codec":"opus","codec_header":"QB8BFA==",)"
        R"("packet_duration":20,"success":true,"stream_id":12,"refresh_token":"r",)"
        R"("status":"online","error":"e","cHaNnEl":"dispatch"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Command, "on_stream_start");
    EXPECT_EQ(r->Seq, 4);
    EXPECT_EQ(r->Codec, "opus");
    EXPECT_EQ(r->CodecHeader, "QB8BFA==");
    EXPECT_EQ(r->PacketDuration, 20);
    EXPECT_TRUE(r->Success);
    EXPECT_EQ(r->StreamId, 12);
    EXPECT_EQ(r->RefreshToken, "r");
    EXPECT_EQ(r->Status, "online");
    EXPECT_EQ(r->Error, "e");
    EXPECT_EQ(r->Channel, "dispatch");

    // null gives an object of defaults: seq 0, success false, empty strings.
    auto empty = parseResponse("null");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->Seq, 0);
    EXPECT_FALSE(empty->Success);
    EXPECT_EQ(empty->Command, "");
}

TEST(Response, Readings) {
    struct Case {
        std::string message;
        std::int32_t streamId;
        std::string error;
        bool authError;
    };
    // A stream id counts only when success is true and the id is positive, otherwise 0; the error
    // text passes through whatever success says; only five exact texts are auth errors, and a
    // change of case or a trailing space is enough to leave one out.
    const Case cases[] = {
        {R"({"success":true,"stream_id":5})", 5, "", false},
        {R"({"success":false,"stream_id":5})", 0, "", false},
        {R"({"success":true,"stream_id":0})", 0, "", false},
        {R"({"success":true,"stream_id":-3})", 0, "", false},
        {R"({"success":true,"stream_id":5,"error":"busy"})", 5, "busy", false},
        {R"({"error":"not authorized"})", 0, "not authorized", true},
        {R"({"error":"invalid username"})", 0, "invalid username", true},
        {R"({"error":"invalid password"})", 0, "invalid password", true},
        {R"({"error":"brute force"})", 0, "brute force", true},
        {R"({"error":"not enough params"})", 0, "not enough params", true},
        {R"({"error":"Not authorized"})", 0, "Not authorized", false},
        {R"({"error":"brute force "})", 0, "brute force ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        auto r = parseResponse(c.message).value();
        EXPECT_EQ(r.getStreamId(), c.streamId);
        EXPECT_EQ(r.getError().Text(), c.error);
        // getError converts to true exactly when its text is non-empty.
        EXPECT_EQ(static_cast<bool>(r.getError()), !c.error.empty());
        EXPECT_EQ(r.isAuthError(), c.authError);
    }
}

// parseOpusStreamFormat reads the codec header and packet duration of a reply.
TEST(Response, StreamFormat) {
    struct Case {
        std::string header;
        std::int32_t packetDuration;
        std::optional<OpusStreamFormat> format;
    };
    // Refused: an empty header, a zero packet duration, base64 without its padding, fewer than
    // four bytes, a zero third or fourth byte, and formats whose decode buffer would not fit an
    // int32.
    const Case cases[] = {
        // 16 kHz, 1 frame of 60 ms, packet_duration 60: mono.
        {Base64Encode(std::array<std::uint8_t, 4>{0x80, 0x3E, 1, 60}), 60,
         OpusStreamFormat{16000, 1, 60}},
        {"QB8BFA==", 20, OpusStreamFormat{8000, 1, 20}},
        {"gD4BPA==", 120, OpusStreamFormat{16000, 2, 120}},
        // Longer headers are read from their first four bytes.
        {Base64Encode(std::array<std::uint8_t, 6>{0x40, 0x1F, 1, 20, 9, 9}), 20,
         OpusStreamFormat{8000, 1, 20}},
        {"", 20, std::nullopt},
        {"QB8BFA==", 0, std::nullopt},
        {"QB8BFA", 20, std::nullopt},
        {"QB8B", 20, std::nullopt},  // 3 bytes
        {Base64Encode(std::array<std::uint8_t, 4>{0x40, 0x1F, 0, 20}), 20, std::nullopt},
        {Base64Encode(std::array<std::uint8_t, 4>{0x40, 0x1F, 1, 0}), 20, std::nullopt},
        // A decode buffer beyond the signed 32-bit range.
        {Base64Encode(std::array<std::uint8_t, 4>{0xFF, 0xFF, 1, 1}), 2147483647, std::nullopt},
        {Base64Encode(std::array<std::uint8_t, 4>{0x80, 0xBB, 1, 1}), 30000, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header + " " + std::to_string(c.packetDuration));
        // Only the two fields the format depends on are set; the rest keep their defaults.
        ResponseJson r;
        r.CodecHeader = c.header;
        r.PacketDuration = c.packetDuration;
        EXPECT_EQ(r.parseOpusStreamFormat(), c.format);
    }
}

TEST(Response, DecodeCapacityNeverExceedsTheLongestPacket) {
    EXPECT_EQ(decodeCapacity({16000, 1, 60}), 1920);  // 2 x 1 x 60 x 16000 / 1000
    EXPECT_EQ(decodeCapacity({8000, 1, 20}), 320);
    // 2 x 2 x 10000 x 48 would be far larger, so the capacity is held at 5760, one 120 ms packet
    // at 48 kHz.
    EXPECT_EQ(decodeCapacity({48000, 2, 10000}), 5760);  // 120 ms at 48 kHz
    // No channels leave no room.
    EXPECT_EQ(decodeCapacity({48000, 0, 10}), 0);
    // The product overflows here, and no capacity is given rather than a wrapped one.
    EXPECT_EQ(decodeCapacity({65535, 2147483647, 2147483647}), std::nullopt);
}

// Nine bytes: a type byte, then the stream id and the packet id, each big-endian, as the expected
// array shows.
TEST(AudioPacket, HeaderIsTypeStreamIdAndPacketIdBigEndian) {
    std::array<std::uint8_t, 9> h{};
    putPacketHeader(h, 0x01020304, 0xA0B0C0D0);
    EXPECT_EQ(h, (std::array<std::uint8_t, 9>{1, 1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0}));
}

// sendPcmPacket and decodePcmPacket on one connection's context.
class AudioTest : public ::testing::Test {
  protected:
    // Members initialize in declaration order, so config_ must stay declared before core_, which
    // is built from it, and ws_ and socket_ before ctx_.
    AudioTest()
        : core_("Link #0 Kylto", config_, {}, ::core::sync::SteadyClock(), {}),
          ws_(std::make_shared<FakeConnection>()),
          socket_(ws_),
          ctx_(socket_, ::core::sync::SteadyClock()) {}

    ::bridge::core::KyltoConfig config_;
    testing::LogCapture log_;
    ClientCore core_;
    std::shared_ptr<FakeConnection> ws_;
    FakeWebSocket socket_;
    ClientContext ctx_;
    ClientState state_;
};

TEST_F(AudioTest, PacketsCarryTheStreamIdAndCountFromOne) {
    ctx_.encoder = Encoder::Create(8000, 1).first;
    ctx_.sendStreamId = 0x1234;
    for (int i = 0; i < 3; ++i) {
        // Offsets of 160 x i make the three frames one continuous tone.
        ASSERT_FALSE(sendPcmPacket(core_, ctx_, state_, tone(160, 8000, 1, 440, 160 * i)));
    }
    std::uint8_t id = 1;
    for (const Message& m : ws_->Pending()) {
        EXPECT_EQ(m.kind, MessageKind::Binary);
        ASSERT_GT(m.data.size(), PacketHeaderLen);
        EXPECT_LE(m.data.size(), PacketHeaderLen + 160);
        // Type 1, stream id 0x1234 and packet ids 1, 2, 3, all big-endian.
        EXPECT_EQ(m.data.substr(0, 9),
                  std::string("\x01\x00\x00\x12\x34\x00\x00\x00", 8) + static_cast<char>(id++));
    }
    // id reaching 4 proves exactly three messages were written.
    EXPECT_EQ(id, 4);
    EXPECT_EQ(state_.lastError.Code, 0);
}

TEST_F(AudioTest, EncodingFailuresAreRecordedAndKeepTheConnection) {
    ctx_.encoder = Encoder::Create(8000, 1).first;
    struct Case {
        PcmPacket packet;
        std::string error;
    };
    // 161 mono samples are no valid Opus frame length, so the library's own text comes back; 161
    // stereo values are not whole frames; 320 stereo values are, but the encoder is mono.
    Case cases[] = {
        {silence(0, 8000, 1), "Unable to encode: no samples"},
        {silence(161, 8000, 1), "Unable to encode: invalid argument"},  // not one Opus frame
        {silence(161, 8000, 2), "Unable to encode: not whole frames of all channels"},
        {silence(320, 8000, 2), "Unable to encode: channel count differs from the stream's"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.error);
        Error err = sendPcmPacket(core_, ctx_, state_, c.packet);
        EXPECT_EQ(err.Text(), c.error);
        EXPECT_EQ(state_.lastError.Code, ::bridge::core::OpusEncoderFailed);
        EXPECT_EQ(state_.lastError.Err.Text(), c.error);
    }
    // A refused encode counts no packet, leaves the socket open and writes nothing.
    EXPECT_EQ(ctx_.packetNum, 0u);
    EXPECT_FALSE(ws_->closed());
    EXPECT_TRUE(ws_->Pending().empty());
}

TEST_F(AudioTest, AFailedWriteClosesTheConnectionAndStillCountsThePacket) {
    ctx_.encoder = Encoder::Create(8000, 1).first;
    ws_->FailWrites(Error("broken"));
    Error err = sendPcmPacket(core_, ctx_, state_, tone(160, 8000, 1));
    // The caller gets the socket's error as is, while lastError holds it with a prefix.
    EXPECT_EQ(err.Text(), "broken");
    EXPECT_EQ(state_.lastError.Code, ::bridge::core::SendFailed);
    EXPECT_EQ(state_.lastError.Err.Text(), "Failed to send PCM packet: broken");
    EXPECT_EQ(ctx_.packetNum, 1u);
    EXPECT_TRUE(ws_->closed());
}

// 960 samples at 16 kHz are one 60 ms frame; the 1920-byte buffer is the largest packet allowed.
TEST_F(AudioTest, DecodesAt60msMono16k) {
    auto encoder = Encoder::Create(16000, 1).first;
    std::vector<std::uint8_t> opus(1920);
    PcmPacket in = tone(960, 16000, 1);
    auto [n, err] = encoder->Encode(*in.GetData(), 1, opus);
    ASSERT_FALSE(err);
    std::string message(9, '\x01');
    message.append(opus.begin(), opus.begin() + static_cast<std::ptrdiff_t>(n));

    // At 16 kHz mono 60 ms the decode capacity is 1920 samples, enough for the 960 decoded.
    ctx_.audioFmt = OpusStreamFormat{16000, 1, 60};
    ctx_.decoder = Decoder::Create(16000, 1).first;
    auto packet = decodePcmPacket(core_, ctx_, state_, message);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->GetData()->size(), 960u);
    EXPECT_EQ(packet->GetSampleRate(), 16000);
    EXPECT_EQ(packet->GetChannelsNum(), 1);
    EXPECT_EQ(state_.lastError.Code, 0);
}

TEST_F(AudioTest, DecodingFailures) {
    struct Case {
        std::string message;
        bool decoder;
        std::int32_t code;
        std::string error;
    };
    // An 8-byte message, shorter than the header, is dropped with no error recorded, with or
    // without a decoder; 9 bytes are a header with an empty payload; a missing decoder and corrupt
    // payload bytes are each recorded under code 3005.
    const Case cases[] = {
        {std::string(8, '\x01'), true, 0, ""},
        {std::string(8, '\x01'), false, 0, ""},
        {std::string(9, '\x01'), true, 3005, "Unable to decode the packet: empty packet"},
        {std::string(12, '\x01'), false, 3005, "Decoder not initilized"},
        {std::string(9, '\x01') + "\xff\xff\xff", true, 3005,
         "Unable to decode the packet: corrupted stream"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // Reset per case so lastError shows only this case's outcome.
        state_ = {};
        ctx_.audioFmt = OpusStreamFormat{8000, 1, 20};
        ctx_.decoder = c.decoder ? Decoder::Create(8000, 1).first : nullptr;
        EXPECT_EQ(decodePcmPacket(core_, ctx_, state_, c.message), nullptr);
        EXPECT_EQ(state_.lastError.Code, c.code);
        EXPECT_EQ(state_.lastError.Err.Text(), c.error);
    }
}

// Create hands rate and channel count to the library and reports its error text; 44100 Hz is not
// an Opus rate, and channels must be 1 or 2.
TEST(Opus, CreateRefusesWhatTheCodecRefuses) {
    EXPECT_FALSE(Encoder::Create(8000, 1).second);
    EXPECT_FALSE(Decoder::Create(48000, 2).second);
    EXPECT_EQ(Encoder::Create(44100, 1).second.Text(), "invalid argument");
    EXPECT_EQ(Encoder::Create(8000, 3).second.Text(), "invalid argument");
    EXPECT_EQ(Decoder::Create(8000, 0).second.Text(), "invalid argument");
    EXPECT_EQ(Decoder::Create(0, 1).second.Text(), "invalid argument");
}

}  // namespace
}  // namespace bridge::kylto
