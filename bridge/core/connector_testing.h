// Test support for links and the bridge service: a connector that records what it is handed.
//
// RecordingConnectors registers RecordingConnector under both connector type names for its own
// life (make it a test fixture member) and keeps every connector made through the registry, in
// order of making, with a journal of their writes and stops. A RecordingConnector honours the
// connector contract: it takes one count on the service's Jobs when made, runs a connection
// thread that ends on the first Stop and removes that count as its last step, refuses packets
// once stopped, and answers its status from values the test sets.
//
// Thread-safety: a RecordingConnector may be called from any thread. Set a hook of
// RecordingConnectors only while nothing can run it (onMade and onRunning while no connector is
// being made, onStopping while no Stop runs); its other members may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/core/config.h"
#include "bridge/core/connector.h"

namespace bridge::core::testing {

class RecordingConnectors;

// One WritePacket call as the connector received it.
struct WrittenPacket {
    bool end = false;  // the null packet
    std::int32_t sampleRate = 0;
    std::int32_t channelsNum = 0;
    std::vector<std::int16_t> data;
    bool force = false;

    bool operator==(const WrittenPacket&) const = default;
};

class RecordingConnector final : public RadioClient {
  public:
    // Takes one count on service.Jobs, starts the connection thread and returns once it runs.
    RecordingConnector(std::string type, int id, BridgeService& service, ConnectorConfig& config,
                       PacketReader& reader, RecordingConnectors& owner);
    // Stops the connector unless it has stopped already.
    ~RecordingConnector() override;

    LastError GetLastError() override;
    std::string GetType() override { return type_; }
    std::int64_t GetUptimeSec() override;
    bool IsFullDuplex() override { return false; }
    bool IsReady() override;
    bool IsReceiving() override;
    bool IsSending() override;
    // The first call runs the stopping hook, ends the connection thread and sets ready to
    // false; later calls do nothing.
    void Stop(Error err) override;
    // Records the packet, then answers the configured result. When set to behave like a JPS
    // connector it first converts the packet to 8 kHz mono in place. Refused once stopped.
    Error WritePacket(PcmPacket* packet, bool force) override;

    // Its position in the order of making.
    int id() const { return id_; }
    ConnectorConfig& config() { return config_; }
    PacketReader& reader() { return reader_; }

    void setReady(bool ready);
    void setUptime(std::int64_t seconds);
    void setReceiving(bool receiving);
    void setSending(bool sending);
    void setLastError(LastError last);
    // The verdict of later WritePacket calls (none by default).
    void setWriteResult(Error result);
    // Converts every packet to 8 kHz mono in place, as a JPS connector does.
    void setConvertsTo8kMono(bool convert);

    // Every WritePacket call so far, refused ones included.
    std::vector<WrittenPacket> written() const;
    bool stopped() const;

  private:
    void run(std::stop_token stop);

    const std::string type_;
    const int id_;
    BridgeService& service_;
    ConnectorConfig& config_;
    PacketReader& reader_;
    RecordingConnectors& owner_;

    mutable std::mutex mutex_;
    bool ready_ = true;  // guarded by mutex_, as are the fields below
    std::int64_t uptime_ = 0;
    bool receiving_ = false;
    bool sending_ = false;
    LastError lastError_;
    Error writeResult_;
    bool convertsTo8kMono_ = false;
    bool stopped_ = false;
    std::vector<WrittenPacket> written_;

    std::mutex stopMutex_;  // serialises Stop
    std::jthread thread_;   // the connection thread
};

class RecordingConnectors {
  public:
    using Hook = std::function<void(RecordingConnector&)>;

    // Registers RecordingConnector under "jps-roip" and "kylto-channel-api".
    RecordingConnectors();
    // Leaves both type names without a constructor. Every connector made must be gone by now.
    ~RecordingConnectors();
    RecordingConnectors(const RecordingConnectors&) = delete;
    RecordingConnectors& operator=(const RecordingConnectors&) = delete;

    // Runs in each new connector's constructor, on the building thread, once its connection
    // thread runs.
    Hook onMade;
    // Runs on each new connector's connection thread once it has reported that it runs, before
    // it waits for its stop.
    Hook onRunning;
    // Runs in each connector's first Stop, on the stopping thread, before the connection thread
    // is ended.
    Hook onStopping;

    // The connectors made so far, in order of making. A pointer is valid while its link lives.
    std::vector<RecordingConnector*> madeConnectors() const;
    // What the connectors did, in order: "write <id>" for every WritePacket call and
    // "stop <id>" for every first Stop.
    std::vector<std::string> journal() const;

  private:
    friend class RecordingConnector;
    void note(std::string entry);

    mutable std::mutex mutex_;
    std::vector<RecordingConnector*> made_;  // guarded by mutex_
    std::vector<std::string> journal_;       // guarded by mutex_
};

// A link configuration named `name` of connectors of `types`, in that order.
LinkConfig linkOf(std::string name, const std::vector<std::string>& types,
                  std::string priority = "");

// Runs `stop` on one thread and holds the first connector to stop inside its Stop; meanwhile
// runs `during` on another thread and lets the stop go on once that thread has started.
// Returns when both are done. Sets and clears the onStopping hook of `connectors`.
void runDuringHeldStop(RecordingConnectors& connectors, const std::function<void()>& stop,
                       const std::function<void()>& during);

}  // namespace bridge::core::testing
