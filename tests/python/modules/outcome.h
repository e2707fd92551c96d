// Runs a library operation the way a caller in C++ would, catching what it throws, and
// reports the exception's exact type and message together with the interpreter error
// that was pending at that moment, which is then cleared.
#pragma once

#include <nanobind/nanobind.h>

#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <typeinfo>

namespace testbed {

namespace nb = nanobind;

struct Outcome {
    // "ok", "runtime_error", "invalid_argument", "python_error", "bad_alloc",
    // "system_error", or the name of another exception type.
    std::string kind;
    std::string message;
    PyObject* pending = nullptr;  // owned

    // None for a success with nothing pending, else (kind, message, pending exception or None).
    nb::object to_python() {
        nb::object pending_error = pending ? nb::steal(pending) : nb::none();
        pending = nullptr;
        if (kind == "ok" && pending_error.is_none()) return nb::none();
        return nb::make_tuple(kind, message, pending_error);
    }
};

template <typename Operation>
Outcome capture(Operation&& operation) {
    Outcome outcome;
    try {
        operation();
        outcome.kind = "ok";
    } catch (const nb::python_error& error) {
        // A callback's own failure to call the interpreter; the error travels inside the
        // exception. Its type name is read without calling the interpreter.
        outcome.kind = "python_error";
        outcome.message = reinterpret_cast<PyTypeObject*>(error.type().ptr())->tp_name;
    } catch (const std::system_error& error) {
        outcome.kind = "system_error";
        outcome.message = error.what();
    } catch (const std::invalid_argument& error) {
        outcome.kind = "invalid_argument";
        outcome.message = error.what();
    } catch (const std::runtime_error& error) {
        outcome.kind = typeid(error) == typeid(std::runtime_error) ? "runtime_error" : typeid(error).name();
        outcome.message = error.what();
    } catch (const std::bad_alloc&) {
        outcome.kind = "bad_alloc";
    } catch (const std::exception& error) {
        outcome.kind = typeid(error).name();
        outcome.message = error.what();
    }
    // Fetching the pending error allocates nothing, so it is safe while allocations are
    // being made to fail.
    outcome.pending = PyErr_GetRaisedException();
    return outcome;
}

}  // namespace testbed
