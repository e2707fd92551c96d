// modgraft: one process-wide tree of Python modules, registered by dotted path and
// applied to live module objects.
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#ifndef MODGRAFT_API
#define MODGRAFT_API __attribute__((visibility("default")))
#endif

namespace quillforge::modgraft::module {

// A callback that adds bindings to the module it is given.
using InitFunction = void (*)(nanobind::module_&);

// One registered callback. `invoked` turns true when a pass takes the callback for
// running, before it runs, and never turns back.
struct InitEntry {
    InitFunction function = nullptr;
    bool invoked = false;
};

// One node of the module tree.
//
// Ownership: the root owns its children and each node owns its own, so the tree is
// owned from the root downwards. Nodes and callback entries are never removed, so a
// node pointer stays valid until the root is destroyed at process exit.
//
// Shared state, and what guards it:
//   name_, parent_            fixed at construction; read without a lock.
//   shared_object_state_,
//   package_state_            atomics, relaxed: no lock, no ordering between threads
//                             is promised, only freedom from data races.
//   applied_                  atomic word holding the applied mark, a pass-under-way
//                             mark and a count (see kAppliedBit); sequentially
//                             consistent, see mark_dirty() and apply().
//   init_functions_           mutex_, exclusive for appending and for taking callbacks.
//   children_                 mutex_, shared for lookup and listing, exclusive for
//                             inserting.
//
// A thread holds at most one node lock at a time, and no node lock is held while a
// callback runs, while the interpreter is called or while a child is applied, so a
// callback may register further nodes and callbacks, its own node included.
//
// Registration never touches the interpreter and may run on any thread. apply(),
// apply_init() and set_package_path() call the interpreter's C API and must be called
// with the interpreter's global lock held; they neither take nor release it.
class ModuleNode {
public:
    // Three-valued package and shared-object attribute. A boolean converts as its value
    // plus one.
    enum class FlagState : std::uint32_t { Unset = 0, No = 1, Yes = 2 };

    // Builds a detached node: no callbacks, no children, not applied. Entering it into
    // the parent's children is ensure_child()'s work.
    MODGRAFT_API ModuleNode(std::string name, ModuleNode* parent, FlagState shared_object_state,
                            FlagState package_state);

    // Destroys the whole subtree without recursing once per level, so that any depth the
    // registry accepts is also torn down. Takes no lock and runs no callback.
    MODGRAFT_API ~ModuleNode();

    ModuleNode(const ModuleNode&) = delete;
    ModuleNode& operator=(const ModuleNode&) = delete;

    // The node's own path segment (any bytes; empty for the root).
    const std::string& name() const noexcept { return name_; }
    // The owning node; null for the root.
    ModuleNode* parent() const noexcept { return parent_; }

    // The attribute operations take no lock and mark nothing dirty.
    FlagState shared_object_state() const noexcept {
        return shared_object_state_.load(std::memory_order_relaxed);
    }
    bool is_shared_object() const noexcept { return shared_object_state() == FlagState::Yes; }
    void set_shared_object_state(FlagState state) noexcept {
        shared_object_state_.store(state, std::memory_order_relaxed);
    }
    void set_shared_object(bool shared_object) noexcept {
        set_shared_object_state(shared_object ? FlagState::Yes : FlagState::No);
    }

    FlagState package_state() const noexcept { return package_state_.load(std::memory_order_relaxed); }
    bool is_package() const noexcept { return package_state() == FlagState::Yes; }
    void set_package_state(FlagState state) noexcept {
        package_state_.store(state, std::memory_order_relaxed);
    }
    void set_package(bool package) noexcept { set_package_state(package ? FlagState::Yes : FlagState::No); }

    // True once a pass over this node has completed and nothing has changed in its
    // subtree since the pass began. Lock-free.
    bool applied() const noexcept { return (applied_.load(std::memory_order_acquire) & kAppliedBit) != 0; }

    // Clears the applied mark on this node and on every ancestor up to the root, and
    // counts a change on each, so that a pass under way on any of them leaves it unapplied.
    // Takes no lock.
    MODGRAFT_API void mark_dirty() const noexcept;

    // The child of exactly this name (byte-wise, no splitting at dots), or null.
    // Shared lock.
    MODGRAFT_API ModuleNode* find_child(std::string_view name) const;

    // A snapshot of the children in byte-wise name order. Shared lock.
    MODGRAFT_API std::vector<ModuleNode*> children() const;

    // A snapshot of the registered callbacks in registration order. Shared lock.
    MODGRAFT_API std::vector<InitEntry> init_entries() const;

    // The child of this name, made (both states Unset) and marking this node dirty when
    // it is missing. The name is one segment, taken unchanged. Exclusive lock. On
    // std::bad_alloc the node is as it was.
    MODGRAFT_API ModuleNode* ensure_child(std::string name);

