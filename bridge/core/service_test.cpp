/*
 * Tests for the bridge service, run against RecordingConnectors, which number connectors as they
 * are made across all links and journal each stop by that id. Each test builds its service through
 * build(), with the log going to a file in a temporary folder, then checks the log lines, the
 * status, or the order and spread of the stops. Start only returns once every connector has ended,
 * so tests with running links call Stop before Start, or run Start on another thread while they
 * stop.
 */
#include "bridge/core/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/core/config.h"
#include "bridge/core/connector_testing.h"
#include "bridge/core/logs.h"
#include "bridge/core/logs_testing.h"
#include "core/sync/thread.h"

namespace bridge::core {
namespace {

namespace fs = std::filesystem;
using testing::linkOf;
using testing::RecordingConnector;
using testing::RecordingConnectors;
using testing::TimeZoneGuard;

const std::string Jps(JpsConnectorType);
const std::string Kylto(KyltoConnectorType);

// A link that failed verification with `error`.
LinkConfig faultyLink(std::string name, const std::vector<std::string>& types, Error error) {
    // Error is set after linkOf, so NewBridgeService skips the link before NewRadioLink and the
    // link takes no connector ids.
    LinkConfig config = testing::linkOf(std::move(name), types);
    config.Error = std::move(error);
    return config;
}

// Whether `journal` holds exactly one stop of each connector of `links` (ids, each link's in
// configuration order), each link's in that order.
bool stoppedInOrder(const std::vector<std::string>& journal,
                    const std::vector<std::vector<int>>& links) {
    // Each link's ids are searched forward from the previous match, so each link's stops must keep
    // their order while links may interleave. The size check rules out extra entries, and a
    // missing one fails the search. For example, {"stop 2", "stop 0", "stop 3", "stop 1", "stop
    // 4"} passes for {{0, 1}, {2, 3, 4}}.
    std::size_t connectors = 0;
    for (const std::vector<int>& ids : links) {
        connectors += ids.size();
        auto from = journal.begin();
        for (int id : ids) {
            from = std::find(from, journal.end(), "stop " + std::to_string(id));
            if (from == journal.end()) return false;
        }
    }
    return journal.size() == connectors;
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

    // The service lives in service_, so the reference stays valid; calling build again drops the
    // earlier service and its links.
    BridgeService& build() {
        auto [service, err] = NewBridgeService(config_);
        EXPECT_FALSE(err);
        service_ = std::move(service);
        return *service_;
    }

    // Time stamps are masked as "<stamp>", so the expected lines below can be written out in full.
    std::string log() const { return testing::maskStamps(testing::readFile(dir_ / "bridge.log")); }

    // Members are destroyed in reverse order: service_ goes first, before the config_ it must not
    // outlive, the connectors it made and the folder holding the log.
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

    // A and D log nothing; B fails on its configuration error, and C fails in NewRadioLink, so
    // only A and D are listed.
    EXPECT_EQ(log(),
              "<stamp> [Bridge] Configuration error in link 'B'. Invalid connector type 'x'.\r\n"
              "<stamp> [Bridge] Link 'B' is not being run\r\n"
              "<stamp> [Bridge] Link 'C' is not being run: no connector of type 'other'\r\n");
    const BridgeStatus status = service.Status();
    EXPECT_EQ(namesOf(status), (std::vector<std::string>{"A", "D"}));
    ASSERT_EQ(status.Links.size(), 2u);
    // D's three connectors have ids 3, 4 and 5, after A's 0 and 1 and C's 2.
    EXPECT_EQ(status.Links[1].Connectors.size(), 3u);
    // C's connector was made and stopped again; the others run.
    EXPECT_EQ(connectors_.journal(), std::vector<std::string>{"stop 2"});
}

TEST_F(ServiceTest, StartWaitsUntilStopHasEndedEveryConnector) {
    config_.Links = {linkOf("A", {Kylto, Jps}), linkOf("B", {Jps, Kylto, Kylto})};
    BridgeService& service = build();
    // Every connector holds a count on Jobs, so Start is still blocked when it is polled.
    std::future<void> started = std::async(std::launch::async, [&] { service.Start(); });
    EXPECT_EQ(started.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    service.Stop(Error());
    // The links stop side by side, each its own connectors in order.
    const std::vector<std::string> stopped = connectors_.journal();
    // A made ids 0 and 1 and B made 2, 3 and 4.
    EXPECT_TRUE(stoppedInOrder(stopped, {{0, 1}, {2, 3, 4}})) << ::testing::PrintToString(stopped);
    // get rethrows anything that Start threw.
    started.get();

    // Stopping again changes nothing.
    service.Stop(Error());
    EXPECT_EQ(connectors_.journal(), stopped);
    // After the stops, no connector reports itself ready.
    for (const LinkStatus& link : service.Status().Links) {
        for (const ConnectorStatus& connector : link.Connectors) EXPECT_FALSE(connector.Ready);
    }
}

TEST_F(ServiceTest, WithoutRunnableLinksStartReturnsAtOnce) {
    struct Case {
        const char* what;
        std::vector<LinkConfig> links;
    };
    // In the second case B names an unknown type, so neither link runs, Jobs holds no count and
    // Start returns at once.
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
        // The log file set in SetUp is what the status reports.
        EXPECT_EQ(status.LogFilePath, dir_ / "bridge.log");
        EXPECT_EQ(status.ConfigFilePath, (fs::current_path() / "bridge.json").string());
    }
}

TEST_F(ServiceTest, StatusReportsTheCurrentLogDestination) {
    // LogFilePath is read when Status is called, not when the service is built, so the later
    // LoggerUpdate shows.
    BridgeService& service = build();
    AppConfiguration console;
    console.Log.DisableLoggingToFile = true;
    LoggerUpdate(&console);
    EXPECT_EQ(service.Status().LogFilePath, "console");
}

TEST_F(ServiceTest, StatusDuringStopIsAnsweredWithoutWaitingForIt) {
    // The last error's time is formatted in the local zone, so the zone is fixed to keep the
    // expected text stable.
    TimeZoneGuard zone("UTC");
    config_.Links = {linkOf("A", {Kylto, Jps})};
    BridgeService& service = build();
    RecordingConnector& kylto = *connectors_.madeConnectors().at(0);
    RecordingConnector& jps = *connectors_.madeConnectors().at(1);
    kylto.setUptime(42);
    kylto.setSending(true);
    jps.setReceiving(true);
    const auto when =
        std::chrono::sys_days(std::chrono::year(2006) / 1 / 2) + std::chrono::hours(15);
    jps.setLastError({RemoteClientOffline, Error("no answer"), when});

    // The first connector's stop is held until the status has been answered.
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false, answered = false, answeredInTime = false;
    // Connector 0 is the first stopped in A, so the whole stop waits here, for up to 10 s, until
    // Status has returned.
    connectors_.onStopping = [&](RecordingConnector& c) {
        if (c.id() != 0) return;
        std::unique_lock lock(mutex);
        held = true;
        changed.notify_all();
        answeredInTime = changed.wait_for(lock, std::chrono::seconds(10), [&] { return answered; });
    };
    std::jthread stopper([&] { service.Stop(Error()); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return held; }));
    }
    const BridgeStatus status = service.Status();
    {
        std::lock_guard lock(mutex);
        answered = true;
        changed.notify_all();
    }
    stopper.join();
    connectors_.onStopping = nullptr;

