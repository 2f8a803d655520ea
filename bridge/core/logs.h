// Logging: captioned loggers that all write through one shared log destination, and the
// default log location.
//
// A log line reads "02 Jan 06 15:04:05 MST [caption] message": the local time with the
// platform's zone abbreviation, the caption, the message. Every line feed of the message, the
// last one included, is written as CR LF, so a message with line feeds spans several lines and
// only the first bears the time and caption. Messages carry no level.
//
//   Logger log{"Link #0 JPS"};                      // or: Logger log = NewLogger("Link #0 JPS");
//   log.line("Receiving from", address);            // "Receiving from 10.0.0.2:1221"
//   log.format("Connecting from {} to {}", a, b);   // fmt placeholders
//   log.fatal("Configuration read failed. Exiting... ", err);  // logs, then exit status 1
//   log.fatalLine("Service failed:", err);          // like line, then exit status 1
//   log.crash("Failed to close connection: {}. Panic!", err);  // logs, then platform::panic
//
// Each message reaches the destination as one line in one write, and ends with exactly one line
// feed (one is added unless the text ends with one). Operands print as fmt's "{}" does; text
// operands (anything that converts to std::string_view) print as they are, core::util::Error
// as its Text().
//
// The shared destination is standard output or a RotatingFileWriter. It is installed lazily:
// the first log write, logFilePath(), LoggerUpdate() or LoggerClose() of the process first
// installs the start-up destination, which is what LoggerUpdate(nullptr) installs. So no static
// initialisation order matters, and lines written before the first configuration read go to the
// default log file (or standard output when that cannot be opened). DefaultLogFilePath() and
// IsRunningAsWindowsService() are likewise decided at their first call.
//
// Thread-safety: everything here may be called from any thread. One mutex guards the shared
// destination around each write and around its replacement and closing, so a line written
// while LoggerUpdate replaces the destination goes to the old or the new one, and a line written
// after LoggerClose is dropped. Messages are therefore serialised across all loggers.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "bridge/core/rotating_writer.h"
#include "core/util/error.h"
#include "platform/crash.h"
#include "platform/service_env.h"

namespace bridge::core {

struct AppConfiguration;

// --- Default log location -------------------------------------------------------------------

// Whether the process runs as a service (on Linux: was started by systemd) rather than from a
// console. Fixed at start-up.
bool IsRunningAsWindowsService();

// The default log file path: "./durovoviriv.log" from a console; for a service
// "$LOGS_DIRECTORY/durovoviriv.log" when the unit gives it a log folder that can be listed, else
// "<local application-data folder>/durovoviriv/durovoviriv.log", that folder being made when
// missing, or "./durovoviriv.log" when there is no such folder or it can be neither listed nor
// made. Decided at the first call, fixed afterwards.
const std::string& DefaultLogFilePath();

// The decision behind DefaultLogFilePath, for a given situation.
std::string chooseDefaultLogFilePath(bool service, const platform::EnvLookup& env,
                                     const platform::FolderOps& folders);

// --- Log lines ------------------------------------------------------------------------------

// The local time `t` as "02 Jan 06 15:04:05 MST".
std::string logTimeStamp(std::chrono::system_clock::time_point t);

// One log line: `stamp`, " [", `prefix`, "] ", then `message` with every LF written as CR LF.
std::string formatLogLine(std::string_view stamp, std::string_view prefix,
                          std::string_view message);

// --- Text from outside ---------------------------------------------------------------------

// The most bytes that one text from outside takes in a log line, escapes included.
inline constexpr std::size_t OutsideTextLimit = 4096;

// A text that comes from outside the program (from a peer, or a value of the configuration), as
// a log operand: logger.line("Server error:", outside(r.Error)). It prints on the one line of its
// event, whatever it holds: a control character (below 0x20, and 0x7F) is written escaped, as
// \n, \r, \t or \xHH (\x1b); every other byte as it is. A text that takes more than
// OutsideTextLimit bytes so is cut there (never within a UTF-8 character) and followed by
// " ... (N bytes in all)", N being the length of the text as it came.
// It refers to the text: it lives no longer than the text it was made from.
struct OutsideText {
    std::string_view text;
};

inline OutsideText outside(std::string_view text) {
    return {text};
}

// Appends `text` as OutsideText prints it.
void appendOutside(std::string& out, std::string_view text);

// The line maker behind every logger.
struct LogWriter {
    std::string Prefix;  // the caption

    // Writes one log line made from `message` to the shared destination in one write. Returns
    // the number of bytes of the whole line that the destination accepted and its error.
    std::pair<std::size_t, ::core::util::Error> Write(std::string_view message) const;
};

namespace logtext {

template <typename T>
inline constexpr bool isText = std::is_convertible_v<const T&, std::string_view>;

template <typename T>
void append(std::string& out, const T& operand) {
    if constexpr (isText<T>) {
        out.append(std::string_view(operand));
    } else {
        fmt::format_to(std::back_inserter(out), "{}", operand);
    }
}

// The operands' text joined by single blanks, then a line feed.
template <typename... Args>
std::string line(const Args&... operands) {
    std::string out;
    bool first = true;
    [[maybe_unused]] auto add = [&](const auto& operand) {
        if (!first) out.push_back(' ');
        append(out, operand);
        first = false;
    };
    (add(operands), ...);
    out.push_back('\n');
    return out;
}

// The operands' text run together, with a blank only between two neighbouring operands neither
// of which is text.
template <typename... Args>
std::string run(const Args&... operands) {
    std::string out;
    bool first = true;
    bool previousText = false;
    [[maybe_unused]] auto add = [&]<typename T>(const T& operand) {
        if (!first && !isText<T> && !previousText) out.push_back(' ');
        append(out, operand);
        first = false;
        previousText = isText<T>;
    };
    (add(operands), ...);
    return out;
}

}  // namespace logtext

// A logger with a caption. Cheap to copy; all copies write through the shared destination.
class Logger {
  public:
    explicit Logger(std::string caption) : writer_{std::move(caption)} {}

