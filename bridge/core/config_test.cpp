/*
 * Tests the bridge configuration in four parts: which texts isIpLiteral accepts, what
 * VerifyConfiguration fills in or refuses per link, which JPS local addresses clash between links,
 * and how NewAppConfiguration reads files from disk. The verification tests build JSON text with
 * small helpers, decode it into a fresh AppConfiguration, run VerifyConfiguration and compare each
 * link's Error text and chosen fields. The reading tests share one temporary folder and one
 * command line, set on the first call of folder(), because NewAppConfiguration keeps the options
 * of its first read for the whole process. SetUp and TearDown empty the folder and hide CONFIG_KEY
 * around each reading test.
 */
#include "bridge/core/config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "bridge/core/logs.h"

namespace bridge::core {
namespace {

namespace fs = std::filesystem;

TEST(IsIpLiteral, AddressesOnly) {
    // Leading zeros are accepted inside IPv6 groups ("0001:02:3::ffff") but not in IPv4 parts, and
    // an IPv4 tail is accepted only after six groups or a "::".
    const char* const literals[] = {
        "0.0.0.0",
        "255.255.255.255",
        "127.0.0.1",
        "::",
        "::1",
        "1::",
        "2001:db8::1",
        "2001:DB8:0:0:0:0:0:1",
        "1:2:3:4:5:6:7:8",
        "1:2:3:4:5:6:7::",
        "::2:3:4:5:6:7:8",
        "0001:02:3::ffff",
        "::ffff:1.2.3.4",
        "::1.2.3.4",
        "1:2:3:4:5:6:1.2.3.4",
        "1::6:1.2.3.4",
    };
    // Streaming the text names the failing entry in the message, since one loop covers every
    // entry.
    for (const char* text : literals) EXPECT_TRUE(isIpLiteral(text)) << text;

    // Zones ("::1%eth0") fail on the '%' check alone; brackets, ports, blanks, signs, hex prefixes
    // and any IPv4 part with a leading zero fail in the parsers.
    const char* const others[] = {
        "",
        "localhost",
        "example.com",
        "256.0.0.1",
        "1.2.3.1000",
        "1.2.3",
        "1.2.3.4.5",
        "1.2.3.",
        ".1.2.3",
        "1..2.3",
        "0x1.2.3.4",
        "+1.2.3.4",
        "-1.2.3.4",
        " 1.2.3.4",
        "1.2.3.4 ",
        "1.2.3.4\n",
        "1.2.3.4:80",
        "[::1]",
        "[::1]:80",
        "::1%eth0",
        "fe80::1%1",
        ":::",
        "1:::2",
        "1::2::3",
        ":1",
        "1:",
        ":1::",
        "1:2:3:4:5:6:7",
        "1:2:3:4:5:6:7:8:9",
        "1:2:3:4:5:6:7:8::",
        "::1:2:3:4:5:6:7:8",
        "12345::",
        "::g",
        "1:2:3:4:5:6:7:1.2.3.4",
        "::1.2.3",
        "::ffff:1.2.3.256",
        "1.2.3.4::",
        "::1.2.3.4:1",
        ":: 1",
        // Leading zeros: a resolver reads "010" as octal 8, and "08" as no number at all.
        "127.0.0.010",
        "1.2.3.08",
        "010.001.0.1",
        "0000000000255.0.0.1",
        "::ffff:001.002.003.004",
    };
    for (const char* text : others) EXPECT_FALSE(isIpLiteral(text)) << text;
}

// ---- Verification ----

const std::string Jps = R"({"type":"jps-roip","remote_ip":"10.0.0.1"})";
// Kylto fills every key kyltoProblem checks, and Jps names only a remote IP, so both of its ports
// default to 1221; two links that each use Jps therefore clash on ':1221'.
const std::string Kylto =
    R"({"type":"kylto-channel-api","channel_api_url":"wss://h/api","username":"u",)"
    R"("password":"p","channel":"c"})";

// A link object: its connectors, then other members.
std::string link(const std::vector<std::string>& connectors, const std::string& more = "") {
    // For example link({Jps}, R"("name":"A")") gives {"connectors":[...],"name":"A"}; with `more`
    // empty only the connectors member is written.
    std::string out = R"({"connectors":[)";
    for (std::size_t i = 0; i < connectors.size(); ++i) out += (i ? "," : "") + connectors[i];
    return out + "]" + (more.empty() ? "" : "," + more) + "}";
}

// Only "links" is written, so log and REST settings are left for VerifyConfiguration to default.
std::string withLinks(const std::vector<std::string>& links) {
    std::string out = R"({"links":[)";
    for (std::size_t i = 0; i < links.size(); ++i) out += (i ? "," : "") + links[i];
    return out + "]}";
}

// A JPS connector object with these addresses; `more` adds members.
std::string jps(const std::string& remoteIp, const std::string& localIp, int localPort,
                const std::string& more = "") {
    // The doubled braces are fmt escapes for literal braces. "local_port" is always written, so
    // passing 0 leaves the port for jpsProblem to default to 1221.
    return fmt::format(
        R"({{"type":"jps-roip","remote_ip":"{}","local_ip":"{}","local_port":{}{}}})", remoteIp,
        localIp, localPort, more.empty() ? "" : "," + more);
}

// `errors` needs one entry per decoded link, since the test asserts the counts match before
// comparing texts; `check` defaults to doing nothing.
struct VerifyCase {
    const char* name;
    std::string json;
    std::vector<std::string> errors;  // per link, "" for none
    std::function<void(const AppConfiguration&)> check = [](const AppConfiguration&) {};
};

// Lets gtest print a failing case by its name instead of by its bytes.
void PrintTo(const VerifyCase& c, std::ostream* os) {
    *os << c.name;
}

// Cases run in order within each configuration, so link indexes in names and earlier links'
// addresses matter.
const VerifyCase verifyCases[] = {
    {"EmptyConfiguration",
     "{}",
     {},
     [](const AppConfiguration& c) {
         EXPECT_EQ(c.RestServer.ListenAddress, ":8810");
         EXPECT_EQ(c.Log.LogFile, DefaultLogFilePath());
         // Both values come from config.h: DefaultLogFileMaxSizeMB and DefaultLogFileMaxBackups.
         EXPECT_EQ(c.Log.MaxSizeMB, 100);
         EXPECT_EQ(c.Log.MaxBackups, 5);
         EXPECT_FALSE(c.Log.DisableLoggingToFile);
         EXPECT_FALSE(c.DisableRestartOnCrash);
     }},
    {"LogAndServerSettings",
     R"({"log":{"log_file":"x.log","max_size_mb":-1,"max_backups":7,
                "disable_logging_to_file":true},"rest_server":{"listen_address":"127.0.0.1:1"}})",
     {},
     [](const AppConfiguration& c) {
         EXPECT_EQ(c.RestServer.ListenAddress, "127.0.0.1:1");
         EXPECT_EQ(c.Log.LogFile, "x.log");
         // -1 fails the MaxSizeMB <= 0 test and is replaced by 100, while the positive 7 for
         // backups stays.
         EXPECT_EQ(c.Log.MaxSizeMB, 100);
         EXPECT_EQ(c.Log.MaxBackups, 7);
         EXPECT_TRUE(c.Log.DisableLoggingToFile);
     }},
    {"ZeroBackups",
     R"({"log":{"max_size_mb":3,"max_backups":0}})",
     {},
     [](const AppConfiguration& c) {
         EXPECT_EQ(c.Log.MaxSizeMB, 3);
         // A zero count is also <= 0, so it becomes the default 5, while the positive size 3 is
         // kept.
         EXPECT_EQ(c.Log.MaxBackups, 5);
     }},
    {"ValidLinkGetsDefaults",
     withLinks({link({Jps, Kylto}, R"("name":"Dispatch","priority":"jps-roip")")}),
     {""},
     [](const AppConfiguration& c) {
         const LinkConfig& l = c.Links[0];
         EXPECT_EQ(l.Name, "Dispatch");
         // Both ports were absent, read as 0, and replaced by DefaultJpsPort; the jitter size 0
         // likewise becomes 10.
         EXPECT_EQ(l.Connectors[0].Jps.RemotePort, 1221);
         EXPECT_EQ(l.Connectors[0].Jps.LocalPort, 1221);
         EXPECT_EQ(l.Connectors[0].Jps.JitterBufferSize, 10);
         // An empty local IP is kept and later counts as the wildcard of the remote address's
         // family.
         EXPECT_EQ(l.Connectors[0].Jps.LocalIp, "");
         // kyltoProblem never checks Token, so a connector without one is accepted.
         EXPECT_EQ(l.Connectors[1].Kylto.Token, "");
     }},
    {"UnnamedLinksNamedByIndex",
     withLinks({link({Jps, Kylto}), link({Kylto, Kylto}, R"("name":"B")"), link({Jps})}),
     {"", "", "Not enough connectors"},
     [](const AppConfiguration& c) {
         // Names are "Link #" plus the zero-based index and are set before linkProblem runs, so
         // the faulty third link still gets "Link #2".
         EXPECT_EQ(c.Links[0].Name, "Link #0");
         EXPECT_EQ(c.Links[1].Name, "B");
         EXPECT_EQ(c.Links[2].Name, "Link #2");
     }},
    {"PriorityInOtherLetterCase",
     withLinks({link({Jps, Kylto}, R"("priority":"JPS-ROIP")")}),
     {"Invalid priority connector type 'JPS-ROIP'"},
     [](const AppConfiguration& c) { EXPECT_EQ(c.Links[0].Name, "Link #0"); }},
    {"PriorityCheckedBeforeConnectorCount",
     withLinks({link({Jps}, R"("priority":"kylto-channel-api")"), link({Jps}, R"("priority":"x")"),
                link({})}),
     {"Not enough connectors", "Invalid priority connector type 'x'", "Not enough connectors"}},
    {"FirstProblemEndsTheLinkChecks",
     withLinks({link({R"({"type":"jps-roip","remote_ip":"::1","remote_port":0})",
                      R"({"type":"kylto-channel-api","channel_api_url":"u","username":"u",)"
                      R"("channel":"c","password":""})",
                      R"({"type":"jps-roip","remote_ip":"10.0.0.2","local_port":0})"})}),
     {"Kylto connector missing channel or credential configuration"},
     [](const AppConfiguration& c) {
         // Connector 0 passed jpsProblem and got its defaults before connector 1 failed;
         // linkProblem returned there, so connector 2 was never checked and keeps its zero ports.
         const LinkConfig& l = c.Links[0];
         EXPECT_EQ(l.Connectors[0].Jps.RemotePort, 1221);
         EXPECT_EQ(l.Connectors[0].Jps.LocalPort, 1221);
         EXPECT_EQ(l.Connectors[2].Jps.LocalPort, 0);
         EXPECT_EQ(l.Connectors[2].Jps.RemotePort, 0);
     }},
    {"CredentialsCheckedBeforeUrl",
     withLinks({link({Jps, R"({"type":"kylto-channel-api","password":"p","channel":"c"})"}),
                link({Jps, R"({"type":"kylto-channel-api","username":"u","password":"p",)"
                           R"("channel":"c"})"})}),
     {"Kylto connector missing channel or credential configuration",
      "Kylto connector missing channel API URL"}},
    {"RemoteIpMustBeALiteral",
     withLinks({link({Kylto, R"({"type":"jps-roip","remote_ip":"localhost"})"}),
                link({Kylto, R"({"type":"jps-roip"})"})}),
     {"JPS connector remote IP misconfigured: 'localhost'",
      "JPS connector remote IP misconfigured: ''"}},
    {"LocalIpThatIsNoLiteralBecomesEmpty",
     withLinks({link({jps("1.2.3.4", "localhost", 1301), jps("1.2.3.4", "0.0.0.0", 1302),
                      jps("::2", "::1", 1303)})}),
     {""},
     [](const AppConfiguration& c) {
         EXPECT_EQ(c.Links[0].Connectors[0].Jps.LocalIp, "");
         EXPECT_EQ(c.Links[0].Connectors[0].Jps.ReplacedLocalIp, "localhost");
         EXPECT_EQ(c.Links[0].Connectors[1].Jps.LocalIp, "0.0.0.0");
         EXPECT_EQ(c.Links[0].Connectors[1].Jps.ReplacedLocalIp, "");
         EXPECT_EQ(c.Links[0].Connectors[2].Jps.LocalIp, "::1");
     }},
    // A remote address with a leading zero would be dialled as octal, or looked up as a name.
    {"RemoteIpWithLeadingZerosIsRefused",
     withLinks({link({jps("127.0.0.010", "", 1301), Kylto}),
                link({jps("1.2.3.08", "", 1302), Kylto})}),
     {"JPS connector remote IP misconfigured: '127.0.0.010'",
      "JPS connector remote IP misconfigured: '1.2.3.08'"}},
    {"NegativeJitterBufferSizeStays",
     withLinks({link({R"({"type":"jps-roip","remote_ip":"1.2.3.4","jitter_buffer_size":-3,)"
                      R"("remote_port":5,"local_port":6,"is_full_duplex":true})",
                      Kylto})}),
     {""},
     [](const AppConfiguration& c) {
         // -3 is neither above 199 nor 0, so it is neither refused nor defaulted; the explicit
         // ports stay as read.
         const JpsConfig& j = c.Links[0].Connectors[0].Jps;
         EXPECT_EQ(j.JitterBufferSize, -3);
         EXPECT_EQ(j.RemotePort, 5);
         EXPECT_EQ(j.LocalPort, 6);
         EXPECT_TRUE(j.FullDuplex);
     }},
    {"JitterBufferSizeUpToItsMaximum",
     withLinks({link({jps("1.2.3.4", "", 1301, R"("jitter_buffer_size":199)"), Kylto}),
                link({jps("1.2.3.4", "", 1302, R"("jitter_buffer_size":200)"), Kylto}),
                link({jps("1.2.3.4", "", 1303, R"("jitter_buffer_size":53687092)"), Kylto}),
                link({jps("1.2.3.4", "", 1304, R"("jitter_buffer_size":2147483647)"), Kylto})}),
     {"", "JPS connector jitter buffer size misconfigured: '200' (at most 199)",
      "JPS connector jitter buffer size misconfigured: '53687092' (at most 199)",
      "JPS connector jitter buffer size misconfigured: '2147483647' (at most 199)"},
     [](const AppConfiguration& c) {
         // 199 equals MaxJitterBufferSize and is accepted; 200 is refused, and since jpsProblem
         // returns before filling defaults, the value stays as read.
         EXPECT_EQ(c.Links[0].Connectors[0].Jps.JitterBufferSize, 199);
         EXPECT_EQ(c.Links[1].Connectors[0].Jps.JitterBufferSize, 200);
     }},
    // Two links on the default local port: the later one is refused and names the earlier.
    {"DefaultLocalPortsClash",
     withLinks({link({Jps, Kylto}, R"("name":"North gate repeater to dispatch")"),
                link({R"({"type":"jps-roip","remote_ip":"10.0.0.2","local_port":0})", Kylto},
                     R"("name":"South gate repeater to dispatch")"),
                link({jps("10.0.0.3", "", 1222), Kylto})}),
     {"",
      "JPS connector local address ':1221' clashes with ':1221' of link 'North gate repeater to "
      "dispatch'",
      ""}},
    // Names longer than std::string's inline buffer: the text must not come from freed memory.
    {"ClashWithinALink",
     withLinks({link({jps("10.0.0.1", "", 1300), jps("10.0.0.2", "", 1300)},
                     R"("name":"Dispatch north gate to county fire talk group")"),
                link({Jps, Jps}, R"("name":"Both units on the default local port")")}),
     {"JPS connector local address ':1300' clashes with ':1300' of link 'Dispatch north gate to "
      "county fire talk group'",
      "JPS connector local address ':1221' clashes with ':1221' of link 'Both units on the "
      "default local port'"}},
    // Neither a faulty link nor a refused one takes its addresses from the links after it.
    {"OnlyRunnableLinksTakeAddresses",
     withLinks({link({Jps}), link({Jps, Kylto}),
                link({jps("10.0.0.2", "", 1222), jps("10.0.0.3", "", 1221)}),
                link({jps("10.0.0.4", "", 1222), Kylto})}),
     {"Not enough connectors", "",
      "JPS connector local address ':1221' clashes with ':1221' of link 'Link #1'", ""}},
    {"ConnectorTypeComparedExactly",
     withLinks({link({Jps, R"({"type":"Jps-Roip"})"}), link({R"({"remote_ip":"1.2.3.4"})", Jps})}),
     {"Invalid connector type 'Jps-Roip'", "Invalid connector type ''"}},
    {"KeysOfTheOtherTypeAreKept",
     withLinks({link({R"({"type":"jps-roip","remote_ip":"1.2.3.4","username":"x"})", Kylto})}),
     {""},
     [](const AppConfiguration& c) { EXPECT_EQ(c.Links[0].Connectors[0].Kylto.Username, "x"); }},
};

