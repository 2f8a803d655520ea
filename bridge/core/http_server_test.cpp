// Asio's handler fences are standalone atomic fences, which ThreadSanitizer does not model; GCC
// warns about each one in a ThreadSanitizer build. Asio synchronises its queues with mutexes.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "bridge/core/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bridge/core/http_server_testing.h"
#include "bridge/core/logs.h"
#include "core/sync/thread.h"

namespace bridge::core {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using testing::Client;
using testing::Gate;
using testing::request;
using testing::within;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(HttpRequestTest, PathIsPercentDecodedWithoutQueryAndNeverCleaned) {
    // Absolute-form targets name their path after the authority.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"/status?verbose=1", "/status"},
        {"/%73tatus", "/status"},
        {"/js%2Fjquery.min.js", "/js/jquery.min.js"},
        {"/a+b%20c", "/a+b c"},
        {"//x/./../y/", "//x/./../y/"},
        {"/%7e%7E", "/~~"},
        {"/%zz", std::nullopt},
        {"/%4", std::nullopt},
        {"/%", std::nullopt},
        {"http://127.0.0.1:8810/status?x=1", "/status"},
        {"https://bridge.example", "/"},
    };
    for (const auto& [target, path] : cases) {
        SCOPED_TRACE(target);
        std::optional<HttpRequest> r = httpRequest("GET", target, "127.0.0.1:1", "h");
        ASSERT_EQ(r.has_value(), path.has_value());
        if (r) {
            EXPECT_EQ(r->Path, *path);
            EXPECT_EQ(r->Host, "h");
        }
    }
}

// The descriptors this process holds.
std::size_t openDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++n;
    }
    return n;
}

// A server on an ephemeral port of 127.0.0.1 with a handler of test paths: "/slow" waits until
// the test releases it, "/throw" throws, "/big" gets 32 MiB,
// every other path is answered with its own name.
class HttpServerTest : public ::testing::Test {
  protected:
    void TearDown() override { server_.reset(); }

    HttpServer& start(HttpServerSeams seams = {}, const std::string& address = "127.0.0.1:0") {
        seams.exit = [this](int status) { exitStatus_ = status; };
        server_ = std::make_unique<HttpServer>(
            address, [this](HttpResponse& w, const HttpRequest& r) { handle(w, r); },
            NewLogger("REST"), std::move(seams));
        server_->Start();
        within(20s, "boundPort", [&] { port_ = server_->boundPort(); });
        return *server_;
    }

    void handle(HttpResponse& w, const HttpRequest& r) {
        if (r.Path == "/slow") {
            ++slowRequests_;
            slowEntered_.open();
            EXPECT_TRUE(releaseSlow_.waitOpen(20s));
        }
        if (r.Path == "/throw") throw std::runtime_error("handler failed");
        if (r.Path == "/big") {
            w.Body.assign(std::size_t{32} << 20, 'b');
            return;
        }
        w.Body = "answer to " + r.Path;
    }

    // Whether a new connection is served.
    bool served(const char* target = "/x") {
        Client client(port_);
        client.send(request("GET", target));
        auto [answer, ec] = client.receive();
        return !ec && answer.body() == std::string("answer to ") + target;
    }

    std::size_t logCount(const std::string& part) const {
        const std::string lines = log_.lines();
        std::size_t n = 0;
        for (auto at = lines.find(part); at != std::string::npos; at = lines.find(part, at + 1)) {
            ++n;
        }
        return n;
    }

    testing::LogCapture log_;
    Gate slowEntered_;
    Gate releaseSlow_;
    std::atomic<int> slowRequests_{0};
    std::unique_ptr<HttpServer> server_;
    std::uint16_t port_ = 0;
    std::atomic<int> exitStatus_{-1};
};

