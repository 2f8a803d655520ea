// Asio's handler fences are standalone atomic fences, which ThreadSanitizer does not model; GCC
// warns about each one in a ThreadSanitizer build. Asio synchronises its queues with mutexes.
#if defined(__SANITIZE_THREAD__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "bridge/core/rest_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/core/config.h"
#include "bridge/core/http_server_testing.h"
#include "bridge/core/logs.h"
#include "bridge/core/service.h"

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
using Headers = std::vector<std::pair<std::string, std::string>>;

// A stand-in for the bridge service: a fixed status, the stops counted; the first stop waits
// for `releaseFirstStop` when `holdFirstStop` is set.
class FakeBridge : public RestServer::Bridge {
  public:
    // Returning `status` by value hands each caller its own copy, so the server can overwrite the
    // file paths for a remote peer without changing what later calls return.
    BridgeStatus Status() override { return status; }
    // Counts every stop. Only the first stop, and only when holdFirstStop is set, opens
    // firstStopEntered and then blocks on releaseFirstStop. This lets a live test keep a restart
    // inside the bridge stop while it sends other requests. The expectation on waitOpen makes the
    // test fail, rather than hang, if the gate is never opened.
    void Stop() override {
        // The atomic pre-increment yields the new count. Exactly one caller sees 1, even when
        // restarts reach Stop from several connection threads at once.
        const bool first = ++stops == 1;
        if (first && holdFirstStop) {
            firstStopEntered.open();
            EXPECT_TRUE(releaseFirstStop.waitOpen(20s));
        }
    }

    BridgeStatus status;
    // This is a plain bool read by Stop on a server thread. Writing it after Start would race with
    // that read; start() copies it in before the server runs.
    bool holdFirstStop = false;  // set before the server starts
    Gate firstStopEntered;
    Gate releaseFirstStop;
    // Atomic because Stop runs on connection threads while the test thread reads the count.
    std::atomic<int> stops{0};
};

// The first connector's uptime is 2^53 + 1. A double cannot hold this value exactly, so the
// expected text only matches if the encoder keeps it as an integer. The second connector's
// description holds quotes that must be escaped. Link "B" has no connectors and must encode as an
// empty array.
BridgeStatus sampleStatus() {
    // The fields are, in order: type, ready, uptime, receiving, sending, last error. The empty
    // last error encodes as code 0 and two empty strings, as sampleJson shows.
    ConnectorStatus jps{"jps-roip", true, 9007199254740993, false, true, {}};
    ConnectorStatus kylto{"kylto-channel-api",
                          false,
                          0,
                          true,
                          false,
                          {-3, "dial \"wss\": refused", "Monday, 02-Jan-06 15:04:05 UTC"}};
    // The fields are, in order: log file path, config file path, links.
    return {"/var/log/bridge.log", "/etc/bridge.json", {{"Link A", {jps, kylto}}, {"B", {}}}};
}

// The expected encoding has no whitespace and keeps the keys in the order of the record fields.
// The quotes inside the description appear as \".
const std::string sampleJson =
    R"({"log_file":"/var/log/bridge.log","config_file":"/etc/bridge.json","links":[)"
    R"({"name":"Link A","connectors":[)"
    R"({"type":"jps-roip","ready":true,"uptime":9007199254740993,"receiving":false,)"
    R"("sending":true,"last_error":{"code":0,"description":"","time":""}},)"
    R"({"type":"kylto-channel-api","ready":false,"uptime":0,"receiving":true,"sending":false,)"
    R"("last_error":{"code":-3,"description":"dial \"wss\": refused",)"
    R"("time":"Monday, 02-Jan-06 15:04:05 UTC"}}]},)"
    R"({"name":"B","connectors":[]}]})";

// This is sampleJson from the "links" key on, with both paths replaced by the hidden text. Taking
// the tail with find keeps the two strings in step when the sample changes.
const std::string hiddenJson =
    R"({"log_file":"Hidden for remote request","config_file":"Hidden for remote request",)" +
    sampleJson.substr(sampleJson.find(R"("links")"));

