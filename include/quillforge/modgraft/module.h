// modgraft: one process-wide tree of Python modules, registered by dotted path and
// applied to live module objects.
//
//   #include <quillforge/modgraft/module.h>
//   namespace mg = quillforge::modgraft::module;
//
//   // A binding file registers a callback for a path, relative to the package that
//   // modgraft_add_extension(... PACKAGE skyline) names; any number of files may:
//   MODGRAFT_REGISTER(bind_shapes, m, mg::at(".shapes").doc("Plane shapes.")) {
//       nb::class_<Circle>(m, "Circle");
//   }
//   // Order between files, where a binding needs another's types:
//   MODGRAFT_REGISTER(bind_solids, m, mg::at(".solids").after("bind_shapes")) { ... }
//
//   // A module bound at its first use rather than at import:
//   [[maybe_unused]] static const mg::ModuleNode* const lazy =
//       mg::ModuleNode::declare_lazy("skyline.solids");
//
//   // The extension module's init applies the registered tree to its module:
//   NB_MODULE(_core, package) { mg::apply_init(mg::ModuleNode::from("skyline"), package); }
//
// The README shows a whole package; docs/reference.md gives the semantics and every error.
// Everything in namespace detail, and under detail/, is private.
#pragma once

#include <nanobind/nanobind.h>
// MODGRAFT_RELEASE, the release whose header this is; written by modgraft's build.
#include <quillforge/modgraft/version.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

// A free-threaded CPython build is refused already when CMake configures against it
// (modgraft_require_gil); this stops any other build at its first use of the header.
#ifdef Py_GIL_DISABLED
#error "modgraft needs a CPython build with the global interpreter lock; this one is free-threaded (Py_GIL_DISABLED)"
#endif

#ifndef MODGRAFT_API
#define MODGRAFT_API __attribute__((visibility("default")))
#endif

namespace quillforge::modgraft::module {

// A callback that adds bindings to the module it is given.
using InitFunction = void (*)(nanobind::module_&);

// Called while an exception is being handled: raises it as the interpreter's pending
// error. A lazy node's first use runs its callbacks under a hook that the interpreter
// calls, and no C++ exception may reach the interpreter.
using ExceptionTranslator = void (*)() noexcept;

// One registered callback. `invoked` turns true when a pass takes the callback for
// running on the node's module object, before it runs. It turns false again only when
// the node is applied to another module object, whose pass then takes every callback.
struct InitEntry {
    InitFunction function = nullptr;
    bool invoked = false;
};

// Where a registration was made, for diagnostics: the file and line of the call and the
// function it names (the callback's own name when MODGRAFT_REGISTER makes the
// registration, else the function that made the call, empty at namespace scope).
struct SourceLocation {
    const char* file = "";
    std::uint32_t line = 0;
    const char* function = "";

    // The location of the call that evaluates the default argument.
    static constexpr SourceLocation here(const char* file = __builtin_FILE(), std::uint32_t line = __builtin_LINE(),
                                         const char* function = __builtin_FUNCTION()) noexcept {
        SourceLocation location;
        location.file = file;
        location.line = line;
        location.function = function;
        return location;
    }
};

// What a registration recorded beyond its callback, as ModuleNode::registration_info()
// reads it back: its name, the registrations it runs after, its docstring and where it
// was made.
struct RegistrationInfo {
    std::string path;
    std::string name;
    std::vector<std::string> after;
    std::string doc;
    std::string file;
    std::uint32_t line = 0;
    std::string function;
};

// What became of a pass's callbacks when one of them left by an exception. The exception
// itself is not caught: it reaches the caller of apply() unchanged, and this record is
// all that stays on the node. Callbacks are named by their position in init_entries().
struct CallbackFailure {
    // The node's pass that lost the callbacks, counted from 1 over the passes that took
    // callbacks for the node.
    std::uint64_t pass = 0;
    // The callback that threw.
    std::size_t thrown = 0;
    // The callbacks that the pass had taken to run after `thrown`, in run order. They never
    // ran, and stay marked invoked: no later pass over the same module object runs them,
    // unless the failure was a lazy node's first use that an interrupt or a MemoryError
    // ended, which gives them and `thrown` back (release_lost_callbacks()) and drops the
    // record.
    std::vector<std::size_t> lost;
};

}  // namespace quillforge::modgraft::module

#include <quillforge/modgraft/detail/node_state.h>
#include <quillforge/modgraft/detail/raise_with_nanobind.h>

