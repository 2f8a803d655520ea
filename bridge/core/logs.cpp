#include "bridge/core/logs.h"

#include <fmt/chrono.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "bridge/core/config.h"
#include "bridge/core/logs_failure.h"
#include "platform/append_file.h"
#include "platform/exit.h"

namespace bridge::core {

using ::core::util::Error;

namespace {

constexpr const char* ConsolePath = "console";
constexpr const char* LogFolderName = "durovoviriv";
constexpr const char* LogFileName = "durovoviriv.log";

// The one destination of the process.
struct SharedDestination {
    std::mutex mu;
    bool installed = false;                    // guarded by mu: the start-up destination is in
    bool console = false;                      // guarded by mu: standard output is the destination
    std::unique_ptr<RotatingFileWriter> file;  // guarded by mu: the file destination, or null
    std::string path;                          // guarded by mu: reported by logFilePath()
    Error refused;  // guarded by mu: why the configuration's log file was not used
};

// The line that this thread logged last, as the console shows it, for
// RepeatFailureOnStandardError.
thread_local std::string lastLine;

// Never destroyed, so loggers still work while static objects are torn down at exit.
SharedDestination& shared() {
    static auto* destination = new SharedDestination;
    return *destination;
}

LogDestination chooseLogFile(const AppConfiguration* config, const std::string& defaultPath,
                             Error& refused);

// Needs d.mu. The current destination is closed only once its successor exists: when none can
// be made, the current one stays (standard output at start-up, when there is none).
void install(SharedDestination& d, const AppConfiguration* config) {
    LogDestination chosen = chooseLogFile(config, DefaultLogFilePath(), d.refused);
    if (chosen.error) {
        if (!d.installed) {
            d.console = true;
            d.path = ConsolePath;
            d.installed = true;
        }
        return;
    }
    if (d.file) d.file->Close();
    d.console = chosen.file == nullptr;
    d.file = std::move(chosen.file);
    d.path = std::move(chosen.path);
    d.installed = true;
}

// Needs d.mu.
void installAtStartUp(SharedDestination& d) {
    if (!d.installed) install(d, nullptr);
}

// Standard output is opened anew for each line, without blocking: a pipe that no one reads
// drops the line instead of holding the destination's lock for ever, which would keep even a
// terminate signal from ending the process. What cannot be opened so (a socket) is written
// through the C stream.
// Standard error likewise.
std::pair<std::size_t, Error> writeStandard(std::FILE* stream, std::string_view line) {
    platform::AppendFile out;
    const char* path = stream == stdout ? "/proc/self/fd/1" : "/proc/self/fd/2";
    if (!out.Open(path, platform::AppendFile::Mode::Existing, 0)) return out.Write(line);
    const std::size_t written = std::fwrite(line.data(), 1, line.size(), stream);
    if (std::fflush(stream) != 0 || written != line.size()) {
        return {written, Error("cannot write to the console")};
    }
    return {written, {}};
}

// Opened without blocking, so a FIFO that no one reads fails here instead of holding the
// destination's lock for ever.
Error probe(const std::string& path) {
    platform::AppendFile file;
    if (Error err = file.Open(path, platform::AppendFile::Mode::Create, 0644)) return err;
    file.Close();
    return {};
}

std::string absolutePath(const std::string& path) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    return ec ? path : absolute.lexically_normal().string();
}

LogDestination fileDestination(const std::string& path, int maxSizeMB, int maxBackups) {
    auto [writer, err] = RotatingFileWriter::Make(path, maxSizeMB * Megabyte, maxBackups);
    if (err) return {nullptr, {}, err};
    return {std::move(writer), absolutePath(path), {}};
}

}  // namespace

bool IsRunningAsWindowsService() {
    return platform::RunningAsService();
}

std::string chooseDefaultLogFilePath(bool service, const platform::EnvLookup& env,
                                     const platform::FolderOps& folders) {
    std::string folder = ".";
    if (service) {
        // The log folder that the unit gives the service, made by systemd for its user.
        if (std::string logs = platform::ServiceLogsFolder(env);
            !logs.empty() && folders.canList(logs)) {
            return logs + "/" + LogFileName;
        }
        if (std::string appData = platform::LocalAppDataFolder(env); !appData.empty()) {
            std::string candidate = appData + "/" + LogFolderName;
            if (folders.canList(candidate) || folders.createAll(candidate).ok()) {
                folder = std::move(candidate);
            }
        }
    }
    return folder + "/" + LogFileName;
}

