/*
 * Tests the command-line parser, the file naming, the bounded JSON reader, key decoding and the
 * whole Init path against real files. Parser cases run through ParseCommandLine directly, while
 * GetStartupConfig, which may end the process and parses only once, is tried in death tests that
 * run in a child process. File tests share FilesTest, which gives each test a fresh temporary
 * folder. InitTest adds a record with a base part, top-level fields and a sub-record, plus a guard
 * that clears CONFIG_KEY. Expected texts are spelled out in full, so any change to a message or to
 * the usage layout shows up here.
 */
#include "core/config/json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <stdexcept>

namespace core::config {
namespace {

namespace fs = std::filesystem;

// ---- Command line ----

const char* const Usage =
    "Usage of prog:\n"
    "  -c string\n"
    "    \tConfiguration file to use (without the .json extension) (default \"durovoviriv\")\n"
    "  -e string\n"
    "    \tTarget environment [dev/stage/prod] (default \"dev\")\n"
    "  -i int\n"
    "    \tInstance identifier (generally an integer 2-9)\n";

// One parser case: the arguments after the program's path, then either the options expected or the
// exit status and message line.
struct CommandLineCase {
    std::vector<std::string> args;  // after the program's path
    StartupOptions options;         // when status is -1
    int status = -1;                // the exit status of a command line that ends the process
    std::string message = "";       // the line before the usage
};

// Lets gtest print a failing case as the command line it stands for, under the default name.
void PrintTo(const CommandLineCase& c, std::ostream* os) {
    *os << "durovoviriv";
    for (const auto& a : c.args) *os << ' ' << a;
}

StartupOptions opts(std::string name, std::int32_t instance, std::string environment) {
    return StartupOptions{std::move(name), instance, std::move(environment)};
}

// A case that ends the process; an empty message means the text is the usage alone.
CommandLineCase exits(std::vector<std::string> args, int status, std::string message = "") {
    return CommandLineCase{std::move(args), {}, status, std::move(message)};
}

// Traces: "-i -7 -i +3" keeps the last value, 3; "-c x -- -e prod" consumes "--" and never reaches
// -e; "-e=" sets an empty environment; the minimum is written as -2147483647 - 1 because the
// literal 2147483648 does not fit in int32.
const CommandLineCase commandLineCases[] = {
    {{}, opts("durovoviriv", 0, "dev")},
    {{"-c", "my"}, opts("my", 0, "dev")},
    {{"-c=my.json"}, opts("my.json", 0, "dev")},
    {{"--c", "a=b"}, opts("a=b", 0, "dev")},
    {{"-c=a=b"}, opts("a=b", 0, "dev")},
    {{"--e", "prod"}, opts("durovoviriv", 0, "prod")},
    {{"-e="}, opts("durovoviriv", 0, "")},
    {{"--i=42"}, opts("durovoviriv", 42, "dev")},
    {{"-i", "-7", "-i", "+3"}, opts("durovoviriv", 3, "dev")},
    {{"-i", "2147483647"}, opts("durovoviriv", 2147483647, "dev")},
    {{"-i", "-2147483648"}, opts("durovoviriv", -2147483647 - 1, "dev")},
    {{"-c", "a", "-c", "b"}, opts("b", 0, "dev")},
    {{"-c", "-e"}, opts("-e", 0, "dev")},
    {{"-c", "x", "rest", "-e", "prod"}, opts("x", 0, "dev")},
    {{"-c", "x", "--", "-e", "prod"}, opts("x", 0, "dev")},
    {{"-", "-e", "prod"}, opts("durovoviriv", 0, "dev")},
    exits({"-c", "x", "-x"}, 2, "flag provided but not defined: -x"),
    exits({"--verbose=1"}, 2, "flag provided but not defined: -verbose"),
    exits({"-C", "x"}, 2, "flag provided but not defined: -C"),
    exits({"-c"}, 2, "flag needs an argument: -c"),
    exits({"-e", "x", "--i"}, 2, "flag needs an argument: -i"),
    exits({"-i", "abc"}, 2, "invalid value \"abc\" for flag -i: parse error"),
    exits({"-i="}, 2, "invalid value \"\" for flag -i: parse error"),
    exits({"-i", "1.5"}, 2, "invalid value \"1.5\" for flag -i: parse error"),
    exits({"-i", "0x10"}, 2, "invalid value \"0x10\" for flag -i: parse error"),
    exits({"-i", "a\"b\\\t"}, 2, "invalid value \"a\\\"b\\\\\\t\" for flag -i: parse error"),
    exits({"-i", "2147483648"}, 2, "invalid value \"2147483648\" for flag -i: value out of range"),
    exits({"-i", "-2147483649"}, 2,
          "invalid value \"-2147483649\" for flag -i: value out of range"),
    exits({"---c", "x"}, 2, "bad flag syntax: ---c"),
    exits({"-=x"}, 2, "bad flag syntax: -=x"),
    exits({"--=x"}, 2, "bad flag syntax: --=x"),
    exits({"-h"}, 0),
    exits({"--help"}, 0),
    exits({"-c", "x", "-help=1"}, 0),
    exits({"-x", "-h"}, 2, "flag provided but not defined: -x"),
};

class CommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineTest, OptionsOrExit) {
    const CommandLineCase& c = GetParam();
    // The program's path is always prepended, so case arguments start at index 1, as in a real
    // argv.
    std::vector<std::string> args{"prog"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto result = ParseCommandLine(args, "durovoviriv");
    if (c.status < 0) {
        ASSERT_TRUE(std::holds_alternative<StartupOptions>(result));
        const auto& got = std::get<StartupOptions>(result);
        EXPECT_EQ(got.FileName, c.options.FileName);
        EXPECT_EQ(got.InstanceId, c.options.InstanceId);
        EXPECT_EQ(got.Environment, c.options.Environment);
    } else {
        ASSERT_TRUE(std::holds_alternative<CommandLineExit>(result));
        const auto& got = std::get<CommandLineExit>(result);
        EXPECT_EQ(got.Status, c.status);
        // With a message, the text is the message, a newline, then the usage; otherwise it is the
        // usage alone, as for help.
        EXPECT_EQ(got.Text, c.message.empty() ? Usage : c.message + "\n" + Usage);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLineTest, ::testing::ValuesIn(commandLineCases));

// With an empty default name, -c shows no default while -e still shows "dev", and the program name
// is the full path as given.
TEST(CommandLine, UsageNamesTheProgramAndShowsNonZeroDefaults) {
    auto result = ParseCommandLine({"/opt/bin/bridge", "-h"}, "");
    const std::string want =
        "Usage of /opt/bin/bridge:\n"
        "  -c string\n"
        "    \tConfiguration file to use (without the .json extension)\n"
        "  -e string\n"
        "    \tTarget environment [dev/stage/prod] (default \"dev\")\n"
        "  -i int\n"
        "    \tInstance identifier (generally an integer 2-9)\n";
    EXPECT_EQ(std::get<CommandLineExit>(result).Text, want);
}

// GetStartupConfig ends the process or uses up the one parse per process, so
// each of these runs in a child process.
void startWith(std::vector<const char*> args) {
    // SetCommandLine copies the strings, so the temporary vector may go away after this call.
    SetCommandLine(int(args.size()), args.data());
}

// EXPECT_EXIT runs the block in a child process and checks both its exit code and what it wrote to
// standard error.
TEST(GetStartupConfigDeathTest, FaultyCommandLineExitsWithStatus2) {
    EXPECT_EXIT(
        {
            startWith({"prog", "-i", "x"});
            GetStartupConfig("durovoviriv");
        },
        ::testing::ExitedWithCode(2),
        ::testing::Eq(std::string("invalid value \"x\" for flag -i: parse error\n") + Usage));
}

TEST(GetStartupConfigDeathTest, HelpExitsWithStatus0) {
    EXPECT_EXIT(
        {
            startWith({"prog", "-help"});
            GetStartupConfig("durovoviriv");
        },
        ::testing::ExitedWithCode(0), ::testing::Eq(std::string(Usage)));
}

// Exit code 3 proves the second call threw std::logic_error; 1 would mean the first parse went
// wrong, and 4 that no exception came.
TEST(GetStartupConfigDeathTest, ParsesOnceThenRefuses) {
    EXPECT_EXIT(
        {
            startWith({"prog", "-e", "stage", "-i", "4", "-c", "cfg"});
            StartupOptions got = GetStartupConfig("durovoviriv");
            if (got.FileName != "cfg" || got.InstanceId != 4 || got.Environment != "stage") {
                std::exit(1);
            }
            try {
                GetStartupConfig("durovoviriv");
            } catch (const std::logic_error&) {
                std::exit(3);
            }
            std::exit(4);
        },
        ::testing::ExitedWithCode(3), "");
}

// ---- File names ----

TEST(FileNames, ByEnvironment) {
    struct Case {
        const char* name;
        const char* environment;
        const char* environmentFile;
        const char* runtimeFile;
        const char* keyFile;
    };
    // "prod" and "" drop the environment part while "Prod" keeps it, and slashes and dots in the
    // name pass through unchanged.
    const Case cases[] = {
        {"durovoviriv", "dev", "durovoviriv.dev.json", "durovoviriv.dev.runtime.json",
         "durovoviriv.dev.key"},
        {"durovoviriv", "stage", "durovoviriv.stage.json", "durovoviriv.stage.runtime.json",
         "durovoviriv.stage.key"},
        {"durovoviriv", "prod", "durovoviriv.json", "durovoviriv.runtime.json", "durovoviriv.key"},
        {"durovoviriv", "", "durovoviriv.json", "durovoviriv.runtime.json", "durovoviriv.key"},
        {"durovoviriv", "Prod", "durovoviriv.Prod.json", "durovoviriv.Prod.runtime.json",
         "durovoviriv.Prod.key"},
        {"my.json", "prod", "my.json.json", "my.json.runtime.json", "my.json.key"},
        {"conf/a", "x", "conf/a.x.json", "conf/a.x.runtime.json", "conf/a.x.key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + c.environment);
        EXPECT_EQ(getFileName(c.name, c.environment, false), c.environmentFile);
        EXPECT_EQ(getFileName(c.name, c.environment, true), c.runtimeFile);
        EXPECT_EQ(getKeyFileName(c.name, c.environment), c.keyFile);
    }
}

TEST(FileNames, Production) {
    EXPECT_TRUE(isProduction(""));
    EXPECT_TRUE(isProduction("prod"));
    EXPECT_FALSE(isProduction("Prod"));
    // Trailing spaces count: only exactly "prod", or empty, is production.
    EXPECT_FALSE(isProduction("prod "));
    EXPECT_FALSE(isProduction("dev"));
}

// ---- Files ----

// A fresh folder per test.
class FilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::path(::testing::TempDir()) / "json_test_XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, so afterwards the pattern holds the new folder's
        // path.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    // Removes everything the test made, FIFOs, symlinks and folders included.
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    void write(const std::string& name, const std::string& text) const {
        // Binary mode, so the bytes land exactly as given; the temporary stream closes at the end
        // of the statement, before any read.
        std::ofstream(path(name), std::ios::binary) << text;
    }

    fs::path dir_;
};

using ReadGenericJsonTest = FilesTest;

TEST_F(ReadGenericJsonTest, ObjectOrError) {
    struct Case {
        const char* text;
        const char* object;  // serialized, when no error
        const char* error;   // after the file name
    };
    // A duplicate key keeps its last value, a lone null reads as {}, arrays and strings are
    // refused as non-objects, and truncated or trailing input gives its error text after the path.
    const Case cases[] = {
        {R"({"a":1,"b":[true,null],"a":"x"})", R"({"a":"x","b":[true,null]})", ""},
        {" null ", "{}", ""},
        {"[1]", "", ": not a JSON object"},
        {"\"x\"", "", ": not a JSON object"},
        {"{", "", ": invalid JSON: incomplete JSON"},
        {"{} {}", "", ": invalid JSON: extra data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Every case overwrites the same file, so the cases run in turn against one path.
        write("f.json", c.text);
        auto [object, err] = readGenericJson(path("f.json"));
        if (*c.error == '\0') {
            ASSERT_FALSE(err) << err.Text();
            EXPECT_EQ(boost::json::serialize(object), c.object);
        } else {
            EXPECT_EQ(err.Text(), path("f.json") + c.error);
        }
    }
}

TEST_F(ReadGenericJsonTest, MissingFile) {
    auto [object, err] = readGenericJson(path("none.json"));
    // The read error keeps the system error code, so a missing file can be tested for with Is as
    // well as by its text.
    EXPECT_EQ(err.Text(), "open " + path("none.json") + ": No such file or directory");
    EXPECT_TRUE(err.Is(std::make_error_code(std::errc::no_such_file_or_directory)));
}

// A file that is not a regular file is refused at once, without waiting for a
// writer or reading without end, and so is one larger than the bound.
TEST_F(ReadGenericJsonTest, OnlyRegularFilesWithinTheBound) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        const char* error;  // after "read <path>: ", or "" for none
    };
    // A FIFO with no writer and a link to /dev/zero must both fail at once, with the same message
    // as a folder.
    const Case cases[] = {
        {"a FIFO without a writer",
         [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
         "not a regular file"},
        {"a file without end", [](const std::string& p) { fs::create_symlink("/dev/zero", p); },
         "not a regular file"},
        {"a folder", [](const std::string& p) { fs::create_directory(p); }, "not a regular file"},
        {"one byte past the bound",
         [](const std::string& p) {
             std::ofstream(p) << "{}";
             // resize_file sets the length to one byte past the bound without writing the data
             // through the stream.
             fs::resize_file(p, MaxFileBytes + 1);
         },
         "larger than 16777216 bytes"},
        {"at the bound",
         [](const std::string& p) {
             // Seven bytes of object plus MaxFileBytes - 7 spaces is exactly MaxFileBytes, which
             // is still read.
             std::ofstream(p) << "{\"a\":1}" << std::string(MaxFileBytes - 7, ' ');
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = path("f.json");
        // The previous case left a FIFO, symlink, folder or file at this path, so it is cleared
        // first.
        fs::remove_all(file);
        c.make(file);
        auto [object, err] = readGenericJson(file);
        if (*c.error == '\0') {
            EXPECT_FALSE(err) << err.Text();
            EXPECT_EQ(boost::json::serialize(object), R"({"a":1})");
        } else {
            EXPECT_EQ(err.Text(), "read " + file + ": " + c.error);
        }
    }
}

// ---- Key ----

std::array<std::uint8_t, 32> keyOf(std::vector<std::uint8_t> prefix) {
    // The key expected once the given prefix is zero-padded to 32 bytes, as setKey pads it.
    std::array<std::uint8_t, 32> key{};
    std::copy(prefix.begin(), prefix.end(), key.begin());
    return key;
}

// n bytes counting up from `from`: counting(0, 4) gives 0, 1, 2, 3.
std::vector<std::uint8_t> counting(std::uint8_t from, std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    std::iota(bytes.begin(), bytes.end(), from);
    return bytes;
}

const char* const Key32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";       // bytes 0..31
const char* const OtherKey32 = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=";  // 100..131

TEST(SetKey, DecodesBase64IntoThirtyTwoBytes) {
    struct Case {
        const char* text;
        std::vector<std::uint8_t> bytes;
    };
    // A shorter text gives a zero-padded key, the longer third text still yields only 32 bytes,
    // and line breaks are skipped, even inside the padding.
    const Case cases[] = {
        {Key32, counting(0, 32)},
        {"AAECAwQFBgcICQoLDA0ODw==", counting(0, 16)},
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJw==", counting(0, 32)},
        {"AAECAwQFBgcICQoLDA0ODxAR\r\nEhMUFRYXGBkaGxwdHh8=\r\n", counting(0, 32)},
        {"AAECAwQF!gcI", counting(0, 6)},  // a fault ends decoding
        {"AAECAw", counting(0, 3)},        // an unfinished group is dropped
        {"AAECAw==", counting(0, 4)},
        {"AAECAwQ=", counting(0, 5)},
        {"AAECAw=\n=", counting(0, 4)},    // line breaks inside the padding
        {"AAECAw=", counting(0, 3)},       // a padding cut short is a fault
        {"AAECAw==AAEC", counting(0, 4)},  // nothing after the padding counts
        {"AAEC=A==", counting(0, 3)},      // padding right after a whole group
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        JsonFileConfiguration config;
        config.setKey(c.text);
        // Even the empty text leaves a key present, all zeros.
        ASSERT_TRUE(config.PrivateKey.has_value());
        EXPECT_EQ(*config.PrivateKey, keyOf(c.bytes));
    }
}

TEST(SetKey, ReplacesAnEarlierKey) {
    JsonFileConfiguration config;
    config.setKey(Key32);
    config.setKey("AAECAw==");
    // Because of the fill before copying, bytes 4 to 31 of the first key do not survive.
    EXPECT_EQ(*config.PrivateKey, keyOf(counting(0, 4)));
}

// ---- Init ----

struct Sub {
    std::string Value;
};

// A record in the shape the loader is built for: the loader's record as its
// base, top-level scalars, and a sub-record that only the base file sets.
struct TestConfig : JsonFileConfiguration {
    bool Switch = false;
    std::int32_t Level = 0;
    std::string Name;
    // In the tests below, an overlay's "inner" value never reaches this sub-record.
    Sub Inner;
};

const util::FieldTable& FieldsOf(util::RecordTag<Sub>) {
    // Sub's one field is read from the key "value".
    static const util::FieldTable table{"Sub", {util::Key<&Sub::Value>("value")}};
    return table;
}

const util::FieldTable& FieldsOf(util::RecordTag<TestConfig>) {
    // BaseRecord brings in the base part's empty table; the four keys are lower-case, which
    // matters because matching is exact.
    static const util::FieldTable table{"TestConfig",
                                        {
                                            util::BaseRecord<TestConfig, JsonFileConfiguration>(),
                                            util::Key<&TestConfig::Switch>("switch"),
                                            util::Key<&TestConfig::Level>("level"),
                                            util::Key<&TestConfig::Name>("name"),
                                            util::Key<&TestConfig::Inner>("inner"),
                                        }};
    return table;
}

// Sets or clears an environment variable for the life of the guard.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied at once, since the pointer getenv returns may not stay valid
        // after setenv.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    // Restores the earlier value, or removes the variable if there was none.
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

class InitTest : public FilesTest {
  protected:
    // FileName points into the test's folder, so every derived name, such as app.json or
    // app.dev.json, is looked up there.
    TestConfig config(const std::string& environment) const {
        TestConfig c;
        c.FileName = path("app");
        c.Environment = environment;
        return c;
    }

    // As a member, it runs every InitTest without a CONFIG_KEY from the outside environment and
    // restores that variable afterwards.
    ScopedEnv noKeyVariable_{"CONFIG_KEY", nullptr};
};

TEST_F(InitTest, RuntimeOverlayWinsOverEnvironmentOverlay) {
    write("app.json", R"({"switch":false,"level":1,"name":"base","inner":{"value":"v"}})");
    // Level 5.7 lands as 5, and the overlay's "inner" leaves Inner.Value at "v"; the runtime file
    // then sets Switch back to false.
    write("app.dev.json", R"({"switch":true,"level":5.7,"name":"env","inner":{"value":"x"}})");
    write("app.dev.runtime.json", R"({"switch":false})");
    TestConfig c = config("dev");
    // Init fills the TestConfig it is called on, through that record's field table.
    ASSERT_FALSE(c.Init(c));
    EXPECT_FALSE(c.Switch);
    EXPECT_EQ(c.Level, 5);
    EXPECT_EQ(c.Name, "env");
    EXPECT_EQ(c.Inner.Value, "v");
    EXPECT_EQ(c.FileName, path("app"));
    EXPECT_EQ(c.Environment, "dev");
}

TEST_F(InitTest, UnusableOverlaysAreSkipped) {
    write("app.json", R"({"switch":true,"name":"base"})");
    // A truncated object and an array: neither overlay is usable, both are skipped, and the base
    // values stay.
    write("app.stage.json", R"({"switch":false,)");
    write("app.stage.runtime.json", R"([{"name":"rt"}])");
    TestConfig c = config("stage");
    ASSERT_FALSE(c.Init(c));
    EXPECT_TRUE(c.Switch);
    EXPECT_EQ(c.Name, "base");
}

TEST_F(InitTest, ProductionReadsTheBaseFileAsItsEnvironmentFile) {
    write("app.json", R"({"Switch":true,"switch":false})");  // Apply matches exact keys only
    // In production the environment file is app.json, so app.prod.json plays no part.
    write("app.prod.json", R"({"name":"not read"})");
    write("app.runtime.json", R"({"name":"rt"})");
    // Both spellings of production must behave the same.
    for (const char* environment : {"prod", ""}) {
        TestConfig c = config(environment);
        ASSERT_FALSE(c.Init(c));
        EXPECT_FALSE(c.Switch);
        EXPECT_EQ(c.Name, "rt");
    }
}

TEST_F(InitTest, BaseFileErrors) {
    TestConfig missing = config("dev");
    EXPECT_EQ(missing.Init(missing).Text(),
              "open " + path("app.json") + ": No such file or directory");

    write("app.json", R"({"name":"n","level":"high"})");
    write("app.dev.json", R"({"switch":true})");
    TestConfig wrongKind = config("dev");
    // The environment file would set switch, but a decode error returns before any overlay.
    EXPECT_EQ(wrongKind.Init(wrongKind).Text(),
              path("app.json") + ": cannot unmarshal string into field level of type int32");

    write("app.json", R"({"name":"n"} x)");
    TestConfig syntax = config("dev");
    EXPECT_EQ(syntax.Init(syntax).Text(),
              path("app.json") + ": invalid JSON at offset 13: extra data");
    // A syntax error leaves the record unchanged.
    EXPECT_EQ(syntax.Name, "");
}

// Nesting in "deep", an unknown key, to `levels` levels in all.
std::string nested(const std::string& members, std::size_t levels) {
    // With levels 3 this gives {members,"deep":[[]]}: the object is one level and each bracket
    // pair adds one.
    return "{" + members + R"(,"deep":)" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
}

// The base file and the overlays share one depth limit.
TEST_F(InitTest, OneDepthLimitForTheBaseFileAndTheOverlays) {
    write("app.json", nested(R"("name":"base")", util::MaxJsonDepth));
    write("app.dev.json", nested(R"("switch":true)", util::MaxJsonDepth));
    TestConfig c = config("dev");
    ASSERT_FALSE(c.Init(c));
    EXPECT_EQ(c.Name, "base");
    EXPECT_TRUE(c.Switch) << "an overlay as deep as the base file may be is applied";

    // One level past the limit makes the overlay unusable, so it is skipped and Switch stays
    // false.
    write("app.dev.json", nested(R"("switch":true)", util::MaxJsonDepth + 1));
    TestConfig deepOverlay = config("dev");
    ASSERT_FALSE(deepOverlay.Init(deepOverlay));
    EXPECT_FALSE(deepOverlay.Switch);

    // The same depth in the base file is a hard error that names the limit.
    write("app.json", nested(R"("name":"base")", util::MaxJsonDepth + 1));
    TestConfig deepBase = config("dev");
    EXPECT_THAT(deepBase.Init(deepBase).Text(),
                ::testing::MatchesRegex(".*app\\.json: invalid JSON at offset [0-9]+: nested "
                                        "deeper than 1000 levels"));
}

// The base file under the same rules as every file: a FIFO neither hangs the
// read nor is read; a key file that is a FIFO means no key.
TEST_F(InitTest, FifosAreRefusedWithoutWaiting) {
    // With no writer, a plain open of this FIFO would block; the read must fail at once instead.
    ASSERT_EQ(::mkfifo(path("app.json").c_str(), 0644), 0);
    TestConfig base = config("dev");
    EXPECT_EQ(base.Init(base).Text(), "read " + path("app.json") + ": not a regular file");

    fs::remove(path("app.json"));
    write("app.json", "{}");
    ASSERT_EQ(::mkfifo(path("app.dev.json").c_str(), 0644), 0);
    // The environment overlay is skipped; the key FIFO exists, so there is no fallback to app.key,
    // and reading it fails, leaving no key.
    ASSERT_EQ(::mkfifo(path("app.dev.key").c_str(), 0644), 0);
    TestConfig key = config("dev");
    EXPECT_FALSE(key.Init(key));
    EXPECT_FALSE(key.PrivateKey.has_value());
}

TEST_F(InitTest, KeySources) {
    struct Case {
        const char* what;
        const char* environment;
        const char* variable;                 // CONFIG_KEY, or nullptr
        std::vector<const char*> keyFiles;    // holding Key32
        std::vector<const char*> otherFiles;  // holding OtherKey32
        std::optional<std::vector<std::uint8_t>> key;
    };
    // The variable beats both files; an empty variable falls through to app.dev.key; "stage" has
    // no app.stage.key and falls back to app.key; production ignores app.prod.key; with only
    // app.stage.key present, "dev" finds no key at all.
    const Case cases[] = {
        {"variable before files",
         "dev",
         OtherKey32,
         {"app.dev.key", "app.key"},
         {},
         counting(100, 32)},
        {"empty variable", "dev", "", {"app.dev.key"}, {}, counting(0, 32)},
        {"environment key file first",
         "dev",
         nullptr,
         {"app.dev.key"},
         {"app.key"},
         counting(0, 32)},
        {"production key file otherwise",
         "stage",
         nullptr,
         {"app.key"},
         {"app.dev.key"},
         counting(0, 32)},
        {"production", "prod", nullptr, {"app.key"}, {"app.prod.key"}, counting(0, 32)},
        {"no key file", "dev", nullptr, {}, {"app.stage.key"}, std::nullopt},
    };
    // One base file serves every case, while key files are written and removed per case.
    write("app.json", "{}");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Key files end with a newline, which setKey skips.
        for (const char* name : c.keyFiles) write(name, std::string(Key32) + "\n");
        for (const char* name : c.otherFiles) write(name, OtherKey32);
        // Declared inside the loop, so each case's variable is undone before the next case.
        ScopedEnv variable("CONFIG_KEY", c.variable);
        TestConfig got = config(c.environment);
        ASSERT_FALSE(got.Init(got));
        if (c.key) {
            ASSERT_TRUE(got.PrivateKey.has_value());
            EXPECT_EQ(*got.PrivateKey, keyOf(*c.key));
        } else {
            EXPECT_FALSE(got.PrivateKey.has_value());
        }
        // Removing the files keeps one case's keys out of the next.
        for (const char* name : c.keyFiles) fs::remove(path(name));
        for (const char* name : c.otherFiles) fs::remove(path(name));
    }
}

// Only a key file that does not exist leads to the production key file.
TEST_F(InitTest, UnreadableKeyFileMeansNoKey) {
    write("app.json", "{}");
    // A folder takes the dev key file's name, so the lookup does not fall back to app.key, and
    // reading the folder fails.
    fs::create_directory(path("app.dev.key"));
    write("app.key", Key32);
    TestConfig c = config("dev");
    ASSERT_FALSE(c.Init(c));
    EXPECT_FALSE(c.PrivateKey.has_value());
}

}  // namespace
}  // namespace core::config
