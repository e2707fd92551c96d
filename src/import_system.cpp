// The import system's view of created submodules: per-interpreter objects made from the
// Python source of modgraft._import_system, a spec made cheaply from C for each created
// module, and the __path__ entry that lets the path-entry finder find and list them.
//
// What a created module gets costs a few hundred instructions: the spec is allocated
// without running ModuleSpec.__init__ (its constant fields are class attributes of
// SubmoduleSpec) and only its name is set. The classes themselves, the loader, the
// finder and the path hook are made once per interpreter and kept in the interpreter's
// state dict, never in a C++ static, so that nothing outlives the interpreter.
#include "import_system.h"

#include <marshal.h>

#include "import_system_source.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace quillforge::modgraft::module::detail {
namespace {

constexpr const char* kStateKey = "quillforge.modgraft.import_system";
// The module of the modgraft package that holds the same source as kImportSystemSource,
// and the tag of the exported tuple's layout that this library reads.
constexpr const char* kPackageName = "modgraft";
constexpr const char* kModuleName = "modgraft._import_system";
constexpr const char* kLayout = "modgraft import system 2";

// Positions in the exported tuple.
enum Slot : Py_ssize_t {
    kLayoutTag,
    kPathHook,
    kForgetOtherFinders,
    kSpecType,
    kLoader,
    kSysDict,
    kNameKey,
    kSpecKey,
    kLoaderKey,
    kPackageKey,
    kPathKey,
    kSearchLocationsKey,
    kModuleNameKey,
    kPathHooksKey,
    kSlotCount
};

// "<modgraft:NAME>", the entry by which the path hook knows a module's created
// submodules, or null with the interpreter's error pending.
PyObject* search_path_entry(PyObject* name) {
    Py_ssize_t size = 0;
    const char* const text = PyUnicode_AsUTF8AndSize(name, &size);
    if (text == nullptr) {
        // A name with lone surrogates, as a callback may set: the slower general way.
        PyErr_Clear();
        return PyUnicode_FromFormat("<modgraft:%U>", name);
    }
    std::string entry;
    entry.reserve(static_cast<std::size_t>(size) + 11);
    entry.append("<modgraft:").append(text, static_cast<std::size_t>(size)).append(">");
    return PyUnicode_FromStringAndSize(entry.data(), static_cast<Py_ssize_t>(entry.size()));
}

[[noreturn]] void setup_failed() { throw std::runtime_error("failed to set up import system"); }

// True when `exported` is a tuple of the layout that this library reads.
bool has_layout(PyObject* exported) {
    if (!PyTuple_Check(exported) || PyTuple_GET_SIZE(exported) != kSlotCount) return false;
    PyObject* const tag = PyTuple_GET_ITEM(exported, kLayoutTag);
    return PyUnicode_Check(tag) && PyUnicode_CompareWithASCIIString(tag, kLayout) == 0 &&
           PyType_Check(PyTuple_GET_ITEM(exported, kSpecType)) && PyDict_Check(PyTuple_GET_ITEM(exported, kSysDict));
}

// The exported tuple of the modgraft package's copy of the source, when the package has
// been imported: its classes are then found by their module's
// name, as pickle and stub generators look them up, and its cached bytecode loads about
// as fast as the library's own. None, with no error pending, when there is no such copy
// to use; the package itself is never imported from here.
OwnedRef package_objects() {
    const OwnedRef package_name(PyUnicode_FromString(kPackageName));
    if (!package_name) setup_failed();
    PyObject* const package = PyDict_GetItemWithError(PyImport_GetModuleDict(), package_name.get());
    if (package == nullptr) {
        if (PyErr_Occurred() != nullptr) setup_failed();
        return {};
    }
    if (!PyModule_Check(package)) return {};
    const OwnedRef module(PyImport_ImportModule(kModuleName));
    OwnedRef exported(module ? PyObject_GetAttrString(module.get(), "exported") : nullptr);
    if (!exported) {
        // Another package of that name, or an older one: the library's own copy serves.
        if (PyErr_ExceptionMatches(PyExc_ImportError) == 0 && PyErr_ExceptionMatches(PyExc_AttributeError) == 0)
            setup_failed();
        PyErr_Clear();
        return {};
    }
    return has_layout(exported.get()) ? std::move(exported) : OwnedRef();
}

// The code object of the library's own copy of the source: the one built in when this
// interpreter reads that bytecode, else the source compiled now (about 2 ms). None with
// the interpreter's error pending when neither could be made.
OwnedRef own_code_object() {
    const long magic = PyImport_GetMagicNumber();
    if (magic == -1 && PyErr_Occurred() != nullptr) return {};
    if (magic == kImportSystemCodeMagic) {
        OwnedRef code = OwnedRef::steal(
            PyMarshal_ReadObjectFromString(reinterpret_cast<const char*>(kImportSystemCode), sizeof kImportSystemCode));
        if (!code || PyCode_Check(code.get())) return code;
    }
    // Optimised as -OO, as the built-in code object is: without the docstrings.
    constexpr int kWithoutDocstrings = 2;
    OwnedRef code = OwnedRef::steal(Py_CompileStringExFlags(kImportSystemSource, kImportSystemFilename, Py_file_input,
                                                            nullptr, kWithoutDocstrings));
    // The compiler runs out of memory at some points without saying so; say it.
    if (!code && PyErr_Occurred() == nullptr) PyErr_NoMemory();
    return code;
}

// Runs the library's own copy of the source under the module's name and returns its
// exported tuple.
OwnedRef run_source() {
    const OwnedRef code(own_code_object());
    if (!code) setup_failed();
    const OwnedRef globals(PyDict_New());
    if (!globals) setup_failed();
    const OwnedRef module_name(PyUnicode_FromString(kModuleName));
    if (!module_name || PyDict_SetItemString(globals.get(), "__name__", module_name.get()) != 0) setup_failed();
    if (PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) != 0) setup_failed();
    const OwnedRef ran(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
    if (!ran) setup_failed();
    PyObject* const exported = PyDict_GetItemString(globals.get(), "exported");
    if (exported == nullptr || !has_layout(exported)) {
        if (PyErr_Occurred() == nullptr) PyErr_SetString(PyExc_SystemError, "modgraft import system source");
        setup_failed();
    }
    return OwnedRef::borrow(exported);
}

OwnedRef made_objects() {
    if (OwnedRef found = package_objects()) return found;
    return run_source();
}

bool list_holds(PyObject* list, PyObject* item) {
    for (Py_ssize_t index = 0; index < PyList_GET_SIZE(list); ++index)
        if (PyList_GET_ITEM(list, index) == item) return true;
    return false;
}

// Puts the path hook first on sys.path_hooks unless the list holds it: after the set-up,
// and again when the list was replaced since. Only identities are compared and nothing
// runs between the last look and the insertion, so two threads never install it twice.
// False, with the interpreter's error pending, when it could not be installed; the list
// is then as it was.
bool install_path_hook(PyObject* objects) {
    PyObject* const hooks =
        PyDict_GetItem(PyTuple_GET_ITEM(objects, kSysDict), PyTuple_GET_ITEM(objects, kPathHooksKey));
    // A sys.path_hooks that is no list is the user's to mend.
    if (hooks == nullptr || !PyList_Check(hooks)) return true;
    PyObject* const hook = PyTuple_GET_ITEM(objects, kPathHook);
    if (list_holds(hooks, hook)) return true;
    const OwnedRef held(Py_NewRef(hooks));
    // What the import system cached for the entries while the hook was missing, dropped
    // before the insertion, since the call may fail. It runs Python code, so another
    // thread may have installed the hook in the meantime.
    const OwnedRef forgotten(PyObject_CallNoArgs(PyTuple_GET_ITEM(objects, kForgetOtherFinders)));
    if (!forgotten) return false;
    if (list_holds(held.get(), hook)) return true;
    return PyList_Insert(held.get(), 0, hook) == 0;
}

// The stored objects of this interpreter, their path hook installed; made, stored and
// installed first when `set_up` is true; none when they were never made.
// Threads that set up at once may each make a set: the first one stored is every
// thread's, and the others are dropped unused.
OwnedRef stored_objects(bool set_up) {
    // The dict is missing only while the interpreter ends; nothing is pending then.
    PyObject* const state_dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (state_dict == nullptr) setup_failed();
    const OwnedRef key(PyUnicode_FromString(kStateKey));
    if (!key) setup_failed();
    if (PyObject* const stored = PyDict_GetItemWithError(state_dict, key.get())) {
        OwnedRef objects = OwnedRef::borrow(stored);
        if (!install_path_hook(objects.get())) setup_failed();
        return objects;
    }
    if (PyErr_Occurred() != nullptr) setup_failed();
    if (!set_up) return {};

    const OwnedRef made(made_objects());
    PyObject* const stored = PyDict_SetDefault(state_dict, key.get(), made.get());
    if (stored == nullptr) setup_failed();
    OwnedRef objects = OwnedRef::borrow(stored);
    if (!install_path_hook(objects.get())) {
        // A set stored by this thread goes again; nothing else has seen it yet.
        if (objects.get() == made.get()) {
            const PreservedError preserved;
            PyDict_DelItem(state_dict, key.get());
        }
        setup_failed();
    }
    return objects;
}

}  // namespace

