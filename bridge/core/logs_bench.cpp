// The cost of one log line: made into its text, and written through the shared destination to a
// rotating log file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bridge/core/config.h"
#include "bridge/core/logs.h"

namespace bridge::core {
namespace {

namespace fs = std::filesystem;

void BM_LogLineText(benchmark::State& state) {
    for (auto _ : state) {
        std::string line =
            formatLogLine(logTimeStamp(std::chrono::system_clock::now()), "Link #0 JPS",
                          logtext::line("Receiving from", "10.0.0.2:1221", 1234));
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(BM_LogLineText);

// With several threads, all loggers share the one destination; thread 0 sets it up and tears
// it down (the benchmark library starts and ends the measured loops of all threads together).
void BM_LogLineToRotatingFile(benchmark::State& state) {
    static std::string dir;
    if (state.thread_index() == 0) {
        dir = (fs::temp_directory_path() / "durovoviriv-bench-XXXXXX").string();
        if (::mkdtemp(dir.data()) == nullptr) {
            state.SkipWithError("no temporary folder");
            return;
        }
        AppConfiguration config;
        config.Log.LogFile = dir + "/bench.log";
        config.Log.MaxSizeMB = 100;
        config.Log.MaxBackups = 1;
        LoggerUpdate(&config);
    }
    const Logger log{"Link #0 JPS"};
    for (auto _ : state) log.line("Receiving from", "10.0.0.2:1221", 1234);
    if (state.thread_index() == 0) {
        LoggerClose();
        fs::remove_all(dir);
    }
}
BENCHMARK(BM_LogLineToRotatingFile)->Threads(1)->Threads(4);

}  // namespace
}  // namespace bridge::core
