// Threads hammering the tree: registration, lookup and listing all at once, and
// registration without the interpreter's lock while the thread that holds it applies the
// tree over and over.
#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tree_test_support.h"

namespace modgraft_test {
namespace {

constexpr std::size_t kThreads = 8;

// Names in byte-wise order, as the tree promises to list them.
bool strictly_byte_wise_ascending(const std::vector<ModuleNode*>& nodes) {
    for (std::size_t i = 1; i < nodes.size(); ++i)
        if (!(nodes[i - 1]->name() < nodes[i]->name())) return false;
    return true;
}

TEST(StressTest, RegistrationLookupAndListingFromEightThreads) {
    constexpr std::size_t kRounds = 3000;
    constexpr std::size_t kSharedParents = 16;
    constexpr std::size_t kSharedLeaves = 7;
    auto shared_path = [](std::size_t parent, std::size_t leaf) {
        return "stress.shared.p" + std::to_string(parent) + ".q" + std::to_string(leaf);
    };
    auto own_path = [](std::size_t thread, std::size_t round) {
        return "stress.own" + std::to_string(thread) + ".n" + std::to_string(round);
    };

    // Per thread: the node each registration of a shared path returned, for comparing
    // across threads afterwards, and how many callbacks it appended to each shared leaf.
    struct Record {
        std::map<std::string, ModuleNode*> registered;
        std::map<std::string, std::size_t> appended;
        std::size_t operations = 0;
    };
    std::vector<Record> records(kThreads);
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Record& record = records[t];
            start.arrive_and_wait();
            for (std::size_t round = 0; round < kRounds; ++round) {
                // Threads walk the shared leaves at different offsets, so each leaf is
                // inserted by whichever thread gets there first.
                const std::size_t parent = (round + t * 5) % kSharedParents;
                const std::size_t leaf = (round / kSharedParents + t) % kSharedLeaves;
                const std::string path = shared_path(parent, leaf);
                const bool with_callback = round % 3 == 0;
                ModuleNode* const node =
                    round % 2 == 0 ? ModuleNode::extend(path, with_callback ? callbacks[t] : nullptr)
                                   : ModuleNode::create(path, with_callback ? callbacks[t] : nullptr, false, false);
                const auto [known, inserted] = record.registered.emplace(path, node);
                EXPECT_EQ(known->second, node) << "one path gave two nodes in one thread: " << path;
                if (with_callback) ++record.appended[path];

                ModuleNode::extend(own_path(t, round), nullptr);

                // Whatever a lookup finds is a complete node of the right name and place.
                const std::string other = shared_path((parent + 3) % kSharedParents, (leaf + 1) % kSharedLeaves);
                if (ModuleNode* const found = ModuleNode::from(other)) {
                    EXPECT_EQ(found->full_name(), other);
                    EXPECT_EQ(found->parent()->find_child(found->name()), found);
                }
                if (ModuleNode* const shared = ModuleNode::from("stress.shared")) {
                    const auto listed = shared->children();
                    EXPECT_TRUE(strictly_byte_wise_ascending(listed));
                    for (const ModuleNode* child : listed) EXPECT_EQ(child->parent(), shared);
                    EXPECT_LE(listed.size(), kSharedParents);
                }
                record.operations += 5;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    std::size_t operations = 0;
    for (const Record& record : records) operations += record.operations;
    std::printf("stress: %zu threads, %zu registrations, lookups and listings\n", kThreads, operations);

    ModuleNode* const shared = ModuleNode::from("stress.shared");
    ASSERT_NE(shared, nullptr);
    ASSERT_EQ(shared->children().size(), kSharedParents);
    std::map<std::string, std::size_t> appended;
    for (const Record& record : records) {
        for (const auto& [path, node] : record.registered)
            EXPECT_EQ(ModuleNode::from(path), node) << "threads disagree on " << path;
        for (const auto& [path, count] : record.appended) appended[path] += count;
    }
    for (std::size_t parent = 0; parent < kSharedParents; ++parent) {
        const ModuleNode* const parent_node = ModuleNode::from("stress.shared.p" + std::to_string(parent));
        ASSERT_NE(parent_node, nullptr);
        EXPECT_EQ(parent_node->children().size(), kSharedLeaves);
        for (std::size_t leaf = 0; leaf < kSharedLeaves; ++leaf) {
            const std::string path = shared_path(parent, leaf);
            EXPECT_EQ(ModuleNode::from(path)->init_entries().size(), appended[path]) << path;
        }
    }
    for (std::size_t t = 0; t < kThreads; ++t) {
        const ModuleNode* const own = ModuleNode::from("stress.own" + std::to_string(t));
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(own->children().size(), kRounds);
        EXPECT_TRUE(strictly_byte_wise_ascending(own->children()));
    }
}

// Callbacks that log their own index, in the order the applying thread runs them. Only
// the thread that holds the interpreter's lock runs callbacks, so the log needs no lock.
constexpr std::size_t kLoggedCallbacks = 1024;
std::vector<std::size_t> run_log;

template <std::size_t Index>
void logging_callback(nanobind::module_&) {
    run_log.push_back(Index);
}

template <std::size_t... Indices>
constexpr std::array<InitFunction, sizeof...(Indices)> make_logging_callbacks(std::index_sequence<Indices...>) {
    return {&logging_callback<Indices>...};
}

constexpr std::array<InitFunction, kLoggedCallbacks> logging_callbacks =
    make_logging_callbacks(std::make_index_sequence<kLoggedCallbacks>{});

// The last indices are kept for callbacks that registering callbacks append while they run.
constexpr std::size_t kRegisteringCallbacks = 16;
constexpr std::size_t kFirstLateIndex = kLoggedCallbacks - kRegisteringCallbacks;

// Runs in a pass and registers a further callback for its own node, which the submodule
// names: the tree is applied to a module whose __name__ is the top node's path.
template <std::size_t Index>
void registering_callback(nanobind::module_& module) {
    run_log.push_back(kLoggedCallbacks + Index);
    const char* const name = PyModule_GetName(module.ptr());
    ASSERT_NE(name, nullptr);
    ModuleNode::extend(name, logging_callbacks[kFirstLateIndex + Index]);
}

template <std::size_t... Indices>
constexpr std::array<InitFunction, sizeof...(Indices)> make_registering_callbacks(std::index_sequence<Indices...>) {
    return {&registering_callback<Indices>...};
}

constexpr std::array<InitFunction, kRegisteringCallbacks> registering_callbacks =
    make_registering_callbacks(std::make_index_sequence<kRegisteringCallbacks>{});

// The main thread's part of a race: applies `node` to `module` over and over, counting
// the passes, until every worker has finished.
void apply_until_finished(const ModuleNode& node, nanobind::module_& module, const std::atomic<std::size_t>& finished,
                          std::atomic<std::size_t>& passes) {
    while (finished.load() < kThreads) {
        node.apply(module);
        ASSERT_EQ(PyErr_Occurred(), nullptr);
        passes.fetch_add(1);
    }
}

TEST(StressTest, RegistrationsRacingRepeatedApplicationAreRunOnceInOrder) {
    // Workers register on nodes that exist from the start and on children they insert
    // into them while the main thread, which holds the interpreter's lock, applies.
    constexpr std::size_t kSharedNodes = 8;
    constexpr std::size_t kPerThread = kFirstLateIndex / kThreads;
    const std::string top = "racing";
    for (std::size_t n = 0; n < kSharedNodes; ++n) ModuleNode::extend(top + ".n" + std::to_string(n), nullptr);
    ModuleNode* const top_node = ModuleNode::from(top);
    quillforge::modgraft::module::detail::OwnedModule module(PyModule_New(top.c_str()));
    ASSERT_NE(module.get().ptr(), nullptr);
    top_node->apply(module.get());
    run_log.clear();

    // Which node each callback went to, by its index; each index is registered once.
    std::vector<std::vector<std::pair<std::size_t, ModuleNode*>>> registered(kThreads);
    std::barrier start(kThreads + 1);
    std::atomic<std::size_t> finished{0};
    // Workers pace themselves by the passes completed, so that registrations are spread
    // over many passes instead of landing before the first one.
    std::atomic<std::size_t> passes{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (std::size_t k = 0; k < kPerThread; ++k) {
                while (passes.load() < k / 4) std::this_thread::yield();
                const std::size_t index = t * kPerThread + k;
                std::string path = top + ".n" + std::to_string((t + k) % kSharedNodes);
                if (k % 4 == 3) path += ".t" + std::to_string(t) + "_" + std::to_string(k);
                registered[t].emplace_back(index, ModuleNode::extend(path, logging_callbacks[index]));
                if (k < kRegisteringCallbacks / kThreads) {
                    const std::size_t registering = t * (kRegisteringCallbacks / kThreads) + k;
                    registered[t].emplace_back(kLoggedCallbacks + registering,
                                               ModuleNode::extend(path, registering_callbacks[registering]));
                }
            }
            finished.fetch_add(1);
        });
    }
    start.arrive_and_wait();
    apply_until_finished(*top_node, module.get(), finished, passes);
    for (std::thread& thread : threads) thread.join();
    const std::size_t ran_while_racing = run_log.size();

