/*
 * Implements AppendFile over one POSIX descriptor, fd_, which is -1 whenever no file is open.
 * Open, Write, Stat and SetPermissions each work on that descriptor and fail with an Error when it
 * is closed, while Close on a closed file returns no error. A move hands the descriptor over and
 * leaves -1 behind, so only one object ever closes it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/append_file.h"
#include "platform/os_error.h"

namespace platform {

using core::util::Error;

// Any error from Close is dropped here.
AppendFile::~AppendFile() {
    Close();
}

AppendFile::AppendFile(AppendFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
    // Without this check a self-move would close the descriptor and then take -1 from itself.
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

Error AppendFile::Open(const std::string& path, Mode mode, std::uint32_t permissions) {
    Close();
    // O_APPEND puts every write at the current end of file; O_CLOEXEC keeps the descriptor from
    // programs started by exec.
    int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK;
    if (mode != Mode::Existing) flags |= O_CREAT;
    if (mode == Mode::Truncate) flags |= O_TRUNC;
    // The permissions argument only matters when O_CREAT makes the file.
    int fd = ::open(path.c_str(), flags, static_cast<mode_t>(permissions));
    if (fd < 0) return OsError("open", path);
    fd_ = fd;
    path_ = path;
    return {};
}

std::pair<std::size_t, Error> AppendFile::Write(std::string_view data) {
    if (fd_ < 0) return {0, Error("write to a closed file")};
    std::size_t done = 0;
    while (done < data.size()) {
        // A short write is continued from `done`; EINTR retries, and any other error, such as a
        // full pipe under O_NONBLOCK, returns the bytes written so far.
        ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return {done, OsError("write", path_)};
        }
        done += static_cast<std::size_t>(n);
    }
    return {done, {}};
}

std::pair<AppendFile::Info, Error> AppendFile::Stat() const {
    if (fd_ < 0) return {{}, Error("stat of a closed file")};
    struct stat info {};
    if (::fstat(fd_, &info) != 0) return {{}, OsError("stat", path_)};
    return {{S_ISREG(info.st_mode), static_cast<std::int64_t>(info.st_size)}, {}};
}

Error AppendFile::SetPermissions(std::uint32_t permissions) {
    if (fd_ < 0) return Error("chmod of a closed file");
    // fchmod is not reduced by the file-creation mask, so the bits are set exactly.
    if (::fchmod(fd_, static_cast<mode_t>(permissions)) != 0) return OsError("chmod", path_);
    return {};
}

Error AppendFile::Close() {
    if (fd_ < 0) return {};
    // The descriptor is gone after close() even when it reports an error.
    int rc = ::close(std::exchange(fd_, -1));
    if (rc != 0) return OsError("close", path_);
    return {};
}

}  // namespace platform
