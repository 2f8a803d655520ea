// BridgeService: the running links of one cycle of the bridge loop.
//
// Built from a verified configuration, it builds one link per link that passed
// verification (logging and skipping the faulty ones), holds the job counter Jobs on
// which every connector of the cycle holds one count until its connection thread ends,
// stops its links on request and reports the bridge's status.
//
// A stop stops the links side by side, on up to MaxStoppers threads, so that it lasts about
// as long as the slowest link's stop rather than the sum of them all; each link stops its own
// connectors in order. Status never waits for a stop: a link that is being stopped answers
// with the copy it took when its stop began (RadioLink::Status).
//
// Thread-safety: Stop and Status may be called from any thread; Stop calls are serialised.
// Dropping the service drops its links first, which stop their connectors.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/core/link.h"
#include "core/sync/job_counter.h"
#include "core/util/error.h"

namespace bridge::core {

struct AppConfiguration;

// The status of the whole bridge.
struct BridgeStatus {
    std::string LogFilePath;        // "log_file"
    std::string ConfigFilePath;     // "config_file"
    std::vector<LinkStatus> Links;  // "links", never null
};

class BridgeService {
  public:
    BridgeService(const BridgeService&) = delete;
    BridgeService& operator=(const BridgeService&) = delete;
    ~BridgeService();

    // Waits until every connector of the cycle has ended (at once when there is none).
    void Start();
    // Stops every link, up to MaxStoppers of them side by side; returns once each has stopped
    // its connectors. A second call waits for the first, then finds every link stopped.
    void Stop(Error err);
    // Never waits for a stop under way.
    BridgeStatus Status();

    // The configuration file's absolute path.
    const std::string ConfigFilePath;
    // Connectors whose connection thread has not yet ended.
    ::core::sync::JobCounter Jobs;

  private:
    friend std::pair<std::unique_ptr<BridgeService>, Error> NewBridgeService(
        AppConfiguration& config, std::size_t maxStoppers);
    BridgeService(std::string configFilePath, std::size_t maxStoppers);

    const std::size_t maxStoppers_;
    std::vector<std::unique_ptr<RadioLink>> links_;  // filled while building only
    std::mutex stopMutex_;                           // serialises Stop
};

// The most threads a stop runs at once, the calling thread included. Up to this many links
// stop side by side; beyond it the threads take the remaining links in turn. A thread that
// cannot start leaves its share to the threads that did.
inline constexpr std::size_t MaxStoppers = 1024;

// Builds the links of `config` (which must outlive the service). The error is always none.
// `maxStoppers` (at least 1) is a seam for tests.
std::pair<std::unique_ptr<BridgeService>, Error> NewBridgeService(
    AppConfiguration& config, std::size_t maxStoppers = MaxStoppers);

}  // namespace bridge::core