TEST_F(HttpServerTest, StopClosesAnIdleConnectionWithoutWaitingForTheGracePeriod) {
    // A grace period that no test outlives: Stop returns only because the idle connection is
    // closed at once.
    HttpServerSeams seams;
    seams.gracePeriod = 24h;
    HttpServer& server = start(seams);
    Client client(port_);
    client.send(request("GET", "/x"));
    ASSERT_FALSE(client.receive().second);

    within(20s, "Stop", [&] { server.Stop(); });
    EXPECT_TRUE(client.closed());
    within(20s, "Serve", [&] { server.Serve(); });
}

TEST_F(HttpServerTest, StopClosesARequestStillRunningAfterTheGracePeriod) {
    HttpServer& server = start();
    Client client(port_);
    client.send(request("GET", "/slow"));
    ASSERT_TRUE(slowEntered_.waitOpen(20s));

    auto stopped = std::async(std::launch::async, [&] { server.Stop(); });
    // The connection is closed while its handler still waits: the answer never comes.
    EXPECT_TRUE(client.closed());
    releaseSlow_.open();
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
}

TEST_F(HttpServerTest, ASlowRequestHoldsUpNoOtherConnection) {
    start();
    Client slow(port_);
    slow.send(request("GET", "/slow"));
    ASSERT_TRUE(slowEntered_.waitOpen(20s));

    EXPECT_TRUE(served());

    releaseSlow_.open();
    auto [answer, ec] = slow.receive();
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(answer.body(), "answer to /slow");
}

TEST_F(HttpServerTest, IdleConnectionIsClosedAfterTheRequestTimeout) {
    HttpServerSeams seams;
    seams.requestTimeout = 100ms;
    start(seams);
    Client silent(port_);
    EXPECT_TRUE(silent.closed());

    Client keptAlive(port_);
    keptAlive.send(request("GET", "/x"));
    ASSERT_FALSE(keptAlive.receive().second);
    EXPECT_TRUE(keptAlive.closed());
}

TEST_F(HttpServerTest, TheRequestTimeoutRunsFromTheConnectionsStartToACompleteRequest) {
    // A client that waits most of the time-out, then starts a request it never completes. One
    // deadline from the start closes it at 2 s; a second one for the read would at 3.5 s.
    HttpServerSeams seams;
    seams.requestTimeout = 2s;
    start(seams);
    for (bool keptAlive : {false, true}) {
        SCOPED_TRACE(keptAlive ? "after an answer" : "from the start");
        Client client(port_);
        if (keptAlive) {
            client.send(request("GET", "/x"));
            ASSERT_FALSE(client.receive().second);
        }
        const Clock::time_point start = Clock::now();
        std::this_thread::sleep_for(1500ms);
        try {
            client.send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        } catch (const boost::system::system_error&) {
        }
        EXPECT_TRUE(client.closed());
        EXPECT_LT(Clock::now() - start, 3s);
    }
}

