// Small helpers the soak's parts share: counting in the program's log, waiting for a
// condition, and the list of end checks.
#pragma once

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/jps_sim/unit.h"

namespace soak {

// A condition for jps_sim::Unit::WaitFor: a message whose audio came after the first `before`
// datagrams has ended with its end packet; `audio` gets its count of audio datagrams.
inline auto MessageEnded(std::size_t before, std::size_t& audio) {
    return [before, &audio](const std::vector<jps_sim::Datagram>& ds) {
        audio = 0;
        for (std::size_t i = before; i < ds.size(); ++i) {
            audio += ds[i].kind == jps_sim::Kind::Audio;
            if (audio > 0 && ds[i].kind == jps_sim::Kind::HeaderOnly) return true;
        }
        return false;
    };
}

using namespace std::chrono_literals;

// Occurrences of `what` in `text`.
inline std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

// Lines of `text` that contain all of `parts`.
inline std::size_t CountLines(const std::string& text, std::initializer_list<std::string> parts) {
    std::istringstream in(text);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) {
        n += std::all_of(parts.begin(), parts.end(),
                         [&](const std::string& p) { return line.find(p) != std::string::npos; });
    }
    return n;
}

// Polls `condition` every `interval` until it holds or `limit` has passed; whether it held.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds interval = 50ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return condition();
        std::this_thread::sleep_for(interval);
    }
    return true;
}

// The end checks: each printed as it is made, the failures counted.
struct Checks {
    int failed = 0;
    void operator()(bool ok, const std::string& what) {
        std::cout << (ok ? "  ok    " : "  FAIL  ") << what << "\n";
        failed += !ok;
    }
};

}  // namespace soak