namespace quillforge::modgraft::module {

// How far a lazy declaration reaches: the node alone, or the node and every node below
// it, also those registered later.
enum class LazyScope : std::uint32_t { None = 0, Node = 1, Subtree = 2 };

// What became of a lazy node's callbacks, as the last pass that reached it left them.
enum class Materialisation : std::uint32_t {
    // The node is eager, or lazy and no pass has reached it yet.
    None = 0,
    // A pass created its module and left the callbacks for the first use.
    Deferred = 1,
    // A first use (or modgraft.materialise) ran them.
    Materialised = 2,
    // One of them threw while materialising; see materialisation_failure().
    Failed = 3,
};

class Registration;

// One node of the module tree: a dotted path's segment, its callbacks, its children.
//
// Nodes are never removed or moved, and the tree is never destroyed, so a node pointer
// stays valid, and the node of its path, for the life of the process. Registration
// (create, extend, register_callback, declare_lazy) never touches the interpreter and may
// run on any thread, in a static initialiser too; a callback may register further nodes
// and callbacks, its own node included. apply(), apply_init() and set_package_path() call
// the interpreter's C API and must be called with its global lock held.
//
// A pass brings a module up to date with its node's subtree: each callback runs once per
// module object, a package gets its __path__, and each child's submodule is found or
// created, entered in sys.modules and attached. Applying a node again to the same module
// does only what changed since; any other module object gets the whole subtree. One pass
// over a node runs at a time; a thread that meets another thread's pass waits for it.
// Lazy nodes defer their callbacks to the first use of their module.
//
// What each of these means in full, with every error message and the interpreter error it
// leaves: docs/reference.md. How the class keeps it: its private part, below.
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
    FlagState shared_object_state() const noexcept { return shared_object_state_.load(std::memory_order_relaxed); }
    bool is_shared_object() const noexcept { return shared_object_state() == FlagState::Yes; }
    void set_shared_object_state(FlagState state) noexcept {
        shared_object_state_.store(state, std::memory_order_relaxed);
    }
    void set_shared_object(bool shared_object) noexcept {
        set_shared_object_state(shared_object ? FlagState::Yes : FlagState::No);
    }

    FlagState package_state() const noexcept { return package_state_.load(std::memory_order_relaxed); }
    bool is_package() const noexcept { return package_state() == FlagState::Yes; }
    void set_package_state(FlagState state) noexcept { package_state_.store(state, std::memory_order_relaxed); }
    void set_package(bool package) noexcept { set_package_state(package ? FlagState::Yes : FlagState::No); }

    // True once a pass over this node has completed and nothing has changed in its
    // subtree since the pass began: applied to the module object of that pass. Lock-free.
    bool applied() const noexcept { return (applied_.load(std::memory_order_acquire) & kAppliedBit) != 0; }

    // Clears the applied mark on this node and on every ancestor up to the root, and
    // counts a change on each, so that a pass under way on any of them leaves it unapplied.
    // Takes no lock.
    MODGRAFT_API void mark_dirty() const noexcept;

    // The child of exactly this name (byte-wise, no splitting at dots), or null.
    // Shared lock.
    MODGRAFT_API ModuleNode* find_child(std::string_view name) const;

    // A snapshot of the children in byte-wise name order. Shared lock; exclusive instead
    // for the first listing after children were inserted out of that order, which sorts
    // them in once. On std::bad_alloc the order kept is as it was.
    MODGRAFT_API std::vector<ModuleNode*> children() const;

    // A snapshot of the registered callbacks in registration order. Shared lock.
    MODGRAFT_API std::vector<InitEntry> init_entries() const;

    // The last pass over this node whose callback threw, or nothing. Recorded as the
    // exception leaves the callback, without catching it; kept until a pass over a new
    // module object takes every callback again (a later pass over the same object keeps
    // it, as it leaves the lost callbacks alone). Every position in the record is one of
    // init_entries(), whose entry is marked invoked. When memory runs out while
    // recording, the earlier record stays. Shared lock.
    MODGRAFT_API std::optional<CallbackFailure> callback_failure() const;

    // The child of this name, made (both states Unset) and marking this node dirty when
    // it is missing. The name is one segment, taken unchanged. Exclusive lock. On
    // std::bad_alloc the node is as it was.
    MODGRAFT_API ModuleNode* ensure_child(std::string name);

    // The qualified name: the names from below the root joined by dots. The climb stops
    // below a parent whose name is empty. No lock.
    MODGRAFT_API std::string full_name() const;

