// Test support for the JPS connector: the captured log, and a stand-in JPS unit on a loopback
// UDP port.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/core/connector.h"
#include "bridge/core/link.h"
#include "bridge/core/logs_testing.h"

namespace bridge::jps::testing {

using ::bridge::core::testing::LogCapture;

// A free UDP port on 127.0.0.1 (free when asked; tests bind it soon after).
std::uint16_t freeUdpPort();

// A JPS unit stand-in: a UDP socket bound to 127.0.0.1 on a port of its own, talking to one
// connector's local port.
class FakeUnit {
  public:
    explicit FakeUnit(std::uint16_t connectorPort);
    ~FakeUnit();
    FakeUnit(const FakeUnit&) = delete;
    FakeUnit& operator=(const FakeUnit&) = delete;

    std::uint16_t port() const { return port_; }
    void send(const std::vector<std::uint8_t>& datagram);
    void sendKeepalive() { send({0, 5, 0, 0, 0, 0, 0, 0}); }
    // An audio datagram whose every sample codes as `code`.
    void sendAudio(std::uint8_t code = 0x80);
    // The next datagram from the connector; none within `limit`.
    std::optional<std::vector<std::uint8_t>> receive(
        std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The next datagram of `size` bytes, skipping others; none within `limit`.
    std::optional<std::vector<std::uint8_t>> receiveOfSize(
        std::size_t size, std::chrono::milliseconds limit = std::chrono::seconds(10));

  private:
    int fd_;
    std::uint16_t port_;
};

// One packet as a link peer received it.
struct WrittenPacket {
    bool end = false;  // the null packet
    std::int32_t sampleRate = 0;
    std::int32_t channelsNum = 0;
    std::vector<std::int16_t> data;
};

// The other end of a link: a connector that records what it is handed and whose reader the test
// uses to write to the connector under test. It holds one count on the service's Jobs from its
// making to its first Stop. Thread-safe.
class LinkPeer final : public core::RadioClient {
  public:
    LinkPeer(core::BridgeService& service, core::PacketReader& reader);
    ~LinkPeer() override { Stop(core::Error()); }

    core::LastError GetLastError() override { return {}; }
    std::string GetType() override { return std::string(core::KyltoConnectorType); }
    std::int64_t GetUptimeSec() override { return 0; }
    bool IsFullDuplex() override { return false; }
    bool IsReady() override { return true; }
    bool IsReceiving() override { return false; }
    bool IsSending() override { return false; }
    void Stop(core::Error err) override;
    core::Error WritePacket(core::PcmPacket* packet, bool force) override;

    core::PacketReader& reader() { return reader_; }
    // The verdict of later WritePacket calls on packets (ends are always taken).
    void setWriteResult(core::Error result);
    std::vector<WrittenPacket> written();
    // Waits until `ends` ends of message have been written; false when not within `limit`.
    bool waitForEnds(int ends = 1, std::chrono::milliseconds limit = std::chrono::seconds(10));

  private:
    core::BridgeService& service_;
    core::PacketReader& reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<WrittenPacket> written_;  // guarded by mutex_
    bool stopped_ = false;                // guarded by mutex_
    core::Error writeResult_;             // guarded by mutex_
};

// Registers `jps` under "jps-roip" and LinkPeer under "kylto-channel-api" while it lives, and
// keeps the peers it made.
class TestRegistry {
  public:
    explicit TestRegistry(core::ConnectorConstructor jps);
    ~TestRegistry();
    TestRegistry(const TestRegistry&) = delete;
    TestRegistry& operator=(const TestRegistry&) = delete;

    LinkPeer* peer(std::size_t i);

  private:
    std::mutex mutex_;
    std::vector<LinkPeer*> peers_;  // guarded by mutex_
};

}  // namespace bridge::jps::testing