ImportSystem::ImportSystem(bool set_up) : objects_(stored_objects(set_up)) {
    if (!objects_) return;
    PyObject* const objects = objects_.get();
    spec_type_ = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(objects, kSpecType));
    loader_ = PyTuple_GET_ITEM(objects, kLoader);
    name_key_ = PyTuple_GET_ITEM(objects, kNameKey);
    spec_key_ = PyTuple_GET_ITEM(objects, kSpecKey);
    loader_key_ = PyTuple_GET_ITEM(objects, kLoaderKey);
    package_key_ = PyTuple_GET_ITEM(objects, kPackageKey);
    path_key_ = PyTuple_GET_ITEM(objects, kPathKey);
    search_locations_key_ = PyTuple_GET_ITEM(objects, kSearchLocationsKey);
    module_name_key_ = PyTuple_GET_ITEM(objects, kModuleNameKey);
    // The slot that holds a spec's name: written directly, which costs a fraction of a
    // generic attribute assignment. The class is this library's own, so the descriptor is
    // there as the source made it.
    PyObject* const descriptor = PyDict_GetItem(spec_type_->tp_dict, name_key_);
    if (descriptor != nullptr && Py_IS_TYPE(descriptor, &PyMemberDescr_Type))
        name_slot_ = reinterpret_cast<PyMemberDescrObject*>(descriptor)->d_member;
}

