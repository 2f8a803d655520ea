#include "tests/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/read_file.h"

extern char** environ;

namespace tests {
namespace {

std::string slurp(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "durovoviriv-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& text) const {
    auto file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    return file;
}

std::string TempDir::read(const std::string& name) const {
    return slurp(path_ / name);
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::filesystem::path& workDir,
                           const std::vector<std::string>& env,
                           const std::vector<std::string>& unset, int stdoutFd) {
    static std::atomic<int> counter{0};
    auto tag = std::to_string(getpid()) + "-" + std::to_string(counter++);
    outFile_ = std::filesystem::temp_directory_path() / ("child-out-" + tag);
    errFile_ = std::filesystem::temp_directory_path() / ("child-err-" + tag);

    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        vars[entry.substr(0, entry.find('='))] = entry;
    }
    for (const auto& name : unset) vars.erase(name);
    for (const auto& entry : env) vars[entry.substr(0, entry.find('='))] = entry;
    std::vector<std::string> envStrings;
    for (auto& [name, entry] : vars) envStrings.push_back(entry);

    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (stdoutFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, outFile_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addopen(&actions, 2, errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    // The test process may block signals for its own dispatcher; the child starts clean.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    int rc = posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
}

ChildProcess::~ChildProcess() {
    kill(-pid_, SIGKILL);
    if (!status_) wait(std::chrono::seconds(10));
    std::error_code ec;
    std::filesystem::remove(outFile_, ec);
    std::filesystem::remove(errFile_, ec);
}

void ChildProcess::signal(int sig) const {
    if (!status_) kill(pid_, sig);
}

void ChildProcess::signalGroup(int sig) const {
    kill(-pid_, sig);
}

bool ChildProcess::groupAlive() const {
    return !groupMembers(true).empty();
}

std::vector<pid_t> ChildProcess::groupOthers() const {
    return groupMembers(false);
}

// Zombies do not count: the group's other members are not our children, so nobody here
// reaps them.
std::vector<pid_t> ChildProcess::groupMembers(bool withLeader) const {
    std::vector<pid_t> members;
    for (const ProcessEntry& p : livingProcesses()) {
        if (p.group == pid_ && (withLeader || p.pid != pid_)) members.push_back(p.pid);
    }
    return members;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int raw = 0;
        pid_t r = waitpid(pid_, &raw, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
            return status_;
        }
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string ChildProcess::out() const {
    return slurp(outFile_);
}
std::string ChildProcess::err() const {
    return slurp(errFile_);
}

std::optional<ProcessEntry> livingProcess(pid_t pid) {
    const std::string content =
        platform::ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
    // "pid (command) state ppid pgrp ...": the command may hold blanks and parentheses, the
    // last ')' ends it.
    const auto close = content.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    ProcessEntry entry;
    entry.pid = pid;
    long parent = 0, group = 0;
    if (std::sscanf(content.c_str() + close + 1, " %c %ld %ld", &entry.state, &parent, &group) !=
            3 ||
        entry.state == 'Z') {
        return std::nullopt;
    }
    entry.parent = static_cast<pid_t>(parent);
    entry.group = static_cast<pid_t>(group);
    return entry;
}

std::vector<ProcessEntry> livingProcesses() {
    std::vector<ProcessEntry> found;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (auto entry = livingProcess(static_cast<pid_t>(std::stol(name)))) {
            found.push_back(*entry);
        }
    }
    return found;
}

std::set<pid_t> descendantsOf(pid_t root) {
    const std::vector<ProcessEntry> all = livingProcesses();
    std::set<pid_t> found{root};
    for (bool grew = true; grew;) {
        grew = false;
        for (const ProcessEntry& p : all) {
            if (found.count(p.parent) && found.insert(p.pid).second) grew = true;
        }
    }
    found.erase(root);
    return found;
}

}  // namespace tests
