#include "bridge/kylto/state.h"

#include "bridge/core/config.h"

namespace bridge::kylto {

void ClientState::Reset() {
    authState = AuthNone;
    isOnline = false;
    isSending = false;
    isReceiving = false;
    connectionStart = {};
}

void StateCopy::Publish(const ClientState& state) {
    std::lock_guard lock(mutex_);
    state_ = state;
}

ClientState StateCopy::Read() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void ClientContext::FlushBufferedRequest(Error err) {
    if (!requestBuffered) return;
    PacketWrite held = std::move(*requestBuffered);
    requestBuffered.reset();
    held.chResult.Set(std::move(err));
}

ClientCore::ClientCore(std::string caption, const ::bridge::core::KyltoConfig& config,
                       ForwardFunction forward, ::core::sync::Clock& clock, DialFunction dial)
    : log(std::move(caption), clock),
      config(config),
      forward(std::move(forward)),
      clock(clock),
      dial(std::move(dial)) {}

void ClientCore::logError(ClientState& state, std::int32_t code, const Error& err) const {
    state.lastError = LastError{code, err, std::chrono::system_clock::now()};
    log.error(::bridge::core::outside(err.Text()));
}

void ClientCore::disconnect(WebSocket& ws) const {
    Error err = ws.Close();
    if (!err || IsClosedError(err) || IsBrokenPipe(err)) return;
    // The socket counts as closed: the reader's next read fails and the connection ends as
    // any other does.
    log.format("Failed to close websocket: {}. Panic!", ::bridge::core::outside(err.Text()));
}

std::string ClientCore::address() const {
    const std::string& url = config.ChannelApiUrl;
    // scheme://user:password@host...: the password is masked, as in a redacted URL.
    std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    std::size_t start = scheme + 3;
    std::size_t end = url.find_first_of("/?#", start);
    std::size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
    if (at == std::string::npos || at < start) return url;
    std::size_t colon = url.find(':', start);
    if (colon == std::string::npos || colon > at) return url;
    return url.substr(0, colon + 1) + "xxxxx" + url.substr(at);
}

}  // namespace bridge::kylto
