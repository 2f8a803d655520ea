// Test support for the Channel API connector: an in-memory WebSocket and the dial seam that
// hands it out, and the captured log.
//
// FakeConnection is the server's side of one connection: a test pushes messages to the client
// (Push), takes what the client wrote (Next), drops the connection (Drop) and injects write or
// close failures. FakeWebSocket is the client's side, with the semantics of websocket.h: Read
// blocks until a message comes or the connection ends; Close ends it at once, and a second
// Close reports an error for which IsClosedError holds.
//
// FakeDialer is a DialFunction: each dial takes the next planned outcome (a connection, or an
// error); with none planned it fails with "connection refused". It counts the dials.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/core/logs_testing.h"
#include "bridge/kylto/state.h"

namespace bridge::kylto::testing {

using namespace std::chrono_literals;

class FakeConnection {
  public:
    // Server to client: the client's next Read returns it.
    void Push(std::string data, MessageKind kind = MessageKind::Text);
    // Client to server: the next message the client wrote, waiting up to `timeout`.
    std::optional<Message> Next(std::chrono::milliseconds timeout = 5s);
    // Every message the client wrote and no Next has taken.
    std::vector<Message> Pending();
    // The server drops the connection: reads fail with `err`.
    void Drop(Error err = Error("connection reset by peer"));
    // Later writes fail with `err` (none: succeed again).
    void FailWrites(Error err);
    // The first Close reports `err` (the connection closes all the same).
    void FailClose(Error err);
    // Waits up to `timeout` until the client has closed the connection.
    bool WaitClosed(std::chrono::milliseconds timeout = 5s);
    bool closed();

    // The client's side.
    std::pair<Message, Error> Read();
    Error Write(MessageKind kind, std::string data);
    Error Close();

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Message> toClient_;  // guarded by mutex_, as are the fields below
    std::deque<Message> fromClient_;
    bool closed_ = false;  // closed by the client
    Error dropped_;        // the server's drop
    Error writeError_;
    Error closeError_;
};

// The client's side of a FakeConnection.
class FakeWebSocket final : public WebSocket {
  public:
    explicit FakeWebSocket(std::shared_ptr<FakeConnection> c) : c_(std::move(c)) {}
    std::pair<Message, Error> Read() override { return c_->Read(); }
    Error WriteText(std::string_view text) override;
    Error WriteBinary(std::span<const std::uint8_t> data) override;
    Error Close() override { return c_->Close(); }

  private:
    std::shared_ptr<FakeConnection> c_;
};

class FakeDialer {
  public:
    // The next dial opens a new connection, returned here for the test to drive.
    std::shared_ptr<FakeConnection> Accept();
    // The next dial fails with `err`.
    void Refuse(Error err);
    // Waits up to `timeout` until `n` dials have been made.
    bool WaitDials(int n, std::chrono::milliseconds timeout = 5s);
    int dials();
    // The dial seam for ClientOptions.
    DialFunction Function();

  private:
    std::pair<std::unique_ptr<WebSocket>, Error> dial(const std::string& url);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<FakeConnection>> accepted_;  // nullptr: refuse; guarded by mutex_
    std::deque<Error> refusals_;                            // guarded by mutex_
    int dials_ = 0;                                         // guarded by mutex_
};

// 20 ms of 8 kHz mono audio, as a JPS connector hands it over.
PcmPacket jpsPacket();
// One binary audio message of stream `streamId`: jpsPacket() encoded with a fresh 8 kHz mono
// encoder.
std::string audioMessage(std::uint32_t streamId);
// The command name of a text message, "audio" for a binary one, "?" for neither.
std::string commandOf(const Message& m);

// An error for which IsClosedError holds, as the transport reports it.
Error closedError();
// An error for which IsBrokenPipe holds.
Error brokenPipeError();

using ::bridge::core::testing::LogCapture;

}  // namespace bridge::kylto::testing
