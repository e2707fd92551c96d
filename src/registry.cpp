// The registry: the single root, dotted-path resolution and the registration of
// callbacks and attributes.
#include <quillforge/modgraft/module.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "byte_words.h"
#include "library_copies.h"
#include "no_destructor.h"

namespace quillforge::modgraft::module {
namespace {

// Where the last non-empty segment of a dotted path ends: found once, as looking for the
// end after each segment would make a walk quadratic in the depth.
std::size_t last_segment_end(std::string_view path) noexcept {
    std::size_t end = path.size();
    while (end > 0 && path[end - 1] == '.') --end;
    return end;
}

// The non-empty segments of a dotted path in order, from a byte offset on: leading,
// doubled and trailing dots make no segment.
class DottedSegments {
public:
    struct Segment {
        std::string_view name;
        // Where the segment ends in the path.
        std::size_t end = 0;
        // Whether it is the path's last segment.
        bool last = false;
    };

    explicit DottedSegments(std::string_view path, std::size_t begin = 0) noexcept
        : path_(path), begin_(begin), last_end_(last_segment_end(path)) {}

    // Sets `segment` to the next one; false at the end of the path.
    bool next(Segment& segment) noexcept {
        while (begin_ < path_.size()) {
            std::size_t end = path_.find('.', begin_);
            if (end == std::string_view::npos) end = path_.size();
            const std::size_t begin = std::exchange(begin_, end + 1);
            if (end > begin) {
                segment = Segment{.name = path_.substr(begin, end - begin), .end = end, .last = end == last_end_};
                return true;
            }
        }
        return false;
    }

private:
    const std::string_view path_;
    std::size_t begin_;
    const std::size_t last_end_;
};

// Walks the segments of a dotted path from `start`, replacing the current node by
// step(node, segment, last) at each, `last` telling the final segment; stops early with
// null when a step yields null.
template <typename Step>
ModuleNode* walk_path(ModuleNode* start, std::string_view path, Step step) {
    ModuleNode* node = start;
    DottedSegments segments(path);
    for (DottedSegments::Segment segment; segments.next(segment);) {
        node = step(node, segment.name, segment.last);
        if (node == nullptr) return nullptr;
    }
    return node;
}

ModuleNode::FlagState state_of(bool value) { return value ? ModuleNode::FlagState::Yes : ModuleNode::FlagState::No; }

// How many leading bytes two strings share, compared a machine word at a time: paths
// below one package share most of their bytes with the one registered before.
std::size_t common_prefix_size(std::string_view first, std::string_view second) {
    const std::size_t size = std::min(first.size(), second.size());
    std::size_t shared = detail::shared_whole_words(first, second, size);
    while (shared < size && first[shared] == second[shared]) ++shared;
    return shared;
}

// The last path that this thread registered and the nodes of its segments. A translation
// unit registers many paths below one package, one after the other: the segments that a
// path shares with the last one are taken from here, with no lock and no lookup. Nodes
// are never removed, so the node found for a path once stays that path's node.
struct LastPath {
    struct Segment {
        // Where the segment ends in `path`.
        std::size_t end = 0;
        ModuleNode* node = nullptr;
    };
    std::string path;
    // The non-empty segments of `path` in order, as far as their nodes were found.
    std::vector<Segment> segments;
};

// Finding a thread-local variable in a shared library is a call into the dynamic loader.
// Out of line, a registration makes it once; inlined, the compiler would make it again at
// each use of the reference.
[[gnu::noinline]] LastPath& last_path_of_this_thread() {
    thread_local LastPath last;
    return last;
}

}  // namespace

ModuleNode* ModuleNode::root() {
    // A function-local static: constructed once under concurrent first calls, and never
    // destroyed, so that a thread still running at exit finds every node alive.
    static detail::NoDestructor<ModuleNode> root_node(std::string(), nullptr, FlagState::No, FlagState::No);
    return &root_node.get();
}

ModuleNode* ModuleNode::from(const std::string& path) {
    return walk_path(root(), path,
                     [](ModuleNode* node, std::string_view segment, bool) { return node->find_child(segment); });
}

ModuleNode* ModuleNode::insert_path(const std::string& path, FlagState shared_object_state, FlagState package_state,
                                    InitFunction function, bool& placed) {
    // Finds existing inner segments under the shared lock and takes the exclusive one
    // only to insert a missing segment or to find the last one, so that registrations
    // below a common prefix do not contend. Below a segment that was missing the nodes are
    // new, almost always without children, and a registration's last segment is usually
    // new too, so the lookup that would miss is left to ensure_child, which looks again
    // anyway. A missing target node is inserted with its states already set, so that it
    // never becomes visible half made; intermediate nodes get both states Unset.
    LastPath& last = last_path_of_this_thread();
    // Room for this path before the tree is touched, so that running out of memory for it
    // leaves the tree as it was; a path of n bytes has at most (n + 1) / 2 segments.
    last.path.reserve(path.size());
    last.segments.reserve((path.size() + 1) / 2);

    // The segments that end within the bytes this path shares with the last one, where
    // this path has a boundary too, are the same segments, and their nodes are reused.
    const std::size_t shared = common_prefix_size(path, last.path);
    std::size_t reused = 0;
    while (reused < last.segments.size()) {
        const std::size_t end = last.segments[reused].end;
        if (end > shared || (end < path.size() && path[end] != '.')) break;
        ++reused;
    }
    ModuleNode* node = reused == 0 ? root() : last.segments[reused - 1].node;
    const std::size_t begin = reused == 0 ? 0 : last.segments[reused - 1].end + 1;
    // The list stays a valid chain of this path's segments from here on, also when a
    // lookup or an insertion below throws: each entry is added once its node is found.
    // Neither step allocates, as the room is reserved above.
    last.path.assign(path);
    last.segments.resize(reused);

    bool below_missing = false;
    placed = false;
    // Inner nodes are inserted unmarked: the insertion of the last segment marks the whole
    // path at once, where marking at each insertion, up to the root, would make a deep
    // path quadratic in its depth. A pass that completes in between, which may have seen
    // the new inner nodes, is undone by that marking. Should an insertion fail, the
    // deepest node inserted marks the path before the failure leaves.
    ModuleNode* unmarked = nullptr;
    try {
        DottedSegments segments(path, begin);
        for (DottedSegments::Segment segment; segments.next(segment);) {
            // The last segment is looked up by ensure_child itself, which inserts it when it
            // is missing, as a registration's last segment usually is.
            ModuleNode* found = below_missing || segment.last ? nullptr : node->find_child(segment.name);
            if (found == nullptr) {
                below_missing = true;
                bool inner_placed = false;
                found = segment.last
                            ? node->ensure_child(segment.name, shared_object_state, package_state, function, placed)
                            : node->ensure_child(segment.name, FlagState::Unset, FlagState::Unset, nullptr,
                                                 inner_placed, false);
                unmarked = segment.last ? nullptr : found;
            }
            node = found;
            last.segments.push_back(LastPath::Segment{.end = segment.end, .node = node});
        }
    } catch (...) {
        if (unmarked != nullptr) unmarked->mark_dirty();
        throw;
    }
    return node;
}

ModuleNode* ModuleNode::create(const std::string& path, InitFunction function, bool package, bool shared_object) {
    ModuleNode* const root_node = root();
    if (path.empty()) return root_node;
    bool placed = false;
    ModuleNode* const target = insert_path(path, state_of(shared_object), state_of(package), function, placed);
    // An existing target keeps its place in the tree and takes the new states here.
    target->set_package(package);
    target->set_shared_object(shared_object);
    if (function != nullptr && !placed) target->append_init(function);
    detail::copy_record_note_registration(path);
    return target;
}

ModuleNode* ModuleNode::extend(const std::string& path, InitFunction function) {
    ModuleNode* const root_node = root();
    if (path.empty()) return root_node;
    bool placed = false;
    ModuleNode* const target = insert_path(path, FlagState::Unset, FlagState::Unset, function, placed);
    if (function != nullptr && !placed) target->append_init(function);
    detail::copy_record_note_registration(path);
    return target;
}

}  // namespace quillforge::modgraft::module
