// Test support shared by the test programs: a temporary folder that is removed with its contents,
// reading files back, log lines with their time stamps masked, a set time zone, and the
// process's log captured in a file.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bridge::core::testing {

// A new empty folder under the system's temporary folder, removed with its contents on
// destruction.
class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // The path of `name` in this folder, as text.
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

// The whole content of a file; "" when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// Writes `content` to a file, replacing it.
void writeFile(const std::filesystem::path& path, const std::string& content);

// `content` with the time stamp at the start of each log line replaced by "<stamp>". Only a
// well-formed stamp ("02 Jan 06 15:04:05 MST" followed by a blank) is replaced.
std::string maskStamps(const std::string& content);

// Sets the process's time zone for the life of the guard.
class TimeZoneGuard {
  public:
    explicit TimeZoneGuard(const char* zone);
    ~TimeZoneGuard();
    TimeZoneGuard(const TimeZoneGuard&) = delete;
    TimeZoneGuard& operator=(const TimeZoneGuard&) = delete;

  private:
    std::optional<std::string> old_;
};

// The names of the entries of a folder, sorted.
std::vector<std::string> folderNames(const std::filesystem::path& folder);

// The process's log goes to a file of a temporary folder while the capture lives; then it goes
// back to where a process starts logging.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Log lines go to the file `name` of the folder from now on.
    void logTo(const std::string& name);
    // The current file so far, with the time stamps masked.
    std::string lines() const;
    // The messages of the current file's whole lines so far, without time stamp and caption, in
    // order.
    std::vector<std::string> messages() const;
    // How often `message` has been logged to the current file.
    int count(const std::string& message) const;
    // Waits until `message` has been logged `count` times; false when it is not within `limit`.
    bool waitFor(const std::string& message, int count = 1,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  private:
    TempFolder dir_;
    std::string file_;
};

}  // namespace bridge::core::testing
