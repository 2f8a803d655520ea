// The record overlay: how a configuration record exposes its fields to JSON.
//
// A record type states each of its fields once, in declaration order, in a
// FieldTable: the field's JSON key, where the member lives and its kind. Both
// the strict decoder (Decode) and the overlay of a loose JSON object (Apply)
// work from that one table. A record type provides its table through a free
// function found by argument-dependent lookup, next to the record:
//
//   const util::FieldTable& FieldsOf(util::RecordTag<LogConfig>) {
//       static const util::FieldTable table{"LogConfig", {
//           util::Key<&LogConfig::LogFile>("log_file"),
//           util::Key<&LogConfig::MaxSizeMB>("max_size_mb"),
//       }};
//       return table;
//   }
//
// Kinds follow the member's type: std::string, bool, std::int32_t, std::int64_t,
// std::uint16_t, float, double, another described record, or a std::vector of a
// described record. Embedded<> and BaseRecord<> describe a member record or a
// base class whose keys stand flat in the parent's JSON object. Fields that no
// file sets are simply left out of the table.
//
// Tables are immutable once built and may be shared by any thread; Decode and
// Apply change only the record they are given.
#pragma once

#include <boost/json/error.hpp>
#include <boost/json/fwd.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/util/error.h"

namespace core::util {

enum class Kind {
    String,
    Bool,
    Int32,
    Int64,
    Uint16,
    Float,
    Double,
    Record,    // a member record: a JSON object of its own
    List,      // a std::vector of records: a JSON array of objects
    Embedded,  // a member or base record whose keys stand in the parent object
};

struct FieldTable;

// One field of a record. `member` maps the address of the record to the
// address of the field; the list operations take the address of the list.
struct Field {
    std::string_view tag;  // the declared JSON key, possibly followed by ",options"
    Kind kind;
    void* (*member)(void* record);
    const FieldTable& (*nested)() = nullptr;  // Record, List (its element), Embedded
    void (*clearList)(void* list) = nullptr;
    void* (*appendToList)(void* list) = nullptr;  // appends a zero element, returns it
};

// The description of one record type: its name (for messages) and its fields
// in declaration order.
struct FieldTable {
    std::string_view name;
    std::vector<Field> fields;
};

// Selects a record's table in FieldsOf overloads.
template <typename T>
struct RecordTag {};

// A record together with its table.
class RecordRef {
  public:
    template <typename T>
    requires requires { FieldsOf(RecordTag<T>{}); }
    RecordRef(T& record)  // NOLINT: implicit on purpose
        : table_(&FieldsOf(RecordTag<T>{})), record_(&record) {}

    const FieldTable& table() const { return *table_; }
    void* get() const { return record_; }

  private:
    const FieldTable* table_;
    void* record_;
};

// How deep a configuration file may nest its arrays and objects (the outermost
// object is level 1). Deeper is a syntax error: for the base file and the
// overlays alike, so that a file one accepts, the other accepts too.
inline constexpr std::size_t MaxJsonDepth = 1000;

// The text of a JSON parse error; nesting past MaxJsonDepth names the limit.
std::string JsonErrorText(const boost::json::error_code& ec);

// The JSON key of a declared tag: the text before its first comma.
std::string_view GetTagName(std::string_view tag);

// Decodes one JSON text into the record.
//
// The text must be strict JSON (RFC 8259) holding one object or null; a syntax
// error is reported before anything is stored, and null changes nothing. Keys
// match the record's JSON keys exactly or, failing that, without regard to
// letter case; keys that match nothing are ignored; a key given twice is
// decoded twice. Strings, booleans, integers (written without fraction or
// exponent, inside the field's range), numbers for floating-point fields,
// arrays for lists and objects for records; null leaves a field unchanged and
// empties a list. A value of another kind is an error, decoding goes on and
// the first error is returned.
Error Decode(std::string_view text, RecordRef record);

// Lays a JSON object over the record's top-level fields: a member whose key is
// exactly a field's key sets a signed integer (a number truncated toward zero),
// a boolean (true or false), a string (a string) or a floating-point field (a
// number). Any other combination, and every other kind of field, is left alone.
void Apply(RecordRef record, const boost::json::object& object);

namespace detail {

template <typename M>
struct MemberPointer;
template <typename C, typename T>
struct MemberPointer<T C::*> {
    using Class = C;
    using Type = T;
};

template <typename T>
struct ListOf {
    static constexpr bool value = false;
};
template <typename T, typename A>
struct ListOf<std::vector<T, A>> {
    static constexpr bool value = true;
    using Element = T;
};

template <typename T>
const FieldTable& tableOf() {
    return FieldsOf(RecordTag<T>{});
}

template <typename T>
constexpr Kind kindOf() {
    if constexpr (std::is_same_v<T, std::string>)
        return Kind::String;
    else if constexpr (std::is_same_v<T, bool>)
        return Kind::Bool;
    else if constexpr (std::is_same_v<T, std::int32_t>)
        return Kind::Int32;
    else if constexpr (std::is_same_v<T, std::int64_t>)
        return Kind::Int64;
    else if constexpr (std::is_same_v<T, std::uint16_t>)
        return Kind::Uint16;
    else if constexpr (std::is_same_v<T, float>)
        return Kind::Float;
    else if constexpr (std::is_same_v<T, double>)
        return Kind::Double;
    else if constexpr (ListOf<T>::value)
        return Kind::List;
    else {
        static_assert(std::is_class_v<T>, "field type without a JSON kind");
        return Kind::Record;
    }
}

}  // namespace detail

// A keyed field: Key<&Record::Member>("json_key").
template <auto Member>
Field Key(std::string_view tag) {
    using Class = typename detail::MemberPointer<decltype(Member)>::Class;
    using Type = typename detail::MemberPointer<decltype(Member)>::Type;
    Field field{tag, detail::kindOf<Type>(),
                [](void* record) -> void* { return &(static_cast<Class*>(record)->*Member); }};
    if constexpr (detail::kindOf<Type>() == Kind::List) {
        using Element = typename detail::ListOf<Type>::Element;
        field.nested = &detail::tableOf<Element>;
        field.clearList = [](void* list) { static_cast<Type*>(list)->clear(); };
        field.appendToList = [](void* list) -> void* {
            return &static_cast<Type*>(list)->emplace_back();
        };
    } else if constexpr (detail::kindOf<Type>() == Kind::Record) {
        field.nested = &detail::tableOf<Type>;
    }
    return field;
}

// A member record whose keys stand flat in the parent object.
template <auto Member>
Field Embedded() {
    using Class = typename detail::MemberPointer<decltype(Member)>::Class;
    using Type = typename detail::MemberPointer<decltype(Member)>::Type;
    return Field{{},
                 Kind::Embedded,
                 [](void* record) -> void* { return &(static_cast<Class*>(record)->*Member); },
                 &detail::tableOf<Type>};
}

// The base record of Derived, whose keys stand flat in the parent object.
template <typename Derived, typename Base>
Field BaseRecord() {
    static_assert(std::is_base_of_v<Base, Derived>);
    return Field{
        {},
        Kind::Embedded,
        [](void* record) -> void* { return static_cast<Base*>(static_cast<Derived*>(record)); },
        &detail::tableOf<Base>};
}

}  // namespace core::util
