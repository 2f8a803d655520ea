// AppendFile: a file opened for writing only, at its end. Each Write hands its data to the
// operating system in one call where it accepts it whole, so writers in other processes that
// append to the same file never split it.
//
// Nothing here waits on a FIFO or a device: the file is opened without blocking (a FIFO
// without a reader cannot be opened: ENXIO), and a write that would wait (a full pipe) fails
// with what it wrote so far.
//
// Owns its descriptor and closes it on destruction. Not thread-safe: its owner serialises
// calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/util/error.h"

namespace platform {

class AppendFile {
  public:
    enum class Mode {
        Existing,  // the file must exist
        Create,    // a missing file is made
        Truncate,  // a missing file is made, an existing one emptied
    };

    AppendFile() = default;
    ~AppendFile();
    AppendFile(AppendFile&& other) noexcept;
    AppendFile& operator=(AppendFile&& other) noexcept;
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // Opens `path`, closing any file open before. A file that is made gets `permissions`, less
    // the process's file-creation mask.
    core::util::Error Open(const std::string& path, Mode mode, std::uint32_t permissions);

    // Writes all of `data`; returns how many bytes were written and the error that stopped it.
    std::pair<std::size_t, core::util::Error> Write(std::string_view data);

    // What the open file is: whether it is a regular file, and its size in bytes.
    struct Info {
        bool regular = false;
        std::int64_t size = 0;
    };
    std::pair<Info, core::util::Error> Stat() const;

    // Sets the open file's permissions exactly.
    core::util::Error SetPermissions(std::uint32_t permissions);

    // Closes the file; closing a closed file does nothing.
    core::util::Error Close();

    bool IsOpen() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
    std::string path_;  // for error texts
};

}  // namespace platform
