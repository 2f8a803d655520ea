/*
 * Runs a UDP name server on its own thread that counts each single-question query by its
 * lower-case name and answers only the configured names. The constructor binds the socket, learns
 * the real port and then starts serve(), which polls briefly so that a stop request is seen soon;
 * the destructor stops and joins that thread before closing the socket. The counts live in a map
 * under mutex_, and each new count wakes WaitQueries through queried_.
 */
#include "bridge/kylto/dns_stub_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

namespace bridge::kylto::testing {

namespace {

constexpr std::uint16_t TypeA = 1;

// Reads a big-endian (network order) 16-bit field; put16 writes one the same way.
std::uint16_t read16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

// One query's question: its name in lower case, its type, and where the question ends.
struct Question {
    std::string name;
    std::uint16_t type = 0;
    std::size_t end = 0;
};

bool parseQuestion(const std::uint8_t* data, std::size_t size, Question& question) {
    // Offset 4 holds the question count; a query shorter than the 12-byte header, or with any
    // count but one, is dropped.
    if (size < 12 || read16(data + 4) != 1) return false;  // one question
    std::size_t at = 12;
    while (at < size && data[at] != 0) {
        const std::size_t length = data[at];
        // Lengths above 63 also reject compression pointers, whose top bits are set; the bound
        // keeps room for the label and at least one byte after it.
        if (length > 63 || at + 1 + length >= size) return false;
        if (!question.name.empty()) question.name += '.';
        for (std::size_t i = 0; i < length; ++i) {
            question.name += static_cast<char>(std::tolower(data[at + 1 + i]));
        }
        at += 1 + length;
    }
    // The 2-byte type and 2-byte class follow the terminating zero, so the question ends 5 bytes
    // past it; e.g. a zero at offset 20 puts the type at 21 and the end at 25.
    if (at + 5 > size) return false;
    question.type = read16(data + at + 1);
    question.end = at + 5;
    return true;
}

}  // namespace

DnsStub::DnsStub(Options options) : options_(std::move(options)) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(options_.port);
    socklen_t length = sizeof address;
    if (fd_ < 0 || inet_pton(AF_INET, options_.address.c_str(), &address.sin_addr) != 1 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        return;
    }
    // With port 0 the kernel picks a free port; getsockname reports it, so Address() names the
    // real one.
    port_ = ntohs(address.sin_port);
    // Started only after fd_ and port_ are set, because serve reads fd_.
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

DnsStub::~DnsStub() {
    if (thread_.joinable()) {
        // The thread is stopped and joined before fd_ is closed, so serve never polls a closed
        // descriptor.
        thread_.request_stop();
        thread_.join();
    }
    if (fd_ >= 0) close(fd_);
}

std::string DnsStub::Address() const {
    return options_.address + ":" + std::to_string(port_);
}

namespace {

// A query carries a name without the root's dot.
std::string withoutRootDot(const std::string& name) {
    return name.ends_with('.') ? name.substr(0, name.size() - 1) : name;
}

}  // namespace

int DnsStub::Queries(const std::string& name) const {
    std::lock_guard lock(mutex_);
    // Counts are kept under lower-case names, so a name with capitals finds none here.
    auto found = queries_.find(withoutRootDot(name));
    return found == queries_.end() ? 0 : found->second;
}

bool DnsStub::WaitQueries(const std::string& name, int atLeast,
                          std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // The predicate runs under the lock on each notify from serve and once more at the deadline,
    // and its result is returned.
    return queried_.wait_for(lock, limit, [&, name = withoutRootDot(name)] {
        auto found = queries_.find(name);
        return found != queries_.end() && found->second >= atLeast;
    });
}

void DnsStub::serve(std::stop_token stop) {
    std::uint8_t buffer[1500];
    while (!stop.stop_requested()) {
        pollfd ready{fd_, POLLIN, 0};
        // A short wait, so that a stop is seen soon.
        if (poll(&ready, 1, 50) <= 0) continue;
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        const ssize_t size = recvfrom(fd_, buffer, sizeof buffer, 0,
                                      reinterpret_cast<sockaddr*>(&from), &fromLength);
        Question question;
        if (size <= 0 || !parseQuestion(buffer, static_cast<std::size_t>(size), question)) continue;
        {
            std::lock_guard lock(mutex_);
            // Counted before the stub decides whether to answer, so dropped queries still count.
            ++queries_[question.name];
        }
        queried_.notify_all();

        auto known = options_.addresses.find(question.name);
        // A refused name is refused with every search domain the resolver may append.
        const bool unknown =
            std::any_of(options_.unknown.begin(), options_.unknown.end(), [&](const auto& name) {
                return question.name == name || question.name.starts_with(name + ".");
            });
        if (known == options_.addresses.end() && !unknown) continue;  // never answered

        in_addr address{};
        // A known name asked for another type, such as AAAA, gets a reply with no answer record.
        const bool withAddress = known != options_.addresses.end() && question.type == TypeA &&
                                 inet_pton(AF_INET, known->second.c_str(), &address) == 1;
        std::vector<std::uint8_t> answer(buffer, buffer + 2);  // the query's id
        put16(answer, unknown ? 0x8183 : 0x8180);  // an answer, recursion; "no such name" or none
        put16(answer, 1);                          // the question
        put16(answer, withAddress ? 1 : 0);        // the answer
        put16(answer, 0);
        put16(answer, 0);
        answer.insert(answer.end(), buffer + 12, buffer + question.end);
        if (withAddress) {
            put16(answer, 0xC00C);  // the question's name
            put16(answer, TypeA);
            put16(answer, 1);  // class IN
            put16(answer, 0);  // TTL: 60 s
            put16(answer, 60);
            put16(answer, 4);
            // s_addr is already in network order, so its bytes go out as they are.
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address.s_addr);
            answer.insert(answer.end(), bytes, bytes + 4);
        }
        sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
               fromLength);
    }
}

}  // namespace bridge::kylto::testing
