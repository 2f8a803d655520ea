// The three commands the connector sends, each one WebSocket text message of compact JSON
// with every key present, in this order:
//
//   logon         {"seq":1,"command":"logon","username":..,"password":..,"channel":..,
//                  "auth_token":..}
//   start_stream  {"seq":2,"command":"start_stream","type":"audio","codec":"opus",
//                  "codec_header":"QB8BFA==","packet_duration":20}
//   stop_stream   {"command":"stop_stream","stream_id":7}
//
// "seq" numbers the logon and start_stream requests of one connection: each send first raises
// the connection's sequence number by one (so the first logon carries 1). stop_stream carries
// none. The send functions report only the write's error; their callers record it.
//
// Run on the connection's event loop, the only writer to the socket.
#pragma once

#include <cstdint>
#include <string>

#include "bridge/kylto/websocket.h"
#include "core/util/error.h"

namespace bridge::core {
class PcmPacket;
struct KyltoConfig;
}  // namespace bridge::core

namespace bridge::kylto {

using ::core::util::Error;

std::string logonJson(std::int32_t seq, const ::bridge::core::KyltoConfig& config);
// The stream is announced from its first packet (codec_header.h).
std::string startStreamJson(std::int32_t seq, const ::bridge::core::PcmPacket& first);
std::string stopStreamJson(std::int32_t streamId);

Error sendLogon(WebSocket& ws, std::int32_t& seqNum, const ::bridge::core::KyltoConfig& config);
Error sendStreamStart(WebSocket& ws, std::int32_t& seqNum, const ::bridge::core::PcmPacket& first);
Error sendStreamStop(WebSocket& ws, std::int32_t streamId);

}  // namespace bridge::kylto
