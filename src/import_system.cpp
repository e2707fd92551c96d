// The import system's view of created submodules: per-interpreter objects made from a
// small Python source, a spec made cheaply from C for each created module, and the
// __path__ entry that lets the path-entry finder find and list them.
//
// What a created module gets costs a few hundred instructions: the spec is allocated
// without running ModuleSpec.__init__ (its constant fields are class attributes of
// SubmoduleSpec) and only its name is set. The classes themselves, the loader, the
// finder and the path hook are made once per interpreter and kept in the interpreter's
// state dict, never in a C++ static, so that nothing outlives the interpreter.
#include "import_system.h"

#include <stdexcept>
#include <string>

namespace quillforge::modgraft::module::detail {
namespace {

constexpr const char* kStateKey = "quillforge.modgraft.import_system";

// Run once per interpreter, in a namespace of its own. It imports nothing: ModuleSpec
// and ModuleType are taken from the sys module. `exported` is what the library keeps.
constexpr const char* kSource = R"PY(
import sys

ModuleSpec = type(sys.__spec__)
ModuleType = type(sys)
PREFIX, SUFFIX = "<modgraft:", ">"


def created_submodule(parent_name, attribute):
    """The module that modgraft created as attribute `attribute` of the module
    `parent_name` in sys.modules, or None. Only the modules' own dicts are read."""
    parent = sys.modules.get(parent_name)
    child = vars(parent).get(attribute) if isinstance(parent, ModuleType) else None
    spec = vars(child).get("__spec__") if isinstance(child, ModuleType) else None
    if type(spec) is SubmoduleSpec and spec.name == f"{parent_name}.{attribute}":
        return child
    return None


class SubmoduleLoader:
    """Loader of the submodules that modgraft creates. Each exists already, attached to
    its parent module and filled by its callbacks: creating it returns that module,
    executing it does nothing, and it has no code, as an extension module has none."""

    @staticmethod
    def create_module(spec):
        module = sys.modules.get(spec.name)
        if not isinstance(module, ModuleType) or vars(module).get("__spec__") is not spec:
            parent, _, attribute = spec.name.rpartition(".")
            module = created_submodule(parent, attribute)
            if module is None or vars(module).get("__spec__") is not spec:
                raise ImportError(f"{spec.name!r} is no longer attached to its parent module", name=spec.name)
        return module

    @staticmethod
    def exec_module(module):
        pass

    @staticmethod
    def get_code(fullname):
        return None

    @staticmethod
    def get_source(fullname):
        return None


class SubmoduleSpec(ModuleSpec):
    """The spec of a submodule that modgraft created. Each instance is made without
    running __init__ and has only its name of its own, in a slot that the library fills;
    a package's submodule_search_locations is set when it gets its __path__."""

    __slots__ = ("name",)
    loader = SubmoduleLoader
    origin = "modgraft"
    loader_state = None
    submodule_search_locations = None
    _set_fileattr = False
    _cached = None

    @property
    def _uninitialized_submodules(self):
        # The import system appends and pops the child being imported; one list each.
        return self.__dict__.setdefault("_uninitialized_submodules_of_spec", [])


class SubmoduleFinder:
    """Path-entry finder of the entry "<modgraft:NAME>" on the __path__ of module NAME:
    finds and lists the submodules that modgraft created in it. The entry comes after
    the package's directory, so a file there is found first; a shared-object child is
    a file, never a created module, and is never served from here."""

    def __init__(self, parent_name):
        self.parent_name = parent_name

    def __repr__(self):
        return f"SubmoduleFinder({self.parent_name!r})"

    def find_spec(self, fullname, target=None):
        parent, _, attribute = fullname.rpartition(".")
        module = created_submodule(parent, attribute) if parent == self.parent_name else None
        return None if module is None else vars(module)["__spec__"]

    def iter_modules(self, prefix=""):
        parent = sys.modules.get(self.parent_name)
        if not isinstance(parent, ModuleType):
            return
        for attribute in sorted(name for name in list(vars(parent)) if isinstance(name, str)):
            module = created_submodule(self.parent_name, attribute)
            if module is not None:
                yield prefix + attribute, hasattr(module, "__path__")

    def invalidate_caches(self):
        pass


def path_hook(entry):
    if type(entry) is str and entry.startswith(PREFIX) and entry.endswith(SUFFIX):
        return SubmoduleFinder(entry[len(PREFIX):-len(SUFFIX)])
    raise ImportError("not a modgraft submodule entry", path=entry)


def install():
    # After the standard hooks: a directory or zip file is never ours.
    if path_hook not in sys.path_hooks:
        sys.path_hooks.append(path_hook)


exported = (install, SubmoduleSpec, SubmoduleLoader) + tuple(map(sys.intern, (
    "name", "__spec__", "__loader__", "__package__", "__path__", "submodule_search_locations", "__name__")))
)PY";

// Positions in the exported tuple.
enum Slot : Py_ssize_t {
    kInstall,
    kSpecType,
    kLoader,
    kNameKey,
    kSpecKey,
    kLoaderKey,
    kPackageKey,
    kPathKey,
    kSearchLocationsKey,
    kModuleNameKey,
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

// Runs the source and returns its exported tuple as a new reference.
PyObject* run_source() {
    const OwnedRef code(Py_CompileString(kSource, "<libmodgraft import system>", Py_file_input));
    if (!code) {
        // The compiler runs out of memory at some points without saying so; say it.
        if (PyErr_Occurred() == nullptr) PyErr_NoMemory();
        setup_failed();
    }
    const OwnedRef globals(PyDict_New());
    if (!globals) setup_failed();
    const OwnedRef module_name(PyUnicode_FromString("libmodgraft"));
    if (!module_name || PyDict_SetItemString(globals.get(), "__name__", module_name.get()) != 0) setup_failed();
    if (PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) != 0) setup_failed();
    const OwnedRef ran(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
    if (!ran) setup_failed();
    PyObject* const exported = PyDict_GetItemString(globals.get(), "exported");
    if (exported == nullptr || !PyTuple_Check(exported) || PyTuple_GET_SIZE(exported) != kSlotCount) {
        if (PyErr_Occurred() == nullptr) PyErr_SetString(PyExc_SystemError, "modgraft import system source");
        setup_failed();
    }
    return Py_NewRef(exported);
}

// The stored objects of this interpreter as a new reference; made, stored and
// installed first when `set_up` is true; null when they were never made.
PyObject* stored_objects(bool set_up) {
    // The dict is missing only while the interpreter ends; nothing is pending then.
    PyObject* const state_dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (state_dict == nullptr) setup_failed();
    const OwnedRef key(PyUnicode_FromString(kStateKey));
    if (!key) setup_failed();
    if (PyObject* const stored = PyDict_GetItemWithError(state_dict, key.get())) return Py_NewRef(stored);
    if (PyErr_Occurred() != nullptr) setup_failed();
    if (!set_up) return nullptr;

    OwnedRef made(run_source());
    if (PyDict_SetItem(state_dict, key.get(), made.get()) != 0) setup_failed();
    const OwnedRef installed(PyObject_CallNoArgs(PyTuple_GET_ITEM(made.get(), kInstall)));
    if (!installed) {
        {
            const PreservedError preserved;
            PyDict_DelItem(state_dict, key.get());
        }
        setup_failed();
    }
    return made.release();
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
