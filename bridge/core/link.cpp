/*
 * Builds a link, forwards packets between its connectors and reports or stops them. NewRadioLink
 * makes the link with one reader per connector, each pointing at the link's build state. build
 * then makes the connectors in order, adds each one to every other reader's list, and publishes
 * Complete or GivenUp. Read waits on that state before it touches a list. Stop records a status
 * copy under statusMutex_ and then stops the connectors under mutex_, and Status answers from that
 * copy from then on.
 */
#include "bridge/core/link.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>

#include "bridge/core/config.h"

namespace bridge::core {

// The atomic wait blocks only while the state still equals Building. The acquire load pairs with
// the release store in finishBuilding, so every list filled during the build is visible here
// without a lock. A default-constructed reader has a null linkState_, skips the wait and forwards
// to its empty list. A null packet is passed on unchanged.
Error PacketReader::Read(PcmPacket* packet) {
    if (linkState_ != nullptr) {
        linkState_->wait(RadioLink::Building, std::memory_order_acquire);
        if (linkState_->load(std::memory_order_acquire) != RadioLink::Complete) {
            return Error("the link is not running");
        }
    }
    for (RadioClient* target : linkedClients_) {
        // The priority flag of the sending reader becomes every target's force argument.
        if (Error err = target->WritePacket(packet, isPrimary_)) return err;
    }
    return Error();
}

RadioLink::RadioLink(std::string name, std::size_t connectors)
    : name_(std::move(name)), readers_(connectors) {
    // readers_ is sized once here and never resized, so the references connectors keep to their
    // readers stay valid.
    for (PacketReader& reader : readers_) reader.linkState_ = &state_;
}

RadioLink::~RadioLink() {
    // No connector may outlive the others it forwards to: all are stopped before the
    // first is destroyed. Stopping a stopped connector is harmless.
    std::lock_guard lock(mutex_);
    stopConnectors(Error());
}

void RadioLink::finishBuilding(int state) {
    // Both Complete and GivenUp wake every reader blocked in Read. Only the state value tells them
    // apart.
    state_.store(state, std::memory_order_release);
    state_.notify_all();
}

void RadioLink::stopConnectors(const Error& err) {
    for (PacketReader& reader : readers_) {
        if (reader.client_) reader.client_->Stop(err);
    }
}

void RadioLink::Stop(Error err) {
    {
        std::lock_guard lock(statusMutex_);
        if (!stopping_) {
            stoppedStatus_ = readStatus();
            for (ConnectorStatus& c : stoppedStatus_.Connectors) {
                c.Ready = c.Receiving = c.Sending = false;
                c.Uptime = 0;
            }
            stopping_ = true;
        }
    }
    std::lock_guard lock(mutex_);
    // Later Stop calls still reach the connectors again; only the snapshot is taken once.
    stopConnectors(err);
}

LinkStatus RadioLink::Status() {
    std::lock_guard lock(statusMutex_);
    return stopping_ ? stoppedStatus_ : readStatus();
}

// Dereferences each reader's client_, so this needs every reader filled; NewRadioLink hands out a
// link only after a successful build. The code is copied even without an error, so code 3001 with
// an empty Err gives {3001, "", ""}.
LinkStatus RadioLink::readStatus() {
    LinkStatus status{name_, {}};
    status.Connectors.reserve(readers_.size());
    for (PacketReader& reader : readers_) {
        RadioClient& client = *reader.client_;
        ConnectorStatus& c = status.Connectors.emplace_back();
        c.Type = client.GetType();
        const StatusSnapshot now = client.GetStatus();
        c.Ready = now.Ready;
        c.Uptime = now.UptimeSec;
        c.Receiving = now.Receiving;
        c.Sending = now.Sending;
        const LastError& last = now.Error;
        c.LastError.Code = last.Code;
        if (last.Err) {
            c.LastError.Description = last.Err.Text();
            c.LastError.Time = formatStatusTime(last.Time);
        }
    }
    return status;
}

Error RadioLink::build(BridgeService& service, LinkConfig& config) {
    for (std::size_t i = 0; i < config.Connectors.size(); ++i) {
        ConnectorConfig& connector = config.Connectors[i];
        PacketReader& reader = readers_[i];
        // Set before NewConnector so the connector is made with the link's name.
        connector.Name = config.Name;
        std::unique_ptr<RadioClient> client =
            NewConnector(connector.Type, service, connector, reader);
        if (!client) {
            // Release any reader already waiting before its connector is asked to stop.
            finishBuilding(GivenUp);
            std::lock_guard lock(mutex_);
            // Readers not yet reached have a null client_ and are skipped by stopConnectors.
            stopConnectors(Error());
            return Error(fmt::format("no connector of type '{}'", connector.Type));
        }
        // An empty priority never matches, not even an empty type.
        reader.isPrimary_ = !config.Priority.empty() && connector.Type == config.Priority;
        reader.client_ = std::move(client);
        // Pushing in creation order leaves each list in configuration order. With three
        // connectors, the lists become [1,2], [0,2] and [0,1].
        for (PacketReader& other : readers_) {
            if (&other != &reader) other.linkedClients_.push_back(reader.client_.get());
        }
    }
    // Published only after every list is filled, so no reader forwards to a partial list.
    finishBuilding(Complete);
    return Error();
}

std::pair<std::unique_ptr<RadioLink>, Error> NewRadioLink(BridgeService& service,
                                                          LinkConfig& config) {
    // Plain new is used because the constructor is private to the friend function. On failure the
    // link is destroyed, and its destructor stops the made connectors a second time.
    std::unique_ptr<RadioLink> link(new RadioLink(config.Name, config.Connectors.size()));
    if (Error err = link->build(service, config)) return {nullptr, err};
    return {std::move(link), Error()};
}

std::string formatStatusTime(std::chrono::system_clock::time_point t) {
    static constexpr const char* Weekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                               "Thursday", "Friday", "Saturday"};
    static constexpr const char* Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // tm_year counts from 1900, so 2006 is 106, and 106 % 100 gives "06". For 2006-01-02 15:04:05
    // UTC the result is "Monday, 02-Jan-06 15:04:05 UTC".
    const std::tm local = fmt::localtime(std::chrono::system_clock::to_time_t(t));
    char zone[64] = "";
    // %Z writes the zone abbreviation; the buffer starts empty, so a failed strftime leaves no
    // text after the time.
    std::strftime(zone, sizeof zone, "%Z", &local);
    return fmt::format("{}, {:02}-{}-{:02} {:02}:{:02}:{:02} {}", Weekdays[local.tm_wday],
                       local.tm_mday, Months[local.tm_mon], local.tm_year % 100, local.tm_hour,
                       local.tm_min, local.tm_sec, zone);
}

}  // namespace bridge::core
