#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/os_error.h"
#include "platform/read_file.h"

namespace platform {

using core::util::Error;

namespace {

class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

std::pair<std::string, Error> ReadRegularFile(const std::string& path, std::size_t maxBytes) {
    // Without O_NONBLOCK, opening a FIFO waits for a writer, possibly for ever.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return {{}, OsError("open", path)};
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return {{}, OsError("read", path)};
    if (!S_ISREG(info.st_mode)) return {{}, Error("read " + path + ": not a regular file")};
    auto tooLarge = [&] {
        return Error("read " + path + ": larger than " + std::to_string(maxBytes) + " bytes");
    };
    if (static_cast<std::size_t>(info.st_size) > maxBytes) return {{}, tooLarge()};

    // The file may change while it is read: read to its end, but never past the bound.
    std::string text;
    text.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[8192];
    for (;;) {
        const std::size_t room = maxBytes - text.size() + 1;  // one more shows it is too large
        const ssize_t n = ::read(file.get(), buffer, std::min(sizeof buffer, room));
        if (n < 0) {
            if (errno == EINTR) continue;
            return {{}, OsError("read", path)};
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > maxBytes) return {{}, tooLarge()};
    }
    return {std::move(text), {}};
}

}  // namespace platform