    // The single root: empty name, both states No. Constructed on first use, also under
    // concurrent first calls; never destroyed, nor is the tree below it.
    MODGRAFT_API static ModuleNode* root();

    // The node a dotted path names, or null as soon as a segment has no node. Empty
    // segments are skipped; a path without a non-empty segment names the root.
    MODGRAFT_API static ModuleNode* from(const std::string& path);

    // Walks the path creating missing nodes, sets the target's package and shared-object
    // states and appends the callback (when non-null), marking the target dirty. An
    // empty path returns the root and changes nothing. Takes one node lock at a time and
    // never calls the interpreter, so it may run in a static initialiser and on any
    // thread. Throws only std::bad_alloc (and std::system_error should a lock refuse).
    // Each registration is also counted in this copy's record, which other copies of the
    // library read to report registrations that their tree would never see.
    MODGRAFT_API static ModuleNode* create(const std::string& path, InitFunction function, bool package,
                                           bool shared_object);

    // As create(), leaving the target's states as they are.
    MODGRAFT_API static ModuleNode* extend(const std::string& path, InitFunction function);

    // Registers `function` for the registration's path (see Registration): as create()
    // does when the registration sets the package or shared-object state (the one it sets;
    // the other is left as it is), as extend() does otherwise. The registration's name,
    // order, docstring and location are recorded for the pass and for diagnostics. A
    // relative path that cannot be resolved registers nothing and is reported by every
    // later pass. Never calls the interpreter; throws only std::bad_alloc.
    MODGRAFT_API static ModuleNode* register_callback(const Registration& registration, InitFunction function);

    // What the registration of callback `position` (of init_entries()) recorded, or nothing
    // for a callback registered by create() or extend(). Takes the node's shared lock and
    // the registrations' own.
    MODGRAFT_API std::optional<RegistrationInfo> registration_info(std::size_t position) const;

    // Declares the node of `path` lazy (see the class comment), creating it as extend()
    // does, and appends `dependencies`, dotted paths of modules that must be materialised
    // before its callbacks run (shared types, base classes, default-argument types). A
    // wider scope than the node had replaces it; a narrower one leaves it. A dependency
    // need not be registered yet: it is imported by its path at the first use. A first use
    // whose dependency cannot be had (not importable, failed, a cycle, still materialising)
    // raises ImportError naming it, with the dependency's own error as the cause, and
    // leaves the node deferred and not failed: a later use tries again. Never calls the
    // interpreter; an empty path returns the root and changes nothing.
    static ModuleNode* declare_lazy(const std::string& path, LazyScope scope = LazyScope::Node,
                                    const std::vector<std::string>& dependencies = {}) {
        return declare_lazy(path, scope, dependencies, &detail::raise_with_nanobind<>);
    }
    // As above, with the translator that raises a callback's exception at a first use; the
    // last one declared for a node is used for it and for the non-lazy nodes below it.
    MODGRAFT_API static ModuleNode* declare_lazy(const std::string& path, LazyScope scope,
                                                 const std::vector<std::string>& dependencies,
                                                 ExceptionTranslator translator);

    // The scope this node was declared lazy with; None for an eager node (which may still
    // be lazy through an ancestor's Subtree). Lock-free.
    LazyScope lazy_scope() const noexcept {
        return static_cast<LazyScope>(lazy_.load(std::memory_order_relaxed) & kLazyScopeBits);
    }
    // True when the node is declared lazy or lies below a node declared lazy for its
    // subtree (also one inserted after the declaration). Lock-free.
    bool is_lazy() const noexcept { return lazy_.load(std::memory_order_relaxed) != 0; }
    // The dependencies declared for this node, in declaration order. Shared lock.
    MODGRAFT_API std::vector<std::string> lazy_dependencies() const;
    // What the last pass that reached this node did with its callbacks. Lock-free.
    Materialisation materialisation() const noexcept { return materialisation_.load(std::memory_order_relaxed); }
    // "<type>: <message>" of the exception that the last failed materialisation of this
    // node raised, or nothing. Shared lock.
    MODGRAFT_API std::optional<std::string> materialisation_failure() const;

