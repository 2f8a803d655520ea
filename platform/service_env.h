// The process's surroundings as this platform gives them: its environment, whether the
// service manager started it, the per-user folder for application state, and the folder
// operations the default log location needs.
//
// On Linux the service manager is systemd: a process that systemd starts as a service finds
// INVOCATION_ID (or NOTIFY_SOCKET, for notify-type units) in its environment at start-up; any
// other process runs from a console. The per-user local application-data folder is
// $LocalAppData when set, else $XDG_STATE_HOME, else $HOME/.local/state; a unit may give the
// service a log folder of its own instead ($LOGS_DIRECTORY).
//
// The decisions are pure functions of an environment lookup, so tests feed their own
// environment; RunningAsService() is the answer for this process. All functions are
// thread-safe, as long as nothing changes the process environment at the same time.
#pragma once

#include <functional>
#include <string>

#include "core/util/error.h"

namespace platform {

// Reads one environment variable: its value, or "" when it is not set. An empty value counts
// as not set.
using EnvLookup = std::function<std::string(const char* name)>;

// The process environment.
std::string GetEnv(const char* name);

// Whether a process with this environment was started by the service manager.
bool StartedByServiceManager(const EnvLookup& env);

// Whether this process was started by the service manager. Decided from the environment at the
// first call and fixed for the life of the process.
bool RunningAsService();

// The per-user local application-data folder for this environment, or "" when there is none.
std::string LocalAppDataFolder(const EnvLookup& env);

// The log folder that systemd made for the service (LogsDirectory= in the unit, passed as
// $LOGS_DIRECTORY; the first of several, which are separated by ':'), or "" when there is none.
std::string ServiceLogsFolder(const EnvLookup& env);

// Folder operations: whether a folder can be listed, and making a folder with any missing
// parents.
struct FolderOps {
    std::function<bool(const std::string& path)> canList;
    std::function<core::util::Error(const std::string& path)> createAll;
};

// The folder operations of the real file system.
const FolderOps& RealFolderOps();

}  // namespace platform
