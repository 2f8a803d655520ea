#include "bridge/kylto/resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <thread>

#include "bridge/kylto/dns_stub_testing.h"

namespace bridge::kylto {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::Contains;
using testing::DnsStub;
using ::testing::HasSubstr;

// A limit on waits for an answer the stub gives at once; never reached when the code works.
constexpr auto kAnswerLimit = 10s;

struct Outcome {
    Error err;
    NameLookup::Endpoints endpoints;
};

// Lookups on an executor thread of their own, as a connection runs them, against a name
// server that knows "answer.test", refuses "missing.test" and never answers anything else.
// The names asked for are fully qualified ("answer.test."): the machine's search domains are
// never appended, and a query of "answer.test.<domain>", which the stub does not answer, cannot
// eat the lookup's time, whatever the machine's resolv.conf says (ndots:5 in many containers).
class NameLookupTest : public ::testing::Test {
  protected:
    ~NameLookupTest() override {
        onLoop([this] { lookups_.clear(); });
        guard_.reset();
        thread_.join();
    }

    // Runs `f` on the executor thread and waits until it has run.
    template <typename F>
    void onLoop(F f) {
        std::promise<void> done;
        asio::post(ioc_, [&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }

    // Slots that outlive every lookup of the test.
    LookupSlots& newSlots(std::size_t max) {
        return *slots_.emplace_back(std::make_unique<LookupSlots>(max));
    }

    NameLookup& newLookup(LookupSlots& slots, ResolverSettings settings) {
        lookups_.push_back(std::make_unique<NameLookup>(ioc_.get_executor(), settings, slots));
        return *lookups_.back();
    }
    NameLookup& newLookup(LookupSlots& slots) { return newLookup(slots, {stub.Address()}); }
    void destroyLookup(NameLookup& lookup) {
        onLoop([&] {
            std::erase_if(lookups_, [&](const auto& owned) { return owned.get() == &lookup; });
        });
    }

    // Starts `lookup` of `host` at port 8080; the future holds what its handler got.
    std::future<Outcome> start(NameLookup& lookup, const std::string& host) {
        auto promise = std::make_shared<std::promise<Outcome>>();
        auto future = promise->get_future();
        onLoop([&] {
            lookup.Start(host, "8080", [promise](Error err, NameLookup::Endpoints endpoints) {
                promise->set_value({std::move(err), std::move(endpoints)});
            });
        });
        return future;
    }

    static Outcome answer(std::future<Outcome>& future) {
        if (future.wait_for(kAnswerLimit) != std::future_status::ready) {
            ADD_FAILURE() << "no answer";
            return {Error("no answer"), {}};
        }
        return future.get();
    }

    // Starts a lookup the stub never answers, and waits until the stub has its query.
    std::future<Outcome> hang(NameLookup& lookup, const std::string& host) {
        const int before = stub.Queries(host);
        auto future = start(lookup, host);
        EXPECT_TRUE(stub.WaitQueries(host, before + 1, kAnswerLimit)) << host << " was not asked";
        return future;
    }

    DnsStub stub{[] {
        DnsStub::Options options;
        options.addresses = {{"answer.test", "127.0.0.2"}};
        options.unknown = {"missing.test"};
        return options;
    }()};
    LookupSlots slots{MaxLookupsInFlight};

  private:
    asio::io_context ioc_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(ioc_);
    std::vector<std::unique_ptr<LookupSlots>> slots_;
    std::vector<std::unique_ptr<NameLookup>> lookups_;  // touched on the executor thread only
    std::jthread thread_{[this] { ioc_.run(); }};
};

struct FoundCase {
    const char* name;
    std::string host;
    std::string address;  // among the results, with port 8080
    bool asksNameServer;
};

TEST_F(NameLookupTest, FindsAddressesInTheHostsFileAndAtTheNameServers) {
    const FoundCase cases[] = {
        {"ipv4Address", "127.0.0.1", "127.0.0.1", false},
        {"ipv6Address", "::1", "::1", false},
        {"hostsFile", "localhost", "127.0.0.1", false},
        {"nameServer", "answer.test.", "127.0.0.2", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto future = start(newLookup(slots), c.host);
        auto [err, endpoints] = answer(future);
        ASSERT_FALSE(err) << err.Text();
        const asio::ip::tcp::endpoint expected(asio::ip::make_address(c.address), 8080);
        EXPECT_THAT(endpoints, Contains(expected));
        EXPECT_EQ(stub.Queries(c.host) > 0, c.asksNameServer);
    }
    EXPECT_EQ(slots.InUse(), 0u);
}

struct FailureCase {
    const char* name;
    std::string host;
    std::string nameServers;  // empty: the stub
    std::string text;
};

TEST_F(NameLookupTest, FailuresSayWhatFailed) {
    const FailureCase cases[] = {
        {"unknownName", "missing.test.", "", "Domain name not found"},
        {"badNameServers", "answer.test.", "not-an-address",
         "invalid name servers \"not-an-address\": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResolverSettings settings{c.nameServers.empty() ? stub.Address() : c.nameServers};
        auto future = start(newLookup(slots, settings), c.host);
        auto [err, endpoints] = answer(future);
        EXPECT_THAT(err.Text(), HasSubstr(c.text));
        EXPECT_TRUE(endpoints.empty());
    }
    EXPECT_EQ(slots.InUse(), 0u);
}

// An address waits for no lookup and takes no slot: it is found while the only slot is held
// by a lookup that never ends.
TEST_F(NameLookupTest, AnAddressIsFoundWhileEveryLookupHangs) {
    LookupSlots& one = newSlots(1);
    auto hanging = hang(newLookup(one), "hang.test.");
    for (const char* host : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(host);
        auto future = start(newLookup(one), host);
        auto [err, endpoints] = answer(future);
        ASSERT_FALSE(err) << err.Text();
        EXPECT_EQ(endpoints.size(), 1u);
    }
    EXPECT_EQ(hanging.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(one.InUse(), 1u);
}

// Cancelled or destroyed, a lookup in flight ends at once: its handler is let go uncalled,
// and its slot is free for the next lookup.
TEST_F(NameLookupTest, AnAbandonedLookupGivesBackItsSlotAndNeverAnswers) {
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroyed" : "cancelled");
        LookupSlots& one = newSlots(1);
        NameLookup& abandoned = newLookup(one);
        auto hanging = hang(abandoned, "hang.test.");
        if (destroy) {
            destroyLookup(abandoned);
        } else {
            onLoop([&] { abandoned.Cancel(); });
        }
        EXPECT_EQ(one.InUse(), 0u);

        // The handler was let go without a call.
        ASSERT_EQ(hanging.wait_for(0s), std::future_status::ready);
        EXPECT_THROW(hanging.get(), std::future_error);

        auto next = start(newLookup(one), "answer.test.");
        auto [err, endpoints] = answer(next);
        EXPECT_FALSE(err) << err.Text();
    }
}

// A first name server that never answers costs only its share of the opening's 2 s: the next
// one is asked, and answers, before the opening gives its lookup up.
TEST_F(NameLookupTest, ADeadFirstNameServerLeavesTimeForTheNext) {
    DnsStub dead;  // reads every query and answers none
    ResolverSettings settings{dead.Address() + "," + stub.Address()};
    ASSERT_EQ(settings.budget, 2000ms);
    auto future = start(newLookup(slots, settings), "answer.test.");
    // The opening's deadline: c-ares keeps its own time, which no test clock can replace.
    ASSERT_EQ(future.wait_for(settings.budget), std::future_status::ready)
        << "no answer within the opening's deadline";
    auto [err, endpoints] = future.get();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_THAT(endpoints,
                Contains(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.2"), 8080)));
    EXPECT_GT(dead.Queries("answer.test"), 0) << "the dead server was not asked first";
}

// The edges of the servers' shares of the budget. The share itself is tried against name
// servers by ADeadFirstNameServerLeavesTimeForTheNext.
TEST(NameServerTimeoutTest, TheServersShareTheBudget) {
    // c-ares always has a server (its default one when none is set): none counts as one.
    EXPECT_EQ(NameServerTimeout(2000ms, 0), NameServerTimeout(2000ms, 1));
    // A share never falls to 0 ms, which c-ares would take for its own default of 5 s.
    EXPECT_EQ(NameServerTimeout(2000ms, 10'000), 1ms);
    EXPECT_EQ(NameServerTimeout(0ms, 1), 1ms);
    // The first round, with the second twice as long, reaches past the budget: the owner's
    // deadline ends a lookup that no server answers, never c-ares's own time-out.
    EXPECT_LE(NameServerTimeout(2000ms, 3) * 3, 2000ms);
    EXPECT_GT(NameServerTimeout(2000ms, 3) * 3 * (1 + 2), 2000ms);
}

TEST_F(NameLookupTest, LookupsBeyondTheBoundFailAtOnce) {
    LookupSlots& two = newSlots(2);
    auto first = hang(newLookup(two), "hang.test.");
    NameLookup& second = newLookup(two);
    auto secondHanging = hang(second, "hang2.test.");

    auto refused = start(newLookup(two), "answer.test.");
    auto [err, endpoints] = answer(refused);
    EXPECT_EQ(err.Text(), "2 name lookups are in flight already");
    EXPECT_EQ(stub.Queries("answer.test"), 0);

    // A slot given back is taken by the next lookup.
    onLoop([&] { second.Cancel(); });
    auto next = start(newLookup(two), "answer.test.");
    auto [nextErr, nextEndpoints] = answer(next);
    EXPECT_FALSE(nextErr) << nextErr.Text();
    EXPECT_EQ(two.InUse(), 1u);
}

}  // namespace
}  // namespace bridge::kylto