    // Brings `module` and, below it, this node's subtree up to date: runs the callbacks
    // no earlier pass took for this module object (in registration order, once each),
    // gives a package its __path__, then for each child that is not a shared object, in
    // name order and depth first, reuses the module's attribute of that name when it is
    // the submodule (a module whose own __name__ is the parent's __name__ plus the child's
    // name) or, when there is no such attribute, creates a submodule, enters it in
    // sys.modules under that name, attaches it and applies the child to it; any other
    // attribute fails the pass before anything is bound into it. A node applied to this very object
    // returns at once. Each callback gets a handle of its own, and the pass holds its own
    // reference to the module object throughout, so a callback that rebinds its handle
    // changes nothing for the rest of the pass. Passes over one node are serialised as
    // the class comment says. Needs the interpreter's global lock, which it releases only
    // while it waits for another thread's pass. Holds this node's lock only while taking
    // the callbacks (exclusive) and copying the children (shared), never while a callback
    // runs.
    // Throws std::runtime_error with one of the messages of docs/reference.md's Errors,
    // the interpreter's error left pending as the failing call set it where one failed;
    // a callback's exception passes unchanged, never caught on its way, and leaves
    // callback_failure() on the callback's node. When another copy of libmodgraft was
    // loaded into the process before this one, the first pass of this copy that gets past
    // the early return throws "libmodgraft is loaded twice, ..." before touching anything,
    // and so does every such pass of the first copy while a later copy holds registrations.
    MODGRAFT_API void apply(nanobind::module_& module) const;

private:
    // How the class keeps its contract.
    //
    // Ownership: the root owns its children and each node owns its own, so the tree is
    // owned from the root downwards; a child node lives in its parent's set of children and
    // never moves. Nodes and callback entries are never removed, so a
    // node pointer stays valid for the life of the process (the tree is never destroyed, not
    // even at exit, so that threads still running then find it alive), and stays the
    // node of its path: registration keeps, per thread, the nodes of the last path it
    // registered and reuses them for the segments that the next path shares.
    //
    // Shared state, and what guards it:
    //   name_, parent_            fixed at construction; read without a lock.
    //   shared_object_state_,
    //   package_state_            atomics, relaxed: no lock, no ordering between threads
    //                             is promised, only freedom from data races.
    //   applied_                  atomic word holding the applied mark, a pass-under-way
    //                             mark and a count (see kAppliedBit); sequentially
    //                             consistent, see mark_dirty() and apply().
    //   init_functions_,
    //   passes_taken_,
    //   taken_from_,
    //   callback_failure_         mutex_, exclusive for appending, for taking callbacks and
    //                             for recording a failed callback; shared for reading.
    //   children_                 mutex_, shared for lookup and listing, exclusive for
    //                             inserting and for the one listing that first finds
    //                             children inserted out of name order, which it merges
    //                             into the order kept for later listings; null until the
    //                             first child is inserted.
    //   ever_had_child_           atomic, sequentially consistent: set before the first
    //                             child is inserted, read by a pass after it wrote its
    //                             watched mark (a pass skips the children of a node that
    //                             never had one).
    //   pass_owner_               atomic word naming the thread whose pass over the node is
    //                             under way (zero when none) and whether threads wait for it.
    //   identity_                 written only by the thread named in pass_owner_; see
    //                             detail::ModuleIdentity.
    //
    // A thread holds at most one node lock at a time, and no node lock is held while a
    // callback runs, while the interpreter is called or while a child is applied, so a
    // callback may register further nodes and callbacks, its own node included.
    //
    // Passes. At most one pass over a node is under way at a time. A thread that applies a
    // node whose pass another thread is running waits, with the interpreter's lock released,
    // until that pass has ended, and then completes whatever is left; it never returns before
    // the node is complete. A pass over a node that the same thread is already running (a
    // callback that applies its own node, directly or by importing a module that does)
    // returns at once and leaves the work to the outer pass, as a partly initialised module
    // does under Python's import system. When waiting would close a cycle, the thread that
    // would close it returns at once instead of waiting, leaving the node to the pass under
    // way: a cycle of threads waiting for each other's passes, also through Python's module
    // locks (the pass's thread blocked importing a module that the waiting thread is
    // importing), which the wait reads from the import system's own table of blocked
    // threads every 20 ms. A waiting thread checks for signals as often, and a signal
    // handler's exception (KeyboardInterrupt) ends its wait with nothing held. A waiting
    // thread that the interpreter would end while it is being finalised (CPython 3.12 and
    // 3.13 end a daemon thread that takes the interpreter's lock back by unwinding its
    // stack) stays in its wait until the process ends, touching nothing, as CPython 3.14
    // leaves such threads.
    // A pass holds its node while it applies the children, so a thread may hold the passes
    // of a whole path; it holds no node lock meanwhile. A pass recurses once per level of
    // the tree and looks at the thread's stack every 32 levels: with less than 128 KiB of it
    // left, it fails with "module tree too deep for this thread's stack: ..." rather than
    // overflow it.
    //
    // Module identity. A node's callbacks run once for each module object that its passes
    // build. Applying a node again to the object that its last pass was given does only the
    // new work; applying it to any other object (a re-imported module, a module of a
    // restarted interpreter) gives that object the result of a first application: every
    // callback of the node and of its subtree runs again for it, shared-object children
    // apart. No strong reference to a module object is kept beyond a pass; a child keeps the
    // name object that its module was found or attached under in its parent's dict, for the
    // interpreter that made it, so that a re-application finds each clean child there with
    // one lookup and makes nothing: a child that the parent no longer holds under that name
    // is looked up in full, and created again or refused as on a first pass. A parent of
    // many children has its dict watched, and while no watched dict has changed since a
    // pass found every child in place, the next pass takes its clean children without a
    // lookup. A node whose
    // module object is alive in another interpreter that has not ended is not applied in
    // this one: that application fails instead.
    //
    // Callback failures. Nothing catches a callback's exception. As it leaves the callback,
    // the node records the callback, the callbacks that the same pass had taken to run after
    // it (marked invoked, never run) and the pass's number; callback_failure() reads the
    // record. Between a record and a pass over a new module object, which drops it, every
    // entry it names stays marked invoked.
    //
    // Lazy nodes. A node declared lazy (declare_lazy(), at registration, for the node or its
    // whole subtree) is eager for the pass that applies it directly, but a pass that reaches
    // it as a child creates, describes, registers and attaches its module as for any child,
    // and then defers its callbacks and those of its subtree's non-lazy nodes (whose modules
    // it creates all the same) to the first use: a missing attribute other than a dunder,
    // dir(), __all__, __version__, __version_info__, or `from m import *`. __path__, __file__
    // and every other dunder never materialise. A first use is a pass like any other over the
    // lazy node and the same module object: one at a time, other threads waiting; each
    // callback once per module object. Its declared dependencies (less the node itself; one
    // with a dunder segment is refused with ImportError, importing nothing), and an
    // enclosing lazy node not yet materialised, are imported and materialised first, in the
    // same thread, walked with a list of their own rather than by recursion, so that the
    // chain's length never bears on the thread's stack. A callback that throws while
    // materialising reaches the Python caller with its own type, as a bound nanobind
    // function would raise it, through the translator that declare_lazy() compiles into the
    // declaring extension module (without one, the standard exceptions map as nanobind maps
    // them and anything else becomes RuntimeError); an Exception other than MemoryError is
    // recorded on the node and on the module, and every later use of the module, or of a
    // module below it, raises ImportError naming it. A BaseException that is no Exception
    // (KeyboardInterrupt) or a MemoryError is not recorded: the callback it left and those
    // its pass lost are marked not invoked again, and the node stays deferred. A failure of
    // the library in a first use (package step, module table) raises ImportError with its
    // message, the interpreter's error as the cause, and is not recorded. A first use whose
    // pass another thread holds while waiting for this one raises ImportError naming the
    // cycle. A lookup that misses in the module while
    // the calling thread runs its first use (as nanobind makes for each function it binds)
    // raises AttributeError(name) at once: each such error is new to whoever sees it, though
    // the pass raises one object again while nothing else holds it and nothing has been set
    // on it since. The deferral lives in two hooks in the module's dict, __getattr__ and
    // __dir__, which a successful materialisation removes; a module that already has either,
    // or an object that is no plain module, is materialised at once instead. A module of
    // type types.ModuleType exactly wears modgraft.LazyModule while deferred, a subclass of
    // the same layout whose lookup calls the __getattr__ hook at once for a missing name
    // that makes a first use, and whose __doc__ and __dict__, data descriptors over the
    // module's dict, make a first use when read (outside the module's own first use, or the
    // pass that defers it), so that help(), vars() and doctest find the bindings; setting or
    // deleting any attribute but a probe's dunder makes the first use before it, so the
    // assignment replaces the binding; __module__ reads the module's dict alone, as for a
    // plain module; and __reduce_ex__ pickles it by its name; a successful materialisation
    // gives it types.ModuleType back, unless a callback assigned another __class__
    // meanwhile. With the environment variable MODGRAFT_EAGER set to "1" (any other value
    // leaves lazy nodes lazy) when a pass first meets a lazy node, every node of the process
    // is eager, and a lazy node's declared dependencies are still bound before it: a pass gives
    // a child whose subtree declares a dependency on a sibling (or below one) its turn after
    // that sibling, and imports a dependency outside the module it applies first.
    //
    // Nodes are complete when they become visible: create() inserts a missing target node
    // with its package and shared-object states already set, and ensure_child() gives a new
    // child its first callback and its lazy mark while it holds the parent's exclusive lock,
    // before any other thread can find the child.
    //
    // Registration never touches the interpreter and may run on any thread. apply(),
    // apply_init() and set_package_path() call the interpreter's C API and must be called
    // with the interpreter's global lock held; they neither take nor release it.

