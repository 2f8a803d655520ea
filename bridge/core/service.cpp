#include "bridge/core/service.h"

#include <filesystem>
#include <system_error>

#include "bridge/core/config.h"
#include "bridge/core/logs.h"

namespace bridge::core {
namespace {

// The configuration file's absolute path, or the plain name when it cannot be made absolute.
std::string configFilePath(const std::string& name) {
    std::error_code ec;
    const std::filesystem::path path = std::filesystem::absolute(name + ".json", ec);
    return ec ? name : path.lexically_normal().string();
}

}  // namespace

BridgeService::BridgeService(std::string configFilePath)
    : ConfigFilePath(std::move(configFilePath)) {}

BridgeService::~BridgeService() {
    // The connectors count themselves off Jobs as their threads end: the links go first.
    links_.clear();
}

void BridgeService::Start() {
    Jobs.Wait();
}

void BridgeService::Stop(Error err) {
    std::lock_guard lock(mutex_);
    for (const auto& link : links_) link->Stop(err);
}

BridgeStatus BridgeService::Status() {
    std::lock_guard lock(mutex_);
    BridgeStatus status{logFilePath(), ConfigFilePath, {}};
    status.Links.reserve(links_.size());
    for (const auto& link : links_) status.Links.push_back(link->Status());
    return status;
}

std::pair<std::unique_ptr<BridgeService>, Error> NewBridgeService(AppConfiguration& config) {
    const Logger log = NewLogger("Bridge");
    std::unique_ptr<BridgeService> service(new BridgeService(configFilePath(config.FileName)));
    for (LinkConfig& linkConfig : config.Links) {
        if (linkConfig.Error) {
            log.format("Configuration error in link '{}'. {}.", outside(linkConfig.Name),
                       outside(linkConfig.Error.Text()));
            log.format("Link '{}' is not being run", outside(linkConfig.Name));
            continue;
        }
        auto [link, err] = NewRadioLink(*service, linkConfig);
        if (err) {
            log.format("Link '{}' is not being run: {}", outside(linkConfig.Name),
                       outside(err.Text()));
            continue;
        }
        service->links_.push_back(std::move(link));
    }
    return {std::move(service), Error()};
}

}  // namespace bridge::core
