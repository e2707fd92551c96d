// Python errors: setting the interpreter's error from a C++ exception, and reading the
// pending one, for the hooks that the interpreter calls, where no C++ exception may pass.
#pragma once

#include <quillforge/modgraft/module.h>

#include <Python.h>

#include <string>

namespace quillforge::modgraft::module::detail {

// Sets the interpreter's error from the exception being handled, through `translator`
// when there is one, else with the standard exceptions mapped as nanobind maps them and
// anything else as RuntimeError. An error already pending (the library's own failures
// leave the failing call's) is kept as it is.
void set_error_from_current_exception(ExceptionTranslator translator) noexcept;

// Sets the interpreter's error for a failure of the library itself (the package step,
// the module table, a lock) that the exception being handled reports, as the eager pass
// reports it to an extension module's init: ImportError with its message, whose cause is
// the interpreter's error that the failing call left pending. A pending error that is no
// Exception (KeyboardInterrupt) stays as it is, and std::bad_alloc is MemoryError.
void set_error_from_library_failure() noexcept;

// True when the pending error may pass, so that it is no failure of a node: a
// BaseException that is no Exception (KeyboardInterrupt, SystemExit), or MemoryError.
bool pending_error_may_pass() noexcept;

// "<type>: <message>" of the pending error, which stays pending.
std::string describe_pending_error() noexcept;

// The str() of `object`, or "?" when it has none (no error is left pending).
std::string text_of(PyObject* object);

// Raises ImportError with `message`, the pending error (if any) as its cause.
void raise_import_error(const std::string& message);

}  // namespace quillforge::modgraft::module::detail
