// The module type that a plain module wears while a lazy node's callbacks are deferred:
// types.ModuleType but for its attribute lookup, which goes to the deferral's
// __getattr__ hook at once for a name the module lacks.
#pragma once

#include <Python.h>

#include "interpreter_refs.h"

namespace quillforge::modgraft::module::detail {

// What the type adds to types.ModuleType: its attribute lookup and assignment, and its
// attributes and methods (each array null-terminated, static).
struct DeferredModuleSlots {
    getattrofunc getattro;
    setattrofunc setattro;
    PyGetSetDef* getset;
    PyMethodDef* methods;
};

// This interpreter's type (modgraft.LazyModule), made with `slots` and stored in the
// interpreter's state dict on first use. None with the interpreter's error pending when it
// could not be made or stored, and with none while the interpreter is being finalised.
OwnedRef deferred_module_type(const DeferredModuleSlots& slots);

// Gives `module` the type `type` (one of deferred_module_type()) when its type is exactly
// types.ModuleType; any other module keeps its own. Both types have the one layout, so
// this is what assigning __class__ does, less the checks. Needs the interpreter's lock.
void wear_deferred_type(PyObject* module, PyObject* type) noexcept;

// Gives `module` types.ModuleType back when it wears `type`; a module whose __class__ a
// callback set meanwhile keeps that one. Needs the interpreter's lock.
void take_off_deferred_type(PyObject* module, PyObject* type) noexcept;

}  // namespace quillforge::modgraft::module::detail
