/*
 * Reads the environment through a lookup function, so tests can pass a map in its place. It
 * decides whether a service manager started the process, picks a per-user state folder and the
 * service's log folder. It also offers folder operations that return errors instead of throwing.
 * RunningAsService computes its answer once.
 */
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/service_env.h"

namespace platform {

std::string GetEnv(const char* name) {
    const char* value = std::getenv(name);
    // getenv gives null for an unset variable. Unset and empty both come back as "", and every
    // caller here treats that as absent.
    return value != nullptr ? value : "";
}

bool StartedByServiceManager(const EnvLookup& env) {
    return !env("INVOCATION_ID").empty() || !env("NOTIFY_SOCKET").empty();
}

bool RunningAsService() {
    // Computed on the first call only; later changes to the environment are not seen.
    static const bool service = StartedByServiceManager(GetEnv);
    return service;
}

std::string LocalAppDataFolder(const EnvLookup& env) {
    if (std::string folder = env("LocalAppData"); !folder.empty()) return folder;
    if (std::string folder = env("XDG_STATE_HOME"); !folder.empty()) return folder;
    // With HOME=/h this gives "/h/.local/state". It is reached only when LocalAppData and
    // XDG_STATE_HOME are both empty or unset.
    if (std::string home = env("HOME"); !home.empty()) return home + "/.local/state";
    return "";
}

std::string ServiceLogsFolder(const EnvLookup& env) {
    std::string folders = env("LOGS_DIRECTORY");
    // With no colon, find returns npos and substr keeps the whole string. "/var/log/a:/var/log/b"
    // gives "/var/log/a"; unset gives "".
    return folders.substr(0, folders.find(':'));
}

const FolderOps& RealFolderOps() {
    static const FolderOps ops{
        .canList =
            [](const std::string& path) {
                std::error_code ec;
                std::filesystem::directory_iterator it(path, ec);
                // A missing path, a plain file or an unreadable folder all set ec, so each gives
                // false.
                return !ec;
            },
        .createAll =
            [](const std::string& path) {
                std::error_code ec;
                // An existing folder sets no error, so repeated calls succeed.
                std::filesystem::create_directories(path, ec);
                if (ec) {
                    return core::util::Error::Wrap("cannot create folder " + path,
                                                   core::util::Error::FromCode(ec));
                }
                return core::util::Error();
            },
    };
    return ops;
}

}  // namespace platform
