#include "bridge/core/config.h"

#include <fmt/format.h>

#include <optional>

#include "bridge/core/connector.h"
#include "bridge/core/logs.h"

namespace bridge::core {

namespace {

namespace util = ::core::util;
using util::Embedded;
using util::FieldTable;
using util::Key;
using util::RecordTag;

// The start-up options, taken from the command line on the first read and kept
// for the life of the process. Run thread only.
std::optional<::core::config::JsonFileConfiguration> configFile;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isHexDigit(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Four decimal parts of 0 to 255, any number of leading zeros.
bool isIpv4Literal(std::string_view s) {
    std::size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i == s.size() || s[i] != '.') return false;
            ++i;
        }
        std::size_t start = i;
        unsigned value = 0;
        for (; i < s.size() && isDigit(s[i]); ++i) {
            value = value * 10 + unsigned(s[i] - '0');
            if (value > 255) return false;
        }
        if (i == start) return false;
    }
    return i == s.size();
}

// Groups of one to four hex digits separated by ":", at most one "::"
// standing for one or more zero groups, and optionally an IPv4 address in
// place of the last two groups.
bool isIpv6Literal(std::string_view s) {
    int groups = 0;
    bool ellipsis = false;
    std::size_t i = 0;
    if (s.starts_with("::")) {
        ellipsis = true;
        i = 2;
    }
    while (i < s.size()) {
        std::size_t start = i;
        while (i < s.size() && isHexDigit(s[i])) ++i;
        if (i < s.size() && s[i] == '.') {
            if (!isIpv4Literal(s.substr(start))) return false;
            groups += 2;
            break;
        }
        if (i == start || i - start > 4) return false;
        ++groups;
        if (i == s.size()) break;
        if (s[i] != ':' || ++i == s.size()) return false;
        if (s[i] == ':') {
            if (ellipsis) return false;
            ellipsis = true;
            ++i;
        }
    }
    return ellipsis ? groups < 8 : groups == 8;
}

// The checks of one Channel API connector; an empty text when it is usable.
std::string kyltoProblem(const KyltoConfig& config) {
    if (config.Username.empty() || config.Password.empty() || config.Channel.empty()) {
        return "Kylto connector missing channel or credential configuration";
    }
    if (config.ChannelApiUrl.empty()) return "Kylto connector missing channel API URL";
    return {};
}

// The checks of one JPS connector, which fill in its defaults when it is usable.
std::string jpsProblem(JpsConfig& config) {
    if (!isIpLiteral(config.RemoteIp)) {
        return fmt::format("JPS connector remote IP misconfigured: '{}'", config.RemoteIp);
    }
    if (!isIpLiteral(config.LocalIp)) config.LocalIp.clear();
    if (config.LocalPort == 0) config.LocalPort = DefaultJpsPort;
    if (config.RemotePort == 0) config.RemotePort = DefaultJpsPort;
    if (config.JitterBufferSize == 0) config.JitterBufferSize = DefaultJitterBufferSize;
    return {};
}

// The link's first problem, or an empty text.
std::string linkProblem(LinkConfig& link) {
    if (!link.Priority.empty() && link.Priority != KyltoConnectorType &&
        link.Priority != JpsConnectorType) {
        return fmt::format("Invalid priority connector type '{}'", link.Priority);
    }
    if (link.Connectors.size() < 2) return "Not enough connectors";
    for (ConnectorConfig& connector : link.Connectors) {
        std::string problem;
        if (connector.Type == KyltoConnectorType) {
            problem = kyltoProblem(connector.Kylto);
        } else if (connector.Type == JpsConnectorType) {
            problem = jpsProblem(connector.Jps);
        } else {
            problem = fmt::format("Invalid connector type '{}'", connector.Type);
        }
        if (!problem.empty()) return problem;
    }
    return {};
}

}  // namespace

const FieldTable& FieldsOf(RecordTag<KyltoConfig>) {
    static const FieldTable table{"KyltoConfig",
                                  {
                                      Key<&KyltoConfig::Token>("token"),
                                      Key<&KyltoConfig::ChannelApiUrl>("channel_api_url"),
                                      Key<&KyltoConfig::Username>("username"),
                                      Key<&KyltoConfig::Password>("password"),
                                      Key<&KyltoConfig::Channel>("channel"),
                                  }};
    return table;
}

