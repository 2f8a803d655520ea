// Asio's handler fences are standalone atomic fences, which ThreadSanitizer does not model; GCC
// warns about each one in a ThreadSanitizer build. Asio synchronises its queues with mutexes.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "bridge/core/rest_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/core/config.h"
#include "bridge/core/logs.h"
#include "bridge/core/logs_testing.h"
#include "bridge/core/service.h"

namespace bridge::core {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A door that a test opens once; threads waiting at it pass from then on.
class Gate {
  public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    bool waitOpen(std::chrono::seconds limit) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [this] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Runs `f` and fails the whole test program when it has not returned within `limit`: a guard
// against hanging, not a measurement.
void within(std::chrono::seconds limit, const char* what, std::function<void()> f) {
    auto done = std::async(std::launch::async, std::move(f));
    if (done.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "%s did not return within %lld s\n", what,
                     static_cast<long long>(limit.count()));
        std::abort();
    }
    done.get();
}

// A stand-in for the bridge service: a fixed status, the stops counted. A status request may be
// held until the test lets it go.
class FakeBridge : public RestServer::Bridge {
  public:
    BridgeStatus Status() override {
        statusEntered.open();
        if (holdStatus) {
            EXPECT_TRUE(releaseStatus.waitOpen(20s));
        }
        return status;
    }
    // Returns once `stopsTogether` stops have begun; the first stop waits for
    // `releaseFirstStop` when `holdFirstStop` is set.
    void Stop() override {
        std::unique_lock lock(mutex_);
        const bool first = ++stops == 1;
        cv_.notify_all();
        EXPECT_TRUE(cv_.wait_for(lock, 20s, [this] { return stops >= stopsTogether; }));
        lock.unlock();
        if (first && holdFirstStop) {
            firstStopEntered.open();
            EXPECT_TRUE(releaseFirstStop.waitOpen(20s));
        }
    }

    BridgeStatus status;
    bool holdStatus = false;     // set before the server starts
    int stopsTogether = 0;       // set before the server starts
    bool holdFirstStop = false;  // set before the server starts
    Gate firstStopEntered;
    Gate releaseFirstStop;
    Gate statusEntered;
    Gate releaseStatus;
    std::atomic<int> stops{0};

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
};

BridgeStatus sampleStatus() {
    ConnectorStatus jps{"jps-roip", true, 9007199254740993, false, true, {}};
    ConnectorStatus kylto{"kylto-channel-api",
                          false,
                          0,
                          true,
                          false,
                          {-3, "dial \"wss\": refused", "Monday, 02-Jan-06 15:04:05 UTC"}};
    return {"/var/log/bridge.log", "/etc/bridge.json", {{"Link A", {jps, kylto}}, {"B", {}}}};
}

const std::string sampleJson =
    R"({"log_file":"/var/log/bridge.log","config_file":"/etc/bridge.json","links":[)"
    R"({"name":"Link A","connectors":[)"
    R"({"type":"jps-roip","ready":true,"uptime":9007199254740993,"receiving":false,)"
    R"("sending":true,"last_error":{"code":0,"description":"","time":""}},)"
    R"({"type":"kylto-channel-api","ready":false,"uptime":0,"receiving":true,"sending":false,)"
    R"("last_error":{"code":-3,"description":"dial \"wss\": refused",)"
    R"("time":"Monday, 02-Jan-06 15:04:05 UTC"}}]},)"
    R"({"name":"B","connectors":[]}]})";

const std::string hiddenJson =
    R"({"log_file":"Hidden for remote request","config_file":"Hidden for remote request",)" +
    sampleJson.substr(sampleJson.find(R"("links")"));

TEST(RestServerJsonTest, EncodesTheStatusCompactlyWithKeysInOrder) {
    EXPECT_EQ(encodeBridgeStatus(sampleStatus()), sampleJson);
    EXPECT_EQ(encodeBridgeStatus({"console", "durovoviriv", {}}),
              R"({"log_file":"console","config_file":"durovoviriv","links":[]})");
}

TEST(RestServerRequestTest, PathIsPercentDecodedWithoutQueryAndNeverCleaned) {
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
        std::optional<RestRequest> r = restRequest("GET", target, "127.0.0.1:1");
        ASSERT_EQ(r.has_value(), path.has_value());
        if (r) {
            EXPECT_EQ(r->Path, *path);
        }
    }
}

