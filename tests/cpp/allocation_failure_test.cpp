// Allocation failures inside registration and listing: each allocation that ensure_child,
// create, extend and children() make is failed in turn, and the tree must be left as it
// was, with no lock held.
//
// This program replaces the global operator new, so it is an executable of its own.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "tree_test_support.h"

namespace {

// Counted allocations still live, and the countdown to the allocation that fails
// (negative when no failure is armed).
std::atomic<long> live_allocations{0};
std::atomic<long> allocations_before_failure{-1};

void* counted_allocation(std::size_t size) {
    if (allocations_before_failure.load(std::memory_order_relaxed) >= 0 &&
        allocations_before_failure.fetch_sub(1, std::memory_order_relaxed) == 0)
        throw std::bad_alloc();
    void* const memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) throw std::bad_alloc();
    live_allocations.fetch_add(1, std::memory_order_relaxed);
    return memory;
}

void counted_release(void* memory) noexcept {
    if (memory == nullptr) return;
    live_allocations.fetch_sub(1, std::memory_order_relaxed);
    std::free(memory);
}

}  // namespace

void* operator new(std::size_t size) { return counted_allocation(size); }
void* operator new[](std::size_t size) { return counted_allocation(size); }
void operator delete(void* memory) noexcept { counted_release(memory); }
void operator delete[](void* memory) noexcept { counted_release(memory); }
void operator delete(void* memory, std::size_t) noexcept { counted_release(memory); }
void operator delete[](void* memory, std::size_t) noexcept { counted_release(memory); }
// The nothrow forms too, which GoogleTest uses (1.15 and later): their memory is released
// by the replaced delete, so it must come from the same allocator.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return counted_allocation(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { counted_release(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { counted_release(memory); }

namespace modgraft_test {
namespace {

// Fails allocation number `k` (from 0) made while the guard lives, and only that one.
class FailingAllocation {
public:
    explicit FailingAllocation(long k) { allocations_before_failure.store(k, std::memory_order_relaxed); }
    ~FailingAllocation() { allocations_before_failure.store(-1, std::memory_order_relaxed); }
    FailingAllocation(const FailingAllocation&) = delete;
    FailingAllocation& operator=(const FailingAllocation&) = delete;

