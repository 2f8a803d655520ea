/*
 * Tests Dial and the blocking WebSocket calls against in-process test servers, a stub name server
 * and a test certificate authority, each test reading the errors' text and codes as callers would.
 * Fixtures build the pieces in layers: ConnectedWebSocketTest opens a plain connection and takes
 * the server's matching session, SecureWebSocketTest adds a trusted authority and a folder for its
 * PEM file, and DeadPeerTest runs both ws and wss against peers that stop cooperating. Every dial
 * goes through direct(), so proxies set in the environment never reach these tests. Calls that may
 * hang run on another thread with a bounded wait, and Close ends them when that wait runs out.
 */
#include "bridge/kylto/websocket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <system_error>
#include <thread>

#include "bridge/kylto/dns_stub_testing.h"
#include "bridge/kylto/resolver.h"
#include "bridge/kylto/test_certificates_testing.h"
#include "bridge/kylto/ws_test_server_testing.h"

namespace bridge::kylto {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::KeyAndCertificate;
using ::testing::Not;
using testing::TestCertificateAuthority;
using testing::WsTestServer;

// Options without the environment's proxies, so that a proxy set for the test run cannot
// change what these tests reach.
DialOptions direct() {
    DialOptions options;
    // Clearing the proxy settings makes every dial go straight to the address, even with
    // HTTP_PROXY or HTTPS_PROXY set for the test run.
    options.proxy = {};
    return options;
}

std::unique_ptr<WebSocket> mustDial(const std::string& url, const DialOptions& options = direct()) {
    auto [ws, err] = Dial(url, options);
    // EXPECT rather than ASSERT, because an ASSERT cannot sit in a function that returns a value;
    // on failure the result is null, so every caller follows with ASSERT_TRUE(ws).
    EXPECT_FALSE(err) << err.Text();
    return std::move(ws);
}

// A temporary folder for certificate files, removed with its content.
class TempFolder {
  public:
    TempFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "durovoviriv-test-ws-XXXXXX").string();
        // mkdtemp rewrites the trailing XXXXXX of the writable buffer in place, so pattern holds
        // the created folder's name afterwards.
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string Write(const std::string& name, const std::string& text) const {
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before its path is returned.
        std::ofstream(path_ / name) << text;
        return (path_ / name).string();
    }

  private:
    std::filesystem::path path_;
};

// A connection to an echoing test server, and the server's side of it.
class ConnectedWebSocketTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ws = mustDial(server.Url());
        ASSERT_TRUE(ws);
        session = server.NextSession();
        ASSERT_TRUE(session);
    }

    WsTestServer server;
    std::unique_ptr<WebSocket> ws;
    std::shared_ptr<testing::WsTestSession> session;
};

TEST_F(ConnectedWebSocketTest, TextAndBinaryMessagesKeepTheirKind) {
    // A raw string keeps the JSON's quotes unescaped; the message is the same text the echo and
    // the Read below must give back.
    ASSERT_FALSE(ws->WriteText(R"({"command":"logon"})"));
    // The bytes include zero and 0xff, so the data must survive as raw binary, not as text.
    const std::vector<std::uint8_t> audio = {0x00, 0x01, 0x7b, 0xff, 0x00};
    ASSERT_FALSE(ws->WriteBinary(audio));

    auto sentText = session->NextMessage();
    ASSERT_TRUE(sentText);
    EXPECT_EQ(sentText->kind, MessageKind::Text);
    EXPECT_EQ(sentText->data, R"({"command":"logon"})");
    auto sentBinary = session->NextMessage();
    ASSERT_TRUE(sentBinary);
    EXPECT_EQ(sentBinary->kind, MessageKind::Binary);
    EXPECT_EQ(sentBinary->data, std::string(audio.begin(), audio.end()));

    // The server echoes both back with their kinds.
    auto [text, err1] = ws->Read();
    ASSERT_FALSE(err1) << err1.Text();
    EXPECT_EQ(text.kind, MessageKind::Text);
    EXPECT_EQ(text.data, R"({"command":"logon"})");
    auto [binary, err2] = ws->Read();
    ASSERT_FALSE(err2) << err2.Text();
    EXPECT_EQ(binary.kind, MessageKind::Binary);
    EXPECT_EQ(binary.data, std::string(audio.begin(), audio.end()));
    EXPECT_FALSE(ws->Close());
}

