// The bridge's configuration record and the operations that make a usable one.
//
// AppConfiguration is read by the generic loader (core/config/json.h) from the
// base file and laid over by the environment and runtime files; then
// VerifyConfiguration completes it with its defaults and marks each faulty
// link with its first problem. The record is a plain value owned by the run
// thread for one cycle of the bridge loop; other threads only read it.
//
// Configuration file format (one JSON object):
//   {
//     "disable_restart_on_crash": false,
//     "links": [ { "name": "...", "priority": "jps-roip" | "kylto-channel-api",
//                  "connectors": [
//                      { "type": "jps-roip", "remote_ip": "...", ... },
//                      { "type": "kylto-channel-api", "channel_api_url": "...", ... } ] } ],
//     "rest_server": { "listen_address": ":8810" },
//     "log": { "log_file": "...", "max_size_mb": 100, "max_backups": 5,
//              "disable_logging_to_file": false }
//   }
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config/json.h"
#include "core/util/error.h"
#include "core/util/reflect.h"

namespace bridge::core {

using ::core::util::Error;

inline constexpr std::uint16_t DefaultJpsPort = 1221;
inline constexpr std::int32_t DefaultJitterBufferSize = 10;
// The largest "jitter_buffer_size": 19.9 s of audio. A JPS connector starts sending or playing
// out a message once its buffer is full, and ends a message whose buffer has not filled within
// 20 s; a buffer that cannot fill sooner would cut every message longer than 20 s.
inline constexpr std::int32_t MaxJitterBufferSize = 199;
inline constexpr std::int32_t DefaultLogFileMaxSizeMB = 100;
inline constexpr std::int32_t DefaultLogFileMaxBackups = 5;
inline constexpr std::chrono::seconds DefaultReconnectDelay{2};
inline constexpr std::chrono::seconds RestRequestTimeout{30};
inline constexpr const char* DefaultListenAddress = ":8810";

// Channel API settings; keys stand in the connector object itself.
struct KyltoConfig {
    std::string Token;          // "token"
    std::string ChannelApiUrl;  // "channel_api_url"
    std::string Username;       // "username"
    std::string Password;       // "password"
    std::string Channel;        // "channel"
};

// JPS settings; keys stand in the connector object itself.
struct JpsConfig {
    std::string RemoteIp;               // "remote_ip"
    std::uint16_t RemotePort = 0;       // "remote_port"
    std::string LocalIp;                // "local_ip"
    std::uint16_t LocalPort = 0;        // "local_port"
    std::int32_t JitterBufferSize = 0;  // "jitter_buffer_size"
    bool FullDuplex = false;            // "is_full_duplex"
    std::string ReplacedLocalIp;        // no key: a "local_ip" that verification emptied
};

// One element of "connectors".
struct ConnectorConfig {
    std::string Type;   // "type"
    std::string Name;   // no key: set to the link's name when the link is built
    KyltoConfig Kylto;  // embedded: its keys stand flat in the connector object
    JpsConfig Jps;      // embedded: its keys stand flat in the connector object
};

// One element of "links".
struct LinkConfig {
    std::vector<ConnectorConfig> Connectors;  // "connectors"
    std::string Priority;                     // "priority"
    std::string Name;                         // "name"
    ::core::util::Error Error;                // no key: first verification problem
};

// The object "rest_server".
struct RestServerConfig {
    std::string ListenAddress;  // "listen_address"
};

// The object "log".
struct LogConfig {
    std::string LogFile;                // "log_file"
    std::int32_t MaxSizeMB = 0;         // "max_size_mb"
    std::int32_t MaxBackups = 0;        // "max_backups"
    bool DisableLoggingToFile = false;  // "disable_logging_to_file"
};

// The whole configuration file. Its base part carries the start-up options and
// the loader's operations (Init, Read, ...).
struct AppConfiguration : ::core::config::JsonFileConfiguration {
    bool DisableRestartOnCrash = false;  // "disable_restart_on_crash"
    std::vector<LinkConfig> Links;       // "links"
    RestServerConfig RestServer;         // "rest_server"
    LogConfig Log;                       // "log"
};

// The field tables of the records above.
const ::core::util::FieldTable& FieldsOf(::core::util::RecordTag<KyltoConfig>);
const ::core::util::FieldTable& FieldsOf(::core::util::RecordTag<JpsConfig>);
const ::core::util::FieldTable& FieldsOf(::core::util::RecordTag<ConnectorConfig>);
const ::core::util::FieldTable& FieldsOf(::core::util::RecordTag<LinkConfig>);
const ::core::util::FieldTable& FieldsOf(::core::util::RecordTag<RestServerConfig>);
const ::core::util::FieldTable& FieldsOf(::core::util::RecordTag<LogConfig>);
const ::core::util::FieldTable& FieldsOf(::core::util::RecordTag<AppConfiguration>);

// Reads the configuration: the start-up options (taken from the command line on
// the first call of the process and kept), then every configuration file and
// "CONFIG_KEY" anew. Returns the completed and verified record, or no record and
// the loader's error. Run thread only.
std::pair<std::unique_ptr<AppConfiguration>, Error> NewAppConfiguration();

// Completes the record with its defaults and records each faulty link's first
// problem in its Error; never fails as a whole.
void VerifyConfiguration(AppConfiguration& config);

// Whether `text` is an IP address as the socket layer reads one (inet_pton): an IPv4
// address in dotted decimal without leading zeros ("127.0.0.010" is none: a resolver would
// read it as octal), or an IPv6 address in one of its textual forms; no host name, zone,
// port or blank.
bool isIpLiteral(std::string_view text);

}  // namespace bridge::core