// The second case shows that a status with no links still writes both paths and an empty "links"
// array.
TEST(RestServerJsonTest, EncodesTheStatusCompactlyWithKeysInOrder) {
    EXPECT_EQ(encodeBridgeStatus(sampleStatus()), sampleJson);
    EXPECT_EQ(encodeBridgeStatus({"console", "durovoviriv", {}}),
              R"({"log_file":"console","config_file":"durovoviriv","links":[]})");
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
        // The third field of the request is the peer address and the fourth is the Host header, as
        // IsLocalHostRequest reads them.
        EXPECT_EQ(RestServer::IsLocalHostRequest({"GET", "/status", peer, ""}), local) << peer;
    }
}

// An IP address in the Host is accepted whatever it is, because an address names no site that
// could be rebound. A name passes only if it matches "localhost" or the machine's own name
// exactly, ignoring case. So "localhost." and "localhost.<domain>" fail. The text inside brackets
// must be an IP address, and a bracket must be closed. A remote peer fails whatever Host it sends.
TEST(RestServerLoopbackTest, ALoopbackPeerIsLocalOnlyWhenItsHostCannotBeRebound) {
    char own[HOST_NAME_MAX + 1] = {};
    // This reads the machine's name the same way hostNamesThisMachine does. The last byte is kept
    // as the terminator, so the ownName cases compare against the same text.
    ASSERT_EQ(::gethostname(own, sizeof own - 1), 0);
    const std::string ownName = own;
    const std::string ownWithPort = ownName + ":8810";
    const std::tuple<const char*, std::string, bool> cases[] = {
        {"127.0.0.1:5000", "", true},  // no Host header (HTTP/1.0)
        {"127.0.0.1:5000", "127.0.0.1:8810", true},
        {"127.0.0.1:5000", "127.0.0.1", true},
        {"127.0.0.1:5000", "192.0.2.7:8810", true},  // an address names no site
        {"[::1]:5000", "[::1]:8810", true},
        {"[::1]:5000", "[::1]", true},
        {"127.0.0.1:5000", "localhost:8810", true},
        {"127.0.0.1:5000", "LocalHost", true},
        {"127.0.0.1:5000", ownName, true},
        {"127.0.0.1:5000", ownWithPort, true},
        // Names a page of another site could have pointed at 127.0.0.1.
        {"127.0.0.1:5000", "attacker.example:8810", false},
        {"127.0.0.1:5000", "localhost.attacker.example", false},
        {"127.0.0.1:5000", "localhost.", false},
        {"[::1]:5000", "attacker.example", false},
        {"127.0.0.1:5000", "[::1", false},
        {"127.0.0.1:5000", "[localhost]:8810", false},
        {"127.0.0.1:5000", "2130706433:8810", false},  // not written as an address
        // A remote peer stays remote whatever it names.
        {"10.0.0.1:5000", "localhost", false},
        {"10.0.0.1:5000", "127.0.0.1:8810", false},
    };
    for (const auto& [peer, host, local] : cases) {
        EXPECT_EQ(RestServer::IsLocalHostRequest({"GET", "/status", peer, host}), local)
            << peer << " Host: " << host;
    }
}

// Drives ServeHTTP directly on plain request and response values. The server is never started, so
// no socket or thread is involved.
class RestServerDispatchTest : public ::testing::Test {
  protected:
    RestServerDispatchTest() {
        auto bridge = std::make_unique<FakeBridge>();
        // The raw pointer is taken before ownership moves into the server. It stays valid as long
        // as server_ lives.
        bridge_ = bridge.get();
        bridge_->status = sampleStatus();
        // The listen address is never used, because Start is never called.
        server_ = std::make_unique<RestServer>(std::move(bridge), RestServerConfig{":8810"});
    }

    // The target goes through httpRequest, so percent-decoding and query removal match the live
    // server, as the "/%73tatus" and "?x=1" cases show. The default peer is loopback and sends no
    // Host header.
    HttpResponse answer(const std::string& method, const std::string& target,
                        const std::string& peer = "127.0.0.1:40000", const std::string& host = "") {
        std::optional<HttpRequest> r = httpRequest(method, target, peer, host);
        EXPECT_TRUE(r.has_value());
        HttpResponse w;
        server_->ServeHTTP(w, *r);
        return w;
    }

    FakeBridge* bridge_;
    std::unique_ptr<RestServer> server_;  // never started
};

