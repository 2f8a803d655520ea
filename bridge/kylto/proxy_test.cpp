#include "bridge/kylto/proxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "bridge/kylto/test_certificates_testing.h"
#include "bridge/kylto/tinyproxy_testing.h"
#include "bridge/kylto/ws_test_server_testing.h"

namespace bridge::kylto {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TinyProxy;
using testing::WsTestServer;

struct UrlCase {
    const char* text;
    const char* scheme;
    const char* host;
    const char* port;
    const char* authority;
    const char* target;
    const char* hostPort;
};

TEST(ProxyTest, WebSocketAddressesAreSplit) {
    const UrlCase cases[] = {
        {"ws://example.com", "ws", "example.com", "80", "example.com", "/", "example.com:80"},
        {"wss://Example.com:8443/path/x?a=1&b=2", "wss", "Example.com", "8443", "Example.com:8443",
         "/path/x?a=1&b=2", "Example.com:8443"},
        {"WSS://h", "wss", "h", "443", "h", "/", "h:443"},
        {"ws://127.0.0.1?token=1", "ws", "127.0.0.1", "80", "127.0.0.1", "/?token=1",
         "127.0.0.1:80"},
        {"ws://[::1]:9000/a", "ws", "::1", "9000", "[::1]:9000", "/a", "[::1]:9000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto [url, err] = ParseWebSocketUrl(c.text);
        ASSERT_FALSE(err) << err.Text();
        EXPECT_EQ(url.scheme, c.scheme);
        EXPECT_EQ(url.host, c.host);
        EXPECT_EQ(url.port, c.port);
        EXPECT_EQ(url.authority, c.authority);
        EXPECT_EQ(url.target, c.target);
        EXPECT_EQ(url.HostPort(), c.hostPort);
        EXPECT_FALSE(url.hasUser);
    }
}

TEST(ProxyTest, MalformedWebSocketAddressesAreRefused) {
    const std::pair<const char*, const char*> cases[] = {
        {"example.com/ws", "no scheme (such as ws:// or wss://)"},
        {"http://example.com/", "the scheme must be ws or wss"},
        {"ws://", "no host"},
        {"ws://:80/", "no host"},
        {"ws://h:0/", "invalid port"},
        {"ws://h:65536/", "invalid port"},
        {"ws://h:8o/", "invalid port"},
        {"ws://h:/", "invalid port"},
        {"ws://::1/", "an IPv6 address must be written in brackets"},
        {"ws://[::1/", "unclosed '[' in the host"},
        {"ws://[nonsense]/", "invalid IPv6 address"},
        {"ws://ho st/", "invalid host name"},
        {"ws://h/a b", "invalid character in the path"},
        {"ws://h/#part", "a fragment is not allowed"},
        {"ws://alice:secret@h/", "a user part is not supported"},
    };
    for (const auto& [text, reason] : cases) {
        SCOPED_TRACE(text);
        auto [url, err] = ParseWebSocketUrl(text);
        ASSERT_TRUE(err);
        EXPECT_EQ(err.Text(), reason);
    }
}

TEST(ProxyTest, ProxyAddressesCarryDecodedCredentials) {
    auto [plain, err1] = ParseProxyUrl("127.0.0.1:3128");
    ASSERT_FALSE(err1) << err1.Text();
    EXPECT_EQ(plain.scheme, "http");
    EXPECT_EQ(plain.HostPort(), "127.0.0.1:3128");
    EXPECT_FALSE(plain.hasUser);

    auto [withUser, err2] = ParseProxyUrl("http://alice:s%40cret%3a1@proxy.example");
    ASSERT_FALSE(err2) << err2.Text();
    EXPECT_TRUE(withUser.hasUser);
    EXPECT_EQ(withUser.user, "alice");
    EXPECT_EQ(withUser.password, "s@cret:1");
    EXPECT_EQ(withUser.HostPort(), "proxy.example:80");

    auto [userOnly, err3] = ParseProxyUrl("http://bob@proxy:8080/");
    ASSERT_FALSE(err3) << err3.Text();
    EXPECT_TRUE(userOnly.hasUser);
    EXPECT_EQ(userOnly.user, "bob");
    EXPECT_EQ(userOnly.password, "");
}

TEST(ProxyTest, UnusableProxyAddressesAreRefusedWithoutTheirText) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://alice:secret@proxy:443", "only http proxies are supported"},
        {"socks5://alice:secret@proxy:1080", "only http proxies are supported"},
        {"http://alice:secret%zz@proxy", "invalid percent-encoding in the user part"},
        {"http://alice:secret@proxy:99999", "invalid port"},
    };
    for (const auto& [text, reason] : cases) {
        SCOPED_TRACE(text);
        auto [url, err] = ParseProxyUrl(text);
        ASSERT_TRUE(err);
        EXPECT_EQ(err.Text(), reason);
    }
}

