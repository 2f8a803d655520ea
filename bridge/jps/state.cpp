#include "bridge/jps/state.h"

#include <utility>

namespace bridge::jps {

using ::core::util::Error;

void ClientState::SetRunning(bool value) {
    std::lock_guard lock(mutex_);
    isRunning_ = value;
}

void ClientState::SetSending(bool value) {
    std::lock_guard lock(mutex_);
    isSending_ = value;
}

void ClientState::SetReceiving(bool value) {
    std::lock_guard lock(mutex_);
    isReceiving_ = value;
}

void ClientState::SetReadReady(bool value) {
    std::lock_guard lock(mutex_);
    isReadReady_ = value;
}

void ClientState::SetWriteReady(bool value) {
    std::lock_guard lock(mutex_);
    isWriteReady_ = value;
}

void ClientState::SetStartTime(std::optional<std::chrono::steady_clock::time_point> value) {
    std::lock_guard lock(mutex_);
    connectionStart_ = value;
}

void ClientState::SetLastError(std::int32_t code, Error err) {
    auto now = std::chrono::system_clock::now();
    std::lock_guard lock(mutex_);
    lastError_ = core::LastError{code, std::move(err), now};
}

bool ClientState::IsRunning() {
    std::lock_guard lock(mutex_);
    return isRunning_;
}

bool ClientState::IsSending() {
    std::lock_guard lock(mutex_);
    return isSending_;
}

bool ClientState::IsReceiving() {
    std::lock_guard lock(mutex_);
    return isReceiving_;
}

bool ClientState::IsReadReady() {
    std::lock_guard lock(mutex_);
    return isReadReady_;
}

bool ClientState::IsWriteReady() {
    std::lock_guard lock(mutex_);
    return isWriteReady_;
}

std::optional<std::chrono::steady_clock::time_point> ClientState::GetStartTime() {
    std::lock_guard lock(mutex_);
    return connectionStart_;
}

core::LastError ClientState::GetLastError() {
    std::lock_guard lock(mutex_);
    return lastError_;
}

ClientState::Snapshot ClientState::Read() {
    std::lock_guard lock(mutex_);
    return Snapshot{isReadReady_,    isWriteReady_,    isReceiving_,
                    isSending_,      connectionStart_, lastError_};
}

void logError(ClientState& state, const core::ConnectorLog& log, std::int32_t code, Error err) {
    std::string text = err.Text();
    state.SetLastError(code, std::move(err));
    log.error(core::outside(text));
}

void disconnect(const core::ConnectorLog& log, Socket& socket) {
    Error err = socket.Close();
    if (!err || IsClosedError(err)) return;
    log.crash("Failed to close connection: {}. Panic!", core::outside(err.Text()));
}

Context::Context(::core::sync::JobCounter& jobs, const core::JpsConfig& config, Socket& connection,
                 ClientState& state, const core::ConnectorLog& log, const Timings& timings)
    : timeoutDuration(timings.linkTimeout),
      packetDuration(PacketDuration),
      keepaliveDuration(timings.keepalive),
      config(config),
      connection(connection),
      state(state),
      jitterBuffer(config.JitterBufferSize, PacketDuration, FrameDuration),
      jobs(jobs),
      log(log),
      clock(*timings.clock) {}

void Context::Reset() {
    jitterBuffer.Reset();
    packetNum = 0;
    isDequeueing = false;
}

void Context::logError(std::int32_t code, Error err) const {
    jps::logError(state, log, code, std::move(err));
}

}  // namespace bridge::jps
