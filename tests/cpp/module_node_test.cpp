// Tests of one node and its direct children, on private trees built from a local root.
#include <algorithm>
#include <string>
#include <vector>

#include "tree_test_support.h"

namespace modgraft_test {
namespace {

// The node is returned as a prvalue, so it is built directly in the caller's variable and never
// moved. That matters because children keep the root's address as their parent pointer. The root
// has an empty name, so a full name built below it starts at the first child.
ModuleNode make_root() { return ModuleNode(std::string(), nullptr, FlagState::No, FlagState::No); }

// Keeps the order in which children() lists the nodes and does not sort, so comparing the result
// with an expected vector checks order as well as content.
std::vector<std::string> child_names(const ModuleNode& node) {
    std::vector<std::string> names;
    for (const ModuleNode* child : node.children()) names.push_back(child->name());
    return names;
}

TEST(ModuleNodeTest, ChildrenListInByteWiseOrder) {
    struct Case {
        std::vector<std::string> inserted;
        std::vector<std::string> listed;
    };
    // In the first row "B" (0x42) precedes "a" (0x61), and "a" precedes "ab" as its prefix. In the
    // row of names starting with seven "a"s the eighth byte decides: NUL, then "a" (0x61), 0x7f
    // and 0x80. The name holding a NUL is built with an explicit length of 9, since a plain
    // literal would end at the NUL.
    const std::vector<Case> cases = {
        {{"b", "a", "B", "ab"}, {"B", "a", "ab", "b"}},
        // Bytes compare as unsigned: a leading byte at or above 0x80 sorts after ASCII.
        {{"\xc3\xa9t\xc3\xa9", "~", "z", "\x80"}, {"z", "~", "\x80", "\xc3\xa9t\xc3\xa9"}},
        // A prefix sorts before the names it begins; the empty name before everything.
        {{"abc", "ab", "", "a"}, {"", "a", "ab", "abc"}},
        // Names of eight bytes and more: the first differing byte decides, wherever it is in
        // the name, whatever the bytes after it.
        {{"bxxxxxxa", "axxxxxxb", "abcdefgh_b", "abcdefgh", "abcdefgh_a", "abcdefgi"},
         {"abcdefgh", "abcdefgh_a", "abcdefgh_b", "abcdefgi", "axxxxxxb", "bxxxxxxa"}},
        {{"aaaaaaa\x80", "aaaaaaaa\x01", "aaaaaaa\x7f", std::string("aaaaaaa\0z", 9)},
         {std::string("aaaaaaa\0z", 9), "aaaaaaaa\x01", "aaaaaaa\x7f", "aaaaaaa\x80"}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        // A new root for each row, because children inserted for one row would otherwise show up
        // in the next listing.
        ModuleNode root = make_root();
        for (const std::string& name : c.inserted) root.ensure_child(name);
        EXPECT_EQ(child_names(root), c.listed);
    }
}

// Children arriving in and out of name order, listed between arrivals, past the sizes
// where lookup and storage change shape: every listing is in name order, every child is
// found, and no child moves. Names share their first eight bytes, differ only past them, or
// differ from another only by trailing NUL bytes, where a comparison of the first eight
// bytes alone cannot decide.
TEST(ModuleNodeTest, ChildrenStayOrderedAndFoundAsTheyGrow) {
    std::vector<std::string> names;
    for (int index = 0; index < 300; ++index) {
        // 7919 and 300 share no factor, so the 300 indices give each number from 0 to 299 exactly
        // once, in scattered order: 0, 119, 238, 57. The names are therefore distinct: "c0",
        // "shared_prefix_119", "s238", "c57". Distinct names matter because the final size check
        // expects one child per name.
        const std::string number = std::to_string((index * 7919) % 300);
        names.push_back(index % 3 == 0 ? "c" + number : index % 3 == 1 ? "shared_prefix_" + number : "s" + number);
    }
    // The explicit lengths keep the trailing NULs, so these two names differ only in how many they
    // end with.
    names.push_back(std::string("c1\0", 3));
    names.push_back(std::string("c1\0\0", 4));
    ModuleNode root = make_root();
    std::vector<std::string> inserted;
    std::vector<const ModuleNode*> made;
    for (std::size_t index = 0; index < names.size(); ++index) {
        made.push_back(root.ensure_child(names[index]));
        inserted.push_back(names[index]);
        // Lists after insertions 1, 38, 75 and so on up to 297, and once more after the last of
        // the 302, so the order is checked at many sizes without sorting on every step.
        if (index % 37 == 0 || index + 1 == names.size()) {
            std::vector<std::string> expected = inserted;
            // std::string compares bytes as unsigned and puts a prefix first, which is the same
            // order the tree must list.
            std::sort(expected.begin(), expected.end());
            ASSERT_EQ(child_names(root), expected) << "after " << index + 1 << " children";
        }
    }
    // The pointers were taken at insertion, so equality here shows that later growth neither moved
    // nor replaced a node. The repeated ensure_child must return the existing node, and the size
    // check at the end confirms that it added none.
    for (std::size_t index = 0; index < names.size(); ++index) {
        EXPECT_EQ(root.find_child(names[index]), made[index]) << names[index];
        EXPECT_EQ(root.ensure_child(names[index]), made[index]) << names[index];
    }
    EXPECT_EQ(root.find_child("c1\0\0\0"), nullptr);
    EXPECT_EQ(root.children().size(), names.size());
}

TEST(ModuleNodeTest, FindChildMatchesExactBytesOnly) {
    ModuleNode root = make_root();
    EXPECT_EQ(root.find_child("pkg"), nullptr);
    // The root's own name is empty too, but a lookup considers only its children.
    EXPECT_EQ(root.find_child(""), nullptr);

    ModuleNode* const pkg = root.ensure_child("pkg");
    ModuleNode* const dotted = root.ensure_child("a.b");
    EXPECT_EQ(root.find_child("pkg"), pkg);
    EXPECT_EQ(root.find_child("a.b"), dotted);
    // Covers case, extra and missing bytes, and each half of the dotted name. The empty name is a
    // miss only until the unnamed child is inserted below, so this loop has to come first.
    for (const char* miss : {"Pkg", "pkg.", " pkg", "pk", "a", "b", ""})
        EXPECT_EQ(root.find_child(miss), nullptr) << miss;
    EXPECT_EQ(root.children().size(), 2u) << "a dotted name is one child, not two levels";

    ModuleNode* const unnamed = root.ensure_child("");
    EXPECT_EQ(root.find_child(""), unnamed);
    // Names with embedded NULs are distinct keys, not truncated.
    ModuleNode* const with_nul = root.ensure_child(std::string("pkg\0x", 5));
    EXPECT_NE(with_nul, pkg);
    // The view carries its length of 5. Built from a bare literal it would stop at the NUL and
    // find "pkg" instead.
    EXPECT_EQ(root.find_child(std::string_view("pkg\0x", 5)), with_nul);
}

TEST(ModuleNodeTest, EnsureChildMakesAnUnsetChildOnce) {
    ModuleNode root = make_root();
    ModuleNode* const child = root.ensure_child("pkg");
    EXPECT_EQ(child->name(), "pkg");
    EXPECT_EQ(child->parent(), &root);
    // Unset is distinct from No: ensure_child decides neither flag, yet is_package() and
    // is_shared_object() read Unset as false.
    EXPECT_EQ(child->package_state(), FlagState::Unset);
    EXPECT_EQ(child->shared_object_state(), FlagState::Unset);
    EXPECT_FALSE(child->is_package());
    EXPECT_FALSE(child->is_shared_object());
    EXPECT_FALSE(child->applied());
    EXPECT_TRUE(child->init_entries().empty());
    EXPECT_TRUE(child->children().empty());

    // A new node starts unapplied, so the tree must be applied first; only then can the checks
    // below show that finding a child leaves the flags alone.
    apply_to_fresh_module(root);
    ASSERT_TRUE(root.applied());
    ASSERT_TRUE(child->applied());
    EXPECT_EQ(root.ensure_child("pkg"), child);
    EXPECT_TRUE(root.applied()) << "finding an existing child marks nothing dirty";
    EXPECT_TRUE(child->applied());
}

TEST(ModuleNodeTest, NewChildMarksItsPathDirtyAndNoSibling) {
    ModuleNode root = make_root();
    ModuleNode* const pkg = root.ensure_child("pkg");
    ModuleNode* const sub = pkg->ensure_child("sub");
    ModuleNode* const leaf = sub->ensure_child("leaf");
    ModuleNode* const sibling = pkg->ensure_child("sibling");
    ModuleNode* const cousin = sibling->ensure_child("cousin");
    ModuleNode* const other = root.ensure_child("other");
    // Every node has to be applied beforehand, or the expected false values below would hold
    // without any marking.
    apply_to_fresh_module(root);
    for (const ModuleNode* node : {&root, pkg, sub, leaf, sibling, cousin, other}) ASSERT_TRUE(node->applied());

    // The mark climbs parent by parent from leaf through sub and pkg to the root. It never
    // descends, so sibling and its child cousin keep their state although their parent pkg is now
    // dirty.
    leaf->ensure_child("new");
    for (const ModuleNode* node : {leaf, sub, pkg, &root}) EXPECT_FALSE(node->applied()) << node->full_name();
    for (const ModuleNode* node : {sibling, cousin, other}) EXPECT_TRUE(node->applied()) << node->full_name();
}

TEST(ModuleNodeTest, MarkDirtyOnTheRootClearsOnlyTheRoot) {
    ModuleNode root = make_root();
    ModuleNode* const child = root.ensure_child("child");
    apply_to_fresh_module(root);
    // Marking goes upwards only, and the root has no parent, so nothing else changes.
    root.mark_dirty();
    EXPECT_FALSE(root.applied());
    EXPECT_TRUE(child->applied());
}

TEST(ModuleNodeTest, StateSettersStoreEveryValueAndMarkNothingDirty) {
    ModuleNode root = make_root();
    ModuleNode* const node = root.ensure_child("node");
    // Applied before any setter runs, so that the two applied() checks at the end would notice a
    // setter that marked the path dirty.
    apply_to_fresh_module(root);

    node->set_package(true);
    EXPECT_EQ(node->package_state(), FlagState::Yes);
    EXPECT_TRUE(node->is_package());
    node->set_package(false);
    EXPECT_EQ(node->package_state(), FlagState::No);
    EXPECT_FALSE(node->is_package());
    // The bool setters can store only Yes or No; going back to Unset takes the setter that accepts
    // a FlagState.
    node->set_package_state(FlagState::Unset);
    EXPECT_EQ(node->package_state(), FlagState::Unset);

    node->set_shared_object(true);
    EXPECT_EQ(node->shared_object_state(), FlagState::Yes);
    EXPECT_TRUE(node->is_shared_object());
    EXPECT_EQ(node->package_state(), FlagState::Unset) << "the two states are independent";
    node->set_shared_object(false);
    EXPECT_EQ(node->shared_object_state(), FlagState::No);
    node->set_shared_object_state(FlagState::Unset);
    EXPECT_EQ(node->shared_object_state(), FlagState::Unset);

    EXPECT_TRUE(node->applied());
    EXPECT_TRUE(root.applied());
    // Fixes the size and numeric values of the enum at compile time, so reordering the enumerators
    // or changing the underlying type's size breaks the build. With Unset at 0, a zero-initialised
    // state means undecided.
    static_assert(sizeof(FlagState) == 4);
    static_assert(static_cast<int>(FlagState::Unset) == 0 && static_cast<int>(FlagState::No) == 1 &&
                  static_cast<int>(FlagState::Yes) == 2);
}

TEST(ModuleNodeTest, FullNameJoinsNamesBelowTheNearestUnnamedParent) {
    ModuleNode root = make_root();
    ModuleNode* const pkg = root.ensure_child("pkg");
    ModuleNode* const leaf = pkg->ensure_child("sub")->ensure_child("leaf");
    ModuleNode* const unnamed = pkg->ensure_child("");
    ModuleNode* const below_unnamed = unnamed->ensure_child("x")->ensure_child("y");
    ModuleNode* const dotted = pkg->ensure_child("a.b");

    // The climb stops below the first parent with an empty name. The unnamed node itself has the
    // named parent pkg, so it gives "pkg." with nothing after the dot, while x, whose parent is
    // unnamed, starts afresh as "x" and y gives "x.y". A dotted child name is joined as it stands,
    // so a full name does not reveal how many levels it spans.
    const std::vector<std::pair<const ModuleNode*, std::string>> cases = {
        {&root, ""},
        {pkg, "pkg"},
        {leaf, "pkg.sub.leaf"},
        {unnamed, "pkg."},
        {unnamed->find_child("x"), "x"},
        {below_unnamed, "x.y"},
        {dotted, "pkg.a.b"},
    };
    for (const auto& [node, expected] : cases) EXPECT_EQ(node->full_name(), expected);
}

}  // namespace
}  // namespace modgraft_test
