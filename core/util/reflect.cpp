/*
 * Decodes JSON text into records described by field tables, and applies an already parsed JSON
 * object to a record. Decode runs boost::json's basic_parser twice. The first run uses a Decoder
 * with no root, which stores nothing, so a syntax error is reported before any field changes. The
 * second run stores values into the record: the Decoder's frame stack follows the nesting of
 * objects and arrays, and each value callback writes to the field named by the last key. Values of
 * the wrong type are skipped and only the first is reported. Apply instead copies the top-level
 * values it can convert and ignores the rest.
 */
#include "core/util/reflect.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cfloat>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

namespace core::util {

namespace {

// Case folding covers ASCII A–Z only; every other byte is compared as it is.
bool equalIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Where a keyed field lives: the field and the record that holds it, which is
// an embedded record for flattened keys.
struct Located {
    const Field* field;
    void* owner;
};

// Fields are searched in table order. Embedded records are searched recursively, with their member
// address as owner, so their keys match as if they were on the outer record; the first match in
// that order wins.
std::optional<Located> findField(const FieldTable& table, void* record, std::string_view key,
                                 bool exact) {
    for (const Field& field : table.fields) {
        if (field.kind == Kind::Embedded) {
            if (auto inner = findField(field.nested(), field.member(record), key, exact)) {
                return inner;
            }
            continue;
        }
        std::string_view name = GetTagName(field.tag);
        if (exact ? name == key : equalIgnoringCase(name, key)) return Located{&field, record};
    }
    return std::nullopt;
}

// Used only in mismatch messages; records and lists are named after their table.
std::string typeName(Kind kind, const FieldTable* table) {
    switch (kind) {
        case Kind::String:
            return "string";
        case Kind::Bool:
            return "bool";
        case Kind::Int32:
            return "int32";
        case Kind::Int64:
            return "int64";
        case Kind::Uint16:
            return "uint16";
        case Kind::Float:
            return "float32";
        case Kind::Double:
            return "float64";
        case Kind::Record:
        case Kind::Embedded:
            return std::string(table->name);
        case Kind::List:
            return "list of " + std::string(table->name);
    }
    return "unknown";
}

// A JSON number as the parser saw it.
struct Number {
    enum class Form { Signed, Unsigned, Real } form;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0;
    std::string text;

    // The value as a double, whatever the form, for float and double targets.
    double real() const {
        switch (form) {
            case Form::Signed:
                return double(i);
            case Form::Unsigned:
                return double(u);
            case Form::Real:
                return d;
        }
        return d;
    }
};

// Where the next JSON value goes.
struct Target {
    Kind kind;
    const FieldTable* table;  // Record: its table; List: the element's table
    const Field* field;       // List: its operations
    void* at;
    std::string path;  // for messages; empty for the whole record
};

// The basic_parser handler that stores each value into its field as it is
// parsed. Without a root record it stores nothing: the parser alone then
// checks the syntax.
class Decoder {
  public:
    // basic_parser reads these limits from the handler; the largest size_t sets no size limit, and
    // depth is limited by the options passed in Decode.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    using ec_t = boost::json::error_code;

    // Without a root, root_ stays empty, so next() yields nothing for the outer value, every
    // container becomes a Skip frame and nothing is stored.
    explicit Decoder(const RecordRef* root) {
        if (root != nullptr) {
            root_ = Target{Kind::Record, &root->table(), nullptr, root->get(), {}};
        }
    }

    Error firstError() const { return first_; }

    bool on_document_begin(ec_t&) { return true; }
    bool on_document_end(ec_t&) { return true; }
    bool on_comment_part(boost::json::string_view, ec_t&) { return true; }
    bool on_comment(boost::json::string_view, ec_t&) { return true; }

    bool on_object_begin(ec_t&) { return open(Kind::Record, "object"); }
    bool on_object_end(std::size_t, ec_t&) { return close(); }
    bool on_array_begin(ec_t&) { return open(Kind::List, "array"); }
    bool on_array_end(std::size_t, ec_t&) { return close(); }

