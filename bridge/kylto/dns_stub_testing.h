// DnsStub: a name server for tests, on a UDP port of a loopback address. It answers an A query for
// a name it was given with that name's address (and an AAAA query for it with no address), answers
// "no such name" for the names it was told to refuse (with any search domain appended), and reads
// and drops every other query, as a name server that never answers does. It counts the queries it
// received, by name.
//
// Thread-safe: the stub serves on a thread of its own, stopped by the destructor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace bridge::kylto::testing {

struct DnsStubOptions {
    std::map<std::string, std::string> addresses;  // name -> IPv4 address
    std::set<std::string> unknown;                 // names answered "no such name"
    std::string address = "127.0.0.1";             // where it listens
    std::uint16_t port = 0;                        // 0: any free port
};

class DnsStub {
  public:
    using Options = DnsStubOptions;

    explicit DnsStub(Options options = {});
    ~DnsStub();
    DnsStub(const DnsStub&) = delete;
    DnsStub& operator=(const DnsStub&) = delete;

    // False when the stub could not listen where it was asked to (a port below 1024 needs
    // the privilege).
    bool Listening() const { return fd_ >= 0; }
    // "address:port", as resolver settings take it.
    std::string Address() const;
    // The queries received for `name` (any type); "name." is the same name.
    int Queries(const std::string& name) const;
    // Waits until `atLeast` queries for `name` were received, or `limit` passes; false then.
    bool WaitQueries(const std::string& name, int atLeast,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  private:
    void serve(std::stop_token stop);

    const Options options_;
    int fd_ = -1;
    std::uint16_t port_ = 0;  // the port it listens on
    mutable std::mutex mutex_;
    mutable std::condition_variable queried_;  // a query was counted
    std::map<std::string, int> queries_;       // guarded by mutex_
    std::jthread thread_;                      // started last
};

}  // namespace bridge::kylto::testing