    const std::string& caption() const { return writer_.Prefix; }

    // The operands in plain text, joined by single blanks.
    template <typename... Args>
    void line(const Args&... operands) const {
        output(logtext::line(operands...));
    }

    // A fmt format string filled from the operands.
    template <typename... Args>
    void format(fmt::format_string<Args...> text, Args&&... operands) const {
        output(fmt::format(text, std::forward<Args>(operands)...));
    }

    // The operands run together (see logtext::run); then the process ends with status 1.
    template <typename... Args>
    [[noreturn]] void fatal(const Args&... operands) const {
        output(logtext::run(operands...));
        exitFailure();
    }

    // Like line; then the process ends with status 1.
    template <typename... Args>
    [[noreturn]] void fatalLine(const Args&... operands) const {
        output(logtext::line(operands...));
        exitFailure();
    }

    // Like format; then a crash is raised with the same text.
    template <typename... Args>
    [[noreturn]] void crash(fmt::format_string<Args...> text, Args&&... operands) const {
        std::string message = fmt::format(text, std::forward<Args>(operands)...);
        output(message);
        platform::panic(message);
    }

  private:
    // Adds the final line feed when missing and writes the message; a refused line is lost.
    void output(std::string message) const;
    [[noreturn]] static void exitFailure();

    LogWriter writer_;
};

// A logger with the caption `caption`.
Logger NewLogger(std::string caption);

// Keeps one source's bursts of lines (a connector's error lines) from flooding the log, as
// syslog and journald do. An interval opens at the first line offered; of the lines offered
// within Interval of it the first Burst are written as they are and the rest only counted. The
// count is reported on a line of its own, "Suppressed N lines (more than 20 in 30 s)", before the
// first line of the next interval, or by flush once the interval is over. A suppressed line is
// not even made. Thread-safe.
class LineLimiter {
  public:
    static constexpr std::size_t Burst = 20;
    static constexpr std::chrono::seconds Interval{30};
    using TimePoint = std::chrono::steady_clock::time_point;

    // Writes the line made from `operands` through `log` unless the burst is used up; whether
    // it did.
    template <typename... Args>
    bool line(const Logger& log, const Args&... operands) {
        const Decision d = offer(std::chrono::steady_clock::now());
        report(log, d.suppressed);
        if (d.write) log.line(operands...);
        return d.write;
    }

    // Reports the lines suppressed in an interval that is over.
    void flush(const Logger& log) { report(log, flushed(std::chrono::steady_clock::now())); }

    // The decision for a line offered at `now`.
    struct Decision {
        bool write = false;            // the line is written
        std::uint64_t suppressed = 0;  // lines suppressed before, to be reported first
    };
    Decision offer(TimePoint now);
    // The lines suppressed in an interval that is over by `now` (then a new one opens with the
    // next line), else 0.
    std::uint64_t flushed(TimePoint now);

    // The report of `n` suppressed lines.
    static std::string summary(std::uint64_t n);

  private:
    static void report(const Logger& log, std::uint64_t suppressed);

    std::mutex mu_;
    bool open_ = false;             // guarded by mu_: an interval is open
    TimePoint start_{};             // guarded by mu_: when it opened
    std::size_t written_ = 0;       // guarded by mu_: lines written in it
    std::uint64_t suppressed_ = 0;  // guarded by mu_: lines suppressed since the last report
};

// --- The shared destination -----------------------------------------------------------------

// A destination chosen by getLogFile.
struct LogDestination {
    std::unique_ptr<RotatingFileWriter> file;  // null: standard output
    std::string path;                          // the file's absolute path, or "console"
};

// Chooses the destination for `config` (or for none): standard output when the configuration
// disables file logging; else its log file when a probe can open it for appending; else
// `defaultPath` with 100 MB and 5 backups when that can be opened; else standard output. The
// probe creates a missing file (0644) and closes it at once; nothing is logged. It never waits:
// a FIFO without a reader, like a folder, is a file that cannot be opened. A device or a FIFO
// that can be opened is written as it is (see RotatingFileWriter).
LogDestination getLogFile(const AppConfiguration* config,
                          const std::string& defaultPath = DefaultLogFilePath());

// Closes the current destination unless it is standard output, then installs what getLogFile
// chooses for `config` (or for none).
void LoggerUpdate(const AppConfiguration* config);

// Closes the current destination unless it is standard output and leaves the process without
// one: later lines are dropped until the next LoggerUpdate.
void LoggerClose();

// The path of the current destination: the log file's absolute path, or "console".
std::string logFilePath();

}  // namespace bridge::core

template <>
struct fmt::formatter<bridge::core::OutsideText> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const bridge::core::OutsideText& t, FormatContext& ctx) const {
        std::string shown;
        bridge::core::appendOutside(shown, t.text);
        return fmt::formatter<std::string_view>::format(shown, ctx);
    }
};
