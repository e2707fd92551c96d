// What the lazy side asks of the passes of apply.cpp: the pass of a first use. Lazy
// modules keep deferrals and their hooks (lazy_module.cpp); apply.cpp runs every pass,
// this one included.
#pragma once

#include <quillforge/modgraft/module.h>

#include <Python.h>

namespace quillforge::modgraft::module::detail {

class Deferral;

// How a materialisation pass went.
enum class MaterialiseResult {
    // The node's callbacks have run for the object (now or before).
    done,
    // The calling thread's own pass over the node is under way further out: the node is
    // not materialised yet.
    contended,
    // Another thread holds the node's pass and waits, through any chain of passes and
    // module locks, for this one: the node is not materialised yet.
    cycle_across_threads,
    // A callback or the pass threw: the interpreter's error is set from it. An Exception
    // of a callback other than MemoryError marks the deferral failed, while the pass is
    // still held, so that no waiting thread runs it again; an interrupt or a MemoryError
    // gives back the callbacks that it took, and the node stays deferred.
    failed,
};

// The materialisation pass over the deferral's node and `module`: a pass of apply.cpp
// with the node eager, one at a time like every pass. Catches what the pass throws: the
// interpreter called the hook, and no C++ exception may reach it.
MaterialiseResult materialise(Deferral& deferral, PyObject* module) noexcept;

}  // namespace quillforge::modgraft::module::detail
