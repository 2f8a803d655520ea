/*
 * Backs the test helpers with plain file, folder and environment calls. LogCapture ties them
 * together: its constructor points the process logger at a file inside its own TempFolder.
 * lines(), messages() and count() reread that whole file on every call, and waitFor polls count
 * until enough matching messages appear. TimeZoneGuard changes the process-wide TZ variable and
 * restores the value it saw when built, so overlapping guards restore correctly only when
 * destroyed in reverse order.
 */
#include "bridge/core/logs_testing.h"

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "bridge/core/config.h"
#include "bridge/core/logs.h"

namespace bridge::core::testing {

namespace fs = std::filesystem;

TempFolder::TempFolder() {
    // mkdtemp replaces the trailing six X's in place, so the pattern must end in them and the
    // string's buffer must be writable.
    std::string pattern = (fs::temp_directory_path() / "durovoviriv-test-XXXXXX").string();
    // On failure the constructor throws before any folder exists, and the destructor never runs.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing; a folder that cannot be removed
    // is left behind without notice.
    fs::remove_all(path_, ec);
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFile(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

namespace {

// The length of the well-formed stamp at the start of `text`, blank included, or 0.
std::size_t stampLength(std::string_view text) {
    static constexpr std::string_view Layout = "00 Mon 00 00:00:00 ";  // '0' marks a digit
    static constexpr std::array<std::string_view, 12> Months = {
        "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Example: for "02 Jan 06 15:04:05 MST [x] m" the 19 fixed characters match, the zone "MST"
    // runs from index 19 to the blank at 22, and 23 is returned.
    if (text.size() < Layout.size()) return 0;
    for (std::size_t i = 0; i < Layout.size(); ++i) {
        const bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        // Positions 3 to 5 hold the month and are checked against Months below; every other
        // non-digit position must match Layout literally, blanks and colons included.
        if (Layout[i] == '0' ? !digit : (i < 3 || i > 5) && text[i] != Layout[i]) return 0;
    }
    if (std::find(Months.begin(), Months.end(), text.substr(3, 3)) == Months.end()) return 0;
    const std::size_t zoneEnd = text.find(' ', Layout.size());
    // A blank right at index 19 means an empty zone, and no blank at all means the line ends
    // inside the zone; neither counts as a stamp.
    if (zoneEnd == std::string_view::npos || zoneEnd == Layout.size()) return 0;
    return zoneEnd + 1;
}

}  // namespace

std::string maskStamps(const std::string& content) {
    std::string out;
    std::size_t pos = 0;
    while (pos < content.size()) {
        std::size_t end = content.find('\n', pos);
        // Each slice keeps its newline, and a last line without one still forms a slice, so
        // unstamped text is copied byte for byte.
        end = end == std::string::npos ? content.size() : end + 1;
        const std::string_view line(content.data() + pos, end - pos);
        if (std::size_t n = stampLength(line)) {
            out.append("<stamp> ").append(line.substr(n));
        } else {
            out.append(line);
        }
        pos = end;
    }
    return out;
}

std::vector<std::string> folderNames(const fs::path& folder) {
    std::vector<std::string> names;
    // directory_iterator yields entries in no fixed order, hence the sort; it throws when the
    // folder cannot be opened.
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TimeZoneGuard::TimeZoneGuard(const char* zone) {
    // The old value is copied into old_ before setenv runs, because setenv may invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
}

TimeZoneGuard::~TimeZoneGuard() {
    if (old_) {
        ::setenv("TZ", old_->c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

LogCapture::LogCapture() {
    logTo("test.log");
}

LogCapture::~LogCapture() {
    // This body runs before dir_ is destroyed, so the logger leaves the file before its folder is
    // removed.
    LoggerUpdate(nullptr);
}

// Files written earlier stay in the folder, but lines(), messages() and count() read only the
// newest one.
void LogCapture::logTo(const std::string& name) {
    file_ = dir_ / name;
    AppConfiguration config;
    config.Log.LogFile = file_;
    config.Log.MaxSizeMB = 10;
    LoggerUpdate(&config);
}

std::string LogCapture::lines() const {
    return maskStamps(readFile(file_));
}

std::vector<std::string> LogCapture::messages() const {
    const std::string content = readFile(file_);
    std::vector<std::string> out;
    std::size_t start = 0;
    // Only lines ended by a newline count, so a line still being written is not returned
    // half-done.
    for (std::size_t end; (end = content.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = content.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // "02 Jan 06 15:04:05 MST [caption] message"
        const std::size_t caption = line.find("] ");
        // Everything up to the first "] " is dropped; a line without one is kept whole.
        out.push_back(caption == std::string::npos ? line : line.substr(caption + 2));
    }
    return out;
}

int LogCapture::count(const std::string& message) const {
    const std::vector<std::string> all = messages();
    return static_cast<int>(std::count(all.begin(), all.end(), message));
}

bool LogCapture::waitFor(const std::string& message, int count,
                         std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The count is checked before the deadline, so a message already present gives true even with
    // a zero limit.
    while (this->count(message) < count) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace bridge::core::testing