// The parameters come from verifyCases through INSTANTIATE_TEST_SUITE_P below.
class VerifyTest : public ::testing::TestWithParam<VerifyCase> {};

// Each case decodes two links, each with this JPS connector and the Kylto one; the first link is
// named "A", so a clash in the second names it.
struct LocalAddressCase {
    const char* name;
    std::string first;   // a JPS connector of the first link
    std::string second;  // a JPS connector of the second link
    bool clash;
};

// Which local addresses of two links clash, as binding them both on Linux would fail: the same
// port with the same address, or with a wildcard that covers the other (an empty "local_ip" is
// the wildcard of the unit's family; the IPv6 one takes IPv4 addresses as well).
TEST(VerifyLocalAddresses, ClashAsLinuxBindsThem) {
    const LocalAddressCase cases[] = {
        {"sameAddress", jps("10.0.0.1", "127.0.0.1", 1300), jps("10.0.0.2", "127.0.0.1", 1300),
         true},
        {"otherPort", jps("10.0.0.1", "127.0.0.1", 1300), jps("10.0.0.2", "127.0.0.1", 1301),
         false},
        {"otherAddress", jps("10.0.0.1", "127.0.0.1", 1300), jps("10.0.0.2", "127.0.0.2", 1300),
         false},
        // No literal: it becomes the wildcard, which covers the other.
        {"leadingZerosBindEveryAddress", jps("10.0.0.1", "127.0.0.2", 1300),
         jps("10.0.0.2", "127.000.000.001", 1300), true},
        {"ipv4Mapped", jps("::2", "::ffff:127.0.0.1", 1300), jps("10.0.0.2", "127.0.0.1", 1300),
         true},
        {"emptyThenSpecific", jps("10.0.0.1", "", 1300), jps("10.0.0.2", "127.0.0.1", 1300), true},
        {"specificThenEmpty", jps("10.0.0.1", "127.0.0.1", 1300), jps("10.0.0.2", "", 1300), true},
        {"emptyAndIpv4Wildcard", jps("10.0.0.1", "", 1300), jps("10.0.0.2", "0.0.0.0", 1300), true},
        {"ipv4WildcardAndIpv6Address", jps("10.0.0.1", "", 1300), jps("::2", "::1", 1300), false},
        {"ipv6WildcardAndIpv4Address", jps("::2", "", 1300), jps("10.0.0.2", "127.0.0.1", 1300),
         true},
        {"ipv6WildcardAndIpv6Address", jps("::2", "::", 1300), jps("::3", "::1", 1300), true},
        {"ipv6Forms", jps("::2", "::1", 1300), jps("::3", "0:0:0:0:0:0:0:1", 1300), true},
        {"otherIpv6Address", jps("::2", "::1", 1300), jps("::3", "fe80::1", 1300), false},
    };
    for (const LocalAddressCase& c : cases) {
        // Names the case in each failure, since all cases share one test.
        SCOPED_TRACE(c.name);
        AppConfiguration config;
        ASSERT_FALSE(::core::util::Decode(
            withLinks({link({c.first, Kylto}, R"("name":"A")"), link({c.second, Kylto})}), config));
        VerifyConfiguration(config);
        // An Error converts to true only when it holds a problem; the first link is checked
        // against no earlier link and must pass.
        EXPECT_FALSE(config.Links[0].Error);
        EXPECT_EQ(static_cast<bool>(config.Links[1].Error), c.clash)
            << config.Links[1].Error.Text();
        if (c.clash) {
            // Only the text's ends are compared, since the middle shows both endpoints as
            // localEndpoint formats them.
            EXPECT_TRUE(config.Links[1].Error.Text().starts_with("JPS connector local address '"));
            EXPECT_TRUE(config.Links[1].Error.Text().ends_with("' of link 'A'"));
        }
    }
}