// Routing matches method and path exactly, case included. A route or method that does not match
// gets 200 with notSupported, not 404, and still carries the CORS header. A path is static only by
// its ending, so ".map", ".ico" and "/css" fall through to routing. Decoded %2F and %2E%2E are
// looked up as written, without normalising. For example, "/%2E%2E/..." becomes the name
// "rest_server_status/../rest_server_status/...", which no entry has, so the answer is 404.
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
    // Worked case: "GET /" maps to "/index.htm", which gives the type text/html and the name
    // "rest_server_status/index.htm".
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
        {"GET", "/", local, 200, type("text/html"), "<!DOCTYPE html>", true},
        {"DELETE", "/index.htm", "10.0.0.1:40000", 200, type("text/html"), "<!DOCTYPE html>", true},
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
        // A name from the request forms no markup in an HTML answer; other types keep it.
        {"GET", "/%3Cscript%3Ealert('x&y')%3C/script%3E%22.htm", local, 404, type("text/html"),
         missing("rest_server_status/&lt;script&gt;alert(&#39;x&amp;y&#39;)&lt;/script&gt;&quot;."
                 "htm")},
        {"GET", "/%3Cb%3E.js", local, 404, type("text/javascript"),
         missing("rest_server_status/<b>.js")},
    };
    // SCOPED_TRACE tags each failure with its method, target and peer, so one failing case in the
    // table can be told from the others.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target + " from " + c.peer);
        HttpResponse w = answer(c.method, c.target, c.peer);
        EXPECT_EQ(w.Status, c.status);
        EXPECT_EQ(w.Headers, c.headers);
        if (c.bodyPrefix) {
            EXPECT_EQ(w.body().substr(0, c.body.size()), c.body);
        } else {
            EXPECT_EQ(w.body(), c.body);
        }
    }
    // No case sends PUT "/restart", so the bridge must never have been stopped.
    EXPECT_EQ(bridge_->stops, 0);
}

// A refused restart still answers 200, carries only the CORS header and sets no AfterWrite. The
// server therefore keeps running, and the bridge is never stopped.
TEST_F(RestServerDispatchTest, RestartStopsTheBridgeOnlyForALocalPeer) {
    const Headers cors = {{"Access-Control-Allow-Origin", "*"}};

    // A remote peer, and a loopback peer whose Host could have been rebound to this machine.
    for (auto [peer, host] :
         {std::pair{"10.0.0.1:40000", ""}, std::pair{"127.0.0.1:40000", "attacker.example:8810"}}) {
        SCOPED_TRACE(std::string(peer) + " Host: " + host);
        HttpResponse refused = answer("PUT", "/restart", peer, host);
        EXPECT_EQ(refused.Status, 200u);
        EXPECT_EQ(refused.Headers, cors);
        EXPECT_EQ(refused.Body, R"({"error":"Not allowed for remote request"})");
        EXPECT_FALSE(refused.AfterWrite);
        EXPECT_EQ(bridge_->stops, 0);
    }

    HttpResponse done = answer("PUT", "/restart", "127.0.0.2:40000");
    EXPECT_EQ(done.Status, 200u);
    EXPECT_EQ(done.Headers,
              (Headers{{"Access-Control-Allow-Origin", "*"}, {"Content-Length", "15"}}));
    EXPECT_EQ(done.Body, R"({"status":"ok"})");
    EXPECT_EQ(bridge_->stops, 1);
    // The server's own shutdown follows the answer; the live tests run it.
    EXPECT_TRUE(done.AfterWrite);
}

// The peer is loopback in both calls. Only the Host decides whether the file paths are shown.
TEST_F(RestServerDispatchTest, AStatusForARebindableHostHidesThePaths) {
    EXPECT_EQ(answer("GET", "/status", "127.0.0.1:40000", "attacker.example:8810").Body,
              hiddenJson);
    EXPECT_EQ(answer("GET", "/status", "127.0.0.1:40000", "localhost:8810").Body, sampleJson);
}

// Every embedded file must be answered with 200 under its path, with the folder prefix removed. A
// file added to the folder with an ending other than .htm, .css or .js is not a static path, so
// this test would fail for it. The body must point at the embedded bytes themselves, and Body must
// stay empty.
TEST_F(RestServerDispatchTest, StaticFilesAreTheProgramImagesOwnBytes) {
    for (const EmbeddedFile& file : statusPageContent()) {
        const std::string path(file.name.substr(std::string_view("rest_server_status").size()));
        SCOPED_TRACE(path);
        HttpResponse w = answer("GET", path);
        ASSERT_EQ(w.Status, 200u);
        ASSERT_TRUE(w.ImageBody.has_value());
        // The answer points at the embedded file instead of holding a copy of it.
        EXPECT_EQ(w.ImageBody->data(), file.data.data());
        EXPECT_EQ(w.ImageBody->size(), file.data.size());
        EXPECT_TRUE(w.Body.empty());
    }
}