TEST(RestServerLoopbackTest, OnlyLoopbackPeersAreLocal) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1:5000", true},
        {"127.0.0.2:80", true},
        {"127.255.255.254:1", true},
        {"[::1]:5000", true},
        {"[::ffff:127.0.0.1]:5000", true},
        {"[::ffff:127.1.2.3]:5000", true},
        {"10.0.0.1:5000", false},
        {"128.0.0.1:5000", false},
        {"[::2]:5000", false},
        {"[::ffff:10.0.0.1]:5000", false},
        {"[::127.0.0.1]:5000", false},  // IPv4-compatible, not mapped
        {"[::1%lo]:5000", false},       // a zone makes no plain IP address
        {"127.0.0.1", false},           // no port
        {"::1", false},                 // IPv6 without brackets
        {"[::1]", false},
        {"localhost:5000", false},
        {"", false},
    };
    for (const auto& [peer, local] : cases) {
        EXPECT_EQ(RestServer::IsLocalHostRequest({"GET", "/status", peer}), local) << peer;
    }
}

class RestServerDispatchTest : public ::testing::Test {
  protected:
    RestServerDispatchTest() {
        auto bridge = std::make_unique<FakeBridge>();
        bridge_ = bridge.get();
        bridge_->status = sampleStatus();
        server_ = std::make_unique<RestServer>(std::move(bridge), RestServerConfig{":8810"});
    }

    RestResponse answer(const std::string& method, const std::string& target,
                        const std::string& peer = "127.0.0.1:40000") {
        std::optional<RestRequest> r = restRequest(method, target, peer);
        EXPECT_TRUE(r.has_value());
        RestResponse w;
        server_->ServeHTTP(w, *r);
        return w;
    }

    FakeBridge* bridge_;
    std::unique_ptr<RestServer> server_;  // never started
};

TEST_F(RestServerDispatchTest, Routes) {
    const Headers cors = {{"Access-Control-Allow-Origin", "*"}};
    const std::string notSupported = R"({"error":"Not supported"})";
    const char* local = "127.0.0.1:40000";
    auto type = [](const char* t) { return Headers{{"Content-Type", t}}; };
    auto missing = [](const std::string& name) { return "open " + name + ": file does not exist"; };
    struct Case {
        const char* method;
        const char* target;
        const char* peer;
        unsigned status;
        Headers headers;
        std::string body;  // the whole body, or its start for the web libraries
        bool bodyPrefix = false;
    };
    const Case cases[] = {
        {"GET", "/status", local, 200, cors, sampleJson},
        {"GET", "/status", "127.0.0.2:40000", 200, cors, sampleJson},
        {"GET", "/status", "[::1]:40000", 200, cors, sampleJson},
        {"GET", "/status", "[::ffff:127.0.0.1]:40000", 200, cors, sampleJson},
        {"GET", "/status", "10.0.0.1:40000", 200, cors, hiddenJson},
        {"GET", "/status", "[2001:db8::1]:40000", 200, cors, hiddenJson},
        {"GET", "/%73tatus", local, 200, cors, sampleJson},
        {"GET", "/status?x=1", local, 200, cors, sampleJson},
        {"GET", "/status/", local, 200, cors, notSupported},
        {"GET", "/Status", local, 200, cors, notSupported},
        {"POST", "/status", local, 200, cors, notSupported},
        {"HEAD", "/status", local, 200, cors, notSupported},
        {"get", "/status", local, 200, cors, notSupported},
        {"OPTIONS", "/restart", local, 200, cors, notSupported},
        {"GET", "/restart", local, 200, cors, notSupported},
        {"GET", "/index.html", local, 200, cors, notSupported},
        {"GET", "/favicon.ico", local, 200, cors, notSupported},
        {"GET", "/css/bootstrap.min.css.map", local, 200, cors, notSupported},
        {"GET", "/css", local, 200, cors, notSupported},
        // Static paths take any method, from any peer, and carry no CORS header.
        {"GET", "/css/bootstrap.min.css?v=5.0.0-beta3", "10.0.0.1:40000", 200, type("text/css"),
         "@charset \"UTF-8\";/*!\n * Bootstrap v5.0.0-beta3", true},
        {"DELETE", "/js/bootstrap.bundle.min.js", local, 200, type("text/javascript"),
         "/*!\n  * Bootstrap v5.0.0-beta3", true},
        {"POST", "/js/jquery.min.js", local, 200, type("text/javascript"), "/*! jQuery v3.6.0 |",
         true},
        {"GET", "/js%2Fjsrender.min.js", local, 200, type("text/javascript"),
         "/*! JsRender v1.0.11:", true},
        // The page itself is not in the folder yet: "/" and "/index.htm" answer like any missing
        // file until it is.
        {"GET", "/", local, 404, type("text/html"), missing("rest_server_status/index.htm")},
        {"DELETE", "/index.htm", local, 404, type("text/html"),
         missing("rest_server_status/index.htm")},
        {"GET", "/js/missing.js", local, 404, type("text/javascript"),
         missing("rest_server_status/js/missing.js")},
        {"GET", "/x.htm", local, 404, type("text/html"), missing("rest_server_status/x.htm")},
        {"GET", "/status.css", local, 404, type("text/css"),
         missing("rest_server_status/status.css")},
        // Only exact names are found: no empty, "." or ".." segment.
        {"GET", "//js/jquery.min.js", local, 404, type("text/javascript"),
         missing("rest_server_status//js/jquery.min.js")},
        {"GET", "/js/./jquery.min.js", local, 404, type("text/javascript"),
         missing("rest_server_status/js/./jquery.min.js")},
        {"GET", "/css/../js/jquery.min.js", local, 404, type("text/javascript"),
         missing("rest_server_status/css/../js/jquery.min.js")},
        {"GET", "/%2E%2E/rest_server_status/js/jquery.min.js", local, 404, type("text/javascript"),
         missing("rest_server_status/../rest_server_status/js/jquery.min.js")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target + " from " + c.peer);
        RestResponse w = answer(c.method, c.target, c.peer);
        EXPECT_EQ(w.Status, c.status);
        EXPECT_EQ(w.Headers, c.headers);
        if (c.bodyPrefix) {
            EXPECT_EQ(w.Body.substr(0, c.body.size()), c.body);
        } else {
            EXPECT_EQ(w.Body, c.body);
        }
    }
    EXPECT_EQ(bridge_->stops, 0);
}