    // Everything still pending is handled by further passes; a callback that a
    // registering callback appended in the last of them needs one more.
    top_node->apply(module.get());
    top_node->apply(module.get());
    ASSERT_EQ(PyErr_Occurred(), nullptr);
    EXPECT_TRUE(top_node->applied());
    std::printf("racing: %zu threads, %zu passes while registering, %zu of %zu callbacks ran meanwhile\n", kThreads,
                passes.load(), ran_while_racing, run_log.size());

    std::map<std::size_t, ModuleNode*> node_of;
    for (const auto& per_thread : registered)
        for (const auto& [index, node] : per_thread) node_of.emplace(index, node);
    for (std::size_t r = 0; r < kRegisteringCallbacks; ++r)
        node_of.emplace(kFirstLateIndex + r, node_of.at(kLoggedCallbacks + r));

    std::map<std::size_t, std::size_t> runs;
    for (const std::size_t index : run_log) ++runs[index];
    EXPECT_EQ(runs.size(), node_of.size()) << "a registered callback never ran";
    for (const auto& [index, count] : runs) {
        EXPECT_TRUE(node_of.contains(index)) << "callback " << index << " ran but was never registered";
        EXPECT_EQ(count, 1u) << "callback " << index << " ran " << count << " times";
    }

    // Each node ran its callbacks in the order they were appended to it.
    std::map<InitFunction, std::size_t> index_of;
    for (std::size_t i = 0; i < kLoggedCallbacks; ++i) index_of[logging_callbacks[i]] = i;
    for (std::size_t r = 0; r < kRegisteringCallbacks; ++r) index_of[registering_callbacks[r]] = kLoggedCallbacks + r;
    std::map<ModuleNode*, std::vector<std::size_t>> ran_on;
    for (const std::size_t index : run_log) ran_on[node_of.at(index)].push_back(index);
    for (const auto& [node, ran] : ran_on) {
        std::vector<std::size_t> appended;
        for (const auto& entry : node->init_entries()) appended.push_back(index_of.at(entry.function));
        EXPECT_EQ(ran, appended) << node->full_name();
    }
}

TEST(StressTest, SharedObjectChildrenRegisteredDuringPassesAreNeverMadeModules) {
    // A pass that copied a parent's children just after a new shared-object child was
    // inserted, but before it was marked, would create a plain module for it. Registrars
    // fill one parent after another, so that each pass is short and copies the children
    // of the parent being filled: passes then land between registrations all the time.
    constexpr std::size_t kRegistrars = 6;
    constexpr std::size_t kGroups = 40;    // per registrar
    constexpr std::size_t kParents = 20;   // per group
    constexpr std::size_t kChildren = 50;  // per parent
    const std::string top = "shared_race";
    auto parent_path = [&](std::size_t registrar, std::size_t group, std::size_t parent) {
        return top + ".g" + std::to_string(registrar * kGroups + group) + ".p" + std::to_string(parent);
    };
    for (std::size_t r = 0; r < kRegistrars; ++r)
        for (std::size_t g = 0; g < kGroups; ++g)
            for (std::size_t p = 0; p < kParents; ++p) ModuleNode::extend(parent_path(r, g, p), nullptr);
    ModuleNode* const top_node = ModuleNode::from(top);
    quillforge::modgraft::module::detail::OwnedModule module(PyModule_New(top.c_str()));
    ASSERT_NE(module.get().ptr(), nullptr);
    top_node->apply(module.get());

    std::atomic<std::size_t> finished{0};
    std::vector<std::thread> registrars;
    for (std::size_t r = 0; r < kRegistrars; ++r) {
        registrars.emplace_back([&, r] {
            for (std::size_t g = 0; g < kGroups; ++g)
                for (std::size_t p = 0; p < kParents; ++p)
                    for (std::size_t c = 0; c < kChildren; ++c)
                        ModuleNode::create(parent_path(r, g, p) + ".k" + std::to_string(c), nullptr, false, true);
            finished.fetch_add(1);
        });
    }
    std::size_t passes = 0;
    while (finished.load() < kRegistrars) {
        top_node->apply(module.get());
        ASSERT_EQ(PyErr_Occurred(), nullptr);
        ++passes;
    }
    for (std::thread& thread : registrars) thread.join();
    top_node->apply(module.get());

    std::size_t plain_modules = 0;
    PyObject* const table = PyImport_GetModuleDict();
    for (std::size_t r = 0; r < kRegistrars; ++r) {
        for (std::size_t g = 0; g < kGroups; ++g) {
            for (std::size_t p = 0; p < kParents; ++p) {
                const std::string parent = parent_path(r, g, p);
                PyObject* const parent_module = PyDict_GetItemString(table, parent.c_str());
                ASSERT_NE(parent_module, nullptr);
                for (const ModuleNode* const child : ModuleNode::from(parent)->children()) {
                    ASSERT_TRUE(child->is_shared_object());
                    const std::string name = parent + "." + child->name();
                    plain_modules += PyDict_GetItemString(table, name.c_str()) != nullptr;
                    plain_modules += PyObject_HasAttrString(parent_module, child->name().c_str());
                }
            }
        }
    }
    std::printf("shared-object race: %zu registrations over %zu passes, %zu plain modules\n",
                kRegistrars * kGroups * kParents * kChildren, passes, plain_modules);
    EXPECT_EQ(plain_modules, 0u);
}

TEST(StressTest, OrderedRegistrationsRacingRepeatedApplicationRunEachOnceAfterWhatTheyNeed) {
    // Each worker registers pairs: a callback on a new child, then one on a shared parent
    // that must run after it, so that the pass makes the child ahead of its turn. The main
    // thread, which holds the interpreter's lock, applies meanwhile.
    namespace mg = quillforge::modgraft::module;
    constexpr std::size_t kParents = 4;
    // The last two callbacks are the declaration made before the race.
    constexpr std::size_t kPairs = kLoggedCallbacks / 2 / kThreads - 1;
    const std::string top = "ordered_race";
    // A declaration before the first pass: every walk honours declared order.
    ModuleNode::register_callback(mg::Registration(top).named("ordered_race.first").doc("Racing."),
                                  logging_callbacks[kLoggedCallbacks - 1]);
    ModuleNode::register_callback(mg::Registration(top).after("ordered_race.first"),
                                  logging_callbacks[kLoggedCallbacks - 2]);
    for (std::size_t n = 0; n < kParents; ++n) ModuleNode::extend(top + ".p" + std::to_string(n), nullptr);
    ModuleNode* const top_node = ModuleNode::from(top);
    quillforge::modgraft::module::detail::OwnedModule module(PyModule_New(top.c_str()));
    ASSERT_NE(module.get().ptr(), nullptr);
    top_node->apply(module.get());
    ASSERT_EQ(PyErr_Occurred(), nullptr);
    run_log.clear();

    std::barrier start(kThreads + 1);
    std::atomic<std::size_t> finished{0};
    std::atomic<std::size_t> passes{0};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (std::size_t k = 0; k < kPairs; ++k) {
                while (passes.load() < k / 2) std::this_thread::yield();
                const std::size_t needed = 2 * (t * kPairs + k);
                const std::string parent = top + ".p" + std::to_string((t + k) % kParents);
                const std::string name = "ordered_race." + std::to_string(needed);
                ModuleNode::register_callback(mg::Registration(parent + ".c" + std::to_string(needed)).named(name),
                                              logging_callbacks[needed]);
                ModuleNode::register_callback(mg::Registration(parent).after(name), logging_callbacks[needed + 1]);
            }
            finished.fetch_add(1);
        });
    }
    start.arrive_and_wait();
    apply_until_finished(*top_node, module.get(), finished, passes);
    for (std::thread& thread : threads) thread.join();
    top_node->apply(module.get());
    ASSERT_EQ(PyErr_Occurred(), nullptr);
    EXPECT_TRUE(top_node->applied());
    std::printf("ordered race: %zu threads, %zu passes while registering, %zu callbacks\n", kThreads, passes.load(),
                run_log.size());

    std::map<std::size_t, std::size_t> ran_at;
    for (std::size_t at = 0; at < run_log.size(); ++at) {
        EXPECT_TRUE(ran_at.emplace(run_log[at], at).second) << "callback " << run_log[at] << " ran twice";
    }
    EXPECT_EQ(ran_at.size(), 2 * kThreads * kPairs) << "a registered callback never ran";
    for (std::size_t needed = 0; needed < 2 * kThreads * kPairs; needed += 2) {
        ASSERT_TRUE(ran_at.contains(needed) && ran_at.contains(needed + 1));
        EXPECT_LT(ran_at.at(needed), ran_at.at(needed + 1)) << "callback " << needed + 1 << " ran before " << needed;
    }
}