    // The countdown stops at -1 once the failing allocation has been reached.
    bool fired() const { return allocations_before_failure.load(std::memory_order_relaxed) == -1; }
};

// The applied mark of every node from `node` up to the root.
std::vector<bool> applied_marks_up_to_root(const ModuleNode* node) {
    std::vector<bool> marks;
    for (; node != nullptr; node = node->parent()) marks.push_back(node->applied());
    return marks;
}

// Whether another thread can take the lock of every node from `node` up to the root: the
// node's own shared (a lookup), each ancestor's exclusive (finding the child on the path,
// which changes nothing). A lock that a failure left held, shared or exclusive, keeps that
// thread waiting, and the wait is given up after ten seconds. A thread of its own, as the
// node's lock would make the thread that still holds it wait for itself.
bool locks_free_up_to_root(const ModuleNode* node) {
    std::promise<void> taken;
    std::future<void> all_taken = taken.get_future();
    std::thread([node, taken = std::move(taken)]() mutable {
        node->find_child("");
        for (const ModuleNode* child = node; child->parent() != nullptr; child = child->parent())
            child->parent()->ensure_child(child->name());
        taken.set_value();
    }).detach();
    return all_taken.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

// The library records the first few paths registered, for the diagnostics of its other
// copies, and a registration whose record cannot be allocated goes on unrecorded. Filling
// that record first leaves only the allocations whose failure a registration reports.
void fill_registration_record() {
    static const bool filled = [] {
        for (int index = 0; index < 64; ++index) ModuleNode::extend("record_filler" + std::to_string(index), nullptr);
        return true;
    }();
    (void)filled;
}

// Calls `operation` with allocation k failing, for k = 0, 1, ..., until it completes
// without reaching the failure. After each failure it checks that the locks of `locked`
// and its ancestors are free, then runs `check_failure`. Returns the number of allocation
// points swept.
long sweep_allocations(const std::function<void()>& operation, const std::function<void(long)>& check_failure,
                       const ModuleNode* locked) {
    fill_registration_record();
    for (long k = 0;; ++k) {
        bool threw = false;
        bool fired = false;
        {
            const FailingAllocation failing(k);
            try {
                operation();
            } catch (const std::bad_alloc&) {
                threw = true;
            }
            fired = failing.fired();
        }
        EXPECT_EQ(threw, fired) << "allocation " << k;
        if (!fired) return k;
        // First, as the checks below take the locks themselves.
        if (!locks_free_up_to_root(locked)) {
            ADD_FAILURE() << "a lock is still held after failing allocation " << k;
            return k;
        }
        check_failure(k);
        if (::testing::Test::HasFailure()) return k;
    }
}

// A parent's children at the sizes where inserting one more allocates something new: the
// set itself (none yet), the room beyond the first child (one), a further chunk of nodes
// (four, ten), the first table of buckets (sixteen), a larger one (thirty-two), and a
// larger buffer for the name order once a listing has merged children that arrived out of
// it (four, of which two arrived reversed); and a size where only the name is new (two).
TEST(AllocationFailureTest, EnsureChildLeavesTheNodeAsItWas) {
    struct Case {
        std::size_t existing;
        bool listed_out_of_order;
    };
    const std::vector<Case> cases = {{0, false},  {1, false},  {2, false},  {4, false},
                                     {10, false}, {16, false}, {32, false}, {4, true}};
    // Longer than any short-string buffer, so that the name copies allocate.
    const std::string name = "a_child_name_long_enough_to_live_on_the_heap";
    for (const Case& c : cases) {
        std::string label = "ensure_fail_";
        label += std::to_string(c.existing) + (c.listed_out_of_order ? "_listed" : "");
        ModuleNode* const node = ModuleNode::extend(label + ".parent", nullptr);
        for (std::size_t index = 0; index < c.existing; ++index) {
            // Two-digit names arrive in name order; with listed_out_of_order the first two
            // arrive reversed and a listing merges them before the rest arrive.
            const std::size_t position = c.listed_out_of_order && index < 2 ? 1 - index : index;
            node->ensure_child(std::to_string(10 + position).insert(0, 1, 'e'));
            if (c.listed_out_of_order && index == 1) node->children();
        }
        apply_to_fresh_module(*ModuleNode::from(label));
        const auto before = node->children();
        const auto marks = applied_marks_up_to_root(node);

        const long swept = sweep_allocations(
            [&] {
                const long live = live_allocations.load();
                try {
                    node->ensure_child(name);
                } catch (const std::bad_alloc&) {
                    EXPECT_EQ(live_allocations.load(), live) << label << ": the half-made child was not freed";
                    throw;
                }
            },
            [&](long k) {
                EXPECT_EQ(node->children(), before) << label << " allocation " << k;
                EXPECT_EQ(node->find_child(name), nullptr) << label << " allocation " << k;
                EXPECT_EQ(applied_marks_up_to_root(node), marks) << label << " marked dirty at allocation " << k;
            },
            node);
        std::printf("%s: %ld allocation points swept\n", label.c_str(), swept);
        // At least the name's copy into the call and the child's own copy of it.
        EXPECT_GE(swept, 2) << label;
        ModuleNode* const made = node->find_child(name);
        ASSERT_NE(made, nullptr) << label;
        EXPECT_EQ(made->name(), name);
        EXPECT_EQ(node->children().size(), before.size() + 1) << label;
        EXPECT_EQ(node->children().front(), made) << label << ": the new child sorts first";
        EXPECT_FALSE(node->applied()) << label;
    }
}

// A listing that merges children inserted out of name order: a failure leaves the order
// kept from before, and the listing that succeeds has every child in name order.
TEST(AllocationFailureTest, ListingThatMergesNewcomersKeepsTheOrder) {
    ModuleNode* const node = ModuleNode::extend("listing_fail.parent", nullptr);
    const std::vector<std::string> arrivals = {"m", "c", "x", "a", "q", "b", "z", "d"};
    for (const std::string& child : arrivals) node->ensure_child(child);
    std::vector<ModuleNode*> listed;
    const long swept = sweep_allocations([&] { listed = node->children(); }, [](long) {}, node);
    std::printf("children(): %ld allocation points swept\n", swept);
    EXPECT_GE(swept, 1);
    std::vector<std::string> names;
    for (const ModuleNode* child : listed) names.push_back(child->name());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "m", "q", "x", "z"}));
    EXPECT_EQ(node->children(), listed);
}