TEST(WebSocketTest, UpgradeCarriesOnlyTheOpeningHandshakeHeaders) {
    WsTestServer server;
    auto ws = mustDial(server.Url("127.0.0.1", "/channel/api?v=2"));
    ASSERT_TRUE(ws);
    auto session = server.NextSession();
    ASSERT_TRUE(session);

    EXPECT_EQ(session->Target(), "/channel/api?v=2");
    std::vector<std::string> names;
    for (const auto& [name, value] : session->RequestHeaders()) {
        names.push_back(name);
        if (name == "host") {
            EXPECT_EQ(value, "127.0.0.1:" + std::to_string(server.Port()));
        }
    }
    // Header order is not checked; sorting makes the comparison depend only on which names appear.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"connection", "host", "sec-websocket-key",
                                               "sec-websocket-version", "upgrade"}));
}

TEST_F(ConnectedWebSocketTest, MessageBeyondTheBoundIsAReadError) {
    // Exactly MaxMessageSize (1 << 20 = 1048576 bytes) is still accepted whole; one byte more must
    // fail the read.
    session->Send(MessageKind::Binary, std::string(MaxMessageSize, 'a'));
    auto [largest, err] = ws->Read();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(largest.data.size(), MaxMessageSize);

    session->Send(MessageKind::Text, std::string(MaxMessageSize + 1, 'a'));
    auto [tooLarge, tooLargeErr] = ws->Read();
    ASSERT_TRUE(tooLargeErr);
    // The test expects the size failure's text to mention a limit; the read also ends the
    // connection, which the server then sees end.
    EXPECT_THAT(tooLargeErr.Text(), HasSubstr("limit"));
    EXPECT_TRUE(session->WaitEnded());
}

TEST_F(ConnectedWebSocketTest, CloseWakesABlockedReadAndDropsTheConnection) {
    auto read = std::async(std::launch::async, [&] { return ws->Read(); });
    // A timeout after 100 ms shows that the read is really blocked, so the Close below is what
    // wakes it.
    EXPECT_EQ(read.wait_for(100ms), std::future_status::timeout);  // blocked: nothing came
    EXPECT_FALSE(ws->Close());
    auto [message, err] = read.get();
    ASSERT_TRUE(err);
    // Close set the connection's closed flag first, so the woken read reports the closed code
    // instead of the socket's abort.
    EXPECT_TRUE(IsClosedError(err)) << err.Text();
    EXPECT_TRUE(session->WaitEnded());

    // Closed already: a second Close, a write and a read say so.
    Error again = ws->Close();
    EXPECT_TRUE(IsClosedError(again)) << again.Text();
    EXPECT_FALSE(IsBrokenPipe(again));
    EXPECT_TRUE(IsClosedError(ws->WriteText("late")));
    EXPECT_TRUE(IsClosedError(ws->Read().second));
}

