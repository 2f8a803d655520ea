// RadioLink: a named set of connectors joined by their packet readers.
//
// Each connector of a link owns one PacketReader, its way into the link: the connector
// calls Read for every packet it receives (nullptr at the end of a message) and the
// reader hands the packet to every other connector of the link, in configuration order,
// through WritePacket. The reader lists are filled completely before any connector can
// forward: a Read made while the link is still being built waits until it is complete
// (or returns an error when the link is given up), and the lists never change afterwards,
// so Read takes no lock.
//
// Thread-safety: Read may run on several connectors' threads at once, each on its own
// reader. Stop and Status may be called from any thread. Stop calls are serialised. Status
// never waits for a stop: the first Stop takes a copy of the status before it asks any
// connector to stop, and from then on Status answers with that copy, so no status request
// ever waits for a connector that is stopping. A link stops its connectors when destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bridge/core/connector.h"
#include "core/util/error.h"

namespace bridge::core {

struct LinkConfig;

// A connector's last error in the status answer.
struct ConnectorError {
    std::int32_t Code = 0;    // "code"
    std::string Description;  // "description": the error's text, "" when none
    std::string Time;         // "time": "Monday, 02-Jan-06 15:04:05 MST", "" when none

    bool operator==(const ConnectorError&) const = default;
};

// One connector in the status answer.
struct ConnectorStatus {
    std::string Type;          // "type"
    bool Ready = false;        // "ready"
    std::int64_t Uptime = 0;   // "uptime", seconds
    bool Receiving = false;    // "receiving"
    bool Sending = false;      // "sending"
    ConnectorError LastError;  // "last_error"

    bool operator==(const ConnectorStatus&) const = default;
};

// One link in the status answer.
struct LinkStatus {
    std::string Name;                         // "name"
    std::vector<ConnectorStatus> Connectors;  // "connectors"

    bool operator==(const LinkStatus&) const = default;
};

// A reader made outside a link (default-constructed) forwards to nobody.
class PacketReader {
  public:
    // Hands `packet` to every other connector of the link in order, with the force flag
    // set when this reader's connector is of the link's priority type. The first error
    // ends the call and is returned; later connectors do not see the packet. A target may
    // change the packet in place, and later targets see the change. While the link is
    // being built the call waits; on a link that was given up it returns an error.
    Error Read(PcmPacket* packet);

    RadioClient* client() const { return client_.get(); }
    const std::vector<RadioClient*>& LinkedClients() const { return linkedClients_; }
    bool isPrimary() const { return isPrimary_; }

  private:
    friend class RadioLink;

    // Written only while the link is being built, before linkState_ leaves Building.
    std::unique_ptr<RadioClient> client_;      // the connector this reader belongs to
    std::vector<RadioClient*> linkedClients_;  // every other connector, in configuration order
    bool isPrimary_ = false;
    const std::atomic<int>* linkState_ = nullptr;  // the link's build state; null: no link
};

class RadioLink {
  public:
    RadioLink(const RadioLink&) = delete;
    RadioLink& operator=(const RadioLink&) = delete;
    ~RadioLink();

    const std::string& name() const { return name_; }

    // Stops every connector in configuration order; returns once all have stopped.
    void Stop(Error err);

    // The link's status, connectors in configuration order. Once a stop has begun: the status
    // as it was then, every connector not ready, with no uptime and neither receiving nor
    // sending (a stopping connector carries no audio), its last error kept.
    LinkStatus Status();

  private:
    friend class PacketReader;
    friend std::pair<std::unique_ptr<RadioLink>, Error> NewRadioLink(BridgeService& service,
                                                                     LinkConfig& config);
    RadioLink(std::string name, std::size_t connectors);

    // Build states; readers wait while the link is Building.
    static constexpr int Building = 0;
    static constexpr int Complete = 1;
    static constexpr int GivenUp = 2;

    // Makes the connectors and fills the readers; on failure gives the link up.
    Error build(BridgeService& service, LinkConfig& config);
    // Ends the building: wakes every reader waiting in Read.
    void finishBuilding(int state);
    void stopConnectors(const Error& err);
    // Asks every connector for its status now.
    LinkStatus readStatus();

    std::string name_;
    std::vector<PacketReader> readers_;  // fixed size: connectors hold references into it
    std::atomic<int> state_{Building};   // release-stored once the readers are filled
    std::mutex mutex_;                   // serialises the stops of the connectors
    // Held while the connectors are asked for their status, never during a stop.
    std::mutex statusMutex_;
    bool stopping_ = false;  // guarded by statusMutex_, as is stoppedStatus_
    LinkStatus stoppedStatus_;
};

// Builds a link and its connectors in configuration order, naming each connector config
// after the link. When a connector type has no registration, the link is given up: the
// connectors already made are stopped in order, no link is returned and the error names
// the missing type ("no connector of type '<type>'").
std::pair<std::unique_ptr<RadioLink>, Error> NewRadioLink(BridgeService& service,
                                                          LinkConfig& config);

// The status time layout: "Monday, 02-Jan-06 15:04:05 MST", local time.
std::string formatStatusTime(std::chrono::system_clock::time_point t);

}  // namespace bridge::core
