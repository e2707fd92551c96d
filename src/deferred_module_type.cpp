// The module type that a plain module wears while deferred, one per interpreter.
#include "deferred_module_type.h"

#include <array>

#include "interpreter_refs.h"

namespace quillforge::modgraft::module::detail {
namespace {

constexpr const char* kStateKey = "modgraft.deferred_module_type";

// Each module that wears the type holds a reference to it, as instances of a heap type
// do: visited here for the collector. The type has no deallocator of its own, so that
// CPython gives it the one of heap types, which releases the reference: with it, a
// callback's __class__ assignment from this type to a module subclass of its own finds
// the two layouts alike.
int deferred_module_traverse(PyObject* module, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(module));
    return PyModule_Type.tp_traverse(module, visit, arg);
}

PyObject* made_type(const DeferredModuleSlots& added) {
    // No slot of the layout is added, so that a module can change between the two types.
    // No docstring either: the type's __doc__ is the modules' (see `getset`).
    std::array<PyType_Slot, 7> slots{{
        {.slot = Py_tp_getattro, .pfunc = reinterpret_cast<void*>(added.getattro)},
        {.slot = Py_tp_setattro, .pfunc = reinterpret_cast<void*>(added.setattro)},
        {.slot = Py_tp_getset, .pfunc = added.getset},
        {.slot = Py_tp_methods, .pfunc = added.methods},
        {.slot = Py_tp_traverse, .pfunc = reinterpret_cast<void*>(deferred_module_traverse)},
        {.slot = Py_tp_clear, .pfunc = reinterpret_cast<void*>(PyModule_Type.tp_clear)},
        {.slot = 0, .pfunc = nullptr},
    }};
    PyType_Spec shape{
        .name = "modgraft.LazyModule",
        .basicsize = 0,
        .itemsize = 0,
        .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        .slots = slots.data()};
    return PyType_FromSpecWithBases(&shape, reinterpret_cast<PyObject*>(&PyModule_Type));
}

}  // namespace

OwnedRef deferred_module_type(const DeferredModuleSlots& slots) {
    // The dict is missing only while the interpreter ends; nothing is pending then.
    PyObject* const state_dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (state_dict == nullptr) return {};
    const OwnedRef key(PyUnicode_InternFromString(kStateKey));
    if (!key) return {};
    if (PyObject* const stored = PyDict_GetItemWithError(state_dict, key.get())) return OwnedRef::borrow(stored);
    if (PyErr_Occurred() != nullptr) return {};
    const OwnedRef made(made_type(slots));
    if (!made) return {};
    return OwnedRef::borrow(PyDict_SetDefault(state_dict, key.get(), made.get()));
}

void wear_deferred_type(PyObject* module, PyObject* type) noexcept {
    if (type == nullptr || !Py_IS_TYPE(module, &PyModule_Type)) return;
    Py_SET_TYPE(module, reinterpret_cast<PyTypeObject*>(Py_NewRef(type)));
}

void take_off_deferred_type(PyObject* module, PyObject* type) noexcept {
    if (type == nullptr || !Py_IS_TYPE(module, reinterpret_cast<PyTypeObject*>(type))) return;
    Py_SET_TYPE(module, &PyModule_Type);
    Py_DECREF(type);
}

}  // namespace quillforge::modgraft::module::detail
