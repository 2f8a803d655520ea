/*
 * Runs one attack mode at a time through tests::HttpAttack, waits for its connections to be made,
 * then times a caller-supplied status probe on a fixed schedule and tallies the results in
 * ProbeFigures. CheckStatusUnderAttack walks every mode in kModes, alternating between 128
 * connections from 199 addresses and 256 from one, and passes only if every probe was answered
 * within 1 s. PrintAttackHeader and PrintAttackRow print the same figures as a table, so their
 * column widths must stay in step.
 */
#include "tools/soak/status_attack.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <thread>

namespace soak {

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

// Walked in this order with the spread alternating from true, so Idle, NeverReading, SendReset and
// HalfRequest get 128 connections from 199 addresses, and the others get 256 from one.
constexpr tests::AttackMode kModes[] = {
    tests::AttackMode::Idle,       tests::AttackMode::Slowloris, tests::AttackMode::NeverReading,
    tests::AttackMode::BackToBack, tests::AttackMode::SendReset, tests::AttackMode::ConnectClose,
    tests::AttackMode::HalfRequest};

// Takes the vector by value so sorting leaves the caller's latencies in place; for even sizes it
// returns the upper middle, e.g. {5,1,9,3} sorts to {1,3,5,9} and gives 5.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

ProbeFigures ProbeUnderAttack(std::uint16_t port, tests::AttackMode mode, int connections,
                              int addresses, std::chrono::milliseconds length,
                              std::chrono::milliseconds every, const StatusProbe& probe) {
    ProbeFigures f;
    tests::HttpAttack attack(port, mode, connections, addresses);
    // Polls every 10 ms for up to 10 s; the result is not looked at, so probing goes ahead once
    // the wait ends either way.
    Eventually([&] { return attack.connects() >= static_cast<std::uint64_t>(connections); }, 10s,
               10ms);
    std::this_thread::sleep_for(200ms);  // the attack at full strength
    const auto end = Clock::now() + length;
    // Probe times step by `every` from the start rather than from each probe's end, so a slow
    // probe does not shift later ones; 1 s at 100 ms gives about 10 probes.
    for (auto next = Clock::now(); next < end; next += every) {
        std::this_thread::sleep_until(next);
        f.Probe(probe);
    }
    return f;
}

void ProbeFigures::Probe(const StatusProbe& probe) {
    const auto start = Clock::now();
    // The time includes a failed probe's wait, but a failure only raises `asked`.
    const bool ok = probe();
    const double took = Ms(Clock::now() - start).count();
    ++asked;
    if (!ok) return;
    ++answered;
    // The bool adds 0 or 1.
    withinSecond += took < 1000.0;
    latencies.push_back(took);
}

void PrintAttackHeader() {
    std::cout << fmt::format("{:<10} {:<24} {:>5} {:>5} {:>9} {:>8} {:>9} {:>9}\n", "", "mode",
                             "conns", "addrs", "answered", "in 1 s", "median ms", "max ms");
}

void PrintAttackRow(const std::string& label, tests::AttackMode mode, int connections,
                    int addresses, const ProbeFigures& f) {
    // Zero when nothing was answered, since max_element on an empty range cannot be dereferenced.
    const double most =
        f.latencies.empty() ? 0.0 : *std::max_element(f.latencies.begin(), f.latencies.end());
    std::cout << fmt::format("{:<10} {:<24} {:>5} {:>5} {:>4}/{:<4} {:>8} {:>9.1f} {:>9.1f}\n",
                             label, tests::attackModeName(mode), connections, addresses, f.answered,
                             f.asked, f.withinSecond, median(f.latencies), most)
              << std::flush;
}

void CheckStatusUnderAttack(std::uint16_t port, const StatusProbe& probe, Checks& check) {
    bool spread = true;
    for (tests::AttackMode mode : kModes) {
        const int connections = spread ? 128 : 256, addresses = spread ? 199 : 1;
        const ProbeFigures f =
            ProbeUnderAttack(port, mode, connections, addresses, 1s, 100ms, probe);
        const double most =
            f.latencies.empty() ? 0.0 : *std::max_element(f.latencies.begin(), f.latencies.end());
        // A failed probe never reaches withinSecond, so any failure fails the check; `asked > 0`
        // keeps a run with no probes from passing.
        check(f.asked > 0 && f.withinSecond == f.asked,
              fmt::format("GET /status from 127.0.0.1 while {} connections from {} other "
                          "address(es) attack ({}): {} of {} answered within 1 s, the slowest in "
                          "{:.0f} ms",
                          connections, addresses, tests::attackModeName(mode), f.withinSecond,
                          f.asked, most));
        spread = !spread;
    }
}

}  // namespace soak
