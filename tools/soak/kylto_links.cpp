#include "tools/soak/kylto_links.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <span>
#include <thread>

#include "tools/jps_sim/unit.h"
#include "tools/kylto_sim/server.h"

namespace soak {

using Clock = std::chrono::steady_clock;
using jps_sim::Datagram;
using jps_sim::Kind;

namespace {

const char* const kUser = "soak-user";
const char* const kPassword = "soak-secret-5521";
// One of the texts the connector takes for a refused authentication: it then waits 5 minutes
// before it logs on again.
const char* const kRefusal = "invalid password";
// The connector's bound on one incoming WebSocket message; one byte more is a read error.
constexpr std::size_t kMaxMessage = std::size_t(1) << 20;

enum Fault {
    Up,
    Down,
    DropUp,
    DropDown,
    NotJson,
    UnknownCommand,
    ShortAudio,
    UnknownStream,
    BadCodec,
    Oversized,
    ServerError,
    Offline,
    Hang,
    Stall,
    Vanish,
    SilentLogon,
    Refuse,
    Faults
};

const char* const kFaultNames[Faults] = {"radio message",
                                         "talk-group message",
                                         "drop while the radio talks",
                                         "drop while the talk group talks",
                                         "text that is not JSON",
                                         "unknown command",
                                         "audio packet too short",
                                         "audio of an unknown stream",
                                         "stream start without a usable codec header",
                                         "message over 1 MiB",
                                         "server error",
                                         "channel offline",
                                         "opening never answered",
                                         "server stops reading mid-stream, pinging",
                                         "server vanishes mid-stream",
                                         "logon never answered",
                                         "logon refused"};

// One round of the ordinary faults; each round is shuffled, the long ones first.
const int kRound[] = {Up,       Down,           DropUp,      DropDown, NotJson,
                      Up,       UnknownCommand, ShortAudio,  Down,     UnknownStream,
                      BadCodec, Oversized,      ServerError, Offline,  Hang,
                      Stall,    Vanish};

bool DeadServer(int fault) {
    return fault == Stall || fault == Vanish;
}

bool Long(int fault) {
    return fault == DropUp || fault == DropDown || fault == Hang || DeadServer(fault);
}

// Whether the fault sends a message through the link: it needs the radio idle too.
bool NeedsRadio(int fault) {
    return fault == Up || fault == Down || fault == DropUp || fault == DropDown ||
           DeadServer(fault);
}

// About how long the fault keeps its link from the next one, at most: a fault is left out when
// it could not be over by the end of the phase.
std::chrono::seconds Cost(int fault) {
    switch (fault) {
        case Up:
        case Down:
            return 6s;  // up to 2 s of message, the jitter buffer, the end, the pause after
        case DropUp:
            return 8s;  // the drop up to 3 s in, the reconnection 2 s later
        case DropDown:
            return 18s;  // the drop up to 2 s in, at most 15 s to the end of the radio's message
        case Oversized:
        case Offline:
            return 5s;  // the reconnection 2 s later
        case Hang:
            return 10s;  // 2 s to the dial, its 2 s deadline, 2.4 s to the next
        case SilentLogon:
            return 45s;  // 2 s to the dial, the 30 s logon deadline, 2 s to the next
        case Refuse:
            return 5s;  // up to the refusal; the restart that follows brings the link back
        case Stall:
        case Vanish:
            return 30s;  // 2.5 s in, 10 s to find it, 2 s to the next, then a message each way
        default:
            return 3s;  // the connection outlives it
    }
}

std::size_t CountLinesIf(const std::string& text, const std::function<bool(std::string_view)>& f) {
    std::size_t n = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t eol = text.find('\n', at);
        if (eol == std::string::npos) eol = text.size();
        n += f(std::string_view(text).substr(at, eol - at));
        at = eol + 1;
    }
    return n;
}

// The number the server gave its newest WebSocket connection (it numbers TCP connections,
// hung ones included); 0 before the first.
int Newest(const kylto_sim::Server& s) {
    const auto upgrades = s.upgrades();
    return upgrades.empty() ? 0 : upgrades.back().connection;
}

Clock::time_point At(const std::atomic<Clock::rep>& ticks) {
    return Clock::time_point(Clock::duration(ticks.load()));
}

}  // namespace

struct KyltoLinks::Link {
    int number = 0;
    std::string name, channel;
    std::uint16_t unitPort = 0, bridgePort = 0;
    std::unique_ptr<kylto_sim::Server> server;
    // What the unit heard from the program, and when: written by its receive thread.
    std::atomic<Clock::rep> heard{0}, headerOnly{0};
    std::unique_ptr<jps_sim::Unit> unit;