TEST_F(ConnectedWebSocketTest, WritingToAVanishedPeerFailsAsBrokenPipeOrClosed) {
    session->Drop();
    ASSERT_TRUE(session->WaitEnded());

    // The first writes may still reach the socket's buffer; the peer's reset ends them.
    Error err;
    const std::vector<std::uint8_t> packet(100, 1);
    // Up to 200 tries with 5 ms pauses, roughly a second, for the reset to reach the client.
    for (int i = 0; i < 200 && !err; ++i) {
        err = ws->WriteBinary(packet);
        if (!err) std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(err) << "writes kept succeeding";
    EXPECT_TRUE(IsBrokenPipe(err) || IsClosedError(err)) << err.Text();
    // Once failed, the connection is closed already, and Close has nothing to report.
    EXPECT_TRUE(IsClosedError(ws->WriteText("again")));
    EXPECT_FALSE(ws->Close());
}

TEST_F(ConnectedWebSocketTest, CloseFrameFromTheServerEndsTheReadAsClosed) {
    session->CloseWith(1001, "going away");

    auto [message, err] = ws->Read();
    ASSERT_TRUE(err);
    EXPECT_TRUE(IsClosedError(err)) << err.Text();
    // The server's close code and reason appear in the text, and the error keeps the WebSocket
    // closed code that IsClosedError matches.
    EXPECT_THAT(err.Text(), HasSubstr("closed by the server with code 1001 (going away)"));
    EXPECT_TRUE(session->WaitEnded());
}

TEST_F(ConnectedWebSocketTest, PingsAreAnsweredWithinTheRead) {
    // The ping comes before the message, so the single Read answers it with a pong on its way to
    // the text.
    session->Ping();
    session->Send(MessageKind::Text, "after the ping");

    auto [message, err] = ws->Read();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(message.data, "after the ping");
    EXPECT_TRUE(session->WaitPongs(1));
}

struct DialFailure {
    const char* name;
    std::string url;  // "{port}" stands for a port where nothing listens
    const char* text;
};

TEST(WebSocketTest, DialErrorsSayWhatFailed) {
    const DialFailure cases[] = {
        {"scheme", "http://127.0.0.1/", "invalid WebSocket address: the scheme must be ws or wss"},
        {"noHost", "ws:///path", "invalid WebSocket address: no host"},
        {"userPart", "ws://user:secret@127.0.0.1/",
         "invalid WebSocket address: a user part is not supported"},
        {"refused", "ws://127.0.0.1:{port}/", "cannot connect to 127.0.0.1:{port}: "},
        {"unresolvable", "ws://no-such-host.invalid/", "cannot resolve no-such-host.invalid: "},
    };
    // A port that was free a moment ago.
    std::string port;
    {
        // The server is destroyed at the end of this block, so its port was just free and most
        // likely nothing listens there now.
        WsTestServer closed;
        port = std::to_string(closed.Port());
    }
    auto withPort = [&](std::string text) {
        if (auto at = text.find("{port}"); at != std::string::npos) text.replace(at, 6, port);
        return text;
    };
    // The name is refused by a name server of the test's own, not the machine's.
    testing::DnsStub::Options stubOptions;
    stubOptions.unknown = {"no-such-host.invalid"};
    // The stub is asked to treat no-such-host.invalid as unknown, so the resolve failure depends
    // on this test alone and not on the machine's resolver.
    testing::DnsStub stub(stubOptions);
    DialOptions options = direct();
    options.nameServers = stub.Address();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [ws, err] = Dial(withPort(c.url), options);
        EXPECT_FALSE(ws);
        ASSERT_TRUE(err);
        EXPECT_THAT(err.Text(), HasSubstr(withPort(c.text)));
        // Guards the userPart case: the password given in the address must appear in no error
        // text.
        EXPECT_THAT(err.Text(), Not(HasSubstr("secret")));
    }
}

TEST(WebSocketTest, RefusedUpgradeNamesTheStatus) {
    WsTestServer::Options options;
    options.refuseStatus = 403;
    WsTestServer server(options);
    auto [ws, err] = Dial(server.Url(), direct());
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Text(),
                HasSubstr("WebSocket upgrade at 127.0.0.1:" + std::to_string(server.Port()) +
                          " refused: the server answered 403 Forbidden"));
}

// The opening's deadline, against servers that accept TCP and never answer: plain (the
// upgrade waits) and TLS (the handshake waits).
TEST(WebSocketTest, OpeningThatNeverFinishesTimesOut) {
    for (const char* scheme : {"ws", "wss"}) {
        SCOPED_TRACE(scheme);
        WsTestServer::Options silent;
        silent.silent = true;
        WsTestServer server(silent);
        DialOptions options = direct();
        options.handshakeTimeout = 300ms;
        const std::string url =
            std::string(scheme) + "://127.0.0.1:" + std::to_string(server.Port()) + "/";

        const auto start = std::chrono::steady_clock::now();
        auto [ws, err] = Dial(url, options);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(ws);
        ASSERT_TRUE(err);
        // The deadline's text names the configured time and the step the opening had reached, as
        // set in step_ before each stage.
        EXPECT_THAT(err.Text(), HasSubstr("timed out after 300 ms"));
        EXPECT_THAT(err.Text(),
                    HasSubstr(std::string(scheme) == "wss" ? "during the TLS handshake"
                                                           : "during the WebSocket upgrade"));
        EXPECT_EQ(err.Code(), std::errc::timed_out);
        // 250 ms leaves room for timer granularity below the 300 ms deadline, and 2 s bounds it
        // from above.
        EXPECT_GE(elapsed, 250ms);
        EXPECT_LT(elapsed, 2s);
        // One accepted connection shows that the timed-out dial made no second attempt.
        EXPECT_EQ(server.AcceptedConnections(), 1);
    }
}