    // Keys and strings can arrive in pieces; text_ collects them until the final callback.
    bool on_key_part(boost::json::string_view s, std::size_t, ec_t&) {
        text_.append(s.data(), s.size());
        return true;
    }

    // An exact match is tried before a case-insensitive one, so key "Name" picks a field tagged
    // "Name" over one tagged "name".
    bool on_key(boost::json::string_view s, std::size_t, ec_t&) {
        text_.append(s.data(), s.size());
        Frame& frame = stack_.back();
        // A key with no matching field leaves pending_ empty, so its value is skipped without an
        // error.
        pending_.reset();
        if (frame.type == Frame::Type::Record) {
            auto found = findField(*frame.table, frame.at, text_, true);
            if (!found) found = findField(*frame.table, frame.at, text_, false);
            if (found) {
                const Field& field = *found->field;
                std::string name(GetTagName(field.tag));
                // The member is addressed through found->owner, which is the embedded record for a
                // flattened key; key "port" inside path "server" gives path "server.port".
                pending_ = Target{field.kind, field.nested ? &field.nested() : nullptr, &field,
                                  field.member(found->owner),
                                  frame.path.empty() ? name : frame.path + "." + name};
            }
        }
        text_.clear();
        return true;
    }

    bool on_string_part(boost::json::string_view s, std::size_t, ec_t&) {
        text_.append(s.data(), s.size());
        return true;
    }

    bool on_string(boost::json::string_view s, std::size_t, ec_t&) {
        text_.append(s.data(), s.size());
        // next() uses up the target even when the kind does not match, so a wrong value is dropped
        // and only reported.
        if (auto target = next()) {
            if (target->kind == Kind::String) {
                *static_cast<std::string*>(target->at) = std::move(text_);
            } else {
                fail(*target, "string");
            }
        }
        // Clearing after the move leaves text_ empty for the next key or string, whatever the move
        // left behind.
        text_.clear();
        return true;
    }

    // Number pieces are kept so an error message can quote the number as written.
    bool on_number_part(boost::json::string_view s, ec_t&) {
        number_.append(s.data(), s.size());
        return true;
    }

    bool on_int64(std::int64_t i, boost::json::string_view s, ec_t&) {
        return number(Number{Number::Form::Signed, i, 0, 0, {}}, s);
    }

    bool on_uint64(std::uint64_t u, boost::json::string_view s, ec_t&) {
        return number(Number{Number::Form::Unsigned, 0, u, 0, {}}, s);
    }

    bool on_double(double d, boost::json::string_view s, ec_t&) {
        return number(Number{Number::Form::Real, 0, 0, d, {}}, s);
    }

    bool on_bool(bool b, ec_t&) {
        if (auto target = next()) {
            if (target->kind == Kind::Bool) {
                *static_cast<bool*>(target->at) = b;
            } else {
                fail(*target, "bool");
            }
        }
        return true;
    }

    // null empties a list target; any other target keeps its value, with no error.
    bool on_null(ec_t&) {
        auto target = next();
        if (target && target->kind == Kind::List) target->field->clearList(target->at);
        return true;
    }

  private:
    // A Skip frame stands for a container that is not stored: its contents are still parsed, but
    // next() gives them nothing, and nested containers push more Skip frames.
    struct Frame {
        enum class Type { Record, List, Skip } type;
        const FieldTable* table = nullptr;  // Record: its table; List: the element's table
        const Field* list = nullptr;        // List: its operations
        void* at = nullptr;
        std::string path = {};
        std::size_t count = 0;  // List: elements so far
    };

    // The target of the value that begins now, if it is stored at all.
    std::optional<Target> next() {
        // Only the outermost value takes root_; the exchange leaves it empty afterwards.
        if (stack_.empty()) return std::exchange(root_, std::nullopt);
        Frame& frame = stack_.back();
        switch (frame.type) {
            case Frame::Type::Record:
                return std::exchange(pending_, std::nullopt);
            case Frame::Type::List:
                // List elements are always records, appended before their value is checked and
                // given paths such as "items[0]"; a scalar element meets a Record target and is
                // reported as a mismatch.
                return Target{Kind::Record, frame.table, nullptr,
                              frame.list->appendToList(frame.at),
                              fmt::format("{}[{}]", frame.path, frame.count++)};
            case Frame::Type::Skip:
                break;
        }
        return std::nullopt;
    }

