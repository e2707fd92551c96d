// The registry: the single root, dotted-path resolution and the registration of
// callbacks and attributes.
#include <quillforge/modgraft/module.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "library_copies.h"

namespace quillforge::modgraft::module {
namespace {

// Walks the non-empty segments of a dotted path from `start`, replacing the current node
// by step(node, segment, last) at each, `last` telling the final segment; stops early
// with null when a step yields null.
template <typename Step>
ModuleNode* walk_path(ModuleNode* start, std::string_view path, Step step) {
    ModuleNode* node = start;
    std::size_t begin = 0;
    while (begin < path.size()) {
        std::size_t end = path.find('.', begin);
        if (end == std::string_view::npos) end = path.size();
        if (end > begin) {
            const bool last = path.find_first_not_of('.', end) == std::string_view::npos;
            node = step(node, path.substr(begin, end - begin), last);
            if (node == nullptr) return nullptr;
        }
        begin = end + 1;
    }
    return node;
}

ModuleNode::FlagState state_of(bool value) { return value ? ModuleNode::FlagState::Yes : ModuleNode::FlagState::No; }

}  // namespace

ModuleNode* ModuleNode::root() {
    // A function-local static: constructed once under concurrent first calls, and
    // destroyed (with the whole tree) by the exit-time destructors.
    static ModuleNode root_node(std::string(), nullptr, FlagState::No, FlagState::No);
    return &root_node;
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
    //
    // A translation unit registers many paths below one package, one after the other: the
    // segments that a path shares with the last one this thread registered are taken from
    // that path's nodes, with no lock and no lookup. Nodes are never removed, so the node
    // found for a path once stays that path's node; the list is the thread's own.
    thread_local std::vector<std::pair<std::string, ModuleNode*>> last_path;
    std::size_t depth = 0;
    bool reusing = true;
    bool below_missing = false;
    placed = false;
    return walk_path(root(), path, [&](ModuleNode* node, std::string_view segment, bool last) {
        if (reusing && depth < last_path.size() && last_path[depth].first == segment) return last_path[depth++].second;
        reusing = false;
        // The entry is made before the node is looked up or inserted, so that running out
        // of memory for it changes nothing in the tree; it is dropped again when the
        // lookup or insertion fails. The entries below `depth` are a chain from the root.
        last_path.resize(depth);  // shrinks only: the list holds at least `depth` entries
        last_path.emplace_back(segment, nullptr);
        try {
            // The last segment is looked up by ensure_child itself, which inserts it when
            // it is missing, as a registration's last segment usually is.
            ModuleNode* found = below_missing || last ? nullptr : node->find_child(segment);
            if (found == nullptr) {
                below_missing = true;
                bool inner_placed = false;
                found = last ? node->ensure_child(std::string(segment), shared_object_state, package_state, function,
                                                  placed)
                             : node->ensure_child(std::string(segment), FlagState::Unset, FlagState::Unset, nullptr,
                                                  inner_placed);
            }
            last_path.back().second = found;
        } catch (...) {
            last_path.pop_back();
            throw;
        }
        ++depth;
        return last_path.back().second;
    });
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
