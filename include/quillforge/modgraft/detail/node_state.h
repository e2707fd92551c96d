// The private state of a node that the public class holds by value.
#pragma once

// Private: included by <quillforge/modgraft/module.h>, after the public types it names.
// Its layout is part of the library's binary interface (scripts/abi.sh).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quillforge::modgraft::module::detail {

class Pass;
class Deferral;
// A node's children, built in place where they never move, found by their names' hashes
// and listed in byte-wise name order (src/child_set.h).
class ChildSet;

// The lock of one node (src/node_lock.cpp): shared for readers, exclusive for one writer,
// in one word, whose uncontended taking and release are one atomic operation each, where
// std::shared_mutex's were calls of some 40 instructions that registration and every pass
// make once or more per node. Blocked threads sleep on the word. Readers are preferred,
// as they were. Its size and alignment are those of the std::shared_mutex that the node
// held before, so that the node's layout is unchanged. Not recursive.
class alignas(8) NodeLock {
public:
    void lock() noexcept;
    void unlock() noexcept;
    void lock_shared() noexcept;
    void unlock_shared() noexcept;

private:
    std::atomic<std::uint32_t> state_{0};
    [[maybe_unused]] unsigned char reserved_[52]{};  // NOLINT(modernize-avoid-c-arrays): the layout's room
};

// A node's callbacks in registration order. The first is kept in place: a node with
// callbacks mostly has one (a leaf's), which then costs no allocation of its own.
class InitEntries {
public:
    std::size_t size() const noexcept { return size_; }
    InitEntry& operator[](std::size_t position) noexcept { return position == 0 ? first_ : more_[position - 1]; }
    const InitEntry& operator[](std::size_t position) const noexcept {
        return position == 0 ? first_ : more_[position - 1];
    }
    // The first entry never allocates; a later one may throw std::bad_alloc, which leaves
    // the entries as they were.
    void push_back(const InitEntry& entry) {
        if (size_ == 0) {
            first_ = entry;
        } else {
            more_.push_back(entry);
        }
        ++size_;
    }
    std::vector<InitEntry> to_vector() const {
        std::vector<InitEntry> entries;
        entries.reserve(size_);
        for (std::size_t position = 0; position < size_; ++position) entries.push_back((*this)[position]);
        return entries;
    }

private:
    InitEntry first_;
    std::vector<InitEntry> more_;
    std::size_t size_ = 0;
};

// The rarely needed part of a lazy node, behind one pointer in the node.
struct LazyDetails {
    std::vector<std::string> dependencies;
    ExceptionTranslator translator = nullptr;
    std::string failure;
};

// The module object that a node's callbacks were last taken for, so that applying the
// node again can tell that object from any other: from a re-imported module, from one
// made by a restarted interpreter, and from a new object that sits at the address of a
// collected one. Written only by the thread that holds the node's pass (see
// ModuleNode); read without a lock by the early return of apply(). Atomics, relaxed:
// every reader and writer also holds the interpreter's lock.
struct ModuleIdentity {
    // Compared by address only, never dereferenced through this field: no reference is
    // owned, so the module still dies when its users drop it.
    std::atomic<PyObject*> object{nullptr};
    // A weak reference to `object`, owned, or null when its type takes none. It tells a
    // live object from a new one at the same address. It is released only by a later
    // pass in the interpreter that made it, and never after that interpreter has ended,
    // nor at process exit: a weak reference of an ended interpreter is left unreleased.
    std::atomic<PyObject*> weak_reference{nullptr};
    // The serial of the interpreter that `object` belongs to; serials are never reused,
    // also not when a restarted interpreter gets the address of an ended one.
    std::atomic<std::uint64_t> interpreter{0};
    // The interpreter epoch when `object` was last confirmed. The epoch moves on whenever
    // an interpreter that applied a tree ends, so that no weak reference is read before
    // its interpreter is known to be alive.
    std::atomic<std::uint64_t> epoch{0};
};

}  // namespace quillforge::modgraft::module::detail