TEST_F(HttpServerTest, MalformedRequestGetsBadRequestAndItsConnectionClosed) {
    start();
    for (const char* raw : {"NOT HTTP\r\n\r\n", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n"}) {
        SCOPED_TRACE(raw);
        Client client(port_);
        client.send(raw);
        auto [answer, ec] = client.receive();
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(answer.result_int(), 400);
        EXPECT_EQ(answer["X-Content-Type-Options"], "nosniff");
        EXPECT_FALSE(answer.keep_alive());
        EXPECT_TRUE(client.closed());
    }
}

TEST_F(HttpServerTest, AnswersAreSentFromTheResponseAndMarkedNosniff) {
    HttpServerSeams seams;
    static const std::string image = "bytes of the program image";
    server_ = std::make_unique<HttpServer>(
        "127.0.0.1:0",
        [](HttpResponse& w, const HttpRequest& r) {
            if (r.Path == "/image") {
                w.Body = "not sent";
                w.ImageBody = image;
                w.SetHeader("Content-Type", "text/css");
            } else {
                w.Status = 404;
                w.Body = "own text";
            }
        },
        NewLogger("REST"), std::move(seams));
    server_->Start();
    port_ = server_->boundPort();
    Client client(port_);
    const std::tuple<const char*, int, std::string, const char*> cases[] = {
        {"/image", 200, image, "text/css"},
        {"/other", 404, "own text", "text/plain; charset=utf-8"},
    };
    for (const auto& [target, status, body, type] : cases) {
        SCOPED_TRACE(target);
        client.send(request("GET", target));
        auto [answer, ec] = client.receive();
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(answer.result_int(), status);
        EXPECT_EQ(answer.body(), body);
        EXPECT_EQ(answer[http::field::content_type], type);
        EXPECT_EQ(answer["X-Content-Type-Options"], "nosniff");
    }
}

TEST_F(HttpServerTest, FinishedConnectionsAreReleasedWithoutAnotherAccept) {
    start();
    ASSERT_TRUE(served());  // the server's own descriptors are all open now
    ASSERT_TRUE(testing::eventually([&] { return server_->trackedConnections() == 0; }));
    const std::size_t before = openDescriptors();
    {
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < 10; ++i) {
            clients.push_back(std::make_unique<Client>(port_));
            clients.back()->send(request("GET", "/x"));
            ASSERT_FALSE(clients.back()->receive().second);
        }
        EXPECT_EQ(server_->trackedConnections(), 10u);
    }
    // Each connection's thread is joined and its descriptors closed once its peer has gone,
    // with no further connection to prompt it.
    EXPECT_TRUE(testing::eventually([&] { return server_->trackedConnections() == 0; }))
        << server_->trackedConnections() << " connections kept";
    EXPECT_TRUE(testing::eventually([&] { return openDescriptors() <= before; }))
        << openDescriptors() << " descriptors, " << before << " before";
}

TEST_F(HttpServerTest, WhenEveryPlaceIsBeingAnsweredNewConnectionsAreClosedAtOnce) {
    HttpServerSeams seams;
    seams.maxConnections = 1;
    start(seams);
    Client slow(port_);
    slow.send(request("GET", "/slow"));
    ASSERT_TRUE(slowEntered_.waitOpen(20s));
    for (int i = 0; i < 3; ++i) {
        Client refused(port_);
        EXPECT_TRUE(refused.closed());
    }
    EXPECT_EQ(logCount("[REST] Closing new connections while 1 are open\r\n"), 1u) << log_.lines();

    // The request being answered kept its place and gets its answer.
    releaseSlow_.open();
    auto [answer, ec] = slow.receive();
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(answer.body(), "answer to /slow");
    EXPECT_TRUE(testing::eventually([&] { return served(); }));
}

