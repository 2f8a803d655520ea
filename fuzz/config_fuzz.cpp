// Fuzzes the configuration reader: a base file decoded and verified, the same bytes laid
// over a record as an overlay file, and as a key file.
#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridge/core/config.h"
#include "core/util/reflect.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    bridge::core::AppConfiguration base;
    if (!core::util::Decode(text, base)) bridge::core::VerifyConfiguration(base);

    boost::json::error_code ec;
    boost::json::value overlay = boost::json::parse(text, ec);
    if (!ec && overlay.is_object()) {
        bridge::core::AppConfiguration record;
        core::util::Apply(record, overlay.as_object());
    }

    bridge::core::AppConfiguration keyed;
    keyed.setKey(text);
    return 0;
}
