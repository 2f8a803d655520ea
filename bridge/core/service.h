// BridgeService: the running links of one cycle of the bridge loop.
//
// Built from a verified configuration, it builds one link per link that passed
// verification (logging and skipping the faulty ones), holds the job counter Jobs on
// which every connector of the cycle holds one count until its connection thread ends,
// stops its links on request and reports the bridge's status. Stop and Status hold the
// service mutex for their whole run, so a status request during a stop waits for it.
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
    // Stops every link in order; returns once each has stopped its connectors.
    void Stop(Error err);
    BridgeStatus Status();

    // The configuration file's absolute path.
    const std::string ConfigFilePath;
    // Connectors whose connection thread has not yet ended.
    ::core::sync::JobCounter Jobs;

  private:
    friend std::pair<std::unique_ptr<BridgeService>, Error> NewBridgeService(
        AppConfiguration& config);
    explicit BridgeService(std::string configFilePath);

    std::vector<std::unique_ptr<RadioLink>> links_;  // filled while building only
    std::mutex mutex_;                               // serialises Stop and Status
};

// Builds the links of `config` (which must outlive the service). The error is always none.
std::pair<std::unique_ptr<BridgeService>, Error> NewBridgeService(AppConfiguration& config);

}  // namespace bridge::core
