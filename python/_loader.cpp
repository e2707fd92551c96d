// modgraft._loader: loads the package's libmodgraft with RTLD_GLOBAL, which is all that
// `import modgraft` needs at run time, and carries the version and the library's file
// name that the build compiled in. ctypes could load it too, but importing it costs a bare
// interpreter start over again; this module is one small file and one dlopen().
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <dlfcn.h>

#include <array>
#include <cstdint>

namespace {

// The mangled name of quillforge::modgraft::module::built_for_python(), which returns the
// CPython version (0xMMmm) that the library was built for, and calls nothing.
constexpr const char* kBuiltForPython = "_ZN10quillforge8modgraft6module16built_for_pythonEv";
using BuiltForPython = std::uint32_t (*)() noexcept;
constexpr unsigned kThisPython = (PY_MAJOR_VERSION << 8) | PY_MINOR_VERSION;

// Raises ImportError for a library built for another CPython than this one: its calls
// into the interpreter are bound as each is first made (RTLD_LAZY), so without this the
// first call of a function that this interpreter lacks would end the process ("symbol
// lookup error", exit status 127), long after the import had succeeded.
void raise_other_python(const char* path, const unsigned built_for) {
    if (built_for == 0) {
        PyErr_Format(PyExc_ImportError,
                     "modgraft: %s records no CPython version; it is not a libmodgraft of modgraft %s: reinstall "
                     "modgraft",
                     path, MODGRAFT_VERSION);
        return;
    }
    PyErr_Format(PyExc_ImportError,
                 "modgraft: %s was built for CPython %u.%u, and this is CPython %u.%u: the library calls the C API "
                 "of the CPython it was built for. Install modgraft for this interpreter (python -m pip install "
                 "modgraft), or give each interpreter a CMake install prefix of its own",
                 path, built_for >> 8, built_for & 0xff, kThisPython >> 8, kThisPython & 0xff);
}

// load_global(path): loads the shared library at path into the process's global scope,
// so that extension modules loaded later find the loaded copy by its SONAME. Function
// symbols are bound on first call (RTLD_LAZY): binding all of libstdc++'s, which the
// library brings in, up front was about a seventh of `import modgraft`, while the library
// needs only a few of them; every other relocation is made now. What lazy binding could
// still leave missing is the interpreter's functions, which differ between CPython
// versions: the library's record of its CPython is read first, with the library loaded
// into a scope of its own, and only a library built for this interpreter is made global
// (the second dlopen() finds the loaded copy and only widens its scope). The handle is
// never closed: the library stays for the life of the process, and loading the same file
// again returns the copy already loaded.
PyObject* load_global(PyObject* /*module*/, PyObject* path) {
    PyObject* encoded = nullptr;
    if (PyUnicode_FSConverter(path, static_cast<void*>(&encoded)) == 0) {
        return nullptr;
    }
    const char* const file = PyBytes_AS_STRING(encoded);
    void* const handle = dlopen(file, RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
        PyErr_SetString(PyExc_OSError, dlerror());
        Py_DECREF(encoded);
        return nullptr;
    }
    // dlsym() gives an object pointer; POSIX makes it convertible to the function's type.
    const auto built_for_python = reinterpret_cast<BuiltForPython>(dlsym(handle, kBuiltForPython));
    const unsigned built_for = built_for_python == nullptr ? 0 : built_for_python();
    if (built_for != kThisPython) {
        raise_other_python(file, built_for);
        dlclose(handle);
        Py_DECREF(encoded);
        return nullptr;
    }
    const bool global = dlopen(file, RTLD_LAZY | RTLD_NOLOAD | RTLD_GLOBAL) != nullptr;
    Py_DECREF(encoded);
    if (!global) {
        PyErr_SetString(PyExc_OSError, dlerror());
        return nullptr;
    }
    Py_RETURN_NONE;
}

std::array<PyMethodDef, 2> loader_methods = {{
    {.ml_name = "load_global",
     .ml_meth = load_global,
     .ml_flags = METH_O,
     .ml_doc = "Load the shared library at the path with RTLD_LAZY | RTLD_GLOBAL."},
    {.ml_name = nullptr, .ml_meth = nullptr, .ml_flags = 0, .ml_doc = nullptr},
}};

// VERSION and LIBRARY_NAME, from project() and the library target of CMakeLists.txt:
// `import modgraft` reads them here, not from distribution metadata nor another module.
int add_build_constants(PyObject* module) {
    if (PyModule_AddStringConstant(module, "VERSION", MODGRAFT_VERSION) < 0) return -1;
    return PyModule_AddStringConstant(module, "LIBRARY_NAME", MODGRAFT_LIBRARY_NAME);
}

// No state: every interpreter of the process, with or without its own GIL, may import it.
std::array<PyModuleDef_Slot, 3> loader_slots = {{
    {.slot = Py_mod_exec, .value = reinterpret_cast<void*>(add_build_constants)},
    {.slot = Py_mod_multiple_interpreters, .value = Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {.slot = 0, .value = nullptr},
}};

PyModuleDef loader_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "modgraft._loader",
    .m_doc = "Loads libmodgraft into the global scope of the process.",
    .m_size = 0,
    .m_methods = loader_methods.data(),
    .m_slots = loader_slots.data(),
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

// The interpreter finds the module's init by this name.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
PyMODINIT_FUNC PyInit__loader() { return PyModuleDef_Init(&loader_module); }
