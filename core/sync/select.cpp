/*
 * Collects a Select's cases and hands them to detail::Perform as raw pointers; only the chosen
 * case's handler runs.
 */
#include "core/sync/select.h"

namespace core::sync {

Select& Select::Add(std::unique_ptr<detail::Op> op) {
    // At most detail::kMaxOps cases; one more makes Add throw.
    if (cases_.size() >= static_cast<size_t>(detail::kMaxOps)) {
        throw std::logic_error("too many cases in one select");
    }
    cases_.push_back(std::move(op));
    return *this;
}

int Select::WaitFor(Clock::Duration timeout, Clock& clock) {
    detail::Deadline deadline{&clock, clock.After(timeout)};
    return Run(&deadline, true);
}

int Select::Run(const detail::Deadline* deadline, bool block) {
    if (used_) throw std::logic_error("a select is waited on once");
    // Set before the empty check, so a Select rejected below cannot be waited on again.
    used_ = true;
    if (cases_.empty() && block && !deadline)
        throw std::logic_error("select with no case waits for ever");
    const int n = int(cases_.size());
    detail::Scratch<detail::Op*> ops(n);
    for (int i = 0; i < n; ++i) ops[i] = cases_[i].get();
    int chosen = detail::Perform(std::span<detail::Op* const>(ops.begin(), n), deadline, block);
    // -1 means no case was taken (the time limit passed, or Poll found none ready), so no handler
    // runs.
    if (chosen >= 0) cases_[chosen]->Run();
    return chosen;
}

}  // namespace core::sync