    Clock::time_point busyUntil{}, radioBusyUntil{};
    int awaitConnections = 1;   // free once the server has opened this many connections
    int pending = 0;            // actions under way
    bool awaitRestart = false;  // a refused logon: its back-off ends only with a restart
    bool refusing = false;      // the refusal is yet to come
    bool silentLogon = false;   // a logon time-out is being waited out
    bool deadServer = false;    // a dead server and the way back are under way

    // Back to accepting every opening, logon and stream.
    void Normal() const { server->setBehaviour(kylto_sim::Behaviour{}); }
};

struct KyltoLinks::Action {
    Clock::time_point at;
    Link* link;
    std::function<bool(Clock::time_point)> run;  // true once done; else again at the next poll
    bool holds = true;                           // the link takes no other fault meanwhile
};

KyltoLinks::KyltoLinks(std::size_t count, unsigned seed, std::chrono::seconds length)
    : random_(seed ^ 0x6b796c74u), length_(length) {
    for (std::size_t i = 0; i < count; ++i) {
        links_.push_back(std::make_unique<Link>());
        links_.back()->number = int(i + 1);
    }
}

KyltoLinks::~KyltoLinks() = default;

std::size_t KyltoLinks::count() const {
    return links_.size();
}

void KyltoLinks::RadioMessage(std::size_t index, std::chrono::milliseconds length) {
    links_.at(index)->unit->StartMessage(jps_sim::Tone(440, length));
}

bool KyltoLinks::Start(const std::function<std::uint16_t()>& udpPort, std::string& entries) {
    for (auto& lp : links_) {
        Link& l = *lp;
        l.name = fmt::format("Talk group {}", l.number);
        l.channel = fmt::format("Soak {}", l.number);
        l.unitPort = udpPort(), l.bridgePort = udpPort();
        try {
            l.server = std::make_unique<kylto_sim::Server>(kylto_sim::Options{});
        } catch (const std::exception& e) {
            std::cerr << "cannot start a Channel API server: " << e.what() << "\n";
            return false;
        }
        jps_sim::UnitOptions options;
        options.port = l.unitPort, options.peerPort = l.bridgePort;
        options.onDatagram = [&l](const Datagram& d) {
            l.heard = d.at.time_since_epoch().count();
            if (d.kind == Kind::HeaderOnly) l.headerOnly = d.at.time_since_epoch().count();
        };
        if (jps_sim::Unit::Start(options, l.unit)) {
            std::cerr << "cannot start the simulated units\n";
            return false;
        }
        // As examples/kylto-link.json: the talk group may interrupt the radio.
        entries += fmt::format(
            R"({}{{"name": "{}", "priority": "kylto-channel-api", "connectors": [
    {{"type": "jps-roip", "remote_ip": "127.0.0.1", "remote_port": {},
      "local_ip": "127.0.0.1", "local_port": {}, "jitter_buffer_size": 10}},
    {{"type": "kylto-channel-api", "channel_api_url": "{}", "username": "{}",
      "password": "{}", "channel": "{}", "token": "soak-token"}}]}})",
            entries.empty() ? "" : ",\n", l.name, l.unitPort, l.bridgePort, l.server->url(), kUser,
            kPassword, l.channel);
    }
    return true;
}

void KyltoLinks::Begin() {
    const auto now = Clock::now();
    end_ = now + length_;
    restartedAt_ = now - 1s;
}

bool KyltoLinks::Free(const Link& l, bool radio, Clock::time_point now) const {
    if (l.pending || l.awaitRestart || now < l.busyUntil) return false;
    // For a message, the JPS side must be connected since the last restart too.
    if (radio && (now < l.radioBusyUntil || At(l.heard) <= restartedAt_)) return false;
    const kylto_sim::Server& s = *l.server;
    const int connections = s.connections();
    if (connections < l.awaitConnections || s.openConnections() != 1) return false;
    // Logged on (the server answers at once, and announces the channel) on the newest
    // connection, a moment ago at least.
    const auto logons = s.commands("logon");
    return !logons.empty() && logons.back().connection == Newest(s) &&
           now > logons.back().at + 300ms;
}

void KyltoLinks::Later(Link& link, std::chrono::milliseconds delay,
                       std::function<bool(Clock::time_point)> run, bool holds) {
    link.pending += holds;
    actions_.push_back({Clock::now() + delay, &link, std::move(run), holds});
}

void KyltoLinks::RunActions(Clock::time_point now) {
    // An action may add actions: take out the due ones first.
    std::vector<Action> due, waiting;
    for (Action& a : actions_) (now >= a.at ? due : waiting).push_back(std::move(a));
    actions_ = std::move(waiting);
    for (Action& a : due) {
        if (a.run(now)) {
            a.link->pending -= a.holds;
        } else {
            actions_.push_back(std::move(a));
        }
    }
}

