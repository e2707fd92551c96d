// Pass ownership: at most one pass over a node at a time, the others waiting for it.
//
// Waiting follows the shape of Python's own module locks: a thread that meets a pass of
// another thread waits for it to end; a thread that meets its own pass goes on at once;
// and a table of which thread waits for which pass, joined with the table of which thread
// waits for which module lock that Python's import keeps, lets a thread see that waiting
// would close a cycle, in which case it goes on instead, as Python's import does with a
// module that another thread's import of it holds up in a cycle: it takes the partly
// initialised module.
#include "pass_ownership.h"

#include <Python.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "import_locks.h"
#include "no_destructor.h"

namespace quillforge::modgraft::module::detail {
namespace {

// Set in an owner word while a thread waits for that pass.
constexpr std::uintptr_t kWaitedFor = 1;

// True when the owner word `word` names the thread of `thread_token` as the holder.
constexpr bool held_by(std::uintptr_t word, std::uintptr_t thread_token) {
    return (word & ~kWaitedFor) == thread_token;
}

// How long a waiting thread sleeps before it looks at signals and at Python's module
// locks again: a cycle through a module lock, which ends no pass, is seen this late at
// most, and Ctrl-C takes effect this late at most.
constexpr std::chrono::milliseconds kPoll{20};

// The threads that wait for a pass, each with the owner word it waits on.
struct Waiting {
    std::mutex mutex;
    std::condition_variable pass_ended;
    std::vector<std::pair<std::uintptr_t, const std::atomic<std::uintptr_t>*>> blocked_on;  // mutex
};

Waiting& waiting() {
    // Never destroyed: daemon threads may still wait on it while the process exits.
    static NoDestructor<Waiting> instance;
    return instance.get();
}

// With the interpreter's lock and the waiting mutex held: whether the thread `holder`
// waits, through other threads' passes and module locks, for a pass or a module lock
// that `me` holds. Each thread of such a chain is stuck in its wait and keeps what it
// holds: a thread of the pass table waits here, and none of them can change the table or
// an owner word without the interpreter's lock; the module locks' waits were read with
// that lock held since. The chain read here is therefore one moment's and real.
bool chain_reaches(std::uintptr_t holder, std::uintptr_t me, const Waiting& state,
                   const std::vector<ImportLockWait>& import_waits) {
    std::vector<std::uintptr_t> pending{holder};
    std::vector<std::uintptr_t> seen;
    while (!pending.empty()) {
        const std::uintptr_t thread = pending.back();
        pending.pop_back();
        if (thread == me) return true;
        if (std::find(seen.begin(), seen.end(), thread) != seen.end()) continue;
        seen.push_back(thread);
        for (const auto& [waiter, word] : state.blocked_on)
            if (waiter == thread)
                if (const std::uintptr_t next = word->load(std::memory_order_acquire) & ~kWaitedFor; next != 0)
                    pending.push_back(next);
        for (const ImportLockWait& wait : import_waits)
            if (wait.waiter == thread) pending.push_back(wait.owner);
    }
    return false;
}

// The calling thread's entry in the table of waiting threads, for the whole of its wait.
// Made and removed with the interpreter's lock held, which comes before the waiting mutex.
class WaitEntry {
public:
    WaitEntry(Waiting& state, std::uintptr_t me, const std::atomic<std::uintptr_t>& owner) : state_(state), me_(me) {
        const std::lock_guard lock(state_.mutex);
        state_.blocked_on.emplace_back(me, &owner);
    }
    ~WaitEntry() {
        const std::lock_guard lock(state_.mutex);
        state_.blocked_on.erase(std::find_if(state_.blocked_on.begin(), state_.blocked_on.end(),
                                             [this](const auto& entry) { return entry.first == me_; }));
    }
    WaitEntry(const WaitEntry&) = delete;
    WaitEntry& operator=(const WaitEntry&) = delete;

private:
    Waiting& state_;
    const std::uintptr_t me_;
};

// Never returns: the thread sleeps until the process ends, touching nothing.
[[noreturn]] void park_until_process_exit() noexcept {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Releases the interpreter's lock for its lifetime, so that the pass being waited for,
// which needs it, can go on.
//
// CPython 3.12 and 3.13 end a thread that takes the lock back while the interpreter is
// being finalised (a daemon thread still waiting at exit) with pthread_exit, which
// unwinds its stack. Let through, that unwinding would end the process here (destructors
// are noexcept), and further up it would release interpreter references without the lock.
// Such a thread is parked instead, holding what it holds, as CPython 3.14 itself leaves
// these threads.
class InterpreterLockReleased {
public:
    InterpreterLockReleased() noexcept : saved_(PyEval_SaveThread()) {}
    ~InterpreterLockReleased() {
        try {
            PyEval_RestoreThread(saved_);
        } catch (...) {
            // Only that unwinding comes through a C function. Caught as what it is
            // (abi::__forced_unwind), it binds a reference to no object, and the parked
            // thread never leaves the handler, which would have to rethrow it.
            park_until_process_exit();
        }
    }

    InterpreterLockReleased(const InterpreterLockReleased&) = delete;
    InterpreterLockReleased& operator=(const InterpreterLockReleased&) = delete;

private:
    PyThreadState* const saved_;
};

}  // namespace

// CPython's thread identifier on POSIX is the pthread_t, which is the address of the
// thread's control block: aligned, so the low bit stays free for kWaitedFor.
std::uintptr_t this_thread_token() noexcept { return static_cast<std::uintptr_t>(pthread_self()); }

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

bool pass_held_by(const std::atomic<std::uintptr_t>& owner, std::uintptr_t thread_token) noexcept {
    // Only the holder writes its own token, so a relaxed read sees it when it is ours.
    return held_by(owner.load(std::memory_order_relaxed), thread_token);
}

PassContention wait_for_pass(std::atomic<std::uintptr_t>& owner, std::uintptr_t thread_token) {
    const std::uintptr_t me = thread_token;
    std::uintptr_t word = owner.load(std::memory_order_acquire);
    if (held_by(word, me)) return PassContention::held_by_this_thread;
    if (word == 0) return PassContention::ended;

    Waiting& state = waiting();
    const WaitEntry entry(state, me, owner);
    // Where the import system's table of blocked threads cannot be read, a cycle through
    // its module locks goes unseen: the wait is bounded instead, and then leaves the node
    // to the pass under way, as for a cycle.
    const bool locks_readable = import_locks_readable();
    const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::seconds(kImportLocksUnknownWaitSeconds);
    for (;;) {
        // With the interpreter's lock held: a signal handler's exception ends the wait,
        // then the graph of waits is read as one moment's.
        if (PyErr_CheckSignals() != 0) return PassContention::interrupted;
        if (!locks_readable && std::chrono::steady_clock::now() >= give_up_at) return PassContention::would_deadlock;
        const std::vector<ImportLockWait> import_waits = import_lock_waits();
        {
            const std::lock_guard lock(state.mutex);
            word = owner.load(std::memory_order_acquire);
            const std::uintptr_t holder = word & ~kWaitedFor;
            if (holder == 0) return PassContention::ended;
            if (chain_reaches(holder, me, state, import_waits)) return PassContention::would_deadlock;
            if ((word & kWaitedFor) == 0 &&
                !owner.compare_exchange_strong(word, word | kWaitedFor, std::memory_order_acq_rel,
                                               std::memory_order_acquire))
                continue;
        }
        // The interpreter's lock goes first and comes back last: a pass that ends takes the
        // waiting mutex while it holds the interpreter's lock. The word is looked at again
        // under the mutex, so that the notification of a pass that ends cannot fall
        // between the look and the wait; a pass claimed meanwhile by another thread, not
        // marked yet, is marked on the next round.
        const InterpreterLockReleased unlocked;
        std::unique_lock lock(state.mutex);
        // A timed wait, which the loop repeats: the untimed wait of this standard library
        // is a symbol newer than the manylinux policy that the wheel meets.
        if ((owner.load(std::memory_order_acquire) & kWaitedFor) != 0) state.pass_ended.wait_for(lock, kPoll);
    }
}

}  // namespace quillforge::modgraft::module::detail