TEST_P(VerifyTest, DefaultsAndLinkErrors) {
    const VerifyCase& c = GetParam();
    AppConfiguration config;
    // Decode returns a false-testing error on success; a decode failure stops the case before
    // verification runs.
    ASSERT_FALSE(::core::util::Decode(c.json, config));
    VerifyConfiguration(config);
    ASSERT_EQ(config.Links.size(), c.errors.size());
    for (std::size_t i = 0; i < c.errors.size(); ++i) {
        EXPECT_EQ(config.Links[i].Error.Text(), c.errors[i]) << "link " << i;
        // Every link, faulty or not, must come out with a name.
        EXPECT_FALSE(config.Links[i].Name.empty());
    }
    c.check(config);
}

// Test names are taken from the case names, so those must be valid gtest identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, VerifyTest, ::testing::ValuesIn(verifyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Reading ----

// The command line is taken once per process, so every test here reads the
// configuration named "bridge" with the environment "stage" from one folder
// made for the process.
const fs::path& folder() {
    // The lambda runs once per process: mkdtemp replaces the X's of the pattern in place with a
    // unique folder name, and the options name "bridge" in it, environment "stage" and instance 3.
    static const fs::path dir = [] {
        std::string pattern = (fs::path(::testing::TempDir()) / "config_test_XXXXXX").string();
        // Every reading test needs the folder, so failing to create it ends the process.
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        // Kept static so the pointer passed in `args` stays valid for the rest of the process.
        static const std::string name = (fs::path(pattern) / "bridge").string();
        const char* args[] = {"durovoviriv", "-c", name.c_str(), "-e", "stage", "-i", "3"};
        ::core::config::SetCommandLine(7, args);
        return fs::path(pattern);
    }();
    // Registered after `dir` is made, so it runs before `dir` is destroyed.
    [[maybe_unused]] static const int cleanup = std::atexit([] { fs::remove_all(folder()); });
    // The atexit handler calls folder() again, which only returns the already built path.
    return dir;
}