void KyltoLinks::Drop(Link& l) {
    l.awaitConnections = std::max(l.awaitConnections, l.server->connections() + 1);
    l.server->drop();
    ++drops_;
}

void KyltoLinks::Poll(std::size_t step) {
    const auto now = Clock::now();
    RunActions(now);
    if (end_ == Clock::time_point{} || now >= end_ || now < nextFault_) return;
    const std::size_t cycle = step / 30, inCycle = step % 30;
    // None just before a restart (step 27 of every 30): each fault is over before it.
    if (inCycle >= 24 && inCycle <= 27) return;

    auto pick = [&](bool radio) -> Link* {
        std::vector<Link*> fit;
        for (auto& l : links_) {
            if (Free(*l, radio, now)) fit.push_back(l.get());
        }
        return fit.empty() ? nullptr : fit[random_() % fit.size()];
    };
    if (!pick(false)) return;
    auto inject = [&](int fault, Link& l) {
        Inject(fault, l, now);
        nextFault_ = now + 1s;
    };

    // A refused logon, in every other cycle, where the restart of the cycle comes after the
    // refusal and before the end, and is not left out.
    if (cycle % 2 == 0 && refuseCycle_ != cycle && inCycle >= 17 && inCycle <= 21 &&
        !HoldsRestart() && now + std::chrono::seconds(27 - inCycle + 5) < end_) {
        refuseCycle_ = cycle;
        return inject(Refuse, *pick(false));
    }
    // A logon never answered, once every 120 s, just after a restart: the next restart is
    // left out for it, so no refused logon may be waiting for that one.
    const bool refusalWaits =
        std::any_of(links_.begin(), links_.end(), [](const auto& l) { return l->awaitRestart; });
    if (step % 120 >= 28 && step % 120 <= 45 && silentBlock_ != step / 120 && !refusalWaits &&
        now + Cost(SilentLogon) < end_) {
        silentBlock_ = step / 120;
        return inject(SilentLogon, *pick(false));
    }

    if (round_.empty()) {
        round_.assign(std::begin(kRound), std::end(kRound));
        std::shuffle(round_.begin(), round_.end(), random_);
        std::stable_partition(round_.begin(), round_.end(), Long);
    }
    for (auto it = round_.begin(); it != round_.end(); ++it) {
        if (now + Cost(*it) >= end_) continue;
        Link* l = pick(NeedsRadio(*it));
        if (!l) continue;
        const int fault = *it;
        round_.erase(it);
        return inject(fault, *l);
    }
}