TEST_F(RestServerDispatchTest, RestartStopsTheBridgeOnlyForALocalPeer) {
    const Headers cors = {{"Access-Control-Allow-Origin", "*"}};

    RestResponse refused = answer("PUT", "/restart", "10.0.0.1:40000");
    EXPECT_EQ(refused.Status, 200u);
    EXPECT_EQ(refused.Headers, cors);
    EXPECT_EQ(refused.Body, R"({"error":"Not allowed for remote request"})");
    EXPECT_FALSE(refused.AfterWrite);
    EXPECT_EQ(bridge_->stops, 0);

    RestResponse done = answer("PUT", "/restart", "127.0.0.2:40000");
    EXPECT_EQ(done.Status, 200u);
    EXPECT_EQ(done.Headers,
              (Headers{{"Access-Control-Allow-Origin", "*"}, {"Content-Length", "15"}}));
    EXPECT_EQ(done.Body, R"({"status":"ok"})");
    EXPECT_EQ(bridge_->stops, 1);
    // The server's own shutdown follows the answer; the live tests run it.
    EXPECT_TRUE(done.AfterWrite);
}

// --- Over a socket on 127.0.0.1 --------------------------------------------------------------

// A blocking HTTP client whose every wait is bounded.
class Client {
  public:
    explicit Client(std::uint16_t port, const char* host = "127.0.0.1") {
        socket_.connect(tcp::endpoint(asio::ip::make_address(host), port));
    }

    void send(const std::string& raw) { asio::write(socket_, asio::buffer(raw)); }

    // The next answer; `head` for the answer to a HEAD request.
    std::pair<http::response<http::string_body>, error_code> receive(bool head = false) {
        http::response_parser<http::string_body> parser;
        parser.skip(head);
        parser.body_limit(1 << 20);
        const error_code ec =
            run([&](auto done) { http::async_read(socket_, buffer_, parser, done); });
        return {parser.release(), ec};
    }

    // Whether the server closes the connection (within the wait's bound) without sending more.
    bool closed() {
        char byte;
        std::size_t got = 0;
        const error_code ec = run([&](auto done) {
            socket_.async_read_some(asio::buffer(&byte, 1), [&, done](error_code e, std::size_t n) {
                got = n;
                done(e, n);
            });
        });
        EXPECT_EQ(got, 0u) << "the server sent more";
        return ec == asio::error::eof || ec == asio::error::connection_reset;
    }

  private:
    template <typename Start>
    error_code run(Start start) {
        error_code result = asio::error::timed_out;
        ioc_.restart();
        start([&](error_code ec, std::size_t) { result = ec; });
        ioc_.run_for(20s);
        if (!ioc_.stopped()) {
            socket_.close();
            ioc_.run();
            return asio::error::timed_out;
        }
        return result;
    }

