// Tests of the process-wide registry: the root, dotted paths, create and extend. Each
// test works below a top-level name of its own, since the tree lives for the process.
#include <string>
#include <thread>
#include <vector>

#include "tree_test_support.h"

namespace modgraft_test {
namespace {

// Exercises the static entry points of the shared tree: from looks a path up and gives null on a
// miss, extend and create insert the nodes that are missing, create also stores both states, and
// declare_lazy records a scope and dependencies. Tests compare node pointers, so different
// spellings of one path must lead to one node. Because nodes and entries outlast a test, those
// that measure the whole tree or the root take a reading first and check against it.
// entry_functions reduces a node's entries to their function pointers, in order, for comparison
// with an expected list.
std::vector<InitFunction> entry_functions(const ModuleNode& node) {
    std::vector<InitFunction> functions;
    for (const auto& entry : node.init_entries()) functions.push_back(entry.function);
    return functions;
}

TEST(RegistryTest, RootIsSingleWithNoStatesSet) {
    ModuleNode* const root = ModuleNode::root();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(ModuleNode::root(), root);
    EXPECT_EQ(root->name(), "");
    EXPECT_EQ(root->parent(), nullptr);
    EXPECT_EQ(root->full_name(), "");
    // A path of separators alone has only empty segments; with all of them skipped, the walk ends
    // where it began, at the root.
    for (const char* path : {"", ".", "...."}) EXPECT_EQ(ModuleNode::from(path), root) << path;
}

TEST(RegistryTest, DottedPathsSkipEmptySegmentsAndKeepEveryOtherByte) {
    struct Case {
        std::string path;
        std::string canonical;
    };
    // Only empty segments are dropped: "..paths...a..b.." leaves paths, a and b. Case, spaces and
    // bytes outside ASCII stay part of the name, so "paths. a .b" has a middle segment of three
    // characters.
    const std::vector<Case> cases = {
        {"paths.a.b", "paths.a.b"},        {"paths.a..b", "paths.a.b"},
        {".paths.a.b", "paths.a.b"},       {"paths.a.b.", "paths.a.b"},
        {"..paths...a..b..", "paths.a.b"}, {"paths.A.b", "paths.A.b"},
        {"paths. a .b", "paths. a .b"},    {"paths.\xff\x01-x", "paths.\xff\x01-x"},
        {"paths.single", "paths.single"},
    };
    for (const Case& c : cases) {
        // With a null callback the call inserts nodes but appends no entry. The node is then
        // looked up by its canonical and its original spelling, and both must give the same
        // pointer.
        ModuleNode* const created = ModuleNode::extend(c.path, nullptr);
        EXPECT_EQ(created->full_name(), c.canonical) << c.path;
        EXPECT_EQ(ModuleNode::from(c.canonical), created) << c.path;
        EXPECT_EQ(ModuleNode::from(c.path), created) << c.path;
    }
    EXPECT_NE(ModuleNode::from("paths.A.b"), ModuleNode::from("paths.a.b"));
    // This node was never registered by itself; it exists as the middle segment of "paths. a .b".
    ModuleNode* const spaced = ModuleNode::from("paths. a ");
    ASSERT_NE(spaced, nullptr);
    EXPECT_EQ(spaced->name(), " a ");
}

TEST(RegistryTest, FromFindsOnlyWhatExistsAndCreatesNothing) {
    ModuleNode::extend("lookup.x.y", nullptr);
    // Counted after the extend, so lookup, x and y are already included and any node made by a
    // failed lookup would raise the number.
    const std::size_t before = count_nodes(*ModuleNode::root());
    // The misses fall at different depths: an unknown top name, a path below one, an unknown child
    // at the second and third level, a wrong case, and one or two levels past an existing leaf.
    for (const char* missing :
         {"lookup_missing", "lookup_missing.x", "lookup.z", "lookup.x.z", "lookup.x.y.z", "lookup.X", "lookup.x.y.z.w"})
        EXPECT_EQ(ModuleNode::from(missing), nullptr) << missing;
    EXPECT_EQ(count_nodes(*ModuleNode::root()), before);
    EXPECT_NE(ModuleNode::from("lookup.x"), nullptr);
}

TEST(RegistryTest, EquivalentSpellingsCreateExactlyTheMissingNodes) {
    const std::size_t before = count_nodes(*ModuleNode::root());
    ModuleNode* const first = ModuleNode::extend("spell.a..b", nullptr);
    // The three new nodes are spell, a and b; the empty segment adds none. The exact difference
    // depends on nothing having been registered below spell before.
    EXPECT_EQ(count_nodes(*ModuleNode::root()), before + 3);
    for (const char* path : {"spell.a.b", ".spell.a.b", "spell.a.b."}) {
        // create finds the existing leaf and sets its states to No, which makes the check of the
        // intermediate nodes below meaningful.
        EXPECT_EQ(ModuleNode::create(path, nullptr, false, false), first) << path;
    }
    EXPECT_EQ(count_nodes(*ModuleNode::root()), before + 3);

    ModuleNode* const spell = ModuleNode::from("spell");
    // Nodes made only on the way to a leaf keep both states Unset and have no entries, even after
    // create has set the leaf's states.
    for (const ModuleNode* intermediate : {spell, spell->find_child("a")}) {
        EXPECT_EQ(intermediate->package_state(), FlagState::Unset);
        EXPECT_EQ(intermediate->shared_object_state(), FlagState::Unset);
        EXPECT_TRUE(intermediate->init_entries().empty());
    }
}

TEST(RegistryTest, ConsecutivePathsSharingSomeSegmentsEachGetTheirOwnNode) {
    // One thread's registrations one after the other, diverging at each depth, shorter
    // and longer than the one before, and with a segment that extends the one before it
    // or stops inside it.
    const std::vector<std::string> paths = {
        "consecutive.a.b.c", "consecutive.a.b.d", "consecutive.a.x",     "consecutive.a.b",
        "consecutive.a.bbb", "consecutive.a.b",   "consecutive.a.b.c.e", "consecutive.y.b.c",
        "consecutive.a.bb",  "consecutive.a.b",   "consecutive..a.b.c",  "consecutive.a.b.c",
    };
    // Each path is checked right after its registration, while the previous one is still the
    // latest the thread has used. Going from "consecutive.a.bbb" to "consecutive.a.b", for
    // instance, must not stop at bbb because the text matches so far.
    for (const std::string& path : paths) {
        ModuleNode* const node = ModuleNode::extend(path, nullptr);
        ASSERT_NE(node, nullptr) << path;
        EXPECT_EQ(node, ModuleNode::from(path)) << path;
        EXPECT_EQ(node->full_name(), path == "consecutive..a.b.c" ? "consecutive.a.b.c" : path);
        // Cuts at the last dot, so "consecutive.a.b.c" gives "consecutive.a.b". Every path in the
        // list has a dot, so rfind always finds one.
        const std::string parent_path = node->full_name().substr(0, node->full_name().rfind('.'));
        EXPECT_EQ(node->parent(), ModuleNode::from(parent_path)) << path;
    }
    // The top node itself counts: consecutive, a, a.b, a.b.c, a.b.d, a.x, a.bbb, a.b.c.e, y, y.b,
    // y.b.c and a.bb make 12. Repeated paths and the one with a doubled dot add nothing.
    EXPECT_EQ(count_nodes(*ModuleNode::from("consecutive")), 12U);
}

TEST(RegistryTest, CreateSetsStatesOnEveryCallAndExtendLeavesThem) {
    ModuleNode* const node = ModuleNode::extend("states.node", nullptr);
    EXPECT_EQ(node->package_state(), FlagState::Unset);
    EXPECT_EQ(node->shared_object_state(), FlagState::Unset);

    struct Call {
        bool package;
        bool shared_object;
        FlagState package_state;
        FlagState shared_object_state;
    };
    // The second row turns Yes back into No, so create must overwrite and not merge, and false is
    // stored as No, not as Unset.
    const std::vector<Call> calls = {
        {true, true, FlagState::Yes, FlagState::Yes},
        {false, false, FlagState::No, FlagState::No},
        {true, false, FlagState::Yes, FlagState::No},
    };
    for (const Call& call : calls) {
        EXPECT_EQ(ModuleNode::create("states.node", nullptr, call.package, call.shared_object), node);
        EXPECT_EQ(node->package_state(), call.package_state);
        EXPECT_EQ(node->shared_object_state(), call.shared_object_state);
    }
    // Even with a real callback, extend leaves the states of the last row, Yes and No, in place.
    ModuleNode::extend("states.node", callbacks[0]);
    EXPECT_EQ(node->package_state(), FlagState::Yes);
    EXPECT_EQ(node->shared_object_state(), FlagState::No);
}

TEST(RegistryTest, CallbacksAppendInCallOrderDuplicatesIncluded) {
    // callbacks[1] stands at positions 0 and 2, so dropping duplicates would shorten the list.
    // Five calls follow, mixing create, extend and three spellings; the one with a null callback
    // adds nothing, which leaves four entries.
    const std::vector<InitFunction> order = {callbacks[1], callbacks[2], callbacks[1], callbacks[3]};
    ModuleNode* const node = ModuleNode::create("entries.node", order[0], false, false);
    ModuleNode::extend("entries.node", order[1]);
    ModuleNode::create("entries..node", order[2], true, false);
    ModuleNode::extend("entries.node.", nullptr);
    ModuleNode::extend("entries.node", order[3]);
    EXPECT_EQ(entry_functions(*node), order);
    // Registering only records a callback; no pass has run here, so no entry may be marked as
    // invoked.
    for (const auto& entry : node->init_entries()) EXPECT_FALSE(entry.invoked);
    EXPECT_TRUE(ModuleNode::from("entries")->init_entries().empty());
}

TEST(RegistryTest, RegistrationMarksOnlyThePathDirty) {
    ModuleNode* const target = ModuleNode::extend("dirty.path.target", nullptr);
    ModuleNode* const sibling = ModuleNode::extend("dirty.path.sibling", nullptr);
    ModuleNode* const dirty = ModuleNode::from("dirty");
    // Applies this test's own subtree, which is enough to give target and sibling a set flag to
    // lose.
    apply_to_fresh_module(*dirty);
    ASSERT_TRUE(target->applied());

    // A null callback and state changes register nothing and mark nothing.
    ModuleNode::create("dirty.path.target", nullptr, true, true);
    EXPECT_TRUE(target->applied());
    EXPECT_TRUE(dirty->applied());

    // The callback is what makes the difference: target and its ancestors lose their flag, while
    // sibling, under the same parent, keeps its own.
    ModuleNode::extend("dirty.path.target", callbacks[4]);
    EXPECT_FALSE(target->applied());
    EXPECT_FALSE(target->parent()->applied());
    EXPECT_FALSE(dirty->applied());
    EXPECT_FALSE(ModuleNode::root()->applied());
    EXPECT_TRUE(sibling->applied());
}

TEST(RegistryTest, EmptyPathChangesNothingButSeparatorsReachTheRoot) {
    ModuleNode* const root = ModuleNode::root();
    // The root is shared by the whole process and may already hold states and entries, so the
    // checks compare with these readings instead of assuming an untouched root.
    const FlagState package_before = root->package_state();
    const FlagState shared_before = root->shared_object_state();
    const std::size_t entries_before = root->init_entries().size();
    apply_to_fresh_module(*root);
    ASSERT_TRUE(root->applied());

    // An empty path returns the root but discards the callback and both flags, unlike a path of
    // dots, which acts on the root as on any other node.
    EXPECT_EQ(ModuleNode::create("", callbacks[5], true, true), root);
    EXPECT_EQ(ModuleNode::extend("", callbacks[5]), root);
    EXPECT_EQ(root->package_state(), package_before);
    EXPECT_EQ(root->shared_object_state(), shared_before);
    EXPECT_EQ(root->init_entries().size(), entries_before);
    EXPECT_TRUE(root->applied());

    EXPECT_EQ(ModuleNode::create("..", callbacks[6], true, false), root);
    EXPECT_EQ(root->package_state(), FlagState::Yes);
    EXPECT_EQ(root->shared_object_state(), FlagState::No);
    EXPECT_EQ(ModuleNode::extend(".", callbacks[7]), root);
    const auto entries = root->init_entries();
    ASSERT_EQ(entries.size(), entries_before + 2);
    // New entries follow the existing ones, so they sit at entries_before and the index after it;
    // with 3 entries beforehand, that is 3 and 4.
    EXPECT_EQ(entries[entries_before].function, callbacks[6]);
    EXPECT_EQ(entries[entries_before + 1].function, callbacks[7]);
    EXPECT_FALSE(root->applied());
    // Restores the reading through the FlagState setter, since it may be Unset, which a bool
    // cannot express.
    root->set_package_state(package_before);
}

TEST(RegistryTest, LazyDeclarationsWidenTheScopeAppendDependenciesAndKeepCallbacks) {
    ModuleNode* const node = ModuleNode::create("lazy_decl.sub", callbacks[0], true, false);
    ModuleNode::declare_lazy("lazy_decl.sub", LazyScope::Subtree, {"lazy_decl.types"}, nullptr);
    // The narrower Node scope comes second and must not shrink Subtree. The doubled dot leads to
    // the same node, so its dependency lands behind the first one.
    ModuleNode::declare_lazy("lazy_decl..sub", LazyScope::Node, {"lazy_decl.base"}, nullptr);
    EXPECT_EQ(node->lazy_scope(), LazyScope::Subtree);
    EXPECT_EQ(node->lazy_dependencies(), (std::vector<std::string>{"lazy_decl.types", "lazy_decl.base"}));
    EXPECT_EQ(entry_functions(*node), std::vector<InitFunction>{callbacks[0]});
    EXPECT_TRUE(node->is_package());
    // A declaration alone starts no materialisation, so there is neither progress nor a failure to
    // report.
    EXPECT_EQ(node->materialisation(), Materialisation::None);
    EXPECT_EQ(node->materialisation_failure(), std::nullopt);
    // A dependency is a path, not a node: declaring one creates nothing.
    EXPECT_EQ(ModuleNode::from("lazy_decl.types"), nullptr);
    // The scope belongs to the node that was named; the parent on the way to it stays undeclared.
    EXPECT_EQ(ModuleNode::from("lazy_decl")->lazy_scope(), LazyScope::None);
    EXPECT_EQ(ModuleNode::declare_lazy("", LazyScope::Subtree, {}, nullptr), ModuleNode::root());
    EXPECT_EQ(ModuleNode::root()->lazy_scope(), LazyScope::None);
}

TEST(RegistryTest, LazyDeclarationsFromManyThreadsKeepEveryDependency) {
    constexpr int kThreads = 8;
    constexpr int kEach = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while earlier threads are still
        // running.
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                // Even rounds declare Node and odd rounds Subtree, so across threads a Node
                // declaration can follow a Subtree one. The wider scope has to win in whatever
                // order they arrive.
                const LazyScope scope = (i % 2 == 0) ? LazyScope::Node : LazyScope::Subtree;
                ModuleNode::declare_lazy("lazy_threads.target", scope, {std::to_string(t)}, nullptr);
                // Each thread has one child name, so its first round inserts the node and the
                // other 49 find it, leaving 8 children in total.
                ModuleNode::extend("lazy_threads.target.child" + std::to_string(t), nullptr);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    const ModuleNode* const node = ModuleNode::from("lazy_threads.target");
    EXPECT_EQ(node->lazy_scope(), LazyScope::Subtree);
    // Each thread adds its own number 50 times, so 8 * 50 = 400 entries are expected. A lost
    // update would give fewer, and removing duplicates would leave only 8.
    EXPECT_EQ(node->lazy_dependencies().size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(node->children().size(), static_cast<std::size_t>(kThreads));
    // Whether inserted before or after the subtree declaration, every child is lazy.
    for (const ModuleNode* const child : node->children()) EXPECT_TRUE(child->is_lazy()) << child->name();
}

TEST(RegistryTest, ASubtreeDeclarationMakesEveryNodeBelowLazyAlsoLaterOnes) {
    // a.b exists before the declaration and c.d is added after it, so both orders are covered.
    ModuleNode::extend("lazy_sub.a.b", nullptr);
    ModuleNode::extend("lazy_sub_sibling", nullptr);
    ModuleNode::declare_lazy("lazy_sub", LazyScope::Subtree, {}, nullptr);
    ModuleNode::extend("lazy_sub.c.d", nullptr);
    for (const char* path : {"lazy_sub", "lazy_sub.a", "lazy_sub.a.b", "lazy_sub.c", "lazy_sub.c.d"})
        EXPECT_TRUE(ModuleNode::from(path)->is_lazy()) << path;
    // The node's own scope remains None although is_lazy() is true: code that asks whether a node
    // is lazy must not rely on lazy_scope() alone.
    EXPECT_EQ(ModuleNode::from("lazy_sub.a")->lazy_scope(), LazyScope::None);
    // The name begins with the same text but is a separate top-level segment, so the subtree does
    // not include it.
    EXPECT_FALSE(ModuleNode::from("lazy_sub_sibling")->is_lazy());
    // A node declared for itself only leaves its children eager.
    ModuleNode::extend("lazy_node.x", nullptr);
    ModuleNode::declare_lazy("lazy_node", LazyScope::Node, {}, nullptr);
    EXPECT_TRUE(ModuleNode::from("lazy_node")->is_lazy());
    EXPECT_FALSE(ModuleNode::from("lazy_node.x")->is_lazy());
}

}  // namespace
}  // namespace modgraft_test
