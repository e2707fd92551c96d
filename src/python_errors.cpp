// Python errors from C++ exceptions, for the hooks that the interpreter calls.
#include "python_errors.h"

#include <new>
#include <stdexcept>
#include <string>

#include "interpreter_refs.h"

namespace quillforge::modgraft::module::detail {

// Turns C++ exceptions into the interpreter's pending error and reads that error back as text. The
// two set_error functions rethrow the exception being handled, so they must be called from inside
// a catch block: a bare throw elsewhere ends the process. An error that is already pending is
// either kept or becomes the cause of the new ImportError.
std::string text_of(PyObject* object) {
    const OwnedRef text(object != nullptr ? PyObject_Str(object) : nullptr);
    const char* const utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (utf8 == nullptr) {
        PyErr_Clear();
        return "?";
    }
    // The bytes belong to `text`; the returned string copies them before `text` is destroyed.
    return utf8;
}

void raise_import_error(const std::string& message) {
    // Takes the error out and clears the indicator, so that setting the ImportError does not drop
    // it.
    PyObject* const cause = PyErr_GetRaisedException();
    PyErr_SetString(PyExc_ImportError, message.c_str());
    if (cause != nullptr) {
        PyObject* const raised = PyErr_GetRaisedException();
        PyException_SetCause(raised, cause);  // steals cause
        // Setting the context steals a reference too, and the one held went to the cause, hence
        // the new one.
        PyException_SetContext(raised, Py_NewRef(cause));
        PyErr_SetRaisedException(raised);
    }
}

void set_error_from_current_exception(ExceptionTranslator translator) noexcept {
    if (PyErr_Occurred() != nullptr) return;
    if (translator != nullptr) {
        translator();
        // A translator that set no error leaves the exception to the mapping below.
        if (PyErr_Occurred() != nullptr) return;
    }
    try {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::domain_error& error) {
        PyErr_SetString(PyExc_ValueError, error.what());
    } catch (const std::invalid_argument& error) {
        PyErr_SetString(PyExc_ValueError, error.what());
    } catch (const std::length_error& error) {
        PyErr_SetString(PyExc_ValueError, error.what());
    } catch (const std::out_of_range& error) {
        PyErr_SetString(PyExc_IndexError, error.what());
    } catch (const std::range_error& error) {
        PyErr_SetString(PyExc_ValueError, error.what());
    } catch (const std::overflow_error& error) {
        PyErr_SetString(PyExc_OverflowError, error.what());
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown exception");
    }
}

void set_error_from_library_failure() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        if (PyErr_Occurred() == nullptr) PyErr_NoMemory();
    } catch (const std::exception& error) {
        // A pending KeyboardInterrupt or MemoryError stays; a pending KeyError becomes the
        // ImportError's cause.
        if (PyErr_Occurred() != nullptr && pending_error_may_pass()) return;
        try {
            raise_import_error(error.what());
        } catch (...) {
            PyErr_SetString(PyExc_ImportError, error.what());
        }
    } catch (...) {
        if (PyErr_Occurred() == nullptr) PyErr_SetString(PyExc_ImportError, "unknown exception");
    }
}

bool pending_error_may_pass() noexcept {
    PyObject* const pending = PyErr_Occurred();
    return pending != nullptr && (PyErr_GivenExceptionMatches(pending, PyExc_MemoryError) != 0 ||
                                  PyErr_GivenExceptionMatches(pending, PyExc_Exception) == 0);
}

std::string describe_pending_error() noexcept {
    try {
        // Taken out while text_of runs, which calls Python code and clears errors of its own.
        PyObject* const raised = PyErr_GetRaisedException();
        if (raised == nullptr) return "unknown error";
        std::string what = Py_TYPE(raised)->tp_name;
        what += ": ";
        what += text_of(raised);
        PyErr_SetRaisedException(raised);
        return what;
    } catch (...) {
        return {};
    }
}

}  // namespace quillforge::modgraft::module::detail
