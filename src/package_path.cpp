// The package search path: the directory of the module's __file__ in its __path__.
#include <quillforge/modgraft/module.h>

#include <stdexcept>
#include <utility>

#include "interpreter_refs.h"

namespace quillforge::modgraft::module {
namespace {

using detail::OwnedRef;

// os.path, with the os module already released when the caller examines the result.
OwnedRef import_os_path() {
    const OwnedRef os(PyImport_ImportModule("os"));
    if (!os) throw std::runtime_error("failed to import os module");
    return OwnedRef(PyObject_GetAttrString(os.get(), "path"));
}

// os.path.dirname(module.__file__), or none when the call failed.
// Each early failure releases what was taken so far, newest first; after the call the
// file name, dirname and os.path go, in that order, before the caller looks at the result.
OwnedRef directory_of_file(PyObject* module) {
    const OwnedRef os_path = import_os_path();
    if (!os_path) throw std::runtime_error("failed to access os.path");
    const OwnedRef dirname(PyObject_GetAttrString(os_path.get(), "dirname"));
    if (!dirname) throw std::runtime_error("failed to access os.path.dirname");
    const OwnedRef file(PyObject_GetAttrString(module, "__file__"));
    if (!file) throw std::runtime_error("failed to access module __file__");
    return OwnedRef::steal(PyObject_CallFunctionObjArgs(dirname.get(), file.get(), nullptr));
}

// `directory` (none passes through), a bytes one decoded as os.fsdecode() does: the
// import system skips a bytes entry of __path__, as a bytes __file__ would give.
OwnedRef as_text(OwnedRef&& directory) {
    if (!directory || !PyBytes_Check(directory.get())) return std::move(directory);
    const OwnedRef bytes = std::move(directory);
    return OwnedRef::steal(
        PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(bytes.get()), PyBytes_GET_SIZE(bytes.get())));
}

// An empty directory, as dirname gives for a bare file name: on __path__ the import
// system would read it as the working directory, wherever the process stands.
bool is_empty_directory(PyObject* directory) {
    if (PyUnicode_Check(directory)) return PyUnicode_GET_LENGTH(directory) == 0;
    if (PyBytes_Check(directory)) return PyBytes_GET_SIZE(directory) == 0;
    return false;
}

// The module's __path__ when it is a list, else none. A missing
// attribute is no list; any other failure of the lookup throws, the error left pending,
// since treating it as absence would drop the directories that the list names.
OwnedRef existing_path_list(PyObject* module) {
    PyObject* found = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    const int status = PyObject_GetOptionalAttrString(module, "__path__", &found);
#else
    // 3.12's spelling of the same lookup, which takes the name as an object.
    const OwnedRef key(PyUnicode_FromString("__path__"));
    const int status = key ? _PyObject_LookupAttr(module, key.get(), &found) : -1;
#endif
    if (status < 0) throw std::runtime_error("failed to read module __path__");
    if (found != nullptr && !PyList_Check(found)) Py_CLEAR(found);
    return OwnedRef::steal(found);
}

}  // namespace

void set_package_path(nanobind::module_& module) {
    PyObject* const object = module.ptr();
    if (object == nullptr) throw std::runtime_error("module handle is empty");

    OwnedRef directory(as_text(directory_of_file(object)));
    if (!directory) throw std::runtime_error("failed to compute package path");
    if (is_empty_directory(directory.get())) throw std::runtime_error("module __file__ has no directory");

    // A list that the import system made is kept, and with it every directory it names:
    // an editable install's finder lists the installed package directory, which holds the
    // extension module files, beside the source directory that holds __file__.
    if (const OwnedRef existing(existing_path_list(object)); existing) {
        const int present = PySequence_Contains(existing.get(), directory.get());
        if (present < 0) throw std::runtime_error("failed to read module __path__");
        if (present != 0) return;
        // A __path__ that a property computes may be a list made for that one read: the
        // module holds the directory only if it gives the same list again, or else takes
        // the extended list back. Read before the insertion, so that a failed read
        // leaves the module as it was.
        const bool kept = OwnedRef(existing_path_list(object)).get() == existing.get();
        if (PyList_Insert(existing.get(), 0, directory.get()) != 0)
            throw std::runtime_error("failed to extend module __path__");
        if (!kept && PyObject_SetAttrString(object, "__path__", existing.get()) != 0)
            throw std::runtime_error("failed to set module __path__");
        return;
    }

    int status = 0;
    {
        const OwnedRef path_list(PyList_New(1));
        if (!path_list) throw std::runtime_error("failed to create package path list");
        // The list's slot takes over the directory's reference.
        PyList_SET_ITEM(path_list.get(), 0, directory.release());
        status = PyObject_SetAttrString(object, "__path__", path_list.get());
    }
    if (status != 0) throw std::runtime_error("failed to set module __path__");
}

}  // namespace quillforge::modgraft::module