// Each reading test gets an emptied folder and no CONFIG_KEY, so files or a key left by another
// test or the outer environment cannot change its read.
class NewAppConfigurationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Called first so the command line is set before the test's first NewAppConfiguration
        // call.
        folder();
        if (const char* key = std::getenv("CONFIG_KEY")) savedKey_ = key;
        unsetenv("CONFIG_KEY");
    }
    void TearDown() override {
        // Removes the folder's contents but not the folder, which later tests reuse through the
        // same options.
        for (const auto& entry : fs::directory_iterator(folder())) fs::remove_all(entry.path());
        if (savedKey_) setenv("CONFIG_KEY", savedKey_->c_str(), 1);
    }

    static std::string path(const std::string& name) { return (folder() / name).string(); }

    static void write(const std::string& name, const std::string& text) {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the test reads it; binary mode writes the text byte for byte.
        std::ofstream(path(name), std::ios::binary) << text;
    }

  private:
    std::optional<std::string> savedKey_;
};

// Without the base file the read fails as a whole and no record is returned.
TEST_F(NewAppConfigurationTest, MissingBaseFileIsTheError) {
    auto [config, err] = NewAppConfiguration();
    EXPECT_EQ(config, nullptr);
    EXPECT_EQ(err.Text(), "open " + path("bridge.json") + ": No such file or directory");
}

