// Lazy modules: the hooks that defer a lazy node's callbacks to the first use of its
// module, and the record of one deferral.
#pragma once

#include <quillforge/modgraft/module.h>

#include "deferred_module_type.h"
#include "interpreter_refs.h"

#include <Python.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace quillforge::modgraft::module::detail {

// True when the environment asks for every node to be eager (MODGRAFT_EAGER set to "1";
// "0", empty, unset or any other value leave lazy nodes lazy). Read once per process, on
// the first call.
bool every_node_eager() noexcept;

// The interned "__getattr__" and "__dir__", the keys of the two hooks in a module's dict,
// and the type that a plain module wears while deferred (deferred_module_type.h),
// borrowed from whoever made them: a walk makes them once for all the deferrals it makes,
// and each deferral holds its own references, so that finding, installing and taking out
// the hooks makes no object. A null key (it could not be made) finds no hook.
struct HookKeys {
    PyObject* getattr = nullptr;
    PyObject* dir = nullptr;
    PyObject* type = nullptr;
};

// The attribute lookup of the type that a plain module wears while deferred:
// for a name that would make a first use and that the module's dict lacks, the deferral's
// __getattr__ hook is called at once, as the module's own lookup would call it once it
// had missed, made an AttributeError and dropped it again. Every other lookup, and every
// lookup of a module whose hook is gone, is the module's own.
PyObject* deferred_module_getattro(PyObject* module, PyObject* name);
// A new reference to this interpreter's deferred type, modgraft.LazyModule: that lookup,
// an assignment that makes the first use before it, __doc__ and __dict__ whose reads are
// first uses, and __reduce_ex__, which pickles the module by reference. None as
// deferred_module_type() leaves it.
OwnedRef deferred_type();

// True when `object` wears the deferred type: its lookup of a name that is no dunder is
// its dict's, as a plain module's, until the hook answers a missing one.
inline bool is_deferred(PyObject* object) noexcept { return Py_TYPE(object)->tp_getattro == deferred_module_getattro; }

// One deferral, held by a capsule that the two hooks in one module's dict hold as their
// self: the node whose callbacks a pass left for the first use of that module, the
// module (weakly), and the deferral that encloses it, whose materialisation comes first.
// A lazy node's own deferral runs a pass over the node when used (`own_pass`); the
// deferral of a non-lazy node below it only materialises the enclosing one, whose pass
// applies that node. All of it is read and written under the interpreter's lock.
class Deferral {
public:
    // A new capsule holding a deferral of `node` for `module` inside `enclosing` (a
    // capsule of another deferral, or null), with `keys` (both made). None with the
    // interpreter's error pending.
    static OwnedRef make(const ModuleNode& node, PyObject* module, PyObject* enclosing, bool own_pass,
                         const HookKeys& keys);

    // The deferral capsule that the hooks in `module`'s dict hold, borrowed, or null when
    // it holds none of ours. Leaves no interpreter error.
    static PyObject* hooked(PyObject* module, const HookKeys& keys) noexcept;

    // True when `module` can take the hooks: a module whose dict holds no __getattr__ or
    // __dir__ of its own. Leaves no interpreter error.
    static bool can_defer(PyObject* module, const HookKeys& keys) noexcept;

    // Puts the hooks holding `deferral` into `module`'s dict, and gives a plain module the
    // deferred type. Throws std::runtime_error "failed to defer lazy submodule" with the
    // interpreter's error pending.
    static void install(PyObject* module, PyObject* deferral);

    // Takes ours out of `module`'s dict, leaving any hook a callback put in their place,
    // and gives a module that still wears the deferred type types.ModuleType back. The
    // pending error, if any, stays as it was.
    static void remove(PyObject* module, const HookKeys& keys) noexcept;

    // The deferral a capsule of make() holds.
    static Deferral& of(PyObject* deferral) noexcept;

    Deferral(const ModuleNode& node, PyObject* weak_module, PyObject* enclosing, bool own_pass,
             const HookKeys& keys) noexcept
        : node_(node),
          weak_module_(weak_module),
          enclosing_(enclosing),
          own_pass_(own_pass),
          getattr_key_(OwnedRef::borrow(keys.getattr)),
          dir_key_(OwnedRef::borrow(keys.dir)),
          type_(OwnedRef::borrow(keys.type)),
          keys_{.getattr = getattr_key_.get(), .dir = dir_key_.get(), .type = type_.get()} {}
    ~Deferral();
    Deferral(const Deferral&) = delete;
    Deferral& operator=(const Deferral&) = delete;

    // Marks the deferral failed with `what` ("<type>: <message>"), and the node too. The
    // pending error stays as it was.
    void record_failure(const std::string& what) noexcept;

    // Materialises the deferral: its enclosing one, its dependencies, then its own pass;
    // removes the hooks once done. False with the interpreter's error pending: the
    // callback's own, or ImportError for a failure recorded earlier, a dependency that
    // failed or a cycle of dependencies (in this thread, or across threads). True also
    // when the pass was left to one of this thread's passes further out (the hooks then
    // stay). What it needs is walked with a stack of its own, not by recursion: a chain
    // of dependencies of any length takes the same room on the thread's stack.
    bool use();

    // The translator for a node's callbacks: its own, or the nearest ancestor's.
    static ExceptionTranslator translator_for(const ModuleNode& node) noexcept;

    // Raises the ImportError that names the recorded failure.
    void raise_failure() const;

    bool failed() const noexcept { return failed_; }
    // The deferral whose pass the calling thread runs and that covers this one: this one,
    // or the nearest enclosing one; null when the thread runs neither's pass.
    Deferral* pass_in_this_thread() noexcept;
    // The same for the deferral of the capsule `deferral`, found without opening the
    // capsule when the pass is its own: the hook's check of every lookup in a pass.
    static Deferral* pass_in_this_thread(PyObject* deferral) noexcept;

    // Raises AttributeError(name) for a lookup that missed in the module while this
    // deferral's pass runs in the calling thread; the caller almost always clears it at
    // once. Reuses the pass's last one when nothing else holds it and nothing has
    // touched it since (see the definition). Always returns with an error pending.
    void raise_miss_in_pass(PyObject* name) noexcept;

    const ModuleNode& node() const noexcept { return node_; }
    // The module object, or none (no error) once it has died.
    OwnedRef module() const noexcept;
    // The keys of the hooks, held by the deferral.
    HookKeys keys() const noexcept { return keys_; }

private:
    class PassUnderWay;
    class PrerequisiteWalk;
    // The answer of use() that needs no walk: false, with the ImportError raised, for a
    // failure recorded earlier; true for a use from within this thread's pass over the
    // deferral or over its node; empty otherwise.
    std::optional<bool> settled();
    // The deferral's own pass, what it needs being met: as use() but for that walk.
    bool materialise_own();

    const ModuleNode& node_;
    const OwnedRef weak_module_;
    const OwnedRef enclosing_;  // may be null
    const bool own_pass_;
    // The references that keys_ lends out.
    const OwnedRef getattr_key_;
    const OwnedRef dir_key_;
    const OwnedRef type_;
    const HookKeys keys_;
    // The capsule that owns this deferral, borrowed: set by make().
    PyObject* capsule_ = nullptr;
    bool failed_ = false;
    std::string failure_;
    // The AttributeError that the misses of this deferral's pass reuse; held only while
    // the pass runs.
    OwnedRef spare_miss_;
};

}  // namespace quillforge::modgraft::module::detail