    asio::io_context ioc_;
    tcp::socket socket_{ioc_};
    boost::beast::flat_buffer buffer_;
};

std::string request(const char* method, const char* target, const char* extra = "") {
    return std::string(method) + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

class RestServerLiveTest : public ::testing::Test {
  protected:
    void SetUp() override { logTo("rest.log"); }

    // Log lines go to the file `name` of the test's folder from now on.
    void logTo(const std::string& name) {
        logFile_ = name;
        AppConfiguration logConfig;
        logConfig.Log.LogFile = dir_ / name;
        logConfig.Log.MaxSizeMB = 1;
        LoggerUpdate(&logConfig);
    }
    void TearDown() override {
        server_.reset();
        LoggerUpdate(nullptr);
    }

    // A server on an ephemeral port of 127.0.0.1, started.
    RestServer& start(RestServerSeams seams = {}, const std::string& address = "127.0.0.1:0") {
        auto bridge = std::make_unique<FakeBridge>();
        bridge_ = bridge.get();
        bridge_->status = sampleStatus();
        bridge_->holdStatus = holdStatus_;
        bridge_->stopsTogether = stopsTogether_;
        bridge_->holdFirstStop = holdFirstStop_;
        seams.exit = [this](int status) { exitStatus_ = status; };
        server_ = std::make_unique<RestServer>(std::move(bridge), RestServerConfig{address},
                                               std::move(seams));
        server_->Start();
        within(20s, "boundPort", [&] { port_ = server_->boundPort(); });
        return *server_;
    }

    // The log so far, with the time stamps masked.
    std::string log() const { return testing::maskStamps(testing::readFile(dir_ / logFile_)); }

    testing::TempFolder dir_;
    std::string logFile_;
    bool holdStatus_ = false;
    int stopsTogether_ = 0;
    bool holdFirstStop_ = false;
    FakeBridge* bridge_ = nullptr;
    std::unique_ptr<RestServer> server_;
    std::uint16_t port_ = 0;
    std::atomic<int> exitStatus_{-1};
};

TEST_F(RestServerLiveTest, AnswerWithoutTypeOfItsOwnGoesOutAsPlainText) {
    start();
    ASSERT_NE(port_, 0);
    Client client(port_);
    const std::pair<const char*, std::string> cases[] = {
        {"/status", sampleJson},
        {"/nothing", R"({"error":"Not supported"})"},
    };
    for (const auto& [target, body] : cases) {
        SCOPED_TRACE(target);
        client.send(request("GET", target));
        auto [answer, ec] = client.receive();
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(answer.result_int(), 200);
        EXPECT_EQ(answer.body(), body);
        EXPECT_EQ(answer[http::field::content_type], "text/plain; charset=utf-8");
        EXPECT_EQ(answer[http::field::content_length], std::to_string(body.size()));
        EXPECT_EQ(answer["Access-Control-Allow-Origin"], "*");
    }
}

TEST_F(RestServerLiveTest, HeadGetsTheStatusAndHeadersOfGetWithoutTheBody) {
    start();
    // One connection: each answer to HEAD must end where its headers end.
    Client client(port_);
    for (const char* target : {"/js/jsrender.min.js", "/js/missing.js", "/nothing"}) {
        SCOPED_TRACE(target);
        client.send(request("GET", target));
        auto [get, getError] = client.receive();
        ASSERT_FALSE(getError) << getError.message();
        client.send(request("HEAD", target));
        auto [head, headError] = client.receive(true);
        ASSERT_FALSE(headError) << headError.message();

        EXPECT_FALSE(get.body().empty());
        EXPECT_TRUE(head.body().empty());
        EXPECT_EQ(head.result_int(), get.result_int());
        std::vector<std::pair<std::string, std::string>> getHeaders, headHeaders;
        for (const auto& f : get) getHeaders.emplace_back(f.name_string(), f.value());
        for (const auto& f : head) headHeaders.emplace_back(f.name_string(), f.value());
        EXPECT_EQ(headHeaders, getHeaders);
    }
}

TEST_F(RestServerLiveTest, RestartAnswersThenTheServerEnds) {
    RestServer& server = start();
    Client client(port_);
    client.send(request("PUT", "/restart"));
    auto [answer, ec] = client.receive();
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(answer.result_int(), 200);
    EXPECT_EQ(answer.body(), R"({"status":"ok"})");
    EXPECT_EQ(answer[http::field::content_length], "15");
    EXPECT_EQ(answer[http::field::content_type], "text/plain; charset=utf-8");
    EXPECT_EQ(bridge_->stops, 1);

    within(20s, "Serve", [&] { server.Serve(); });
    // The listener is closed, and the restart's own connection is closed once its grace period
    // has run out.
    asio::io_context ioc;
    tcp::socket probe(ioc);
    error_code refused;
    probe.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), refused);
    EXPECT_EQ(refused, asio::error::connection_refused);
    EXPECT_TRUE(client.closed());

    within(20s, "destruction", [&] { server_.reset(); });
    EXPECT_EQ(log(),
              "<stamp> [REST] Management server is starting on 127.0.0.1:0\r\n"
              "<stamp> [REST] Management server is closed\r\n");
}