TEST_F(NewAppConfigurationTest, DecodeErrorIsTheError) {
    // 70000 is above the uint16 limit of 65535, so decoding fails and the whole read returns no
    // record, rather than only the link being marked.
    write("bridge.json", withLinks({link({R"({"type":"jps-roip","remote_port":70000})", Kylto})}));
    auto [config, err] = NewAppConfiguration();
    EXPECT_EQ(config, nullptr);
    EXPECT_EQ(err.Text(), path("bridge.json") +
                              ": cannot unmarshal number 70000 into field "
                              "links[0].connectors[0].remote_port of type uint16");
}

TEST_F(NewAppConfigurationTest, EmptyObjectGivesAVerifiedRecordWithTheStartupOptions) {
    write("bridge.json", "{}");
    auto [config, err] = NewAppConfiguration();
    ASSERT_FALSE(err) << err.Text();
    // FileName is the -c value as given, without ".json"; Environment and InstanceId come from -e
    // and -i.
    EXPECT_EQ(config->FileName, path("bridge"));
    EXPECT_EQ(config->Environment, "stage");
    EXPECT_EQ(config->InstanceId, 3);
    // No "bridge.stage.key" file and no CONFIG_KEY, so no private key is set.
    EXPECT_FALSE(config->PrivateKey.has_value());
    EXPECT_TRUE(config->Links.empty());
    EXPECT_EQ(config->RestServer.ListenAddress, ":8810");
    EXPECT_EQ(config->Log.MaxSizeMB, 100);
}

