/*
 * Keeps connector constructors in a function-local static map keyed by type name. ConnectorInit
 * fills the map and NewConnector looks constructors up in it; the file also gives RadioClient's
 * default GetStatus.
 */
#include "bridge/core/connector.h"

#include <map>

namespace bridge::core {
namespace {

// Filled during start-up only, read afterwards without a lock.
std::map<std::string, ConnectorConstructor, std::less<>>& connectorFactory() {
    static std::map<std::string, ConnectorConstructor, std::less<>> factory;
    return factory;
}

}  // namespace

void ConnectorInit(std::string_view typeName, ConnectorConstructor constructor) {
    // Names are compared exactly, so "JPS-ROIP" or "jps-roip " is dropped without any error.
    if (typeName != JpsConnectorType && typeName != KyltoConnectorType) return;
    connectorFactory()[std::string(typeName)] = std::move(constructor);
}

StatusSnapshot RadioClient::GetStatus() {
    StatusSnapshot s;
    s.Ready = IsReady();
    s.UptimeSec = GetUptimeSec();
    s.Receiving = IsReceiving();
    s.Sending = IsSending();
    s.Error = GetLastError();
    return s;
}

std::unique_ptr<RadioClient> NewConnector(std::string_view typeName, BridgeService& service,
                                          ConnectorConfig& config, PacketReader& reader) {
    auto& factory = connectorFactory();
    auto it = factory.find(typeName);
    // Registering nullptr keeps an entry for the type, but that entry makes no connector; this is
    // how a type is cleared.
    if (it == factory.end() || !it->second) return nullptr;
    return it->second(service, config, reader);
}

}  // namespace bridge::core
