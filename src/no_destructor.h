// Private: objects of the process's lifetime that exit never destroys.
#pragma once

#include <new>
#include <utility>

namespace quillforge::modgraft::module::detail {

// Holds a T that is constructed in place and never destroyed. A static one outlives the
// exit-time destructors: threads that the interpreter leaves running at exit (daemon
// threads in a wait, or unwound inside a callback) may still reach the module tree and
// the waits, and find them alive, where a destroyed tree or condition variable would be
// freed memory. The memory goes back with the process. nanobind leaves its internals in
// place at exit for the same reason.
template <typename T>
class NoDestructor {
public:
    template <typename... Args>
    explicit NoDestructor(Args&&... args) {
        ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
    }
    // Trivially destructible: T's destructor never runs.
    ~NoDestructor() = default;
    NoDestructor(const NoDestructor&) = delete;
    NoDestructor& operator=(const NoDestructor&) = delete;

    T& get() noexcept { return *std::launder(reinterpret_cast<T*>(storage_)); }  // NOLINT: the object's own storage

private:
    alignas(T) unsigned char storage_[sizeof(T)];  // NOLINT(modernize-avoid-c-arrays): raw storage for T
};

}  // namespace quillforge::modgraft::module::detail