bool ImportSystem::describe(PyObject* module, PyObject* name, PyObject* package) const noexcept {
    // As object.__new__(SubmoduleSpec): no __init__, the class attributes stand in.
    const OwnedRef spec(spec_type_->tp_alloc(spec_type_, 0));
    if (!spec) return false;
    const int named = name_slot_ != nullptr ? PyMember_SetOne(reinterpret_cast<char*>(spec.get()), name_slot_, name)
                                            : PyObject_SetAttr(spec.get(), name_key_, name);
    if (named != 0) return false;
    PyObject* const dict = PyModule_GetDict(module);
    return PyDict_SetItem(dict, spec_key_, spec.get()) == 0 && PyDict_SetItem(dict, loader_key_, loader_) == 0 &&
           PyDict_SetItem(dict, package_key_, package) == 0;
}

bool ImportSystem::is_created(PyObject* module) const noexcept {
    if (!PyModule_Check(module)) return false;
    // A str key never makes the lookup fail.
    PyObject* const spec = PyDict_GetItem(PyModule_GetDict(module), spec_key_);
    return spec != nullptr && Py_TYPE(spec) == spec_type_;
}

bool ImportSystem::has_created_attribute(PyObject* module_dict) const noexcept {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(module_dict, &position, &key, &value))
        if (is_created(value)) return true;
    return false;
}

void ImportSystem::make_searchable(PyObject* module, bool created_children) const {
    if (!PyModule_Check(module)) return;
    PyObject* const dict = PyModule_GetDict(module);
    const bool created = is_created(module);
    if (!created && !created_children && !has_created_attribute(dict)) return;

    // Borrowed from the module's dict; each is held below before anything can run.
    PyObject* const found_path = PyDict_GetItemWithError(dict, path_key_);
    if (found_path == nullptr && PyErr_Occurred() != nullptr)
        throw std::runtime_error("failed to set submodule search path");
    // A namespace package's path, or anything else that is not a list, is left alone; so
    // is a module without __path__ that modgraft did not create.
    if (found_path == nullptr ? !created : !PyList_Check(found_path)) return;
    PyObject* const found_name = PyDict_GetItem(dict, module_name_key_);
    if (found_name == nullptr || !PyUnicode_Check(found_name)) return;
    const OwnedRef path(Py_XNewRef(found_path));
    const OwnedRef name(Py_NewRef(found_name));

    const OwnedRef entry(search_path_entry(name.get()));
    if (!entry) throw std::runtime_error("failed to set submodule search path");
    if (!path) {
        const OwnedRef new_path(PyList_New(1));
        if (!new_path) throw std::runtime_error("failed to set submodule search path");
        PyList_SET_ITEM(new_path.get(), 0, Py_NewRef(entry.get()));
        if (PyDict_SetItem(dict, path_key_, new_path.get()) != 0)
            throw std::runtime_error("failed to set submodule search path");
        if (created) set_package_of_created(dict, new_path.get(), name.get());
        return;
    }
    const int present = PySequence_Contains(path.get(), entry.get());
    if (present < 0 || (present == 0 && PyList_Append(path.get(), entry.get()) != 0))
        throw std::runtime_error("failed to set submodule search path");
    if (created) set_package_of_created(dict, path.get(), name.get());
}

void ImportSystem::set_package_of_created(PyObject* module_dict, PyObject* path, PyObject* name) const {
    // The module is a package now: its spec searches its __path__ and its __package__ is
    // its own name, as the import system sets them for a package.
    const OwnedRef spec(Py_XNewRef(PyDict_GetItem(module_dict, spec_key_)));
    if ((spec && PyObject_SetAttr(spec.get(), search_locations_key_, path) != 0) ||
        PyDict_SetItem(module_dict, package_key_, name) != 0)
        throw std::runtime_error("failed to set submodule search path");
}

}  // namespace quillforge::modgraft::module::detail
