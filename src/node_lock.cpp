// A node's reader-writer lock in one word: the writer bit, the sleepers bit and the count of
// readers. Taking and releasing it uncontended is one atomic operation; a thread that must
// wait sets the sleepers bit and sleeps on the word (a futex) until a release that finds
// the bit set wakes every sleeper, who then try again.
#include <linux/futex.h>
#include <quillforge/modgraft/module.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <shared_mutex>

namespace quillforge::modgraft::module::detail {
namespace {

// Held by a writer.
constexpr std::uint32_t kWriter = std::uint32_t{1} << 31;
// A thread sleeps, or is about to, on the word: the next release wakes it.
constexpr std::uint32_t kSleepers = std::uint32_t{1} << 30;
// Below them, the number of readers holding the lock.
constexpr std::uint32_t kReaders = kSleepers - 1;

static_assert(sizeof(NodeLock) == sizeof(std::shared_mutex) && alignof(NodeLock) == alignof(std::shared_mutex),
              "the node's layout must stay that of the releases whose lock was a std::shared_mutex");
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

// Sleeps while the word still holds `seen`; returns at once when it no longer does, also
// when a release came between the caller's reading and this call, so that no wake is lost.
void sleep_while(std::atomic<std::uint32_t>& word, std::uint32_t seen) noexcept {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the system call's own interface
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void wake_all(std::atomic<std::uint32_t>& word) noexcept {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): the system call's own interface
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Sets the sleepers bit in `seen` as read from the word, then sleeps while the word holds
// it; returns at once when the word changed in between. The caller reads the word again.
void wait_for_release(std::atomic<std::uint32_t>& word, std::uint32_t seen) noexcept {
    if ((seen & kSleepers) == 0 && !word.compare_exchange_strong(seen, seen | kSleepers, std::memory_order_relaxed))
        return;
    sleep_while(word, seen | kSleepers);
}

}  // namespace

void NodeLock::lock() noexcept {
    std::uint32_t current = 0;
    if (state_.compare_exchange_strong(current, kWriter, std::memory_order_acquire)) return;
    for (;;) {
        // Free but for sleepers: taken with their bit kept, so that this release wakes them.
        if ((current & ~kSleepers) == 0) {
            if (state_.compare_exchange_weak(current, current | kWriter, std::memory_order_acquire)) return;
            continue;
        }
        wait_for_release(state_, current);
        current = state_.load(std::memory_order_relaxed);
    }
}

void NodeLock::unlock() noexcept {
    if ((state_.exchange(0, std::memory_order_release) & kSleepers) != 0) wake_all(state_);
}

void NodeLock::lock_shared() noexcept {
    std::uint32_t current = state_.load(std::memory_order_relaxed);
    for (;;) {
        if ((current & kWriter) == 0) {
            if (state_.compare_exchange_weak(current, current + 1, std::memory_order_acquire)) return;
            continue;
        }
        wait_for_release(state_, current);
        current = state_.load(std::memory_order_relaxed);
    }
}

void NodeLock::unlock_shared() noexcept {
    const std::uint32_t before = state_.fetch_sub(1, std::memory_order_release);
    // The last reader out with sleepers waiting wakes them, unless another thread took the
    // lock in between: its own release then does.
    if ((before & kReaders) == 1 && (before & kSleepers) != 0) {
        std::uint32_t sleepers_only = kSleepers;
        if (state_.compare_exchange_strong(sleepers_only, 0, std::memory_order_relaxed)) wake_all(state_);
    }
}

}  // namespace quillforge::modgraft::module::detail
