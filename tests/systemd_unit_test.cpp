// The systemd unit packaging/durovoviriv.service, checked by systemd's own tools: it is a valid
// unit, and its sandbox keeps the service's exposure low.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "tests/child_process.h"

namespace tests {
namespace {

namespace fs = std::filesystem;

// What `systemd-analyze security` may rate the unit at most (0 is best, 10 worst); the unit
// rates 1.2 ("OK") with systemd 252.
constexpr double kMostExposure = 2.0;

const fs::path kUnit =
    fs::path(__FILE__).parent_path().parent_path() / "packaging" / "durovoviriv.service";

struct Outcome {
    int status = -1;
    std::string output;  // standard output and error together
};

Outcome run(const std::string& command) {
    Outcome outcome;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return outcome;
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0)
        outcome.output.append(buf.data(), n);
    const int raw = pclose(pipe);
    outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return outcome;
}

class SystemdUnitTest : public testing::Test {
  protected:
    void SetUp() override {
        if (run("command -v systemd-analyze").status != 0) {
            GTEST_SKIP() << "systemd-analyze is not installed (scripts/install-deps.sh)";
        }
        // The unit as the installation makes it, with the built executable in ExecStart.
        std::ifstream in(kUnit);
        std::stringstream text;
        text << in.rdbuf();
        ASSERT_FALSE(text.str().empty()) << kUnit;
        std::string unit = text.str();
        const std::string installed = "ExecStart=@CMAKE_INSTALL_FULL_BINDIR@/durovoviriv";
        const auto at = unit.find(installed);
        ASSERT_NE(at, std::string::npos) << unit;
        unit.replace(at, installed.size(), std::string("ExecStart=") + DUROVOVIRIV_EXE);
        unit_ = dir_.write("durovoviriv.service", unit);
    }

    TempDir dir_;
    fs::path unit_;
};

TEST_F(SystemdUnitTest, VerifiesCleanly) {
    const Outcome verify = run("systemd-analyze verify " + unit_.string());
    EXPECT_EQ(verify.status, 0) << verify.output;
    EXPECT_EQ(verify.output, "") << "every warning is a fault in the unit";
}

TEST_F(SystemdUnitTest, SandboxKeepsTheExposureLow) {
    const Outcome security = run("systemd-analyze security --offline=true " + unit_.string());
    const std::string label = "Overall exposure level for durovoviriv.service: ";
    const auto at = security.output.find(label);
    if (at == std::string::npos && security.output.find("offline") != std::string::npos) {
        GTEST_SKIP() << "this systemd-analyze cannot rate a unit file offline";
    }
    ASSERT_NE(at, std::string::npos) << security.output;
    const double exposure = std::stod(security.output.substr(at + label.size()));
    std::cout << "systemd-analyze security: exposure " << exposure << "\n";
    EXPECT_LE(exposure, kMostExposure) << security.output;
}

}  // namespace
}  // namespace tests
