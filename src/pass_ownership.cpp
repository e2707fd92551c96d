// Pass ownership: at most one pass over a node at a time, the others waiting for it.
//
// Waiting follows the shape of Python's own module locks: a thread that meets a pass of
// another thread waits for it to end; a thread that meets its own pass goes on at once;
// and a table of which thread waits for which pass lets a thread see that waiting would
// close a cycle, in which case it goes on instead.
#include "pass_ownership.h"

#include <Python.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace quillforge::modgraft::module::detail {
namespace {

// Set in an owner word while a thread waits for that pass.
constexpr std::uintptr_t kWaitedFor = 1;

// The threads that wait for a pass, each with the owner word it waits on.
struct Waiting {
    std::mutex mutex;
    std::condition_variable pass_ended;
    std::vector<std::pair<std::uintptr_t, const std::atomic<std::uintptr_t>*>> blocked_on;  // mutex
};

Waiting& waiting() {
    static Waiting instance;
    return instance;
}

// With the waiting mutex held: whether the thread `holder` waits, directly or through
// other threads' passes, for a pass that `me` holds. Each thread of the chain is in the
// table, so it is stuck in its wait and keeps the passes it holds; the chain read here is
// therefore real, not a mixture of moments.
bool chain_reaches(std::uintptr_t holder, std::uintptr_t me, const Waiting& state) {
    for (std::size_t step = 0; step <= state.blocked_on.size(); ++step) {
        if (holder == me) return true;
        const auto blocked = std::find_if(state.blocked_on.begin(), state.blocked_on.end(),
                                          [holder](const auto& entry) { return entry.first == holder; });
        if (blocked == state.blocked_on.end()) return false;
        holder = blocked->second->load(std::memory_order_acquire) & ~kWaitedFor;
    }
    return false;
}

// Releases the interpreter's lock for its lifetime, so that the pass being waited for,
// which needs it, can go on.
class InterpreterLockReleased {
public:
    InterpreterLockReleased() noexcept : saved_(PyEval_SaveThread()) {}
    ~InterpreterLockReleased() { PyEval_RestoreThread(saved_); }

    InterpreterLockReleased(const InterpreterLockReleased&) = delete;
    InterpreterLockReleased& operator=(const InterpreterLockReleased&) = delete;

private:
    PyThreadState* const saved_;
};

}  // namespace

// The address of a thread-local object, aligned so that the low bit stays free for
// kWaitedFor.
std::uintptr_t this_thread_token() noexcept {
    alignas(8) thread_local char anchor = 0;
    return reinterpret_cast<std::uintptr_t>(&anchor);
}

PassClaim::PassClaim(std::atomic<std::uintptr_t>& owner, std::uintptr_t thread_token) noexcept : owner_(owner) {
    std::uintptr_t free = 0;
    owned_ = owner.compare_exchange_strong(free, thread_token, std::memory_order_acq_rel, std::memory_order_acquire);
}

PassClaim::~PassClaim() {
    if (!owned_) return;
    if ((owner_.exchange(0, std::memory_order_acq_rel) & kWaitedFor) == 0) return;
    // A waiter set its mark under the mutex before it went to sleep, so notifying under
    // the mutex cannot fall between its look at the word and its wait.
    Waiting& state = waiting();
    const std::lock_guard lock(state.mutex);
    state.pass_ended.notify_all();
}

PassContention wait_for_pass(std::atomic<std::uintptr_t>& owner, std::uintptr_t thread_token) {
    const std::uintptr_t me = thread_token;
    std::uintptr_t word = owner.load(std::memory_order_acquire);
    if ((word & ~kWaitedFor) == me) return PassContention::held_by_this_thread;
    if (word == 0) return PassContention::ended;

    // The interpreter's lock goes first and comes back last: a pass that ends takes the
    // waiting mutex while it holds the interpreter's lock.
    const InterpreterLockReleased unlocked;
    Waiting& state = waiting();
    std::unique_lock lock(state.mutex);
    for (;;) {
        word = owner.load(std::memory_order_acquire);
        const std::uintptr_t holder = word & ~kWaitedFor;
        if (holder == 0) return PassContention::ended;
        if (chain_reaches(holder, me, state)) return PassContention::would_deadlock;
        if ((word & kWaitedFor) == 0 &&
            !owner.compare_exchange_weak(word, word | kWaitedFor, std::memory_order_acq_rel, std::memory_order_acquire))
            continue;
        state.blocked_on.emplace_back(me, &owner);
        // A timed wait, which the loop repeats: the untimed wait of this standard library
        // is a symbol newer than the manylinux policy that the wheel meets.
        state.pass_ended.wait_for(lock, std::chrono::seconds(1));
        state.blocked_on.erase(std::find_if(state.blocked_on.begin(), state.blocked_on.end(),
                                            [me](const auto& entry) { return entry.first == me; }));
    }
}

}  // namespace quillforge::modgraft::module::detail
