// Module identity: which module object a node's callbacks were taken for, and the
// interpreters those objects live in.
#pragma once

#include <quillforge/modgraft/module.h>

#include <Python.h>

#include "interpreter_refs.h"

#include <atomic>
#include <cstdint>

namespace quillforge::modgraft::module::detail {

// Moves on whenever an interpreter that applied a tree ends. A weak reference is read
// only while the epoch it was confirmed in holds, or after its interpreter has been
// found alive, so that no object of an ended interpreter is ever touched.
__attribute__((visibility("hidden"))) extern std::atomic<std::uint64_t> interpreter_epoch;

// The object a weak reference refers to, or Py_None once that object has died. Read from
// the weak reference's own fields: the early return of apply() makes no interpreter call.
inline PyObject* weak_reference_target(PyObject* weak_reference) noexcept {
    return reinterpret_cast<PyWeakReference*>(weak_reference)->wr_object;
}

// True when `identity` names `object`, still alive, and no interpreter has ended since
// that was last confirmed. Lock-free, no interpreter call: the early return of apply().
inline bool names_live_object(const ModuleIdentity& identity, PyObject* object) noexcept {
    if (identity.object.load(std::memory_order_relaxed) != object) return false;
    if (identity.epoch.load(std::memory_order_relaxed) != interpreter_epoch.load(std::memory_order_acquire))
        return false;
    PyObject* const weak_reference = identity.weak_reference.load(std::memory_order_relaxed);
    return weak_reference == nullptr || weak_reference_target(weak_reference) == object;
}

// As names_live_object(), and also after an interpreter has ended, as long as the
// identity's own interpreter is still alive; then confirms the identity for the current
// epoch. Called by the thread that holds the node's pass.
bool confirm_identity_of(ModuleIdentity& identity, PyObject* object);
inline bool confirm_identity(ModuleIdentity& identity, PyObject* object) {
    // Another object, the usual case of a first application, needs no more.
    return identity.object.load(std::memory_order_relaxed) == object && confirm_identity_of(identity, object);
}

// The serial of the calling thread's interpreter, given one on first use. Throws
// std::runtime_error "failed to access interpreter state", with the interpreter's error
// pending when one of its calls failed.
std::uint64_t current_interpreter_serial();

// Moves an identity over to a new module object in the current interpreter, whose serial
// is given, in two steps, so that a pass can take the node's callbacks in between and
// still change nothing when either step fails. The constructor checks and prepares and
// may throw std::runtime_error "modgraft module tree is in use by another interpreter"
// (nothing pending) when the object the identity names is alive in another interpreter
// that has not ended, or "failed to reference module object" with the interpreter's
// error pending. commit() cannot fail. Without commit() the identity stays as it was.
// Used by the thread that holds the node's pass.
class IdentityRebinding {
public:
    IdentityRebinding(ModuleIdentity& identity, PyObject* object, std::uint64_t interpreter);
    ~IdentityRebinding();

    IdentityRebinding(const IdentityRebinding&) = delete;
    IdentityRebinding& operator=(const IdentityRebinding&) = delete;

    void commit() noexcept;

private:
    ModuleIdentity& identity_;
    PyObject* const object_;
    const std::uint64_t interpreter_;
    // Handed over to the identity by commit().
    OwnedRef weak_reference_;
};

}  // namespace quillforge::modgraft::module::detail
