// An embedding program that applies a tree, finalises the interpreter and starts it
// again: each lifetime's modules get every binding and submodule, also when the module
// objects of the ended interpreter come back at the same addresses, and also when one of
// them outlived its interpreter; lazy submodules are deferred and materialised in each
// lifetime, also after a deferred one outlived its interpreter.
#include <quillforge/modgraft/module.h>

#include <Python.h>
#include <gtest/gtest.h>

#include <atomic>

#include "interpreter_refs.h"

namespace {

using quillforge::modgraft::module::apply_init;
using quillforge::modgraft::module::LazyScope;
using quillforge::modgraft::module::ModuleNode;

std::atomic<int> package_runs{0};
std::atomic<int> child_runs{0};

void bind_package(nanobind::module_& module) {
    package_runs.fetch_add(1);
    PyObject_SetAttrString(module.ptr(), "answer", Py_True);
}

void bind_child(nanobind::module_& module) {
    child_runs.fetch_add(1);
    PyObject_SetAttrString(module.ptr(), "child_answer", Py_True);
}

const ModuleNode* const package_node = ModuleNode::create("lifetime", bind_package, false, false);
const ModuleNode* const child_node = ModuleNode::create("lifetime.child", bind_child, false, false);

// Applies the tree to a new module in the running interpreter and checks the result.
// Returns the new reference to the module.
PyObject* apply_in_this_lifetime(int lifetime) {
    quillforge::modgraft::module::detail::OwnedModule module(PyModule_New("lifetime"));
    EXPECT_NE(module.get().ptr(), nullptr);
    apply_init(ModuleNode::from("lifetime"), module.get());
    EXPECT_EQ(PyErr_Occurred(), nullptr);
    EXPECT_EQ(package_runs.load(), lifetime + 1);
    EXPECT_EQ(child_runs.load(), lifetime + 1);
    EXPECT_TRUE(PyObject_HasAttrString(module.get().ptr(), "answer"));
    PyObject* const child = PyObject_GetAttrString(module.get().ptr(), "child");
    EXPECT_NE(child, nullptr);
    if (child == nullptr) PyErr_Clear();
    if (child != nullptr) {
        EXPECT_TRUE(PyObject_HasAttrString(child, "child_answer"));
        EXPECT_EQ(PyDict_GetItemString(PyImport_GetModuleDict(), "lifetime.child"), child);
        Py_DECREF(child);
    }
    EXPECT_TRUE(package_node->applied() && child_node->applied());

    // Applying again in the same lifetime does nothing.
    apply_init(ModuleNode::from("lifetime"), module.get());
    EXPECT_EQ(package_runs.load(), lifetime + 1);
    return Py_NewRef(module.get().ptr());
}

TEST(InterpreterLifetimeTest, EachRestartedInterpreterGetsCompleteModules) {
    for (int lifetime = 0; lifetime < 3; ++lifetime) {
        Py_InitializeEx(0);
        PyObject* const module = apply_in_this_lifetime(lifetime);
        // The first lifetime's module outlives its interpreter; the others go with it.
        if (lifetime != 0) Py_DECREF(module);
        ASSERT_EQ(Py_FinalizeEx(), 0);
    }
}

std::atomic<int> lazy_child_runs{0};

void bind_lazy_child(nanobind::module_& module) {
    lazy_child_runs.fetch_add(1);
    PyObject_SetAttrString(module.ptr(), "lazy_answer", Py_True);
}

const ModuleNode* const lazy_package_node = ModuleNode::create("lifetime_lazy", nullptr, false, false);
const ModuleNode* const lazy_child_node = [] {
    ModuleNode* const node = ModuleNode::create("lifetime_lazy.child", bind_lazy_child, false, false);
    ModuleNode::declare_lazy("lifetime_lazy.child", LazyScope::Node, {}, nullptr);
    return node;
}();

TEST(InterpreterLifetimeTest, EachRestartedInterpreterDefersAndMaterialisesLazySubmodules) {
    for (int lifetime = 0; lifetime < 3; ++lifetime) {
        Py_InitializeEx(0);
        PyObject* child = nullptr;
        {
            quillforge::modgraft::module::detail::OwnedModule module(PyModule_New("lifetime_lazy"));
            ASSERT_NE(module.get().ptr(), nullptr);
            apply_init(ModuleNode::from("lifetime_lazy"), module.get());
            EXPECT_EQ(PyErr_Occurred(), nullptr);
            child = PyObject_GetAttrString(module.get().ptr(), "child");
        }
        ASSERT_NE(child, nullptr);
        // Deferred: a module of this interpreter's own deferred type, the callback not run.
        EXPECT_TRUE(PyModule_Check(child) && !PyModule_CheckExact(child));
        EXPECT_STREQ(Py_TYPE(child)->tp_name, "modgraft.LazyModule");
        EXPECT_EQ(lazy_child_runs.load(), lifetime == 0 ? 0 : lifetime - 1);
        if (lifetime == 0) {
            // The reference is kept: the deferred module outlives its interpreter, with the
            // type it wears.
            ASSERT_EQ(Py_FinalizeEx(), 0);
            continue;
        }
        PyObject* const answer = PyObject_GetAttrString(child, "lazy_answer");
        EXPECT_EQ(answer, Py_True);
        Py_XDECREF(answer);
        EXPECT_EQ(lazy_child_runs.load(), lifetime);
        EXPECT_TRUE(PyModule_CheckExact(child));
        Py_DECREF(child);
        ASSERT_EQ(Py_FinalizeEx(), 0);
    }
}

}  // namespace