void KyltoLinks::Inject(int fault, Link& l, Clock::time_point now) {
    kylto_sim::Server& s = *l.server;
    const int connections = s.connections();
    const int restarts = restarts_;
    const auto length = std::chrono::milliseconds(500 + random_() % 1500);
    // The connection must outlive the fault: judged a second after (unless a restart came).
    auto judge = [&](std::chrono::milliseconds after) {
        Later(l, after, [this, &l, fault, connections, restarts](Clock::time_point) {
            if (restarts_ != restarts) return true;
            ++judged_[fault];
            survived_[fault] +=
                l.server->connections() == connections && l.server->openConnections() == 1;
            return true;
        });
    };
    auto behaviour = [&](auto change) {
        kylto_sim::Behaviour b;
        change(b);
        s.setBehaviour(b);
    };
    // Counted once the server has seen the logon it answers (or not) as told.
    auto onLogon = [&](std::function<void()> then) {
        const std::size_t logons = s.commands("logon").size();
        Later(l, 0ms, [this, &l, fault, logons, then, since = now](Clock::time_point at) {
            if (l.server->commands("logon").size() > logons) {
                l.Normal();
                ++injected_[fault];
                then();
                return true;
            }
            if (at < since + 20s) return false;
            l.Normal();
            return true;
        });
    };

    switch (fault) {
        case Up:
            // After an outgoing stream the connector takes no write for 2 s (its pause).
            l.unit->StartMessage(jps_sim::Tone(300 + random_() % 900, length));
            l.busyUntil = l.radioBusyUntil = now + length + 3500ms;
            break;
        case Down:
            s.sendStream(kylto_sim::tone(300 + random_() % 900, int(length.count()), 16000));
            // The radio hears it one jitter buffer (1 s) later.
            l.busyUntil = l.radioBusyUntil = now + length + 2500ms;
            break;
        case DropUp:
            // The stream starts once the JPS side has buffered 1 s of it.
            l.unit->StartMessage(jps_sim::Tone(500, 4000ms));
            l.radioBusyUntil = now + 5500ms;
            Later(l, std::chrono::milliseconds(2000 + random_() % 1000), [this, &l](auto) {
                const auto streams = l.server->streams();
                midStream_[0] += !streams.empty() &&
                                 streams.back().connection == Newest(*l.server) &&
                                 !streams.back().stopped && !streams.back().packetIds.empty();
                Drop(l);
                return true;
            });
            break;
        case DropDown: {
            auto done = std::make_shared<std::future<bool>>(
                s.sendStream(kylto_sim::tone(450, 3000, 16000)).done);
            l.radioBusyUntil = Clock::time_point::max();
            Later(l, std::chrono::milliseconds(1200 + random_() % 800), [this, &l, done](auto) {
                midStream_[1] += done->wait_for(0s) != std::future_status::ready;
                const auto droppedAt = Clock::now();
                Drop(l);
                // The radio's message must end once the audio buffered before the drop has
                // played, well before the 20 s flow time-out would end it: with its end packet,
                // or keepalives follow (only an idle connector sends them). Meanwhile the link
                // takes faults that send no message.
                Later(
                    l, 0ms,
                    [this, &l, droppedAt](Clock::time_point at) {
                        const bool ended = At(l.headerOnly) > droppedAt;
                        if (!ended && at < droppedAt + 15s) return false;
                        if (ended) {
                            ++radioEnded_;
                            const auto after =
                                std::chrono::duration_cast<std::chrono::milliseconds>(
                                    At(l.headerOnly) - droppedAt);
                            radioEnd_[0] = radioEnded_ == 1 ? after : std::min(radioEnd_[0], after);
                            radioEnd_[1] = std::max(radioEnd_[1], after);
                        }
                        l.radioBusyUntil = at + 1s;
                        return true;
                    },
                    false);
                return true;
            });
            break;
        }
        case NotJson: {
            static const char* const texts[] = {"not JSON at all", R"({"command": "on_channel_)",
                                                "<html>maintenance</html>", "}{", "\x01\x02\x03"};
            s.sendText(texts[random_() % std::size(texts)]);
            judge(1000ms);
            break;
        }
        case UnknownCommand: {
            const std::string texts[] = {
                fmt::format(R"({{"command":"on_weather","channel":"{}"}})", l.channel),
                R"({"command":"on_user_joined","user":"someone"})",
                R"({"command":"reticulate","stream_id":4,"status":"splines"})"};
            s.sendText(texts[random_() % std::size(texts)]);
            judge(1000ms);
            break;
        }
        case ShortAudio: {
            std::vector<std::uint8_t> bytes(1 + random_() % (kylto_sim::AudioHeaderLen - 1));
            for (auto& b : bytes) b = std::uint8_t(random_());
            bytes[0] = kylto_sim::AudioPacketType;
            s.sendBinary(bytes);
            judge(1000ms);
            break;
        }
        case UnknownStream: {
            // A good Opus packet of a stream nobody announced.
            static const std::vector<std::uint8_t> opus = [] {
                auto encoder = kylto_sim::OpusEncoderHandle::create(16000, 1);
                return encoder ? encoder->encode(kylto_sim::tone(440, 20, 16000).samples)
                               : std::vector<std::uint8_t>(40, 0x5a);
            }();
            s.sendBinary(
                kylto_sim::buildAudioPacket(900000 + random_() % 1000, 1 + random_() % 100, opus));
            judge(1000ms);
            break;
        }
        case BadCodec: {
            // No header, a short one, a zero frame count, a zero duration.
            static const std::pair<const char*, long long> formats[] = {
                {"", 20}, {"gD4B", 20}, {"gD4AFA==", 20}, {"gD4BFA==", 0}};
            const auto& [header, duration] = formats[random_() % std::size(formats)];
            kylto_sim::StreamOptions bad;
            bad.codecHeader = header;
            bad.packetDuration = duration;
            s.sendStream(kylto_sim::tone(440, 300, 16000), bad);
            judge(1500ms);
            break;
        }
        case Oversized: {
            const std::size_t size = kMaxMessage + 1 + random_() % 4096;
            if (random_() % 2) {
                s.sendText(std::string(size, 'x'));
            } else {
                s.sendBinary(std::vector<std::uint8_t>(size, kylto_sim::AudioPacketType));
            }
            l.awaitConnections = connections + 1;
            break;
        }
        case ServerError: {
            // The connector logs on again on the same connection.
            const std::size_t logons = s.commands("logon").size();
            s.sendServerError(fmt::format("soak maintenance {}", injected_[fault] + 1));
            Later(l, 0ms,
                  [this, &l, logons, newest = Newest(s), since = now](Clock::time_point at) {
                      const auto all = l.server->commands("logon");
                      if (all.size() > logons && all.back().connection == newest) {
                          ++relogons_;
                          return true;
                      }
                      return at > since + 10s;
                  });
            break;
        }
        case Offline:
            s.sendChannelStatus(l.channel, "offline");
            l.awaitConnections = connections + 1;
            break;
        case Hang: {
            behaviour([](kylto_sim::Behaviour& b) { b.handshake = kylto_sim::Handshake::Hang; });
            const int taken = s.tcpConnections();
            Drop(l);
            // Accepting again once one opening hangs: the next attempt succeeds.
            Later(l, 0ms, [this, &l, taken, since = now](Clock::time_point at) {
                if (l.server->tcpConnections() > taken) {
                    l.Normal();
                    ++injected_[Hang];
                    return true;
                }
                if (at < since + 20s) return false;
                l.Normal();
                return true;
            });
            break;
        }
        case Stall:
        case Vanish:
            InjectDeadServer(fault, l, now);
            break;
        case SilentLogon:
            behaviour([](kylto_sim::Behaviour& b) { b.logon = kylto_sim::LogonAnswer::Silent; });
            Drop(l);
            // The unanswered connection, then the one after its time-out.
            l.awaitConnections = connections + 2;
            l.silentLogon = true;
            onLogon([this, &l, since = now] {
                Later(l, 0ms, [&l, since](Clock::time_point at) {
                    if (l.server->connections() < l.awaitConnections && at < since + 60s) {
                        return false;
                    }
                    l.silentLogon = false;
                    return true;
                });
            });
            break;
        case Refuse:
            behaviour([](kylto_sim::Behaviour& b) {
                b.logon = kylto_sim::LogonAnswer::Refuse;
                b.logonError = kRefusal;
            });
            Drop(l);
            l.awaitRestart = l.refusing = true;
            onLogon([&l] { l.refusing = false; });
            break;
    }
    if (fault != Hang && fault != SilentLogon && fault != Refuse) ++injected_[fault];
}