    // An object (for a record) or an array (for a list) begins.
    bool open(Kind container, std::string_view what) {
        // A container with no target, or with a target of another kind, becomes a Skip frame; it
        // is reported only when a target existed, e.g. "cannot unmarshal array into field x of
        // type int32".
        auto target = next();
        if (!target || target->kind != container) {
            if (target) fail(*target, what);
            stack_.push_back(Frame{Frame::Type::Skip});
            return true;
        }
        // The list is cleared first, so a JSON array replaces its contents instead of extending
        // them.
        if (container == Kind::List) target->field->clearList(target->at);
        stack_.push_back(Frame{container == Kind::List ? Frame::Type::List : Frame::Type::Record,
                               target->table, target->field, target->at, std::move(target->path)});
        return true;
    }

    bool close() {
        // Every open, Skip frames included, pushes exactly one frame, so popping here keeps stack_
        // in step with the nesting.
        stack_.pop_back();
        return true;
    }

    bool number(Number n, boost::json::string_view last) {
        n.text = std::move(number_);
        n.text.append(last.data(), last.size());
        number_.clear();
        if (auto target = next()) {
            if (!store(*target, n)) fail(*target, "number " + n.text);
        }
        return true;
    }

    // Integer kinds accept only the Signed form within their range: 3.0 (Real) fails for int32,
    // and uint16 takes 0..65535, so 70000 fails. Float accepts finite values up to FLT_MAX in
    // size, so 1e39 fails for float but is stored into a double.
    static bool store(const Target& target, const Number& n) {
        using Form = Number::Form;
        switch (target.kind) {
            case Kind::Int32:
                if (n.form != Form::Signed || n.i < std::numeric_limits<std::int32_t>::min() ||
                    n.i > std::numeric_limits<std::int32_t>::max()) {
                    return false;
                }
                *static_cast<std::int32_t*>(target.at) = std::int32_t(n.i);
                return true;
            case Kind::Int64:
                if (n.form != Form::Signed) return false;
                *static_cast<std::int64_t*>(target.at) = n.i;
                return true;
            case Kind::Uint16:
                if (n.form != Form::Signed || n.i < 0 || n.i > 65535) return false;
                *static_cast<std::uint16_t*>(target.at) = std::uint16_t(n.i);
                return true;
            case Kind::Float:
                if (!std::isfinite(n.real()) || std::fabs(n.real()) > FLT_MAX) return false;
                *static_cast<float*>(target.at) = float(n.real());
                return true;
            case Kind::Double:
                if (!std::isfinite(n.real())) return false;
                *static_cast<double*>(target.at) = n.real();
                return true;
            default:
                return false;
        }
    }

    void fail(const Target& target, std::string_view value) {
        // Only the first mismatch is kept. For a string in a root field "port" the message reads
        // "cannot unmarshal string into field port of type int32"; an empty path reads "value".
        if (first_) return;
        first_ = Error(fmt::format("cannot unmarshal {} into {} of type {}", value,
                                   target.path.empty() ? "value" : "field " + target.path,
                                   typeName(target.kind, target.table)));
    }

