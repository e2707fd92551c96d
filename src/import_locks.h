// Python's own module locks, as the pass wait's cycle check sees them: which thread blocks
// on a module lock that which other thread holds.
#pragma once

#include <Python.h>

#include <cstdint>
#include <vector>

namespace quillforge::modgraft::module::detail {

// How long a wait for another thread's pass goes on when import_locks_readable() is
// false: a cycle through module locks cannot be seen then, and a wait that no pass ends
// would hang.
inline constexpr int kImportLocksUnknownWaitSeconds = 10;

// One wait in Python's import system: thread `waiter` blocks on a module lock that thread
// `owner` holds. Threads are named by their identifier, as threading.get_ident() gives it.
struct ImportLockWait {
    std::uintptr_t waiter = 0;
    std::uintptr_t owner = 0;
};

// The waits that the import system records at this moment (the table of blocked threads
// that its module locks keep for their own deadlock check). Read from the objects' dicts
// and lists without running any Python code, so the interpreter's lock is held throughout
// and the result is one moment's. A record of another shape than expected gives fewer or
// no waits; whatever error a lookup raises is cleared. Needs the interpreter's lock.
std::vector<ImportLockWait> import_lock_waits();

// Whether the import system's table of blocked threads has the shape that
// import_lock_waits() reads: importlib._bootstrap._blocking_on, an object whose `data` is
// a dict (a weak-value dictionary of lists of module locks, which have `owner` and
// `count`), in CPython 3.12 to 3.15. Checked at a process's first wait and remembered;
// an unknown shape is told once, as a RuntimeWarning that names the structure and the
// CPython version, and the waits then fall back to giving up after a bound (see
// wait_for_pass). Needs the interpreter's lock, with no error pending.
bool import_locks_readable();

}  // namespace quillforge::modgraft::module::detail