// Holds its pass for good, with the interpreter's lock released.
void holds_forever(nanobind::module_&) {
    Py_BEGIN_ALLOW_THREADS for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    Py_END_ALLOW_THREADS
}

TEST(StressTest, AThreadLeftWaitingForAPassAtExitMeetsNoDestroyedWait) {
    // One thread's callback holds a node's pass for good; another thread waits for that
    // pass, and is still waiting when the test returns and the process exits: the waits
    // and the node it uses must still be there while the exit-time destructors run.
    static ModuleNode* const node = ModuleNode::create("held_at_exit", holds_forever, false, false);
    static PyObject* const module = PyModule_New("held_at_exit");
    ASSERT_NE(module, nullptr);
    static std::atomic<int> started{0};
    auto apply = [] {
        PyGILState_Ensure();
        started.fetch_add(1);
        quillforge::modgraft::module::detail::OwnedModule handle(Py_NewRef(module));
        node->apply(handle.get());
    };
    PyThreadState* const main_thread = PyEval_SaveThread();
    std::thread(apply).detach();
    while (started.load() < 1) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::thread(apply).detach();
    while (started.load() < 2) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    PyEval_RestoreThread(main_thread);
    EXPECT_FALSE(node->applied());
}

// Holds a callback for a while with the interpreter's lock released, so that other
// threads reach the node while its pass is under way.
std::atomic<int> slow_callback_runs{0};
std::atomic<int> kid_callback_runs{0};

