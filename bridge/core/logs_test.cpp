#include "bridge/core/logs.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/core/config.h"
#include "bridge/core/logs_failure.h"
#include "bridge/core/logs_testing.h"
#include "core/sync/thread.h"

namespace bridge::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::core::util::Error;
using testing::TempFolder;
using testing::TimeZoneGuard;

TEST(LogLineTest, TimeStampIsLocalTimeWithZoneAbbreviation) {
    using std::chrono::sys_days, std::chrono::year;
    struct Case {
        const char* tz;
        std::chrono::system_clock::time_point t;
        std::string stamp;
    };
    const Case cases[] = {
        {"XYZ-2", sys_days{year{2006} / 1 / 2} + 13h + 4min + 5s + 999ms, "02 Jan 06 15:04:05 XYZ"},
        {"ABC+5", sys_days{year{2021} / 12 / 1} + 3h, "30 Nov 21 22:00:00 ABC"},
        {"UTC0", sys_days{year{2030} / 7 / 9} + 23h + 59min + 59s, "09 Jul 30 23:59:59 UTC"},
    };
    for (const Case& c : cases) {
        TimeZoneGuard zone(c.tz);
        EXPECT_EQ(logTimeStamp(c.t), c.stamp) << c.tz;
    }
}

TEST(LogLineTest, EveryLineFeedIsWrittenAsCarriageReturnAndLineFeed) {
    struct Case {
        std::string message, line;
    };
    const Case cases[] = {
        {"hello\n", "S [Bridge] hello\r\n"},
        {"first\nsecond\n", "S [Bridge] first\r\nsecond\r\n"},
        {"\n\n", "S [Bridge] \r\n\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(formatLogLine("S", "Bridge", c.message), c.line);
}

TEST(LogLineTest, TextForms) {
    const Error err = Error::Wrap("outer", Error("inner"));
    // Operands joined by blanks.
    EXPECT_EQ(logtext::line("Receiving from", "10.0.0.2:1221"), "Receiving from 10.0.0.2:1221\n");
    EXPECT_EQ(logtext::line("a", 1, 2.5, true, std::string("s"), std::string_view("v"), err),
              "a 1 2.5 true s v outer: inner\n");
    EXPECT_EQ(logtext::line(), "\n");
    // Operands run together; a blank only between two neighbours that are not text.
    EXPECT_EQ(logtext::run("Configuration read failed. Exiting... ", err),
              "Configuration read failed. Exiting... outer: inner");
    EXPECT_EQ(logtext::run(1, 2, "x", 3, err, 4, std::string("y")), "1 2x3 outer: inner 4y");
    EXPECT_EQ(logtext::run(), "");
}

// A text from outside stays on the line of its event: control characters escaped, the rest of
// its bytes as they came, in every form of message.
TEST(LogLineTest, TextFromOutsideIsEscaped) {
    struct Case {
        std::string text, shown;
    };
    const Case cases[] = {
        {"plain text, 'quoted' \\ and UTF-8 \xc3\xa9",
         "plain text, 'quoted' \\ and UTF-8 \xc3\xa9"},
        {"x\n13 Dec 26 06:00:00 UTC [Bridge] Exited by user\r\nFORGED",
         "x\\n13 Dec 26 06:00:00 UTC [Bridge] Exited by user\\r\\nFORGED"},
        {"tab\tesc\x1b[31mred", "tab\\tesc\\x1b[31mred"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"del\x7f \x01\x1f", "del\\x7f \\x01\\x1f"},
        {"", ""},
        // Valid characters of every length, the first and last of their ranges included:
        // U+00A0, U+07FF; U+0800, the euro sign, U+D7FF, U+E000, U+FFFF; U+10000, U+10FFFF.
        {"\xc2\xa0\xdf\xbf", "\xc2\xa0\xdf\xbf"},
        {"\xe0\xa0\x80\xe2\x82\xac\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf",
         "\xe0\xa0\x80\xe2\x82\xac\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf"},
        {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
        // C1 controls, raw and validly encoded (NEL, CSI, U+0080).
        {"a\x85-\x9b", "a\\x85-\\x9b"},
        {"a\xc2\x85-\xc2\x9b[2J\xc2\x80", "a\\xc2\\x85-\\xc2\\x9b[2J\\xc2\\x80"},
        // Overlong forms of '/' and of U+0000.
        {"\xc0\xaf\xc1\xbf", "\\xc0\\xaf\\xc1\\xbf"},
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        {"\xf0\x80\x80\xaf", "\\xf0\\x80\\x80\\xaf"},
        {"\xc0\x80", "\\xc0\\x80"},
        // Surrogates, alone and as a pair.
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"\xed\xa0\xbd\xed\xb8\x80", "\\xed\\xa0\\xbd\\xed\\xb8\\x80"},
        // Beyond U+10FFFF, and leads that start no character.
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"\xf5\x80\x80\x80\xfe\xff", "\\xf5\\x80\\x80\\x80\\xfe\\xff"},
        // Sequences cut short: by the end, by ASCII, by another character; stray continuations.
        {"ok\xe2\x82", "ok\\xe2\\x82"},
        {"\xf0\x9f\x98x", "\\xf0\\x9f\\x98x"},
        {"\xe2\x82\xc3\xa9", "\\xe2\\x82\xc3\xa9"},
        {"\x80\xbf!", "\\x80\\xbf!"},
        // Format and separator characters that reorder, hide or split text in a viewer, each
        // byte escaped like a control: a right-to-left override and its pop, an isolate, a
        // zero-width space and joiner, the line and paragraph separators, a byte order mark.
        {"a\xe2\x80\xae" "b\xe2\x80\xac", "a\\xe2\\x80\\xaeb\\xe2\\x80\\xac"},
        {"\xe2\x81\xa6x\xe2\x81\xa9", "\\xe2\\x81\\xa6x\\xe2\\x81\\xa9"},
        {"\xe2\x80\x8b\xe2\x80\x8d", "\\xe2\\x80\\x8b\\xe2\\x80\\x8d"},
        {"1\xe2\x80\xa8" "2\xe2\x80\xa9" "3", "1\\xe2\\x80\\xa82\\xe2\\x80\\xa93"},
        {"\xef\xbb\xbf\xd8\x9c", "\\xef\\xbb\\xbf\\xd8\\x9c"},
        // Their neighbours are text: U+200A (hair space), U+2030 (per mille).
        {"\xe2\x80\x8a\xe2\x80\xb0", "\xe2\x80\x8a\xe2\x80\xb0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(logtext::line("Server error:", outside(c.text)),
                  "Server error: " + c.shown + "\n");
        EXPECT_EQ(logtext::run("Failed: ", outside(c.text)), "Failed: " + c.shown);
        EXPECT_EQ(fmt::format("User '{}' authorized", outside(c.text)),
                  "User '" + c.shown + "' authorized");
    }
    // The program's own line feeds keep their form.
    EXPECT_EQ(
        formatLogLine("S", "Bridge", logtext::line("Critical error!\ntrace", outside("a\nb"))),
        "S [Bridge] Critical error!\r\ntrace a\\nb\r\n");
}

// A long text from outside is cut at the bound, escapes counted, never within a UTF-8
// character, and says how long it was.
TEST(LogLineTest, TextFromOutsideIsBounded) {
    const std::size_t n = OutsideTextLimit;
    struct Case {
        const char* what;
        std::string text, shown;
    };
    const Case cases[] = {
        {"at the bound", std::string(n, 'a'), std::string(n, 'a')},
        {"one byte more", std::string(n + 1, 'a'),
         std::string(n, 'a') + fmt::format(" ... ({} bytes in all)", n + 1)},
        {"a megabyte", std::string(1 << 20, 'a'),
         std::string(n, 'a') + fmt::format(" ... ({} bytes in all)", 1 << 20)},
        {"escapes count as written", std::string(n, '\n'),
         [&] {
             std::string shown;
             for (std::size_t i = 0; i < n / 2; ++i) shown += "\\n";
             return shown + fmt::format(" ... ({} bytes in all)", n);
         }()},
        {"a character across the bound", std::string(n - 1, 'a') + "\xc3\xa9" + "b",
         std::string(n - 1, 'a') + fmt::format(" ... ({} bytes in all)", n + 2)},
        {"a character at the bound", std::string(n - 2, 'a') + "\xc3\xa9" + "b",
         std::string(n - 2, 'a') + "\xc3\xa9" + fmt::format(" ... ({} bytes in all)", n + 1)},
        {"an escape across the bound", std::string(n - 2, 'a') + "\x85",
         std::string(n - 2, 'a') + fmt::format(" ... ({} bytes in all)", n - 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string shown;
        appendOutside(shown, c.text);
        EXPECT_EQ(shown, c.shown);
    }
}

// Whether `s` is valid UTF-8 without C0 controls, DEL or C1 controls (what a journal shows as
// text), told by a decoder of its own rather than by the sanitiser's.
bool isPlainUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto lead = static_cast<unsigned char>(s[i]);
        const int length = lead < 0x80       ? 1
                           : lead >> 5 == 6  ? 2
                           : lead >> 4 == 14 ? 3
                           : lead >> 3 == 30 ? 4
                                             : 0;
        if (length == 0 || i + length > s.size()) return false;
        std::uint32_t cp = length == 1 ? lead : lead & (0x7F >> length);
        for (int k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(s[i + k]);
            if (next >> 6 != 2) return false;
            cp = cp << 6 | (next & 0x3F);
        }
        static constexpr std::uint32_t Least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < Least[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
        i += length;
    }
    return true;
}

// Whatever bytes come, the sanitiser gives plain UTF-8 within its bound, keeps what it kept when
// given its own output again, and shows every printable ASCII byte.
TEST(LogLineTest, AnyBytesFromOutsideBecomePlainUtf8) {
    std::mt19937 random(20240601);
    std::uniform_int_distribution<int> length(0, 64);
    // Bytes weighted to the interesting ones: leads, continuations, controls.
    static constexpr char Alphabet[] =
        "\x00\x1b\x7f\x80\x85\x9f\xa0\xbf\xc0\xc2\xdf\xe0\xed\xef\xf0\xf4\xf5\xff\n\r\tab";
    const std::string alphabet(Alphabet, sizeof Alphabet - 1);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> anyByte(0, 255);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        for (int i = length(random); i > 0; --i) {
            text.push_back(round % 2 ? alphabet[pick(random)] : static_cast<char>(anyByte(random)));
        }
        const std::string shown = outsideText(text, 48);
        ASSERT_TRUE(isPlainUtf8(shown)) << ::testing::PrintToString(text);
        const std::size_t cut = shown.find(" ... (");
        ASSERT_LE(cut == std::string::npos ? shown.size() : cut, 48u);
        if (cut == std::string::npos) {
            ASSERT_EQ(outsideText(shown), shown) << ::testing::PrintToString(text);
        }
    }
    std::string ascii;
    for (char c = 0x20; c < 0x7F; ++c) ascii.push_back(c);
    EXPECT_EQ(outsideText(ascii), ascii);
}

// Of a burst, the first lines are written and the rest counted; the count is reported before the
// next interval's first line, or by a flush once the interval is over.
TEST(LineLimiterTest, WritesTheBurstAndReportsTheRest) {
    using Decision = LineLimiter::Decision;
    const LineLimiter::TimePoint t0{std::chrono::hours(1)};
    const auto interval = LineLimiter::Interval;
    LineLimiter limiter;
    std::vector<bool> written;
    for (std::size_t i = 0; i < LineLimiter::Burst + 5; ++i) {
        const Decision d = limiter.offer(t0 + std::chrono::milliseconds(i));
        EXPECT_EQ(d.suppressed, 0u);
        written.push_back(d.write);
    }
    EXPECT_EQ(std::count(written.begin(), written.end(), true), LineLimiter::Burst);
    EXPECT_TRUE(std::all_of(written.begin(), written.begin() + LineLimiter::Burst,
                            [](bool w) { return w; }));
    // Nothing to report while the interval lasts.
    EXPECT_EQ(limiter.flushed(t0 + interval - 1ms), 0u);
    const Decision late = limiter.offer(t0 + interval - 1ms);
    EXPECT_FALSE(late.write);
    // The next interval's first line comes with the count.
    const Decision next = limiter.offer(t0 + interval);
    EXPECT_TRUE(next.write);
    EXPECT_EQ(next.suppressed, 6u);
    EXPECT_EQ(limiter.flushed(t0 + 10 * interval), 0u);  // reported already

    // A burst that stops is reported by a flush after the interval, once.
    const LineLimiter::TimePoint t1 = t0 + 100 * interval;
    for (std::size_t i = 0; i < LineLimiter::Burst + 3; ++i) limiter.offer(t1);
    EXPECT_EQ(limiter.flushed(t1 + interval / 2), 0u);
    EXPECT_EQ(limiter.flushed(t1 + interval), 3u);
    EXPECT_EQ(limiter.flushed(t1 + 2 * interval), 0u);
    // A new burst after it has the whole burst again.
    for (std::size_t i = 0; i < LineLimiter::Burst; ++i) {
        EXPECT_TRUE(limiter.offer(t1 + interval + 1ms).write);
    }
    EXPECT_FALSE(limiter.offer(t1 + interval + 1ms).write);
}

// A limiter's burst is its own; what it counted is drained at once, interval over or not, and
// only once.
TEST(LineLimiterTest, ABurstOfItsOwnAndADrain) {
    const LineLimiter::TimePoint t0{std::chrono::hours(1)};
    LineLimiter limiter(3);
    int written = 0;
    for (int i = 0; i < 10; ++i) written += limiter.offer(t0).write;
    EXPECT_EQ(written, 3);
    EXPECT_EQ(limiter.summary(7), "Suppressed 7 lines (more than 3 in 30 s)");
    EXPECT_EQ(limiter.drained(), 7u);
    EXPECT_EQ(limiter.drained(), 0u);
    // The interval goes on after a drain: its burst stays used up.
    EXPECT_FALSE(limiter.offer(t0 + 1s).write);
    EXPECT_EQ(limiter.flushed(t0 + LineLimiter::Interval), 1u);
}

// A connector's log on a manual clock, writing to a captured log file.
class ConnectorLogTest : public ::testing::Test {
  protected:
    // Lines whose message starts with "Suppressed ".
    std::vector<std::string> counts() const {
        std::vector<std::string> out;
        for (const std::string& m : capture_.messages()) {
            if (m.starts_with("Suppressed ")) out.push_back(m);
        }
        return out;
    }

    testing::LogCapture capture_;
    ::core::sync::ManualClock clock_;
};

// Traffic of one message a second (both ways at once, with the logon lines of a reconnection
// every 2 s), for ten minutes: every line is written.
TEST_F(ConnectorLogTest, NormalTrafficIsNeverSuppressed) {
    struct Traffic {
        std::string what;
        std::vector<std::pair<std::chrono::milliseconds, const char*>> second;  // each second
        std::vector<std::pair<std::chrono::milliseconds, const char*>> other;   // every 2 s
    };
    const Traffic traffic[] = {
        {"a JPS unit talking and listening",
         {{0ms, "Incoming message started"},
          {0ms, "Outgoing message started"},
          {100ms, "Dequeueing the buffered packets"},
          {100ms, "Dequeueing the buffered packets"},
          {900ms, "Incoming message is over"},
          {900ms, "Outgoing message is over"}},
         {}},
        {"a Channel API server streaming both ways, interrupted, logging on again",
         {{0ms, "Incoming message started"},
          {500ms, "Interrupting incoming message"},
          {500ms, "Outgoing message started"},
          {600ms, "Incoming message is over"},
          {900ms, "Outgoing message is over"}},
         {{0ms, "User 'bridge' authorized"}, {10ms, "Channel 'dispatch' is online"}}},
    };
    constexpr int Seconds = 600;
    for (const Traffic& t : traffic) {
        SCOPED_TRACE(t.what);
        capture_.logTo(t.what + ".log");
        std::map<std::string, int> expected;
        {
            const ConnectorLog log("Link #0", clock_);
            for (int s = 0; s < Seconds; ++s) {
                std::vector<std::pair<std::chrono::milliseconds, const char*>> lines = t.second;
                if (s % 2 == 0) lines.insert(lines.end(), t.other.begin(), t.other.end());
                std::stable_sort(lines.begin(), lines.end(),
                                 [](const auto& a, const auto& b) { return a.first < b.first; });
                std::chrono::milliseconds at{0};
                for (const auto& [offset, text] : lines) {
                    clock_.Advance(offset - at);
                    at = offset;
                    EXPECT_TRUE(log.event(text)) << s << " s: " << text;
                    ++expected[text];
                }
                clock_.Advance(1s - at);
            }
        }
        std::map<std::string, int> logged;
        for (const std::string& m : capture_.messages()) ++logged[m];
        EXPECT_EQ(logged, expected);
    }
}

// A flood of stream starts and stops: the first of the burst written, then one count once the
// interval is over; error lines keep a budget of their own meanwhile.
TEST_F(ConnectorLogTest, AFloodIsCutToTheBurstAndCounted) {
    constexpr int Pairs = 10000;
    const ConnectorLog log("Link #0 Kylto", clock_);
    int written = 0;
    for (int i = 0; i < Pairs; ++i) {
        written += log.event("Incoming message started");
        written += log.event("Incoming message is over");
        clock_.Advance(1ms);
    }
    EXPECT_EQ(written, static_cast<int>(ConnectorLog::EventBurst));
    EXPECT_TRUE(log.error("Server error:", outside("maintenance")));
    log.flush();  // 10 s into the interval: nothing to report yet
    EXPECT_TRUE(counts().empty());

    clock_.Advance(20s);  // the interval is over
    log.line("Disconnected");
    const std::vector<std::string> messages = capture_.messages();
    ASSERT_EQ(messages.size(), ConnectorLog::EventBurst + 3);
    EXPECT_EQ(messages[ConnectorLog::EventBurst], "Server error: maintenance");
    EXPECT_EQ(messages[ConnectorLog::EventBurst + 1],
              fmt::format("Suppressed {} lines (more than 300 in 30 s)",
                          2 * Pairs - ConnectorLog::EventBurst));
    EXPECT_EQ(messages.back(), "Disconnected");
    // A new interval has the whole burst again.
    EXPECT_TRUE(log.event("Incoming message started"));
}

// Counts still pending when the connector stops, 1 s after its floods, are reported then: by
// flushAll (the connector's Stop) or by the destruction of the log; once.
TEST_F(ConnectorLogTest, CountsAreReportedWhenTheConnectorStops) {
    for (const bool explicitFlush : {true, false}) {
        SCOPED_TRACE(explicitFlush ? "flushAll" : "destruction");
        capture_.logTo(explicitFlush ? "flush.log" : "destruction.log");
        {
            const ConnectorLog log("Link #0 JPS", clock_);
            for (int i = 0; i < 25; ++i) log.error("Packet flow is timed out");
            for (int i = 0; i < 305; ++i) log.event("Outgoing message started");
            clock_.Advance(1s);
            if (explicitFlush) {
                log.flushAll();
                log.line("Stopped successfully");
            }
        }
        std::vector<std::string> expected = {"Suppressed 5 lines (more than 20 in 30 s)",
                                             "Suppressed 5 lines (more than 300 in 30 s)"};
        if (explicitFlush) expected.push_back("Stopped successfully");
        const std::vector<std::string> messages = capture_.messages();
        ASSERT_GE(messages.size(), expected.size());
        EXPECT_EQ(std::vector<std::string>(messages.end() - expected.size(), messages.end()),
                  expected);
        EXPECT_EQ(counts().size(), 2u);
    }
}

TEST(DefaultLogLocationTest, ChoosesTheFolderBySituation) {
    struct Case {
        const char* what;
        bool service;
        std::map<std::string, std::string> env;
        bool listable;
        bool creatable;
        std::string path;
        std::vector<std::string> created;
    };
    const Case cases[] = {
        {"console", false, {{"LocalAppData", "/data"}}, true, true, "./durovoviriv.log", {}},
        {"service, folder there",
         true,
         {{"LocalAppData", "/data"}},
         true,
         true,
         "/data/durovoviriv/durovoviriv.log",
         {}},
        {"service, folder made",
         true,
         {{"LocalAppData", "/data"}},
         false,
         true,
         "/data/durovoviriv/durovoviriv.log",
         {"/data/durovoviriv"}},
        {"service, folder unusable",
         true,
         {{"LocalAppData", "/data"}},
         false,
         false,
         "./durovoviriv.log",
         {"/data/durovoviriv"}},
        {"service, home only",
         true,
         {{"HOME", "/home/u"}},
         true,
         true,
         "/home/u/.local/state/durovoviriv/durovoviriv.log",
         {}},
        {"service, no folder at all", true, {}, true, true, "./durovoviriv.log", {}},
        {"service, systemd's log folder",
         true,
         {{"LOGS_DIRECTORY", "/var/log/durovoviriv"}, {"LocalAppData", "/data"}},
         true,
         true,
         "/var/log/durovoviriv/durovoviriv.log",
         {}},
        {"service, systemd's log folder unusable",
         true,
         {{"LOGS_DIRECTORY", "/var/log/durovoviriv"}, {"LocalAppData", "/data"}},
         false,
         true,
         "/data/durovoviriv/durovoviriv.log",
         {"/data/durovoviriv"}},
        {"console, systemd's log folder",
         false,
         {{"LOGS_DIRECTORY", "/var/log/durovoviriv"}},
         true,
         true,
         "./durovoviriv.log",
         {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> created;
        const platform::FolderOps folders{
            .canList = [&](const std::string&) { return c.listable; },
            .createAll =
                [&](const std::string& path) {
                    created.push_back(path);
                    return c.creatable ? Error() : Error("denied");
                },
        };
        auto env = [&](const char* name) {
            auto it = c.env.find(name);
            return it != c.env.end() ? it->second : std::string();
        };
        EXPECT_EQ(chooseDefaultLogFilePath(c.service, env, folders), c.path) << c.what;
        EXPECT_EQ(created, c.created) << c.what;
    }
}

TEST(DefaultLogLocationTest, ServiceFolderIsMadeOnTheRealFileSystem) {
    TempFolder dir;
    const std::string appData = dir / "appdata";
    auto env = [&](const char* name) {
        return std::string(name) == "LocalAppData" ? appData : std::string();
    };
    EXPECT_EQ(chooseDefaultLogFilePath(true, env, platform::RealFolderOps()),
              appData + "/durovoviriv/durovoviriv.log");
    EXPECT_TRUE(fs::is_directory(appData + "/durovoviriv"));
}

class SharedLogTest : public ::testing::Test {
  protected:
    // Back to the start-up destination, so later tests log as a fresh process would.
    void TearDown() override { LoggerUpdate(nullptr); }

    AppConfiguration configFor(const std::string& logFile, int maxSizeMB = 100,
                               int maxBackups = 5) {
        AppConfiguration config;
        config.Log.LogFile = logFile;
        config.Log.MaxSizeMB = maxSizeMB;
        config.Log.MaxBackups = maxBackups;
        return config;
    }

    TempFolder dir_;
};

TEST_F(SharedLogTest, ChoosesTheDestination) {
    const std::string cwd = fs::current_path().string();
    struct Case {
        const char* what;
        std::optional<std::string> logFile;  // none: no configuration
        bool disabled;
        std::string defaultPath;
        std::string path;  // "console" or relative to dir_
        std::vector<std::string> files;
    };
    const Case cases[] = {
        {"no configuration", std::nullopt, false, "default.log", "default.log", {"default.log"}},
        {"file logging off", "app.log", true, "default.log", "console", {}},
        {"configured file", "app.log", false, "default.log", "app.log", {"app.log"}},
        {"configured folder missing",
         "missing/app.log",
         false,
         "default.log",
         "default.log",
         {"default.log"}},
        {"both folders missing", "missing/app.log", false, "missing/default.log", "console", {}},
        {"no configuration, default missing",
         std::nullopt,
         false,
         "missing/default.log",
         "console",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder dir;
        AppConfiguration config = configFor(c.logFile ? dir / *c.logFile : "");
        config.Log.DisableLoggingToFile = c.disabled;
        LogDestination chosen = getLogFile(c.logFile ? &config : nullptr, dir / c.defaultPath);
        EXPECT_EQ(chosen.path, c.path == "console" ? c.path : dir / c.path);
        EXPECT_EQ(chosen.file == nullptr, c.path == "console");
        if (chosen.file) {
            EXPECT_EQ(fs::absolute(chosen.file->FileName()), fs::path(chosen.path));
        }
        // The probe leaves the file behind, empty.
        EXPECT_EQ(testing::folderNames(dir.path()), c.files);
    }
}

TEST_F(SharedLogTest, ConfiguredFileGetsItsSizeLimitAndAnAbsoluteCleanPath) {
    const fs::path relative = fs::relative(dir_.path() / "app.log");
    AppConfiguration config = configFor("./" + relative.string(), 1);
    LogDestination chosen = getLogFile(&config, dir_ / "default.log");
    ASSERT_NE(chosen.file, nullptr);
    EXPECT_EQ(chosen.path, dir_ / "app.log");
    EXPECT_EQ(chosen.file->Write(std::string(Megabyte + 1, 'x')).second.Text(),
              "write length 1048577 exceeds maximum file size 1048576");
}

// The probe never waits: a FIFO that no one reads, like a folder, is a file that cannot be
// opened; a device is written as it is.
TEST_F(SharedLogTest, ConfiguredPathsThatAreNoRegularFile) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        const char* path;  // chosen, relative to the folder
    };
    const Case cases[] = {
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "default.log"},
        {"a FIFO without a reader",
         [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "default.log"},
        {"a link to a device", [](const fs::path& p) { fs::create_symlink("/dev/null", p); },
         "app.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder dir;
        c.make(dir.path() / "app.log");
        AppConfiguration config = configFor(dir / "app.log");
        LogDestination chosen = getLogFile(&config, dir / "default.log");
        EXPECT_EQ(chosen.path, dir / c.path);
        ASSERT_NE(chosen.file, nullptr);
        EXPECT_TRUE(chosen.file->Write("line\n").second.ok());
        EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(dir.path() / "app.log")));
    }
}

// Standard output that is a pipe no one reads: the line is dropped at once.
TEST_F(SharedLogTest, AFullStandardOutputDropsTheLineWithoutWaiting) {
    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC | O_NONBLOCK), 0);
    const std::string block(4096, 'x');
    while (::write(pipe[1], block.data(), block.size()) > 0) {
    }
    AppConfiguration off = configFor(dir_ / "app.log");
    off.Log.DisableLoggingToFile = true;
    LoggerUpdate(&off);
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(pipe[1], STDOUT_FILENO);
    auto [n, err] = LogWriter{"Bridge"}.Write("dropped\n");
    char buffer[4096];
    while (::read(pipe[0], buffer, sizeof buffer) > 0) {
    }
    auto [after, afterErr] = LogWriter{"Bridge"}.Write("written\n");
    ::dup2(saved, STDOUT_FILENO);
    for (int fd : {saved, pipe[0], pipe[1]}) ::close(fd);
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(err.ok());
    EXPECT_TRUE(afterErr.ok()) << afterErr.Text();
}

