#include "bridge/core/service.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <system_error>
#include <thread>

#include "bridge/core/config.h"
#include "bridge/core/logs.h"
#include "core/sync/thread.h"

namespace bridge::core {
namespace {

// The configuration file's absolute path, or the plain name when it cannot be made absolute.
std::string configFilePath(const std::string& name) {
    std::error_code ec;
    const std::filesystem::path path = std::filesystem::absolute(name + ".json", ec);
    return ec ? name : path.lexically_normal().string();
}

}  // namespace

BridgeService::BridgeService(std::string configFilePath, std::size_t maxStoppers)
    : ConfigFilePath(std::move(configFilePath)),
      maxStoppers_(std::max<std::size_t>(1, maxStoppers)) {}

BridgeService::~BridgeService() {
    // The connectors count themselves off Jobs as their threads end: the links go first.
    links_.clear();
}

void BridgeService::Start() {
    Jobs.Wait();
}

void BridgeService::Stop(Error err) {
    std::lock_guard lock(stopMutex_);
    // Each stopper takes the next link not yet taken until none is left.
    std::atomic<std::size_t> next{0};
    auto stopper = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < links_.size();) links_[i]->Stop(err);
    };
    std::vector<std::jthread> helpers;
    const std::size_t wanted = std::min(links_.size(), maxStoppers_);
    if (wanted > 1) helpers.reserve(wanted - 1);
    for (std::size_t i = 1; i < wanted; ++i) {
        try {
            helpers.push_back(::core::sync::StartThread(stopper));
        } catch (const std::system_error&) {
            break;  // at a thread limit: the stoppers that run share the rest
        }
    }
    stopper();
    for (std::jthread& helper : helpers) helper.join();
}

BridgeStatus BridgeService::Status() {
    // The links are fixed once the service is built, and each answers without waiting.
    BridgeStatus status{logFilePath(), ConfigFilePath, {}};
    status.Links.reserve(links_.size());
    for (const auto& link : links_) status.Links.push_back(link->Status());
    return status;
}

std::pair<std::unique_ptr<BridgeService>, Error> NewBridgeService(AppConfiguration& config,
                                                                  std::size_t maxStoppers) {
    const Logger log = NewLogger("Bridge");
    std::unique_ptr<BridgeService> service(
        new BridgeService(configFilePath(config.FileName), maxStoppers));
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
