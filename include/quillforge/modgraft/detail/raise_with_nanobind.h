// The exception translator that a lazy declaration compiles into the declaring module.
#pragma once

// Private: included by <quillforge/modgraft/module.h>, after the public types it names.
// Its layout is part of the library's binary interface (scripts/abi.sh).

#include <nanobind/nanobind.h>

#include <exception>

namespace quillforge::modgraft::module::detail {

// The translator that declare_lazy() hands over: compiled into the binding module that
// declares the node, which links nanobind, never into the library. A nanobind function
// that rethrows the exception, called from here, raises it exactly as a bound function
// would: a Python error as it was raised, builtin and registered exception types
// translated.
template <typename = void>
void raise_with_nanobind() noexcept {
    try {
        const std::exception_ptr error = std::current_exception();
        const nanobind::object rethrow = nanobind::cpp_function([error] { std::rethrow_exception(error); });
        PyObject* const result = PyObject_CallNoArgs(rethrow.ptr());
        Py_XDECREF(result);
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "modgraft: could not translate a lazy callback's exception");
    }
}

}  // namespace quillforge::modgraft::module::detail
