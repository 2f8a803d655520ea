// Many threads at once on shared channels, timers, tickers and reply slots: values go from one
// sender to one receiver exactly once, whatever the order in which selects list their cases, a
// close at any moment loses nothing, and nothing waits for ever.
//
// Every test runs its threads under EndsWithin: a wait that never ends (a lost wake-up, two selects
// that lock each other out) fails the test after a generous limit instead of hanging the program.
#include "core/sync/select.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <numeric>
#include <optional>
#include <ostream>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

namespace core::sync {
namespace {

using namespace std::chrono_literals;

// Generous: every test here ends in a few seconds even under ThreadSanitizer.
constexpr auto kHangLimit = 60s;

// A short pause that keeps the CPU: a yield or a sleep on a loaded machine can take milliseconds,
// which over hundreds of rounds would make the test slow rather than racy.
void SpinFor(std::chrono::microseconds pause) {
    const auto until = std::chrono::steady_clock::now() + pause;
    while (std::chrono::steady_clock::now() < until) {
    }
}

// Runs `body` on a thread of its own and waits at most kHangLimit for it. A body that does not end
// is stuck in a wait that will never end; the program cannot go on beside its threads, so it stops
// with a message naming the test.
void EndsWithin(const std::function<void()>& body) {
    std::packaged_task<void()> task(body);
    std::future<void> ended = task.get_future();
    std::thread runner(std::move(task));
    if (ended.wait_for(kHangLimit) != std::future_status::ready) {
        const auto* test = testing::UnitTest::GetInstance()->current_test_info();
        std::fprintf(stderr, "%s.%s: still waiting after %lld s; a wait never ended\n",
                     test->test_suite_name(), test->name(),
                     static_cast<long long>(kHangLimit.count()));
        std::fflush(stderr);
        std::abort();
    }
    runner.join();
    ended.get();
}

// A value that says who sent it, its number among that sender's values, and the channel it was
// sent on.
struct Item {
    int source;
    int seq;
    int channel;
};

bool operator<(const Item& a, const Item& b) {
    return std::tie(a.source, a.seq, a.channel) < std::tie(b.source, b.seq, b.channel);
}
bool operator==(const Item& a, const Item& b) {
    return std::tie(a.source, a.seq, a.channel) == std::tie(b.source, b.seq, b.channel);
}
std::ostream& operator<<(std::ostream& os, const Item& item) {
    return os << "{source " << item.source << ", seq " << item.seq << ", channel " << item.channel
              << "}";
}

// What each thread had delivered (its sends that reported a receiver) and what it received. Each
// thread writes only its own slot; the test compares once every thread has ended.
class Ledger {
  public:
    explicit Ledger(int threads) : delivered_(threads), received_(threads) {}

    std::vector<Item>& Delivered(int thread) { return delivered_[thread]; }
    std::vector<Item>& Received(int thread) { return received_[thread]; }

    // Every delivered value was received once, and nothing else was received.
    void ExpectExactlyOnce() const {
        std::vector<Item> sent = Flatten(delivered_), got = Flatten(received_);
        auto twice = std::adjacent_find(got.begin(), got.end());
        if (twice != got.end()) ADD_FAILURE() << "received twice: " << *twice;
        auto [s, g] = std::mismatch(sent.begin(), sent.end(), got.begin(), got.end());
        if (s != sent.end() || g != got.end()) {
            ADD_FAILURE() << sent.size() << " delivered, " << got.size() << " received; first "
                          << (s != sent.end() && (g == got.end() || *s < *g)
                                  ? "delivered but not received: "
                                  : "received but not delivered: ")
                          << (s != sent.end() && (g == got.end() || *s < *g) ? *s : *g);
        }
    }

  private:
    static std::vector<Item> Flatten(const std::vector<std::vector<Item>>& slots) {
        std::vector<Item> all;
        for (const auto& slot : slots) all.insert(all.end(), slot.begin(), slot.end());
        std::sort(all.begin(), all.end());
        return all;
    }

