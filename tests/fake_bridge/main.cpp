// The bridge with idle stand-in connectors, for integration tests of the program shell.
//
// Both connector types are served by a connector that never connects and only honours the
// job-counter contract. Files in the working folder make the first connector built end the
// process as a faulty connector would:
//   "crash-once"    removed, then a crash report (panic);
//   "abort-once"    removed, then abort(), as a failed assertion does;
//   "killed-once"   removed, then SIGKILL, as the kernel's out-of-memory killer sends;
//   "crash-always"  kept, then a crash report: every start crashes.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "bridge/core/config.h"
#include "bridge/core/connector.h"
#include "bridge/core/service.h"
#include "bridge/program.h"
#include "platform/crash.h"

namespace {

using bridge::core::BridgeService;
using bridge::core::ConnectorConfig;
using bridge::core::LastError;
using bridge::core::PacketReader;
using bridge::core::PcmPacket;
using bridge::core::RadioClient;
using core::util::Error;

class IdleConnector : public RadioClient {
  public:
    IdleConnector(std::string type, BridgeService& service)
        : type_(std::move(type)), service_(service) {
        service_.Jobs.Add(1);
        std::error_code ec;
        if (std::filesystem::remove("crash-once", ec) || std::filesystem::exists("crash-always")) {
            platform::panic("stand-in connector crashed");
        }
        if (std::filesystem::remove("abort-once", ec)) std::abort();
        if (std::filesystem::remove("killed-once", ec)) raise(SIGKILL);
    }
    ~IdleConnector() override { Stop({}); }

    LastError GetLastError() override { return {}; }
    std::string GetType() override { return type_; }
    std::int64_t GetUptimeSec() override { return 0; }
    bool IsFullDuplex() override { return false; }
    bool IsReady() override { return false; }
    bool IsReceiving() override { return false; }
    bool IsSending() override { return false; }
    void Stop(Error) override {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        service_.Jobs.Done();
    }
    Error WritePacket(PcmPacket*, bool) override { return Error("not connected"); }

  private:
    const std::string type_;
    BridgeService& service_;
    std::mutex mutex_;
    bool stopped_ = false;  // guarded by mutex_
};

void registerStandIns() {
    for (auto type : {bridge::core::JpsConnectorType, bridge::core::KyltoConnectorType}) {
        bridge::core::ConnectorInit(
            type, [type](BridgeService& service, ConnectorConfig&, PacketReader&) {
                return std::make_unique<IdleConnector>(std::string(type), service);
            });
    }
}

}  // namespace

int main(int argc, char** argv) {
    registerStandIns();
    return bridge::Main(argc, argv);
}
