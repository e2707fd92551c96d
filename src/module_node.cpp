// The module node: its data, child lookup, listing and creation, dirty marking and
// qualified names.
#include <quillforge/modgraft/module.h>

#include <cstddef>
#include <mutex>
#include <utility>

namespace quillforge::modgraft::module {

ModuleNode::ModuleNode(std::string name, ModuleNode* parent, FlagState shared_object_state, FlagState package_state)
    : name_(std::move(name)),
      parent_(parent),
      shared_object_state_(shared_object_state),
      package_state_(package_state) {}

ModuleNode::~ModuleNode() {
    // The implicit destruction would recurse once per level, and a path of tens of
    // thousands of segments would overflow the stack at exit. Instead, each node's
    // children are moved out before it goes, so every node is destroyed with an empty map.
    if (children_.empty()) return;
    std::vector<Children> pending;
    pending.push_back(std::exchange(children_, Children{}));
    while (!pending.empty()) {
        Children batch = std::move(pending.back());
        pending.pop_back();
        for (auto& entry : batch) {
            Children& grandchildren = entry.second->children_;
            if (!grandchildren.empty()) pending.push_back(std::exchange(grandchildren, Children{}));
        }
    }
}

void ModuleNode::mark_dirty() const noexcept {
    constexpr std::uint64_t marks = kAppliedBit | kWatchedBit;
    for (const ModuleNode* node = this; node != nullptr; node = node->parent_) {
        // Clearing both marks and counting the change makes the word differ from the one
        // that a pass under way wrote when it began, so that the pass leaves the node
        // unapplied. With neither mark set there is nothing to do: any pass that began
        // before this change was already told by an earlier one, and any pass that
        // begins later sees this change. Sequential consistency carries that argument
        // up the path, where the words of different nodes are read and written.
        for (std::uint64_t current = node->applied_.load(std::memory_order_seq_cst); (current & marks) != 0;) {
            const std::uint64_t cleared = (current & ~marks) + kCountStep;
            if (node->applied_.compare_exchange_weak(current, cleared, std::memory_order_seq_cst)) break;
        }
    }
}

ModuleNode* ModuleNode::find_child(std::string_view name) const {
    const std::shared_lock lock(mutex_);
    const auto found = children_.find(name);
    return found == children_.end() ? nullptr : found->second.get();
}

std::vector<ModuleNode*> ModuleNode::children() const {
    const std::shared_lock lock(mutex_);
    std::vector<ModuleNode*> snapshot;
    snapshot.reserve(children_.size());
    for (const auto& entry : children_) snapshot.push_back(entry.second.get());
    return snapshot;
}

std::vector<InitEntry> ModuleNode::init_entries() const {
    const std::shared_lock lock(mutex_);
    return init_functions_;
}

ModuleNode* ModuleNode::ensure_child(std::string name) {
    bool placed = false;
    return ensure_child(std::move(name), FlagState::Unset, FlagState::Unset, nullptr, placed);
}

ModuleNode* ModuleNode::ensure_child(std::string name, FlagState shared_object_state, FlagState package_state,
                                     InitFunction function, bool& placed) {
    placed = false;
    const std::unique_lock lock(mutex_);
    // One descent serves both the lookup and the insertion, through the hint.
    const auto position = children_.lower_bound(name);
    if (position != children_.end() && position->first == name) return position->second.get();
    // The node is built before the map entry, so a failed insertion frees it and leaves
    // children_ as it was.
    // The states are in place before the node is visible: a pass that copies the children
    // at any moment sees a shared-object child as one, never as a plain submodule.
    auto child = std::make_unique<ModuleNode>(name, this, shared_object_state, package_state);
    // Below a node declared lazy for its subtree, lazy from the start; see declare_lazy().
    const std::uint32_t lazy = lazy_.load(std::memory_order_relaxed);
    if ((lazy & kBelowLazySubtree) != 0 || (lazy & kLazyScopeBits) == static_cast<std::uint32_t>(LazyScope::Subtree))
        child->lazy_.store(kBelowLazySubtree, std::memory_order_relaxed);
    // The registration's callback, in place before any pass can see the child: no second
    // lock and no second marking, as appending it afterwards would take.
    if (function != nullptr) child->init_functions_.push_back(InitEntry{.function = function, .invoked = false});
    ever_had_child_.store(true, std::memory_order_seq_cst);
    ModuleNode* const inserted = children_.emplace_hint(position, std::move(name), std::move(child))->second.get();
    mark_dirty();
    placed = function != nullptr;
    return inserted;
}

std::string ModuleNode::full_name() const {
    // Iterative in two climbs, one to size the result and one to fill it from the back,
    // so that neither depth nor an intermediate list of names costs stack or allocations.
    auto stops_below = [](const ModuleNode* node) { return node->parent_ == nullptr || node->parent_->name_.empty(); };
    std::size_t length = name_.size();
    for (const ModuleNode* node = this; !stops_below(node); node = node->parent_)
        length += 1 + node->parent_->name_.size();

    std::string qualified(length, '.');
    std::size_t end = length;
    for (const ModuleNode* node = this;; node = node->parent_) {
        end -= node->name_.size();
        node->name_.copy(qualified.data() + end, node->name_.size());
        if (stops_below(node)) break;
        --end;  // the separator, already in place
    }
    return qualified;
}

void ModuleNode::append_init(InitFunction function) {
    {
        const std::unique_lock lock(mutex_);
        init_functions_.push_back(InitEntry{.function = function, .invoked = false});
    }
    mark_dirty();
}

std::uint64_t ModuleNode::take_pending_callbacks(bool from_start, std::vector<InitFunction>& run_list) const {
    const std::unique_lock lock(mutex_);
    std::size_t pending = 0;
    for (const InitEntry& entry : init_functions_)
        pending += ((from_start || !entry.invoked) && entry.function != nullptr);
    // Reserved before any entry is marked, so an allocation failure leaves every entry
    // untaken instead of marking callbacks that would then never run.
    run_list.clear();
    run_list.reserve(pending);
    // A new module object has had none of the callbacks yet, and lost none.
    if (from_start) {
        for (InitEntry& entry : init_functions_) entry.invoked = false;
        callback_failure_.reset();
    }
    taken_from_ = init_functions_.size();
    for (std::size_t position = 0; position < init_functions_.size(); ++position) {
        InitEntry& entry = init_functions_[position];
        if (entry.invoked || entry.function == nullptr) continue;
        if (run_list.empty()) taken_from_ = position;
        run_list.push_back(entry.function);
        entry.invoked = true;
    }
    return ++passes_taken_;
}

}  // namespace quillforge::modgraft::module
