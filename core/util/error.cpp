/*
 * An Error is a shared pointer to an immutable Node that holds its own text, an optional system
 * code and the inner Error it wraps. Every accessor walks the chain through inner.node_ until it
 * reaches a null node, so an empty inner Error ends the chain.
 */
#include "core/util/error.h"

namespace core::util {

struct Error::Node {
    std::string text;
    std::error_code code;
    Error inner;
};

Error::Error(std::string text)
    : node_(std::make_shared<const Node>(Node{std::move(text), {}, {}})) {}

Error Error::FromCode(std::error_code code) {
    return Error(std::make_shared<const Node>(Node{code.message(), code, {}}));
}

Error Error::Wrap(std::string text, Error inner) {
    return Error(std::make_shared<const Node>(Node{std::move(text), {}, std::move(inner)}));
}

std::string Error::Text() const {
    std::string out;
    for (const Node* n = node_.get(); n != nullptr; n = n->inner.node_.get()) {
        if (!out.empty()) out += ": ";
        out += n->text;
    }
    return out;
}

const std::string& Error::OwnText() const {
    // The static gives an empty Error a reference that outlives the call.
    static const std::string empty;
    return node_ ? node_->text : empty;
}

Error Error::Inner() const { return node_ ? node_->inner : Error(); }

std::error_code Error::Code() const {
    std::error_code found;
    for (const Node* n = node_.get(); n != nullptr; n = n->inner.node_.get()) {
        // Later nodes overwrite earlier ones, so the code returned is the nonzero code closest to
        // the root.
        if (n->code) found = n->code;
    }
    return found;
}

}  // namespace core::util