TEST_F(SharedLogTest, LoggersWriteCaptionedLinesToTheDestination) {
    AppConfiguration config = configFor(dir_ / "app.log");
    LoggerUpdate(&config);
    Logger log{"Link #0 JPS"};
    log.line("Receiving from", "10.0.0.2:1221");
    log.format("Connecting from {} to {}", "0.0.0.0:1222", "10.0.0.2:1221");
    NewLogger("REST").format("two\nlines");
    log.format("ends with its own line feed\n");
    log.line("operand", "with line feed\n");

    EXPECT_EQ(testing::maskStamps(testing::readFile(dir_ / "app.log")),
              "<stamp> [Link #0 JPS] Receiving from 10.0.0.2:1221\r\n"
              "<stamp> [Link #0 JPS] Connecting from 0.0.0.0:1222 to 10.0.0.2:1221\r\n"
              "<stamp> [REST] two\r\nlines\r\n"
              "<stamp> [Link #0 JPS] ends with its own line feed\r\n"
              "<stamp> [Link #0 JPS] operand with line feed\r\n\r\n");
}

TEST_F(SharedLogTest, UpdateReplacesTheDestinationAndCloseDropsLines) {
    const Logger log{"Bridge"};
    AppConfiguration a = configFor(dir_ / "a.log");
    AppConfiguration b = configFor(dir_ / "b.log");
    AppConfiguration off = configFor(dir_ / "c.log");
    off.Log.DisableLoggingToFile = true;

    LoggerUpdate(&a);
    EXPECT_EQ(logFilePath(), dir_ / "a.log");
    log.line("one");
    LoggerUpdate(&b);
    EXPECT_EQ(logFilePath(), dir_ / "b.log");
    log.line("two");
    LoggerUpdate(&off);
    EXPECT_EQ(logFilePath(), "console");
    LoggerUpdate(&a);
    LoggerClose();
    auto [n, err] = LogWriter{"Bridge"}.Write("three\n");
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(err.ok());

    EXPECT_THAT(testing::readFile(dir_ / "a.log"), ::testing::EndsWith("[Bridge] one\r\n"));
    EXPECT_THAT(testing::readFile(dir_ / "b.log"), ::testing::EndsWith("[Bridge] two\r\n"));
    EXPECT_FALSE(fs::exists(dir_ / "c.log"));
    EXPECT_EQ(testing::readFile(dir_ / "a.log").find("three"), std::string::npos);
}

