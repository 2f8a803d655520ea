/*
 * Parses the three start-up options from the recorded command line, turns them into configuration
 * file names, and loads a record from those files. SetCommandLine stores the arguments.
 * GetStartupConfig parses them at most once per process and ends the process on help or on a
 * faulty line. NewJsonConfig copies the parsed options into a JsonFileConfiguration, whose Init
 * reads the base file through Read and decodes it, lays on the environment and runtime objects
 * from readGenericJson, then loads the key. Every file goes through readFile and its size bound,
 * while quote and parseInt32 serve only the command line.
 */
#include "core/config/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "core/util/base64.h"
#include "platform/exit.h"
#include "platform/read_file.h"

namespace core::config {

namespace {

// The environment whose file names carry no environment part; Read and Init also pass it to name
// the base file N.json and the fallback key file N.key, whatever -e says.
constexpr std::string_view ProductionEnvironment = "prod";

// The single path for every file read here (base, overlays and keys), so each one is held to
// MaxFileBytes and to regular files.
std::pair<std::string, Error> readFile(const std::string& name) {
    return platform::ReadRegularFile(name, MaxFileBytes);
}

// The value in double quotes, with quotes, backslashes, control characters and
// bytes that are not UTF-8 escaped.
std::string quote(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\a':
                out += "\\a";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\v':
                out += "\\v";
                continue;
            default:
                break;
        }
        // Other control bytes and DEL have no short escape, so they become two hex digits: byte
        // 0x01 gives \x01.
        if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
            continue;
        }
        if (c < 0x80) {
            out += char(c);
            continue;
        }
        // A well-formed multi-byte sequence is kept as it is.
        std::size_t length = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
        // Lead bytes 0xf5 to 0xff fall into the three-byte branch above, so they are reset here;
        // 0x80 to 0xc1 already get length 0, being continuation bytes or overlong starts.
        if (c >= 0xf5) length = 0;
        // The whole sequence must fit in what is left: a lead 0xe2 as the last byte fails here and
        // is escaped alone.
        bool ok = length > 0 && i + length <= s.size();
        // Each following byte must have the form 10xxxxxx; 0xc3 0xa9 passes, while 0xc3 0x41
        // fails, so only 0xc3 is escaped and 0x41 prints as A on the next turn.
        for (std::size_t k = 1; ok && k < length; ++k) {
            ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
        }
        if (ok) {
            out.append(s.substr(i, length));
            // Skips the continuation bytes; the loop's own ++i adds the last one.
            i += length - 1;
        } else {
            out += fmt::format("\\x{:02x}", c);
        }
    }
    return out + "\"";
}

// "parse error" or "value out of range", or empty when `text` is a decimal
// integer in 32 bits with its sign.
std::string_view parseInt32(std::string_view text, std::int32_t& value) {
    std::string_view digits = text;
    // A sign is allowed only first, and everything after it must be ASCII digits, which turns away
    // "1.5", "0x10", " 7" and a lone "-".
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return "parse error";
    }
    // from_chars takes a minus sign but no plus sign.
    if (text[0] == '+') text.remove_prefix(1);
    // from_chars takes "-2147483648" as fitting and "2147483648" as out of range; it writes value
    // only on success.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) return "value out of range";
    if (ec != std::errc() || end != text.data() + text.size()) return "parse error";
    return {};
}

// One row of the usage text: the flag letter, the kind shown after it and its help text.
struct OptionSpec {
    char name;
    std::string_view kind;
    std::string_view usage;
};

// In alphabetical order, as the usage lists them.
constexpr OptionSpec Options[] = {
    {'c', "string", "Configuration file to use (without the .json extension)"},
    {'e', "string", "Target environment [dev/stage/prod]"},
    {'i', "int", "Instance identifier (generally an integer 2-9)"},
};

// The environment when -e is absent; unlike the configuration name, it is fixed here.
constexpr std::string_view DefaultEnvironment = "dev";

// Builds the help text: for each option a header line, then a tab-indented help line, with a
// quoted default for -c when defaultName is not empty and for -e always; -i shows none, so its
// implicit 0 never appears.
std::string usage(std::string_view program, std::string_view defaultName) {
    std::string out = fmt::format("Usage of {}:\n", program);
    for (const OptionSpec& option : Options) {
        out += fmt::format("  -{} {}\n    \t{}", option.name, option.kind, option.usage);
        std::string_view byDefault = option.name == 'c'   ? defaultName
                                     : option.name == 'e' ? DefaultEnvironment
                                                          : std::string_view();
        if (!byDefault.empty()) out += fmt::format(" (default {})", quote(byDefault));
        out += "\n";
    }
    return out;
}