// Every way of holding a place without using it: the place goes to a new client that sends its
// request, and the holder is closed.
TEST_F(HttpServerTest, WhenFullANewClientTakesThePlaceOfOneThatWaitsOnItsPeer) {
    HttpServerSeams seams;
    seams.maxConnections = 1;
    seams.admissionGrace = 0s;  // each holder has had its time to send a request
    start(seams);
    struct Holder {
        const char* how;
        std::function<void(Client&)> hold;  // returns once the server holds the place so
    };
    const Holder holders[] = {
        {"connected, sending nothing", [](Client&) {}},
        {"a request begun, never ended",
         [](Client& c) { c.send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "); }},
        {"kept alive after an answer",
         [](Client& c) {
             c.send(request("GET", "/x"));
             ASSERT_FALSE(c.receive().second);
         }},
        // The answer is far larger than the socket buffers: its writing stops until the client
        // reads, which it never does; the first bytes show that the writing has begun.
        {"an answer never read",
         [](Client& c) {
             c.send(request("GET", "/big"));
             ASSERT_TRUE(c.waitReadable());
         }},
    };
    for (const Holder& holder : holders) {
        SCOPED_TRACE(holder.how);
        Client holding(port_, "127.0.0.1", 4096);
        holder.hold(holding);
        EXPECT_TRUE(served());
        EXPECT_TRUE(holding.closedAfterReading());
    }
    EXPECT_EQ(logCount("[REST] Closing the connections that wait longest while 1 are open\r\n"), 1u)
        << log_.lines();
    EXPECT_EQ(logCount("Closing new connections"), 0u) << log_.lines();
}

TEST_F(HttpServerTest, WhenFullTheConnectionThatHasWaitedLongestMakesRoom) {
    HttpServerSeams seams;
    seams.maxConnections = 3;
    seams.admissionGrace = 0s;  // each has had its time to send a request
    start(seams);
    // Waiting since, from the longest: `first` and `third` their connections, `second` the end
    // of its answer.
    Client first(port_);
    Client second(port_);
    Client third(port_);
    second.send(request("GET", "/x"));
    ASSERT_FALSE(second.receive().second);

    std::vector<std::unique_ptr<Client>> newcomers;  // each stays open, waiting least
    for (Client* gone : {&first, &third}) {
        newcomers.push_back(std::make_unique<Client>(port_));
        newcomers.back()->send(request("GET", "/new"));
        auto [answer, ec] = newcomers.back()->receive();
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(answer.body(), "answer to /new");
        EXPECT_TRUE(gone->closed());
    }
    second.send(request("GET", "/y"));
    auto [answer, ec] = second.receive();
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(answer.body(), "answer to /y");
}

// Whether `client`, open and kept alive, is still served.
bool stillServed(Client& client) {
    client.send(request("GET", "/again"));
    auto [answer, ec] = client.receive();
    return !ec && answer.body() == "answer to /again";
}

TEST(HttpOperatorAddressTest, OnlyTheMachinesOwnFirstLoopbackAddressIsTheOperators) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},        {"::1", true},
        {"::ffff:127.0.0.1", true}, {"127.0.0.2", false},
        {"127.255.255.255", false}, {"::ffff:127.0.0.2", false},
        {"10.0.0.1", false},        {"::", false},
        {"0.0.0.0", false},         {"fe80::1", false},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(isOperatorAddress(boost::asio::ip::make_address(text)), expected) << text;
    }
}