// A new writer needs a thread for its clean-up. When none can start, the update goes on with
// the destination in use (and at start-up, with standard output): nothing is thrown, and no
// line is lost for want of a destination.
TEST_F(SharedLogTest, AnUpdateWithoutAThreadToSpareKeepsTheDestination) {
    const Logger log{"Bridge"};
    AppConfiguration a = configFor(dir_ / "a.log");
    AppConfiguration b = configFor(dir_ / "b.log");
    LoggerUpdate(&a);
    {
        ::core::sync::FailThreadStart noThread(1);
        LoggerUpdate(&b);
    }
    EXPECT_EQ(logFilePath(), dir_ / "a.log");
    // Said as the other refusals are, so the program can tell that "b.log" is not in use.
    EXPECT_THAT(LogFileRefusal().Text(),
                ::testing::StartsWith("cannot start the log clean-up thread: "));
    LoggerUpdate(&b);
    EXPECT_FALSE(LogFileRefusal()) << "a later update that can start it clears the refusal";
    LoggerUpdate(&a);
    log.line("after the update");
    EXPECT_THAT(testing::readFile(dir_ / "a.log"),
                ::testing::EndsWith("[Bridge] after the update\r\n"));

    LoggerClose();
    {
        ::core::sync::FailThreadStart noThread(1);
        LoggerUpdate(&b);
    }
    EXPECT_EQ(logFilePath(), dir_ / "a.log") << "a closed destination stays closed";
    auto [n, err] = LogWriter{"Bridge"}.Write("dropped\n");
    EXPECT_EQ(n, 0u);
}

