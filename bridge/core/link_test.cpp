/*
 * Tests link building, forwarding, stopping and status against recording connectors, whose journal
 * lists "write j" and "stop i" entries in the order they happened. Each fixture test makes a
 * bridge service from an empty configuration. It keeps the link's config alive in the fixture
 * because a connector refers to its own entry in that config. The tests cover the reader lists,
 * the force flag, error and in-place-change propagation, status and its time layout, repeated
 * stops, a status taken during a stop, reads made while the link is still building, and giving up
 * on an unknown type.
 */
#include "bridge/core/link.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <latch>
#include <optional>
#include <string>
#include <vector>

#include "bridge/core/config.h"
#include "bridge/core/connector_testing.h"
#include "bridge/core/logs_testing.h"
#include "bridge/core/pcm_packet.h"
#include "bridge/core/service.h"

namespace bridge::core {

// Lets gtest print a ConnectorStatus field by field when an expectation on status lists fails.
void PrintTo(const ConnectorStatus& s, std::ostream* os) {
    *os << "{" << s.Type << " ready=" << s.Ready << " uptime=" << s.Uptime
        << " receiving=" << s.Receiving << " sending=" << s.Sending << " code=" << s.LastError.Code
        << " description='" << s.LastError.Description << "' time='" << s.LastError.Time << "'}";
}

namespace {

using namespace std::chrono_literals;
using testing::linkOf;
using testing::RecordingConnector;
using testing::RecordingConnectors;
using testing::TimeZoneGuard;
using testing::WrittenPacket;

const std::string Jps(JpsConnectorType);
const std::string Kylto(KyltoConnectorType);

// The UTC time of a date and a time of day.
std::chrono::system_clock::time_point utc(std::chrono::year_month_day date,
                                          std::chrono::seconds time) {
    // sys_days counts whole days since the epoch in UTC; adding the seconds gives the time of day.
    return std::chrono::sys_days(date) + time;
}

class LinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        AppConfiguration empty;
        service_ = NewBridgeService(empty).first;
    }

    // Builds the link "Link #0" of connectors of `types`; expects it to be built.
    RadioLink& build(const std::vector<std::string>& types, std::string priority = "") {
        // Kept in the fixture because each connector refers to its entry in config_.Connectors.
        config_ = linkOf("Link #0", types, std::move(priority));
        auto [link, err] = NewRadioLink(*service_, config_);
        EXPECT_FALSE(err) << err.Text();
        link_ = std::move(link);
        return *link_;
    }

    // at() throws on an index past the connectors made, instead of reading out of range.
    RecordingConnector& connector(std::size_t i) { return *connectors_.madeConnectors().at(i); }

    RecordingConnectors connectors_;
    std::unique_ptr<BridgeService> service_;
    LinkConfig config_;
    // link_ is declared last, so it is destroyed first, before the config, the service and the
    // recorders its connectors use.
    std::unique_ptr<RadioLink> link_;
};