// Keys match regardless of letter case, unlike connector type and priority values, which are
// compared exactly.
TEST_F(NewAppConfigurationTest, KeysInOtherLetterCaseAreRead) {
    write("bridge.json", R"({"LINKS":[{"Connectors":[{"TYPE":"jps-roip","Remote_IP":"1.2.3.4"},)" +
                             Kylto + R"(]}],"Disable_Restart_On_Crash":true})");
    auto [config, err] = NewAppConfiguration();
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(config->Links.size(), 1u);
    EXPECT_FALSE(config->Links[0].Error) << config->Links[0].Error.Text();
    EXPECT_EQ(config->Links[0].Connectors[0].Jps.RemoteIp, "1.2.3.4");
    EXPECT_TRUE(config->DisableRestartOnCrash);
}

// The stage overlay tries to change links, log and REST settings, yet only the restart switch
// takes; of its two spellings of that key, the result is true.
TEST_F(NewAppConfigurationTest, OverlaysChangeOnlyTheRestartSwitch) {
    write("bridge.json", withLinks({link({Jps, Kylto}, R"("name":"A")")}));
    write("bridge.stage.json",
          R"({"links":[],"log":{"max_size_mb":1},"rest_server":{"listen_address":":1"},)"
          R"("Disable_Restart_On_Crash":false,"disable_restart_on_crash":true})");
    {
        auto [config, err] = NewAppConfiguration();
        ASSERT_FALSE(err) << err.Text();
        EXPECT_TRUE(config->DisableRestartOnCrash);
        ASSERT_EQ(config->Links.size(), 1u);
        EXPECT_EQ(config->Log.MaxSizeMB, 100);
        EXPECT_EQ(config->RestServer.ListenAddress, ":8810");
    }
    // A string, a null or unparsable text in the runtime file leaves the overlay's true in place
    // and does not fail the read.
    for (const char* runtime : {R"({"disable_restart_on_crash":"false"})",
                                R"({"disable_restart_on_crash":null})", "{oops"}) {
        write("bridge.stage.runtime.json", runtime);
        auto [config, err] = NewAppConfiguration();
        ASSERT_FALSE(err) << err.Text();
        EXPECT_TRUE(config->DisableRestartOnCrash) << runtime;
    }
    // A real boolean in the runtime file overrides the overlay.
    write("bridge.stage.runtime.json", R"({"disable_restart_on_crash":false})");
    auto [config, err] = NewAppConfiguration();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_FALSE(config->DisableRestartOnCrash);
}

