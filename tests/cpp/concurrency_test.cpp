// Registration and lookup from many threads at once over overlapping paths.
#include <algorithm>
#include <barrier>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tree_test_support.h"

namespace modgraft_test {
namespace {

// Eight threads start together, add callbacks to the same four nodes and, between registrations,
// look up nodes that other threads may still be creating. Each thread records the pointers it gets
// in its own slot. After the joins, the main thread checks that those pointers match a fresh
// lookup of each path, then decodes each entry's callback back to its thread and step to show that
// none was lost, doubled, misplaced or reordered.
constexpr std::size_t kThreads = 8;
constexpr std::size_t kPerThread = 32;
constexpr std::size_t kSharedNodes = 4;
// Each registration needs a callback of its own, 8 * 32 = 256 in all, since the callback alone
// later identifies who registered it.
static_assert(kThreads * kPerThread <= kCallbackCount);

std::string shared_path(std::size_t k) { return "concurrent.shared.n" + std::to_string(k % kSharedNodes); }

TEST(ConcurrencyTest, OverlappingRegistrationsAndLookupsAgree) {
    // What each thread saw: the node returned for each registration, and any node that
    // a concurrent lookup found.
    struct Seen {
        std::vector<ModuleNode*> registered;
        std::map<std::string, std::vector<ModuleNode*>> found;
    };
    // Sized before the threads start and never resized; each thread writes only its own element,
    // so no lock is needed.
    std::vector<Seen> seen(kThreads);
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (std::size_t k = 0; k < kPerThread; ++k) {
                InitFunction callback = callbacks[t * kPerThread + k];
                // Steps 0 to 3 extend and 4 to 7 create, so each shared node gets both kinds from
                // each thread: n1 is extended at k = 1 and created at k = 5.
                seen[t].registered.push_back((k / kSharedNodes) % 2 == 0
                                                 ? ModuleNode::extend(shared_path(k), callback)
                                                 : ModuleNode::create(shared_path(k), callback, true, false));
                // Disjoint subtrees, deep enough for the path walks to interleave.
                ModuleNode::extend("concurrent.own" + std::to_string(t) + ".a.b" + std::to_string(k), nullptr);
                // Shifted by the thread number, so most threads look up a node other than the one
                // they just registered; it may not exist yet, hence the null test.
                const std::string other = shared_path(k + t);
                if (ModuleNode* found = ModuleNode::from(other)) seen[t].found[other].push_back(found);
                if (ModuleNode* shared = ModuleNode::from("concurrent.shared")) {
                    for (const ModuleNode* child : shared->children()) EXPECT_EQ(child->parent(), shared);
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    ModuleNode* const shared = ModuleNode::from("concurrent.shared");
    ASSERT_NE(shared, nullptr);
    ASSERT_EQ(shared->children().size(), kSharedNodes);
    for (std::size_t t = 0; t < kThreads; ++t) {
        for (std::size_t k = 0; k < kPerThread; ++k)
            EXPECT_EQ(seen[t].registered[k], ModuleNode::from(shared_path(k))) << "two nodes for one path";
        for (const auto& [path, nodes] : seen[t].found)
            for (const ModuleNode* node : nodes) EXPECT_EQ(node, ModuleNode::from(path));
        ModuleNode* const own = ModuleNode::from("concurrent.own" + std::to_string(t) + ".a");
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(own->children().size(), kPerThread);
    }

    // Every callback is present exactly once on its node, each thread's in its own order.
    for (std::size_t n = 0; n < kSharedNodes; ++n) {
        const ModuleNode* node = ModuleNode::from(shared_path(n));
        const auto entries = node->init_entries();
        EXPECT_EQ(entries.size(), kThreads * kPerThread / kSharedNodes);
        // Starts at -1 so that callback index 0 passes the strict comparison.
        std::vector<std::ptrdiff_t> last_index(kThreads, -1);
        std::map<InitFunction, int> occurrences;
        for (const auto& entry : entries) {
            ++occurrences[entry.function];
            const auto index = std::find(callbacks.begin(), callbacks.end(), entry.function) - callbacks.begin();
            // A callback not in the table gives the table's size, which is at least 256 and fails
            // here.
            ASSERT_LT(static_cast<std::size_t>(index), kThreads * kPerThread);
            // Undoes t * kPerThread + k: index 69 is thread 2, step 5, which belongs on n1.
            const std::size_t thread = static_cast<std::size_t>(index) / kPerThread;
            const std::size_t k = static_cast<std::size_t>(index) % kPerThread;
            EXPECT_EQ(k % kSharedNodes, n) << "entry on the wrong node";
            EXPECT_GT(index, last_index[thread]) << "thread " << thread << " out of order";
            last_index[thread] = index;
        }
        for (const auto& [function, count] : occurrences) EXPECT_EQ(count, 1);
        EXPECT_TRUE(node->is_package());
    }
}

}  // namespace
}  // namespace modgraft_test