// Against a name server that never answers, a dial's lookup ends at the opening's deadline
// (its slot given back), while a dial to an IP address, and one whose name is answered, open
// meanwhile. The names are fully qualified, so no search domain of the machine is tried first.
TEST(WebSocketTest, LookupsOfDialsHoldUpNoOtherDial) {
    WsTestServer server;
    testing::DnsStub::Options stubOptions;
    stubOptions.addresses = {{"answer.test", "127.0.0.1"}};
    testing::DnsStub stub(stubOptions);
    const std::string port = std::to_string(server.Port());
    DialOptions options = direct();
    options.nameServers = stub.Address();
    DialOptions hangOptions = options;
    hangOptions.handshakeTimeout = 3000ms;

    auto hanging = std::async(std::launch::async, [&] {
        // The trailing dot makes the name fully qualified; the stub answers only answer.test, and
        // the test expects this query to get no answer.
        return Dial("ws://hang.test.:" + port + "/", hangOptions).second;
    });
    // Waiting for the query makes sure the hanging lookup is already in progress before the other
    // dials begin.
    ASSERT_TRUE(stub.WaitQueries("hang.test", 1));

    for (const std::string host : {"127.0.0.1", "answer.test."}) {
        SCOPED_TRACE(host);
        auto ws = mustDial("ws://" + host + ":" + port + "/", options);
        ASSERT_TRUE(ws);
        EXPECT_TRUE(server.NextSession());
    }

    const Error err = hanging.get();
    EXPECT_THAT(err.Text(), HasSubstr("opening the connection to hang.test.:" + port +
                                      " timed out after 3000 ms while resolving hang.test."));
    // Once the hanging dial has returned, every lookup slot of the process must be back in the
    // pool.
    EXPECT_EQ(LookupSlots::Process().InUse(), 0u);
}

// wss against a test certificate authority.
class SecureWebSocketTest : public ::testing::Test {
  protected:
    WsTestServer::Options serverFor(const std::vector<std::string>& names) const {
        // Names use the "DNS:" and "IP:" prefixes to choose the kind of subject alternative name
        // in the issued certificate.
        const KeyAndCertificate issued = authority_.Issue(names);
        WsTestServer::Options options;
        options.certificatePem = issued.certificatePem;
        options.keyPem = issued.keyPem;
        return options;
    }
    DialOptions trusting(const TestCertificateAuthority& authority) const {
        DialOptions options = direct();
        // Each call writes ca.pem again; the last authority written is the one the next dial
        // trusts.
        options.trustedCertificates = folder_.Write("ca.pem", authority.CertificatePem());
        return options;
    }

    TestCertificateAuthority authority_;
    TempFolder folder_;
};

