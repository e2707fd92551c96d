// The order of a pass's children when every node is eager (MODGRAFT_EAGER=1): a lazy
// node's declared dependencies among its siblings come before it.
#pragma once

#include <quillforge/modgraft/module.h>

#include <string>
#include <vector>

namespace quillforge::modgraft::module::detail {

// True when a segment of the dotted `path` is a dunder: such a path names a module's own
// attribute, or its __init__ file as a second module, never a module to bind first.
bool has_dunder_segment(const std::string& path);

// The dependencies declared by the lazy nodes of `child`'s subtree, `child` included.
std::vector<std::string> subtree_dependencies(const ModuleNode& child);

// `children` of `parent` (in name order, as ModuleNode::children() gives them) reordered
// so that a child whose subtree declares a dependency on a sibling, or on a module below
// one, comes after that sibling; otherwise the name order stays. A cycle among them keeps
// the name order for the dependency that closes it. Walked without recursion.
std::vector<ModuleNode*> in_dependency_order(const ModuleNode& parent, const std::vector<ModuleNode*>& children);

}  // namespace quillforge::modgraft::module::detail