// Holds what SetCommandLine recorded until GetStartupConfig parses it; being a function-local
// static, it is built on first use.
std::vector<std::string>& recordedArguments() {
    static std::vector<std::string> args;
    return args;
}

}  // namespace

// Stops at the first argument that is not a flag, a lone "-" included, and at "--", which it
// consumes; later arguments are left alone. A later flag overrides an earlier one, so "-c a -c b"
// gives "b".
std::variant<StartupOptions, CommandLineExit> ParseCommandLine(const std::vector<std::string>& args,
                                                               std::string_view defaultName) {
    // Usage names the program as given in args[0]; with no arguments at all the name is empty.
    std::string program = args.empty() ? std::string() : args[0];
    auto fail = [&](const std::string& message) {
        return CommandLineExit{2, message + "\n" + usage(program, defaultName)};
    };

    // Defaults: the caller's name, instance 0 and environment "dev".
    StartupOptions options{std::string(defaultName), 0, std::string(DefaultEnvironment)};
    // Index 0 is the program's path, so flags start at 1.
    std::size_t next = 1;
    while (next < args.size()) {
        const std::string& arg = args[next];
        // Too short or not starting with a dash ends the options: in "-c x rest -e prod", "rest"
        // leaves -e unparsed.
        if (arg.size() < 2 || arg[0] != '-') break;
        // One or two dashes mean the same, so "--c" equals "-c".
        std::size_t dashes = arg[1] == '-' ? 2 : 1;
        if (arg.size() == 2 && dashes == 2) {  // "--" ends the options
            ++next;
            break;
        }
        std::string name = arg.substr(dashes);
        // A third dash or a leading '=' is refused: "---c" leaves the name "-c", and "-=x" leaves
        // "=x".
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return fail("bad flag syntax: " + arg);
        }
        ++next;

        std::optional<std::string> value;
        // An inline value splits at the first '=': "-c=a=b" gives name "c" and value "a=b"; "-e="
        // gives an empty value, which still counts as given.
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        // Help is checked only after the value split, so "-help=1" is help too; flags are handled
        // in order, so in "-x -h" the unknown -x fails first.
        if (name != "c" && name != "e" && name != "i") {
            if (name == "h" || name == "help")
                return CommandLineExit{0, usage(program, defaultName)};
            return fail("flag provided but not defined: -" + name);
        }
        // Otherwise the next argument is the value, whatever it looks like: "-c -e" sets the name
        // to "-e".
        if (!value && next < args.size()) value = args[next++];
        if (!value) return fail("flag needs an argument: -" + name);

        if (name == "c") {
            options.FileName = *value;
        } else if (name == "e") {
            options.Environment = *value;
        } else if (auto problem = parseInt32(*value, options.InstanceId); !problem.empty()) {
            return fail(
                fmt::format("invalid value {} for flag -{}: {}", quote(*value), name, problem));
        }
    }
    return options;
}

void SetCommandLine(int argc, const char* const* argv) {
    // Copies the strings now, so argv need not outlive the call; an earlier record is replaced.
    recordedArguments().assign(argv, argv + argc);
}

StartupOptions GetStartupConfig(std::string_view defaultName) {
    // Marked before parsing, so any second call throws, whatever the first one returned.
    static std::atomic<bool> parsed{false};
    if (parsed.exchange(true)) {
        throw std::logic_error("GetStartupConfig: the command line is parsed once per process");
    }
    auto result = ParseCommandLine(recordedArguments(), defaultName);
    if (auto* exit = std::get_if<CommandLineExit>(&result)) {
        // Help (status 0) and errors (status 2) both go to standard error, then the process ends
        // without returning.
        std::fputs(exit->Text.c_str(), stderr);
        platform::ExitNow(exit->Status);
    }
    return std::get<StartupOptions>(std::move(result));
}

JsonFileConfiguration NewJsonConfig(std::string_view defaultName) {
    // PrivateKey stays empty here; only Init loads a key.
    StartupOptions options = GetStartupConfig(defaultName);
    JsonFileConfiguration config;
    config.FileName = std::move(options.FileName);
    config.InstanceId = options.InstanceId;
    config.Environment = std::move(options.Environment);
    return config;
}

bool isProduction(std::string_view environment) {
    // The match is exact and case-sensitive: "Prod" and "prod " are not production.
    return environment.empty() || environment == ProductionEnvironment;
}

namespace {

std::string withEnvironment(std::string_view name, std::string_view environment) {
    // ("app", "dev") gives "app.dev", while ("app", "prod") and ("app", "") both give "app".
    if (isProduction(environment)) return std::string(name);
    return fmt::format("{}.{}", name, environment);
}

}  // namespace