const std::string& DefaultLogFilePath() {
    static const std::string path = chooseDefaultLogFilePath(
        IsRunningAsWindowsService(), platform::GetEnv, platform::RealFolderOps());
    return path;
}

std::string logTimeStamp(std::chrono::system_clock::time_point t) {
    static constexpr const char* Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::tm local = fmt::localtime(std::chrono::system_clock::to_time_t(t));
    char zone[64] = "";
    std::strftime(zone, sizeof zone, "%Z", &local);
    return fmt::format("{:02} {} {:02} {:02}:{:02}:{:02} {}", local.tm_mday, Months[local.tm_mon],
                       local.tm_year % 100, local.tm_hour, local.tm_min, local.tm_sec, zone);
}

std::string formatLogLine(std::string_view stamp, std::string_view prefix,
                          std::string_view message) {
    std::string line;
    line.reserve(stamp.size() + prefix.size() + message.size() + 8);
    line.append(stamp).append(" [").append(prefix).append("] ");
    for (char c : message) {
        if (c == '\n') line.push_back('\r');
        line.push_back(c);
    }
    return line;
}

namespace {

// Format and separator characters that change how a viewer lays out the text around them:
// the bidirectional marks, embeddings, overrides and isolates, the zero-width characters,
// the line and paragraph separators, the byte order mark and the annotation marks.
bool isHiddenFormatCharacter(char32_t c) {
    return c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF ||
           (c >= 0xFFF9 && c <= 0xFFFB);
}

// The length of the UTF-8 character at the start of `s` when it is one that is shown as it is:
// valid (shortest form, no surrogate, at most U+10FFFF), U+00A0 or above, and no hidden format
// character. 0 otherwise.
std::size_t shownCharacterLength(std::string_view s) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead == 0xC2) {
        length = 2;
        low = 0xA0;  // below: a C1 control
    } else if (lead >= 0xC3 && lead <= 0xDF) {
        length = 2;
    } else if (lead == 0xE0) {
        length = 3;
        low = 0xA0;  // below: overlong
    } else if (lead == 0xED) {
        length = 3;
        high = 0x9F;  // above: a surrogate
    } else if (lead >= 0xE1 && lead <= 0xEF) {
        length = 3;
    } else if (lead == 0xF0) {
        length = 4;
        low = 0x90;  // below: overlong
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        length = 4;
    } else if (lead == 0xF4) {
        length = 4;
        high = 0x8F;  // above: beyond U+10FFFF
    } else {
        return 0;  // ASCII, a continuation byte, or a lead that starts no valid character
    }
    if (s.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
    }
    char32_t code = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) code = (code << 6) | (byte(i) & 0x3F);
    return isHiddenFormatCharacter(code) ? 0 : length;
}

// The piece of a text from outside that starts at `s[0]`, as it is shown: a character as it is,
// or one byte escaped (in `buffer`). `consumed` is set to the bytes of `s` that it stands for.
std::string_view shownPiece(std::string_view s, std::size_t& consumed, char (&buffer)[5]) {
    consumed = 1;
    const auto byte = static_cast<unsigned char>(s[0]);
    if (byte >= 0x20 && byte < 0x7F) return s.substr(0, 1);
    switch (byte) {
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        default:
            break;
    }
    if (byte >= 0x80) {
        if (std::size_t length = shownCharacterLength(s)) {
            consumed = length;
            return s.substr(0, length);
        }
    }
    std::snprintf(buffer, sizeof buffer, "\\x%02x", byte);
    return {buffer, 4};
}

}  // namespace

void appendOutside(std::string& out, std::string_view text, std::size_t limit) {
    const std::size_t start = out.size();
    char buffer[5];
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t consumed = 0;
        const std::string_view piece = shownPiece(text.substr(i), consumed, buffer);
        if (out.size() - start + piece.size() > limit) break;
        out.append(piece);
        i += consumed;
    }
    if (i < text.size()) {
        fmt::format_to(std::back_inserter(out), " ... ({} bytes in all)", text.size());
    }
}

std::string outsideText(std::string_view text, std::size_t limit) {
    std::string out;
    appendOutside(out, text, limit);
    return out;
}

