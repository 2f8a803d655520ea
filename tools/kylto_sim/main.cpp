// kylto_sim: a Channel API server simulator to run the bridge against by hand. See --help.
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "tools/kylto_sim/server.h"

namespace {

// Printed to stdout by --help and to stderr after a bad argument. It lists the options parseArgs
// accepts and the commands runCommand handles, so the three must change together.
const char* Usage = R"(Usage: kylto_sim [options]

A Channel API server simulator: a WebSocket server that takes a bridge's logon, announces
its channel online, answers start_stream, records and decodes the audio it receives, and
sends incoming streams on command.

Options:
  --address IP            listen address (default 127.0.0.1)
  --port N                listen port (default 8765; 0 picks a free one)
  --cert FILE --key FILE  serve wss with this certificate chain and private key (PEM)
  --logon ANSWER          accept (default), silent, refuse[:ERROR], e.g.
                          refuse:invalid password, or error[:TEXT]: a server error
                          without "seq" (the client logs on again)
  --error-after-logon T   follow each accepted logon (and its online event) with a server
                          error with the text T
  --no-online             do not announce the channel online after a logon
  --start-stream ANSWER   id (default), silent, refuse[:ERROR], late[:MS] (default 25000),
                          or interrupt: the id, then at once on_stream_stop for the stream
  --record DIR            save each stream received as DIR/stream-<id>.wav
  --hang                  take TCP connections and never answer them
  --help                  this text

Commands, one a line on standard input:
  wav FILE [FRAME_MS]     send a 16-bit PCM WAV file as an incoming stream (20 ms frames)
  tone HZ MS [RATE]       send a tone as an incoming stream (16000 Hz by default); two in a
                          row overlap
  open HZ MS [RATE]       the same, but the stream is left open: no on_stream_stop follows
  packet ID [header]      send one audio packet of stream ID (20 ms of a 300 Hz tone at
                          8 kHz), or its 9-byte header alone
  online CHANNEL          send on_channel_status online for CHANNEL
  offline CHANNEL         send on_channel_status offline for CHANNEL
  error TEXT              send a server error
  text JSON               send a text message as given
  ping                    ping every connection
  drop                    drop every connection without a closing handshake
  stall                   every open connection stops reading and floods pings
  vanish                  every open connection stops reading and sending
  quit                    stop (so does the end of the input)
)";

// Keeps each line whole when print is called from more than one thread; main also hands print to
// the server as its log.
std::mutex printMutex;

void print(const std::string& line) {
    std::lock_guard lock(printMutex);
    // std::endl flushes each line, so output appears at once even when stdout is a pipe.
    std::cout << line << std::endl;
}

// "word" or "word:rest".
std::pair<std::string, std::string> split(const std::string& value) {
    // Only the first colon splits the value, so "refuse:a:b" gives "refuse" and "a:b". With no
    // colon the rest is empty.
    auto colon = value.find(':');
    if (colon == std::string::npos) return {value, ""};
    return {value.substr(0, colon), value.substr(colon + 1)};
}

// Reads options left to right, so a repeated option keeps its last value. On failure it returns
// false with the message in error. --help prints the usage text and ends the process with status
// 0.
bool parseArgs(int argc, char** argv, kylto_sim::Options& options, std::string& error) {
    options.port = 8765;
    auto& b = options.behaviour;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the next argument and advances i so the loop skips it. A missing value throws, and
        // the catch below turns that into the error.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
            return argv[++i];
        };
        try {
            if (arg == "--help") {
                std::cout << Usage;
                std::exit(0);
            } else if (arg == "--address") {
                options.address = value();
            } else if (arg == "--port") {
                // std::stoi reads a leading number, so "80x" gives 80; out-of-range ports are
                // rejected on the next line.
                int port = std::stoi(value());
                if (port < 0 || port > 65535) throw std::invalid_argument("bad port");
                options.port = std::uint16_t(port);
            } else if (arg == "--cert") {
                options.certFile = value();
            } else if (arg == "--key") {
                options.keyFile = value();
            } else if (arg == "--record") {
                options.recordDir = value();
            } else if (arg == "--error-after-logon") {
                b.errorAfterLogon = value();
            } else if (arg == "--no-online") {
                b.announceOnline = false;
            } else if (arg == "--hang") {
                b.handshake = kylto_sim::Handshake::Hang;
            } else if (arg == "--logon") {
                auto [kind, text] = split(value());
                if (kind == "accept") {
                    b.logon = kylto_sim::LogonAnswer::Accept;
                } else if (kind == "silent") {
                    b.logon = kylto_sim::LogonAnswer::Silent;
                } else if (kind == "refuse") {
                    b.logon = kylto_sim::LogonAnswer::Refuse;
                    // A plain "refuse" stores an empty logonError, unlike --start-stream refuse.
                    b.logonError = text;
                } else if (kind == "error") {
                    b.logon = kylto_sim::LogonAnswer::ServerError;
                    b.logonError = text;
                } else {
                    throw std::invalid_argument("unknown logon answer " + kind);
                }
            } else if (arg == "--start-stream") {
                auto [kind, text] = split(value());
                if (kind == "id") {
                    b.startStream = kylto_sim::StreamAnswer::Id;
                } else if (kind == "silent") {
                    b.startStream = kylto_sim::StreamAnswer::Silent;
                } else if (kind == "refuse") {
                    b.startStream = kylto_sim::StreamAnswer::Refuse;
                    // An empty text leaves whatever startStreamError already holds.
                    if (!text.empty()) b.startStreamError = text;
                } else if (kind == "interrupt") {
                    b.startStream = kylto_sim::StreamAnswer::Interrupt;
                } else if (kind == "late") {
                    b.startStream = kylto_sim::StreamAnswer::Late;
                    // A plain "late" keeps the existing lateBy; "late:3000" sets it to 3000 ms.
                    if (!text.empty()) b.lateBy = std::chrono::milliseconds(std::stoi(text));
                } else {
                    throw std::invalid_argument("unknown start_stream answer " + kind);
                }
            } else {
                throw std::invalid_argument("unknown option " + arg);
            }
        } catch (const std::exception& e) {
            // arg still holds the option name, because value() only advances i. A std::stoi
            // failure whose message is "stoi" is reported as "--port needs a number", and other
            // messages pass through unchanged.
            error = std::string(e.what()) == "stoi" ? arg + " needs a number" : e.what();
            return false;
        }
    }
    // A certificate without a key, or a key without a certificate, is refused; serving wss needs
    // both.
    if (options.certFile.empty() != options.keyFile.empty()) {
        error = "--cert and --key go together";
        return false;
    }
    return true;
}