TEST_F(RestServerLiveTest, TwoRestartsAtOnceAreBothCarriedOut) {
    stopsTogether_ = 2;
    RestServer& server = start();
    Client first(port_);
    Client second(port_);
    first.send(request("PUT", "/restart"));
    second.send(request("PUT", "/restart"));
    for (Client* client : {&first, &second}) {
        auto [answer, ec] = client->receive();
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(answer.body(), R"({"status":"ok"})");
    }
    EXPECT_EQ(bridge_->stops, 2);
    // Each shuts the server down from its own request; neither waits for the other's thread.
    within(20s, "Serve", [&] { server.Serve(); });
    EXPECT_TRUE(first.closed());
    EXPECT_TRUE(second.closed());
    within(20s, "destruction", [&] { server_.reset(); });
}

TEST_F(RestServerLiveTest, ARestartThatOvertakesASlowerOneWaitsForIt) {
    // The slower restart is still stopping the bridge when the faster one shuts the server
    // down; neither shutdown may wait for the other's request.
    holdFirstStop_ = true;
    RestServerSeams seams;
    seams.gracePeriod = 200ms;
    RestServer& server = start(std::move(seams));
    Client slower(port_);
    Client faster(port_);
    slower.send(request("PUT", "/restart"));
    ASSERT_TRUE(bridge_->firstStopEntered.waitOpen(20s));
    faster.send(request("PUT", "/restart"));
    auto [answer, ec] = faster.receive();
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(answer.body(), R"({"status":"ok"})");
    within(20s, "Serve", [&] { server.Serve(); });
    EXPECT_TRUE(faster.closed());

    bridge_->releaseFirstStop.open();
    EXPECT_TRUE(slower.closed());  // its connection was closed at the end of the grace period
    EXPECT_EQ(bridge_->stops, 2);
    within(20s, "second Stop", [&] { server.Stop(); });
    within(20s, "destruction", [&] { server_.reset(); });
}

TEST_F(RestServerLiveTest, StopClosesAnIdleConnectionWithoutWaitingForTheGracePeriod) {
    // A grace period that no test outlives: Stop returns only because the idle connection is
    // closed at once.
    RestServerSeams seams;
    seams.gracePeriod = 24h;
    RestServer& server = start(seams);
    Client client(port_);
    client.send(request("GET", "/status"));
    ASSERT_FALSE(client.receive().second);

    within(20s, "Stop", [&] { server.Stop(); });
    EXPECT_TRUE(client.closed());
    within(20s, "Serve", [&] { server.Serve(); });
}

TEST_F(RestServerLiveTest, StopClosesARequestStillRunningAfterTheGracePeriod) {
    holdStatus_ = true;
    RestServer& server = start();
    Client client(port_);
    client.send(request("GET", "/status"));
    ASSERT_TRUE(bridge_->statusEntered.waitOpen(20s));

    auto stopped = std::async(std::launch::async, [&] { server.Stop(); });
    // The connection is closed while its handler still waits: the answer never comes.
    EXPECT_TRUE(client.closed());
    bridge_->releaseStatus.open();
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
}

TEST_F(RestServerLiveTest, ASlowRequestHoldsUpNoOtherConnection) {
    holdStatus_ = true;
    start();
    Client slow(port_);
    slow.send(request("GET", "/status"));
    ASSERT_TRUE(bridge_->statusEntered.waitOpen(20s));

    Client other(port_);
    other.send(request("GET", "/js/jquery.min.js"));
    auto [answer, ec] = other.receive();
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(answer.result_int(), 200);

    bridge_->releaseStatus.open();
    auto [status, statusError] = slow.receive();
    ASSERT_FALSE(statusError) << statusError.message();
    EXPECT_EQ(status.body(), sampleJson);
}

