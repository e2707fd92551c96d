// Pass ownership: at most one pass over a node at a time, the others waiting for it.
#pragma once

#include <atomic>
#include <cstdint>

namespace quillforge::modgraft::module::detail {

// A token for the calling thread, unique among live threads, with the low bit clear: its
// thread identifier, the number threading.get_ident() gives, so that the cycle check can
// follow Python's module locks, which name their owners by it. A pass takes it once and
// hands it down to the passes below.
std::uintptr_t this_thread_token() noexcept;

// Holds the pass over one node for the calling thread, when the node's owner word was
// free, and frees it (waking any waiting thread) when it goes out of scope.
//
// The owner word holds the owning thread's token, with the low bit set when a thread
// waits for the pass; zero when no pass is under way. Claiming and freeing an unwatched
// pass are one atomic operation each; only waiting takes a lock.
class PassClaim {
public:
    PassClaim(std::atomic<std::uintptr_t>& owner, std::uintptr_t thread_token) noexcept;
    ~PassClaim();

    PassClaim(const PassClaim&) = delete;
    PassClaim& operator=(const PassClaim&) = delete;

    bool owned() const noexcept { return owned_; }

private:
    std::atomic<std::uintptr_t>& owner_;
    bool owned_ = false;
};

// True when the thread whose token is given holds the pass of `owner`. Lock-free.
bool pass_held_by(const std::atomic<std::uintptr_t>& owner, std::uintptr_t thread_token) noexcept;

enum class PassContention {
    // The calling thread runs this pass itself, further out: leave the work to it.
    held_by_this_thread,
    // Waiting would close a cycle of threads waiting for each other's passes.
    would_deadlock,
    // The pass that held the node has ended (or had ended already): look again.
    ended,
    // A signal handler raised while the thread waited (KeyboardInterrupt on Ctrl-C); its
    // exception is pending.
    interrupted,
};

// Called after a claim failed: waits, with the interpreter's lock released, until the
// pass that holds `owner` has ended, unless the pass is the calling thread's own or
// waiting would deadlock. Waiting would deadlock when the thread that holds the pass
// waits, through any chain of other threads' passes and Python's module locks, for this
// thread: for a pass it holds, or for a module lock it holds (a module it is importing).
// The wait looks again every 20 ms, with the interpreter's lock held, and checks for
// pending signals then, as Python's own lock waits do; it leaves at once when a signal
// handler raises. It holds nothing when it returns. The calling thread, whose
// token is given, must hold the interpreter's lock, with no error pending.
PassContention wait_for_pass(std::atomic<std::uintptr_t>& owner, std::uintptr_t thread_token);

}  // namespace quillforge::modgraft::module::detail