// Every place held by connections that wait on their peer, from the given addresses in the
// order given (the first has waited longest): which one makes room for a newcomer, if any.
TEST_F(HttpServerTest, WhenFullThePlaceComesFromTheAddressThatHoldsTheMost) {
    struct Holder {
        const char* from;
        bool answered;  // has had an answer and is kept alive; else it has sent nothing
    };
    struct Case {
        const char* what;
        bool grace;  // whether a connection that has sent nothing is in its grace time
        std::vector<Holder> holders;
        const char* newcomer;
        int closes;  // the holder that makes room; -1: the newcomer is closed at once
    };
    const Case cases[] = {
        {"the busiest address gives up its longest waiting, not the longest waiting of all",
         false,
         {{"127.0.0.3", false}, {"127.0.0.2", false}, {"127.0.0.2", false}},
         "127.0.0.4",
         1},
        {"a newcomer of the busiest address takes a place of its own address",
         false,
         {{"127.0.0.3", false}, {"127.0.0.2", false}, {"127.0.0.2", false}},
         "127.0.0.2",
         1},
        {"of addresses holding as many, the longest waiting",
         false,
         {{"127.0.0.2", false}, {"127.0.0.3", false}},
         "127.0.0.4",
         0},
        {"in its grace time, a place is kept against an address holding as many",
         true,
         {{"127.0.0.2", false}, {"127.0.0.3", false}},
         "127.0.0.4",
         -1},
        {"in its grace time, a place goes to a newcomer of its own address",
         true,
         {{"127.0.0.3", false}, {"127.0.0.2", false}},
         "127.0.0.2",
         1},
        {"in its grace time, a place goes to an address holding two fewer",
         true,
         {{"127.0.0.2", false}, {"127.0.0.2", false}},
         "127.0.0.3",
         0},
        {"a request ends the grace time",
         true,
         {{"127.0.0.3", false}, {"127.0.0.2", true}},
         "127.0.0.4",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpServerSeams seams;
        seams.maxConnections = c.holders.size();
        seams.operatorPlaces = 0;
        seams.admissionGrace = c.grace ? std::chrono::hours(1) : 0s;
        start(seams);
        std::vector<std::unique_ptr<Client>> holders;
        for (const Holder& h : c.holders) {
            holders.push_back(std::make_unique<Client>(port_, "127.0.0.1", 0, h.from));
            if (h.answered) {
                ASSERT_TRUE(stillServed(*holders.back()));
            }
        }
        Client newcomer(port_, "127.0.0.1", 0, c.newcomer);
        if (c.closes < 0) {
            EXPECT_TRUE(newcomer.closed());
        } else {
            EXPECT_TRUE(stillServed(newcomer));
        }
        for (std::size_t i = 0; i < holders.size(); ++i) {
            SCOPED_TRACE("holder " + std::to_string(i));
            if (static_cast<int>(i) == c.closes) {
                EXPECT_TRUE(holders[i]->closedAfterReading());
            } else {
                EXPECT_TRUE(stillServed(*holders[i]));
            }
        }
    }
}

// Other addresses hold every place they may, waiting on their peer or being answered: the
// operator on this machine is still served, and takes none of their places.
TEST_F(HttpServerTest, ThePlacesKeptForTheOperatorServeItWhileOthersHoldTheRest) {
    for (bool answering : {true, false}) {  // the slow requests first: their gate stays open
        SCOPED_TRACE(answering ? "others' requests being answered" : "others sending nothing");
        HttpServerSeams seams;
        seams.maxConnections = 3;
        seams.operatorPlaces = 1;
        seams.admissionGrace = std::chrono::hours(1);
        slowRequests_ = 0;
        start(seams);
        std::vector<std::unique_ptr<Client>> others;
        for (const char* from : {"127.0.0.2", "127.0.0.3"}) {
            others.push_back(std::make_unique<Client>(port_, "127.0.0.1", 0, from));
            if (answering) others.back()->send(request("GET", "/slow"));
        }
        if (answering) {
            ASSERT_TRUE(testing::eventually([&] { return slowRequests_ == 2; }));
        }
        Client beyond(port_, "127.0.0.1", 0, "127.0.0.4");
        if (answering) beyond.send(request("GET", "/slow"));
        EXPECT_TRUE(beyond.closed());
        for (int probe = 0; probe < 3; ++probe) EXPECT_TRUE(served());
        EXPECT_EQ(slowRequests_, answering ? 2 : 0);
        releaseSlow_.open();
        for (auto& other : others) {
            if (answering) {
                auto [answer, ec] = other->receive();
                EXPECT_FALSE(ec) << ec.message();
                EXPECT_EQ(answer.body(), "answer to /slow");
            } else {
                EXPECT_TRUE(stillServed(*other));
            }
        }
    }
}

// Connections that their peers have closed or reset while they waited to be accepted: none of
// them costs a thread.
TEST_F(HttpServerTest, AConnectionEndedByItsPeerBeforeItIsAdmittedStartsNoThread) {
    Gate releaseFirst;
    std::atomic<int> started{0};
    HttpServerSeams seams;
    seams.startThread = [&](std::function<void()> run) {
        // The first holds up the serving thread, so that the next ones wait to be accepted.
        if (started++ == 0) {
            EXPECT_TRUE(releaseFirst.waitOpen(20s));
        }
        return std::jthread(std::move(run));
    };
    start(seams);
    Client first(port_);
    ASSERT_TRUE(testing::eventually([&] { return started == 1; }));
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
        if (reset) {
            const linger hard{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        ::close(fd);
    }
    releaseFirst.open();
    EXPECT_TRUE(served());
    EXPECT_EQ(started, 2);  // the first connection's and the last one's
}

TEST_F(HttpServerTest, AConnectionThatCannotStartIsLoggedOnceAndServingGoesOn) {
    std::atomic<int> failures{3};
    HttpServerSeams seams;
    seams.startThread = [&failures](std::function<void()> run) {
        if (failures.fetch_sub(1) > 0) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "thread");
        }
        return std::jthread(std::move(run));
    };
    start(seams);
    for (int i = 0; i < 3; ++i) {
        Client failed(port_);
        EXPECT_TRUE(failed.closed());
    }
    EXPECT_TRUE(served());
    EXPECT_EQ(logCount("[REST] Failed to start connection: thread: "), 1u) << log_.lines();
    EXPECT_EQ(exitStatus_, -1);
}