void KyltoLinks::InjectDeadServer(int fault, Link& l, Clock::time_point now) {
    // The stream starts once the JPS side has buffered 1 s of the message; the server dies
    // while it crosses.
    l.unit->StartMessage(jps_sim::Tone(500, 4000ms));
    l.radioBusyUntil = now + 6s;
    l.deadServer = true;
    l.awaitConnections = l.server->connections() + 1;
    Later(l, std::chrono::milliseconds(1500 + random_() % 1000), [this, &l, fault](auto) {
        const int connections = l.server->connections();
        const auto died = Clock::now();
        fault == Stall ? l.server->stall() : l.server->vanish();
        // Back once the connector has logged on over a new connection.
        Later(l, 0ms, [this, &l, fault, connections, died](Clock::time_point at) {
            const auto logons = l.server->commands("logon");
            const bool back = l.server->connections() > connections && !logons.empty() &&
                              logons.back().connection == Newest(*l.server);
            if (!back && at < died + 40s) return false;
            ++deadJudged_[fault];
            if (!back) {
                l.deadServer = false;
                return true;
            }
            const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(at - died);
            auto& [soonest, latest] = deadRecovery_[fault];
            soonest = deadBack_[fault]++ == 0 ? after : std::min(soonest, after);
            latest = std::max(latest, after);
            CrossAfterDeadServer(l, fault);
            return true;
        });
        return true;
    });
}

void KyltoLinks::CrossAfterDeadServer(Link& l, int fault) {
    // From the radio, once its message from before is over and the logon a moment old.
    Later(l, 0ms,
          [this, &l, fault, streams = std::size_t(0),
           since = Clock::time_point{}](Clock::time_point at) mutable {
              kylto_sim::Server& s = *l.server;
              if (since == Clock::time_point{}) {
                  if (at < l.radioBusyUntil || at < s.commands("logon").back().at + 300ms)
                      return false;
                  l.unit->WaitMessageSent();
                  streams = s.streams().size();
                  l.unit->StartMessage(jps_sim::Tone(650, 1000ms));
                  since = at;
                  return false;
              }
              const auto all = s.streams();
              const bool crossed = all.size() > streams && all.back().stopped &&
                                   all.back().connection == Newest(s) &&
                                   all.back().packetIds.size() >= 40;
              if (!crossed && at < since + 15s) return false;
              deadUp_[fault] += crossed;
              // Then from the talk group.
              const std::size_t heard = l.unit->Received().size();
              s.sendStream(kylto_sim::tone(440, 1000, 16000));
              Later(l, 0ms, [this, &l, fault, heard, since = at](Clock::time_point now) {
                  std::size_t audio = 0;
                  const bool ended = MessageEnded(heard, audio)(l.unit->Received());
                  if (!(ended && audio >= 9) && now < since + 15s) return false;
                  deadDown_[fault] += ended && audio >= 9;
                  l.radioBusyUntil = now + 1s;
                  l.deadServer = false;
                  return true;
              });
              return true;
          });
}