void slow_callback(nanobind::module_& module) {
    slow_callback_runs.fetch_add(1);
    Py_BEGIN_ALLOW_THREADS std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Py_END_ALLOW_THREADS PyObject_SetAttrString(module.ptr(), "slow_done", Py_True);
}

void kid_callback(nanobind::module_&) { kid_callback_runs.fetch_add(1); }

TEST(StressTest, ThreadsApplyingOneNodeWaitForItsPass) {
    constexpr std::size_t kAppliers = 4;
    ModuleNode* const node = ModuleNode::create("contended", slow_callback, false, false);
    ModuleNode::create("contended.kid", kid_callback, false, false);
    quillforge::modgraft::module::detail::OwnedModule module(PyModule_New("contended"));
    ASSERT_NE(module.get().ptr(), nullptr);

    // Each thread records whether the module was complete when its call returned.
    std::array<int, kAppliers> complete_on_return{};
    std::barrier start(kAppliers);
    PyThreadState* const main_thread = PyEval_SaveThread();
    std::vector<std::thread> appliers;
    for (std::size_t t = 0; t < kAppliers; ++t) {
        appliers.emplace_back([&, t] {
            start.arrive_and_wait();
            const PyGILState_STATE held = PyGILState_Ensure();
            node->apply(module.get());
            complete_on_return[t] = PyObject_HasAttrString(module.get().ptr(), "slow_done") &&
                                    PyObject_HasAttrString(module.get().ptr(), "kid") && node->applied();
            PyGILState_Release(held);
        });
    }
    for (std::thread& thread : appliers) thread.join();
    PyEval_RestoreThread(main_thread);

    EXPECT_EQ(complete_on_return, (std::array<int, kAppliers>{1, 1, 1, 1}));
    EXPECT_EQ(slow_callback_runs.load(), 1);
    EXPECT_EQ(kid_callback_runs.load(), 1);
}

}  // namespace
}  // namespace modgraft_test
