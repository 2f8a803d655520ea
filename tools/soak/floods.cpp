#include "tools/soak/floods.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tools/jps_sim/audio.h"
#include "tools/jps_sim/unit.h"
#include "tools/kylto_sim/messages.h"
#include "tools/kylto_sim/server.h"

namespace soak {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// How much one flood may add to the log: well under a megabyte, whatever the flood's size.
constexpr std::uintmax_t kGrowthBound = 256 * 1024;
constexpr std::size_t kNearlyMiB = 1024 * 1024 - 1024;  // within the connector's message bound
// The interval of a connector's burst of error lines ("more than 20 in 30 s").
constexpr auto kBurstInterval = 30s;

struct Flood {
    std::string what;
    std::string firstLine;      // the start of the flood's first error line
    bool firstLogged;           // that line must be in the log
    std::function<void()> run;  // sends the flood, as fast as it goes
};

std::uintmax_t LogSize(const fs::path& path) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

std::string LogText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits until the log has not grown for a second, at most a minute; its size then.
std::uintmax_t Settled(const fs::path& path) {
    std::uintmax_t size = LogSize(path);
    for (const auto limit = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < limit;) {
        std::this_thread::sleep_for(1s);
        const std::uintmax_t now = LogSize(path);
        if (now == size) break;
        size = now;
    }
    return size;
}

// A command that the connector ignores: a frame, with which it writes a pending summary.
void Nudge(kylto_sim::Server* server) {
    if (server != nullptr) server->sendText(R"({"command":"soak_nudge"})");
}

std::vector<Flood> FloodsOf(jps_sim::Unit* unit, kylto_sim::Server* server) {
    std::vector<Flood> floods;
    if (unit != nullptr) {
        floods.push_back({"100000 malformed JPS datagrams",
                          "Error on received packet: Not a JPS packet", true, [unit] {
                              const jps_sim::Bytes malformed(9, 0);
                              for (int i = 0; i < 100'000; ++i) unit->SendRaw(malformed);
                          }});
    }
    if (server != nullptr) {
        // One connector's error lines share their bursts: the floods after the first may find
        // theirs used up.
        floods.push_back(
            {"10 server errors of almost 1 MiB", "Server error: eeeeeeee", true, [server] {
                 const std::string huge(kNearlyMiB, 'e');
                 for (int i = 0; i < 10; ++i) server->sendServerError(huge);
             }});
        floods.push_back({"20000 server errors", "Server error: soak flood", false, [server] {
                              for (int i = 0; i < 20'000; ++i) {
                                  server->sendServerError(fmt::format("soak flood {}", i));
                              }
                          }});
        floods.push_back({"20000 undecodable audio packets of one incoming stream",
                          "Unable to decode the packet", false, [server] {
                              const std::uint32_t id = 900'001;
                              server->sendText(kylto_sim::streamStartEvent(
                                  id, kylto_sim::codecHeaderText({16000, 1, 20}), 20));
                              // A code-3 Opus packet without its frame count.
                              const std::vector<std::uint8_t> undecodable{0x03};
                              for (std::uint32_t i = 1; i <= 20'000; ++i) {
                                  server->sendBinary(
                                      kylto_sim::buildAudioPacket(id, i, undecodable));
                              }
                              server->sendText(kylto_sim::streamStopEvent(id));
                          }});
    }
    return floods;
}

// The loop floods: a server behaviour held for kLoopWindow, its CPU measured over that window.
constexpr auto kLoopWindow = 10s;
constexpr double kCpuBound = 0.05;  // of one core, beyond the idle program's

struct LoopFlood {
    std::string what;
    std::function<void()> start;  // the server turns hostile (and the radio talks)
    std::function<void()> stop;   // the server answers as usual again
    // What the CPU is measured against: nothing, or the same work with a well-behaved peer
    // (started and ended like the flood), or no bound at all. Only loops that the program
    // drives itself are bounded: a peer that sends messages as fast as it can costs what
    // reading them costs, and streams stopped at once cost a stream start per radio packet at
    // most (paced by the radio); their log is bounded and their CPU reported.
    enum class Cpu { AgainstIdle, ReportedOnly, Unbounded } cpu = Cpu::AgainstIdle;
    std::function<void()> baselineStart = {};
    std::function<void()> baselineStop = {};
};

// The program's CPU, in cores, over `length` of doing nothing.
double CpuRate(const std::function<double()>& cpuSeconds, std::chrono::seconds length) {
    const double cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(length);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    return (cpuSeconds() - cpu0) / took.count();
}

std::vector<LoopFlood> LoopFloodsOf(kylto_sim::Server* server, jps_sim::Unit* radio) {
    using kylto_sim::Behaviour;
    std::vector<LoopFlood> floods;
    // A server error on the running connection brings the first logon of the loop.
    floods.push_back({"a server that answers every logon with success, online and an error",
                      [server] {
                          Behaviour b;
                          b.errorAfterLogon = "soak: error after the logon";
                          server->setBehaviour(b);
                          server->sendServerError("soak: error after the logon");
                      },
                      [server] { server->setBehaviour(Behaviour{}); }});
    if (radio != nullptr) {
        floods.push_back({"a server that stops each outgoing stream at once while a radio talks",
                          [server, radio] {
                              Behaviour b;
                              b.startStream = kylto_sim::StreamAnswer::Interrupt;
                              server->setBehaviour(b);
                              radio->StartMessage(jps_sim::Tone(500, kLoopWindow - 1s));
                          },
                          [server, radio] {
                              radio->WaitMessageSent();
                              server->setBehaviour(Behaviour{});
                          },
                          LoopFlood::Cpu::ReportedOnly,
                          [radio] { radio->StartMessage(jps_sim::Tone(500, kLoopWindow - 1s)); },
                          [radio] { radio->WaitMessageSent(); }});
    }
    floods.push_back({"a server that answers every logon with a server error",
                      [server] {
                          Behaviour b;
                          b.logon = kylto_sim::LogonAnswer::ServerError;
                          b.logonError = "soak: logon error";
                          server->setBehaviour(b);
                          server->sendServerError("soak: logon error");
                      },
                      [server] { server->setBehaviour(Behaviour{}); }});
    // Last: the program may still be reading this flood's backlog when the window ends.
    floods.push_back({"100000 on_stream_start and on_stream_stop pairs",
                      [server] {
                          const std::string header = kylto_sim::codecHeaderText({16000, 1, 20});
                          for (std::uint32_t id = 800'001; id <= 900'000; ++id) {
                              server->sendText(kylto_sim::streamStartEvent(id, header, 20));
                              server->sendText(kylto_sim::streamStopEvent(id));
                          }
                      },
                      [] {}, LoopFlood::Cpu::Unbounded});
    return floods;
}

}  // namespace

void PeerLoopFloods(kylto_sim::Server* server, jps_sim::Unit* radio, const fs::path& logPath,
                    const std::function<double()>& cpuSeconds, Checks& check) {
    if (server == nullptr) return;
    Settled(logPath);
    const double idle = CpuRate(cpuSeconds, 5s);
    for (const LoopFlood& flood : LoopFloodsOf(server, radio)) {
        double baseline = idle;
        if (flood.cpu == LoopFlood::Cpu::ReportedOnly) {
            const double cpu0 = cpuSeconds();
            const auto started = std::chrono::steady_clock::now();
            flood.baselineStart();
            std::this_thread::sleep_until(started + kLoopWindow);
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
            baseline = (cpuSeconds() - cpu0) / took.count();
            flood.baselineStop();
        }
        const std::uintmax_t before = Settled(logPath);
        const std::size_t logons = server->commands("logon").size();
        const std::size_t streams = server->streams().size();
        const double cpu0 = cpuSeconds();
        const auto started = std::chrono::steady_clock::now();
        flood.start();
        std::this_thread::sleep_until(started + kLoopWindow);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        const double cpu = (cpuSeconds() - cpu0) / took.count();
        flood.stop();
        const std::uintmax_t after = Settled(logPath);
        const std::uintmax_t grown = after > before ? after - before : 0;
        std::cout << fmt::format(
            "  info  flood of {}: {} logons and {} outgoing streams in {:.1f} s, CPU {:.1f} % of a "
            "core (idle {:.1f} %, without the fault {:.1f} %), the log grew by {} bytes\n",
            flood.what, server->commands("logon").size() - logons,
            server->streams().size() - streams, took.count(), 100 * cpu, 100 * idle, 100 * baseline,
            grown);
        check(grown < kGrowthBound, fmt::format("flood of {}: the log grew by {} bytes (bound {})",
                                                flood.what, grown, kGrowthBound));
        if (flood.cpu != LoopFlood::Cpu::AgainstIdle) continue;
        check(cpu - baseline < kCpuBound,
              fmt::format("flood of {}: {:.1f} % of a core beyond the program's without the fault "
                          "(bound {:.0f} %)",
                          flood.what, 100 * (cpu - baseline), 100 * kCpuBound));
    }
}

void Floods(jps_sim::Unit* unit, kylto_sim::Server* server, const fs::path& logPath,
            const std::function<std::size_t()>& rssKiB, Checks& check) {
    for (const Flood& flood : FloodsOf(unit, server)) {
        const std::uintmax_t before = Settled(logPath);
        const std::size_t linesBefore = Count(LogText(logPath), flood.firstLine);
        const std::size_t rssBefore = rssKiB();
        const auto started = std::chrono::steady_clock::now();
        flood.run();
        const std::chrono::duration<double> sending = std::chrono::steady_clock::now() - started;
        const std::uintmax_t after = Settled(logPath);
        const std::size_t lines = Count(LogText(logPath), flood.firstLine) - linesBefore;
        const std::uintmax_t grown = after > before ? after - before : 0;
        std::cout << fmt::format(
            "  info  flood of {} (sent in {:.1f} s): the log grew by {} bytes; RSS {} -> {} KiB\n",
            flood.what, sending.count(), grown, rssBefore, rssKiB());
        check((lines > 0 || !flood.firstLogged) && grown < kGrowthBound,
              fmt::format("flood of {}: \"{}...\" logged x{}, the log grew by {} bytes (bound {})",
                          flood.what, flood.firstLine, lines, grown, kGrowthBound));
    }
    // Each flooded connector reports what it suppressed once its burst's interval is over, with
    // the next datagram (the unit's keepalives) or message (a command that the connector ignores).
    const std::size_t flooded = (unit != nullptr) + (server != nullptr);
    bool summaries = false;
    for (const auto limit = std::chrono::steady_clock::now() + 90s;
         !summaries && std::chrono::steady_clock::now() < limit;) {
        Nudge(server);
        std::this_thread::sleep_for(1s);
        summaries = Count(LogText(logPath), "] Suppressed ") >= flooded;
    }
    check(summaries, fmt::format("\"Suppressed N lines (more than 20 in 30 s)\" logged for each "
                                 "flooded connector: {} of {}",
                                 Count(LogText(logPath), "] Suppressed "), flooded));
}

void WaitOutFloodBursts(kylto_sim::Server* server,
                        std::chrono::steady_clock::time_point lastFloodLine) {
    // A burst opened at or before `lastFloodLine` is over an interval later; the second more
    // covers the clocks' granularity, the last nudge then writes its summary.
    const auto over = lastFloodLine + kBurstInterval + 1s;
    while (std::chrono::steady_clock::now() < over) {
        Nudge(server);
        std::this_thread::sleep_until(std::min(over, std::chrono::steady_clock::now() + 1s));
    }
    Nudge(server);
    std::this_thread::sleep_for(1s);
}

}  // namespace soak