void KyltoLinks::CheckDeadServers(const std::string& log, Checks& check) const {
    for (int fault : {Stall, Vanish}) {
        auto of = [&](const std::map<int, std::size_t>& m) {
            auto it = m.find(fault);
            return it == m.end() ? std::size_t(0) : it->second;
        };
        const std::size_t judged = of(deadJudged_);
        if (judged == 0) {
            std::cout << fmt::format("  skip  {} (not injected)\n", kFaultNames[fault]);
            continue;
        }
        const auto recovery =
            deadRecovery_.count(fault)
                ? deadRecovery_.at(fault)
                : std::pair<std::chrono::milliseconds, std::chrono::milliseconds>{};
        check(of(deadBack_) == judged,
              fmt::format("the link is back online after every {}: {} of {}, {} to {} ms after it",
                          kFaultNames[fault], of(deadBack_), judged, recovery.first.count(),
                          recovery.second.count()));
        check(of(deadUp_) == judged && of(deadDown_) == judged,
              fmt::format("a message crosses each way right after every {}: from the radio {} of "
                          "{}, from the talk group {} of {}",
                          kFaultNames[fault], of(deadUp_), judged, of(deadDown_), judged));
        // The line that tells why the connection ended.
        const std::string cause =
            fault == Stall ? "timed out after 5000 ms" : "within 5000 ms of a ping";
        const std::size_t lines = CountLinesIf(log, [&](std::string_view line) {
            return line.find(" Kylto] ") != std::string_view::npos &&
                   line.find(cause) != std::string_view::npos;
        });
        check(lines >= judged, fmt::format("log \"...{}\" x{} for {} x{}", cause, lines,
                                           kFaultNames[fault], judged));
    }
}

bool KyltoLinks::HoldsRestart() const {
    return std::any_of(links_.begin(), links_.end(),
                       [](const auto& l) { return l->silentLogon || l->deadServer; });
}

void KyltoLinks::Restarted() {
    ++restarts_;
    restartedAt_ = Clock::now();
    for (auto& l : links_) {
        // A refusal still to come would now meet the new connector: it is called off.
        if (l->refusing) {
            l->Normal();
            l->refusing = false;
        }
        l->awaitRestart = false;
        l->awaitConnections = std::max(l->awaitConnections, l->server->connections() + 1);
    }
}

bool KyltoLinks::Finish() {
    end_ = Clock::now();
    const auto limit = end_ + 60s;
    for (auto now = Clock::now(); !actions_.empty() && now < limit; now = Clock::now()) {
        RunActions(now);
        std::this_thread::sleep_for(100ms);
    }
    bool waits = false;
    for (auto& l : links_) {
        l->Normal();
        l->unit->WaitMessageSent();
        waits |= l->awaitRestart;
    }
    return waits;
}