// create and extend on a path whose nodes all exist: a failure appends no entry, marks
// nothing dirty and leaks nothing.
TEST(AllocationFailureTest, RegistrationOnExistingNodesAppendsNothing) {
    struct Case {
        const char* path;
        std::function<ModuleNode*(const std::string&)> registration;
    };
    const std::vector<Case> cases = {
        {"register_fail.existing.create_target",
         [](const std::string& path) { return ModuleNode::create(path, callbacks[0], false, true); }},
        {"register_fail.existing.extend_target",
         [](const std::string& path) { return ModuleNode::extend(path, callbacks[1]); }},
    };
    for (const Case& c : cases) {
        const std::string path = c.path;
        ModuleNode* const target = ModuleNode::extend(path, callbacks[2]);
        apply_to_fresh_module(*ModuleNode::from("register_fail"));
        const auto entries = target->init_entries().size();
        const auto marks = applied_marks_up_to_root(target);

        const long swept = sweep_allocations(
            [&] {
                const long live = live_allocations.load();
                ModuleNode* registered = nullptr;
                try {
                    registered = c.registration(path);
                } catch (const std::bad_alloc&) {
                    EXPECT_EQ(live_allocations.load(), live) << path;
                    throw;
                }
                EXPECT_EQ(registered, target);
            },
            [&](long k) {
                EXPECT_EQ(target->init_entries().size(), entries) << path << " allocation " << k;
                EXPECT_EQ(applied_marks_up_to_root(target), marks) << path << " dirty at allocation " << k;
            },
            target);
        std::printf("%s: %ld allocation points swept\n", path.c_str(), swept);
        EXPECT_GE(swept, 1) << path;
        EXPECT_EQ(target->init_entries().size(), entries + 1) << path;
        EXPECT_FALSE(target->applied()) << path;
    }
}

// create and extend on a fresh path: a failure during the walk keeps the nodes made for
// earlier segments, never two children of one name, and the callback is registered only
// by the call that completes.
TEST(AllocationFailureTest, RegistrationOfNewPathsKeepsEarlierSegmentsOnly) {
    const std::vector<std::function<ModuleNode*(const std::string&, InitFunction)>> registrations = {
        [](const std::string& path, InitFunction f) { return ModuleNode::create(path, f, true, true); },
        [](const std::string& path, InitFunction f) { return ModuleNode::extend(path, f); },
    };
    const std::vector<std::string> segments = {"first_segment_on_the_heap", "second_segment_on_the_heap",
                                               "third_segment_on_the_heap"};
    for (std::size_t r = 0; r < registrations.size(); ++r) {
        const std::string top = "fresh_fail" + std::to_string(r);
        const std::string path = top + "." + segments[0] + "." + segments[1] + "." + segments[2];
        ModuleNode::extend(top, nullptr);
        // The call that fails at k leaves some nodes; the call at k + 1 walks through
        // them, so every sweep step sees a partly built path.
        const auto register_path = [&] { registrations[r](path, callbacks[3]); };
        const auto check_partial_path = [&](long k) {
            const ModuleNode* deepest = ModuleNode::from(top);
            for (const std::string& segment : segments) {
                ASSERT_TRUE(locks_free_up_to_root(deepest)) << "a lock is still held after allocation " << k;
                ASSERT_LE(deepest->children().size(), 1u) << "allocation " << k;
                const ModuleNode* const next = deepest->find_child(segment);
                if (next == nullptr) break;
                EXPECT_TRUE(next->init_entries().empty()) << "allocation " << k;
                deepest = next;
            }
            EXPECT_TRUE(locks_free_up_to_root(deepest)) << "a lock is still held after allocation " << k;
        };
        const long swept = sweep_allocations(register_path, check_partial_path, ModuleNode::from(top));
        std::printf("%s: %ld allocation points swept\n", top.c_str(), swept);
        EXPECT_GE(swept, static_cast<long>(segments.size())) << top;
        ModuleNode* const target = ModuleNode::from(path);
        ASSERT_NE(target, nullptr) << top;
        EXPECT_EQ(target->init_entries().size(), 1u) << top;
        EXPECT_EQ(target->full_name(), path);
    }
}

}  // namespace
}  // namespace modgraft_test
