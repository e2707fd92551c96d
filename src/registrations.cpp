// Registrations with named settings: the record of each (name, order, docstring and
// where it was made), and the checks of declared order that a pass makes before it runs
// anything.
#include "registrations.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "decimal.h"
#include "no_destructor.h"

namespace quillforge::modgraft::module {
namespace detail {
namespace {

// Every record, in registration order, with its look-ups. Guarded by `mutex`; the records
// themselves never change once in `records`, whose elements never move.
struct RegistrationTable {
    // Held exclusively by record_registration and shared by the look-ups.
    std::shared_mutex mutex;
    // A deque, because adding or removing at its end leaves the other elements where they are: the
    // pointers below, and those handed out after the lock is released, rely on it.
    std::deque<RegistrationRecord> records;
    // A name may have several records; resolve_after decides between them. Records without a name
    // are not entered.
    std::unordered_multimap<std::string, const RegistrationRecord*> by_name;
    std::unordered_multimap<const ModuleNode*, const RegistrationRecord*> by_node;
    // Records with a refusal text, which have no node and so are missing from `by_node`.
    std::vector<const RegistrationRecord*> refused;
};

RegistrationTable& table() {
    // Never destroyed, as the tree whose nodes it names.
    static NoDestructor<RegistrationTable> registrations;
    return registrations.get();
}

// Goes from false to true once and is never reset.
std::atomic<bool> passes_read_records{false};

// Climbs until the parent is the root: for 'a.b.c' the result is the node of 'a'. The root itself
// and null come back unchanged.
const ModuleNode* top_level_package(const ModuleNode* node) {
    while (node != nullptr && node->parent() != nullptr && node->parent()->parent() != nullptr) node = node->parent();
    return node;
}

// True for `top` itself as well; false for a null node, as a refused record has.
bool within(const ModuleNode* node, const ModuleNode& top) {
    for (; node != nullptr; node = node->parent())
        if (node == &top) return true;
    return false;
}

// The path that `registration` names: relative ones resolved against its package root;
// empty when a relative path has none.
std::string resolved_path(const Registration& registration) {
    const std::string& path = registration.path();
    if (!path.starts_with('.')) return path;
    if (registration.package_root().empty()) return {};
    // The path's leading dot serves as the separator: '.core' with package root 'pkg' gives
    // 'pkg.core'.
    return registration.package_root() + path;
}

std::string location(const RegistrationInfo& info) {
    std::string where = info.file + ":" + decimal(info.line);
    if (!info.function.empty()) where += " in " + info.function;
    return where;
}

}  // namespace

// The acquire pairs with the release store in record_registration: whoever reads true comes after
// the insertion that caused it.
bool registrations_need_passes() noexcept { return passes_read_records.load(std::memory_order_acquire); }

void record_registration(RegistrationRecord record) {
    RegistrationTable& registrations = table();
    // Worked out before `record` is moved from. A name alone needs no pass to look, but its record
    // is still kept, since a later registration may declare that it runs after that name.
    const bool needs_passes = !record.info.after.empty() || !record.info.doc.empty() || !record.refusal.empty();
    {
        const std::unique_lock lock(registrations.mutex);
        const RegistrationRecord& kept = registrations.records.emplace_back(std::move(record));
        // The look-ups are made to hold the record before it is visible in any, so that
        // running out of memory leaves the table consistent.
        try {
            if (!kept.info.name.empty()) registrations.by_name.emplace(kept.info.name, &kept);
            if (kept.node != nullptr) registrations.by_node.emplace(kept.node, &kept);
            if (!kept.refusal.empty()) registrations.refused.push_back(&kept);
        } catch (...) {
            // Erased by record address and not by key, as other records may share the name or the
            // node. This also works when the failing step had entered nothing yet. `refused` needs
            // no undoing: its push_back comes last and changes nothing when it throws.
            std::erase_if(registrations.by_name, [&kept](const auto& entry) { return entry.second == &kept; });
            std::erase_if(registrations.by_node, [&kept](const auto& entry) { return entry.second == &kept; });
            registrations.records.pop_back();
            throw;
        }
    }
    if (needs_passes) passes_read_records.store(true, std::memory_order_release);
}

std::size_t position_of(const RegistrationRecord& record, const std::vector<InitEntry>& entries) noexcept {
    std::size_t seen = 0;
    for (std::size_t position = 0; position < entries.size(); ++position) {
        // With entries f, g, f, a record of f with occurrence 1 skips position 0, passes over g
        // and gives position 2.
        if (entries[position].function != record.function) continue;
        if (seen == record.occurrence) return position;
        ++seen;
    }
    return entries.size();
}

const RegistrationRecord* record_of(const ModuleNode& node, const std::vector<InitEntry>& entries,
                                    std::size_t position) {
    if (position >= entries.size()) return nullptr;
    const InitFunction function = entries[position].function;
    std::size_t occurrence = 0;
    // The reverse of position_of: for position 2 of f, g, f one earlier entry has the same
    // callback, so the record sought has occurrence 1.
    for (std::size_t earlier = 0; earlier < position; ++earlier) occurrence += entries[earlier].function == function;
    RegistrationTable& registrations = table();
    const std::shared_lock lock(registrations.mutex);
    const auto [first, last] = registrations.by_node.equal_range(&node);
    for (auto found = first; found != last; ++found)
        if (found->second->function == function && found->second->occurrence == occurrence) return found->second;
    // A callback appended without register_callback, as through create(), has no record.
    return nullptr;
}

std::string describe(const RegistrationRecord& record) {
    const RegistrationInfo& info = record.info;
    // Reads, for example, "registration 'types' (core.cpp:12) of module 'pkg.core'".
    const std::string named = info.name.empty() ? "the callback at " + location(info)
                                                : "registration '" + info.name + "' (" + location(info) + ")";
    return named + " of module '" + info.path + "'";
}

// A name with one record is accepted from whichever package it is in; the package counts only as a
// tie-break. If 'types' exists in packages a and b, a declaration in a gets a's record, while one
// in c is left with no candidate and throws.
const RegistrationRecord& resolve_after(const RegistrationRecord& declaring, std::string_view name) {
    RegistrationTable& registrations = table();
    std::vector<const RegistrationRecord*> candidates;
    {
        const std::shared_lock lock(registrations.mutex);
        const auto [first, last] = registrations.by_name.equal_range(std::string(name));
        for (auto found = first; found != last; ++found) candidates.push_back(found->second);
    }
    if (candidates.size() > 1) {
        // Two packages may each have a registration of the name: the declaring one's own
        // package decides.
        const ModuleNode* const package = top_level_package(declaring.node);
        std::erase_if(candidates, [package](const RegistrationRecord* candidate) {
            return top_level_package(candidate->node) != package;
        });
    }
    if (candidates.empty())
        throw std::runtime_error(describe(declaring) + " must run after '" + std::string(name) +
                                 "', which no registration is named");
    if (candidates.size() > 1)
        throw std::runtime_error(describe(declaring) + " must run after '" + std::string(name) +
                                 "', a name that more than one registration has: " + describe(*candidates[0]) +
                                 " and " + describe(*candidates[1]));
    return *candidates.front();
}

void check_declarations(const ModuleNode& top) {
    RegistrationTable& registrations = table();
    std::vector<const RegistrationRecord*> declaring;
    {
        // Released before the search, because resolve_after locks the same mutex and a thread must
        // not lock a shared_mutex it already holds.
        const std::shared_lock lock(registrations.mutex);
        // A refused record has no node to compare with `top`, so it fails the check of whichever
        // subtree is asked for.
        for (const RegistrationRecord* const refused : registrations.refused)
            throw std::runtime_error(describe(*refused) + ": " + refused->refusal);
        for (const RegistrationRecord& record : registrations.records)
            if (!record.info.after.empty() && within(record.node, top)) declaring.push_back(&record);
    }
    // Depth first along after() from each declaring registration, without recursion: a
    // registration met again while still on the search path closes a cycle.
    std::unordered_set<const RegistrationRecord*> done;
    // The same records as in `path`, for a quick membership test.
    std::unordered_set<const RegistrationRecord*> on_path;
    struct Step {
        const RegistrationRecord* record;
        // Index of the next name in the record's after list, so that the search resumes there once
        // the records above it are finished.
        std::size_t next_after;
    };
    for (const RegistrationRecord* const start : declaring) {
        if (done.contains(start)) continue;
        std::vector<Step> path{{.record = start, .next_after = 0}};
        on_path.insert(start);
        while (!path.empty()) {
            Step& step = path.back();
            if (step.next_after == step.record->info.after.size()) {
                on_path.erase(step.record);
                done.insert(step.record);
                path.pop_back();
                continue;
            }
            // The index is advanced before the push_back below, which may move the steps and leave
            // `step` dangling.
            const RegistrationRecord& needed = resolve_after(*step.record, step.record->info.after[step.next_after++]);
            if (done.contains(&needed)) continue;
            if (on_path.contains(&needed)) {
                std::string cycle;
                bool in_cycle = false;
                for (const Step& on_the_way : path) {
                    // Leaves out the steps that only lead to the cycle: if a runs after b, b after
                    // c and c after b, the path is a, b, c and the message reads b, c, b.
                    in_cycle = in_cycle || on_the_way.record == &needed;
                    if (in_cycle) cycle += describe(*on_the_way.record) + " runs after ";
                }
                throw std::runtime_error("registrations must run after one another in a cycle: " + cycle +
                                         describe(needed));
            }
            on_path.insert(&needed);
            path.push_back(Step{.record = &needed, .next_after = 0});
        }
    }
}

}  // namespace detail

// Resolves the path, creates or finds the node, records the declarations and appends the callback
// last. A refused registration returns null without throwing; its refusal surfaces in
// check_declarations.
ModuleNode* ModuleNode::register_callback(const Registration& registration, InitFunction function) {
    detail::RegistrationRecord record;
    record.function = function;
    const SourceLocation& where = registration.where();
    record.info = RegistrationInfo{.path = detail::resolved_path(registration),
                                   .name = registration.name(),
                                   .after = registration.after_names(),
                                   .doc = registration.doc_text(),
                                   .file = where.file != nullptr ? where.file : "",
                                   .line = where.line,
                                   .function = where.function != nullptr ? where.function : ""};
    // An empty path that was given as empty means the root and is accepted; only a relative path
    // that could not be resolved is refused.
    if (record.info.path.empty() && registration.path().starts_with('.')) {
        record.info.path = registration.path();
        record.refusal = "the relative path '" + registration.path() +
                         "' needs the package it is relative to, and its target defines no MODGRAFT_PACKAGE";
        detail::record_registration(std::move(record));
        return nullptr;
    }
    const FlagState package = registration.package_state();
    const FlagState shared_object = registration.shared_object_state();
    // The callback is withheld here, since extend() would attach it before its record exists.
    ModuleNode* const target = extend(record.info.path, nullptr);
    // An Unset state leaves the node's present one alone, so a registration that says nothing does
    // not override an earlier one.
    if (package != FlagState::Unset) target->set_package_state(package);
    if (shared_object != FlagState::Unset) target->set_shared_object_state(shared_object);
    if (function == nullptr) return target;
    // Recorded before the callback is appended, so that no pass can take the callback
    // without its declarations. The entry to come follows the node's entries of the same
    // callback, unless another thread appends the same callback meanwhile: then either
    // record may describe either entry, which run the same code.
    for (const InitEntry& entry : target->init_entries()) record.occurrence += entry.function == function;
    record.node = target;
    // Replaces the path as it was written, which may contain doubled or trailing dots that make no
    // segment.
    record.info.path = target->full_name();
    detail::record_registration(std::move(record));
    target->append_init(function);
    return target;
}

std::optional<RegistrationInfo> ModuleNode::registration_info(std::size_t position) const {
    const detail::RegistrationRecord* const record = detail::record_of(*this, init_entries(), position);
    if (record == nullptr) return std::nullopt;
    // Returns a copy, so the caller holds nothing that points into the table.
    return record->info;
}

}  // namespace quillforge::modgraft::module