TEST_F(HttpServerTest, AHandlerThatThrowsLosesOnlyItsConnection) {
    start();
    for (int i = 0; i < 2; ++i) {
        Client client(port_);
        client.send(request("GET", "/throw"));
        EXPECT_TRUE(client.closed());
    }
    EXPECT_TRUE(served());
    EXPECT_EQ(logCount("[REST] Failed to serve connection: handler failed\r\n"), 1u)
        << log_.lines();
}

TEST_F(HttpServerTest, ListenFailureLogsAndExitsWithStatusOne) {
    asio::io_context ioc;
    tcp::acceptor taken(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string busy = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
    struct Case {
        std::string address;
        std::string error;  // the start of the error's text
    };
    const Case cases[] = {
        {busy, "listen tcp " + busy + ": bind: "},
        {"no-port", "listen tcp no-port: address is not of the form host:port"},
        // Ports outside 0..65535 or not numbers, never taken modulo 65536 or as services.
        {"127.0.0.1:99999", "listen tcp 127.0.0.1:99999: invalid port \"99999\""},
        {"127.0.0.1:65536", "listen tcp 127.0.0.1:65536: invalid port"},
        {"127.0.0.1:-1", "listen tcp 127.0.0.1:-1: invalid port"},
        {"127.0.0.1:http", "listen tcp 127.0.0.1:http: invalid port"},
        {"127.0.0.1:1e3", "listen tcp 127.0.0.1:1e3: invalid port"},
        {"127.0.0.1:", "listen tcp 127.0.0.1:: invalid port"},
        {":123456", "listen tcp :123456: invalid port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        exitStatus_ = -1;
        log_.logTo(std::to_string(&c - cases) + ".log");
        HttpServer& server = start({}, c.address);
        EXPECT_EQ(port_, 0);
        within(20s, "Serve", [&] { server.Serve(); });
        EXPECT_EQ(exitStatus_, 1);
        within(20s, "destruction", [&] { server_.reset(); });
        const std::string lines = log_.lines();
        const std::string expected = "<stamp> [REST] Management server is starting on " +
                                     c.address + "\r\n" +
                                     "<stamp> [REST] Failed to start management server: " + c.error;
        EXPECT_EQ(lines.substr(0, expected.size()), expected) << lines;
        EXPECT_EQ(lines.find("closed"), std::string::npos) << lines;
    }
}

// With no thread to spare (a thread limit), the server fails as when it cannot listen.
TEST_F(HttpServerTest, AServingThreadThatCannotStartLogsAndExitsWithStatusOne) {
    {
        ::core::sync::FailThreadStart failing(1);
        start();
    }
    EXPECT_EQ(port_, 0);
    within(20s, "Serve", [&] { server_->Serve(); });
    EXPECT_EQ(exitStatus_, 1);
    within(20s, "destruction", [&] { server_.reset(); });
    EXPECT_EQ(log_.lines(),
              "<stamp> [REST] Failed to start management server: Resource temporarily "
              "unavailable\r\n");
}

}  // namespace
}  // namespace bridge::core
