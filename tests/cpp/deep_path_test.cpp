// A path far deeper than any real package: it must register, resolve and be named on a
// small main-thread stack, and the process exit cleanly with it.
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
    // CTest fails the test if the process does not exit cleanly with this path in place.
}

}  // namespace
}  // namespace modgraft_test
