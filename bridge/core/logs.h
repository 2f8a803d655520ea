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
#include "core/sync/clock.h"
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
// event, whatever it holds, as valid UTF-8 that a journal shows as text:
//   - printable ASCII and every valid UTF-8 character from U+00A0 up are written as they are;
//   - line feed, carriage return and tab as \n, \r and \t; every other C0 control and DEL as
//     \xHH (\x1b);
//   - each byte of a format or separator character that reorders, hides or splits text in a
//     viewer (bidirectional marks, embeddings, overrides and isolates U+061C, U+200E-200F,
//     U+202A-202E, U+2066-2069; zero-width U+200B-200D, U+2060-2064, U+FEFF; U+2028, U+2029;
//     U+206A-206F, U+FFF9-FFFB) as \xHH, like a control;
//   - each byte of a C1 control (U+0080 to U+009F, "\xc2\x85") and each byte that is no part
//     of a valid UTF-8 character (a stray continuation byte, an overlong form, a surrogate, a
//     code point beyond U+10FFFF, a sequence cut short, 0xC0, 0xC1, 0xF5 to 0xFF) as \xHH.
// A text that takes more than OutsideTextLimit bytes so is cut there (between two of the pieces
// above, never within one) and followed by " ... (N bytes in all)", N being the length of the
// text as it came. It refers to the text: it lives no longer than the text it was made from.
struct OutsideText {
    std::string_view text;
};

inline OutsideText outside(std::string_view text) {
    return {text};
}

// Appends `text` as OutsideText prints it, cut at `limit` bytes instead of OutsideTextLimit.
// The one sanitiser of text from outside: whatever shows such a text uses it.
void appendOutside(std::string& out, std::string_view text, std::size_t limit = OutsideTextLimit);

// `text` as appendOutside shows it.
std::string outsideText(std::string_view text, std::size_t limit = OutsideTextLimit);

// A text that the program made itself from its own values (a duration, a socket address it
// formatted), as an operand of a ConnectorLog: written as it is. It refers to the text.
struct OwnText {
    std::string_view text;
};

inline OwnText own(std::string_view text) {
    return {text};
}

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

// Keeps one source's bursts of lines from flooding the log, as syslog and journald do. An
// interval opens at the first line offered; of the lines offered within Interval of it the
// first `burst` are written and the rest only counted. The count is reported on a line of its
// own, "Suppressed N lines (more than <burst> in 30 s)", before the first line of the next
// interval, or once the interval is over (flushed), or when its source stops (drained). It
// works on the time points it is given, so any clock drives it. Thread-safe.
class LineLimiter {
  public:
    static constexpr std::size_t Burst = 20;  // the budget of a connector's error lines
    static constexpr std::chrono::seconds Interval{30};
    using TimePoint = std::chrono::steady_clock::time_point;

    explicit LineLimiter(std::size_t burst = Burst) : burst_(burst) {}

    std::size_t burst() const { return burst_; }

    // The decision for a line offered at `now`.
    struct Decision {
        bool write = false;            // the line is written
        std::uint64_t suppressed = 0;  // lines suppressed before, to be reported first
    };
    Decision offer(TimePoint now);
    // The lines suppressed in an interval that is over by `now` (then a new one opens with the
    // next line), else 0.
    std::uint64_t flushed(TimePoint now);
    // The lines suppressed and not reported yet, whether the interval is over or not; the
    // interval goes on.
    std::uint64_t drained();

    // The report of `n` suppressed lines.
    std::string summary(std::uint64_t n) const;

  private:
    const std::size_t burst_;
    std::mutex mu_;
    bool open_ = false;             // guarded by mu_: an interval is open
    TimePoint start_{};             // guarded by mu_: when it opened
    std::size_t written_ = 0;       // guarded by mu_: lines written in it
    std::uint64_t suppressed_ = 0;  // guarded by mu_: lines suppressed since the last report
};

namespace logtext {

// What a ConnectorLog takes as an operand: literal text, numbers, outside(text), own(text).
template <typename T, typename U = std::decay_t<T>>
inline constexpr bool isConnectorOperand =
    std::is_arithmetic_v<U> || std::is_same_v<U, OutsideText> || std::is_same_v<U, OwnText> ||
    std::is_same_v<U, const char*> || std::is_same_v<U, char*>;

template <typename... Args>
constexpr void checkConnectorOperands() {
    static_assert((isConnectorOperand<std::remove_cvref_t<Args>> && ...),
                  "a text operand of a connector's log says where it comes from: outside(text) "
                  "for text from a peer or the configuration, own(text) for the program's own");
}

}  // namespace logtext

