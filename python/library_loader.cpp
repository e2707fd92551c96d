// modgraft._loader: loads the package's libmodgraft with RTLD_GLOBAL, which is all that
// `import modgraft` needs at run time. ctypes does the same, but importing it costs a
// bare interpreter start over again; this module is one small file and one dlopen().
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <dlfcn.h>

namespace {

// load_global(path): loads the shared library at path, binding every symbol now, into
// the process's global scope, so that extension modules loaded later find the loaded
// copy by its SONAME. The handle is never closed: the library stays for the life of the
// process, and loading the same file again returns the copy already loaded.
PyObject* load_global(PyObject* /*module*/, PyObject* path) {
    PyObject* encoded = nullptr;
    if (PyUnicode_FSConverter(path, &encoded) == 0) {
        return nullptr;
    }
    const void* const handle = dlopen(PyBytes_AS_STRING(encoded), RTLD_NOW | RTLD_GLOBAL);
    Py_DECREF(encoded);
    if (handle == nullptr) {
        PyErr_SetString(PyExc_OSError, dlerror());
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef loader_methods[] = {
    {"load_global", load_global, METH_O, "Load the shared library at the path with RTLD_NOW | RTLD_GLOBAL."},
    {nullptr, nullptr, 0, nullptr},
};

// No state: every interpreter of the process, with or without its own GIL, may import it.
PyModuleDef_Slot loader_slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

PyModuleDef loader_module = {
    PyModuleDef_HEAD_INIT,
    "modgraft._loader",
    "Loads libmodgraft into the global scope of the process.",
    0,
    loader_methods,
    loader_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__loader() { return PyModuleDef_Init(&loader_module); }
