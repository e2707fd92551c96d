// Applying a node to a live module: callbacks, the package step, and submodules that
// are reused or created, registered and attached, depth first.
#include <quillforge/modgraft/module.h>

#include <stdexcept>
#include <string>

#include "interpreter_refs.h"

namespace quillforge::modgraft::module {
namespace {

using detail::OwnedModule;
using detail::OwnedRef;
using detail::PreservedError;

// The parent's __name__, a dot and the attribute name; the attribute name alone when
// __name__ is missing, not a string or empty. A failed lookup or conversion is cleared:
// the pass recovers from it.
std::string submodule_name(PyObject* parent, const std::string& attribute) {
    const OwnedRef parent_name(PyObject_GetAttrString(parent, "__name__"));
    if (!parent_name) {
        PyErr_Clear();
        return attribute;
    }
    const char* const text = PyUnicode_AsUTF8(parent_name.get());
    if (text == nullptr) {
        PyErr_Clear();
        return attribute;
    }
    if (*text == '\0') return attribute;
    std::string qualified(text);
    qualified += '.';
    qualified += attribute;
    return qualified;
}

// A new reference to the parent's attribute of this name, or null when it has none, with
// no error pending either way: a lookup that fails with any error counts as absence.
//
// This is the hot path of a first application. PyObject_GetAttrString on a missing
// attribute builds and formats an AttributeError only for it to be cleared, which costs
// more than creating the submodule; the optional lookups below report plain absence
// without one. They go through the same tp_getattro, so a module-level __getattr__ and a
// __getattribute__ override of a module subclass are honoured as before, and whatever
// those raise is cleared here just the same.
PyObject* existing_attribute(PyObject* parent, const std::string& attribute) {
    PyObject* found = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    if (PyObject_GetOptionalAttrString(parent, attribute.c_str(), &found) < 0) PyErr_Clear();
#else
    // 3.12's spelling of the same lookup, which takes the name as an object.
    const OwnedRef key(PyUnicode_FromString(attribute.c_str()));
    if (!key || _PyObject_LookupAttr(parent, key.get(), &found) < 0) PyErr_Clear();
#endif
    return found;
}

// A new reference to the module that stands for child `attribute` of `parent`: the
// parent's attribute of that name whatever its type, or else a new module entered in
// the module table and attached to the parent.
PyObject* submodule_of(PyObject* parent, const std::string& attribute) {
    // The interpreter calls below take C strings; a name with an embedded NUL would be
    // looked up, created and attached under a shorter name, possibly a sibling's.
    if (attribute.find('\0') != std::string::npos)
        throw std::runtime_error("submodule name contains a null byte");

    if (PyObject* const existing = existing_attribute(parent, attribute)) return existing;

    const std::string module_name = submodule_name(parent, attribute);
    OwnedRef created(PyModule_New(module_name.c_str()));
    if (!created) throw std::runtime_error("failed to create submodule");

    PyObject* const table = PyImport_GetModuleDict();
    if (table != nullptr && PyDict_SetItemString(table, module_name.c_str(), created.get()) != 0) {
        {
            const PreservedError preserved;
            Py_DECREF(created.release());
        }
        throw std::runtime_error("failed to register submodule");
    }

    if (PyModule_AddObject(parent, attribute.c_str(), created.get()) != 0) {
        {
            const PreservedError preserved;
            if (table != nullptr) PyDict_DelItemString(table, module_name.c_str());
            Py_DECREF(created.release());
        }
        throw std::runtime_error("failed to attach submodule");
    }
    // The parent's attribute took over the pass's reference; the caller gets its own.
    PyObject* const attached = created.release();
    Py_INCREF(attached);
    return attached;
}

}  // namespace

void ModuleNode::apply(nanobind::module_& module) const {
    // The word read here is compared again at completion: any change in the subtree
    // meanwhile (a callback registered for this node, a child inserted after the
    // snapshot) moves it on, and the node then stays unapplied for the next pass.
    std::uint64_t started = applied_.load(std::memory_order_acquire);
    if ((started & kAppliedBit) != 0) return;

    PyObject* const object = module.ptr();
    if (object == nullptr) throw std::runtime_error("module handle is empty");

    for (const InitFunction function : take_pending_callbacks()) function(module);

    if (is_package()) set_package_path(module);

    // Copied after the callbacks ran, so children that they registered are visited now.
    for (ModuleNode* const child : children()) {
        if (child == nullptr || child->is_shared_object()) continue;
        OwnedModule submodule(submodule_of(object, child->name()));
        child->apply(submodule.get());
    }

    applied_.compare_exchange_strong(started, started | kAppliedBit, std::memory_order_acq_rel,
                                     std::memory_order_relaxed);
}

void apply_init(ModuleNode* node, nanobind::module_& module) {
    if (node == nullptr) throw std::runtime_error("modgraft module node not initialized");
    if (module.ptr() == nullptr) throw std::runtime_error("module handle is empty");
    node->apply(module);
}

}  // namespace quillforge::modgraft::module