// The log of one connector: its logger with the connector's caption, and burst limits on the
// lines that its peer can bring about, timed on the connector's clock. Three kinds of line:
//
//   line, format         the connector's own course (started, connecting, stopping): written
//                        always; they come at the pace of the connector's own timers.
//   error                an error line: at most ErrorBurst (20) in 30 s, then a count.
//   event, formatEvent   a line that a peer can repeat at will: stream starts and ends both
//                        ways, interruptions, logons and channel events, a JPS unit's message
//                        starts and ends: at most EventBurst (300) in 30 s, then a count.
//
// The event budget is one of its own so that normal traffic never reaches it: a message every
// second in both directions at once writes at most 3 lines a direction a second (started,
// dequeueing, over) on a JPS connector, 2 on a Channel API one plus an interruption, and the
// Channel API logon brings 2 lines (authorized, online) at the reconnection pace of one per 2 s:
// at most 6.5 lines a second, 195 in 30 s, against a budget of 300. A flood of any of them costs
// at most 301 lines an interval (the burst and its count); as intervals open at the first line
// after the last one ended, any 30 s of a flood holds at most two of them.
//
// Operands are literal text, numbers, outside(text) for text from outside (escaped, see
// OutsideText) and own(text) for text the program made itself. A std::string operand does not
// compile, so no text from outside can reach the log unescaped by being forgotten.
//
// Counts of suppressed lines are reported before the next line of the connector once their
// interval is over (and by flush, which a connector's loops call as they go), and all of them,
// over or not, by flushAll: when the connector stops, and on destruction.
//
// Thread-safety: every member may be called from any thread.
class ConnectorLog {
  public:
    static constexpr std::size_t ErrorBurst = LineLimiter::Burst;
    static constexpr std::size_t EventBurst = 300;

    // A log with `caption` whose limits run on `clock` (which must outlive it).
    explicit ConnectorLog(std::string caption,
                          ::core::sync::Clock& clock = ::core::sync::SteadyClock());
    // Reports what is still counted.
    ~ConnectorLog();
    ConnectorLog(const ConnectorLog&) = delete;
    ConnectorLog& operator=(const ConnectorLog&) = delete;

    const std::string& caption() const { return logger_.caption(); }

    // The operands joined by single blanks (as Logger::line).
    template <typename... Args>
    void line(const Args&... operands) const {
        logtext::checkConnectorOperands<Args...>();
        flush();
        logger_.line(operands...);
    }

    // A fmt format string filled from the operands (as Logger::format).
    template <typename... Args>
    void format(fmt::format_string<Args...> text, Args&&... operands) const {
        logtext::checkConnectorOperands<Args...>();
        flush();
        logger_.format(text, std::forward<Args>(operands)...);
    }

    // An error line, unless the burst of error lines is used up; whether it was written.
    template <typename... Args>
    bool error(const Args&... operands) const {
        logtext::checkConnectorOperands<Args...>();
        return limited(errors_, [&] { logger_.line(operands...); });
    }

    // A line a peer can repeat at will, unless the burst of such lines is used up; whether it
    // was written. A suppressed line is not even made.
    template <typename... Args>
    bool event(const Args&... operands) const {
        logtext::checkConnectorOperands<Args...>();
        return limited(events_, [&] { logger_.line(operands...); });
    }
    template <typename... Args>
    bool formatEvent(fmt::format_string<Args...> text, Args&&... operands) const {
        logtext::checkConnectorOperands<Args...>();
        return limited(events_, [&] { logger_.format(text, std::forward<Args>(operands)...); });
    }

    // Reports every count, then logs and raises a crash (as Logger::crash).
    template <typename... Args>
    [[noreturn]] void crash(fmt::format_string<Args...> text, Args&&... operands) const {
        logtext::checkConnectorOperands<Args...>();
        flushAll();
        logger_.crash(text, std::forward<Args>(operands)...);
    }

    // Reports the counts of intervals that are over.
    void flush() const;
    // Reports every count not reported yet, over or not.
    void flushAll() const;

  private:
    template <typename Write>
    bool limited(LineLimiter& limiter, const Write& write) const {
        flush();
        const LineLimiter::Decision d = limiter.offer(clock_.Now());
        report(limiter, d.suppressed);
        if (d.write) write();
        return d.write;
    }
    void report(const LineLimiter& limiter, std::uint64_t suppressed) const;

    const Logger logger_;
    ::core::sync::Clock& clock_;
    mutable LineLimiter errors_{ErrorBurst};  // thread-safe of its own
    mutable LineLimiter events_{EventBurst};  // thread-safe of its own
};

// --- The shared destination -----------------------------------------------------------------

// A destination chosen by getLogFile.
struct LogDestination {
    std::unique_ptr<RotatingFileWriter> file;  // null: standard output
    std::string path;                          // the file's absolute path, or "console"
    // Set when the file's writer could not be made (no thread to spare for its clean-up): then
    // there is no destination, and file and path are empty.
    ::core::util::Error error;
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
// chooses for `config` (or for none). The current destination is closed only once the new one
// is made: when it cannot be (getLogFile's error), the current one stays, or standard output
// becomes the destination when there is none yet.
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

template <>
struct fmt::formatter<bridge::core::OwnText> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const bridge::core::OwnText& t, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(t.text, ctx);
    }
};
