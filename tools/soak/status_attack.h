// The status server under attack from other addresses of this machine (127.0.0.2 and up), in
// every way of holding or churning its connections, while the machine's own operator (127.0.0.1)
// asks for the status: the soak's check and the rows of `soak --bench attack`.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/http_client.h"
#include "tools/soak/util.h"

namespace soak {

// Asks for the status; whether it was answered (200) within its limit.
using StatusProbe = std::function<bool()>;

// The operator's status requests during one attack.
struct ProbeFigures {
    std::size_t asked = 0;
    std::size_t answered = 0;       // with 200, within the limit of the probe
    std::size_t withinSecond = 0;   // of them, within 1 s
    std::vector<double> latencies;  // ms, of the answered

    // Asks once and counts the answer.
    void Probe(const StatusProbe& probe);
};

// Attacks the server on `port` with `connections` connections of `mode` from `addresses`
// addresses; once every one has connected, probes every `every` for `length` with `probe`.
ProbeFigures ProbeUnderAttack(std::uint16_t port, tests::AttackMode mode, int connections,
                              int addresses, std::chrono::milliseconds length,
                              std::chrono::milliseconds every, const StatusProbe& probe);

// The soak's check: each mode once, 128 connections from 199 addresses and 256 from one in
// turn, 1 s of probes every 100 ms each: every probe answered within 1 s.
void CheckStatusUnderAttack(std::uint16_t port, const StatusProbe& probe, Checks& check);

// One printed row of figures: mode, connections, addresses, answered of asked, within 1 s,
// median and max ms.
void PrintAttackRow(const std::string& label, tests::AttackMode mode, int connections,
                    int addresses, const ProbeFigures& f);
void PrintAttackHeader();

}  // namespace soak
