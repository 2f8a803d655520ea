/*
 * Builds the test host's namespace and veth pair with one chain of ip commands in the constructor,
 * and removes both in the destructor. Each command's output is discarded and only its exit status
 * counts, so the chain stops at the first failing step and leaves ok_ false.
 */
#include "tests/test_host.h"

#include <unistd.h>

#include <cstdlib>

namespace tests {
namespace {

bool run(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

TestHost::TestHost() {
    // The pid modulo 100000 has at most five digits, so the peer name "dvt" plus tag plus "p"
    // stays at nine characters, within the kernel's limit for interface names.
    const std::string tag = std::to_string(getpid() % 100000);
    netns_ = "durovoviriv-test-" + tag;
    link_ = "dvt" + tag;
    const std::string peer = link_ + "p";
    // Only when the range is not in use here already.
    ok_ = getuid() == 0 && !run("ip -4 addr | grep -q ' 198\\.51\\.100\\.'") &&
          run("ip netns add " + netns_) &&
          run("ip link add " + link_ + " type veth peer name " + peer) &&
          run("ip link set " + peer + " netns " + netns_) &&
          run("ip addr add " + std::string(HostSide) + "/24 dev " + link_) &&
          run("ip link set " + link_ + " up") &&
          run("ip netns exec " + netns_ + " ip addr add 198.51.100.2/24 dev " + peer) &&
          run("ip netns exec " + netns_ + " ip link set " + peer + " up") &&
          run("ip netns exec " + netns_ + " ip link set lo up");
}

// Runs both deletions even when the constructor stopped partway; a step that has nothing to delete
// just fails, and its status is ignored.
TestHost::~TestHost() {
    run("ip link del " + link_);
    run("ip netns del " + netns_);
}

}  // namespace tests