void KyltoLinks::CheckMessages(Checks& check) {
    for (auto& lp : links_) {
        Link& l = *lp;
        kylto_sim::Server& s = *l.server;
        {
            // Radio -> talk group: one stream, numbered without a gap, the same waveform.
            const std::size_t before = s.streams().size();
            const kylto_sim::Pcm clip = kylto_sim::sweep(300, 3000, 2000, 8000);
            l.unit->SendMessage(clip.samples);
            std::vector<kylto_sim::ReceivedStream> streams;
            Eventually(
                [&] {
                    streams = s.streams();
                    return streams.size() > before && streams.back().stopped;
                },
                20s);
            bool ok = streams.size() == before + 1 && streams.back().stopped;
            std::string what =
                fmt::format("{} stream(s), {}", streams.size() - before,
                            !streams.empty() && streams.back().stopped ? "stopped" : "not stopped");
            if (ok) {
                const kylto_sim::ReceivedStream& st = streams.back();
                std::size_t gaps = 0;
                for (std::size_t i = 0; i < st.packetIds.size(); ++i)
                    gaps += st.packetIds[i] != i + 1;
                const auto got = st.format ? kylto_sim::resample(kylto_sim::firstChannel(st.audio),
                                                                 st.audio.sampleRate, 8000)
                                           : std::vector<std::int16_t>{};
                const double level = kylto_sim::levelDb(got),
                             want = kylto_sim::levelDb(clip.samples);
                const double heard = kylto_sim::windowsHeard(clip.samples, got);
                const std::size_t n = st.packetIds.size();
                ok = gaps == 0 && n == 100 && st.undecodable == 0 &&
                     std::abs(level - want) <= 3.0 && heard >= 0.75;
                what = fmt::format(
                    "{} packets of 20 ms (100 sent), {} out of place, {} undecodable, level {:.1f} "
                    "dB for {:.1f}, {:.0f} % of the windows heard",
                    n, gaps, st.undecodable, level, want, heard * 100);
            }
            check(ok, fmt::format("{}: a 2 s radio message reaches the talk group whole: {}",
                                  l.name, what));
        }
        {
            // Talk group -> radio, right after: the stream starts in the connector's pause after
            // the radio's message, and must reach the radio whole: the audio, then the end packet.
            const std::size_t before = l.unit->Received().size();
            const kylto_sim::Pcm clip = kylto_sim::sweep(300, 3000, 2000, 16000);
            const bool sent = s.sendStream(clip).done.get();
            std::size_t audio = 0;
            const bool ended = l.unit->WaitFor(MessageEnded(before, audio), 15s);
            std::vector<std::int16_t> heard;
            const auto ds = l.unit->Received();
            for (std::size_t i = before; i < ds.size(); ++i) {
                if (ds[i].kind == Kind::HeaderOnly && !heard.empty()) break;
                if (ds[i].kind != Kind::Audio) continue;
                const auto pcm = jps_sim::DecodeMuLaw(jps_sim::Payload(ds[i].bytes));
                heard.insert(heard.end(), pcm.begin(), pcm.end());
            }
            const auto want = kylto_sim::resample(clip.samples, 16000, 8000);
            const double level = kylto_sim::levelDb(heard), wantLevel = kylto_sim::levelDb(want);
            const double windows = kylto_sim::windowsHeard(want, heard);
            const bool ok = sent && ended && audio == 20 && std::abs(level - wantLevel) <= 3.0 &&
                            windows >= 0.75;
            check(ok, fmt::format("{}: a 2 s talk-group message reaches the radio whole: {} audio "
                                  "datagrams (20 sent){}, level {:.1f} dB for {:.1f}, {:.0f} % of "
                                  "the windows heard{}",
                                  l.name, audio, ended ? " and the end packet" : ", no end packet",
                                  level, wantLevel, windows * 100,
                                  sent ? "" : "; the server could not send it all"));
        }
    }
    // Every stream of the whole run, cut short by a drop or not: numbered 1, 2, 3, ... without
    // a gap, every packet decodable, no packet outside a stream. Streams that the server
    // stopped itself at once (a flood) are left out: they end before their audio begins.
    std::size_t streams = 0, broken = 0, stray = 0;
    for (auto& l : links_) {
        for (const kylto_sim::ReceivedStream& st : l->server->streams()) {
            if (st.interrupted) continue;
            ++streams;
            bool whole = st.undecodable == 0;
            for (std::size_t i = 0; i < st.packetIds.size(); ++i) whole &= st.packetIds[i] == i + 1;
            broken += !whole;
        }
        stray += std::size_t(l->server->strayPackets());
    }
    if (!links_.empty()) {
        check(broken == 0 && stray == 0,
              fmt::format("every stream from the radio during the run numbered without a gap and "
                          "decodable: {} of {}; audio packets outside a stream: {}",
                          streams - broken, streams, stray));
    }
}