    std::vector<std::vector<Item>> delivered_;
    std::vector<std::vector<Item>> received_;
};

// After a close every operation on the channel returns at once, refused.
void ExpectClosedForGood(Channel<Item>& ch) {
    EXPECT_FALSE(ch.Send(Item{-1, 0, -1}));
    EXPECT_EQ(ch.Receive(), std::nullopt);
    std::optional<Item> seen = Item{-1, 0, -1};
    EXPECT_EQ(Select().Recv(ch, [&](std::optional<Item> v) { seen = v; }).Poll(), 0);
    EXPECT_EQ(seen, std::nullopt);
    std::optional<bool> delivered;
    EXPECT_EQ(Select().Send(ch, Item{-1, 0, -1}, [&](bool d) { delivered = d; }).Poll(), 0);
    EXPECT_EQ(delivered, false);
}

// Selects that each wait on the same channels, listed in different orders (as given, reversed,
// shuffled anew for every select), sending on some, receiving on some, both on others; beside them
// one plain sender and one plain receiver per channel. The plain receivers keep every select's
// send cases takeable, so every thread finishes its share; then the channels close.
struct OrderCase {
    const char* name;
    int channels;
    int selectors;
    int passes;        // selects each selector waits on
    int plain_values;  // values each plain sender sends
};

void PrintTo(const OrderCase& c, std::ostream* os) {
    *os << c.name;
}

class SelectLockOrderTest : public testing::TestWithParam<OrderCase> {};

TEST_P(SelectLockOrderTest, EveryValueCrossesExactlyOnce) {
    const OrderCase& c = GetParam();
    EndsWithin([&] {
        std::deque<Channel<Item>> channels(c.channels);
        // Threads: the selectors, then a plain sender per channel, then a plain receiver per
        // channel.
        const int plain_sender = c.selectors, plain_receiver = c.selectors + c.channels;
        Ledger ledger(c.selectors + 2 * c.channels);

        std::vector<std::jthread> receivers, others;
        for (int i = 0; i < c.channels; ++i) {
            receivers.emplace_back([&, i] {
                while (auto item = channels[i].Receive()) {
                    EXPECT_EQ(item->channel, i);
                    ledger.Received(plain_receiver + i).push_back(*item);
                }
            });
        }
        for (int k = 0; k < c.selectors; ++k) {
            others.emplace_back([&, k] {
                std::mt19937 rng(k);
                std::vector<int> order(c.channels);
                std::iota(order.begin(), order.end(), 0);
                if (k % 3 == 1) std::reverse(order.begin(), order.end());
                int seq = 0;
                for (int pass = 0; pass < c.passes; ++pass) {
                    if (k % 3 == 2) std::shuffle(order.begin(), order.end(), rng);
                    Select select;
                    for (int i : order) {
                        int mode = (k + i + pass) % 3;  // 0: send, 1: receive, 2: both
                        if (mode != 1) {
                            Item item{k, seq++, i};
                            select.Send(channels[i], item,
                                        [&, item] { ledger.Delivered(k).push_back(item); });
                        }
                        if (mode != 0) {
                            select.Recv(channels[i], [&, i](Item item) {
                                EXPECT_EQ(item.channel, i);
                                ledger.Received(k).push_back(item);
                            });
                        }
                    }
                    select.Wait();
                }
            });
        }
        for (int i = 0; i < c.channels; ++i) {
            others.emplace_back([&, i] {
                for (int seq = 0; seq < c.plain_values; ++seq) {
                    Item item{plain_sender + i, seq, i};
                    ASSERT_TRUE(channels[i].Send(item));
                    ledger.Delivered(plain_sender + i).push_back(item);
                }
            });
        }
        others.clear();
        for (auto& ch : channels) ch.Close();
        receivers.clear();

        // Each select took exactly one of its cases.
        for (int k = 0; k < c.selectors; ++k) {
            EXPECT_EQ(ledger.Delivered(k).size() + ledger.Received(k).size(),
                      static_cast<size_t>(c.passes))
                << "selector " << k;
        }
        ledger.ExpectExactlyOnce();
    });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelectLockOrderTest,
    testing::Values(OrderCase{"TwelveChannels", 12, 9, 1000, 300},
                    // The smallest crossing: one select locks A then B, the next B then A.
                    OrderCase{"TwoChannelsOppositeOrders", 2, 6, 4000, 1000}),
    [](const auto& info) { return info.param.name; });

// Selects that receive and selects that send, plain senders and receivers, all on one channel,
// while the test closes it at a random moment. Every thread ends; a send that reported delivery
// reached exactly one receiver, nothing that was refused reached anyone; afterwards every operation
// on the channel is refused at once.
TEST(SelectStressTest, CloseAtAnyMomentLosesNothing) {
    constexpr int kRounds = 150;
    constexpr int kSelectReceivers = 3, kSelectSenders = 3, kPlainSenders = 2, kPlainReceivers = 2;
    constexpr int kThreads = kSelectReceivers + kSelectSenders + kPlainSenders + kPlainReceivers;
    EndsWithin([&] {
        std::mt19937 rng(20261213);
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(testing::Message() << "round " << round);
            Channel<Item> ch;
            Channel<Item> quiet;  // a second case in each select; never ready
            Ledger ledger(kThreads);
            std::atomic<int> received{0};
            const int close_after = std::uniform_int_distribution<int>(0, 40)(rng);

            std::vector<std::jthread> threads;
            int t = 0;
            for (int i = 0; i < kSelectReceivers; ++i, ++t) {
                threads.emplace_back([&, t] {
                    for (bool open = true; open;) {
                        Select()
                            .Recv(quiet, [](Item) { ADD_FAILURE() << "nothing is sent there"; })
                            .Recv(ch,
                                  [&](std::optional<Item> item) {
                                      open = item.has_value();
                                      if (!item) return;
                                      ledger.Received(t).push_back(*item);
                                      ++received;
                                  })
                            .Wait();
                    }
                    ExpectClosedForGood(ch);
                });
            }
            for (int i = 0; i < kSelectSenders; ++i, ++t) {
                threads.emplace_back([&, t] {
                    bool open = true;
                    for (int seq = 0; open; ++seq) {
                        Item item{t, seq, 0};
                        Select()
                            .Send(ch, item,
                                  [&](bool delivered) {
                                      open = delivered;
                                      if (delivered) ledger.Delivered(t).push_back(item);
                                  })
                            .Recv(quiet, [](Item) { ADD_FAILURE() << "nothing is sent there"; })
                            .Wait();
                    }
                    ExpectClosedForGood(ch);
                });
            }
            for (int i = 0; i < kPlainSenders; ++i, ++t) {
                threads.emplace_back([&, t] {
                    for (int seq = 0;; ++seq) {
                        Item item{t, seq, 0};
                        if (!ch.Send(item)) break;
                        ledger.Delivered(t).push_back(item);
                    }
                    ExpectClosedForGood(ch);
                });
            }
            for (int i = 0; i < kPlainReceivers; ++i, ++t) {
                threads.emplace_back([&, t] {
                    while (auto item = ch.Receive()) {
                        ledger.Received(t).push_back(*item);
                        ++received;
                    }
                    ExpectClosedForGood(ch);
                });
            }
            // Senders never stop before the close, so this count is always reached.
            while (received.load() < close_after) std::this_thread::yield();
            ch.Close();
            threads.clear();
            ExpectClosedForGood(ch);
            ledger.ExpectExactlyOnce();
            if (testing::Test::HasFailure()) return;
        }
    });
}

// Sixty-four selects wait on one channel, each with a timer and a ticker of its own; one producer
// sends. Every value is taken by exactly one select, and every select's own timer or ticker still
// wakes it (a lost wake-up leaves the producer waiting for that select's report, and the test
// fails). A stopped ticker never ticks again.
TEST(SelectStressTest, ManySelectsOnOneChannelKeepTheirOwnTimers) {
    constexpr int kSelects = 64;
    constexpr int kValues = 3000;
    constexpr int kWakes = 3;  // expiries or ticks each select reports
    EndsWithin([&] {
        Channel<int> values;
        Channel<int> woke;  // a select's index, once for each of its expiries or ticks
        std::vector<std::vector<int>> got(kSelects);
        std::vector<std::jthread> threads;
        for (int t = 0; t < kSelects; ++t) {
            threads.emplace_back([&, t] {
                std::mt19937 rng(t);
                std::uniform_int_distribution<int> micros(50, 500);
                // Even selects count expiries of their timer, odd ones ticks of their ticker; the
                // other of the two stays idle in the select.
                const bool ticks = t % 2 == 1;
                Timer timer;
                Ticker ticker(std::chrono::microseconds(micros(rng)));
                if (!ticks) {
                    ticker.Stop();
                    timer.Arm(std::chrono::microseconds(micros(rng)));
                }
                int wakes = 0;
                auto wake = [&](bool by_ticker) {
                    EXPECT_EQ(by_ticker, ticks);
                    EXPECT_LT(wakes, kWakes) << "select " << t << " woken after it stopped";
                    ++wakes;
                    woke.Send(t);
                    if (wakes == kWakes) {
                        ticker.Stop();
                    } else if (!ticks) {
                        timer.Arm(std::chrono::microseconds(micros(rng)));
                    }
                };
                for (bool open = true; open;) {
                    Select()
                        .Recv(values,
                              [&](std::optional<int> v) {
                                  open = v.has_value();
                                  if (v) got[t].push_back(*v);
                              })
                        .On(timer, [&] { wake(false); })
                        .On(ticker, [&] { wake(true); })
                        .Wait();
                }
            });
        }

        int sent = 0, wakes = 0;
        std::vector<int> wakes_of(kSelects);
        while (sent < kValues || wakes < kSelects * kWakes) {
            Select select;
            if (sent < kValues) select.Send(values, sent, [&] { ++sent; });
            if (wakes < kSelects * kWakes) {
                select.Recv(woke, [&](int t) {
                    ++wakes;
                    ++wakes_of[t];
                });
            }
            select.Wait();
        }
        values.Close();
        woke.Close();
        threads.clear();

        EXPECT_EQ(wakes_of, std::vector<int>(kSelects, kWakes));
        std::vector<int> all;
        for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
        std::sort(all.begin(), all.end());
        std::vector<int> expected(kValues);
        std::iota(expected.begin(), expected.end(), 0);
        EXPECT_EQ(all, expected);
    });
}

// Among channel cases that are all ready, the select still picks at random: three senders, each
// parked on a channel of its own, and a select that receives from all three.
TEST(SelectStressTest, ReadyChannelCasesAreChosenAtRandom) {
    constexpr int kRounds = 1500;
    EndsWithin([&] {
        ManualClock clock;
        std::deque<Channel<int>> channels(3);
        std::vector<std::jthread> senders;
        for (int i = 0; i < 3; ++i) {
            senders.emplace_back([&, i] {
                Timer idle(clock);  // never armed; shows on the clock when the sender is parked
                for (bool open = true; open;) {
                    Select()
                        .Send(channels[i], i, [&](bool delivered) { open = delivered; })
                        .On(idle)
                        .Wait();
                }
            });
        }
        std::array<int, 3> counts{};
        for (int round = 0; round < kRounds; ++round) {
            clock.WaitForSleepers(3);
            int got = -1;
            int chosen = Select()
                             .Recv(channels[0], [&](int v) { got = v; })
                             .Recv(channels[1], [&](int v) { got = v; })
                             .Recv(channels[2], [&](int v) { got = v; })
                             .Wait();
            ASSERT_EQ(got, chosen);
            ++counts[chosen];
        }
        for (auto& ch : channels) ch.Close();
        senders.clear();
        // A fair choice gives each about 500; below 250 means a preferred case.
        for (int count : counts) EXPECT_GT(count, kRounds / 6);
    });
}

// Traffic for the tests below: plain senders and receivers on one channel until it closes, with
// their deliveries in the ledger slots from `first_slot` on.
class Traffic {
  public:
    static constexpr int kThreads = 4;

