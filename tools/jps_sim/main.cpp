// jps_sim: a simulated JPS radio-over-IP unit for trying the bridge by hand.
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "tools/jps_sim/schedule.h"
#include "tools/jps_sim/unit.h"

namespace {

using namespace std::chrono_literals;
using namespace jps_sim;

// Printed in full after any parse error and for --help; Parse reads the flags it lists and Run
// reads the commands.
constexpr const char* kUsage = R"(Usage: jps_sim --port PORT --peer IP:PORT [options]

A simulated JPS radio-over-IP unit. It listens on a UDP port, sends a keepalive packet every
second, sends a voice message as 100 ms audio datagrams of G.711 mu-law followed by an end
packet, and prints what it receives.

  --port PORT          UDP port of the unit: the bridge connector's "remote_port"
  --peer IP:PORT       the bridge connector's "local_ip" and "local_port"
  --bind IP            address to listen on (default 127.0.0.1): the connector's "remote_ip"
  --keepalive-ms MS    keepalive period in milliseconds (default 1000)
  --send FILE.wav      the voice message, from a WAV file of 16-bit PCM, 8000 Hz, mono
  --tone HZ            the voice message, a sine tone (default: 440 Hz when --send is absent)
  --seconds S          length of the tone in seconds (default 3)
  --every S            send the voice message S seconds after start and again every S seconds,
                       counted from the start of one message to the start of the next (a
                       start that falls while a message is still going out is skipped)
  --record FILE.wav    write the audio received to FILE.wav when the program ends
  --help               this text

Commands on standard input, one per line:
  send        send the voice message now
  silent      stop sending keepalives        talk   send them again
  away        close the socket (unit gone)   back   open it again on the same port
  malformed   send two malformed datagrams   oversize  send a 1000-byte datagram
  quit        end the program (as do Ctrl+C and a terminate signal)
)";

// Defaults apply when a flag is absent. An every of 0 means the message never goes out on a timer,
// only on the send command.
struct Options {
    UnitOptions unit;
    std::string sendFile;
    double toneHz = 440;
    double seconds = 3;
    double every = 0;
    std::string recordFile;
};

// Accepts only a whole string that std::from_chars reads as a non-negative number. "3" and "2.5"
// pass, while "3s", "" and "-1" fail, and so does "+3", since from_chars takes no leading plus
// sign.
bool ParseNumber(std::string_view text, double& value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value >= 0;
}

bool ParsePort(std::string_view text, std::uint16_t& port) {
    double v;
    // Rejects 0, fractions such as 80.5, and anything above 65535, so the cast below cannot wrap.
    if (!ParseNumber(text, v) || v < 1 || v > 65535 || v != int(v)) return false;
    port = std::uint16_t(v);
    return true;
}

// Returns an error text, or nothing when the options are complete.
std::optional<std::string> Parse(int argc, char** argv, Options& o, bool& help) {
    bool havePort = false, havePeer = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view flag = argv[i];
        // --help wins as soon as it is met, but an error in an earlier flag is returned first:
        // "--port x --help" reports a bad port.
        if (flag == "--help" || flag == "-h") {
            help = true;
            return std::nullopt;
        }
        // Every flag but --help takes the next argument as its value, even when the flag turns out
        // to be unknown, so a last flag with nothing after it is an error.
        if (i + 1 >= argc) return fmt::format("{} needs a value", flag);
        std::string_view value = argv[++i];
        double number = 0;
        if (flag == "--port") {
            if (!ParsePort(value, o.unit.port)) return fmt::format("bad port '{}'", value);
            havePort = true;
        } else if (flag == "--peer") {
            // The last colon splits off the port, so IPv6 literals keep their inner colons:
            // "[::1]:5000" gives port 5000 and, once the brackets are stripped below, the address
            // "::1".
            auto colon = value.rfind(':');
            if (colon == std::string_view::npos ||
                !ParsePort(value.substr(colon + 1), o.unit.peerPort)) {
                return fmt::format("--peer wants IP:PORT, not '{}'", value);
            }
            std::string_view ip = value.substr(0, colon);
            if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']')
                ip = ip.substr(1, ip.size() - 2);
            o.unit.peerIp = std::string(ip);
            havePeer = true;
        } else if (flag == "--bind") {
            o.unit.bindIp = std::string(value);
        } else if (flag == "--keepalive-ms" && ParseNumber(value, number) && number >= 1) {
            o.unit.keepalive = std::chrono::milliseconds(std::int64_t(number));
        } else if (flag == "--send") {
            o.sendFile = std::string(value);
        } else if (flag == "--tone" && ParseNumber(value, number) && number > 0) {
            o.toneHz = number;
        } else if (flag == "--seconds" && ParseNumber(value, number)) {
            o.seconds = number;
        } else if (flag == "--every" && ParseNumber(value, number) && number > 0) {
            o.every = number;
        } else if (flag == "--record") {
            o.recordFile = std::string(value);
        } else {
            return fmt::format("unknown option or bad value: {} {}", flag, value);
        }
    }
    if (!havePort || !havePeer) return std::string("--port and --peer are required");
    return std::nullopt;
}

