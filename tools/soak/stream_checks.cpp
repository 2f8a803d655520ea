/*
 * Two checks of the connector's handling of incoming audio, driven through the simulated server.
 * CheckOverlappingStreams starts a second tone stream while the radio is already hearing the
 * first, then counts switches between the two frequencies in the samples the radio got after the
 * call began. CheckStalledStreamEnds sends a stream without its stop and keeps up unrelated
 * traffic every 0.5 s, polling `receiving` to time when the stream ends, then looks for the stall
 * line in the log. Both take counts before they start so that earlier traffic in the radio's
 * history or the log is not counted.
 */
#include "tools/soak/stream_checks.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <thread>

#include "tools/kylto_sim/audio.h"
#include "tools/kylto_sim/messages.h"

namespace soak {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts only from index `from`, so audio from before the check began cannot satisfy a wait.
std::size_t AudioDatagrams(const std::vector<jps_sim::Datagram>& got, std::size_t from) {
    std::size_t n = 0;
    for (std::size_t i = from; i < got.size(); ++i) n += got[i].kind == jps_sim::Kind::Audio;
    return n;
}

// How often `line` stands in the log at `path`.
std::size_t Logged(const std::filesystem::path& path, const std::string& line) {
    std::ifstream in(path, std::ios::binary);
    std::size_t n = 0;
    // Counts matching lines, not matches; a log that cannot be opened counts 0 because the first
    // getline fails.
    for (std::string text; std::getline(in, text);) n += text.find(line) != std::string::npos;
    return n;
}

}  // namespace

void CheckOverlappingStreams(kylto_sim::Server& server, jps_sim::Unit& radio, Checks& check) {
    const std::size_t datagramsBefore = radio.Received().size();
    const std::size_t samplesBefore = radio.ReceivedAudio().size();
    auto first = server.sendStream(kylto_sim::tone(350, 2000, 8000));
    const bool heardFirst = radio.WaitFor(
        [&](const auto& got) { return AudioDatagrams(got, datagramsBefore) >= 3; }, 10s);
    auto second = server.sendStream(kylto_sim::tone(400, 2000, 8000));
    const bool sent = first.done.get() && second.done.get();
    const bool ended = radio.WaitFor(
        [&](const auto& got) {
            // Done when the latest datagram since the start is a header-only one.
            return got.size() > datagramsBefore && got.back().kind == jps_sim::Kind::HeaderOnly;
        },
        10s);
    const auto heard = radio.ReceivedAudio();
    const std::span<const std::int16_t> message =
        std::span(heard).subspan(std::min(samplesBefore, heard.size()));
    // Exactly one switch means the first talker, then the second; a mix would give many.
    const int switches = kylto_sim::toneSwitches(message, 350, 400);
    std::cout << fmt::format(
        "overlapping streams: the radio heard {:.1f} s, {} switch(es) between "
        "the two talkers\n",
        double(message.size()) / 8000, switches);
    check(heardFirst && sent && ended && switches == 1,
          "two overlapping streams: the radio hears one talker at a time");
}

void CheckStalledStreamEnds(kylto_sim::Server& server, const std::function<bool()>& receiving,
                            const std::filesystem::path& logPath, Checks& check) {
    const std::string stallLine = "Incoming message stalled for 20s";
    const std::size_t stallsBefore = Logged(logPath, stallLine);
    kylto_sim::StreamOptions options;
    options.sendStop = false;
    auto stream = server.sendStream(kylto_sim::tone(300, 200, 8000), options);
    const bool sent = stream.done.get();
    // The clock starts after every packet of the stream was sent, so the measured end is relative
    // to its last audio.
    const auto lastAudio = Clock::now();
    // An id 1000 above the stalled stream's, so these packets belong to a different stream.
    const std::uint32_t other = stream.streamId + 1000;
    std::optional<Clock::duration> ended;
    // One round every 0.5 s, each of the four kinds coming every 2 s, until `receiving` first
    // reads false or 30 s have passed.
    for (int i = 0; !ended && Clock::now() - lastAudio < 30s; ++i) {
        switch (i % 4) {
            case 0:
                // The second argument grows by one each cycle of four rounds.
                server.sendBinary(kylto_sim::toneAudioPacket(other, 1 + i / 4));
                break;
            case 1:
                server.sendBinary(kylto_sim::toneAudioPacket(stream.streamId, 11, true));
                break;
            case 2:
                server.sendText("not JSON, not audio");
                break;
            default:
                server.ping();
        }
        // Only the first not-receiving reading is kept; its resolution is the 0.5 s round plus the
        // time the calls take.
        if (!ended && !receiving()) ended = Clock::now() - lastAudio;
        std::this_thread::sleep_for(500ms);
    }
    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    std::cout << (ended ? fmt::format("stalled stream: receiving until {:.1f} s after its last "
                                      "audio, with other traffic every 0.5 s\n",
                                      seconds(*ended))
                        : std::string("stalled stream: still receiving 30 s after its last "
                                      "audio, with other traffic every 0.5 s\n"));
    // The log may be written a little after the status changes, hence a 5 s wait.
    const bool stallEnd = Eventually([&] { return Logged(logPath, stallLine) > stallsBefore; }, 5s);
    // The `ended &&` comes before the dereference, so an empty optional is never read.
    check(sent && ended && *ended >= 19s && *ended <= 25s && stallEnd,
          "a stalled stream ends 20 s after its last audio whatever else the server sends");
}

}  // namespace soak