// Lines written while the destination is replaced and closed go to one of the files whole, or
// are dropped after the close.
TEST_F(SharedLogTest, LoggingWhileTheDestinationChanges) {
    constexpr int Threads = 4;
    constexpr int Lines = 300;
    AppConfiguration a = configFor(dir_ / "a.log");
    AppConfiguration b = configFor(dir_ / "b.log");
    LoggerUpdate(&a);
    std::latch start(Threads + 1);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < Threads; ++t) {
            threads.emplace_back([&start, t] {
                const Logger log{fmt::format("T{}", t)};
                start.arrive_and_wait();
                for (int i = 0; i < Lines; ++i) log.line("line", i);
            });
        }
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < 50; ++i) LoggerUpdate(i % 2 == 0 ? &a : &b);
            LoggerClose();
        });
    }
    for (const char* name : {"a.log", "b.log"}) {
        std::map<int, int> last;  // thread -> last line number seen in this file
        std::istringstream in(testing::maskStamps(testing::readFile(dir_ / name)));
        for (std::string line; std::getline(in, line);) {
            int thread = -1, number = -1;
            ASSERT_EQ(std::sscanf(line.c_str(), "<stamp> [T%d] line %d", &thread, &number), 2)
                << name << ": " << line;
            ASSERT_EQ(line, fmt::format("<stamp> [T{}] line {}\r", thread, number)) << name;
            if (last.contains(thread)) {
                EXPECT_GT(number, last[thread]) << name;
            }
            last[thread] = number;
        }
    }
}