    std::optional<Target> root_;
    std::optional<Target> pending_;  // the field named by the last key, if any
    std::vector<Frame> stack_;
    std::string text_;    // the key or string being read
    std::string number_;  // the number being read
    Error first_;
};

using Parser = boost::json::basic_parser<Decoder>;

Error parse(Parser& parser, std::string_view text) {
    boost::json::error_code ec;
    // With more=false the text is parsed as one whole document; n is the number of bytes consumed,
    // and text left over after a complete value becomes extra_data at offset n.
    std::size_t n = parser.write_some(false, text.data(), text.size(), ec);
    if (!ec && n < text.size()) ec = boost::json::error::extra_data;
    if (ec) return Error(fmt::format("invalid JSON at offset {}: {}", n, JsonErrorText(ec)));
    return {};
}

// The number as the signed integer type T: truncated toward zero and held
// inside T's range.
template <typename T>
T truncated(const boost::json::value& v) {
    // For int32: 3.9 gives 3, -3.9 gives -3, and 1e10 gives the int32 maximum. Comparing with
    // double(lo) and double(hi) before converting keeps out-of-range doubles away from T(d); for
    // int64, double(hi) rounds up to 2^63, which the >= test catches.
    constexpr T lo = std::numeric_limits<T>::min();
    constexpr T hi = std::numeric_limits<T>::max();
    if (v.is_int64()) return T(std::clamp<std::int64_t>(v.get_int64(), lo, hi));
    if (v.is_uint64()) return v.get_uint64() > std::uint64_t(hi) ? hi : T(v.get_uint64());
    double d = std::trunc(v.get_double());
    if (d <= double(lo)) return lo;
    if (d >= double(hi)) return hi;
    return T(d);
}

double real(const boost::json::value& v) {
    if (v.is_int64()) return double(v.get_int64());
    if (v.is_uint64()) return double(v.get_uint64());
    return v.get_double();
}

// Rounded to single precision; beyond its range the value becomes infinite.
float toFloat(double d) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    // Beyond FLT_MAX the value becomes an infinity of the same sign, whereas Decode rejects it.
    if (std::fabs(d) > FLT_MAX) return d > 0 ? inf : -inf;
    return float(d);
}

}  // namespace

std::string JsonErrorText(const boost::json::error_code& ec) {
    // too_deep is reported with the configured MaxJsonDepth; every other error uses the library's
    // message.
    if (ec == boost::json::error::too_deep) {
        return fmt::format("nested deeper than {} levels", MaxJsonDepth);
    }
    return ec.message();
}

std::string_view GetTagName(std::string_view tag) {
    // "name,extra" gives "name"; a tag with no comma is returned whole, because find gives npos
    // and substr then takes everything.
    return tag.substr(0, tag.find(','));
}

Error Decode(std::string_view text, RecordRef record) {
    boost::json::parse_options options;
    options.max_depth = MaxJsonDepth;
    // A syntax error must show before anything is stored, so a first pass
    // only checks the text.
    {
        // The checking pass: a Decoder with no root, which stores nothing.
        Parser check(options, nullptr);
        if (Error err = parse(check, text)) return err;
    }
    Parser parser(options, &record);
    if (Error err = parse(parser, text)) return err;
    // A syntax error comes before any mismatch; otherwise the first mismatch, or no error.
    return parser.handler().firstError();
}

void Apply(RecordRef record, const boost::json::object& object) {
    for (const Field& field : record.table().fields) {
        // Apply skips embedded records and matches keys exactly against tag names, unlike Decode.
        if (field.kind == Kind::Embedded) continue;
        auto it = object.find(GetTagName(field.tag));
        if (it == object.end()) continue;
        const boost::json::value& v = it->value();
        void* at = field.member(record.get());
        switch (field.kind) {
            case Kind::Int32:
                if (v.is_number()) *static_cast<std::int32_t*>(at) = truncated<std::int32_t>(v);
                break;
            case Kind::Int64:
                if (v.is_number()) *static_cast<std::int64_t*>(at) = truncated<std::int64_t>(v);
                break;
            case Kind::Bool:
                if (v.is_bool()) *static_cast<bool*>(at) = v.get_bool();
                break;
            case Kind::String:
                if (v.is_string()) *static_cast<std::string*>(at) = v.get_string();
                break;
            case Kind::Float:
                if (v.is_number()) *static_cast<float*>(at) = toFloat(real(v));
                break;
            case Kind::Double:
                if (v.is_number()) *static_cast<double*>(at) = real(v);
                break;
            default:
                // Values whose JSON type does not suit the field are skipped here too, with no
                // error.
                break;  // unsigned integers, records, lists: left alone
        }
    }
}

}  // namespace core::util
