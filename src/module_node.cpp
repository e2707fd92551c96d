// The module node: its data, child lookup, listing and creation, dirty marking and
// qualified names.
#include <quillforge/modgraft/module.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <utility>

#include "byte_words.h"
#include "child_set.h"

namespace quillforge::modgraft::module {
namespace detail {

// Compared inline, a machine word at a time: module names are short, and a call to memcmp
// for each step of a merge cost more than the comparison itself.
bool name_before(std::string_view left, std::string_view right) noexcept {
    const std::size_t common = left.size() < right.size() ? left.size() : right.size();
    std::size_t offset = shared_whole_words(left, right, common);
    if (offset + sizeof(std::uint64_t) <= common) {
        // In big-endian order the first differing byte decides, as it does for memcmp.
        std::uint64_t left_word = word_at(left, offset);
        std::uint64_t right_word = word_at(right, offset);
        if constexpr (std::endian::native == std::endian::little) {
            left_word = __builtin_bswap64(left_word);
            right_word = __builtin_bswap64(right_word);
        }
        return left_word < right_word;
    }
    for (; offset < common; ++offset) {
        const auto left_byte = static_cast<unsigned char>(left[offset]);
        const auto right_byte = static_cast<unsigned char>(right[offset]);
        if (left_byte != right_byte) return left_byte < right_byte;
    }
    return left.size() < right.size();
}

}  // namespace detail

ModuleNode::ModuleNode(std::string name, ModuleNode* parent, FlagState shared_object_state, FlagState package_state)
    : name_(std::move(name)),
      parent_(parent),
      shared_object_state_(shared_object_state),
      package_state_(package_state) {}

ModuleNode::~ModuleNode() {
    // The implicit destruction would recurse once per level, and a path of tens of
    // thousands of segments would overflow the stack at exit. Instead, each node's
    // children are moved out before it goes, so every node is destroyed without children.
    if (children_ == nullptr) return;
    std::vector<std::unique_ptr<detail::ChildSet>> pending;
    pending.push_back(std::move(children_));
    while (!pending.empty()) {
        const std::unique_ptr<detail::ChildSet> batch = std::move(pending.back());
        pending.pop_back();
        for (std::size_t arrival = 0; arrival < batch->size(); ++arrival) {
            ModuleNode& child = batch->at(arrival);
            if (child.children_ != nullptr) pending.push_back(std::move(child.children_));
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
    const std::uint32_t hash = detail::name_hash(name);
    const std::shared_lock lock(mutex_);
    return children_ == nullptr ? nullptr : children_->find(name, hash);
}

std::vector<ModuleNode*> ModuleNode::children() const {
    {
        const std::shared_lock lock(mutex_);
        if (children_ == nullptr) return {};
        if (!children_->has_newcomers()) return children_->ordered();
    }
    // Children inserted out of name order since the last listing are merged in once, by
    // the first listing that finds them.
    const std::unique_lock lock(mutex_);
    children_->merge_newcomers();
    return children_->ordered();
}

std::vector<InitEntry> ModuleNode::init_entries() const {
    const std::shared_lock lock(mutex_);
    return init_functions_.to_vector();
}

// The exported signature takes the name by value; the child makes its own copy.
ModuleNode* ModuleNode::ensure_child(std::string name) {  // NOLINT(performance-unnecessary-value-param)
    bool placed = false;
    return ensure_child(name, FlagState::Unset, FlagState::Unset, nullptr, placed);
}

ModuleNode* ModuleNode::ensure_child(std::string_view name, FlagState shared_object_state, FlagState package_state,
                                     InitFunction function, bool& placed, bool mark) {
    placed = false;
    // Hashed before the lock is taken, to keep the lock's hold short.
    const std::uint32_t hash = detail::name_hash(name);
    const std::unique_lock lock(mutex_);
    if (children_ != nullptr)
        if (ModuleNode* const found = children_->find(name, hash)) return found;
    // Every allocation comes before the child is built: the copy of its name, made once,
    // then the room for it (the set itself for a first child). A failure frees what the
    // call allocated and leaves the children as they were. The states are in place before
    // the node is visible: a pass that copies the children at any moment sees a
    // shared-object child as one, never as a plain submodule.
    std::string owned_name(name);
    if (children_ == nullptr)
        children_ = std::make_unique<detail::ChildSet>();
    else
        children_->reserve_one();
    ever_had_child_.store(true, std::memory_order_seq_cst);
    ModuleNode& child = children_->emplace(std::move(owned_name), hash, this, shared_object_state, package_state);
    // Nobody else sees the child before this lock is released: the rest of its making
    // needs no lock of its own, and nothing of it can fail (a first callback is kept in
    // place). The registration's callback is in it before any pass can see it: no second
    // lock and no second marking, as appending it afterwards would take.
    if (function != nullptr) child.init_functions_.push_back(InitEntry{.function = function, .invoked = false});
    // Below a node declared lazy for its subtree, lazy from the start; see declare_lazy().
    const std::uint32_t lazy = lazy_.load(std::memory_order_relaxed);
    if ((lazy & kBelowLazySubtree) != 0 || (lazy & kLazyScopeBits) == static_cast<std::uint32_t>(LazyScope::Subtree))
        child.lazy_.store(kBelowLazySubtree, std::memory_order_relaxed);
    if (mark) mark_dirty();
    placed = function != nullptr;
    return &child;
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
    for (std::size_t position = 0; position < init_functions_.size(); ++position) {
        const InitEntry& entry = init_functions_[position];
        pending += ((from_start || !entry.invoked) && entry.function != nullptr);
    }
    // Reserved before any entry is marked, so an allocation failure leaves every entry
    // untaken instead of marking callbacks that would then never run.
    run_list.clear();
    run_list.reserve(pending);
    // A new module object has had none of the callbacks yet, and lost none.
    if (from_start) {
        for (std::size_t position = 0; position < init_functions_.size(); ++position)
            init_functions_[position].invoked = false;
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
