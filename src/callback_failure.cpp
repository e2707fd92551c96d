// The record of a callback that threw: which one, the callbacks its pass lost with it and
// which pass that was. Written as the exception unwinds, read by tools that explain the tree.
#include <quillforge/modgraft/module.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace quillforge::modgraft::module {

std::optional<CallbackFailure> ModuleNode::callback_failure() const {
    const std::shared_lock lock(mutex_);
    if (!callback_failure_) return std::nullopt;
    return *callback_failure_;
}

void ModuleNode::record_callback_failure(std::uint64_t pass, std::size_t taken, std::size_t thrown) const noexcept {
    // This runs while an exception unwinds: one more that escaped would end the process.
    std::unique_ptr<CallbackFailure> failure;
    try {
        failure = std::make_unique<CallbackFailure>();
        failure->pass = pass;
        failure->lost.reserve(taken - thrown - 1);
        const std::unique_lock lock(mutex_);
        // The pass took the entries from taken_from_ on, in order; this thread still holds
        // the pass, so no other pass has taken any since.
        std::size_t position = taken_from_;
        for (std::size_t index = 0; index < taken && position < init_functions_.size(); ++position) {
            if (init_functions_[position].function == nullptr) continue;
            if (index == thrown) failure->thrown = position;
            if (index > thrown) failure->lost.push_back(position);
            ++index;
        }
        callback_failure_.swap(failure);
    } catch (...) {  // NOLINT(bugprone-empty-catch): no memory or no lock: the earlier record stays
    }
}

void ModuleNode::release_lost_callbacks() const noexcept {
    try {
        const std::unique_lock lock(mutex_);
        if (!callback_failure_) return;
        if (callback_failure_->thrown < init_functions_.size())
            init_functions_[callback_failure_->thrown].invoked = false;
        for (const std::size_t position : callback_failure_->lost)
            if (position < init_functions_.size()) init_functions_[position].invoked = false;
        callback_failure_.reset();
    } catch (...) {  // NOLINT(bugprone-empty-catch): no lock: the callbacks stay taken, as after a failure
    }
}

}  // namespace quillforge::modgraft::module
