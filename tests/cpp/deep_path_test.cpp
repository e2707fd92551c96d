// A path far deeper than any real package: it must register, resolve, be named and be
// torn down at exit on a small main-thread stack.
#include <string>

#include "tree_test_support.h"

namespace modgraft_test {
namespace {

constexpr std::size_t kDepth = 30'000;

std::string deep_path(const std::string& prefix) {
    std::string path = prefix;
    for (std::size_t level = 0; level < kDepth; ++level) path += ".s" + std::to_string(level % 10);
    return path;
}

TEST(DeepPathTest, RegistersResolvesAndNamesThirtyThousandSegments) {
    const std::string path = deep_path("deep");
    ModuleNode* const leaf = ModuleNode::create(path, callbacks[0], false, false);
    EXPECT_EQ(ModuleNode::from(path), leaf);
    EXPECT_EQ(leaf->full_name(), path);
    EXPECT_EQ(leaf->init_entries().size(), 1u);
    // The tree is left in place: the exit-time teardown of the root is part of the test,
    // and CTest fails it if the process does not exit cleanly.
}

}  // namespace
}  // namespace modgraft_test