TEST_F(SecureWebSocketTest, TrustedCertificateForTheHostConnects) {
    WsTestServer server(serverFor({"DNS:localhost", "IP:127.0.0.1"}));
    // One certificate serves both forms: a name is checked through SNI and the host check, an
    // address through the IP check.
    for (const char* host : {"localhost", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        auto ws = mustDial(server.Url(host), trusting(authority_));
        ASSERT_TRUE(ws);
        ASSERT_FALSE(ws->WriteText("over tls"));
        auto [message, err] = ws->Read();
        ASSERT_FALSE(err) << err.Text();
        EXPECT_EQ(message.data, "over tls");
    }
}

TEST_F(SecureWebSocketTest, SystemTrustHonoursSslCertFile) {
    WsTestServer server(serverFor({"DNS:localhost"}));
    const std::string caFile = folder_.Write("bundle.pem", authority_.CertificatePem());
    const char* before = std::getenv("SSL_CERT_FILE");
    const std::string saved = before ? before : "";
    // OpenSSL's default verify paths read SSL_CERT_FILE, and makeTlsContext loads them on each
    // dial, so the variable takes effect for this dial.
    setenv("SSL_CERT_FILE", caFile.c_str(), 1);
    auto [ws, err] = Dial(server.Url("localhost"), direct());
    // The previous value is restored before any expectation, so a failure cannot leave the
    // variable changed for later tests.
    if (before) {
        setenv("SSL_CERT_FILE", saved.c_str(), 1);
    } else {
        unsetenv("SSL_CERT_FILE");
    }
    EXPECT_FALSE(err) << err.Text();
    EXPECT_TRUE(ws);
}

struct CertificateFailure {
    const char* name;
    std::vector<std::string> names;  // the server certificate's names
    bool trusted;                    // whether the client trusts the issuing authority
    const char* host;
    // The reason is OpenSSL's text for the verify result, which tlsError puts in parentheses.
    const char* reason;
};

TEST_F(SecureWebSocketTest, CertificateThatFailsIsADialErrorWithTheReason) {
    const CertificateFailure cases[] = {
        {"untrustedAuthority",
         {"DNS:localhost"},
         false,
         "localhost",
         "unable to get local issuer certificate"},
        {"wrongHostName", {"DNS:other.example"}, true, "localhost", "hostname mismatch"},
        {"wrongAddress", {"IP:127.0.0.2"}, true, "127.0.0.1", "IP address mismatch"},
    };
    // An authority the client trusts in place of the server's issuer, for the untrustedAuthority
    // case.
    const TestCertificateAuthority stranger("some other CA");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WsTestServer server(serverFor(c.names));
        auto [ws, err] = Dial(server.Url(c.host), trusting(c.trusted ? authority_ : stranger));
        EXPECT_FALSE(ws);
        ASSERT_TRUE(err);
        EXPECT_THAT(err.Text(), HasSubstr("TLS handshake with " + std::string(c.host) + ":" +
                                          std::to_string(server.Port()) +
                                          " failed: the server's certificate is not accepted (" +
                                          c.reason + ")"));
    }
}

// Servers that stop taking data while the connection stays open, against short bounds; ws and
// wss, whose layers under the WebSocket differ.
class DeadPeerTest : public SecureWebSocketTest, public ::testing::WithParamInterface<bool> {
  protected:
    void connect(std::chrono::milliseconds writeTimeout, std::chrono::milliseconds idleTimeout) {
        const bool tls = GetParam();
        server.emplace(tls ? serverFor({"IP:127.0.0.1"}) : WsTestServer::Options{});
        DialOptions options = tls ? trusting(authority_) : direct();
        options.writeTimeout = writeTimeout;
        options.idleTimeout = idleTimeout;
        ws = mustDial(server->Url(), options);
        ASSERT_TRUE(ws);
        session = server->NextSession();
        ASSERT_TRUE(session);
    }
    std::string hostPort() const { return "127.0.0.1:" + std::to_string(server->Port()); }

    // The error that ends `call`, run on another thread and waited for up to 20 s; nothing when
    // it did not end (the connection is then closed, which ends it).
    template <typename Call>
    std::optional<Error> failureOf(Call call) {
        // The std::async future blocks in its destructor until the call ends, so a call still
        // waiting after 20 s is ended by Close before returning.
        auto result = std::async(std::launch::async, call);
        if (result.wait_for(20s) != std::future_status::ready) {
            ws->Close();
            return std::nullopt;
        }
        return result.get();
    }
    // Writes 256 KiB messages until one fails.
    Error writeUntilFailure() {
        // Each message is 256 << 10 = 262144 bytes, so a peer that takes nothing fills the socket
        // buffers within a few writes and a later write then waits.
        const std::vector<std::uint8_t> chunk(256 << 10, 7);
        for (;;) {
            if (Error err = ws->WriteBinary(chunk)) return err;
        }
    }

    std::optional<WsTestServer> server;
    std::unique_ptr<WebSocket> ws;
    std::shared_ptr<testing::WsTestSession> session;
};

TEST_P(DeadPeerTest, AWriteThePeerNeverTakesEndsTheConnectionAtTheWriteBound) {
    // The 60 s idle time-out keeps the ping check from ending the connection before the 300 ms
    // write bound does.
    connect(300ms, 60s);
    session->Vanish();
    std::optional<Error> err = failureOf([&] { return writeUntilFailure(); });
    ASSERT_TRUE(err) << "the write still waits";
    EXPECT_THAT(err->Text(), HasSubstr("writing to " + hostPort() + " timed out after 300 ms"));
    EXPECT_EQ(err->Code(), std::errc::timed_out);
    // A timed-out write marks the connection as closed, so later calls must report the closed
    // code.
    EXPECT_TRUE(IsClosedError(ws->WriteText("again")));
    EXPECT_TRUE(IsClosedError(ws->Read().second));
}