TEST_F(RestServerLiveTest, IdleConnectionIsClosedAfterTheRequestTimeout) {
    RestServerSeams seams;
    seams.requestTimeout = 100ms;
    start(seams);
    Client silent(port_);
    EXPECT_TRUE(silent.closed());

    Client keptAlive(port_);
    keptAlive.send(request("GET", "/status"));
    ASSERT_FALSE(keptAlive.receive().second);
    EXPECT_TRUE(keptAlive.closed());
}

TEST_F(RestServerLiveTest, MalformedRequestGetsBadRequestAndItsConnectionClosed) {
    start();
    for (const char* raw : {"NOT HTTP\r\n\r\n", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n"}) {
        SCOPED_TRACE(raw);
        Client client(port_);
        client.send(raw);
        auto [answer, ec] = client.receive();
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(answer.result_int(), 400);
        EXPECT_FALSE(answer.keep_alive());
        EXPECT_TRUE(client.closed());
    }
}

TEST_F(RestServerLiveTest, FinishedConnectionsAreNotKept) {
    start();
    for (int i = 0; i < 10; ++i) {
        Client client(port_);
        client.send(request("GET", "/nothing", "Connection: close\r\n"));
        ASSERT_FALSE(client.receive().second);
        ASSERT_TRUE(client.closed());
    }
    // Each accept reaps the connections that have ended before it, so the ten ended ones go
    // (a connection that is just ending may stay until the next accept).
    bool reaped = false;
    for (int i = 0; i < 20 && !reaped; ++i) {
        Client next(port_);
        next.send(request("GET", "/nothing"));
        ASSERT_FALSE(next.receive().second);
        reaped = server_->trackedConnections() <= 2;
    }
    EXPECT_TRUE(reaped) << server_->trackedConnections() << " connections kept";
}

TEST_F(RestServerLiveTest, ListenFailureLogsAndExitsWithStatusOne) {
    asio::io_context ioc;
    tcp::acceptor taken(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string busy = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
    for (const std::string& address : {busy, std::string("no-port")}) {
        SCOPED_TRACE(address);
        exitStatus_ = -1;
        logTo(address + ".log");
        RestServer& server = start({}, address);
        EXPECT_EQ(port_, 0);
        within(20s, "Serve", [&] { server.Serve(); });
        EXPECT_EQ(exitStatus_, 1);
        within(20s, "destruction", [&] { server_.reset(); });
        const std::string lines = log();
        const std::string first =
            "<stamp> [REST] Management server is starting on " + address + "\r\n";
        const std::string second = "<stamp> [REST] Failed to start management server: ";
        EXPECT_EQ(lines.substr(0, first.size() + second.size()), first + second) << lines;
        EXPECT_EQ(lines.find("closed"), std::string::npos) << lines;
    }
}

TEST_F(RestServerLiveTest, ListensOnTheAddressOfTheForms) {
    struct Case {
        const char* address;
        const char* connectTo;
    };
    const Case cases[] = {
        {":0", "127.0.0.1"},  // every interface: IPv4 peers arrive IPv4-mapped
        {"localhost:0", "127.0.0.1"},
        {"[::1]:0", "::1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        start({}, c.address);
        ASSERT_NE(port_, 0);
        Client client(port_, c.connectTo);
        client.send(request("GET", "/status"));
        auto [answer, ec] = client.receive();
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(answer.body(), sampleJson);  // a local peer
        within(20s, "Stop", [&] { server_->Stop(); });
    }
}

TEST_F(RestServerLiveTest, ServesTheStatusOfARealBridgeService) {
    AppConfiguration config;
    config.FileName = "bridge";
    auto [service, err] = NewBridgeService(config);
    ASSERT_FALSE(err);
    std::unique_ptr<RestServer> server = NewRestServer(*service, RestServerConfig{"127.0.0.1:0"});
    server->Start();
    std::uint16_t port = 0;
    within(20s, "boundPort", [&] { port = server->boundPort(); });
    Client client(port);
    client.send(request("GET", "/status"));
    auto [answer, ec] = client.receive();
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(answer.body(), R"({"log_file":")" + logFilePath() + R"(","config_file":")" +
                                 service->ConfigFilePath + R"(","links":[]})");
    within(20s, "Stop", [&] { server->Stop(); });
}

}  // namespace
}  // namespace bridge::core
