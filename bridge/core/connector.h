// The connector contract, the connector registry and the shared error codes.
//
// Every connector, whatever its protocol, implements RadioClient so that a link can
// forward packets to it and the bridge service can stop it and report on it. Connectors
// are made by type name through ConnectorFactory, which each connector module fills
// at start-up (ConnectorInit) before any other thread runs; it is only read afterwards.
//
// RadioClient operations are called from several threads at once (WritePacket from
// another connector's receiving thread, the status operations from status requests,
// Stop from the thread that stops the bridge); each connector serialises them itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/util/error.h"

namespace bridge::core {

using ::core::util::Error;

class BridgeService;
class PacketReader;
class PcmPacket;
struct ConnectorConfig;

// Error codes recorded in LastError, one table for all connectors.
enum ErrorCode : std::int32_t {
    // Message flow.
    ClientNotReady = 1001,
    ReadDispatchFailed = 1002,
    PreviousMessageSending = 1003,
    PreviousMessageReading = 1004,
    SendFailed = 1005,
    // JPS link.
    ResolveRemoteFailed = 2001,
    ResolveLocalFailed = 2002,
    ConnectFailed = 2003,
    RemoteClientOffline = 2004,
    ReadBadJPSPacket = 2005,
    ReadBadPCMPacket = 2006,
    SendBadPCMPacket = 2007,
    ReadTimeout = 2008,
    ReadBufferStarving = 2009,
    SendBufferStarving = 2010,
    SendKeepaliveFailed = 2011,
    SendTimeout = 2012,
    // Channel API.
    NotConnected = 3001,
    Unauthorized = 3002,
    ChannelOffline = 3003,
    OpusEncoderFailed = 3004,
    OpusDecoderFailed = 3005,
    StartStreamFailed = 3006,
    StopStreamFailed = 3007,
    ServerError = 3008,
};

// A connector's most recent failure. Code 0 and no error until one is recorded.
struct LastError {
    std::int32_t Code = 0;
    Error Err;
    std::chrono::system_clock::time_point Time{};
};

// The status values of a connector, read at one moment.
struct StatusSnapshot {
    bool Ready = false;
    std::int64_t UptimeSec = 0;
    bool Receiving = false;
    bool Sending = false;
    LastError Error;
};

// The connector contract.
class RadioClient {
  public:
    virtual ~RadioClient() = default;

    // A copy of the last recorded error.
    virtual LastError GetLastError() = 0;
    // The type name the connector is registered under.
    virtual std::string GetType() = 0;
    // Whole seconds since the current connection came up; 0 when not ready.
    virtual std::int64_t GetUptimeSec() = 0;
    virtual bool IsFullDuplex() = 0;
    // The connector can carry audio now.
    virtual bool IsReady() = 0;
    // A message from the connector's peer towards the link is in progress.
    virtual bool IsReceiving() = 0;
    // A message from the link towards the connector's peer is in progress.
    virtual bool IsSending() = 0;
    // The five status values above in one call, as the status shows them. The default asks
    // the five getters in turn; a connector whose getters are costly reads them at once.
    virtual StatusSnapshot GetStatus();
    // Ends the current connection and the connection thread; returns once both have
    // acknowledged. Afterwards WritePacket is refused. Stopping twice is harmless.
    virtual void Stop(Error err) = 0;
    // Hands one packet to the connector (nullptr ends the message) and returns its verdict.
    // The connector may change the packet in place while it holds it; the call returns
    // once the connector's own loop has dealt with the packet.
    virtual Error WritePacket(PcmPacket* packet, bool force) = 0;
};

// Makes a connector. It takes one count on the service's job counter, starts its
// connection thread and returns once that thread runs. `config` and `reader` stay
// valid for the connector's whole life. A connector is destroyed after its Stop; its
// destructor joins every thread it started, so none outlives it.
using ConnectorConstructor = std::function<std::unique_ptr<RadioClient>(
    BridgeService& service, ConnectorConfig& config, PacketReader& reader)>;

inline constexpr std::string_view JpsConnectorType = "jps-roip";
inline constexpr std::string_view KyltoConnectorType = "kylto-channel-api";

// Registers `constructor` under `typeName`. Only the two connector type names are
// accepted; any other name is ignored. A second registration replaces the first.
// Call only during start-up, before other threads run.
void ConnectorInit(std::string_view typeName, ConnectorConstructor constructor);

// Makes a connector of a registered type; nullptr when the type has no registration.
std::unique_ptr<RadioClient> NewConnector(std::string_view typeName, BridgeService& service,
                                          ConnectorConfig& config, PacketReader& reader);

}  // namespace bridge::core
