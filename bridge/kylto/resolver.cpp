// Asio's handler fences are standalone atomic fences, which ThreadSanitizer does not model; GCC
// warns about each one in a ThreadSanitizer build. Asio synchronises its queues with mutexes.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "bridge/kylto/resolver.h"

#include <ares.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <system_error>

namespace bridge::kylto {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

class AresCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "c-ares"; }
    std::string message(int status) const override { return ares_strerror(status); }
};

Error aresError(int status) {
    static const AresCategory category;
    return Error::FromCode({status, category});
}

void initAresOnce() {
    static std::once_flag once;
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

NameLookup::Endpoints endpointsOf(const ares_addrinfo* info, std::uint16_t port) {
    NameLookup::Endpoints endpoints;
    for (const ares_addrinfo_node* node = info ? info->nodes : nullptr; node;
         node = node->ai_next) {
        if (node->ai_family == AF_INET) {
            sockaddr_in address;
            std::memcpy(&address, node->ai_addr, sizeof address);
            endpoints.emplace_back(asio::ip::address_v4(ntohl(address.sin_addr.s_addr)), port);
        } else if (node->ai_family == AF_INET6) {
            sockaddr_in6 address;
            std::memcpy(&address, node->ai_addr, sizeof address);
            asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &address.sin6_addr, bytes.size());
            endpoints.emplace_back(asio::ip::address_v6(bytes, address.sin6_scope_id), port);
        }
    }
    return endpoints;
}

// Counts the name servers of a channel.
int serverCount(ares_channel channel) {
    ares_addr_port_node* servers = nullptr;
    if (ares_get_servers_ports(channel, &servers) != ARES_SUCCESS) return 0;
    int count = 0;
    for (const ares_addr_port_node* node = servers; node; node = node->next) ++count;
    ares_free_data(servers);
    return count;
}

}  // namespace

std::chrono::milliseconds NameServerTimeout(std::chrono::milliseconds budget, int servers) {
    // The first round takes half the budget; the second, twice as long, ends past it.
    const std::int64_t shares = 2 * std::int64_t{std::max(servers, 1)};
    return std::max(std::chrono::milliseconds(1), budget / shares);
}

LookupSlots& LookupSlots::Process() {
    static LookupSlots slots(MaxLookupsInFlight);
    return slots;
}

bool LookupSlots::Take() {
    std::lock_guard lock(mutex_);
    if (inUse_ == max_) return false;
    ++inUse_;
    return true;
}

void LookupSlots::Give() {
    std::lock_guard lock(mutex_);
    --inUse_;
}

std::size_t LookupSlots::InUse() const {
    std::lock_guard lock(mutex_);
    return inUse_;
}

// The c-ares channel of one lookup, driven by the executor: c-ares names the sockets it wants
// watched (sockStateChanged), Asio waits for them and for c-ares's next time-out, and each
// readiness goes back to c-ares (ares_process_fd). Waits hold the Impl weakly, so an abandoned
// lookup's waits end without touching it.
struct NameLookup::Impl : std::enable_shared_from_this<Impl> {
    // One socket of c-ares; c-ares owns the descriptor and closes it.
    struct Watch {
        Watch(const asio::any_io_executor& executor, int fd) : fd(fd), descriptor(executor) {}
        const int fd;
        asio::posix::stream_descriptor descriptor;
        bool wantRead = false, wantWrite = false;
        bool reading = false, writing = false;  // a wait is pending
    };

    Impl(asio::any_io_executor executor, ResolverSettings settings, LookupSlots& slots)
        : executor(std::move(executor)),
          settings(std::move(settings)),
          slots(slots),
          timer(this->executor) {}

    ~Impl() { end(); }

    Error open() {
        initAresOnce();
        // The time-outs depend on the number of name servers, which only a channel knows (from
        // /etc/resolv.conf or the settings): a first channel counts them.
        ares_options options{};
        if (Error err = makeChannel(&channel, options, 0)) return err;
        const int servers = serverCount(channel);
        ares_destroy(channel);
        channel = nullptr;

        options.sock_state_cb = &Impl::sockStateChanged;
        options.sock_state_cb_data = this;
        options.timeout = static_cast<int>(NameServerTimeout(settings.budget, servers).count());
        options.tries = LookupTries;
        return makeChannel(&channel, options,
                           ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES);
    }

    // A channel with `options`, asking the settings' name servers if any.
    Error makeChannel(ares_channel* made, ares_options& options, int mask) const {
        if (int status = ares_init_options(made, &options, mask); status != ARES_SUCCESS) {
            *made = nullptr;
            return aresError(status);
        }
        if (!settings.nameServers.empty()) {
            if (int status = ares_set_servers_ports_csv(*made, settings.nameServers.c_str());
                status != ARES_SUCCESS) {
                return Error::Wrap(fmt::format("invalid name servers \"{}\"", settings.nameServers),
                                   aresError(status));
            }
        }
        return {};
    }

    void start(const std::string& host, std::uint16_t port) {
        ares_addrinfo_hints hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        this->port = port;
        // The service is left out: the port is a number, set on each address.
        ares_getaddrinfo(channel, host.c_str(), nullptr, &hints, &Impl::answered, this);
        rearmTimer();
    }

    // Abandons the lookup: the handler stays uncalled.
    void end() {
        handler = nullptr;
        release();
    }

    // Drops the channel (with it its queries and sockets), the timer's wait and the slot.
    void release() {
        if (channel) {
            // c-ares reports each socket's end (sockStateChanged) and the query's
            // (ARES_EDESTRUCTION) from within.
            ares_destroy(channel);
            channel = nullptr;
        }
        for (auto& [fd, watch] : watches) forget(*watch);
        watches.clear();
        error_code ignored;
        timer.cancel(ignored);
        giveSlot();
    }

