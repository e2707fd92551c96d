// Watched module dicts: a count of their changes, by which a pass over a parent with many
// children knows that the parent's dict still holds each child where the pass left it.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>

namespace quillforge::modgraft::module::detail {

// Moves on with every change of a watched dict, in any interpreter, that no OwnChange
// covers (an entry added, replaced or deleted, the dict cleared, copied over or freed).
// Starts at 1, so that 0 names no count.
__attribute__((visibility("hidden"))) extern std::atomic<std::uint64_t> watched_dict_changes;

// Watches `dict` from now on, with this interpreter's watcher, registered on first use.
// False, with no error pending, when the interpreter has no watcher left to give.
// Needs the interpreter's lock.
bool watch_dict(PyObject* dict) noexcept;

// The entry `key` of `dict` that the calling pass sets itself (attaching a submodule),
// which the count leaves out for the extent of the scope. Needs the interpreter's lock.
class OwnChange {
public:
    OwnChange(PyObject* dict, PyObject* key) noexcept;
    ~OwnChange();
    OwnChange(const OwnChange&) = delete;
    OwnChange& operator=(const OwnChange&) = delete;

private:
    PyObject* const previous_dict_;
    PyObject* const previous_key_;
};

}  // namespace quillforge::modgraft::module::detail