void KyltoLinks::CheckLog(const std::string& log, Checks& check) const {
    if (links_.empty()) return;
    // The connector's own lines: "[Talk group N Kylto] ...".
    auto lines = [&](std::initializer_list<std::string> parts) {
        return CountLinesIf(log, [&](std::string_view line) {
            if (line.find(" Kylto] ") == std::string_view::npos) return false;
            return std::all_of(parts.begin(), parts.end(), [&](const std::string& p) {
                return line.find(p) != std::string_view::npos;
            });
        });
    };
    auto at = [&](int fault) {
        auto it = injected_.find(fault);
        return it == injected_.end() ? std::size_t(0) : it->second;
    };
    // At least once per fault injected.
    auto logged = [&](int fault, std::size_t n, const std::string& what) {
        if (at(fault) == 0) {
            std::cout << fmt::format("  skip  {} (not injected)\n", what);
            return;
        }
        check(n >= at(fault),
              fmt::format("{} x{} for {} x{}", what, n, kFaultNames[fault], at(fault)));
    };
    // A read that ends because the server went (not because the connector closed the
    // connection itself, nor the bound).
    const std::size_t serverWent = CountLinesIf(log, [](std::string_view line) {
        return line.find(" Kylto] Failed to read from websocket: ") != std::string_view::npos &&
               line.find("use of closed connection") == std::string_view::npos &&
               line.find("limit") == std::string_view::npos;
    });
    const std::size_t dropFaults = at(DropUp) + at(DropDown);
    if (dropFaults > 0) {
        check(serverWent >= drops_,
              fmt::format("log \"Failed to read from websocket: ...\" (the server went) x{} for "
                          "{} drops ({} while the radio talked, {} while the talk group talked; "
                          "{} and {} of them mid-stream)",
                          serverWent, drops_, at(DropUp), at(DropDown), midStream_[0],
                          midStream_[1]));
        check(midStream_[0] + midStream_[1] > 0, "at least one drop came while a stream crossed");
    }
    if (at(DropDown) > 0) {
        check(radioEnded_ == at(DropDown),
              fmt::format("the radio's message ends after every drop while the talk group talked: "
                          "{} of {}, {} to {} ms after the drop",
                          radioEnded_, at(DropDown), radioEnd_[0].count(), radioEnd_[1].count()));
    }
    for (int fault : {NotJson, UnknownCommand, ShortAudio, UnknownStream, BadCodec}) {
        auto j = judged_.find(fault);
        auto s = survived_.find(fault);
        const std::size_t judged = j == judged_.end() ? 0 : j->second;
        const std::size_t survived = s == survived_.end() ? 0 : s->second;
        if (at(fault) == 0) continue;
        check(survived == judged, fmt::format("the connection outlives {}: {} of {} (judged; {} "
                                              "injected)",
                                              kFaultNames[fault], survived, judged, at(fault)));
    }
    logged(BadCodec, lines({"Unable to create opus decoder: invalid stream format"}),
           "log \"Unable to create opus decoder: invalid stream format\"");
    logged(Oversized, lines({"Failed to read from websocket: ", "limit"}),
           "log \"Failed to read from websocket: ...limit\"");
    logged(ServerError, lines({"Server error: soak maintenance"}), "log \"Server error: ...\"");
    if (at(ServerError) > 0) {
        check(relogons_ == at(ServerError),
              fmt::format("a new logon on the same connection after each server error: {} of {}",
                          relogons_, at(ServerError)));
    }
    logged(Offline, lines({"Channel disconnected"}), "log \"Channel disconnected\"");
    logged(Hang, lines({"opening the connection to 127.0.0.1:", "timed out after 2000 ms"}),
           "log \"opening the connection to ... timed out after 2000 ms\"");
    logged(SilentLogon, lines({"No authorization response for 30s. Reconnecting"}),
           "log \"No authorization response for 30s. Reconnecting\"");
    logged(Refuse, lines({fmt::format("Authorization failed for user '{}': {}", kUser, kRefusal)}),
           fmt::format("log \"Authorization failed for user '{}': {}\"", kUser, kRefusal));
    logged(Refuse, lines({"Waiting 5m0s before the next authorization attempt"}),
           "log \"Waiting 5m0s before the next authorization attempt\"");
    logged(Up, lines({"Outgoing message is over"}), "log \"... Kylto] Outgoing message is over\"");
    logged(Down, lines({"Incoming message is over"}),
           "log \"... Kylto] Incoming message is over\"");
    CheckDeadServers(log, check);
    check(log.find(kPassword) == std::string::npos, "the Channel API password is not in the log");
    std::cout << fmt::format(
        "  info  Channel API connections opened: {}; reconnections logged: {}\n",
        [&] {
            int n = 0;
            for (auto& l : links_) n += l->server->connections();
            return n;
        }(),
        lines({"Reconnecting to Channel API server"}));
}

bool KyltoLinks::Renew() {
    std::vector<int> before;
    for (auto& l : links_) {
        before.push_back(l->server->connections());
        l->server->drop();
    }
    return Eventually(
        [&] {
            for (std::size_t i = 0; i < links_.size(); ++i) {
                const kylto_sim::Server& s = *links_[i]->server;
                const auto logons = s.commands("logon");
                if (s.connections() <= before[i] || s.openConnections() != 1 || logons.empty() ||
                    logons.back().connection != Newest(s)) {
                    return false;
                }
            }
            return true;
        },
        30s);
}

std::string KyltoLinks::Injected() const {
    std::string out;
    for (auto [fault, n] : injected_) out += fmt::format(" {} x{};", kFaultNames[fault], n);
    return out;
}

kylto_sim::Server* KyltoLinks::FloodServer() {
    return links_.empty() ? nullptr : links_.front()->server.get();
}

jps_sim::Unit* KyltoLinks::FloodRadio() {
    return links_.empty() ? nullptr : links_.front()->unit.get();
}

}  // namespace soak
