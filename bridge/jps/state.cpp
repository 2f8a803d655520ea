/*
 * ClientState keeps a connector's flags, connection start and last error behind one mutex. Each
 * setter or getter locks it for a single field, and Read copies every snapshot field under one
 * lock. logError records an error in the state before logging its text. disconnect closes the
 * socket, treating an already-closed socket as success. A Context binds one direction of a
 * connection to the shared configuration, socket, state, logger and job counter, while owning its
 * own jitter buffer and counters.
 */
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
    now_.isSending = value;
}

void ClientState::SetReceiving(bool value) {
    std::lock_guard lock(mutex_);
    now_.isReceiving = value;
}

void ClientState::SetReadReady(bool value) {
    std::lock_guard lock(mutex_);
    now_.isReadReady = value;
}

void ClientState::SetWriteReady(bool value) {
    std::lock_guard lock(mutex_);
    now_.isWriteReady = value;
}

void ClientState::SetStartTime(std::optional<std::chrono::steady_clock::time_point> value) {
    std::lock_guard lock(mutex_);
    now_.connectionStart = value;
}

void ClientState::SetLastError(std::int32_t code, Error err) {
    // The clock is read before the lock is taken, so the mutex is held only for the assignment.
    auto now = std::chrono::system_clock::now();
    std::lock_guard lock(mutex_);
    // Code, error and time are replaced in one assignment, so a reader never sees the code of one
    // error with the text of another.
    now_.lastError = core::LastError{code, std::move(err), now};
}

bool ClientState::IsRunning() {
    std::lock_guard lock(mutex_);
    return isRunning_;
}

bool ClientState::IsSending() {
    std::lock_guard lock(mutex_);
    return now_.isSending;
}

bool ClientState::IsReceiving() {
    std::lock_guard lock(mutex_);
    return now_.isReceiving;
}

bool ClientState::IsReadReady() {
    std::lock_guard lock(mutex_);
    return now_.isReadReady;
}

bool ClientState::IsWriteReady() {
    std::lock_guard lock(mutex_);
    return now_.isWriteReady;
}

std::optional<std::chrono::steady_clock::time_point> ClientState::GetStartTime() {
    std::lock_guard lock(mutex_);
    return now_.connectionStart;
}

core::LastError ClientState::GetLastError() {
    std::lock_guard lock(mutex_);
    return now_.lastError;
}

// Returns a copy of the snapshot taken under one lock; isRunning_ is not part of the snapshot.
ClientState::Snapshot ClientState::Read() {
    std::lock_guard lock(mutex_);
    return now_;
}

void logError(ClientState& state, const core::ConnectorLog& log, std::int32_t code, Error err) {
    // The text is taken first because err is moved into the state on the next line.
    std::string text = err.Text();
    state.SetLastError(code, std::move(err));
    log.error(core::outside(text));
}

void disconnect(const core::ConnectorLog& log, Socket& socket) {
    Error err = socket.Close();
    // A closed-socket error counts as success, so calling disconnect twice on the same socket logs
    // nothing.
    if (!err || IsClosedError(err)) return;
    log.crash("Failed to close connection: {}. Panic!", core::outside(err.Text()));
}

// packetDuration is always PacketDuration, not a timing, and timings.clock is dereferenced here,
// so it must not be null.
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

// Only this context's own fields are cleared; the shared socket and state are left as they are.
void Context::Reset() {
    jitterBuffer.Reset();
    packetNum = 0;
    isDequeueing = false;
}

void Context::logError(std::int32_t code, Error err) const {
    jps::logError(state, log, code, std::move(err));
}

}  // namespace bridge::jps