    // The qualified name: the names from below the root joined by dots. The climb stops
    // below a parent whose name is empty. No lock.
    MODGRAFT_API std::string full_name() const;

    // The single root: empty name, both states No. Constructed on first use, also under
    // concurrent first calls; destroyed with the whole tree at exit.
    MODGRAFT_API static ModuleNode* root();

    // The node a dotted path names, or null as soon as a segment has no node. Empty
    // segments are skipped; a path without a non-empty segment names the root.
    MODGRAFT_API static ModuleNode* from(const std::string& path);

    // Walks the path creating missing nodes, sets the target's package and shared-object
    // states and appends the callback (when non-null), marking the target dirty. An
    // empty path returns the root and changes nothing. Takes one node lock at a time and
    // never calls the interpreter, so it may run in a static initialiser and on any
    // thread. Throws only std::bad_alloc (and std::system_error should a lock refuse).
    MODGRAFT_API static ModuleNode* create(const std::string& path, InitFunction function, bool package,
                                           bool shared_object);

    // As create(), leaving the target's states as they are.
    MODGRAFT_API static ModuleNode* extend(const std::string& path, InitFunction function);

    // Brings `module` and, below it, this node's subtree up to date: runs the callbacks
    // no earlier pass took (in registration order, once each), gives a package its
    // __path__, then for each child that is not a shared object, in name order and depth
    // first, reuses the module's attribute of that name or creates a submodule, enters
    // it in sys.modules under the parent's __name__ plus the child's name, attaches it
    // and applies the child to it. An applied node returns at once. Needs the
    // interpreter's global lock. Holds this node's lock only while taking the callbacks
    // (exclusive) and copying the children (shared), never while a callback runs.
    // Throws std::runtime_error "failed to create submodule", "failed to register
    // submodule" or "failed to attach submodule" with the interpreter's error left
    // pending; "submodule name contains a null byte" or "module handle is empty" with
    // none; set_package_path()'s errors; and a callback's exception unchanged. When
    // another copy of libmodgraft was loaded into the process before this one (a vendored
    // copy, or a second install), the first pass of this copy that gets past the early
    // return throws "libmodgraft is loaded twice, first from <file>, then from <file>: ..."
    // before touching anything, with no interpreter error pending.
    MODGRAFT_API void apply(nanobind::module_& module) const;

private:
    using Children = std::map<std::string, std::unique_ptr<ModuleNode>, std::less<>>;

    // The word in applied_: bit 0 is the applied mark; bit 1 says that a pass has begun
    // on the node and no change has happened since; the bits above count changes and
    // pass beginnings, so that a pass can tell at completion whether anything came
    // between. A change that finds neither bit set has no mark to clear and no pass to
    // tell, and only reads the word: registrations before the first application, the
    // usual case, then write no ancestor's word, the root's least of all.
    static constexpr std::uint64_t kAppliedBit = 1;
    static constexpr std::uint64_t kWatchedBit = 2;
    static constexpr std::uint64_t kCountStep = 4;

    // Appends a callback under the exclusive lock, then marks the node dirty.
    void append_init(InitFunction function);
    // Takes the callbacks not yet invoked, marking them, under the exclusive lock.
    std::vector<InitFunction> take_pending_callbacks() const;

    const std::string name_;
    ModuleNode* const parent_;
    std::atomic<FlagState> shared_object_state_;
    std::atomic<FlagState> package_state_;
    mutable std::vector<InitEntry> init_functions_;
    mutable std::atomic<std::uint64_t> applied_{0};
    mutable std::shared_mutex mutex_;
    // std::less<> lets lookups use a string_view without an owned copy; the order stays
    // std::string's, bytes compared as unsigned values.
    Children children_;
};

// Puts os.path.dirname of the module's __file__ into its __path__: a __path__ that is a
// list is kept, the same object, with the directory inserted first when the list lacks
// it; any other or no __path__ is replaced by a new one-element list holding the
// directory. Needs the interpreter's global lock; takes no node lock. Throws
// std::runtime_error, the interpreter's error left pending as the failing call set it:
// "failed to import os module", "failed to access os.path", "failed to access
// os.path.dirname", "failed to access module __file__", "failed to compute package
// path", "failed to read module __path__", "failed to extend module __path__", "failed
// to create package path list" or "failed to set module __path__"; the module is
// unchanged unless the final assignment was reached.
// "module handle is empty" for an empty handle, with no error pending.
MODGRAFT_API void set_package_path(nanobind::module_& module);

// Applies `node` to `module`, as ModuleNode::apply() does; the one call an extension
// module makes in its init: apply_init(ModuleNode::from(path), module). Throws
// "modgraft module node not initialized" for a null node, as from() gives for a path
// that was never registered, and "module handle is empty" for an empty handle, both
// before touching anything and with no interpreter error pending.
MODGRAFT_API void apply_init(ModuleNode* node, nanobind::module_& module);

}  // namespace quillforge::modgraft::module
