// How much of the calling thread's stack is left, for passes that recurse once per level
// of the tree: a path deep enough to overflow the stack is refused instead.
#include "stack_guard.h"

#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace quillforge::modgraft::module::detail {
namespace {

// The lowest address of the calling thread's stack, or 0 when it cannot be told. For the
// main thread, glibc derives it from the stack's mapping and its size limit.
std::uintptr_t stack_floor() noexcept {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
    void* lowest = nullptr;
    std::size_t size = 0;
    const int status = pthread_attr_getstack(&attributes, &lowest, &size);
    pthread_attr_destroy(&attributes);
    return status == 0 ? reinterpret_cast<std::uintptr_t>(lowest) : 0;  // NOLINT: an address, compared only
}

}  // namespace

bool stack_left_below(const void* frame) noexcept {
    // Once per thread: the main thread's extent comes from /proc/self/maps.
    thread_local const std::uintptr_t floor = stack_floor();
    const auto here = reinterpret_cast<std::uintptr_t>(frame);  // NOLINT: an address, compared only
    return floor == 0 || here < floor || here - floor > kStackReserve;
}

}  // namespace quillforge::modgraft::module::detail
