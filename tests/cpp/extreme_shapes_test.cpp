// Trees of shapes no real package has: one node with 100,000 children, and a chain of
// 5,000 levels applied on the main thread's default stack.
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "tree_test_support.h"

namespace modgraft_test {
namespace {

using quillforge::modgraft::module::detail::OwnedModule;
using quillforge::modgraft::module::detail::OwnedRef;

// The module that the module table holds under `name`, or null; a borrowed reference.
PyObject* module_table_entry(const std::string& name) {
    return PyDict_GetItemString(PyImport_GetModuleDict(), name.c_str());
}

TEST(ExtremeShapesTest, HundredThousandChildrenListLookUpAndApply) {
    constexpr std::size_t kChildren = 100'000;
    const std::string top = "wide";
    std::vector<std::string> names;
    names.reserve(kChildren);
    for (std::size_t i = 0; i < kChildren; ++i) {
        // Formatted in place: GCC 12 at -O3 warns falsely about "c" + std::to_string(i).
        char name[16];
        std::snprintf(name, sizeof name, "c%zu", i);
        names.emplace_back(name);
    }
    // Registered in a scrambled order, so that the listing's order is the tree's work.
    for (std::size_t i = 0; i < kChildren; ++i) ModuleNode::extend(top + "." + names[(i * 7919) % kChildren], nullptr);
    ModuleNode::extend(top + "." + names[kChildren / 2], callbacks[0]);

    ModuleNode* const node = ModuleNode::from(top);
    ASSERT_NE(node, nullptr);
    const auto listed = node->children();
    ASSERT_EQ(listed.size(), kChildren);
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < kChildren; ++i) ASSERT_EQ(listed[i]->name(), sorted[i]) << i;
    for (const ModuleNode* child : listed) {
        ASSERT_EQ(ModuleNode::from(child->full_name()), child);
        ASSERT_EQ(node->find_child(child->name()), child);
    }

    const int runs_before = callback_runs[0].load();
    OwnedModule module(PyModule_New(top.c_str()));
    ASSERT_NE(module.get().ptr(), nullptr);
    node->apply(module.get());
    ASSERT_EQ(PyErr_Occurred(), nullptr);
    EXPECT_TRUE(node->applied());
    EXPECT_EQ(callback_runs[0].load(), runs_before + 1);
    for (const std::string& name : names) {
        const OwnedRef attribute(PyObject_GetAttrString(module.get().ptr(), name.c_str()));
        ASSERT_TRUE(attribute) << name;
        ASSERT_TRUE(PyModule_Check(attribute.get())) << name;
        ASSERT_EQ(module_table_entry(top + "." + name), attribute.get()) << name;
    }

    // One new callback on one child: the next pass runs it alone, on the submodule made
    // before.
    ModuleNode::extend(top + "." + names[3], callbacks[1]);
    const int other_runs_before = callback_runs[1].load();
    node->apply(module.get());
    ASSERT_EQ(PyErr_Occurred(), nullptr);
    EXPECT_EQ(callback_runs[0].load(), runs_before + 1);
    EXPECT_EQ(callback_runs[1].load(), other_runs_before + 1);
    EXPECT_TRUE(node->applied());
}

// Records the submodule that the deepest node of the chain is applied to.
PyObject* deepest_module = nullptr;
void record_deepest(nanobind::module_& module) { deepest_module = module.ptr(); }

TEST(ExtremeShapesTest, ChainOfFiveThousandLevelsAppliesOnTheDefaultStack) {
    constexpr std::size_t kLevels = 5'000;
    ModuleNode* deepest = ModuleNode::extend("chain", nullptr);
    // Built with ensure_child, since a dotted path of this depth would be walked again
    // for every level.
    for (std::size_t level = 0; level < kLevels; ++level) deepest = deepest->ensure_child("s");
    ModuleNode::extend(deepest->full_name(), record_deepest);

    OwnedModule module(PyModule_New("chain"));
    ASSERT_NE(module.get().ptr(), nullptr);
    ModuleNode::from("chain")->apply(module.get());
    ASSERT_EQ(PyErr_Occurred(), nullptr);
    EXPECT_TRUE(deepest->applied());
    ASSERT_NE(deepest_module, nullptr);
    EXPECT_EQ(PyModule_GetName(deepest_module), deepest->full_name());
    EXPECT_EQ(module_table_entry(deepest->full_name()), deepest_module);
}

// A chain far deeper than a small thread stack holds: the pass refuses it with an error
// rather than overflow the stack and end the process.
struct DeepTrial {
    std::string error;
};

void* apply_too_deep(void* argument) {
    DeepTrial& trial = *static_cast<DeepTrial*>(argument);
    const PyGILState_STATE held = PyGILState_Ensure();
    {
        OwnedModule module(PyModule_New("toodeep"));
        try {
            ModuleNode::from("toodeep")->apply(module.get());
        } catch (const std::runtime_error& error) {
            trial.error = error.what();
        }
    }
    PyGILState_Release(held);
    return nullptr;
}

TEST(ExtremeShapesTest, AChainTooDeepForTheThreadsStackIsRefusedWithAnError) {
    constexpr std::size_t kLevels = 4'000;
    ModuleNode* deepest = ModuleNode::extend("toodeep", nullptr);
    for (std::size_t level = 0; level < kLevels; ++level) deepest = deepest->ensure_child("s");
    ModuleNode::extend(deepest->full_name(), record_deepest);

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 512 * 1024);
    DeepTrial trial;
    pthread_t thread;
    PyThreadState* const main_thread = PyEval_SaveThread();
    ASSERT_EQ(pthread_create(&thread, &attributes, apply_too_deep, &trial), 0);
    pthread_join(thread, nullptr);
    PyEval_RestoreThread(main_thread);
    pthread_attr_destroy(&attributes);

    EXPECT_TRUE(trial.error.starts_with("module tree too deep for this thread's stack: the node 's' ")) << trial.error;
    EXPECT_NE(trial.error.find("levels below where this application of 'toodeep' began"), std::string::npos);
    EXPECT_FALSE(deepest->applied());
}

}  // namespace
}  // namespace modgraft_test
