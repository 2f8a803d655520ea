#include "bridge/core/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "bridge/core/config.h"
#include "bridge/core/connector_testing.h"
#include "bridge/core/logs.h"
#include "bridge/core/logs_testing.h"

namespace bridge::core {
namespace {

namespace fs = std::filesystem;
using testing::linkOf;
using testing::RecordingConnectors;

const std::string Jps(JpsConnectorType);
const std::string Kylto(KyltoConnectorType);

// A link that failed verification with `error`.
LinkConfig faultyLink(std::string name, const std::vector<std::string>& types, Error error) {
    LinkConfig config = testing::linkOf(std::move(name), types);
    config.Error = std::move(error);
    return config;
}

std::vector<std::string> namesOf(const BridgeStatus& status) {
    std::vector<std::string> names;
    for (const LinkStatus& link : status.Links) names.push_back(link.Name);
    return names;
}

class ServiceTest : public ::testing::Test {
  protected:
    // The service's log lines go to a file of the test's own.
    void SetUp() override {
        AppConfiguration logConfig;
        logConfig.Log.LogFile = dir_ / "bridge.log";
        logConfig.Log.MaxSizeMB = 1;
        LoggerUpdate(&logConfig);
        config_.FileName = "bridge";
    }
    void TearDown() override { LoggerUpdate(nullptr); }

    BridgeService& build() {
        auto [service, err] = NewBridgeService(config_);
        EXPECT_FALSE(err);
        service_ = std::move(service);
        return *service_;
    }

    std::string log() const { return testing::maskStamps(testing::readFile(dir_ / "bridge.log")); }

    testing::TempFolder dir_;
    RecordingConnectors connectors_;
    AppConfiguration config_;
    std::unique_ptr<BridgeService> service_;
};

TEST_F(ServiceTest, FaultyLinksAreLoggedAndLeftOut) {
    config_.Links = {
        linkOf("A", {Kylto, Jps}),
        faultyLink("B", {"x", Jps}, Error("Invalid connector type 'x'")),
        linkOf("C", {Jps, "other"}),
        linkOf("D", {Jps, Kylto, Kylto}),
    };
    BridgeService& service = build();

    EXPECT_EQ(log(),
              "<stamp> [Bridge] Configuration error in link 'B'. Invalid connector type 'x'.\r\n"
              "<stamp> [Bridge] Link 'B' is not being run\r\n"
              "<stamp> [Bridge] Link 'C' is not being run: no connector of type 'other'\r\n");
    const BridgeStatus status = service.Status();
    EXPECT_EQ(namesOf(status), (std::vector<std::string>{"A", "D"}));
    ASSERT_EQ(status.Links.size(), 2u);
    EXPECT_EQ(status.Links[1].Connectors.size(), 3u);
    // C's connector was made and stopped again; the others run.
    EXPECT_EQ(connectors_.journal(), std::vector<std::string>{"stop 2"});
}

TEST_F(ServiceTest, StartWaitsUntilStopHasEndedEveryConnector) {
    config_.Links = {linkOf("A", {Kylto, Jps}), linkOf("B", {Jps, Kylto, Kylto})};
    BridgeService& service = build();
    std::future<void> started = std::async(std::launch::async, [&] { service.Start(); });
    EXPECT_EQ(started.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    service.Stop(Error());
    const std::vector<std::string> stopped = {"stop 0", "stop 1", "stop 2", "stop 3", "stop 4"};
    EXPECT_EQ(connectors_.journal(), stopped);
    started.get();

    // Stopping again changes nothing.
    service.Stop(Error());
    EXPECT_EQ(connectors_.journal(), stopped);
    for (const LinkStatus& link : service.Status().Links) {
        for (const ConnectorStatus& connector : link.Connectors) EXPECT_FALSE(connector.Ready);
    }
}

TEST_F(ServiceTest, WithoutRunnableLinksStartReturnsAtOnce) {
    struct Case {
        const char* what;
        std::vector<LinkConfig> links;
    };
    const Case cases[] = {
        {"no links", {}},
        {"faulty links only",
         {faultyLink("A", {Jps, Kylto}, Error("Invalid priority")), linkOf("B", {Jps, "other"})}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        config_.Links = c.links;
        BridgeService& service = build();
        service.Start();
        const BridgeStatus status = service.Status();
        EXPECT_TRUE(status.Links.empty());
        EXPECT_EQ(status.LogFilePath, dir_ / "bridge.log");
        EXPECT_EQ(status.ConfigFilePath, (fs::current_path() / "bridge.json").string());
    }
}

TEST_F(ServiceTest, StatusReportsTheCurrentLogDestination) {
    BridgeService& service = build();
    AppConfiguration console;
    console.Log.DisableLoggingToFile = true;
    LoggerUpdate(&console);
    EXPECT_EQ(service.Status().LogFilePath, "console");
}

TEST_F(ServiceTest, StatusDuringStopWaitsForTheStop) {
    config_.Links = {linkOf("A", {Kylto, Jps}), linkOf("B", {Jps, Kylto})};
    BridgeService& service = build();
    BridgeStatus status;
    testing::runDuringHeldStop(
        connectors_, [&] { service.Stop(Error()); }, [&] { status = service.Status(); });
    ASSERT_EQ(status.Links.size(), 2u);
    for (const LinkStatus& link : status.Links) {
        for (const ConnectorStatus& connector : link.Connectors) EXPECT_FALSE(connector.Ready);
    }
}

TEST_F(ServiceTest, ConfigFilePathIsTheAbsoluteJsonFile) {
    const fs::path cwd = fs::current_path();
    struct Case {
        std::string name;
        std::string path;
    };
    const Case cases[] = {
        {"bridge", (cwd / "bridge.json").string()},
        {"conf/../bridge", (cwd / "bridge.json").string()},
        {"./conf/bridge", (cwd / "conf/bridge.json").string()},
        {"/etc/durovoviriv/bridge", "/etc/durovoviriv/bridge.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config_.FileName = c.name;
        EXPECT_EQ(build().ConfigFilePath, c.path);
    }
}

TEST_F(ServiceTest, ConfigFilePathIsThePlainNameWithoutAWorkingFolder) {
    const fs::path cwd = fs::current_path();
    {
        testing::TempFolder gone;
        fs::current_path(gone.path());
    }
    config_.FileName = "bridge";
    const std::string path = build().ConfigFilePath;
    fs::current_path(cwd);
    EXPECT_EQ(path, "bridge");
}

}  // namespace
}  // namespace bridge::core