struct NoProxyCase {
    const char* noProxy;
    const char* host;
    const char* port;
    bool exempt;
};

TEST(ProxyTest, NoProxyRules) {
    const NoProxyCase cases[] = {
        {"", "example.com", "443", false},
        {"*", "example.com", "443", true},
        {" * ", "10.1.2.3", "80", true},
        // A domain matches itself and its subdomains, not names that merely end alike.
        {"example.com", "example.com", "443", true},
        {"example.com", "api.example.com", "443", true},
        {"example.com", "badexample.com", "443", false},
        {"Example.COM", "API.example.com", "443", true},
        // A leading "." or "*." matches subdomains only.
        {".example.com", "api.example.com", "443", true},
        {".example.com", "example.com", "443", false},
        {"*.example.com", "a.b.example.com", "443", true},
        {"*.example.com", "example.com", "443", false},
        // Lists, blanks and empty entries.
        {"foo.org, ,example.com", "example.com", "80", true},
        {"foo.org,bar.org", "example.com", "80", false},
        // Ports.
        {"example.com:8443", "example.com", "8443", true},
        {"example.com:8443", "example.com", "443", false},
        {"[::1]:80", "::1", "80", true},
        {"[::1]:80", "::1", "81", false},
        // Addresses and networks.
        {"127.0.0.1", "127.0.0.1", "9000", true},
        {"127.0.0.1", "127.0.0.2", "9000", false},
        {"::1", "0:0::1", "80", true},
        {"10.0.0.0/8", "10.20.30.40", "80", true},
        {"10.0.0.0/8", "11.0.0.1", "80", false},
        {"10.0.0.0/8", "ten.example", "80", false},
        {"fd00::/8", "fd12::1", "80", true},
        {"fd00::/8", "fe80::1", "80", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.noProxy) + " / " + c.host + ":" + c.port);
        EXPECT_EQ(NoProxyMatches(c.noProxy, c.host, c.port), c.exempt);
    }
}

TEST(ProxyTest, EachSchemeTakesItsOwnProxyUnlessExempt) {
    const ProxySettings settings{"http://plain-proxy:3128", "http://secure-proxy:3129",
                                 "direct.example"};
    auto proxyFor = [&](const char* address) {
        auto [url, urlErr] = ParseWebSocketUrl(address);
        EXPECT_FALSE(urlErr);
        auto [proxy, err] = ProxyFor(settings, url);
        EXPECT_FALSE(err) << err.Text();
        return proxy ? proxy->HostPort() : std::string("direct");
    };
    EXPECT_EQ(proxyFor("ws://server.example/"), "plain-proxy:3128");
    EXPECT_EQ(proxyFor("wss://server.example/"), "secure-proxy:3129");
    EXPECT_EQ(proxyFor("wss://api.direct.example/"), "direct");

    auto [url, urlErr] = ParseWebSocketUrl("wss://server.example/");
    ASSERT_FALSE(urlErr);
    auto [none, noneErr] = ProxyFor({"http://plain-proxy:3128", "", ""}, url);
    EXPECT_FALSE(noneErr);
    EXPECT_FALSE(none);

    auto [bad, badErr] = ProxyFor({"", "socks5://alice:secret@proxy:1080", ""}, url);
    ASSERT_TRUE(badErr);
    EXPECT_EQ(badErr.Text(),
              "invalid proxy address in HTTPS_PROXY: only http proxies are supported");
}

