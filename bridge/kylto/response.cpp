#include "bridge/kylto/response.h"

#include <algorithm>
#include <boost/json.hpp>
#include <limits>
#include <variant>

#include "bridge/kylto/codec_header.h"
#include "core/util/base64.h"

namespace bridge::kylto {
namespace {

namespace json = boost::json;

using Member =
    std::variant<std::string ResponseJson::*, std::int32_t ResponseJson::*, bool ResponseJson::*>;

struct Field {
    std::string_view key;
    Member member;
};

const Field Fields[] = {
    {"command", &ResponseJson::Command},
    {"seq", &ResponseJson::Seq},
    {"codec", &ResponseJson::Codec},
    {"codec_header", &ResponseJson::CodecHeader},
    {"packet_duration", &ResponseJson::PacketDuration},
    {"success", &ResponseJson::Success},
    {"stream_id", &ResponseJson::StreamId},
    {"refresh_token", &ResponseJson::RefreshToken},
    {"status", &ResponseJson::Status},
    {"error", &ResponseJson::Error},
    {"channel", &ResponseJson::Channel},
};

bool equalFold(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

const Field* fieldOf(std::string_view key) {
    for (const Field& f : Fields) {
        if (f.key == key) return &f;
    }
    for (const Field& f : Fields) {
        if (equalFold(f.key, key)) return &f;
    }
    return nullptr;
}

std::optional<std::int32_t> int32Of(const json::value& v) {
    constexpr std::int64_t Min = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t Max = std::numeric_limits<std::int32_t>::max();
    if (v.is_int64() && v.get_int64() >= Min && v.get_int64() <= Max) {
        return static_cast<std::int32_t>(v.get_int64());
    }
    if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(Max)) {
        return static_cast<std::int32_t>(v.get_uint64());
    }
    return std::nullopt;
}

// Sets one field from `v`; false when `v` is not of the field's type.
bool assign(ResponseJson& r, const Member& member, const json::value& v) {
    if (v.is_null()) return true;
    if (auto* text = std::get_if<std::string ResponseJson::*>(&member)) {
        if (!v.is_string()) return false;
        r.*(*text) = std::string(v.get_string());
        return true;
    }
    if (auto* flag = std::get_if<bool ResponseJson::*>(&member)) {
        if (!v.is_bool()) return false;
        r.*(*flag) = v.get_bool();
        return true;
    }
    auto n = int32Of(v);
    if (!n) return false;
    r.*std::get<std::int32_t ResponseJson::*>(member) = *n;
    return true;
}

}  // namespace

std::int32_t ResponseJson::getStreamId() const {
    return Success && StreamId > 0 ? StreamId : 0;
}

::core::util::Error ResponseJson::getError() const {
    return Error.empty() ? ::core::util::Error() : ::core::util::Error(Error);
}

bool ResponseJson::isAuthError() const {
    return std::find(std::begin(AuthErrors), std::end(AuthErrors), Error) != std::end(AuthErrors);
}

std::optional<ResponseJson> parseResponse(std::string_view message) {
    json::parse_options options;
    options.allow_invalid_utf8 = true;  // a text's bytes are kept as they came
    options.max_depth = 10000;
    boost::system::error_code ec;
    json::value v = json::parse(message, ec, {}, options);
    if (ec) return std::nullopt;
    ResponseJson r;
    if (v.is_null()) return r;
    if (!v.is_object()) return std::nullopt;
    for (const auto& kv : v.get_object()) {
        const Field* f = fieldOf(kv.key());
        if (f != nullptr && !assign(r, f->member, kv.value())) return std::nullopt;
    }
    return r;
}

std::optional<std::int32_t> decodeCapacity(const OpusStreamFormat& format) {
    std::int64_t n = 0;
    if (__builtin_mul_overflow(std::int64_t{2} * format.channelsNum, format.duration, &n) ||
        __builtin_mul_overflow(n, std::int64_t{format.sampleRate}, &n)) {
        return std::nullopt;
    }
    n /= 1000;
    if (n < std::numeric_limits<std::int32_t>::min() ||
        n > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    if (format.channelsNum <= 0) return 0;
    // The longest Opus packet holds 120 ms; a larger buffer would never be filled.
    std::int64_t longest = std::int64_t{format.sampleRate} * 120 / 1000;
    return static_cast<std::int32_t>(std::min(n / format.channelsNum, longest));
}

std::optional<OpusStreamFormat> ResponseJson::parseOpusStreamFormat() const {
    if (CodecHeader.empty() || PacketDuration == 0) return std::nullopt;
    const auto header = ::core::util::Base64Decode(CodecHeader);
    if (!header.whole || header.bytes.size() < CodecHeaderLen) return std::nullopt;
    const auto& h = header.bytes;
    std::int32_t rate = h[0] | (h[1] << 8);
    std::int32_t frames = h[2];
    std::int32_t frameMs = h[3];
    if (frames == 0 || frameMs == 0) return std::nullopt;
    OpusStreamFormat format{rate, PacketDuration / frameMs / frames, PacketDuration};
    if (!decodeCapacity(format)) return std::nullopt;
    return format;
}

}  // namespace bridge::kylto