// --- Over a socket on 127.0.0.1 --------------------------------------------------------------

class RestServerLiveTest : public ::testing::Test {
  protected:
    // Members are destroyed in reverse order, so without this reset exitStatus_ would be destroyed
    // before server_. The exit seam captures `this` and could then write to it. Resetting here
    // stops the server and joins its threads first.
    void TearDown() override { server_.reset(); }

    // A server on an ephemeral port of 127.0.0.1, started.
    RestServer& start(HttpServerSeams seams = {}, const std::string& address = "127.0.0.1:0") {
        auto bridge = std::make_unique<FakeBridge>();
        bridge_ = bridge.get();
        bridge_->status = sampleStatus();
        bridge_->holdFirstStop = holdFirstStop_;
        seams.exit = [this](int status) { exitStatus_ = status; };
        server_ = std::make_unique<RestServer>(std::move(bridge), RestServerConfig{address},
                                               std::move(seams));
        server_->Start();
        // boundPort waits until the server listens or has failed to. The within call bounds that
        // wait to 20s.
        within(20s, "boundPort", [&] { port_ = server_->boundPort(); });
        return *server_;
    }

    // The log so far, with the time stamps masked.
    std::string log() const { return log_.lines(); }

    // The log lines so far, with the time stamps masked.
    testing::LogCapture log_;
    bool holdFirstStop_ = false;
    FakeBridge* bridge_ = nullptr;
    std::unique_ptr<RestServer> server_;
    std::uint16_t port_ = 0;
    std::atomic<int> exitStatus_{-1};
};

// Neither answer sets its own Content-Type, so the HTTP layer sends text/plain with UTF-8 and a
// Content-Length equal to the body size.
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

// The nosniff header is expected on routed, static and missing-file answers alike. The 404 for an
// .htm name must come back escaped over the wire too.
TEST_F(RestServerLiveTest, EveryAnswerIsMarkedNosniffAndA404FormsNoMarkup) {
    start();
    Client client(port_);
    const std::tuple<const char*, int, std::string> cases[] = {
        {"/status", 200, sampleJson},
        {"/nothing", 200, R"({"error":"Not supported"})"},
        {"/css/bootstrap.min.css", 200, "@charset \"UTF-8\";"},
        {"/%3Cscript%3Ealert(1)%3C/script%3E.htm", 404,
         "open rest_server_status/&lt;script&gt;alert(1)&lt;/script&gt;.htm: file does not exist"},
    };
    for (const auto& [target, status, body] : cases) {
        SCOPED_TRACE(target);
        client.send(request("GET", target));
        auto [answer, ec] = client.receive();
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(answer.result_int(), status);
        EXPECT_EQ(answer.body().substr(0, body.size()), body);
        EXPECT_EQ(answer["X-Content-Type-Options"], "nosniff");
    }
}

// The three targets cover a static file, a missing static file (404) and an unknown route. If HEAD
// left body bytes on the shared connection, the next read would misparse. Comparing the header
// lists in order also checks that HEAD keeps GET's Content-Length.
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

// Restart stops the bridge once, answers, and then stops the server through AfterWrite. Serve can
// therefore return without the test calling Stop. The log must then hold exactly the starting and
// closed lines.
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
    // The error_code overload makes a refused connect a value to check rather than an exception.
    probe.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), refused);
    EXPECT_EQ(refused, asio::error::connection_refused);
    EXPECT_TRUE(client.closed());

    within(20s, "destruction", [&] { server_.reset(); });
    EXPECT_EQ(log(),
              "<stamp> [REST] Management server is starting on 127.0.0.1:0\r\n"
              "<stamp> [REST] Management server is closed\r\n");
}

