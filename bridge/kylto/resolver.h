// Resolver: the name lookups of the Channel API connections, none of which can hold up another.
//
// A NameLookup runs on the executor of the connection that needs it, with a c-ares channel of
// its own: its queries are sent, and their answers read, by that executor's thread, and
// abandoning it (Cancel, or destroying it) ends them at once and frees everything it held. No
// lookup waits for another, no thread is started, and a host that is an IP address is taken as
// it is, without a lookup.
//
// Names are looked up the way the system's resolver does: /etc/hosts first, then the name
// servers of /etc/resolv.conf, with its search domains and options (c-ares reads both files
// for each lookup, so a changed configuration counts from the next one).
//
// A lookup has no deadline of its own: its owner abandons it when its wait ends (a connection
// at its opening's deadline). At most MaxLookupsInFlight lookups of the process are in flight;
// one more fails at once, so a dead name server can never pile them up.
//
// The name servers share the lookup's time (ResolverSettings::budget, the opening's deadline):
// c-ares asks them one after another, giving each a time-out before it asks the next, and goes
// round them LookupTries times, doubling the time-outs each round. NameServerTimeout splits half
// the budget among the servers' first tries; so a first server that never answers costs a share
// of the budget, not c-ares's own 5 s, and the next one is asked in time. The second round reaches
// past the budget: when no server answers, the owner's deadline ends the lookup, never c-ares's
// own time-out racing it.
// The budget is the whole lookup's, not one name's: a name with fewer dots than resolv.conf's
// "ndots" (1 unless set; container runtimes often set 5) is first tried with each search
// domain appended, and those names, and then the name as given, share it. A name server that
// drops the queries of the expanded names eats the budget before the name itself is asked. A
// fully qualified name (with the trailing dot, "host.example.") is asked as it is.
// The options "timeout" and "attempts" of /etc/resolv.conf are not used.
//
// Why c-ares rather than glibc's getaddrinfo_a: getaddrinfo_a hands each lookup to a helper
// thread that runs the blocking getaddrinfo, and cannot abandon one in progress (gai_cancel
// takes back only a request no thread has started), so against a dead name server every
// given-up dial would leave a thread waiting out the resolver's full time-outs and retries. A
// c-ares lookup is a socket or two on the caller's executor, gone the moment it is abandoned.
//
// Thread-safety: a NameLookup is used on its executor's thread only, and its handler runs
// there. LookupSlots is thread-safe.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/util/error.h"

namespace bridge::kylto {

using ::core::util::Error;

// The most name lookups in flight in the process. A connection looks up one name at a time
// and abandons it within its opening's 2 s, so only a configuration with more Channel API
// connectors than this, all named by host name, under a resolver that does not answer, meets
// the bound.
inline constexpr std::size_t MaxLookupsInFlight = 128;

// A count of lookups in flight with an upper bound; the process has one (Process), a test may
// make its own.
class LookupSlots {
  public:
    explicit LookupSlots(std::size_t max) : max_(max) {}
    LookupSlots(const LookupSlots&) = delete;
    LookupSlots& operator=(const LookupSlots&) = delete;

    static LookupSlots& Process();

    // Takes a slot; false when all are taken.
    bool Take();
    void Give();
    std::size_t InUse() const;
    std::size_t Max() const { return max_; }

  private:
    const std::size_t max_;
    mutable std::mutex mutex_;
    std::size_t inUse_ = 0;  // guarded by mutex_
};

// How often c-ares asks each name server for one query before it gives up.
inline constexpr int LookupTries = 2;

// The time-out of each name server's first try (the second is twice as long) when `servers`
// name servers share `budget`: the first round of tries takes half of it. At least 1 ms.
std::chrono::milliseconds NameServerTimeout(std::chrono::milliseconds budget, int servers);

struct ResolverSettings {
    // The name servers to ask in place of those of /etc/resolv.conf: addresses, each with an
    // optional port ("192.0.2.1", "127.0.0.1:5353", "[::1]:53"), separated by commas. Empty:
    // the system's.
    std::string nameServers;
    // The time the name servers share: the deadline of the opening that needs the lookup.
    std::chrono::milliseconds budget{2000};
};

// One lookup of a host's TCP addresses. Start it once; its handler is called once, on the
// executor, with the addresses or an error, unless the lookup is abandoned first.
class NameLookup {
  public:
    using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;
    using Handler = std::function<void(Error, Endpoints)>;

    NameLookup(boost::asio::any_io_executor executor, ResolverSettings settings = {},
               LookupSlots& slots = LookupSlots::Process());
    // Abandons a lookup in progress.
    ~NameLookup();
    NameLookup(const NameLookup&) = delete;
    NameLookup& operator=(const NameLookup&) = delete;

    // Looks up `host` (an IP address is taken as it is) with the decimal `port`. Errors: no
    // slot free, a name server setting c-ares refuses, and what the lookup met (c-ares's text).
    void Start(const std::string& host, const std::string& port, Handler handler);

    // Ends the lookup now: its queries and sockets are dropped and its handler is not called.
    void Cancel();

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;  // shared with the waits on its sockets and timer
};

}  // namespace bridge::kylto