    Traffic(Channel<Item>& ch, Ledger& ledger, int first_slot) {
        for (int i = 0; i < kThreads / 2; ++i) {
            threads_.emplace_back([&ch, &ledger, slot = first_slot + i] {
                for (int seq = 0;; ++seq) {
                    Item item{slot, seq, 0};
                    if (!ch.Send(item)) break;
                    ledger.Delivered(slot).push_back(item);
                }
            });
            threads_.emplace_back([&ch, &ledger, slot = first_slot + kThreads / 2 + i] {
                while (auto item = ch.Receive()) ledger.Received(slot).push_back(*item);
            });
        }
    }

  private:
    std::vector<std::jthread> threads_;
};

// Requesters wait for their answer in a select that also sends and receives on a busy channel;
// the server answers from its own thread while they are parked there. Each requester gets its own
// answers, each exactly once, and the channel's values still cross exactly once.
TEST(SelectStressTest, RepliesReachRequestersParkedOnBusyChannels) {
    constexpr int kRequesters = 4;
    constexpr int kRequests = 300;
    struct Request {
        int value;
        Reply<int> reply;
    };
    EndsWithin([&] {
        Channel<Request> requests;
        Channel<Item> busy;
        Ledger ledger(kRequesters + Traffic::kThreads);
        std::jthread server([&] {
            std::minstd_rand rng(7);
            while (auto request = requests.Receive()) {
                // Now and then let the requester park before the answer comes.
                SpinFor(std::chrono::microseconds(rng() % 64));
                request->reply.Set(request->value * 2);
            }
        });
        {
            Traffic traffic(busy, ledger, kRequesters);
            std::vector<std::jthread> requesters;
            for (int r = 0; r < kRequesters; ++r) {
                requesters.emplace_back([&, r] {
                    int seq = 0;
                    for (int n = 0; n < kRequests; ++n) {
                        Reply<int> reply;
                        const int value = r * kRequests + n;
                        ASSERT_TRUE(requests.Send(Request{value, reply}));
                        for (std::optional<int> answer; !answer;) {
                            Item item{r, seq++, 0};
                            Select()
                                .Recv(busy, [&](Item got) { ledger.Received(r).push_back(got); })
                                .On(reply, [&](int v) { answer = v; })
                                .Send(busy, item, [&] { ledger.Delivered(r).push_back(item); })
                                .Wait();
                            if (answer) {
                                ASSERT_EQ(*answer, value * 2);
                            }
                        }
                    }
                });
            }
            requesters.clear();
            busy.Close();
        }
        requests.Close();
        server.join();
        ledger.ExpectExactlyOnce();
    });
}

// Timer::Stop racing the expiry while the select that waits for it is also busy on a shared
// channel, for several timers at once: Stop returns true exactly when no select took that round's
// expiry.
TEST(SelectStressTest, StopRacingTheExpiryIsExactAmongBusyChannels) {
    constexpr int kTimers = 6;
    constexpr int kRounds = 300;
    EndsWithin([&] {
        Channel<Item> busy;
        Ledger ledger(kTimers + Traffic::kThreads);
        std::optional<Traffic> traffic(std::in_place, busy, ledger, kTimers);
        std::vector<std::jthread> threads;
        for (int k = 0; k < kTimers; ++k) {
            auto timer = std::make_shared<Timer>();
            auto round_ended = std::make_shared<Channel<bool>>();  // Stop's result
            threads.emplace_back([timer, round_ended, k] {
                std::mt19937 rng(k);
                std::uniform_int_distribution<int> micros(0, 30);
                for (int round = 0; round < kRounds; ++round) {
                    timer->Arm(std::chrono::microseconds(micros(rng)));
                    SpinFor(std::chrono::microseconds(micros(rng)));
                    round_ended->Send(timer->Stop());
                }
                round_ended->Close();
            });
            threads.emplace_back([&, timer, round_ended, k] {
                bool taken = false;
                int seq = 0;
                for (bool open = true; open;) {
                    Item item{k, seq++, 0};
                    Select()
                        .On(*timer,
                            [&] {
                                EXPECT_FALSE(taken) << "timer " << k << ": two expiries in a round";
                                taken = true;
                            })
                        .Recv(*round_ended,
                              [&](std::optional<bool> cancelled) {
                                  open = cancelled.has_value();
                                  if (!cancelled) return;
                                  EXPECT_EQ(*cancelled, !taken) << "timer " << k;
                                  taken = false;
                              })
                        .Recv(busy, [&](Item got) { ledger.Received(k).push_back(got); })
                        .Send(busy, item, [&] { ledger.Delivered(k).push_back(item); })
                        .Wait();
                }
            });
        }
        threads.clear();
        busy.Close();
        traffic.reset();
        ledger.ExpectExactlyOnce();
    });
}

}  // namespace
}  // namespace core::sync
