// Lazy declarations: what registration records of a lazy node, and reads back. Never
// calls the interpreter.
#include <quillforge/modgraft/module.h>

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace quillforge::modgraft::module {

ModuleNode* ModuleNode::declare_lazy(const std::string& path, LazyScope scope,
                                     const std::vector<std::string>& dependencies, ExceptionTranslator translator) {
    ModuleNode* const target = extend(path, nullptr);
    if (path.empty()) return target;
    {
        const std::unique_lock lock(target->mutex_);
        if (!target->lazy_details_) target->lazy_details_ = std::make_unique<detail::LazyDetails>();
        // Appended one by one: a range insert makes unoptimised builds of the library
        // export a unique symbol of the standard library's ranges.
        for (const std::string& dependency : dependencies) target->lazy_details_->dependencies.push_back(dependency);
        if (translator != nullptr) target->lazy_details_->translator = translator;
    }
    // The wider scope wins; the bit of a node below a lazy subtree stays.
    const auto wanted = static_cast<std::uint32_t>(scope);
    std::uint32_t current = target->lazy_.load(std::memory_order_relaxed);
    while ((current & kLazyScopeBits) < wanted &&
           !target->lazy_.compare_exchange_weak(current, (current & ~kLazyScopeBits) | wanted,
                                                std::memory_order_relaxed)) {
    }
    // Every node below a subtree declaration is lazy. A child inserted meanwhile reads its
    // parent's word under the parent's exclusive lock: either it sees the bit, or the
    // snapshot below, taken under the same lock after the bit was set, sees the child.
    if (scope == LazyScope::Subtree) {
        std::vector<ModuleNode*> pending = target->children();
        while (!pending.empty()) {
            ModuleNode* const node = pending.back();
            pending.pop_back();
            node->lazy_.fetch_or(kBelowLazySubtree, std::memory_order_relaxed);
            for (ModuleNode* const child : node->children()) pending.push_back(child);
        }
    }
    target->mark_dirty();
    return target;
}

std::vector<std::string> ModuleNode::lazy_dependencies() const {
    const std::shared_lock lock(mutex_);
    return lazy_details_ ? lazy_details_->dependencies : std::vector<std::string>{};
}

std::optional<std::string> ModuleNode::materialisation_failure() const {
    const std::shared_lock lock(mutex_);
    if (materialisation_.load(std::memory_order_relaxed) != Materialisation::Failed) return std::nullopt;
    return lazy_details_ ? lazy_details_->failure : std::string();
}

}  // namespace quillforge::modgraft::module