TEST_F(LinkTest, EachReaderListsEveryOtherConnectorInOrder) {
    struct Case {
        std::vector<std::string> types;
        std::vector<std::vector<int>> lists;  // per reader, the connectors it lists
    };
    // Each list gives, per reader, the indices it forwards to. With three connectors, reader 1
    // lists 0 and then 2.
    const Case cases[] = {
        {{Kylto, Jps}, {{1}, {0}}},
        {{Kylto, Jps, Kylto}, {{1, 2}, {0, 2}, {0, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.types.size());
        RecordingConnectors connectors;
        LinkConfig config = linkOf("Link #1", c.types);
        auto [link, err] = NewRadioLink(*service_, config);
        ASSERT_TRUE(link);
        ASSERT_FALSE(err);
        EXPECT_EQ(link->name(), "Link #1");

        const std::vector<RecordingConnector*> made = connectors.madeConnectors();
        ASSERT_EQ(made.size(), c.types.size());
        for (std::size_t i = 0; i < made.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(made[i]->GetType(), c.types[i]);
            EXPECT_EQ(&made[i]->config(), &config.Connectors[i]);
            EXPECT_EQ(config.Connectors[i].Name, "Link #1");
            PacketReader& reader = made[i]->reader();
            EXPECT_EQ(reader.client(), made[i]);
            std::vector<RadioClient*> expected;
            for (int j : c.lists[i]) expected.push_back(made[j]);
            EXPECT_EQ(reader.LinkedClients(), expected);
        }

        // A packet read by a connector reaches the others in that order; a null packet too.
        for (std::size_t i = 0; i < made.size(); ++i) {
            PcmPacket packet({1, 2}, 1, 8000);
            // Each sender forwards a packet and then a null end marker, so each target appears
            // twice per sender.
            EXPECT_FALSE(made[i]->reader().Read(&packet));
            EXPECT_FALSE(made[i]->reader().Read(nullptr));
        }
        std::vector<std::string> expected;
        // For two connectors the expected journal is "write 1", "write 1", "write 0", "write 0".
        for (const std::vector<int>& list : c.lists) {
            for (int round = 0; round < 2; ++round) {
                for (int j : list) expected.push_back("write " + std::to_string(j));
            }
        }
        EXPECT_EQ(connectors.journal(), expected);
        // Connector 0's last write came from reader 1's null Read, so it is marked as an end.
        EXPECT_TRUE(made[0]->written().back().end);
    }
}

TEST_F(LinkTest, ForceFlagIsSetForConnectorsOfThePriorityType) {
    struct Case {
        const char* what;
        std::vector<std::string> types;
        std::string priority;
        std::vector<bool> primary;
    };
    const Case cases[] = {
        {"JPS priority", {Kylto, Jps}, Jps, {false, true}},
        {"Channel API priority", {Kylto, Jps}, Kylto, {true, false}},
        {"no priority", {Kylto, Jps}, "", {false, false}},
        {"priority matches exactly", {Kylto, Jps}, "JPS-ROIP", {false, false}},
        {"two of the priority type", {Jps, Kylto, Jps}, Jps, {true, false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingConnectors connectors;
        LinkConfig config = linkOf("Link", c.types, c.priority);
        auto link = NewRadioLink(*service_, config).first;
        ASSERT_TRUE(link);
        const std::vector<RecordingConnector*> made = connectors.madeConnectors();
        for (std::size_t i = 0; i < made.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(made[i]->reader().isPrimary(), c.primary[i]);
            ASSERT_FALSE(made[i]->reader().Read(nullptr));
            // The next connector received the packet with the sender's flag.
            RecordingConnector& target = *made[(i + 1) % made.size()];
            EXPECT_EQ(target.written().back().force, c.primary[i]);
        }
    }
}

TEST_F(LinkTest, FirstErrorEndsTheForwardingOfThePacket) {
    build({Kylto, Jps, Kylto});
    // Connector 1 fails, so a packet from 0 stops there and connector 2 never sees it. The
    // returned error is the target's own, with its inner error still reachable.
    connector(1).setWriteResult(Error::Wrap("send failed", Error("no route")));

    PcmPacket packet({1, 2, 3}, 1, 8000);
    Error err = connector(0).reader().Read(&packet);
    EXPECT_EQ(err.Text(), "send failed: no route");
    EXPECT_EQ(err.Inner().Text(), "no route");
    EXPECT_EQ(connector(1).written().size(), 1u);
    EXPECT_TRUE(connector(2).written().empty());

    // Another sender reaches the connectors before the failing one.
    EXPECT_TRUE(connector(2).reader().Read(nullptr));
    EXPECT_EQ(connector(0).written().size(), 1u);
}

TEST_F(LinkTest, LaterTargetsSeeThePacketAsAnEarlierTargetChangedIt) {
    build({Kylto, Jps, Kylto});
    connector(1).setConvertsTo8kMono(true);

    // Four 16 kHz stereo frames become two 8 kHz mono samples.
    PcmPacket packet({100, 300, 200, 400, 1000, 3000, 2000, 4000}, 2, 16000);
    ASSERT_FALSE(connector(0).reader().Read(&packet));

    const WrittenPacket original{
        false, 16000, 2, {100, 300, 200, 400, 1000, 3000, 2000, 4000}, false};
    const WrittenPacket converted{false, 8000, 1, {250, 2500}, false};
    // Connector 1 recorded the packet before converting it. Connector 2 and the caller see the
    // converted one.
    EXPECT_EQ(connector(1).written(), std::vector<WrittenPacket>{original});
    EXPECT_EQ(connector(2).written(), std::vector<WrittenPacket>{converted});
    EXPECT_EQ(packet.GetSampleRate(), 8000);
}

TEST_F(LinkTest, StatusListsConnectorsInOrderWithTheirLastErrors) {
    // UTC makes the expected time text fixed and its zone "UTC".
    TimeZoneGuard zone("UTC");
    RadioLink& link = build({Jps, Kylto, Jps});
    connector(0).setUptime(42);
    connector(0).setReceiving(true);
    connector(0).setLastError(
        {RemoteClientOffline, Error("no answer"), utc(2006y / 1 / 2, 15h + 4min + 5s)});
    connector(1).setReady(false);
    connector(1).setSending(true);
    connector(1).setLastError({NotConnected, Error(), utc(2006y / 1 / 2, 15h + 4min + 5s)});

    const LinkStatus status = link.Status();
    EXPECT_EQ(status.Name, "Link #0");
    // Connector 1's error carries no Err, so only its code shows. Connector 2 was left alone and
    // keeps the recorder's defaults.
    const std::vector<ConnectorStatus> expected = {
        {Jps, true, 42, true, false, {2004, "no answer", "Monday, 02-Jan-06 15:04:05 UTC"}},
        {Kylto, false, 0, false, true, {3001, "", ""}},
        {Jps, true, 0, false, false, {0, "", ""}},
    };
    EXPECT_EQ(status.Connectors, expected);
}

TEST(StatusTimeTest, FormatsTheLocalTime) {
    struct Case {
        const char* zone;
        std::chrono::system_clock::time_point time;
        const char* text;
    };
    const Case cases[] = {
        {"UTC", utc(2006y / 1 / 2, 15h + 4min + 5s), "Monday, 02-Jan-06 15:04:05 UTC"},
        {"UTC", utc(2009y / 11 / 10, 23h), "Tuesday, 10-Nov-09 23:00:00 UTC"},
        // POSIX zone strings need no zone database; "ABC+5" is five hours behind UTC.
        {"ABC+5", utc(2024y / 3 / 1, 3h + 4min + 5s), "Thursday, 29-Feb-24 22:04:05 ABC"},
        {"XYZ-10", utc(2023y / 12 / 31, 20h + 59min + 59s), "Monday, 01-Jan-24 06:59:59 XYZ"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TimeZoneGuard zone(c.zone);
        EXPECT_EQ(formatStatusTime(c.time), c.text);
    }
}

TEST_F(LinkTest, StopStopsTheConnectorsInOrderOnce) {
    RadioLink& link = build({Kylto, Jps, Kylto});
    link.Stop(Error());
    const std::vector<std::string> stopped = {"stop 0", "stop 1", "stop 2"};
    EXPECT_EQ(connectors_.journal(), stopped);
    // Every connection thread has ended and given back its count.
    service_->Start();

    // A second Stop adds nothing to the journal, and Read on a stopped link's connector fails.
    link.Stop(Error());
    EXPECT_EQ(connectors_.journal(), stopped);
    PcmPacket packet({1}, 1, 8000);
    EXPECT_TRUE(connector(0).reader().Read(&packet));
}

TEST_F(LinkTest, StatusDuringStopShowsTheConnectorsNotReady) {
    RadioLink& link = build({Kylto, Jps});
    LinkStatus status;
    // Status is taken while the stop is under way, so the answer must come from the snapshot and
    // not from asking the connectors.
    testing::runDuringHeldStop(
        connectors_, [&] { link.Stop(Error()); }, [&] { status = link.Status(); });
    ASSERT_EQ(status.Connectors.size(), 2u);
    EXPECT_FALSE(status.Connectors[0].Ready);
    EXPECT_FALSE(status.Connectors[1].Ready);
}

TEST_F(LinkTest, ReadDuringBuildingWaitsUntilEveryListIsFilled) {
    std::latch reading(1);
    std::latch readDone(1);
    Error result = Error("not read");
    PcmPacket packet({7, 7}, 1, 8000);
    // Connector 0 reads as soon as it runs; connector 1 is made only once that read began.
    connectors_.onRunning = [&](RecordingConnector& c) {
        if (c.id() != 0) return;
        reading.count_down();
        result = c.reader().Read(&packet);
        readDone.count_down();
    };
    connectors_.onMade = [&](RecordingConnector& c) {
        if (c.id() == 0) reading.wait();
    };
    build({Kylto, Jps, Kylto});
    readDone.wait();
    EXPECT_FALSE(result) << result.Text();
    // Once released, the read reached both connectors made after it started.
    EXPECT_EQ(connector(1).written().size(), 1u);
    EXPECT_EQ(connector(2).written().size(), 1u);
}

TEST_F(LinkTest, UnregisteredTypeGivesUpTheLinkAndReleasesWaitingReaders) {
    Error result;
    connectors_.onRunning = [&](RecordingConnector& c) {
        PcmPacket packet({1}, 1, 8000);
        if (c.id() == 0) result = c.reader().Read(&packet);
    };
    // "other" sits third, so connectors 0 and 1 are made and then stopped, and the last Jps is
    // never made.
    config_ = linkOf("Link #0", {Jps, Kylto, "other", Jps});
    auto [link, err] = NewRadioLink(*service_, config_);
    EXPECT_EQ(link, nullptr);
    EXPECT_EQ(err.Text(), "no connector of type 'other'");
    // The waiting read was let go (it ended before its connector's thread could stop).
    EXPECT_EQ(result.Text(), "the link is not running");
    EXPECT_EQ(connectors_.journal(), (std::vector<std::string>{"stop 0", "stop 1"}));
    service_->Start();
}

}  // namespace
}  // namespace bridge::core