// A restart reads every file again but keeps the options of the first read.
TEST_F(NewAppConfigurationTest, EachReadIsFreshWithTheFirstOptions) {
    write("bridge.json", withLinks({link({Jps, Kylto})}));
    // With this key file present in the folder, the first read gets a private key.
    write("bridge.stage.key", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n");
    auto [first, firstErr] = NewAppConfiguration();
    ASSERT_FALSE(firstErr) << firstErr.Text();
    EXPECT_TRUE(first->PrivateKey.has_value());
    EXPECT_EQ(first->Links[0].Name, "Link #0");

    // These options are set after the first read and are not used: configFile already holds the
    // first ones.
    const char* other[] = {"durovoviriv", "-c", "elsewhere", "-e", "prod"};
    ::core::config::SetCommandLine(5, other);
    // The key removed and the base file rewritten both show in the second read, so only the
    // start-up options carry over between reads.
    fs::remove(path("bridge.stage.key"));
    write("bridge.json", withLinks({link({Jps, Kylto}, R"("name":"Renamed")"), link({Jps})}));
    auto [second, secondErr] = NewAppConfiguration();
    ASSERT_FALSE(secondErr) << secondErr.Text();
    EXPECT_EQ(second->FileName, path("bridge"));
    EXPECT_EQ(second->Environment, "stage");
    EXPECT_FALSE(second->PrivateKey.has_value());
    ASSERT_EQ(second->Links.size(), 2u);
    EXPECT_EQ(second->Links[0].Name, "Renamed");
    EXPECT_EQ(second->Links[1].Error.Text(), "Not enough connectors");
    // The second read built a new record; the first still holds its single link.
    EXPECT_EQ(first->Links.size(), 1u);
}

}  // namespace
}  // namespace bridge::core
