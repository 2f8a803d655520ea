// A test host on this machine: a network namespace of our own joined to this one by a veth
// pair, this side 198.51.100.1 and the test host 198.51.100.2 (a documentation range). A request
// made from inside it reaches a server of ours as a peer that is not local. Needs root and
// iproute2; ok() says whether it could be made.
#pragma once

#include <string>

namespace tests {

class TestHost {
  public:
    TestHost();
    ~TestHost();
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    bool ok() const { return ok_; }
    const std::string& netns() const { return netns_; }
    // Our side's address, as the test host reaches it.
    static constexpr const char* HostSide = "198.51.100.1";

  private:
    std::string netns_;
    std::string link_;
    bool ok_ = false;
};

}  // namespace tests
