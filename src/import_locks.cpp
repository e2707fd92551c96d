// Python's module locks, read for the pass wait's cycle check.
//
// The import system keeps, in importlib._bootstrap._blocking_on, each blocked thread's
// list of the module locks it waits for; each lock names its owner thread and counts its
// holds. That is the graph Python's own deadlock check walks. Nothing here runs Python
// code (attributes of plain instances, weak references from their own fields), so no
// other thread runs while the graph is read. It is only read while no error is pending.
#include "import_locks.h"

#include <atomic>

#include "interpreter_refs.h"

namespace quillforge::modgraft::module::detail {
namespace {

// The attribute `name` of an object whose type looks attributes up the generic way (no
// __getattr__ or __getattribute__ of its own), or none when it has none or another type. No AttributeError is made for
// a missing one, and no Python code runs: the import system's own classes define no descriptor for these names.
OwnedRef plain_attribute(PyObject* object, const char* name) {
    if (object == nullptr || Py_TYPE(object)->tp_getattro != PyObject_GenericGetAttr) return {};
    const OwnedRef key(PyUnicode_FromString(name));
    PyObject* found = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    if (!key || PyObject_GetOptionalAttr(object, key.get(), &found) < 0) PyErr_Clear();
#else
    if (!key || _PyObject_LookupAttr(object, key.get(), &found) < 0) PyErr_Clear();
#endif
    return OwnedRef::steal(found);
}

// The referent of a weak reference, borrowed, or null when it has died.
PyObject* referent(PyObject* weak_reference) {
    if (!PyWeakref_Check(weak_reference)) return nullptr;
    PyObject* const target = reinterpret_cast<PyWeakReference*>(weak_reference)->wr_object;
    return target == Py_None ? nullptr : target;
}

// A thread identifier object as a number; zero for anything else.
std::uintptr_t thread_id(PyObject* value) {
    if (value == nullptr || !PyLong_CheckExact(value)) return 0;
    const unsigned long long id = PyLong_AsUnsignedLongLong(value);
    if (PyErr_Occurred() != nullptr) {
        PyErr_Clear();
        return 0;
    }
    return static_cast<std::uintptr_t>(id);
}

// True when a module lock's count says that it is held: a non-empty list (3.12, 3.13) or a
// positive number.
bool is_held(PyObject* count) {
    if (count == nullptr) return false;
    if (PyList_CheckExact(count)) return PyList_GET_SIZE(count) > 0;
    if (!PyLong_CheckExact(count)) return false;
    const long holds = PyLong_AsLong(count);
    if (holds == -1 && PyErr_Occurred() != nullptr) PyErr_Clear();
    return holds > 0;
}

void add_waits_of(std::uintptr_t waiter, PyObject* locks, std::vector<ImportLockWait>& waits) {
    if (locks == nullptr || !PyList_Check(locks)) return;
    for (Py_ssize_t index = 0; index < PyList_GET_SIZE(locks); ++index) {
        PyObject* const lock = PyList_GET_ITEM(locks, index);
        const OwnedRef count(plain_attribute(lock, "count"));
        if (!is_held(count.get())) continue;
        const OwnedRef owner(plain_attribute(lock, "owner"));
        const std::uintptr_t owner_id = thread_id(owner.get());
        if (owner_id != 0 && owner_id != waiter) waits.push_back({waiter, owner_id});
    }
}

}  // namespace

bool import_locks_readable() {
    // 0 not checked yet, 1 readable, 2 another shape. Checked with the interpreter's lock
    // held, so two threads never check at once.
    static std::atomic<int> verdict{0};
    const int known = verdict.load(std::memory_order_acquire);
    if (known != 0) return known == 1;
    PyObject* const modules = PyImport_GetModuleDict();
    PyObject* const bootstrap =
        modules != nullptr && PyDict_Check(modules) ? PyDict_GetItemString(modules, "_frozen_importlib") : nullptr;
    PyObject* const blocking_on = bootstrap != nullptr && PyModule_Check(bootstrap)
                                      ? PyDict_GetItemString(PyModule_GetDict(bootstrap), "_blocking_on")
                                      : nullptr;
    const OwnedRef table(plain_attribute(blocking_on, "data"));
    const bool readable = table && PyDict_Check(table.get());
    verdict.store(readable ? 1 : 2, std::memory_order_release);
    if (!readable &&
        PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                         "modgraft: importlib._bootstrap._blocking_on has a shape that modgraft does not know in "
                         "CPython %s; a thread that waits for another thread's pass now gives up after %d s instead "
                         "of finding a cycle of waits through Python's module locks",
                         Py_GetVersion(), kImportLocksUnknownWaitSeconds) != 0)
        PyErr_Clear();  // warnings as errors: the wait goes on all the same
    return readable;
}

std::vector<ImportLockWait> import_lock_waits() {
    std::vector<ImportLockWait> waits;
    PyObject* const modules = PyImport_GetModuleDict();
    if (modules == nullptr || !PyDict_Check(modules)) return waits;
    PyObject* const bootstrap = PyDict_GetItemString(modules, "_frozen_importlib");
    if (bootstrap == nullptr || !PyModule_Check(bootstrap)) return waits;
    PyObject* const blocking_on = PyDict_GetItemString(PyModule_GetDict(bootstrap), "_blocking_on");
    if (blocking_on == nullptr) return waits;
    // A weak-value dictionary: thread identifier -> weak reference to the list of locks.
    const OwnedRef table(plain_attribute(blocking_on, "data"));
    if (!table || !PyDict_Check(table.get())) return waits;
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(table.get(), &position, &key, &value)) {
        const std::uintptr_t waiter = thread_id(key);
        if (waiter != 0) add_waits_of(waiter, referent(value), waits);
    }
    return waits;
}

}  // namespace quillforge::modgraft::module::detail
