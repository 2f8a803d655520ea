// The soak's Channel API side: links of a "jps-roip" connector and a "kylto-channel-api"
// connector, each between a simulated unit and a simulated Channel API server of its own, and
// the faults injected on them while the soak runs.
//
// Faults, one at a time per link, on a link that is connected and idle, at most one a second in
// all: messages from the radio and from the talk group, the server dropping the connection while
// a message crosses either way, malformed messages (text that is not JSON, unknown commands,
// audio packets too short or of an unknown stream, a stream start without a usable codec
// header), a message just over the connector's 1 MiB bound, a server error, the channel going
// offline, a server that takes the connection but never opens it, and a server that dies while
// the radio talks: it stops reading and keeps pinging (frozen), or stops reading and sending
// with its socket left open (a path that died silently); the link must come back and carry a
// message each way right after. Three need their time: a
// logon refused (the connector then waits 5 minutes, so it is injected only where a restart of
// the program follows before the end) and a logon never answered (30 s; only where no restart
// comes in between, which the soak then leaves out, and only in a run long enough for it), and
// the dead server (up to 30 s, with no restart in between).
//
// At the end every link must carry a message each way, whole, and the log must show every
// failure injected.
//
// Not thread-safe: calls must not overlap.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tools/soak/util.h"

namespace jps_sim {
class Unit;
}
namespace kylto_sim {
class Server;
}

namespace soak {

class KyltoLinks {
  public:
    // `count` links; faults drawn from `seed`, none that would still be under way after
    // `length` from Begin.
    KyltoLinks(std::size_t count, unsigned seed, std::chrono::seconds length);
    ~KyltoLinks();
    KyltoLinks(const KyltoLinks&) = delete;
    KyltoLinks& operator=(const KyltoLinks&) = delete;

    // Starts the units (on UDP ports from `udpPort`) and the servers, and gives the links'
    // entries for the program's "links" array; false when one could not start.
    bool Start(const std::function<std::uint16_t()>& udpPort, std::string& entries);
    std::size_t count() const;
    std::size_t connectors() const { return 2 * count(); }

    // The fault phase: Begin once, then Poll every 100 ms or so with the soak's current step
    // (one a second; the program is restarted at the steps 27, 57, ...).
    void Begin();
    void Poll(std::size_t step);
    // Whether a restart now would cut short a logon time-out being waited out.
    bool HoldsRestart() const;
    // Told after every PUT /restart.
    void Restarted();
    // Ends the fault phase: waits for the faults under way (up to a minute) and puts every
    // server back to answering. True when a link still waits out the back-off of a refused
    // logon, which only a restart ends.
    bool Finish();

    // End checks: every link carries a message each way, whole; the log shows every failure
    // injected; the figures of the phase.
    void CheckMessages(Checks& check);
    void CheckLog(const std::string& log, Checks& check) const;
    // Has every server drop its connection, and waits (up to 30 s) until every connector has
    // logged on again: each then holds a connection as new as after start-up. Whether they did.
    bool Renew();
    std::string Injected() const;
    // The first link's server, for the floods (floods.h); null without links.
    kylto_sim::Server* FloodServer();
    // The unit of the first link, the radio of the flood server's link; null without links.
    jps_sim::Unit* FloodRadio();
    // A message of `length` from the radio of link `index` (from 0), sent on its unit's own
    // thread; waits first for that unit's previous message to be out.
    void RadioMessage(std::size_t index, std::chrono::milliseconds length);

    struct Link;
    struct Action;

  private:
    bool Free(const Link& link, bool radio, std::chrono::steady_clock::time_point now) const;
    void Inject(int fault, Link& link, std::chrono::steady_clock::time_point now);
    // Runs `run` from `delay` on at every poll until it returns true; meanwhile the link takes
    // no other fault unless `holds` is false.
    void Later(Link& link, std::chrono::milliseconds delay,
               std::function<bool(std::chrono::steady_clock::time_point)> run, bool holds = true);
    void RunActions(std::chrono::steady_clock::time_point now);
    // Drops the link's connection now; a new one must follow before the link is free.
    void Drop(Link& link);
    // A server that stops reading mid-stream (Stall or Vanish), then the way back.
    void InjectDeadServer(int fault, Link& link, std::chrono::steady_clock::time_point now);
    // Once the link is back after a dead server: a message each way.
    void CrossAfterDeadServer(Link& link, int fault);
    void CheckDeadServers(const std::string& log, Checks& check) const;

    std::vector<std::unique_ptr<Link>> links_;
    std::vector<Action> actions_;
    std::mt19937 random_;
    std::chrono::seconds length_;
    std::chrono::steady_clock::time_point end_{}, nextFault_{}, restartedAt_{};
    std::vector<int> round_;  // the faults still to inject in this round, in order
    std::size_t refuseCycle_ = SIZE_MAX, silentBlock_ = SIZE_MAX;
    int restarts_ = 0;

    std::map<int, std::size_t> injected_;
    std::map<int, std::size_t> survived_, judged_;  // faults the connection must outlive
    std::size_t drops_ = 0, midStream_[2] = {0, 0}, relogons_ = 0, radioEnded_ = 0;
    std::chrono::milliseconds radioEnd_[2] = {};  // the soonest and the latest after a drop
    // After each dead server: back online, how soon (the soonest and the latest), and the
    // messages that crossed afterwards (from the radio, from the talk group).
    std::map<int, std::size_t> deadJudged_, deadBack_, deadUp_, deadDown_;
    std::map<int, std::pair<std::chrono::milliseconds, std::chrono::milliseconds>> deadRecovery_;
};

}  // namespace soak