// The held stop lasts 1.5s, longer than the 1s requestTimeout. The test expects the answer anyway
// once the stop is released, and expects the server to end afterwards.
TEST_F(RestServerLiveTest, ARestartAnswersOnceTheStopIsDoneHoweverLongItTook) {
    holdFirstStop_ = true;
    HttpServerSeams seams;
    seams.requestTimeout = 1s;
    seams.gracePeriod = 200ms;
    RestServer& server = start(std::move(seams));
    Client client(port_);
    client.send(request("PUT", "/restart"));
    ASSERT_TRUE(bridge_->firstStopEntered.waitOpen(20s));
    std::this_thread::sleep_for(1500ms);  // a stop of many busy links outlasts the time-out
    bridge_->releaseFirstStop.open();
    auto [answer, ec] = client.receive();
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(answer.body(), R"({"status":"ok"})");
    within(20s, "Serve", [&] { server.Serve(); });
}

// Restarts asked for while one is stopping the bridge: each is answered at once, none stops the
// bridge again or shuts the server down, and the server serves meanwhile; the first restart
// answers and shuts the server down once its stop is done.
TEST_F(RestServerLiveTest, ARestartWhileAnotherIsUnderWayIsAnsweredAtOnce) {
    // While the first stop is held, restarting_ is already true. Later restarts therefore set
    // their body and Content-Length and return before service_->Stop and AfterWrite. Their answers
    // are immediate, the stop count stays at 1, and GET "/status" is still served. Releasing the
    // stop lets the first restart answer and shut the server down, which closes the status
    // connection as well.
    holdFirstStop_ = true;
    HttpServerSeams seams;
    seams.gracePeriod = 200ms;
    RestServer& server = start(std::move(seams));
    Client first(port_);
    first.send(request("PUT", "/restart"));
    ASSERT_TRUE(bridge_->firstStopEntered.waitOpen(20s));
    for (int later = 0; later < 3; ++later) {
        Client client(port_, "127.0.0.1", 0, later == 0 ? "127.0.0.1" : "127.0.0.2");
        client.send(request("PUT", "/restart"));
        auto [answer, ec] = client.receive();
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(answer.body(), R"({"status":"ok"})");
        EXPECT_EQ(answer[http::field::content_length], "15");
    }
    Client status(port_);
    status.send(request("GET", "/status"));
    auto [answer, ec] = status.receive();
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(answer.body(), sampleJson);
    EXPECT_EQ(bridge_->stops, 1);

    bridge_->releaseFirstStop.open();
    auto [done, doneError] = first.receive();
    ASSERT_FALSE(doneError) << doneError.message();
    EXPECT_EQ(done.body(), R"({"status":"ok"})");
    within(20s, "Serve", [&] { server.Serve(); });
    EXPECT_TRUE(first.closed());
    EXPECT_TRUE(status.closed());
    EXPECT_EQ(bridge_->stops, 1);
    within(20s, "destruction", [&] { server_.reset(); });
}

// Stop must return within the bound while the restart's handler is still blocked in the bridge
// stop. Releasing the stop afterwards must not stop the bridge again. A second Stop and the
// destructor must also finish.
TEST_F(RestServerLiveTest, AShutdownDuringARestartDoesNotWaitForIt) {
    // The program is stopped while a restart is still stopping the bridge: the shutdown closes
    // the restart's connection at the end of its grace period instead of waiting for it.
    holdFirstStop_ = true;
    HttpServerSeams seams;
    seams.gracePeriod = 200ms;
    RestServer& server = start(std::move(seams));
    Client restart(port_);
    restart.send(request("PUT", "/restart"));
    ASSERT_TRUE(bridge_->firstStopEntered.waitOpen(20s));
    within(20s, "Stop", [&] { server.Stop(); });
    within(20s, "Serve", [&] { server.Serve(); });

    bridge_->releaseFirstStop.open();
    EXPECT_TRUE(restart.closed());  // its connection was closed at the end of the grace period
    EXPECT_EQ(bridge_->stops, 1);
    within(20s, "second Stop", [&] { server.Stop(); });
    within(20s, "destruction", [&] { server_.reset(); });
}

// With ":0" the server listens on every interface, and an IPv4 peer arrives IPv4-mapped. It still
// counts as local through the mapped-address branch, so the full paths are expected.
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
        // Each call replaces server_. This destroys the previous server, which was stopped at the
        // end of the last iteration.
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

// NewRestServer wraps the real service in its own bridge adapter. The peer is loopback, so both
// real paths appear, and a new service has no links. This server is a local variable, so TearDown
// has nothing to reset, and it is destroyed at the end of the test after Stop.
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
