// TinyProxy: a real HTTP CONNECT proxy for tests, Debian's tinyproxy (/usr/bin/tinyproxy,
// package tinyproxy-bin), started on a free loopback port with a configuration in a temporary
// folder, optionally with Basic credentials. Stopped, and its folder removed, at destruction.
// Not thread-safe: make and use one on one thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace bridge::kylto::testing {

class TinyProxy {
  public:
    // Whether the program is installed; tests skip without it.
    static bool Installed();

    // Starts the proxy; with a user, CONNECT requires those Basic credentials.
    explicit TinyProxy(const std::string& user = "", const std::string& password = "");
    ~TinyProxy();
    TinyProxy(const TinyProxy&) = delete;
    TinyProxy& operator=(const TinyProxy&) = delete;

    // Whether it started and listens.
    bool Running() const { return running_; }
    std::uint16_t Port() const { return port_; }
    // "http://[user:password@]127.0.0.1:port".
    std::string Url(const std::string& user = "", const std::string& password = "") const;
    // The proxy's log so far.
    std::string Log() const;

  private:
    std::filesystem::path folder_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    bool running_ = false;
};

}  // namespace bridge::kylto::testing