    // If Status had waited for the stop, the hold would have timed out and answeredInTime would be
    // false.
    EXPECT_TRUE(answeredInTime);
    ASSERT_EQ(status.Links.size(), 1u);
    // As they were when the stop began, none of them ready; the last error kept.
    const std::vector<ConnectorStatus> expected = {
        {Kylto, false, 0, false, false, {}},
        {Jps, false, 0, false, false, {2004, "no answer", "Monday, 02-Jan-06 15:00:00 UTC"}},
    };
    EXPECT_EQ(status.Links[0].Connectors, expected);
    // Once the stop has ended, the status is unchanged.
    EXPECT_EQ(service.Status().Links[0].Connectors, expected);
}

TEST_F(ServiceTest, StopStopsLinksSideBySideOnABoundedNumberOfThreads) {
    struct Case {
        std::size_t links, stoppers;
    };
    // together = min(links, stoppers): 1 for {1, 4}, 6 for {6, 8}, 4 for {10, 4} and 1 for {5, 1}.
    const Case cases[] = {{1, 4}, {6, 8}, {10, 4}, {5, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.links << " links, " << c.stoppers << " stoppers");
        // Each case uses a recorder of its own, so the ids in `ids` start again from 0.
        RecordingConnectors connectors;
        config_.Links.clear();
        std::vector<std::vector<int>> ids;
        for (std::size_t i = 0; i < c.links; ++i) {
            config_.Links.push_back(linkOf("Link " + std::to_string(i), {Jps, Kylto}));
            ids.push_back({int(2 * i), int(2 * i + 1)});
        }
        auto [service, err] = NewBridgeService(config_, c.stoppers);
        ASSERT_FALSE(err);

        // Each link's first connector waits in its stop until as many stops have begun as may
        // run at once; the most seen inside at the same time is noted.
        const std::size_t together = std::min(c.links, c.stoppers);
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t begun = 0, inside = 0, most = 0;
        bool gaveUp = false;
        // Each link's first connector has an even id. It waits until `together` stops have begun,
        // which only happens when that many threads stop at once, so most must equal together.
        // After one timeout gaveUp skips the later waits, so a failing case does not wait 10 s per
        // link.
        connectors.onStopping = [&](RecordingConnector& connector) {
            if (connector.id() % 2 != 0) return;
            std::unique_lock lock(mutex);
            ++begun, ++inside;
            most = std::max(most, inside);
            changed.notify_all();
            if (!gaveUp && !changed.wait_for(lock, std::chrono::seconds(10),
                                             [&] { return begun >= together; })) {
                gaveUp = true;
            }
            --inside;
        };
        service->Stop(Error());
        connectors.onStopping = nullptr;

        EXPECT_FALSE(gaveUp);
        EXPECT_EQ(most, together);
        const std::vector<std::string> journal = connectors.journal();
        EXPECT_TRUE(stoppedInOrder(journal, ids)) << ::testing::PrintToString(journal);
        service->Start();  // every connection thread has ended
        // The service is dropped while this case's recorder still exists.
        service.reset();
    }
}

