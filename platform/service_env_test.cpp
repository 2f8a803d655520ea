/*
 * Tests the environment helpers with a map standing in for the process environment, and tests the
 * real folder operations in a temporary folder. Each table-driven test prints the failing case's
 * map next to the failed expectation.
 */
#include "platform/service_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace platform {
namespace {

using Env = std::map<std::string, std::string>;

EnvLookup lookupIn(const Env& env) {
    // Captures the map by reference, so the map must outlive the returned lookup. Each use here
    // calls it within the loop body, while the case still exists. A missing name gives "", as
    // GetEnv does for an unset variable.
    return [&env](const char* name) {
        auto it = env.find(name);
        return it != env.end() ? it->second : std::string();
    };
}

TEST(ServiceEnvTest, StartedByServiceManager) {
    struct Case {
        Env env;
        bool service;
    };
    const Case cases[] = {
        {{}, false},
        {{{"INVOCATION_ID", "0b5c7d1e"}}, true},
        {{{"NOTIFY_SOCKET", "/run/systemd/notify"}}, true},
        {{{"INVOCATION_ID", ""}, {"NOTIFY_SOCKET", ""}}, false},
        {{{"TERM", "xterm"}, {"HOME", "/root"}}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StartedByServiceManager(lookupIn(c.env)), c.service)
            << ::testing::PrintToString(c.env);
    }
}

TEST(ServiceEnvTest, LocalAppDataFolderPrefersLocalAppDataThenXdgThenHome) {
    struct Case {
        Env env;
        std::string folder;
    };
    const Case cases[] = {
        {{{"LocalAppData", "/data/app"}, {"XDG_STATE_HOME", "/x"}, {"HOME", "/h"}}, "/data/app"},
        {{{"XDG_STATE_HOME", "/x"}, {"HOME", "/h"}}, "/x"},
        {{{"LocalAppData", ""}, {"XDG_STATE_HOME", ""}, {"HOME", "/h"}}, "/h/.local/state"},
        {{}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LocalAppDataFolder(lookupIn(c.env)), c.folder) << ::testing::PrintToString(c.env);
    }
}

TEST(ServiceEnvTest, ServiceLogsFolderIsTheFirstOfSystemdsLogFolders) {
    struct Case {
        Env env;
        std::string folder;
    };
    const Case cases[] = {
        {{{"LOGS_DIRECTORY", "/var/log/durovoviriv"}}, "/var/log/durovoviriv"},
        {{{"LOGS_DIRECTORY", "/var/log/a:/var/log/b"}}, "/var/log/a"},
        {{{"LOGS_DIRECTORY", ""}}, ""},
        {{{"HOME", "/h"}}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ServiceLogsFolder(lookupIn(c.env)), c.folder) << ::testing::PrintToString(c.env);
    }
}

TEST(ServiceEnvTest, RealFolderOps) {
    namespace fs = std::filesystem;
    const fs::path root = fs::path(::testing::TempDir()) / "service_env_test";
    // Clears what an earlier run left, so the first canList finds no folder.
    fs::remove_all(root);
    fs::create_directories(root);
    // Writes a one-byte plain file where later paths expect a folder.
    std::ofstream(root / "plain").put('x');

    const FolderOps& ops = RealFolderOps();
    const std::string nested = (root / "a" / "b").string();
    // Nothing exists under root/a yet, so listing fails.
    EXPECT_FALSE(ops.canList(nested));
    EXPECT_TRUE(ops.createAll(nested).ok());
    EXPECT_TRUE(ops.canList(nested));
    EXPECT_TRUE(ops.createAll(nested).ok()) << "an existing folder is no failure";

    // A plain file stands where a folder should be.
    EXPECT_FALSE(ops.canList((root / "plain").string()));
    // No folder can be created below a plain file, so createAll returns an error rather than
    // throwing.
    EXPECT_FALSE(ops.createAll((root / "plain" / "c").string()).ok());
    fs::remove_all(root);
}

}  // namespace
}  // namespace platform