// Sends the clip as a new incoming stream cut into frameMs frames. When sendStop is false, no
// on_stream_stop follows and the stream stays open. It then prints the stream id from the returned
// handle.
void sendClip(kylto_sim::Server& server, const kylto_sim::Pcm& clip, int frameMs,
              bool sendStop = true) {
    kylto_sim::StreamOptions options;
    options.frameMs = frameMs;
    options.sendStop = sendStop;
    auto handle = server.sendStream(clip, options);
    print("sending stream " + std::to_string(handle.streamId) + " (" +
          std::to_string(clip.seconds()) + " s)");
}

// The first word picks the command. The rest of the line, with leading whitespace removed, holds
// its arguments. A blank line does nothing.
void runCommand(kylto_sim::Server& server, const std::string& line) {
    std::istringstream in(line);
    std::string word, rest;
    in >> word;
    // Skipping the spaces first means "text" and "error" receive their text from its first
    // non-space character onward, inner spaces intact.
    std::getline(in >> std::ws, rest);
    if (word == "wav") {
        std::istringstream args(rest);
        std::string file;
        int frameMs = 20;
        // FRAME_MS is optional, and with nothing after the file name frameMs stays 20.
        args >> file >> frameMs;
        std::string error;
        auto clip = kylto_sim::readWav(file, &error);
        if (!clip) return print("cannot read " + file + ": " + error);
        sendClip(server, *clip, frameMs);
    } else if (word == "tone" || word == "open") {
        std::istringstream args(rest);
        double hz = 0;
        int ms = 0, rate = 16000;
        // A missing RATE keeps 16000. A missing HZ or MS leaves it at 0, which leads to the usage
        // message below.
        args >> hz >> ms >> rate;
        if (hz <= 0 || ms <= 0) return print("usage: " + word + " HZ MS [RATE]");
        // "open" differs from "tone" only in passing sendStop as false.
        sendClip(server, kylto_sim::tone(hz, ms, rate), 20, word == "tone");
    } else if (word == "packet") {
        std::istringstream args(rest);
        long long id = -1;
        std::string form;
        // The id is read as long long so that negative values and values above 32 bits are refused
        // before it is narrowed to uint32. The packet id is always 1.
        const bool read = bool(args >> id);
        args >> form;
        if (!read || id < 0 || id > 0xFFFFFFFFLL || !(form.empty() || form == "header")) {
            return print("usage: packet ID [header]");
        }
        server.sendBinary(kylto_sim::toneAudioPacket(std::uint32_t(id), 1, form == "header"));
    } else if (word == "online" || word == "offline") {
        // The whole rest of the line is the channel name, and the command word doubles as the
        // status text.
        server.sendChannelStatus(rest, word);
    } else if (word == "error") {
        server.sendServerError(rest);
    } else if (word == "text") {
        server.sendText(rest);
    } else if (word == "ping") {
        server.ping();
    } else if (word == "drop") {
        server.drop();
    } else if (word == "stall") {
        server.stall();
    } else if (word == "vanish") {
        server.vanish();
    } else if (!word.empty()) {
        print("unknown command: " + word + " (see --help)");
    }
}

}  // namespace

// Exits with 2 for bad arguments, 1 if the server throws, and 0 otherwise.
int main(int argc, char** argv) {
    kylto_sim::Options options;
    std::string error;
    if (!parseArgs(argc, argv, options, error)) {
        std::cerr << "kylto_sim: " << error << "\n\n" << Usage;
        return 2;
    }
    options.log = print;
    try {
        kylto_sim::Server server(options);
        print("listening on " + server.url(options.address));
        std::string line;
        while (std::getline(std::cin, line) && line != "quit") runCommand(server, line);
        server.stop();
    } catch (const std::exception& e) {
        std::cerr << "kylto_sim: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
