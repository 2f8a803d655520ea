// Error: the one error value of the program.
//
// An Error is either empty ("no error") or holds a text and, optionally, the
// inner error it wraps. A wrapping error reads as its own text, a colon, a
// blank and the inner error's text; the inner error stays reachable, and so
// does the system error code at the root of the chain, if there is one, so
// callers can tell "closed already" or "broken pipe" from other failures.
//
// Operations that can fail return an Error beside their result. Errors are
// immutable values; copies share their inner chain. Thread-safe as any const
// value is.
#pragma once

#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace core::util {

class Error {
public:
    // No error.
    Error() = default;

    // An error with the given text.
    explicit Error(std::string text);

    // An error that stands for a system error code, with the code's own message as its text.
    static Error FromCode(std::error_code code);

    // An error with its own text that wraps `inner`. Wrapping no error yields a plain error.
    static Error Wrap(std::string text, Error inner);

    // True when this is an error.
    explicit operator bool() const { return node_ != nullptr; }
    bool ok() const { return node_ == nullptr; }

    // The full text: "outer: inner: ...". Empty for no error.
    std::string Text() const;

    // Only this error's own text, without the wrapped errors.
    const std::string& OwnText() const;

    // The wrapped error, or no error.
    Error Inner() const;

    // The system error code nearest the root of the chain, or an empty code.
    std::error_code Code() const;

    // Whether this error or any error it wraps carries `code`.
    bool Is(std::error_code code) const { return code && Code() == code; }

private:
    struct Node;
    explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

    std::shared_ptr<const Node> node_;
};

}  // namespace core::util

// Errors format as their full text, so they can stand as log operands.
template <>
struct fmt::formatter<core::util::Error> : fmt::formatter<std::string> {
    template <typename Context>
    auto format(const core::util::Error& e, Context& ctx) const {
        return fmt::formatter<std::string>::format(e.Text(), ctx);
    }
};