    // The word in applied_: bit 0 is the applied mark; bit 1 says that a pass has begun
    // on the node and no change has happened since; the bits above count changes and
    // pass beginnings, so that a pass can tell at completion whether anything came
    // between. A change that finds neither bit set has no mark to clear and no pass to
    // tell, and only reads the word: registrations before the first application, the
    // usual case, then write no ancestor's word, the root's least of all.
    static constexpr std::uint64_t kAppliedBit = 1;
    static constexpr std::uint64_t kWatchedBit = 2;
    static constexpr std::uint64_t kCountStep = 4;
    // The word in lazy_: the declared LazyScope in the low bits, and a bit for a node below
    // one declared for its subtree, given to a child before it becomes visible.
    static constexpr std::uint32_t kLazyScopeBits = 3;
    static constexpr std::uint32_t kBelowLazySubtree = 4;

    friend class detail::Pass;
    friend class detail::Deferral;

    // The child of this name, inserted with the given states when it is missing; an
    // existing child is returned as it is. Exclusive lock. A non-null `function` is put
    // into a missing child as its first callback before the child becomes visible;
    // `placed` tells whether it was (an existing child gets nothing here). An inserted
    // child marks this node dirty unless `mark` is false, for a registration that inserts
    // a chain of nodes and marks once, from the deepest.
    // The name is copied once, into the inserted child; looking up an existing child copies
    // nothing.
    ModuleNode* ensure_child(std::string_view name, FlagState shared_object_state, FlagState package_state,
                             InitFunction function, bool& placed, bool mark = true);
    // The node of a non-empty dotted path, inserting missing nodes; a missing target node
    // gets the given states, and `function` as its first callback, before it becomes
    // visible, intermediate ones Unset. `placed` tells whether the callback was put in.
    static ModuleNode* insert_path(const std::string& path, FlagState shared_object_state, FlagState package_state,
                                   InitFunction function, bool& placed);
    // Appends a callback under the exclusive lock, then marks the node dirty.
    void append_init(InitFunction function);
    // Takes the callbacks not yet invoked for the node's module object into `run_list`
    // (cleared first), marking them, under the exclusive lock; with `from_start`, the node
    // has a new module object and every callback is taken again, and an earlier failure
    // record is dropped. A walk passes one list to every node, so that it allocates once
    // rather than once per node. Returns the pass's number, counted from 1.
    std::uint64_t take_pending_callbacks(bool from_start, std::vector<InitFunction>& run_list) const;
    // Records that callback `thrown` of the `taken` callbacks that pass `pass` took threw:
    // the callbacks after it are lost. Exclusive lock. Never throws: when the record
    // cannot be allocated, the earlier one stays.
    void record_callback_failure(std::uint64_t pass, std::size_t taken, std::size_t thrown) const noexcept;
    // Gives back what the recorded failure took: the callback that threw and those its pass
    // lost with it are marked not invoked, and the record is dropped, so that the next pass
    // over the same module object runs them. For a first use that an interrupt or a
    // MemoryError ended, which is no failure of the node. Exclusive lock.
    void release_lost_callbacks() const noexcept;

