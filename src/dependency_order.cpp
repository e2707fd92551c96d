// The order of a pass's children when every node is eager: declared dependencies first.
#include "dependency_order.h"

#include <cstddef>
#include <string>
#include <vector>

namespace quillforge::modgraft::module::detail {

bool has_dunder_segment(const std::string& path) {
    std::size_t begin = 0;
    // The bound includes path.size(), so an empty last segment, as in "a." or "", is still looked
    // at; begin then becomes size + 1 and the loop ends.
    while (begin <= path.size()) {
        std::size_t end = path.find('.', begin);
        if (end == std::string::npos) end = path.size();
        // Both pairs of underscores need something between them: "__init__" (8 characters) counts,
        // "____" (4) does not. The length test comes first, so end - 2 cannot fall before begin.
        if (end - begin > 4 && path.compare(begin, 2, "__") == 0 && path.compare(end - 2, 2, "__") == 0) return true;
        begin = end + 1;
    }
    return false;
}

std::vector<std::string> subtree_dependencies(const ModuleNode& child) {
    std::vector<std::string> dependencies;
    // An explicit stack, so a deep tree cannot exhaust the call stack. Duplicates are kept;
    // in_dependency_order tolerates them.
    std::vector<const ModuleNode*> pending{&child};
    while (!pending.empty()) {
        const ModuleNode* const node = pending.back();
        pending.pop_back();
        if (node->is_lazy())
            for (const std::string& dependency : node->lazy_dependencies()) dependencies.push_back(dependency);
        for (const ModuleNode* const below : node->children())
            if (below != nullptr) pending.push_back(below);
    }
    return dependencies;
}

namespace {

// The index of the child of `parent` that `dependency` names or lies below, or
// `children.size()` when it lies elsewhere.
std::size_t sibling_named(const std::string& parent_name, const std::vector<ModuleNode*>& children,
                          const std::string& dependency) {
    // Where the child's segment starts: for parent "a.b" it is 4, so "a.b.c.d" yields "c". With an
    // unnamed parent the first segment is taken.
    const std::size_t prefix = parent_name.empty() ? 0 : parent_name.size() + 1;
    // The size test must come first, as it keeps the index below in range and rejects "a.b"
    // itself; the dot test rejects "a.bc.d".
    if (prefix != 0 &&
        (dependency.size() <= prefix || !dependency.starts_with(parent_name) || dependency[parent_name.size()] != '.'))
        return children.size();
    std::size_t end = dependency.find('.', prefix);
    if (end == std::string::npos) end = dependency.size();
    for (std::size_t index = 0; index < children.size(); ++index) {
        const ModuleNode* const child = children[index];
        if (child != nullptr && dependency.compare(prefix, end - prefix, child->name()) == 0 &&
            child->name().size() == end - prefix)
            return index;
    }
    return children.size();
}

// under_way means on the stack with needs still open, placed means already in the result.
enum class Visit : unsigned char { unseen, under_way, placed };

}  // namespace

std::vector<ModuleNode*> in_dependency_order(const ModuleNode& parent, const std::vector<ModuleNode*>& children) {
    const std::string parent_name = parent.full_name();
    // Each child's siblings that it needs, by index.
    std::vector<std::vector<std::size_t>> needs(children.size());
    bool any = false;
    for (std::size_t index = 0; index < children.size(); ++index) {
        // A null child declares nothing but keeps its index, and is still copied to the result,
        // which has as many entries as `children`.
        if (children[index] == nullptr) continue;
        for (const std::string& dependency : subtree_dependencies(*children[index])) {
            const std::size_t sibling = sibling_named(parent_name, children, dependency);
            // Dependencies outside the parent, or within the child's own subtree, put no order on
            // the siblings.
            if (sibling == children.size() || sibling == index) continue;
            needs[index].push_back(sibling);
            any = true;
        }
    }
    if (!any) return children;

    // Depth first from each child in name order, a child placed once all it needs is.
    std::vector<ModuleNode*> ordered;
    ordered.reserve(children.size());
    std::vector<Visit> state(children.size(), Visit::unseen);
    struct Frame {
        std::size_t index;
        std::size_t next_need;
    };
    std::vector<Frame> stack;
    for (std::size_t start = 0; start < children.size(); ++start) {
        if (state[start] != Visit::unseen) continue;
        state[start] = Visit::under_way;
        stack.push_back(Frame{.index = start, .next_need = 0});
        while (!stack.empty()) {
            // The push below may move the frames and leave this reference dangling, so next_need
            // is advanced before it and the loop restarts right after.
            Frame& frame = stack.back();
            if (frame.next_need < needs[frame.index].size()) {
                const std::size_t needed = needs[frame.index][frame.next_need++];
                // If 0 and 1 need each other, 1 finds 0 under way, skips it and is placed first:
                // 1, 0.
                if (state[needed] != Visit::unseen) continue;  // placed, or a cycle back to it
                state[needed] = Visit::under_way;
                stack.push_back(Frame{.index = needed, .next_need = 0});
                continue;
            }
            // With a, b, c where a needs c, the result is c, a, b; the outer loop later skips c
            // because it is placed.
            state[frame.index] = Visit::placed;
            ordered.push_back(children[frame.index]);
            stack.pop_back();
        }
    }
    return ordered;
}

}  // namespace quillforge::modgraft::module::detail