TEST(ProxyTest, SettingsComeFromUpperCaseVariablesFirst) {
    const char* names[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                           "https_proxy", "NO_PROXY",   "no_proxy"};
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const char* name : names) {
        const char* value = std::getenv(name);
        saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        unsetenv(name);
    }
    setenv("HTTP_PROXY", "http://upper:1", 1);
    setenv("http_proxy", "http://lower:1", 1);
    setenv("HTTPS_PROXY", "", 1);  // empty: the lower-case form counts
    setenv("https_proxy", "http://lower:2", 1);
    setenv("no_proxy", "example.com", 1);
    const ProxySettings settings = ProxySettings::FromEnvironment();
    for (const auto& [name, value] : saved) {
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    EXPECT_EQ(settings.httpProxy, "http://upper:1");
    EXPECT_EQ(settings.httpsProxy, "http://lower:2");
    EXPECT_EQ(settings.noProxy, "example.com");
}

TEST(ProxyTest, ConnectRequestCarriesBasicCredentials) {
    auto [proxy, err] = ParseProxyUrl("http://alice:s%40cret@proxy:3128");
    ASSERT_FALSE(err);
    // base64("alice:s@cret")
    EXPECT_EQ(ConnectRequest(proxy, "server.example:443"),
              "CONNECT server.example:443 HTTP/1.1\r\nHost: server.example:443\r\n"
              "Proxy-Authorization: Basic YWxpY2U6c0BjcmV0\r\n\r\n");
    auto [anonymous, err2] = ParseProxyUrl("proxy:3128");
    ASSERT_FALSE(err2);
    EXPECT_EQ(ConnectRequest(anonymous, "[::1]:80"),
              "CONNECT [::1]:80 HTTP/1.1\r\nHost: [::1]:80\r\n\r\n");
}

TEST(ProxyTest, ConnectAnswersAreRead) {
    const std::tuple<const char*, int, const char*> cases[] = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", 200, "Connection established"},
        {"HTTP/1.0 200\r\n\r\n", 200, ""},
        {"HTTP/1.1 407 Proxy Authentication Required\r\nX: y\r\n\r\n", 407,
         "Proxy Authentication Required"},
        // The reason is text from outside: escaped, and cut at 100 bytes.
        {"HTTP/1.1 502 Bad\x01Gateway\r\n\r\n", 502, "Bad\\x01Gateway"},
        {"HTTP/1.1 502 Bad\xc2\x85\xff\xc3\xa9\r\n\r\n", 502, "Bad\\xc2\\x85\\xff\xc3\xa9"},
        {"SSH-2.0-OpenSSH\r\n\r\n", 0, ""},
        {"HTTP/1.1 20 short\r\n\r\n", 0, ""},
        {"HTTP/2 200\r\n\r\n", 0, ""},
    };
    for (const auto& [answer, status, reason] : cases) {
        SCOPED_TRACE(answer);
        EXPECT_EQ(ParseConnectAnswer(answer), std::make_pair(status, std::string(reason)));
    }
    const std::string longReason(150, 'r');
    EXPECT_EQ(ParseConnectAnswer("HTTP/1.1 502 " + longReason + "\r\n\r\n"),
              std::make_pair(502, std::string(100, 'r') + " ... (150 bytes in all)"));
}

// Through a real proxy.

DialOptions viaProxy(const std::string& proxyUrl) {
    DialOptions options;
    options.proxy = {proxyUrl, proxyUrl, ""};
    return options;
}

void expectEcho(WebSocket& ws, const std::string& text) {
    ASSERT_FALSE(ws.WriteText(text));
    auto [message, err] = ws.Read();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(message.data, text);
}

class TinyProxyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!TinyProxy::Installed()) GTEST_SKIP() << "tinyproxy is not installed";
        ASSERT_TRUE(proxy_.Running()) << "tinyproxy did not start";
    }

    TinyProxy proxy_{"alice", "s3cret"};
};

TEST_F(TinyProxyTest, WebSocketThroughTheTunnelWithCredentials) {
    WsTestServer server;
    auto [ws, err] = Dial(server.Url(), viaProxy(proxy_.Url("alice", "s3cret")));
    ASSERT_FALSE(err) << err.Text();
    expectEcho(*ws, "through the proxy");
    EXPECT_THAT(proxy_.Log(), HasSubstr("127.0.0.1:" + std::to_string(server.Port())));
}

TEST_F(TinyProxyTest, SecureWebSocketThroughTheTunnel) {
    const testing::TestCertificateAuthority authority;
    const auto issued = authority.Issue({"DNS:localhost"});
    WsTestServer::Options serverOptions;
    serverOptions.certificatePem = issued.certificatePem;
    serverOptions.keyPem = issued.keyPem;
    WsTestServer server(serverOptions);

    const auto caFile = std::filesystem::temp_directory_path() /
                        ("durovoviriv-test-ca-" + std::to_string(getpid()) + ".pem");
    std::ofstream(caFile) << authority.CertificatePem();
    DialOptions options = viaProxy(proxy_.Url("alice", "s3cret"));
    options.trustedCertificates = caFile.string();
    auto [ws, err] = Dial(server.Url("localhost"), options);
    std::filesystem::remove(caFile);
    ASSERT_FALSE(err) << err.Text();
    expectEcho(*ws, "tls through the proxy");
}

TEST_F(TinyProxyTest, WrongCredentialsAreRefusedWithoutShowingThem) {
    WsTestServer server;
    auto [ws, err] = Dial(server.Url(), viaProxy(proxy_.Url("alice", "wrong-password")));
    ASSERT_TRUE(err);
    // tinyproxy answers 401 where RFC 9110 has 407.
    EXPECT_THAT(err.Text(),
                ::testing::ContainsRegex("proxy 127.0.0.1:" + std::to_string(proxy_.Port()) +
                                         " refused the tunnel to 127.0.0.1:" +
                                         std::to_string(server.Port()) + ": 40[17] "));
    EXPECT_THAT(err.Text(), Not(HasSubstr("wrong-password")));
    EXPECT_THAT(err.Text(), Not(HasSubstr("alice")));
    EXPECT_EQ(server.AcceptedConnections(), 0);
}

TEST(ProxyDialTest, UnreachableProxyIsNamedWithoutItsCredentials) {
    std::string port;
    {
        WsTestServer closed;
        port = std::to_string(closed.Port());
    }
    WsTestServer server;
    auto [ws, err] = Dial(server.Url(), viaProxy("http://alice:s3cret@127.0.0.1:" + port));
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Text(), HasSubstr("cannot connect to proxy 127.0.0.1:" + port + ": "));
    EXPECT_THAT(err.Text(), Not(HasSubstr("s3cret")));

    // NO_PROXY sends the same address directly.
    DialOptions exempt = viaProxy("http://alice:s3cret@127.0.0.1:" + port);
    exempt.proxy.noProxy = "localhost,127.0.0.1";
    auto [direct, directErr] = Dial(server.Url(), exempt);
    ASSERT_FALSE(directErr) << directErr.Text();
    expectEcho(*direct, "direct");
}

TEST(ProxyDialTest, SilentProxyTimesOut) {
    WsTestServer::Options silent;
    silent.silent = true;
    WsTestServer proxy(silent);
    DialOptions options = viaProxy("127.0.0.1:" + std::to_string(proxy.Port()));
    options.handshakeTimeout = 300ms;
    auto [ws, err] = Dial("ws://server.example/", options);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Text(), HasSubstr("timed out after 300 ms while waiting for proxy 127.0.0.1:" +
                                      std::to_string(proxy.Port()) + " to open the tunnel"));
}

}  // namespace
}  // namespace bridge::kylto