    const std::string name_;
    ModuleNode* const parent_;
    std::atomic<FlagState> shared_object_state_;
    std::atomic<FlagState> package_state_;
    mutable std::atomic<std::uint64_t> applied_{0};
    mutable detail::NodeLock mutex_;
    // Made with the first child: a leaf, most nodes of a tree, has none.
    std::unique_ptr<detail::ChildSet> children_;
    mutable std::atomic<std::uintptr_t> pass_owner_{0};
    mutable detail::ModuleIdentity identity_;
    // Last, behind the words that the early return of apply() reads.
    mutable detail::InitEntries init_functions_;
    mutable std::uint64_t passes_taken_ = 0;
    // The position of the first entry that the last pass took: a pass takes every entry
    // from there on, as entries are only appended and each pass marks all it takes.
    mutable std::size_t taken_from_ = 0;
    // Null until a callback throws: most nodes never need one.
    mutable std::unique_ptr<CallbackFailure> callback_failure_;
    // Set, before the first child is inserted, for good: a pass over a node that never
    // had a child (a leaf, most nodes of a tree) skips the snapshot of its children and
    // its lock. A child inserted after the pass read it unset also clears the pass's
    // watched mark, so that the node stays unapplied for the next pass.
    std::atomic<bool> ever_had_child_{false};
    std::atomic<std::uint32_t> lazy_{0};
    mutable std::atomic<Materialisation> materialisation_{Materialisation::None};
    // What a lazy declaration or a failed first use leaves; null for every other node.
    // Guarded by mutex_.
    mutable std::unique_ptr<detail::LazyDetails> lazy_details_;
};

