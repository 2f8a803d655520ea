#include "bridge/core/rotating_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/sync/thread.h"

namespace bridge::core {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::core::util::Error;

namespace {

constexpr std::int64_t DefaultMaxSize = 100 * Megabyte;
constexpr std::uint32_t NewFilePermissions = 0644;
constexpr fs::perms NewFolderPermissions = static_cast<fs::perms>(0744);
constexpr std::string_view TimeLayout = "0000-00-00T00-00-00.000";  // '0' marks a digit

Error fsError(const std::string& what, std::error_code ec) {
    return Error::Wrap(what, Error::FromCode(ec));
}

// Makes the missing folders of `dir`, each with 0744.
Error makeFolders(const fs::path& dir) {
    std::error_code ec;
    std::vector<fs::path> missing;
    for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
        missing.push_back(p);
        if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (!fs::create_directory(*it, ec) && ec) {
            return fsError("cannot create log folder " + it->string(), ec);
        }
        fs::permissions(*it, NewFolderPermissions, ec);
    }
    return {};
}

bool isLink(const std::string& path) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(path, ec));
}

int number(std::string_view digits) {
    int n = 0;
    for (char c : digits) n = n * 10 + (c - '0');
    return n;
}

bool isTimeText(std::string_view text) {
    if (text.size() != TimeLayout.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        if (TimeLayout[i] == '0' ? !digit : text[i] != TimeLayout[i]) return false;
    }
    int month = number(text.substr(5, 2)), day = number(text.substr(8, 2));
    return month >= 1 && month <= 12 && day >= 1 && day <= 31 && number(text.substr(11, 2)) < 24 &&
           number(text.substr(14, 2)) < 60 && number(text.substr(17, 2)) < 60;
}

}  // namespace

std::string backupFileName(const std::string& fileName, std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    const auto day = floor<days>(t);
    const year_month_day date{day};
    const hh_mm_ss time{floor<milliseconds>(t - day)};
    const fs::path path(fileName);
    const std::string name =
        fmt::format("{}-{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}{}", path.stem().string(),
                    static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                    static_cast<unsigned>(date.day()), time.hours().count(), time.minutes().count(),
                    time.seconds().count(), time.subseconds().count(), path.extension().string());
    return (path.parent_path() / name).string();
}

std::optional<std::string> backupTimeText(const std::string& fileName, std::string_view name) {
    const fs::path path(fileName);
    const std::string prefix = path.stem().string() + "-";
    const std::string ext = path.extension().string();
    if (name.size() < prefix.size() + ext.size() || !name.starts_with(prefix) ||
        !name.ends_with(ext)) {
        return std::nullopt;
    }
    std::string_view time = name.substr(prefix.size(), name.size() - prefix.size() - ext.size());
    if (!isTimeText(time)) return std::nullopt;
    return std::string(time);
}

RotatingFileWriter::RotatingFileWriter(std::string fileName, std::int64_t maxSizeBytes,
                                       int maxBackups, Clock clock)
    : fileName_(std::move(fileName)),
      maxSize_(maxSizeBytes > 0 ? maxSizeBytes : DefaultMaxSize),
      maxBackups_(maxBackups),
      clock_(clock ? std::move(clock) : Clock(std::chrono::system_clock::now)),
      cleaner_(::core::sync::StartThread(
          [this](std::stop_token stop) { cleanupLoop(std::move(stop)); })) {}

std::pair<std::unique_ptr<RotatingFileWriter>, Error> RotatingFileWriter::Make(
    std::string fileName, std::int64_t maxSizeBytes, int maxBackups, Clock clock) {
    try {
        return {std::make_unique<RotatingFileWriter>(std::move(fileName), maxSizeBytes, maxBackups,
                                                     std::move(clock)),
                Error()};
    } catch (const std::system_error& e) {
        return {nullptr,
                Error::Wrap("cannot start the log clean-up thread", Error::FromCode(e.code()))};
    }
}

RotatingFileWriter::~RotatingFileWriter() {
    std::lock_guard lock(mu_);
    file_.Close();
}

std::pair<std::size_t, Error> RotatingFileWriter::Write(std::string_view data) {
    std::lock_guard lock(mu_);
    const auto length = static_cast<std::int64_t>(data.size());
    if (!file_.IsOpen()) {
        if (Error err = openExistingOrNew(length)) return {0, err};
        if (regular_) requestCleanup();
    }
    // A device or a pipe has no size to keep within the limit.
    if (regular_) {
        if (length > maxSize_) {
            return {0, Error(fmt::format("write length {} exceeds maximum file size {}", length,
                                         maxSize_))};
        }
        if (size_ + length > maxSize_) {
            if (Error err = rotate()) return {0, err};
        }
    }
    auto [written, err] = file_.Write(data);
    size_ += static_cast<std::int64_t>(written);
    // A pipe whose reader went away stays broken: the next write opens it anew.
    if (err && !regular_) file_.Close();
    return {written, err};
}

