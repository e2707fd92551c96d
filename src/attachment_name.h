// Private: the name object under which a pass found or attached a child's module in its
// parent's dict, kept so that a re-application finds a clean child without making it again.
#pragma once

#include <quillforge/modgraft/module.h>

#include <atomic>
#include <cstdint>

namespace quillforge::modgraft::module::detail {

// One child's kept name: a str, owned, the serial of the interpreter it belongs to, and
// the module it was found or attached under it, compared by address only.
// Read and replaced only by a pass over the child's parent, with the interpreter lock
// held. The name is released only when a pass of the same interpreter replaces it; one
// of another interpreter, which may have ended, is never touched again, and none is
// released when the node is destroyed: as a module identity's weak reference.
class AttachmentName {
public:
    // The name, borrowed, when it was kept in interpreter `interpreter`; otherwise null.
    PyObject* in(std::uint64_t interpreter) const noexcept {
        return interpreter_.load(std::memory_order_relaxed) == interpreter ? name_.load(std::memory_order_relaxed)
                                                                           : nullptr;
    }

    // Whether `module` is the module that the name was last kept or found with.
    bool kept_with(PyObject* module) const noexcept { return module_.load(std::memory_order_relaxed) == module; }
    // Notes that the parent's dict was found to hold `module` under the name.
    void found_with(PyObject* module) noexcept { module_.store(module, std::memory_order_relaxed); }

    // Keeps `name`, a new reference of its own, for interpreter `interpreter` (not 0), with
    // `module`, releasing the name it replaces when that was this interpreter's. Releasing
    // a str runs no Python code.
    void keep(PyObject* name, PyObject* module, std::uint64_t interpreter) noexcept {
        module_.store(module, std::memory_order_relaxed);
        PyObject* const old_name = name_.load(std::memory_order_relaxed);
        if (old_name == name) return;
        const std::uint64_t old_interpreter = interpreter_.load(std::memory_order_relaxed);
        // Passes over the parent, its only readers and writers, are ordered by the parent's
        // pass claim; relaxed atomics say so to the race detectors.
        name_.store(Py_NewRef(name), std::memory_order_relaxed);
        interpreter_.store(interpreter, std::memory_order_relaxed);
        if (old_name != nullptr && old_interpreter == interpreter) Py_DECREF(old_name);
    }

private:
    std::atomic<PyObject*> name_{nullptr};
    std::atomic<std::uint64_t> interpreter_{0};
    std::atomic<PyObject*> module_{nullptr};
};

}  // namespace quillforge::modgraft::module::detail