// A registration spelled out with named settings: the path, the package and
// shared-object states, a name, the registrations it must run after and a docstring.
//
// Order. Callbacks run in registration order, a node's before its children's, except
// where a registration declares after(NAME): then the registration named NAME runs
// first, in the same pass, whether it belongs to the same node, to a node below (whose
// module is then created, entered and attached ahead of its turn) or to a node that the
// pass holds further up. A name is resolved among the registrations of the same
// top-level package first, then among all. Before a pass runs any callback of a subtree,
// it checks the subtree's declarations: a name that no registration has, a name that
// more than one has, a cycle, and a relative path that could not be resolved each fail
// the pass with std::runtime_error naming the registrations involved, and nothing has
// run. A registration that must run first in a module the pass cannot reach (outside the
// applied subtree and not yet run, in a separately loaded module, in a lazy module)
// fails the pass when its turn comes, naming both. An exception from a registration run
// ahead is recorded on its own node, and on the node whose callback waited for it as
// that callback's. Declarations are honoured by passes that begin after they were
// registered; a process that declares none runs the plain order, as before declarations
// existed. The environment variable MODGRAFT_ORDER_TRIAL, which only the order checker
// (python -m modgraft check-order) sets, makes passes try other orders and trace each
// callback to standard error.
//
// Docstring. The pass sets the module's __doc__ to it just before the callback runs.
class Registration {
public:
    // `path` is dotted as for create(). A path that begins with a dot is relative to the
    // package given as `package_root`: ".cif" in "gemmi" is "gemmi.cif", "." is "gemmi".
    explicit Registration(std::string path, SourceLocation where = SourceLocation::here(),
                          const char* package_root = nullptr)
        : path_(std::move(path)), where_(where), package_root_(package_root != nullptr ? package_root : "") {}

    // The node is (or is not) a package, whose module gets a __path__.
    Registration& package(bool package = true) {
        package_ = package ? ModuleNode::FlagState::Yes : ModuleNode::FlagState::No;
        return *this;
    }
    // The node stands for a module loaded as a separate shared object.
    Registration& shared_object(bool shared_object = true) {
        shared_object_ = shared_object ? ModuleNode::FlagState::Yes : ModuleNode::FlagState::No;
        return *this;
    }
    // The name that other registrations' after() refer to. MODGRAFT_REGISTER names a
    // registration after its callback unless it is given one.
    Registration& named(std::string name) {
        name_ = std::move(name);
        return *this;
    }
    // The registration named `name` runs before this one; see the class comment.
    Registration& after(std::string name) {
        after_.push_back(std::move(name));
        return *this;
    }
    // The module's docstring, set as the callback runs.
    Registration& doc(std::string text) {
        doc_ = std::move(text);
        return *this;
    }
    // The callback's own name, for diagnostics, and its registration's name when none is
    // given: what MODGRAFT_REGISTER passes.
    Registration& callback_name(const char* function) {
        where_.function = function;
        if (name_.empty()) name_ = function;
        return *this;
    }