std::pair<std::size_t, Error> LogWriter::Write(std::string_view message) const {
    const std::string stamp = logTimeStamp(std::chrono::system_clock::now());
    const std::string line = formatLogLine(stamp, Prefix, message);
    lastLine.assign(stamp).append(" [").append(Prefix).append("] ").append(message);
    SharedDestination& d = shared();
    std::lock_guard lock(d.mu);
    installAtStartUp(d);
    if (d.file) return d.file->Write(line);
    if (d.console) return writeStandard(stdout, line);
    return {0, Error("the log is closed")};
}

void RepeatFailureOnStandardError() {
    SharedDestination& d = shared();
    std::lock_guard lock(d.mu);
    installAtStartUp(d);
    if (d.file && !lastLine.empty()) writeStandard(stderr, lastLine);
}

Error LogFileRefusal() {
    SharedDestination& d = shared();
    std::lock_guard lock(d.mu);
    return d.refused;
}

void Logger::output(std::string message) const {
    if (message.empty() || message.back() != '\n') message.push_back('\n');
    writer_.Write(message);
}

void Logger::exitFailure() {
    RepeatFailureOnStandardError();
    platform::ExitNow(1);
}

Logger NewLogger(std::string caption) {
    return Logger(std::move(caption));
}

LineLimiter::Decision LineLimiter::offer(TimePoint now) {
    std::lock_guard lock(mu_);
    Decision d;
    if (!open_ || now - start_ >= Interval) {
        d.suppressed = std::exchange(suppressed_, 0);
        open_ = true;
        start_ = now;
        written_ = 0;
    }
    if (written_ < burst_) {
        ++written_;
        d.write = true;
    } else {
        ++suppressed_;
    }
    return d;
}

std::uint64_t LineLimiter::flushed(TimePoint now) {
    std::lock_guard lock(mu_);
    if (suppressed_ == 0 || now - start_ < Interval) return 0;
    open_ = false;
    return std::exchange(suppressed_, 0);
}

std::uint64_t LineLimiter::drained() {
    std::lock_guard lock(mu_);
    return std::exchange(suppressed_, 0);
}

std::string LineLimiter::summary(std::uint64_t n) const {
    return fmt::format("Suppressed {} lines (more than {} in {} s)", n, burst_, Interval.count());
}

ConnectorLog::ConnectorLog(std::string caption, ::core::sync::Clock& clock)
    : logger_(std::move(caption)), clock_(clock) {}

ConnectorLog::~ConnectorLog() {
    flushAll();
}

void ConnectorLog::flush() const {
    const LineLimiter::TimePoint now = clock_.Now();
    report(errors_, errors_.flushed(now));
    report(events_, events_.flushed(now));
}

void ConnectorLog::flushAll() const {
    report(errors_, errors_.drained());
    report(events_, events_.drained());
}

void ConnectorLog::report(const LineLimiter& limiter, std::uint64_t suppressed) const {
    if (suppressed > 0) logger_.line(limiter.summary(suppressed));
}

namespace {

// getLogFile, telling in `refused` why the configuration's log file was not used.
LogDestination chooseLogFile(const AppConfiguration* config, const std::string& defaultPath,
                             Error& refused) {
    refused = {};
    if (config != nullptr) {
        const LogConfig& log = config->Log;
        if (log.DisableLoggingToFile) return {nullptr, ConsolePath, {}};
        refused = probe(log.LogFile);
        if (!refused) {
            // A writer that cannot start keeps the destination in use; the refusal says why.
            LogDestination chosen = fileDestination(log.LogFile, log.MaxSizeMB, log.MaxBackups);
            refused = chosen.error;
            return chosen;
        }
    }
    if (!probe(defaultPath)) {
        return fileDestination(defaultPath, DefaultLogFileMaxSizeMB, DefaultLogFileMaxBackups);
    }
    return {nullptr, ConsolePath, {}};
}

}  // namespace

LogDestination getLogFile(const AppConfiguration* config, const std::string& defaultPath) {
    Error refused;
    return chooseLogFile(config, defaultPath, refused);
}

void LoggerUpdate(const AppConfiguration* config) {
    SharedDestination& d = shared();
    std::lock_guard lock(d.mu);
    installAtStartUp(d);
    install(d, config);
}

void LoggerClose() {
    SharedDestination& d = shared();
    std::lock_guard lock(d.mu);
    installAtStartUp(d);
    d.file.reset();  // closes it
    d.console = false;
}

std::string logFilePath() {
    SharedDestination& d = shared();
    std::lock_guard lock(d.mu);
    installAtStartUp(d);
    return d.path;
}

}  // namespace bridge::core