    void giveSlot() {
        if (holdsSlot) slots.Give();
        holdsSlot = false;
    }

    void deliver(Error err, Endpoints endpoints) {
        asio::post(executor, [weak = weak_from_this(), err = std::move(err),
                              endpoints = std::move(endpoints)]() mutable {
            auto self = weak.lock();
            if (!self || !self->handler) return;
            self->release();
            auto handler = std::move(self->handler);
            self->handler = nullptr;
            handler(std::move(err), std::move(endpoints));
        });
    }

    static void answered(void* arg, int status, int, ares_addrinfo* info) {
        auto* self = static_cast<Impl*>(arg);
        if (status == ARES_EDESTRUCTION || status == ARES_ECANCELLED) {
            if (info) ares_freeaddrinfo(info);
            return;
        }
        Endpoints endpoints = endpointsOf(info, self->port);
        if (info) ares_freeaddrinfo(info);
        self->giveSlot();
        if (status != ARES_SUCCESS) return self->deliver(aresError(status), {});
        if (endpoints.empty()) return self->deliver(aresError(ARES_ENODATA), {});
        self->deliver({}, std::move(endpoints));
    }

    static void sockStateChanged(void* arg, ares_socket_t fd, int readable, int writable) {
        auto* self = static_cast<Impl*>(arg);
        auto found = self->watches.find(fd);
        if (!readable && !writable) {
            // c-ares closes the socket right after: Asio must let go of it first.
            if (found == self->watches.end()) return;
            self->forget(*found->second);
            self->watches.erase(found);
            return;
        }
        if (found == self->watches.end()) {
            auto watch = std::make_shared<Watch>(self->executor, fd);
            error_code ec;
            watch->descriptor.assign(fd, ec);
            // Unwatched, the socket's answer is missed and the lookup's owner abandons it.
            if (ec) return;
            found = self->watches.emplace(fd, std::move(watch)).first;
        }
        found->second->wantRead = readable;
        found->second->wantWrite = writable;
        self->arm(found->second);
    }

    void forget(Watch& watch) {
        error_code ignored;
        watch.descriptor.cancel(ignored);
        watch.descriptor.release();
    }

    void arm(const std::shared_ptr<Watch>& watch) {
        using Wait = asio::posix::stream_descriptor::wait_type;
        auto wait = [this, &watch](Wait type, bool Watch::*pending) {
            (*watch).*pending = true;
            watch->descriptor.async_wait(
                type, [weak = weak_from_this(), watchWeak = std::weak_ptr<Watch>(watch), type,
                       pending](error_code ec) {
                    auto self = weak.lock();
                    auto watch = watchWeak.lock();
                    if (!self || !watch) return;
                    (*watch).*pending = false;
                    if (ec || !self->channel) return;
                    const int fd = watch->fd;
                    self->process(type == Wait::wait_read ? fd : ARES_SOCKET_BAD,
                                  type == Wait::wait_write ? fd : ARES_SOCKET_BAD);
                    // The socket may be gone now, or wanted for something else.
                    if (self->watches.count(fd) && self->watches[fd] == watch) self->arm(watch);
                });
        };
        if (watch->wantRead && !watch->reading) wait(Wait::wait_read, &Watch::reading);
        if (watch->wantWrite && !watch->writing) wait(Wait::wait_write, &Watch::writing);
    }

    void process(ares_socket_t readable, ares_socket_t writable) {
        ares_process_fd(channel, readable, writable);
        rearmTimer();
    }

    // c-ares's own time-outs (a query to send again, a server to try next).
    void rearmTimer() {
        if (!channel) return;
        timeval next{};
        if (!ares_timeout(channel, nullptr, &next)) {
            error_code ignored;
            timer.cancel(ignored);
            return;
        }
        timer.expires_after(std::chrono::seconds(next.tv_sec) +
                            std::chrono::microseconds(next.tv_usec));
        timer.async_wait([weak = weak_from_this()](error_code ec) {
            auto self = weak.lock();
            if (ec || !self || !self->channel) return;
            self->process(ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        });
    }

    const asio::any_io_executor executor;
    const ResolverSettings settings;
    LookupSlots& slots;

    // Owned by the executor thread.
    ares_channel channel = nullptr;
    std::map<int, std::shared_ptr<Watch>> watches;  // the sockets c-ares wants watched
    asio::steady_timer timer;
    Handler handler;  // set until called or abandoned
    std::uint16_t port = 0;
    bool holdsSlot = false;
};

NameLookup::NameLookup(asio::any_io_executor executor, ResolverSettings settings,
                       LookupSlots& slots)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(settings), slots)) {}

NameLookup::~NameLookup() {
    Cancel();
}

void NameLookup::Start(const std::string& host, const std::string& port, Handler handler) {
    impl_->handler = std::move(handler);
    std::uint16_t portNumber = 0;
    std::from_chars(port.data(), port.data() + port.size(), portNumber);

    // An address needs no lookup, and waits for none.
    error_code notAddress;
    const auto address = asio::ip::make_address(host, notAddress);
    if (!notAddress) return impl_->deliver({}, {tcp::endpoint(address, portNumber)});

    if (!impl_->slots.Take()) {
        return impl_->deliver(
            Error(fmt::format("{} name lookups are in flight already", impl_->slots.Max())), {});
    }
    impl_->holdsSlot = true;
    if (Error err = impl_->open()) return impl_->deliver(err, {});
    impl_->start(host, portNumber);
}

void NameLookup::Cancel() {
    impl_->end();
}

}  // namespace bridge::kylto