    const std::string& path() const noexcept { return path_; }
    const SourceLocation& where() const noexcept { return where_; }
    const std::string& package_root() const noexcept { return package_root_; }
    ModuleNode::FlagState package_state() const noexcept { return package_; }
    ModuleNode::FlagState shared_object_state() const noexcept { return shared_object_; }
    const std::string& name() const noexcept { return name_; }
    const std::vector<std::string>& after_names() const noexcept { return after_; }
    const std::string& doc_text() const noexcept { return doc_; }

private:
    std::string path_;
    SourceLocation where_;
    std::string package_root_;
    ModuleNode::FlagState package_ = ModuleNode::FlagState::Unset;
    ModuleNode::FlagState shared_object_ = ModuleNode::FlagState::Unset;
    std::string name_;
    std::vector<std::string> after_;
    std::string doc_;
};

// A registration of `path`, relative paths resolved against MODGRAFT_PACKAGE, the
// package that the including target's binding files register below
// (modgraft_add_extension(... PACKAGE name) defines it). Internal linkage, as each target
// may define its own package.
[[maybe_unused]] static inline Registration at(std::string path, SourceLocation where = SourceLocation::here()) {
#ifdef MODGRAFT_PACKAGE
    return Registration(std::move(path), where, MODGRAFT_PACKAGE);
#else
    return Registration(std::move(path), where);
#endif
}

// Puts os.path.dirname of the module's __file__ into its __path__: a __path__ that is a
// list is kept, the same object, with the directory inserted first when the list lacks
// it (a list that the module does not give again on the next read, as a property that
// computes it may, is assigned back, so that the module really holds the directory);
// any other or no __path__ is replaced by a new one-element list holding the
// directory. Needs the interpreter's global lock; takes no node lock. Throws
// std::runtime_error with a message of the package step in docs/reference.md's Errors,
// the interpreter's error left pending as the failing call set it; the module is
// unchanged unless the final assignment was reached. An empty directory (a bare file
// name such as "pkg.py", or ""), which the import system would read as the working
// directory, fails with "module __file__ has no directory" and the module unchanged.
MODGRAFT_API void set_package_path(nanobind::module_& module);

// Applies `node` to `module`, as ModuleNode::apply() does; the one call an extension
// module makes in its init: apply_init(ModuleNode::from(path), module). Throws
// "modgraft module node not initialized" for a null node, as from() gives for a path
// that was never registered, and "module handle is empty" for an empty handle, both
// before touching anything and with no interpreter error pending.
//
// Releases. `built_against` is the release whose header the calling code was compiled
// with (the default, MODGRAFT_RELEASE of that header): binding code may use what that
// release added, and a library of the same ABI version runs it only from that release
// on. A library older than `built_against` (compared as dotted numbers) throws, before
// anything else and with no interpreter error pending, "this extension module was built
// against modgraft X, and the libmodgraft loaded is the older modgraft Y (FILE), ...:
// pip install 'modgraft>=X'", which the module's init raises as ImportError. The
// library compares on every call; a library never refuses its own release or an older
// one.
MODGRAFT_API void apply_init(ModuleNode* node, nanobind::module_& module, const char* built_against = MODGRAFT_RELEASE);

// The CPython version that the library was built for, as 0xMMmm (0x030d for 3.13). The
// library calls the full C API of that version, bound as each function is first called,
// so it runs only in an interpreter of that minor version: modgraft._loader calls this
// before it makes the library global, and refuses a library whose value is not the
// interpreter's, naming both versions and the file. Calls nothing, not the interpreter
// either, so it may be called in any process. A function rather than a variable: an
// exported variable of two copies of the library in one process would be one name for two
// objects.
MODGRAFT_API std::uint32_t built_for_python() noexcept;

}  // namespace quillforge::modgraft::module

// Defines the callback `function`, taking the module handle as `variable`, and registers
// it as `registration` says, named `function` unless the registration names itself:
//
//   MODGRAFT_REGISTER(add_mol, m, mg::at(".").after("add_meta")) {
//       nb::class_<Structure>(m, "Structure");
//   }
//
// At namespace scope, once per callback; the registration runs in the static initialiser
// of the translation unit.
// NOLINTBEGIN(bugprone-macro-parentheses): `function` and `variable` are declared names
#define MODGRAFT_REGISTER(function, variable, registration)                                                    \
    static void function(::nanobind::module_& variable);                                                       \
    [[maybe_unused]] static ::quillforge::modgraft::module::ModuleNode* const modgraft_registered_##function = \
        ::quillforge::modgraft::module::ModuleNode::register_callback((registration).callback_name(#function), \
                                                                      &function);                              \
    static void function([[maybe_unused]] ::nanobind::module_& variable)
// NOLINTEND(bugprone-macro-parentheses)
