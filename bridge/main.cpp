// Program entry: reads the command line and the configuration, and installs logging as
// the configuration says.
#include "bridge/core/config.h"
#include "bridge/core/logs.h"
#include "core/config/json.h"
#include "platform/crash.h"

int main(int argc, char** argv) {
    platform::InstallCrashHandlers();
    ::core::config::SetCommandLine(argc, argv);

    auto log = bridge::core::NewLogger("Bridge");
    log.line("Read configuration");
    auto [config, err] = bridge::core::NewAppConfiguration();
    if (err) log.fatal("Configuration read failed. Exiting... ", err);
    bridge::core::LoggerUpdate(config.get());
    bridge::core::LoggerClose();
    return 0;
}
