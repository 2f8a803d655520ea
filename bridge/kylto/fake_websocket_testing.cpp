/*
 * Implements the in-memory test doubles. A FakeConnection keeps a queue toward the client and one
 * from it, plus close, drop and failure state, all under one mutex with one condition variable
 * that each state change notifies. FakeWebSocket forwards its client calls to a shared
 * FakeConnection, and FakeDialer hands such sockets out in the order Accept and Refuse planned
 * them. Helpers build an encoded audio message, name a message's command and make the closed and
 * broken-pipe errors.
 */
#include "bridge/kylto/fake_websocket_testing.h"

#include <stdlib.h>

#include <algorithm>
#include <boost/beast/websocket/error.hpp>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "bridge/core/config.h"
#include "bridge/core/logs.h"
#include "bridge/core/pcm_packet.h"
#include "bridge/kylto/audio.h"
#include "bridge/kylto/response.h"

namespace bridge::kylto::testing {

void FakeConnection::Push(std::string data, MessageKind kind) {
    std::lock_guard lock(mutex_);
    toClient_.push_back(Message{kind, std::move(data)});
    changed_.notify_all();
}

std::optional<Message> FakeConnection::Next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate form returns false only if the queue is still empty at the timeout, so a
    // spurious wakeup never pops from an empty queue.
    if (!changed_.wait_for(lock, timeout, [&] { return !fromClient_.empty(); })) {
        return std::nullopt;
    }
    Message m = std::move(fromClient_.front());
    fromClient_.pop_front();
    return m;
}

std::vector<Message> FakeConnection::Pending() {
    std::lock_guard lock(mutex_);
    // Copying and clearing under one lock means each message is returned either here or by Next,
    // never by both.
    std::vector<Message> out(fromClient_.begin(), fromClient_.end());
    fromClient_.clear();
    return out;
}

void FakeConnection::Drop(Error err) {
    std::lock_guard lock(mutex_);
    dropped_ = std::move(err);
    changed_.notify_all();
}

void FakeConnection::FailWrites(Error err) {
    std::lock_guard lock(mutex_);
    writeError_ = std::move(err);
}

void FakeConnection::FailClose(Error err) {
    std::lock_guard lock(mutex_);
    closeError_ = std::move(err);
}

bool FakeConnection::WaitClosed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return closed_; });
}

bool FakeConnection::closed() {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::pair<Message, Error> FakeConnection::Read() {
    std::unique_lock lock(mutex_);
    // Waits without a timeout. A client close wins over queued messages, and messages queued
    // before a Drop are still delivered; the drop error comes only once the queue is empty.
    changed_.wait(lock, [&] { return closed_ || dropped_ || !toClient_.empty(); });
    if (closed_) return {{}, closedError()};
    if (!toClient_.empty()) {
        Message m = std::move(toClient_.front());
        toClient_.pop_front();
        return {std::move(m), {}};
    }
    return {{}, dropped_};
}

Error FakeConnection::Write(MessageKind kind, std::string data) {
    std::lock_guard lock(mutex_);
    // The closed check comes before the injected write error, so after Close every write reports
    // closedError even if FailWrites set an error.
    if (closed_) return closedError();
    if (writeError_) return writeError_;
    fromClient_.push_back(Message{kind, std::move(data)});
    changed_.notify_all();
    return {};
}

Error FakeConnection::Close() {
    std::lock_guard lock(mutex_);
    // A repeated Close returns closedError instead of closeError_, so FailClose affects only the
    // first Close.
    if (closed_) return closedError();
    closed_ = true;
    changed_.notify_all();
    return closeError_;
}

Error FakeWebSocket::WriteText(std::string_view text) {
    return c_->Write(MessageKind::Text, std::string(text));
}

Error FakeWebSocket::WriteBinary(std::span<const std::uint8_t> data) {
    return c_->Write(MessageKind::Binary, std::string(data.begin(), data.end()));
}

std::shared_ptr<FakeConnection> FakeDialer::Accept() {
    auto c = std::make_shared<FakeConnection>();
    std::lock_guard lock(mutex_);
    accepted_.push_back(c);
    return c;
}

void FakeDialer::Refuse(Error err) {
    std::lock_guard lock(mutex_);
    // A nullptr placeholder keeps refusals in order with accepted connections in one queue;
    // refusals_ holds their errors in the same order.
    accepted_.push_back(nullptr);
    refusals_.push_back(std::move(err));
}

bool FakeDialer::WaitDials(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return dials_ >= n; });
}

int FakeDialer::dials() {
    std::lock_guard lock(mutex_);
    return dials_;
}

DialFunction FakeDialer::Function() {
    // The lambda captures this, so the dialer must outlive every use of the returned function.
    return [this](const std::string& url, const DialOptions&) { return dial(url); };
}

std::pair<std::unique_ptr<WebSocket>, Error> FakeDialer::dial(const std::string&) {
    std::lock_guard lock(mutex_);
    // The dial is counted before its outcome is chosen, so refused and unplanned dials also count
    // toward WaitDials.
    ++dials_;
    changed_.notify_all();
    if (accepted_.empty()) return {nullptr, Error("connection refused")};
    auto c = std::move(accepted_.front());
    accepted_.pop_front();
    if (!c) {
        Error err = std::move(refusals_.front());
        refusals_.pop_front();
        return {nullptr, err};
    }
    return {std::make_unique<FakeWebSocket>(std::move(c)), Error()};
}

PcmPacket jpsPacket() {
    // 160 samples at 8000 Hz mono is 160 / 8000 = 20 ms.
    return PcmPacket(std::vector<std::int16_t>(160, 100), 1, 8000);
}

std::string audioMessage(std::uint32_t streamId) {
    auto encoder = Encoder::Create(8000, 1).first;
    // The buffer leaves room for the header plus 160 payload bytes; it is then shrunk to the
    // header plus the n bytes the encoder wrote.
    std::vector<std::uint8_t> frame(PacketHeaderLen + 160);
    PcmPacket pcm = jpsPacket();
    auto [n, err] = encoder->Encode(*pcm.GetData(), 1, std::span(frame).subspan(PacketHeaderLen));
    if (err) throw std::runtime_error(err.Text());
    putPacketHeader(frame, streamId, 1);
    frame.resize(PacketHeaderLen + n);
    return std::string(frame.begin(), frame.end());
}

std::string commandOf(const Message& m) {
    if (m.kind == MessageKind::Binary) return "audio";
    auto r = parseResponse(m.data);
    // A text message that parseResponse cannot parse yields "?".
    return r ? r->Command : "?";
}

Error closedError() {
    // The Beast websocket closed code is converted through boost::system::error_code into a
    // std::error_code.
    return Error::FromCode(
        std::error_code(boost::system::error_code(boost::beast::websocket::error::closed)));
}

Error brokenPipeError() {
    return Error::FromCode(std::make_error_code(std::errc::broken_pipe));
}

}  // namespace bridge::kylto::testing