Error RotatingFileWriter::Close() {
    std::lock_guard lock(mu_);
    return file_.Close();
}

Error RotatingFileWriter::openThroughLink() {
    if (Error err = file_.Open(fileName_, platform::AppendFile::Mode::Create, NewFilePermissions)) {
        return err;
    }
    regular_ = false;
    size_ = 0;
    return {};
}

Error RotatingFileWriter::openExistingOrNew(std::int64_t writeLength) {
    if (isLink(fileName_)) return openThroughLink();
    Error err = file_.Open(fileName_, platform::AppendFile::Mode::Existing, NewFilePermissions);
    if (err.Is(std::make_error_code(std::errc::no_such_file_or_directory))) return openNew();
    if (err) {
        // Only a regular file that cannot be opened for appending is moved aside; a folder, or
        // a FIFO that no one reads, only fails the write.
        std::error_code ec;
        return fs::is_regular_file(fileName_, ec) ? rotate() : err;
    }
    auto [info, statErr] = file_.Stat();
    if (statErr) {
        file_.Close();
        return statErr;
    }
    regular_ = info.regular;
    size_ = regular_ ? info.size : 0;
    // Reaching the limit at the first write already rotates; later writes rotate only when
    // they would pass it. A write that is too large for any file is refused without one.
    if (regular_ && writeLength <= maxSize_ && size_ + writeLength >= maxSize_) return rotate();
    return {};
}

Error RotatingFileWriter::openNew() {
    const fs::path path(fileName_);
    // A link put in the file's place since it was opened is written through as well.
    if (isLink(fileName_)) return openThroughLink();
    if (Error err = makeFolders(path.parent_path())) return err;

    std::error_code ec;
    const fs::file_status old = fs::status(path, ec);
    const bool replacing = fs::exists(old);
    // The file may have been replaced since it was opened: what is not a regular file (a
    // device, a FIFO, a folder) is never moved, and the next write opens it as it is.
    if (replacing && !fs::is_regular_file(old)) {
        return Error("cannot rotate " + fileName_ + ": not a regular file");
    }
    const auto permissions = replacing
                                 ? static_cast<std::uint32_t>(old.permissions() & fs::perms::mask)
                                 : NewFilePermissions;
    if (replacing) {
        // Renaming onto an existing backup would destroy it: a second rotation within the same
        // millisecond takes the next free millisecond.
        auto t = clock_();
        std::string backup = backupFileName(fileName_, t);
        while (fs::exists(backup, ec)) backup = backupFileName(fileName_, t += 1ms);
        fs::rename(path, backup, ec);
        if (ec) return fsError("cannot rename log file to " + backup, ec);
    }
    if (Error err = file_.Open(fileName_, platform::AppendFile::Mode::Truncate, permissions)) {
        return Error::Wrap("cannot open new log file", err);
    }
    if (replacing) {
        if (Error err = file_.SetPermissions(permissions)) {
            file_.Close();
            return err;
        }
    }
    regular_ = true;
    size_ = 0;
    return {};
}

Error RotatingFileWriter::rotate() {
    if (Error err = file_.Close()) return err;
    if (Error err = openNew()) return err;
    requestCleanup();
    return {};
}

void RotatingFileWriter::requestCleanup() {
    if (maxBackups_ <= 0) return;
    {
        std::lock_guard lock(cleanMu_);
        if (cleanPending_) return;
        cleanPending_ = true;
    }
    cleanCv_.notify_one();
}

void RotatingFileWriter::cleanupLoop(std::stop_token stop) {
    std::unique_lock lock(cleanMu_);
    for (;;) {
        // A request made before the stop still runs.
        cleanCv_.wait(lock, stop, [this] { return cleanPending_; });
        if (!cleanPending_) return;
        cleanPending_ = false;
        lock.unlock();
        removeOldBackups();
        lock.lock();
    }
}

void RotatingFileWriter::removeOldBackups() const {
    fs::path dir = fs::path(fileName_).parent_path();
    if (dir.empty()) dir = ".";
    std::vector<std::pair<std::string, fs::path>> backups;  // time text, path
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeEc;
        if (!it->is_regular_file(typeEc)) continue;
        if (auto time = backupTimeText(fileName_, it->path().filename().string())) {
            backups.emplace_back(std::move(*time), it->path());
        }
    }
    if (backups.size() <= static_cast<std::size_t>(maxBackups_)) return;
    // The time text has fixed width, so its text order is its time order.
    std::sort(backups.begin(), backups.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = static_cast<std::size_t>(maxBackups_); i < backups.size(); ++i) {
        fs::remove(backups[i].second, ec);
    }
}

}  // namespace bridge::core
