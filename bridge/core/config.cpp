#include "bridge/core/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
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

// The address an IP literal names, read exactly as the socket layer reads it (inet_pton): four
// decimal parts without leading zeros, or an IPv6 address in one of its textual forms; no zone.
// A text that would read otherwise there, or reach a name lookup, is no literal here.
std::optional<boost::asio::ip::address> ipLiteral(std::string_view text) {
    if (text.find('\0') != std::string_view::npos || text.find('%') != std::string_view::npos) {
        return std::nullopt;
    }
    const std::string literal(text);
    boost::system::error_code ec;
    if (literal.find(':') == std::string::npos) {
        const boost::asio::ip::address_v4 v4 = boost::asio::ip::make_address_v4(literal, ec);
        if (!ec) return boost::asio::ip::address(v4);
    } else {
        const boost::asio::ip::address_v6 v6 = boost::asio::ip::make_address_v6(literal, ec);
        if (!ec) return boost::asio::ip::address(v6);
    }
    return std::nullopt;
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
    if (config.JitterBufferSize > MaxJitterBufferSize) {
        return fmt::format("JPS connector jitter buffer size misconfigured: '{}' (at most {})",
                           config.JitterBufferSize, MaxJitterBufferSize);
    }
    if (!config.LocalIp.empty() && !isIpLiteral(config.LocalIp)) {
        // Kept as stored files may rely on it; the connector says so when it starts.
        config.ReplacedLocalIp = std::move(config.LocalIp);
        config.LocalIp.clear();
    }
    if (config.LocalPort == 0) config.LocalPort = DefaultJpsPort;
    if (config.RemotePort == 0) config.RemotePort = DefaultJpsPort;
    if (config.JitterBufferSize == 0) config.JitterBufferSize = DefaultJitterBufferSize;
    return {};
}

// The local UDP address a JPS connector binds, as Linux compares bound addresses: IPv4
// addresses in their IPv4-mapped IPv6 form, the IPv4 wildcard as ::ffff:0.0.0.0.
struct LocalEndpoint {
    using Bytes = std::array<unsigned char, 16>;

    Bytes address{};
    std::uint16_t port = 0;
    std::string text;  // as "Connecting from" shows it: host:port, an IPv6 host in brackets

    bool isAnyAddress() const { return address == Bytes{}; }
    bool isIpv4() const {
        return std::equal(address.begin(), address.begin() + 12, Ipv4Prefix.begin());
    }
    bool isAnyIpv4() const {
        return isIpv4() && address[12] == 0 && address[13] == 0 && address[14] == 0 &&
               address[15] == 0;
    }

    static constexpr std::array<unsigned char, 12> Ipv4Prefix = {0, 0, 0, 0, 0,    0,
                                                                 0, 0, 0, 0, 0xff, 0xff};
};

// The 16 address bytes of a verified IP literal, an IPv4 address in its IPv4-mapped form.
LocalEndpoint::Bytes addressBytes(std::string_view literal) {
    const std::optional<boost::asio::ip::address> address = ipLiteral(literal);
    if (!address) return {};
    if (address->is_v4()) {
        return boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, address->to_v4())
            .to_bytes();
    }
    return address->to_v6().to_bytes();
}

// The local address that a verified JPS connector binds: an empty "local_ip" is the wildcard of
// the unit's address family, and the IPv6 wildcard takes IPv4 addresses too (dual stack).
LocalEndpoint localEndpoint(const JpsConfig& config) {
    LocalEndpoint endpoint;
    endpoint.port = config.LocalPort;
    endpoint.text = config.LocalIp.find(':') == std::string::npos
                        ? fmt::format("{}:{}", config.LocalIp, config.LocalPort)
                        : fmt::format("[{}]:{}", config.LocalIp, config.LocalPort);
    if (!config.LocalIp.empty()) {
        endpoint.address = addressBytes(config.LocalIp);
    } else if (config.RemoteIp.find(':') == std::string::npos) {
        std::copy(LocalEndpoint::Ipv4Prefix.begin(), LocalEndpoint::Ipv4Prefix.end(),
                  endpoint.address.begin());
    }
    return endpoint;
}

// Whether two sockets bound to these addresses would clash on Linux (neither sets
// SO_REUSEADDR): on the same port, the same address, or a wildcard that covers the other.
bool clash(const LocalEndpoint& a, const LocalEndpoint& b) {
    if (a.port != b.port) return false;
    if (a.isAnyAddress() || b.isAnyAddress()) return true;
    if ((a.isAnyIpv4() && b.isIpv4()) || (b.isAnyIpv4() && a.isIpv4())) return true;
    return a.address == b.address;
}

// A local address in use by a runnable link.
struct TakenEndpoint {
    LocalEndpoint endpoint;
    std::string link;  // the link's name
};

// The first JPS connector of a verified link whose local address clashes with one that an
// earlier runnable link, or an earlier connector of the link, binds; an empty text when none
// does. A link without a clash takes its addresses.
std::string localAddressProblem(const LinkConfig& link, std::vector<TakenEndpoint>& taken) {
    const std::size_t before = taken.size();
    for (const ConnectorConfig& connector : link.Connectors) {
        if (connector.Type != JpsConnectorType) continue;
        LocalEndpoint endpoint = localEndpoint(connector.Jps);
        for (const TakenEndpoint& other : taken) {
            if (!clash(endpoint, other.endpoint)) continue;
            // Formatted before the link's own entries are given back: `other` may be one.
            std::string problem =
                fmt::format("JPS connector local address '{}' clashes with '{}' of link '{}'",
                            endpoint.text, other.endpoint.text, other.link);
            taken.resize(before);
            return problem;
        }
        taken.push_back({std::move(endpoint), link.Name});
    }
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
    return ipLiteral(text).has_value();
}

void VerifyConfiguration(AppConfiguration& config) {
    LogConfig& log = config.Log;
    if (log.LogFile.empty()) log.LogFile = DefaultLogFilePath();
    if (log.MaxSizeMB <= 0) log.MaxSizeMB = DefaultLogFileMaxSizeMB;
    if (log.MaxBackups <= 0) log.MaxBackups = DefaultLogFileMaxBackups;

    if (config.RestServer.ListenAddress.empty()) {
        config.RestServer.ListenAddress = DefaultListenAddress;
    }

    // The local addresses of the JPS connectors of the links that run so far: a later link
    // whose connector would bind one of them again could never connect, so it is refused.
    std::vector<TakenEndpoint> taken;
    for (std::size_t i = 0; i < config.Links.size(); ++i) {
        LinkConfig& link = config.Links[i];
        if (link.Name.empty()) link.Name = fmt::format("Link #{}", i);
        std::string problem = linkProblem(link);
        if (problem.empty()) problem = localAddressProblem(link, taken);
        if (!problem.empty()) link.Error = Error(std::move(problem));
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