const FieldTable& FieldsOf(RecordTag<JpsConfig>) {
    static const FieldTable table{"JpsConfig",
                                  {
                                      Key<&JpsConfig::RemoteIp>("remote_ip"),
                                      Key<&JpsConfig::RemotePort>("remote_port"),
                                      Key<&JpsConfig::LocalIp>("local_ip"),
                                      Key<&JpsConfig::LocalPort>("local_port"),
                                      Key<&JpsConfig::JitterBufferSize>("jitter_buffer_size"),
                                      Key<&JpsConfig::FullDuplex>("is_full_duplex"),
                                  }};
    return table;
}

const FieldTable& FieldsOf(RecordTag<ConnectorConfig>) {
    static const FieldTable table{"ConnectorConfig",
                                  {
                                      Key<&ConnectorConfig::Type>("type"),
                                      Embedded<&ConnectorConfig::Kylto>(),
                                      Embedded<&ConnectorConfig::Jps>(),
                                  }};
    return table;
}

const FieldTable& FieldsOf(RecordTag<LinkConfig>) {
    static const FieldTable table{"LinkConfig",
                                  {
                                      Key<&LinkConfig::Connectors>("connectors"),
                                      Key<&LinkConfig::Priority>("priority"),
                                      Key<&LinkConfig::Name>("name"),
                                  }};
    return table;
}

const FieldTable& FieldsOf(RecordTag<RestServerConfig>) {
    static const FieldTable table{"RestServerConfig",
                                  {
                                      Key<&RestServerConfig::ListenAddress>("listen_address"),
                                  }};
    return table;
}

const FieldTable& FieldsOf(RecordTag<LogConfig>) {
    static const FieldTable table{
        "LogConfig",
        {
            Key<&LogConfig::LogFile>("log_file"),
            Key<&LogConfig::MaxSizeMB>("max_size_mb"),
            Key<&LogConfig::MaxBackups>("max_backups"),
            Key<&LogConfig::DisableLoggingToFile>("disable_logging_to_file"),
        }};
    return table;
}

const FieldTable& FieldsOf(RecordTag<AppConfiguration>) {
    static const FieldTable table{
        "AppConfiguration",
        {
            util::BaseRecord<AppConfiguration, ::core::config::JsonFileConfiguration>(),
            Key<&AppConfiguration::DisableRestartOnCrash>("disable_restart_on_crash"),
            Key<&AppConfiguration::Links>("links"),
            Key<&AppConfiguration::RestServer>("rest_server"),
            Key<&AppConfiguration::Log>("log"),
        }};
    return table;
}

bool isIpLiteral(std::string_view text) {
    return isIpv4Literal(text) || isIpv6Literal(text);
}

void VerifyConfiguration(AppConfiguration& config) {
    LogConfig& log = config.Log;
    if (log.LogFile.empty()) log.LogFile = DefaultLogFilePath();
    if (log.MaxSizeMB <= 0) log.MaxSizeMB = DefaultLogFileMaxSizeMB;
    if (log.MaxBackups <= 0) log.MaxBackups = DefaultLogFileMaxBackups;

    if (config.RestServer.ListenAddress.empty()) {
        config.RestServer.ListenAddress = DefaultListenAddress;
    }

    for (std::size_t i = 0; i < config.Links.size(); ++i) {
        LinkConfig& link = config.Links[i];
        if (link.Name.empty()) link.Name = fmt::format("Link #{}", i);
        if (std::string problem = linkProblem(link); !problem.empty()) {
            link.Error = Error(std::move(problem));
        }
    }
}

std::pair<std::unique_ptr<AppConfiguration>, Error> NewAppConfiguration() {
    if (!configFile) configFile = ::core::config::NewJsonConfig("durovoviriv");
    auto config = std::make_unique<AppConfiguration>();
    static_cast<::core::config::JsonFileConfiguration&>(*config) = *configFile;
    if (Error err = config->Init(*config)) return {nullptr, err};
    VerifyConfiguration(*config);
    return {std::move(config), Error()};
}

}  // namespace bridge::core
