// The node's reader-writer lock: writers alone, readers together, sleepers woken.
#include <gtest/gtest.h>
#include <quillforge/modgraft/module.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace {

using quillforge::modgraft::module::detail::NodeLock;

// Threads that write a plain pair of counters under the exclusive lock and read it under
// the shared one: a reader that saw a half-written pair, a writer that met another holder,
// or a lost update fails; a missing ordering between a release and the next holder is a
// data race that ThreadSanitizer reports.
TEST(NodeLock, WritersAloneAndReadersSeeWholeWrites) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    NodeLock lock;
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    std::atomic<int> writers_inside{0};
    std::atomic<int> readers_inside{0};
    std::atomic<int> faults{0};
    std::atomic<std::uint64_t> writes{0};
    {
        std::vector<std::jthread> threads;
        for (int thread = 0; thread < kThreads; ++thread) {
            threads.emplace_back([&, thread] {
                for (int round = 0; round < kRounds; ++round) {
                    if ((round + thread) % 4 == 0) {
                        const std::unique_lock held(lock);
                        if (writers_inside.fetch_add(1) != 0 || readers_inside.load() != 0) faults.fetch_add(1);
                        ++first;
                        ++second;
                        writes.fetch_add(1, std::memory_order_relaxed);
                        writers_inside.fetch_sub(1);
                    } else {
                        const std::shared_lock held(lock);
                        readers_inside.fetch_add(1);
                        if (writers_inside.load() != 0 || first != second) faults.fetch_add(1);
                        readers_inside.fetch_sub(1);
                    }
                }
            });
        }
    }
    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(first, writes.load());
    EXPECT_EQ(second, writes.load());
}

// Two readers hold the lock at once: each waits, holding it, for the other to hold it too.
TEST(NodeLock, ReadersHoldTogether) {
    NodeLock lock;
    std::latch both_inside(2);
    auto reader = [&] {
        const std::shared_lock held(lock);
        both_inside.arrive_and_wait();
    };
    std::jthread first(reader);
    std::jthread second(reader);
}

// A writer that meets a reader, and readers that meet a writer, sleep until the holder
// releases the lock, and each then gets it.
TEST(NodeLock, SleepersGetTheLockOnRelease) {
    NodeLock lock;
    std::atomic<bool> writer_holds{false};
    lock.lock_shared();
    std::jthread writer([&] {
        const std::unique_lock held(lock);
        writer_holds.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        writer_holds.store(false);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(writer_holds.load()) << "the writer took the lock while a reader held it";
    lock.unlock_shared();
    while (!writer_holds.load()) std::this_thread::yield();

    std::atomic<int> readers_saw_writer{0};
    std::vector<std::jthread> readers;
    for (int reader = 0; reader < 4; ++reader) {
        readers.emplace_back([&] {
            const std::shared_lock held(lock);
            if (writer_holds.load()) readers_saw_writer.fetch_add(1);
        });
    }
    readers.clear();
    writer.join();
    EXPECT_EQ(readers_saw_writer.load(), 0);
    // Free again: an exclusive taking succeeds at once.
    const std::unique_lock held(lock);
}

}  // namespace
