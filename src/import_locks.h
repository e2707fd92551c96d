// Python's own module locks, as the pass wait's cycle check sees them: which thread blocks
// on a module lock that which other thread holds.
#pragma once

#include <Python.h>

#include <cstdint>
#include <vector>

namespace quillforge::modgraft::module::detail {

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

}  // namespace quillforge::modgraft::module::detail