// Prints what arrives: keepalives, the start and end of each audio message, odd datagrams.
class Printer {
  public:
    // Runs on the unit's receive thread. A run of audio datagrams is reported once, at its first
    // datagram. The next header-only datagram after audio counts as that message's end packet, and
    // any other header-only datagram counts as a keepalive.
    void operator()(const Datagram& d) {
        switch (d.kind) {
            case Kind::Audio:
                if (audioCount_++ == 0) Say("audio message started");
                return;
            case Kind::HeaderOnly:
                if (audioCount_ > 0) {
                    Say(fmt::format("audio message ended: {} datagrams ({:.1f} s), end packet #{}",
                                    audioCount_, audioCount_ / 10.0, d.bytes[0]));
                    audioCount_ = 0;
                } else {
                    Say(fmt::format("keepalive #{}", d.bytes[0]));
                }
                return;
            default:
                Say(fmt::format("{} datagram of {} bytes", KindName(d.kind), d.bytes.size()));
        }
    }

  private:
    static void Say(const std::string& text) {
        // Flushed at once so that lines show up as they arrive, even when standard output is a
        // pipe.
        std::fputs((text + "\n").c_str(), stdout);
        std::fflush(stdout);
    }
    int audioCount_ = 0;  // used by the receive thread only
};

