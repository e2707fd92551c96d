// Module identity: which module object a node's callbacks were taken for, and the
// interpreters those objects live in.
//
// An interpreter gets a serial the first time it binds a node, kept in a capsule in the
// interpreter's own state dict. When the interpreter ends, its state dict is cleared and
// the capsule's destructor takes the serial off the list of live interpreters and moves
// the epoch on. A restarted interpreter therefore gets a new serial even at the old
// address, and weak references of the ended one are never read or released again.
#include "module_identity.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "interpreter_refs.h"
#include "no_destructor.h"

namespace quillforge::modgraft::module::detail {

std::atomic<std::uint64_t> interpreter_epoch{1};

namespace {

constexpr const char* kInterpreterKey = "quillforge.modgraft.interpreter";

// The serials of the interpreters that have bound a node and not ended.
class LiveInterpreters {
public:
    std::uint64_t add() {
        const std::lock_guard lock(mutex_);
        serials_.push_back(next_serial_);
        return next_serial_++;
    }

    void remove(std::uint64_t serial) noexcept {
        const std::lock_guard lock(mutex_);
        std::erase(serials_, serial);
    }

    bool contains(std::uint64_t serial) const {
        const std::lock_guard lock(mutex_);
        return std::find(serials_.begin(), serials_.end(), serial) != serials_.end();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::uint64_t> serials_;
    std::uint64_t next_serial_ = 1;
};

LiveInterpreters& live_interpreters() {
    // Never destroyed: a pass of a thread still running at exit may ask it.
    static NoDestructor<LiveInterpreters> instance;
    return instance.get();
}

// The destructor of an interpreter's capsule, run when the interpreter's state dict is
// cleared as the interpreter ends (or when the capsule could not be stored).
void interpreter_ended(PyObject* capsule) noexcept {
    const auto serial = reinterpret_cast<std::uintptr_t>(PyCapsule_GetPointer(capsule, kInterpreterKey));
    live_interpreters().remove(serial);
    interpreter_epoch.fetch_add(1, std::memory_order_acq_rel);
}

// The calling thread's last answer, valid while the epoch holds.
struct CachedInterpreter {
    PyInterpreterState* state = nullptr;
    std::uint64_t serial = 0;
    std::uint64_t epoch = 0;
};
thread_local CachedInterpreter cached_interpreter;

}  // namespace

std::uint64_t current_interpreter_serial() {
    PyInterpreterState* const state = PyInterpreterState_Get();
    const std::uint64_t epoch = interpreter_epoch.load(std::memory_order_acquire);
    if (cached_interpreter.state == state && cached_interpreter.epoch == epoch) return cached_interpreter.serial;

    // The dict is missing only while the interpreter ends; nothing is pending then.
    PyObject* const state_dict = PyInterpreterState_GetDict(state);
    if (state_dict == nullptr) throw std::runtime_error("failed to access interpreter state");
    const OwnedRef key(PyUnicode_FromString(kInterpreterKey));
    if (!key) throw std::runtime_error("failed to access interpreter state");

    std::uint64_t serial = 0;
    if (PyObject* const stored = PyDict_GetItemWithError(state_dict, key.get())) {
        serial = reinterpret_cast<std::uintptr_t>(PyCapsule_GetPointer(stored, kInterpreterKey));
        if (serial == 0) throw std::runtime_error("failed to access interpreter state");
    } else {
        if (PyErr_Occurred() != nullptr) throw std::runtime_error("failed to access interpreter state");
        serial = live_interpreters().add();
        // NOLINTNEXTLINE(performance-no-int-to-ptr): the capsule carries the serial, never dereferenced
        void* const serial_as_pointer = reinterpret_cast<void*>(static_cast<std::uintptr_t>(serial));
        OwnedRef capsule(PyCapsule_New(serial_as_pointer, kInterpreterKey, interpreter_ended));
        if (!capsule) {
            live_interpreters().remove(serial);
            throw std::runtime_error("failed to access interpreter state");
        }
        if (PyDict_SetItem(state_dict, key.get(), capsule.get()) != 0) {
            {
                // The capsule's destructor takes the serial back.
                const PreservedError preserved;
                Py_DECREF(capsule.release());
            }
            throw std::runtime_error("failed to access interpreter state");
        }
    }
    cached_interpreter = CachedInterpreter{.state = state, .serial = serial, .epoch = epoch};
    return serial;
}

bool confirm_identity_of(ModuleIdentity& identity, PyObject* object) {
    const std::uint64_t epoch = interpreter_epoch.load(std::memory_order_acquire);
    // Since an interpreter has ended, the weak reference may be read only once its own
    // interpreter is known to be alive.
    if (identity.epoch.load(std::memory_order_relaxed) != epoch &&
        !live_interpreters().contains(identity.interpreter.load(std::memory_order_relaxed)))
        return false;
    PyObject* const weak_reference = identity.weak_reference.load(std::memory_order_relaxed);
    if (weak_reference != nullptr && weak_reference_target(weak_reference) != object) return false;
    identity.epoch.store(epoch, std::memory_order_relaxed);
    return true;
}

IdentityRebinding::IdentityRebinding(ModuleIdentity& identity, PyObject* object, std::uint64_t interpreter)
    : identity_(identity), object_(object), interpreter_(interpreter) {
    PyObject* const old_object = identity.object.load(std::memory_order_relaxed);
    PyObject* const old_weak_reference = identity.weak_reference.load(std::memory_order_relaxed);
    const std::uint64_t old_interpreter = identity.interpreter.load(std::memory_order_relaxed);

    // A module object alive in another interpreter keeps the node: its passes, marks and
    // children belong to that object. Once it has died, or its interpreter has ended,
    // this interpreter may take the node over.
    if (old_object != nullptr && old_interpreter != interpreter && live_interpreters().contains(old_interpreter)) {
        const bool old_object_alive =
            old_weak_reference == nullptr || weak_reference_target(old_weak_reference) == old_object;
        if (old_object_alive) throw std::runtime_error("modgraft module tree is in use by another interpreter");
    }

    // What PyType_SUPPORTS_WEAKREFS() tells, read without the call.
    if (Py_TYPE(object)->tp_weaklistoffset != 0) {
        weak_reference_.reset(PyWeakref_NewRef(object, nullptr));
        if (!weak_reference_) throw std::runtime_error("failed to reference module object");
    }
}

IdentityRebinding::~IdentityRebinding() {
    if (weak_reference_) {
        // Only when the pass fails in between: its exception, and the interpreter's error
        // that may come with it, stay as they are.
        const PreservedError preserved;
        weak_reference_.reset(nullptr);
    }
}

void IdentityRebinding::commit() noexcept {
    PyObject* const old_weak_reference = identity_.weak_reference.load(std::memory_order_relaxed);
    const std::uint64_t old_interpreter = identity_.interpreter.load(std::memory_order_relaxed);
    identity_.object.store(object_, std::memory_order_relaxed);
    identity_.weak_reference.store(weak_reference_.release(), std::memory_order_relaxed);
    identity_.interpreter.store(interpreter_, std::memory_order_relaxed);
    identity_.epoch.store(interpreter_epoch.load(std::memory_order_acquire), std::memory_order_relaxed);

    // Only a weak reference of this very interpreter is released; one of an ended or of
    // another interpreter is left as it is, never to be touched again. Releasing a weak
    // reference without a callback runs no Python code.
    if (old_weak_reference != nullptr && old_interpreter == interpreter_) Py_DECREF(old_weak_reference);
}

}  // namespace quillforge::modgraft::module::detail
