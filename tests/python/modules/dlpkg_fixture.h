// What the two extension modules of the test package `dlpkg` share: pauses, read from the
// environment, that hold a thread at one point with the interpreter's lock released, so
// that a test can order two threads' imports.
#pragma once

#include <nanobind/nanobind.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace dlpkg {

// Sleeps for the milliseconds that the environment variable `variable` gives (none when
// it is unset), with the interpreter's lock released.
inline void pause_for(const char* variable) {
    const char* const value = std::getenv(variable);
    const int milliseconds = value == nullptr ? 0 : std::atoi(value);
    if (milliseconds <= 0) return;
    Py_BEGIN_ALLOW_THREADS std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    Py_END_ALLOW_THREADS
}

}  // namespace dlpkg
