// Private helpers for holding interpreter references and the interpreter's pending
// error across cleanup, without calling any function of nanobind's library.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>

#include <utility>

namespace quillforge::modgraft::module::detail {

// Owns one reference to an object and hands it out as a nanobind module handle.
//
// nanobind's own destructor of a handle calls into nanobind's library in builds without
// NDEBUG (its interpreter-lock check), and this library links no nanobind library. The
// handle therefore lives in a union whose member destructor never runs; the reference
// is released here with the interpreter's plain decrement.
class __attribute__((visibility("hidden"))) OwnedModule {
public:
    // Takes over the new reference `owned`.
    explicit OwnedModule(PyObject* owned) noexcept : module_(nanobind::handle(owned), nanobind::detail::steal_t{}) {}
    ~OwnedModule() { Py_XDECREF(module_.ptr()); }

    OwnedModule(const OwnedModule&) = delete;
    OwnedModule& operator=(const OwnedModule&) = delete;

    nanobind::module_& get() noexcept { return module_; }

private:
    union {
        nanobind::module_ module_;
    };
};

// Owns one reference, or none, released with the plain decrement. Movable, so that a
// helper that makes a new reference returns it owned: a raw pointer is either borrowed
// or on its way into a call that steals it.
class OwnedRef {
public:
    OwnedRef() noexcept = default;
    // Takes over the new reference `owned` (null allowed), as steal() does.
    explicit OwnedRef(PyObject* owned) noexcept : object_(owned) {}
    ~OwnedRef() { Py_XDECREF(object_); }

    // Takes over the new reference `owned` (null allowed).
    static OwnedRef steal(PyObject* owned) noexcept { return OwnedRef(owned); }
    // A reference of its own to `borrowed` (null allowed).
    static OwnedRef borrow(PyObject* borrowed) noexcept { return OwnedRef(Py_XNewRef(borrowed)); }

    OwnedRef(OwnedRef&& other) noexcept : object_(other.release()) {}
    OwnedRef& operator=(OwnedRef&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    OwnedRef(const OwnedRef&) = delete;
    OwnedRef& operator=(const OwnedRef&) = delete;

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    // Gives up ownership, for a reference that a stealing call takes over.
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    // Takes over the new reference `owned` (null allowed), releasing the one held before.
    void reset(PyObject* owned) noexcept { Py_XDECREF(std::exchange(object_, owned)); }

private:
    PyObject* object_ = nullptr;
};

// Sets the pending error aside for the lifetime of the guard and puts it back at the
// end, discarding whatever the cleanup in between raised, so that the indicator is
// exactly as the failing call left it.
class PreservedError {
public:
    PreservedError() noexcept : saved_(PyErr_GetRaisedException()) {}
    ~PreservedError() {
        PyErr_Clear();
        PyErr_SetRaisedException(saved_);
    }

    PreservedError(const PreservedError&) = delete;
    PreservedError& operator=(const PreservedError&) = delete;

private:
    PyObject* saved_;
};

}  // namespace quillforge::modgraft::module::detail
