/*
 * Runs two real Unit objects on loopback, each the other's peer, and checks what each one records.
 * Each test acts on one unit and then blocks in the other unit's WaitFor until the recorded
 * datagrams meet a predicate. It then checks their kinds, packet numbers, arrival gaps or decoded
 * audio. Timing checks use loose lower bounds only, so that a slow machine delays a test without
 * failing it.
 */
#include "tools/jps_sim/unit.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace jps_sim {
namespace {

using namespace std::chrono_literals;

// Only the ports and the keepalive period vary; bind and peer addresses keep their loopback
// defaults.
UnitOptions Options(std::uint16_t port, std::uint16_t peerPort,
                    std::chrono::milliseconds keepalive) {
    UnitOptions o;
    o.port = port;
    o.peerPort = peerPort;
    o.keepalive = keepalive;
    return o;
}

// Two units that are each other's peer.
struct Pair {
    std::unique_ptr<Unit> a, b;
    // An hour is far longer than any test runs, so the default leaves b without periodic
    // keepalives worth counting.
    Pair(std::chrono::milliseconds aKeepalive, std::chrono::milliseconds bKeepalive = 1h) {
        // Both ports are picked before either unit starts because each unit's options must name
        // the other's port.
        std::uint16_t pa = FreeUdpPort(), pb = FreeUdpPort();
        // Start returns an Error that tests false on success, as the failing case in
        // StartRefusesAnAddressThatIsNoIpLiteral shows by testing true.
        EXPECT_FALSE(Unit::Start(Options(pa, pb, aKeepalive), a));
        EXPECT_FALSE(Unit::Start(Options(pb, pa, bKeepalive), b));
    }
};

std::size_t CountKind(const std::vector<Datagram>& ds, Kind kind) {
    return std::size_t(
        std::count_if(ds.begin(), ds.end(), [&](auto& d) { return d.kind == kind; }));
}

// Builds a WaitFor predicate that holds once `n` datagrams of `kind` have been recorded, in any
// order.
auto AtLeast(Kind kind, std::size_t n) {
    return [=](const std::vector<Datagram>& ds) { return CountKind(ds, kind) >= n; };
}

TEST(UnitTest, SendsKeepalivesAtItsPeriodWithRisingNumbers) {
    Pair units(50ms);
    // Six keepalives span five periods; numbers are compared against the first one seen, and the
    // uint8_t cast keeps the comparison right when the counter wraps past 255.
    ASSERT_TRUE(units.b->WaitFor(AtLeast(Kind::HeaderOnly, 6), 5s));
    auto got = units.b->Received();
    for (std::size_t i = 1; i < 6; ++i) {
        EXPECT_EQ(got[i].bytes, HeaderOnlyDatagram(std::uint8_t(got[0].bytes[0] + i)));
    }
    // The period, loosely: five periods of 50 ms take about 250 ms.
    EXPECT_GE(got[5].at - got[0].at, 200ms);
}

TEST(UnitTest, MessageIsPacedPaddedAndEndedWithoutKeepalivesBetween) {
    Pair units(30ms);
    // At 800 samples a datagram, 2000 samples need three datagrams, the third padded with 400
    // zeros.
    Samples tone = Tone(1000, 250ms);  // 2000 samples: two datagrams and a half
    units.a->SendMessage(tone);
    ASSERT_TRUE(units.b->WaitFor(AtLeast(Kind::Audio, 3), 2s));
    // The message ends with a header-only end packet, so waiting for one in last place makes sure
    // the whole message has arrived.
    ASSERT_TRUE(units.b->WaitFor(
        [](auto& ds) { return !ds.empty() && ds.back().kind == Kind::HeaderOnly; }, 2s));
    auto got = units.b->Received();
    auto first =
        std::find_if(got.begin(), got.end(), [](auto& d) { return d.kind == Kind::Audio; });
    // Keepalives resume after the end packet and may already be here too.
    ASSERT_GE(got.end() - first, 4);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(first[i].kind, Kind::Audio) << "three audio datagrams, nothing between";
    }
    // Starting at 1 and running to 3 takes in the end packet, which must also come at least 80 ms
    // after the last audio and carry the next number.
    for (int i = 1; i < 4; ++i) {
        EXPECT_GE(first[i].at - first[i - 1].at, 80ms);
        EXPECT_EQ(first[i].bytes[0], std::uint8_t(first[i - 1].bytes[0] + 1));
    }
    EXPECT_EQ(first[3].bytes.size(), kHeaderLen);

    // The expected audio is the tone after a mu-law round trip, plus the silence that pads the
    // last datagram to a whole one.
    Samples expected = DecodeMuLaw(EncodeMuLaw(tone));
    expected.resize(3 * kSamplesPerDatagram, 0);
    EXPECT_EQ(units.b->ReceivedAudio(), expected);
}

TEST(UnitTest, SilentUnitSendsNoKeepalivesUntilItTalksAgain) {
    Pair units(20ms);
    ASSERT_TRUE(units.b->WaitFor(AtLeast(Kind::HeaderOnly, 1), 2s));
    units.a->SetSilent(true);
    // A keepalive already under way when SetSilent is called may still land, so the count is taken
    // only after it has had time to arrive.
    std::this_thread::sleep_for(50ms);  // a keepalive may be on its way
    std::size_t before = units.b->Received().size();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(units.b->Received().size(), before);
    units.a->SetSilent(false);
    EXPECT_TRUE(units.b->WaitFor(AtLeast(Kind::HeaderOnly, before + 2), 2s));
}

TEST(UnitTest, UnitThatIsAwayReceivesNothingAndComesBackOnItsPort) {
    Pair units(1h);
    std::uint16_t port = units.a->port();
    units.a->GoAway();
    units.b->SendRaw(HeaderOnlyDatagram(1));
    // Gives a datagram that would have been delivered time to arrive before the empty check.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(units.a->Received().empty());

    // ComeBack also returns an Error that tests false on success, and it rebinds the same port, so
    // b's peer address still reaches a.
    ASSERT_FALSE(units.a->ComeBack());
    EXPECT_EQ(units.a->port(), port);
    units.b->SendRaw(HeaderOnlyDatagram(2));
    EXPECT_TRUE(units.a->WaitFor(AtLeast(Kind::HeaderOnly, 1), 2s));
}

TEST(UnitTest, RawDatagramsGoOutAsGiven) {
    Pair units(1h);
    // 1000 bytes of one repeated value fit no datagram layout, so the receiver classes them as
    // Malformed while keeping the bytes unchanged.
    Bytes odd(1000, 0x55);
    units.a->SendRaw(odd);
    ASSERT_TRUE(units.b->WaitFor(AtLeast(Kind::Malformed, 1), 2s));
    EXPECT_EQ(units.b->Received()[0].bytes, odd);
}

TEST(UnitTest, StartRefusesAnAddressThatIsNoIpLiteral) {
    std::unique_ptr<Unit> unit;
    UnitOptions options = Options(0, 1, 1s);
    options.peerIp = "localhost";
    // A host name is not an IP literal; Start reports an error and leaves `unit` empty.
    EXPECT_TRUE(Unit::Start(options, unit));
    EXPECT_FALSE(unit);
}

}  // namespace
}  // namespace jps_sim