// The peer keeps sending pings while it reads nothing: the read that answers them waits on its
// pongs.
TEST_P(DeadPeerTest, PongsThePeerNeverTakesEndTheReadAtTheWriteBound) {
    connect(300ms, 60s);
    session->Stall();
    // Only the pongs are written here; the read must still end at the write bound, and its error
    // reports the write time-out.
    std::optional<Error> err = failureOf([&] { return ws->Read().second; });
    ASSERT_TRUE(err) << "the read still waits";
    EXPECT_THAT(err->Text(), HasSubstr("writing to " + hostPort() + " timed out after 300 ms"));
    EXPECT_EQ(err->Code(), std::errc::timed_out);
}

TEST_P(DeadPeerTest, APeerThatVanishesIsFoundByItsUnansweredPing) {
    // The 5 s write bound cannot fire first; with a 600 ms idle time-out the ping goes out after
    // 300 ms and the connection ends 300 ms later.
    connect(5s, 600ms);
    session->Vanish();
    const auto start = std::chrono::steady_clock::now();
    std::optional<Error> err = failureOf([&] { return ws->Read().second; });
    ASSERT_TRUE(err) << "the read still waits";
    EXPECT_THAT(err->Text(), HasSubstr("no data from " + hostPort() + " within 300 ms of a ping"));
    EXPECT_EQ(err->Code(), std::errc::timed_out);
    // At least 600 ms: half the idle time-out before the ping and half waiting for an answer.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
}

// The server begins the closing handshake and is gone before it ends it: the read that answers
// the close waits for the end of the connection (and, for wss, the server's TLS close).
TEST_P(DeadPeerTest, AClosingHandshakeThePeerNeverEndsEndsTheRead) {
    connect(5s, 600ms);
    session->CloseAndVanish();
    std::optional<Error> err = failureOf([&] { return ws->Read().second; });
    ASSERT_TRUE(err) << "the read still waits";
    EXPECT_TRUE(*err);  // the connection is over
}

TEST_P(DeadPeerTest, AQuietPeerThatAnswersPingsKeepsTheConnection) {
    // With a 2 s idle time-out a ping goes out about every second; three answered pings outlast
    // the time-out several times over.
    connect(5s, 2s);
    auto read = std::async(std::launch::async, [&] { return ws->Read(); });
    // Pinged about every second, each ping answered; the connection outlives several idle
    // time-outs.
    EXPECT_TRUE(session->WaitPings(3, 20s));
    session->Send(MessageKind::Text, "still here");
    ASSERT_EQ(read.wait_for(20s), std::future_status::ready);
    auto [message, err] = read.get();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(message.data, "still here");
}

// The parameter's false is ws and true is wss, and the test names use those scheme names.
INSTANTIATE_TEST_SUITE_P(, DeadPeerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "wss" : "ws"; });

TEST(WebSocketErrorsTest, CloseErrorsAreToldApart) {
    const Error brokenPipe = Error::FromCode(std::make_error_code(std::errc::broken_pipe));
    const Error reset = Error::FromCode(std::make_error_code(std::errc::connection_reset));
    EXPECT_TRUE(IsBrokenPipe(brokenPipe));
    EXPECT_TRUE(IsBrokenPipe(Error::Wrap("write", brokenPipe)));
    // A raw EPIPE in the system category compares equal to errc::broken_pipe, so both forms of the
    // code count.
    EXPECT_TRUE(IsBrokenPipe(Error::FromCode(std::error_code(EPIPE, std::system_category()))));
    EXPECT_FALSE(IsClosedError(brokenPipe));
    EXPECT_FALSE(IsBrokenPipe(reset));
    EXPECT_FALSE(IsClosedError(reset));
    // Matching goes by the error code, never by text: the closed message alone, with no code, is
    // not a closed error.
    EXPECT_FALSE(IsClosedError(Error("use of closed connection")));
    EXPECT_FALSE(IsClosedError(Error()));
    EXPECT_FALSE(IsBrokenPipe(Error()));
}

}  // namespace
}  // namespace bridge::kylto
