// RotatingFileWriter: appends to a log file and moves the file aside when it grows too large.
//
// The file is opened at the first write. An existing file is appended to, unless its size plus
// that first write would reach or pass the size limit, or it cannot be opened for appending:
// then it is rotated first. A missing file is made (with any missing folders, 0744).
// Before a later write that would make the file larger than the limit, the file is rotated:
// closed, renamed within its folder to a backup name, and replaced by a new empty file with
// the old file's permissions. The backup name is the file's stem, "-", the UTC time of the
// rotation as 2006-01-02T15-04-05.000, and the file's extension:
//     durovoviriv.log  ->  durovoviriv-2024-03-05T06-07-08.009.log
// A backup is never overwritten: when the name is taken, the next free millisecond is used.
// A write larger than the limit fails and writes nothing; so does a write whose rotation fails.
//
// Only a regular file is rotated or counted toward the limit. A device or a pipe (/dev/null,
// a FIFO) is appended to as it is and never moved; a folder, or a FIFO without a reader, is a
// file that cannot be opened: the write fails and nothing is moved. No write waits on a pipe:
// one that finds it full fails, and the line is lost.
//
// A symbolic link is never rotated, replaced or counted toward the limit, whatever it points
// to: every write goes to its target, which is made (0644) when missing. Keeping the target's
// size in bounds is then left to whoever set up the link (as with /proc/self/fd/1 redirected
// to a file).
//
// After the first opening and after each rotation a clean-up deletes the oldest backups beyond
// the backup count. Backups are recognised by their names and ordered by the time in them. The
// clean-up runs on the writer's own thread; while one clean-up waits to run, further requests
// are dropped.
//
// A writer cannot be made without its clean-up thread: when the process has no thread to spare,
// Make says so, and the caller keeps the destination it has.
//
// Thread-safety: Write and Close may be called from any thread; a mutex serialises them, so
// each Write reaches the file whole. The destructor closes the file, lets a requested clean-up
// finish and joins the clean-up thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/util/error.h"
#include "platform/append_file.h"

namespace bridge::core {

inline constexpr std::int64_t Megabyte = 1024 * 1024;

class RotatingFileWriter {
  public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // A writer on `fileName`. A size limit of 0 means 100 megabytes; a backup count of 0 keeps
    // every backup. `clock` gives the time for backup names; empty means the system clock.
    // Throws std::system_error when the clean-up thread cannot start.
    RotatingFileWriter(std::string fileName, std::int64_t maxSizeBytes, int maxBackups,
                       Clock clock = nullptr);
    // The same writer, or the error that kept its clean-up thread from starting.
    static std::pair<std::unique_ptr<RotatingFileWriter>, ::core::util::Error> Make(
        std::string fileName, std::int64_t maxSizeBytes, int maxBackups, Clock clock = nullptr);
    ~RotatingFileWriter();
    RotatingFileWriter(const RotatingFileWriter&) = delete;
    RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

    // Writes `data` whole, rotating first when needed. Returns the number of bytes written and
    // the error that stopped the write.
    std::pair<std::size_t, ::core::util::Error> Write(std::string_view data);

    // Closes the file; a later Write opens it again.
    ::core::util::Error Close();

    const std::string& FileName() const { return fileName_; }

  private:
    ::core::util::Error openExistingOrNew(std::int64_t writeLength);  // needs mu_
    ::core::util::Error openNew();                                    // needs mu_
    ::core::util::Error openThroughLink();                            // needs mu_
    ::core::util::Error rotate();                                     // needs mu_
    void requestCleanup();
    void cleanupLoop(std::stop_token stop);
    void removeOldBackups() const;

    // Fixed at construction.
    const std::string fileName_;
    const std::int64_t maxSize_;
    const int maxBackups_;
    const Clock clock_;

    std::mutex mu_;
    platform::AppendFile file_;  // guarded by mu_
    std::int64_t size_ = 0;      // guarded by mu_: bytes in the open file
    bool regular_ = true;        // guarded by mu_: a regular file, not through a link

    std::mutex cleanMu_;
    std::condition_variable_any cleanCv_;
    bool cleanPending_ = false;  // guarded by cleanMu_

    std::jthread cleaner_;  // last: joined before the members above go away
};

// The backup name of `fileName` for a rotation at `t`.
std::string backupFileName(const std::string& fileName, std::chrono::system_clock::time_point t);

// The time text in a backup name of `fileName` ("2006-01-02T15-04-05.000"), or nothing when
// `name` (a name without folder) is not one.
std::optional<std::string> backupTimeText(const std::string& fileName, std::string_view name);

}  // namespace bridge::core