TEST_F(ServiceTest, StopWithoutThreadsToSpareStopsEveryLinkOnItsOwnThread) {
    config_.Links = {linkOf("A", {Kylto, Jps}), linkOf("B", {Jps, Kylto}), linkOf("C", {Jps})};
    BridgeService& service = build();
    {
        ::core::sync::FailThreadStart fail(1);
        service.Stop(Error());
    }
    const std::vector<std::string> journal = connectors_.journal();
    EXPECT_TRUE(stoppedInOrder(journal, {{0, 1}, {2, 3}, {4}}))
        << ::testing::PrintToString(journal);
    service.Start();
}

TEST_F(ServiceTest, ConfigFilePathIsTheAbsoluteJsonFile) {
    const fs::path cwd = fs::current_path();
    struct Case {
        std::string name;
        std::string path;
    };
    // lexically_normal folds "conf/../bridge" to the working folder's bridge.json; an absolute
    // name keeps its folder, and ".json" is always appended.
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
        // The folder is removed when this scope ends, leaving the process in a working folder that
        // no longer exists.
        testing::TempFolder gone;
        fs::current_path(gone.path());
    }
    config_.FileName = "bridge";
    // The absolute path cannot be made there, so configFilePath returns the name as given, without
    // ".json".
    const std::string path = build().ConfigFilePath;
    // The working folder is restored before the check, so a failure does not leave later tests in
    // the removed folder.
    fs::current_path(cwd);
    EXPECT_EQ(path, "bridge");
}

}  // namespace
}  // namespace bridge::core
