// A child process for integration tests: the program under test started with its
// own arguments, environment additions and working folder, its standard output and
// error captured to files, waited for with a limit so that no test can hang.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tests {

// A temporary folder, removed with everything in it at destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Writes `text` to the file `name` inside the folder and returns its path.
    std::filesystem::path write(const std::string& name, const std::string& text) const;
    // The whole content of `name` inside the folder; empty when it does not exist.
    std::string read(const std::string& name) const;

  private:
    std::filesystem::path path_;
};

class ChildProcess {
  public:
    // Starts `program` with `args` in `workDir`; `env` entries ("NAME=value") are added
    // to (or replace those of) this process's environment; `unset` names are removed. The
    // child leads a process group of its own, as a console job does, so that signalGroup
    // reaches it and every process it starts, like Ctrl+C. Its standard output is captured,
    // or is the descriptor `stdoutFd` when one is given.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::filesystem::path& workDir, const std::vector<std::string>& env = {},
                 const std::vector<std::string>& unset = {}, int stdoutFd = -1);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig) const;
    void signalGroup(int sig) const;
    // Whether any process of the child's group is still alive.
    bool groupAlive() const;
    // The living processes of the child's group other than the child itself.
    std::vector<pid_t> groupOthers() const;

    // Waits up to `limit` for the end of the process; returns its exit status (128 + the
    // signal number when a signal ended it), or nothing when it is still running.
    std::optional<int> wait(std::chrono::milliseconds limit);

    std::string out() const;
    std::string err() const;

  private:
    std::vector<pid_t> groupMembers(bool withLeader) const;

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path outFile_;
    std::filesystem::path errFile_;
};

// A process as /proc/<pid>/stat shows it.
struct ProcessEntry {
    pid_t pid = 0;
    char state = 0;  // 'R', 'S', ... ; 'Z' for a zombie
    pid_t parent = 0;
    pid_t group = 0;
};

// The process `pid`, or nothing when it is gone or a zombie (nobody here may reap it).
std::optional<ProcessEntry> livingProcess(pid_t pid);
// Every living process, zombies left out. Processes come and go while /proc is read: one
// that ends meanwhile is left out, and nothing throws.
std::vector<ProcessEntry> livingProcesses();
// Every living process descended from `root` (children, their children, ...), not `root`.
std::set<pid_t> descendantsOf(pid_t root);

// Polls `condition` until it holds or `limit` passes; returns its last answer.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace tests