// Death tests run in a re-executed child ("threadsafe" style: forking a process whose
// rotating writer has a thread of its own can hang). The child makes a fixture of its own, so
// the parent hands it the log file's path through the environment.
class DeathLogTest : public SharedLogTest {
  protected:
    void SetUp() override {
        SharedLogTest::SetUp();
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        if (const char* inherited = std::getenv(kPathVariable)) {
            path_ = inherited;
            // The child dies without destructors: its own folder goes now.
            fs::remove(dir_.path());
        } else {
            path_ = dir_ / "app.log";
            ::setenv(kPathVariable, path_.c_str(), 1);
        }
        AppConfiguration config = configFor(path_);
        LoggerUpdate(&config);
    }
    void TearDown() override {
        ::unsetenv(kPathVariable);
        SharedLogTest::TearDown();
    }

    static constexpr const char* kPathVariable = "DUROVOVIRIV_TEST_DEATH_LOG";
    std::string path_;
};

TEST_F(DeathLogTest, FatalFormsLogAndExitWithStatusOne) {
    const Logger log{"Bridge"};
    EXPECT_EXIT(log.fatal("Configuration read failed. Exiting... ", Error("no file")),
                ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(log.fatalLine("Service failed:", Error("denied")), ::testing::ExitedWithCode(1),
                "");
    EXPECT_EQ(testing::maskStamps(testing::readFile(path_)),
              "<stamp> [Bridge] Configuration read failed. Exiting... no file\r\n"
              "<stamp> [Bridge] Service failed: denied\r\n");
}

TEST_F(DeathLogTest, CrashLogsThenRaisesACrashWithTheSameText) {
    EXPECT_DEATH(Logger{"Link JPS"}.crash("Failed to close connection: {}. Panic!", Error("EBADF")),
                 "panic: Failed to close connection: EBADF\\. Panic!");
    EXPECT_THAT(testing::readFile(path_),
                ::testing::EndsWith("[Link JPS] Failed to close connection: EBADF. Panic!\r\n"));
}

}  // namespace
}  // namespace bridge::core
