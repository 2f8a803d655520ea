// A Channel API server simulator: a WebSocket server (ws, or wss with a given certificate)
// that speaks the server's side of the Channel API well enough to drive a real connector.
//
// What it does on its own, as the behaviour says: answers a logon (accepted, refused with a
// chosen error, or not at all) and announces the logon's channel online; answers start_stream
// with a new stream id, an error, nothing, or the id too late; records every message it
// receives, and decodes each outgoing stream of the client to PCM (and to a WAV file when
// a record folder is given). On request it sends events, incoming streams made with libopus
// (paced in real time), pings and server errors, or drops its connections without a closing
// handshake. A behaviour of Handshake::Hang takes TCP connections and never answers them. Its
// open connections can also stop reading while they stay open: stalled (pings keep going out,
// so the client's pongs pile up, as from a frozen server) or vanished (nothing goes out either,
// as behind a path that died without a FIN or a reset); connections opened later are served as
// usual. A connection that is writing a message when it stalls or vanishes finishes that
// message first, so the client sees whole frames.
//
// One io_context thread does all the network work; every public call may come from any
// thread: actions are posted to that thread, records are copied out under a lock. The
// destructor (or stop) closes every connection and joins the thread.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/kylto_sim/audio.h"
#include "tools/kylto_sim/messages.h"

namespace kylto_sim {

using Clock = std::chrono::steady_clock;

enum class Handshake { Accept, Hang };
// ServerError: every logon is answered with a server error (a message without "seq"), which
// the client answers with a new logon.
enum class LogonAnswer { Accept, Refuse, Silent, ServerError };
// Interrupt: the stream id, then at once on_stream_stop for that stream.
enum class StreamAnswer { Id, Refuse, Silent, Late, Interrupt };

struct Behaviour {
    Handshake handshake = Handshake::Accept;
    LogonAnswer logon = LogonAnswer::Accept;
    // With Refuse: the response's "error" text; none is sent when empty. With ServerError: the
    // server error's text ("logon failed" when empty).
    std::string logonError;
    // An accepted logon is followed by "on_channel_status" "online" for the logon's channel.
    bool announceOnline = true;
    // When not empty: an accepted logon is followed (after the online event) by a server error
    // with this text.
    std::string errorAfterLogon;
    StreamAnswer startStream = StreamAnswer::Id;
    // With StreamAnswer::Refuse: the response's "error" text.
    std::string startStreamError = "stream refused";
    // With StreamAnswer::Late: how long the stream id is held back.
    std::chrono::milliseconds lateBy{25000};
};

struct Options {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port
    // Both set: the server speaks wss with this certificate chain and key (PEM files).
    std::filesystem::path certFile;
    std::filesystem::path keyFile;
    // When set, each stream received from a client is written there as stream-<id>.wav when
    // it stops.
    std::filesystem::path recordDir;
    // Called on the server's thread with one line per event worth telling.
    std::function<void(const std::string&)> log;
    Behaviour behaviour;
};

// The opening handshake of one connection, as the client sent it.
struct Upgrade {
    int connection = 0;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
};

// One whole WebSocket message from a client. Connections are numbered from 1.
struct Message {
    int connection = 0;
    Clock::time_point at;
    bool text = false;
    std::string data;
};

// A message that parsed as a JSON object.
struct Command {
    int connection = 0;
    Clock::time_point at;
    bool text = false;
    std::string raw;
    boost::json::object json;

    std::string name() const;  // "command", or "" when it has none
    long long seq() const;     // "seq", or -1 when it has none
};

// An outgoing stream of a client, from its start_stream on.
struct ReceivedStream {
    int connection = 0;
    std::uint32_t streamId = 0;  // the id the server gave (or would have given)
    bool answered = false;       // the stream id was sent
    std::string codecHeader;
    long long packetDuration = 0;
    std::optional<StreamFormat> format;
    std::vector<std::uint32_t> packetIds;
    std::vector<Clock::time_point> packetTimes;
    int undecodable = 0;  // audio packets that did not decode
    Pcm audio;            // everything decoded, in order
    bool stopped = false;
    bool interrupted = false;  // the server stopped it as soon as it gave its id
};

// An incoming stream sent to a client.
struct StreamOptions {
    int frameMs = 20;
    // Replace the true "codec_header" and "packet_duration", to send a stream that cannot be
    // decoded.
    std::optional<std::string> codecHeader;
    std::optional<long long> packetDuration;
    bool sendStop = true;
};

struct StreamHandle {
    std::uint32_t streamId = 0;
    // true once the whole stream (with its on_stream_stop when asked) went out; false when
    // there was no connection or it ended first.
    std::future<bool> done;
};

class Server {
  public:
    // Listens at once; throws std::runtime_error when it cannot listen or load the certificate.
    explicit Server(Options options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Closes every connection and joins the server's thread. Idempotent.
    void stop();

    std::uint16_t port() const;
    // "ws://host:port/" or "wss://host:port/".
    std::string url(const std::string& host = "127.0.0.1") const;

    void setBehaviour(const Behaviour& behaviour);
    Behaviour behaviour() const;

    // Records (copies).
    int tcpConnections() const;  // TCP connections taken, hung ones included
    int connections() const;     // WebSocket connections opened
    int openConnections() const;
    int pongs() const;
    std::vector<Upgrade> upgrades() const;
    std::vector<Message> messages() const;
    std::vector<Command> commands() const;
    std::vector<Command> commands(const std::string& name) const;
    std::vector<ReceivedStream> streams() const;
    // Audio packets whose stream id names no stream of their connection.
    int strayPackets() const;

    // Actions on every open connection.
    void sendText(const std::string& text);
    void sendBinary(std::vector<std::uint8_t> data);
    void sendChannelStatus(const std::string& channel, const std::string& status);
    void sendServerError(const std::string& error);
    void ping();
    // Closes the TCP connections at once, without a closing handshake.
    void drop();
    // Every open connection stops reading for good and sends pings as fast as it can.
    void stall();
    // Every open connection stops reading and sending for good, its socket left open.
    void vanish();

    // Sends `audio` as one incoming stream on the newest open connection: on_stream_start,
    // one Opus packet every frameMs (packet ids from 1), on_stream_stop.
    StreamHandle sendStream(const Pcm& audio, StreamOptions options = {});

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace kylto_sim
