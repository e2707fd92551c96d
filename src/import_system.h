// The import system's view of the submodules that passes create: a spec and a loader on
// each, and a path-entry finder that finds and lists them again.
#pragma once

#include <Python.h>

#include "interpreter_refs.h"

namespace quillforge::modgraft::module::detail {

// The import-system objects of one interpreter: the spec type and the loader that
// created submodules get, and the keys of the attributes set on them. They are made
// the first time a pass creates a submodule in the interpreter, from the module
// modgraft._import_system when the modgraft package has been imported, else from the
// library's own copy of its source, and the path hook is put first on sys.path_hooks;
// they live in the interpreter's own state dict and die with it. Set-up is atomic: the
// interpreter has one set of objects and one hook, whatever threads set up at once.
// An interpreter that never creates a submodule has its import system left as it was.
//
// A value holds its own reference to the objects, for the length of a walk; the
// pointers below are borrowed from it. Needs the interpreter's global lock.
class ImportSystem {
public:
    // The objects of the calling thread's interpreter, made and installed on first use
    // when `set_up` is true; otherwise an empty value when they were never made. Puts the
    // path hook back first on sys.path_hooks when that list no longer holds it. Throws
    // std::runtime_error "failed to set up import system" with the interpreter's error
    // pending; nothing is installed then, and nothing stored by this call stays.
    explicit ImportSystem(bool set_up);

    ~ImportSystem() = default;
    ImportSystem(const ImportSystem&) = delete;
    ImportSystem& operator=(const ImportSystem&) = delete;
    ImportSystem(ImportSystem&&) = delete;
    ImportSystem& operator=(ImportSystem&&) = delete;

    explicit operator bool() const noexcept { return static_cast<bool>(objects_); }

    // The interned "__name__".
    PyObject* module_name_key() const noexcept { return module_name_key_; }

    // Gives the new module `module`, named `name`, its spec (a SubmoduleSpec whose only
    // own attribute is its name), the loader and `__package__`. False, with the
    // interpreter's error pending, when one of those cannot be made or set; the module
    // may then hold some of them.
    bool describe(PyObject* module, PyObject* name, PyObject* package) const noexcept;

    // True when `module` is one that describe() was given.
    bool is_created(PyObject* module) const noexcept;

    // Lets the import system find and list the created submodules of `module`: puts the
    // entry "<modgraft:NAME>" (NAME being the module's __name__) on its __path__.
    // A created module without a __path__ gets [entry] and becomes a package: its spec's
    // submodule_search_locations is its __path__ and its __package__ its own name. Any
    // other module is changed only when its __path__ is a list and it has created
    // submodules as attributes (always so when `created_children` is true, as after a
    // pass that created some). Throws std::runtime_error "failed to set submodule search
    // path" with the interpreter's error pending.
    void make_searchable(PyObject* module, bool created_children) const;

private:
    bool has_created_attribute(PyObject* module_dict) const noexcept;
    void set_package_of_created(PyObject* module_dict, PyObject* path, PyObject* name) const;

    OwnedRef objects_;
    PyTypeObject* spec_type_ = nullptr;
    PyObject* loader_ = nullptr;
    PyObject* name_key_ = nullptr;
    PyObject* spec_key_ = nullptr;
    PyObject* loader_key_ = nullptr;
    PyObject* package_key_ = nullptr;
    PyObject* path_key_ = nullptr;
    PyObject* search_locations_key_ = nullptr;
    PyObject* module_name_key_ = nullptr;
    PyMemberDef* name_slot_ = nullptr;
};

}  // namespace quillforge::modgraft::module::detail
