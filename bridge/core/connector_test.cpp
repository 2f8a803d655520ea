/*
 * Tests the connector registry through ConnectorInit and NewConnector. A later registration
 * replaces an earlier one, each accepted name keeps its own constructor, other names are dropped
 * and a null constructor yields nothing. The fixture passes the same config and reader to every
 * make, so a test can check that a constructor got exactly those references. TearDown clears both
 * names because the static registry outlives each test.
 */
#include "bridge/core/connector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/core/config.h"
#include "bridge/core/link.h"
#include "bridge/core/service.h"

namespace bridge::core {
namespace {

// Its type is the name of the constructor that made it, which is how the tests tell constructors
// apart; every status call gives defaults.
class StubClient : public RadioClient {
  public:
    explicit StubClient(std::string madeBy) : madeBy(std::move(madeBy)) {}

    LastError GetLastError() override { return {}; }
    std::string GetType() override { return madeBy; }
    std::int64_t GetUptimeSec() override { return 0; }
    bool IsFullDuplex() override { return false; }
    bool IsReady() override { return false; }
    bool IsReceiving() override { return false; }
    bool IsSending() override { return false; }
    void Stop(Error) override {}
    Error WritePacket(PcmPacket*, bool) override { return Error(); }

    const std::string madeBy;
};

// The arguments a constructor was called with.
struct Call {
    std::string constructor;
    BridgeService* service;
    ConnectorConfig* config;
    PacketReader* reader;
};

class ConnectorRegistryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        AppConfiguration empty;
        service_ = NewBridgeService(empty).first;
    }
    // No test leaves a constructor behind that refers to its fixture.
    void TearDown() override {
        // Without this, lambdas that capture this fixture would stay in the static map and dangle
        // in later tests.
        ConnectorInit(JpsConnectorType, nullptr);
        ConnectorInit(KyltoConnectorType, nullptr);
    }

    // A constructor that notes its calls under `name`.
    ConnectorConstructor constructor(std::string name) {
        return [this, name](BridgeService& service, ConnectorConfig& config,
                            PacketReader& reader) -> std::unique_ptr<RadioClient> {
            // Stores the argument addresses so they can be compared with the fixture's own
            // members.
            calls_.push_back({name, &service, &config, &reader});
            return std::make_unique<StubClient>(name);
        };
    }

    std::unique_ptr<RadioClient> make(std::string_view type) {
        return NewConnector(type, *service_, config_, reader_);
    }

    std::unique_ptr<BridgeService> service_;
    ConnectorConfig config_;
    PacketReader reader_;
    std::vector<Call> calls_;
};

TEST_F(ConnectorRegistryTest, SecondRegistrationReplacesTheFirst) {
    for (std::string_view type : {JpsConnectorType, KyltoConnectorType}) {
        SCOPED_TRACE(type);
        // Cleared for each type so that the single expected call covers only this iteration.
        calls_.clear();
        ConnectorInit(type, constructor("first"));
        ConnectorInit(type, constructor("second"));

        std::unique_ptr<RadioClient> client = make(type);
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(client->GetType(), "second");
        ASSERT_EQ(calls_.size(), 1u);
        EXPECT_EQ(calls_[0].constructor, "second");
        EXPECT_EQ(calls_[0].service, service_.get());
        EXPECT_EQ(calls_[0].config, &config_);
        EXPECT_EQ(calls_[0].reader, &reader_);
    }
}

TEST_F(ConnectorRegistryTest, EachTypeNameHasItsOwnConstructor) {
    ConnectorInit(JpsConnectorType, constructor("jps"));
    ConnectorInit(KyltoConnectorType, constructor("kylto"));
    EXPECT_EQ(make(KyltoConnectorType)->GetType(), "kylto");
    EXPECT_EQ(make(JpsConnectorType)->GetType(), "jps");
}

TEST_F(ConnectorRegistryTest, OtherNamesAreIgnoredAndMakeNoConnector) {
    ConnectorInit(JpsConnectorType, constructor("jps"));
    // Wrong case, a trailing space, a bare prefix and the empty name all fail ConnectorInit's
    // exact comparison.
    for (const char* name : {"other", "JPS-ROIP", "jps-roip ", "kylto", ""}) {
        SCOPED_TRACE(name);
        ConnectorInit(name, constructor("other"));
        EXPECT_EQ(make(name), nullptr);
    }
    // No constructor ran for the ignored names, and make(name) found no entry for any of them.
    EXPECT_TRUE(calls_.empty());
    // The accepted name kept its own constructor.
    EXPECT_EQ(make(JpsConnectorType)->GetType(), "jps");
}

TEST_F(ConnectorRegistryTest, TypeWithoutConstructorMakesNoConnector) {
    ConnectorInit(KyltoConnectorType, nullptr);
    EXPECT_EQ(make(KyltoConnectorType), nullptr);
}

}  // namespace
}  // namespace bridge::core
