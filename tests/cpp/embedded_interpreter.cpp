// Test entry point: starts the interpreter once, so that nodes can be applied to real
// module objects. The main thread keeps the interpreter's lock for the whole run.
#include <Python.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    Py_InitializeEx(0);
    // The interpreter is not finalised: the module tree outlives every test and is torn
    // down by the exit-time destructors, which touch no interpreter state.
    return RUN_ALL_TESTS();
}
