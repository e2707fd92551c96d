// Shared fixtures of the C++ tree tests: an embedded interpreter, so that nodes can be
// applied to real module objects, and distinct callbacks to register.
#pragma once

#include <quillforge/modgraft/module.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <utility>

#include "interpreter_refs.h"

namespace modgraft_test {

using quillforge::modgraft::module::InitFunction;
using quillforge::modgraft::module::ModuleNode;
using FlagState = ModuleNode::FlagState;
using quillforge::modgraft::module::LazyScope;
using quillforge::modgraft::module::Materialisation;

// Applies `node` to a fresh module object, which sets the applied mark on every node of
// the subtree; the test programs hold the interpreter's lock on the main thread.
inline void apply_to_fresh_module(const ModuleNode& node) {
    quillforge::modgraft::module::detail::OwnedModule module(PyModule_New("modgraft_test_scratch"));
    ASSERT_NE(module.get().ptr(), nullptr);
    node.apply(module.get());
    ASSERT_EQ(PyErr_Occurred(), nullptr);
}

// Number of nodes in the subtree below and including `node`.
inline std::size_t count_nodes(const ModuleNode& node) {
    std::size_t count = 0;
    std::vector<const ModuleNode*> pending{&node};
    while (!pending.empty()) {
        const ModuleNode* current = pending.back();
        pending.pop_back();
        ++count;
        for (const ModuleNode* child : current->children()) pending.push_back(child);
    }
    return count;
}

// Distinct callbacks with distinct addresses: each touches its own counter, so identical
// code folding cannot merge them.
inline constexpr std::size_t kCallbackCount = 512;
inline std::array<std::atomic<int>, kCallbackCount> callback_runs{};

template <std::size_t Index>
void counted_callback(nanobind::module_&) {
    callback_runs[Index].fetch_add(1, std::memory_order_relaxed);
}

template <std::size_t... Indices>
constexpr std::array<InitFunction, sizeof...(Indices)> make_callbacks(std::index_sequence<Indices...>) {
    return {&counted_callback<Indices>...};
}

inline constexpr std::array<InitFunction, kCallbackCount> callbacks =
    make_callbacks(std::make_index_sequence<kCallbackCount>{});

}  // namespace modgraft_test
