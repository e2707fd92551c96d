// How deep an application can go: prints the stack that one level of a pass takes, and
// the deepest chain that applies on a thread with a 1 MiB stack, found by applying chains
// in child processes until one overflows. A measurement to read, not a test.
#include <quillforge/modgraft/module.h>

#include <Python.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "interpreter_refs.h"

namespace {

using quillforge::modgraft::module::ModuleNode;
using quillforge::modgraft::module::detail::OwnedModule;

// A chain of `levels` nodes named "s" below a fresh top-level node.
ModuleNode* build_chain(const std::string& top, std::size_t levels) {
    ModuleNode* node = ModuleNode::extend(top, nullptr);
    for (std::size_t level = 0; level < levels; ++level) node = node->ensure_child("s");
    return node;
}

std::uintptr_t top_frame = 0;
std::uintptr_t deepest_frame = 0;

std::uintptr_t current_frame() {
    volatile char marker = 0;
    return reinterpret_cast<std::uintptr_t>(&marker);
}
void record_top_frame(nanobind::module_&) { top_frame = current_frame(); }
void record_deepest_frame(nanobind::module_&) { deepest_frame = current_frame(); }

// Applies `top` to a new module of that name; false when the interpreter reported a failure.
bool apply_chain(const std::string& top) {
    OwnedModule module(PyModule_New(top.c_str()));
    if (module.get().ptr() == nullptr) return false;
    ModuleNode::from(top)->apply(module.get());
    return PyErr_Occurred() == nullptr;
}

// Whether a chain too deep for the stack was refused with the library's error.
bool refused = false;

// Stack bytes per level: the distance between the frames of the top and the deepest
// callback of one pass, over the levels between them.
double bytes_per_level(std::size_t levels) {
    const std::string top = "depth_probe";
    ModuleNode* const deepest = build_chain(top, levels);
    ModuleNode::extend(top, record_top_frame);
    ModuleNode::extend(deepest->full_name(), record_deepest_frame);
    if (!apply_chain(top)) return 0;
    return static_cast<double>(top_frame - deepest_frame) / static_cast<double>(levels);
}

struct Trial {
    std::size_t levels;
    bool succeeded;
};

void* run_trial(void* argument) {
    Trial& trial = *static_cast<Trial*>(argument);
    const PyGILState_STATE held = PyGILState_Ensure();
    build_chain("depth_trial", trial.levels);
    try {
        trial.succeeded = apply_chain("depth_trial");
    } catch (const std::runtime_error&) {
        refused = true;
    }
    PyGILState_Release(held);
    return nullptr;
}

// Applies a chain of `levels` in a child process, on a thread with `stack_bytes` of stack;
// true when the child applied it. `outcome` tells a failure: refused, or crashed.
const char* outcome = "no failure";
bool chain_fits(std::size_t levels, std::size_t stack_bytes) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        PyEval_SaveThread();
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, stack_bytes);
        Trial trial{levels, false};
        pthread_t thread;
        if (pthread_create(&thread, &attributes, run_trial, &trial) != 0) _exit(2);
        pthread_join(thread, nullptr);
        _exit(trial.succeeded ? 0 : refused ? 3 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    const bool fitted = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!fitted) outcome = WIFEXITED(status) && WEXITSTATUS(status) == 3 ? "refused with an error" : "crashed";
    return fitted;
}

}  // namespace

int main() {
    Py_InitializeEx(0);
    const double per_level = bytes_per_level(1'000);
    std::printf("stack per level of a pass: %.0f bytes\n", per_level);

    constexpr std::size_t kStack = 1 << 20;
    std::size_t fits = 64;
    std::size_t overflows = 64;
    while (chain_fits(overflows, kStack)) {
        fits = overflows;
        overflows *= 2;
    }
    while (overflows - fits > fits / 100 + 1) {
        const std::size_t middle = fits + (overflows - fits) / 2;
        (chain_fits(middle, kStack) ? fits : overflows) = middle;
    }
    std::printf("deepest chain applied on a 1 MiB thread stack: %zu levels (%zu %s)\n", fits, overflows, outcome);
    std::printf("on the default 8 MiB main-thread stack, about %zu levels\n", fits * 8);
    return 0;
}
