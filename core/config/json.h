// The generic configuration loader.
//
// A configuration is named by a configuration name N and an environment E,
// both taken from the command line once per process. The loader reads the base
// file N.json into a record, lays the environment file (N.E.json) and then the
// runtime file (N.E.runtime.json) over the record's top-level fields, and loads
// an optional 32-byte key from the environment variable "CONFIG_KEY" or from
// the key file (N.E.key, else N.key). In the production environment ("" or
// "prod") the ".E" part is left out of every name.
//
// JsonFileConfiguration holds the start-up options and the key; it is the base
// of an application's record, and Init fills the whole record through its
// field table (core/util/reflect.h). The key is kept only in the record and is
// never written anywhere.
//
// Everything here runs on one thread; the command line is parsed once per
// process.
#pragma once

#include <array>
#include <boost/json/object.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/util/error.h"
#include "core/util/reflect.h"

namespace core::config {

using ::core::util::Error;

struct JsonFileConfiguration {
    std::string FileName;                                    // option -c
    std::int32_t InstanceId = 0;                             // option -i
    std::string Environment;                                 // option -e
    std::optional<std::array<std::uint8_t, 32>> PrivateKey;  // "CONFIG_KEY" or the key file

    // The bytes of the base file, or the file error.
    std::pair<std::string, Error> Read() const;
    // The environment file's object, or an error.
    std::pair<boost::json::object, Error> ReadEnvironmentConfig() const;
    // The runtime file's object, or an error.
    std::pair<boost::json::object, Error> ReadRuntimeConfig() const;

    // Fills `record`, normally the record this is the base part of: decodes the
    // base file into it, applies the environment and then the runtime overlay
    // (either skipped silently when unreadable) and loads the key into this.
    // Returns the base file's read or decode error.
    Error Init(util::RecordRef record);

    // Replaces the key with the first 32 bytes that `text` decodes to as
    // standard base64, zero-filled; line breaks are skipped and decoding stops
    // quietly at the first fault.
    void setKey(std::string_view text);
};

// No key of this record is read from a file.
const util::FieldTable& FieldsOf(util::RecordTag<JsonFileConfiguration>);

// The three start-up options.
struct StartupOptions {
    std::string FileName;
    std::int32_t InstanceId = 0;
    std::string Environment;
};

// A command line that ends the process: its exit status and the text for
// standard error.
struct CommandLineExit {
    int Status;
    std::string Text;
};

// Parses the options -c (name, default `defaultName`), -i (instance, default 0)
// and -e (environment, default "dev") from `args`, whose first element is the
// program's path. -h and -help give status 0 with the usage; a faulty command
// line gives status 2 with a message line and the usage.
std::variant<StartupOptions, CommandLineExit> ParseCommandLine(const std::vector<std::string>& args,
                                                               std::string_view defaultName);

// Records the process's arguments; main calls it once, before anything else.
void SetCommandLine(int argc, const char* const* argv);

// Parses the recorded command line. On a faulty command line or a request for
// help it writes the text to standard error and ends the process. May run only
// once per process: a second call throws std::logic_error.
StartupOptions GetStartupConfig(std::string_view defaultName);

// A record holding the start-up options and no key.
JsonFileConfiguration NewJsonConfig(std::string_view defaultName);

// Whether `environment` is production: empty or exactly "prod".
bool isProduction(std::string_view environment);

// N[.E].json, or N[.E].runtime.json for the runtime file.
std::string getFileName(std::string_view name, std::string_view environment, bool runtime);

// N[.E].key.
std::string getKeyFileName(std::string_view name, std::string_view environment);

// The largest configuration, environment, runtime or key file that is read:
// 16 MiB. A larger file, and anything that is not a regular file (a FIFO, a
// device such as /dev/zero), is a read error.
inline constexpr std::size_t MaxFileBytes = 16 * 1024 * 1024;

// The file's JSON object: null gives an empty object; a read error, a syntax
// error, nesting deeper than util::MaxJsonDepth or a value of another kind
// gives an error.
std::pair<boost::json::object, Error> readGenericJson(const std::string& fileName);

}  // namespace core::config