// Polls the signal descriptor and standard input together, using the poll timeout to wake for the
// next scheduled message. Returns on a signal, on quit, or when poll fails.
void Run(Unit& unit, const Samples& message, double every) {
    // Signals are taken from a descriptor, beside standard input.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Sees SIGINT and SIGTERM only because main blocks them before any thread starts.
    int sfd = signalfd(-1, &set, SFD_CLOEXEC);
    bool stdinOpen = true;
    std::string line;
    const auto start = Clock::now();
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(every));
    auto nextSend = start + period;
    for (;;) {
        int timeout = -1;
        if (every > 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(nextSend - Clock::now());
            // The time left until the next start, clamped at 0 so that a start already due makes
            // poll return at once. With every at 0, the timeout stays -1 and poll waits without
            // limit.
            timeout = int(std::max<std::int64_t>(0, left.count()));
        }
        // poll ignores a negative descriptor, so once standard input reaches its end, only signals
        // are watched.
        pollfd fds[2] = {{sfd, POLLIN, 0}, {stdinOpen ? 0 : -1, POLLIN, 0}};
        int ready = poll(fds, 2, timeout);
        if (ready < 0 && errno != EINTR) return;
        if (fds[0].revents != 0) return;
        if (every > 0 && Clock::now() >= nextSend) {
            // On the unit's sender thread, so that commands and signals are still taken while
            // it goes out. A start that finds a message still going out is skipped.
            if (!unit.Sending()) unit.StartMessage(message);
            // Taken from the fixed start rather than from now plus the period, so the starts stay
            // on the grid: with every at 12, a check at 30 s sets the next start to 36 s.
            nextSend = NextOnGrid(start, period, Clock::now());
        }
        if (fds[1].revents == 0) continue;
        char buf[256];
        ssize_t n = read(0, buf, sizeof buf);
        if (n <= 0) {
            stdinOpen = false;  // no more commands; run until a signal
            continue;
        }
        // Input is kept until a newline arrives, so a command split over two reads is still taken
        // whole.
        line.append(buf, std::size_t(n));
        for (auto nl = line.find('\n'); nl != std::string::npos; nl = line.find('\n')) {
            std::string command = line.substr(0, nl);
            line.erase(0, nl + 1);
            if (command == "send") {
                // StartMessage first waits for any message still going out, so this blocks the
                // loop until that message ends.
                unit.StartMessage(message);
            } else if (command == "silent") {
                unit.SetSilent(true);
            } else if (command == "talk") {
                unit.SetSilent(false);
            } else if (command == "away") {
                unit.GoAway();
            } else if (command == "back") {
                if (auto e = unit.ComeBack()) std::cerr << "jps_sim: " << e.Text() << "\n";
            } else if (command == "malformed") {
                // Two datagrams built to be rejected. The first is made from these header
                // constants alone. The second is a full audio datagram whose byte at index 1,
                // where the first puts kVocoderMuLaw, is set to 4.
                unit.SendRaw(Bytes{0, kVocoderMuLaw, 0, kFramesPerDatagram, 0, 0, 0, 0});
                Bytes wrongVocoder = AudioDatagram(0, Samples(kSamplesPerDatagram, 0));
                wrongVocoder[1] = 4;
                unit.SendRaw(wrongVocoder);
            } else if (command == "oversize") {
                unit.SendRaw(Bytes(1000, 0));
            } else if (command == "quit") {
                return;
            } else if (!command.empty()) {
                std::cerr << "jps_sim: unknown command '" << command << "'\n";
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    bool help = false;
    // Exit status is 2 for a bad command line, 1 when the WAV file, the unit or the recording
    // fails, and 0 otherwise.
    if (auto error = Parse(argc, argv, options, help)) {
        std::cerr << "jps_sim: " << *error << "\n\n" << kUsage;
        return 2;
    }
    if (help) {
        std::cout << kUsage;
        return 0;
    }
    Samples message;
    if (!options.sendFile.empty()) {
        if (auto e = ReadWav(options.sendFile, message)) {
            std::cerr << "jps_sim: " << e.Text() << "\n";
            return 1;
        }
    } else {
        message =
            Tone(options.toneHz, std::chrono::milliseconds(std::int64_t(options.seconds * 1000)));
    }

    // Block the signals before any thread starts, so that only the signal descriptor sees them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Threads inherit this mask, so the unit's threads started below never take these signals, and
    // Ctrl+C reaches only the descriptor in Run.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    options.unit.onDatagram = Printer();
    std::unique_ptr<Unit> unit;
    if (auto e = Unit::Start(options.unit, unit)) {
        std::cerr << "jps_sim: " << e.Text() << "\n";
        return 1;
    }
    std::cout << fmt::format("jps_sim: unit on {}:{}, bridge at {}:{}; type 'send' to talk\n",
                             options.unit.bindIp, unit->port(), options.unit.peerIp,
                             options.unit.peerPort)
              << std::flush;
    Run(*unit, message, options.every);
    // Copied while the unit still exists. The reset then joins the unit's threads and closes its
    // socket before the file is written.
    Samples received = unit->ReceivedAudio();
    unit.reset();
    if (!options.recordFile.empty()) {
        if (auto e = WriteWav(options.recordFile, received)) {
            std::cerr << "jps_sim: " << e.Text() << "\n";
            return 1;
        }
        std::cout << fmt::format("jps_sim: wrote {} samples to {}\n", received.size(),
                                 options.recordFile);
    }
    return 0;
}
