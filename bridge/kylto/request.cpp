/*
 * Each command is built as a boost::json object, serialized, and written as one text frame. The
 * send wrappers raise the caller's sequence counter before building the message. The start request
 * derives its codec header and packet duration from the first packet's byte size, sample rate and
 * channel count.
 */
#include "bridge/kylto/request.h"

#include <boost/json.hpp>

#include "bridge/core/config.h"
#include "bridge/core/pcm_packet.h"
#include "bridge/kylto/codec_header.h"
#include "core/util/base64.h"

namespace bridge::kylto {

namespace json = boost::json;

std::string logonJson(std::int32_t seq, const ::bridge::core::KyltoConfig& config) {
    json::object o;
    o["seq"] = seq;
    o["command"] = "logon";
    o["username"] = config.Username;
    o["password"] = config.Password;
    o["channel"] = config.Channel;
    o["auth_token"] = config.Token;
    return json::serialize(o);
}

std::string startStreamJson(std::int32_t seq, const ::bridge::core::PcmPacket& first) {
    OutgoingFormat format =
        outgoingFormatOf(first.GetData()->size(), first.GetSampleRate(), first.GetChannelsNum());
    json::object o;
    o["seq"] = seq;
    o["command"] = "start_stream";
    o["type"] = "audio";
    o["codec"] = "opus";
    // The header is binary, so it is base64-encoded to fit in a JSON string.
    o["codec_header"] = ::core::util::Base64Encode(format.header);
    o["packet_duration"] = format.packetDuration;
    return json::serialize(o);
}

std::string stopStreamJson(std::int32_t streamId) {
    json::object o;
    o["command"] = "stop_stream";
    o["stream_id"] = streamId;
    return json::serialize(o);
}

Error sendLogon(WebSocket& ws, std::int32_t& seqNum, const ::bridge::core::KyltoConfig& config) {
    // The counter is raised before it is used, so a counter starting at 0 gives the first request
    // seq 1. It stays raised even if the write fails.
    ++seqNum;
    return ws.WriteText(logonJson(seqNum, config));
}

Error sendStreamStart(WebSocket& ws, std::int32_t& seqNum, const ::bridge::core::PcmPacket& first) {
    ++seqNum;
    return ws.WriteText(startStreamJson(seqNum, first));
}

// Stop requests carry no seq, so this takes no counter.
Error sendStreamStop(WebSocket& ws, std::int32_t streamId) {
    return ws.WriteText(stopStreamJson(streamId));
}

}  // namespace bridge::kylto