std::string getFileName(std::string_view name, std::string_view environment, bool runtime) {
    // The name is used as given, so "my.json" in production gives "my.json.json".
    return withEnvironment(name, environment) + (runtime ? ".runtime.json" : ".json");
}

std::string getKeyFileName(std::string_view name, std::string_view environment) {
    return withEnvironment(name, environment) + ".key";
}

std::pair<boost::json::object, Error> readGenericJson(const std::string& fileName) {
    auto [text, err] = readFile(fileName);
    if (err) return {{}, err};
    // The base file's limit: a file that one accepts the other accepts too.
    boost::json::parse_options options;
    options.max_depth = util::MaxJsonDepth;
    boost::json::error_code ec;
    // Syntax errors, trailing data after the value and nesting past the limit all land in ec; with
    // duplicate keys the last value stays, as the tests expect.
    boost::json::value value = boost::json::parse(text, ec, {}, options);
    if (ec) {
        return {{}, Error(fmt::format("{}: invalid JSON: {}", fileName, util::JsonErrorText(ec)))};
    }
    // A file holding only null is an empty overlay rather than an error.
    if (value.is_null()) return {{}, {}};
    if (!value.is_object()) return {{}, Error(fmt::format("{}: not a JSON object", fileName))};
    return {std::move(value.get_object()), {}};
}

const util::FieldTable& FieldsOf(util::RecordTag<JsonFileConfiguration>) {
    // With this empty table, decoding and applying find no keys for these fields; the tests see
    // FileName and Environment keep the values set before Init.
    static const util::FieldTable table{"JsonFileConfiguration", {}};
    return table;
}

std::pair<std::string, Error> JsonFileConfiguration::Read() const {
    // Always N.json, whatever the environment: the base file carries no environment part.
    return readFile(getFileName(FileName, ProductionEnvironment, false));
}

std::pair<boost::json::object, Error> JsonFileConfiguration::ReadEnvironmentConfig() const {
    return readGenericJson(getFileName(FileName, Environment, false));
}

std::pair<boost::json::object, Error> JsonFileConfiguration::ReadRuntimeConfig() const {
    return readGenericJson(getFileName(FileName, Environment, true));
}

// Base first, then environment, then runtime, so each later file wins for the top-level keys it
// sets; in production the environment file is N.json itself, applied a second time.
Error JsonFileConfiguration::Init(util::RecordRef record) {
    auto [text, err] = Read();
    if (err) return err;
    // A decode failure is prefixed with the base file's name, while a read error from Read is
    // returned as it is.
    if (Error decodeErr = util::Decode(text, record)) {
        return Error::Wrap(getFileName(FileName, ProductionEnvironment, false), decodeErr);
    }
    // Any error here, a missing file included, skips the overlay silently.
    if (auto [overlay, overlayErr] = ReadEnvironmentConfig(); !overlayErr) {
        util::Apply(record, overlay);
    }
    if (auto [overlay, overlayErr] = ReadRuntimeConfig(); !overlayErr) {
        util::Apply(record, overlay);
    }

    // Read, like every file, anew on each call.
    if (const char* key = std::getenv("CONFIG_KEY"); key != nullptr && *key != '\0') {
        // A non-empty variable wins over every key file; an empty one counts as unset.
        setKey(key);
        return {};
    }
    // The environment's own key file is tried first; in production it is already N.key.
    std::string keyFile = getKeyFileName(FileName, Environment);
    if (!isProduction(Environment)) {
        std::error_code ec;
        // Only a path that does not exist falls back to N.key; a folder, a FIFO or an unreadable
        // file under the environment's name means no key.
        if (std::filesystem::status(keyFile, ec).type() == std::filesystem::file_type::not_found &&
            ec == std::errc::no_such_file_or_directory) {
            keyFile = getKeyFileName(FileName, ProductionEnvironment);
        }
    }
    // A key file that is missing or unreadable means no key.
    if (auto [keyText, keyErr] = readFile(keyFile); !keyErr) setKey(keyText);
    return {};
}

void JsonFileConfiguration::setKey(std::string_view text) {
    // Decoded bytes past 32 are dropped, and a shorter result is zero-padded below.
    std::vector<std::uint8_t> bytes = util::Base64Decode(text).bytes;
    // emplace always sets a key, so even empty text yields 32 zero bytes.
    PrivateKey.emplace();
    // Clears the tail so that a shorter key keeps nothing of an earlier, longer one.
    PrivateKey->fill(0);
    std::copy_n(bytes.begin(), std::min(bytes.size(), PrivateKey->size()), PrivateKey->begin());
}

}  // namespace core::config
