// Private: a node's children, each node built in place in storage that never moves, found
// by a hash of its name and listed in byte-wise name order.
#pragma once

#include <quillforge/modgraft/module.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "attachment_name.h"
#include "byte_words.h"

namespace quillforge::modgraft::module::detail {

// Byte-wise name order, std::string's (bytes compared as unsigned values). Defined in
// src/module_node.cpp.
bool name_before(std::string_view left, std::string_view right) noexcept;

// The hash by which a set finds a child: a machine word of the name at a time, mixed so
// that the low bits, which pick the bucket, depend on every byte.
inline std::uint32_t name_hash(std::string_view name) noexcept {
    constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;
    std::uint64_t hash = (name.size() + 1) * kMultiplier;
    std::size_t offset = 0;
    for (; offset + sizeof(std::uint64_t) <= name.size(); offset += sizeof(std::uint64_t))
        hash = (hash ^ word_at(name, offset)) * kMultiplier;
    std::uint64_t rest = 0;
    for (std::size_t shift = 0; offset < name.size(); ++offset, shift += 8)
        rest |= std::uint64_t{static_cast<unsigned char>(name[offset])} << shift;
    hash = (hash ^ rest) * kMultiplier;
    hash ^= hash >> 29;
    hash *= 0xBF58476D1CE4E5B9ULL;
    return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

// The children of one node. Each node is built in place and never moves, so the pointers
// handed out stay valid for the set's life. The first child lives in the set itself: a
// chain of single children (a deep path) costs one allocation per level and little
// memory. Further children live in chunks that double in size (3, 6, 12, ...), the first
// beside the lookup's state that a second child brings, so that a child costs an
// allocation only when a chunk fills, and little memory is left unused: registration's
// time goes largely to the first touch of fresh memory. Up to sixteen children are found by comparing their
// names' hashes; beyond that a table of buckets, at most half full, finds a child by its
// name's hash in constant time whatever the number of children. The name order is kept as
// children arrive in it, as registrations below one package mostly do; a child that sorts
// before the last one waits among the newcomers, whom the next listing merges in.
//
// Locking is the owning node's: lookups and listing under its lock shared, insertion and
// the merging of newcomers under it exclusive.
class ChildSet {
public:
    ChildSet() = default;
    ChildSet(const ChildSet&) = delete;
    ChildSet& operator=(const ChildSet&) = delete;
    ~ChildSet() {
        for (std::size_t arrival = count_; arrival > 0; --arrival) std::destroy_at(&at(arrival - 1));
    }

    std::size_t size() const noexcept { return count_; }

    // The child in position `arrival` of insertion order.
    ModuleNode& at(std::size_t arrival) const noexcept { return node_in(slot(arrival)); }

    // The child of this name and hash, or null.
    ModuleNode* find(std::string_view name, std::uint32_t hash) const noexcept {
        if (more_ == nullptr) return count_ == 1 && at(0).name() == name ? &at(0) : nullptr;
        if (more_->buckets == nullptr) {
            for (std::size_t arrival = 0; arrival < count_; ++arrival)
                if (more_->few_hashes[arrival] == hash && at(arrival).name() == name) return &at(arrival);
            return nullptr;
        }
        const std::size_t mask = more_->bucket_count - 1;
        for (std::size_t bucket = hash & mask;; bucket = (bucket + 1) & mask) {
            const Bucket& entry = more_->buckets[bucket];
            if (entry.arrival_plus_one == 0) return nullptr;
            if (entry.hash != hash) continue;
            ModuleNode& child = at(entry.arrival_plus_one - 1);
            if (child.name() == name) return &child;
        }
    }

    // Room for one more child: its slot, the lookup's room for it and its place in the kept
    // order. Throws std::bad_alloc with the children and what they hold as they were: each
    // new part is made aside and put in only once all are made.
    void reserve_one() {
        if (count_ == 0) return;
        // Room made already, as for most children: nothing to check further.
        if (more_ != nullptr && count_ < more_->ready_below &&
            (more_->ordered.empty() || more_->ordered.size() < more_->ordered.capacity()))
            return;
        if (count_ + 1 >= kMaxChildren) throw std::bad_alloc();
        std::unique_ptr<MoreChildren> made_more = more_ == nullptr ? std::make_unique<MoreChildren>() : nullptr;
        MoreChildren& more = made_more != nullptr ? *made_more : *more_;
        const std::size_t chunk = chunk_of(count_);
        std::unique_ptr<Slot[]> made_chunk;  // NOLINT(modernize-avoid-c-arrays): owned slot array
        if (chunk > 0 && more.chunks[chunk] == nullptr)
            made_chunk = std::make_unique_for_overwrite<Slot[]>(chunk_size(chunk));  // NOLINT(modernize-avoid-c-arrays)
        const bool grow = count_ + 1 > kFewChildren && 2 * (count_ + 1) > more.bucket_count;
        const std::size_t grown_count = more.buckets == nullptr ? 4 * kFewChildren : 2 * more.bucket_count;
        std::unique_ptr<Bucket[]> grown = grow ? std::make_unique<Bucket[]>(grown_count) : nullptr;  // NOLINT
        // Replaces the kept order's buffer by a larger one, or leaves it.
        if (!more.ordered.empty() && more.ordered.size() == more.ordered.capacity())
            more.ordered.reserve(2 * more.ordered.size());
        // Nothing below allocates or throws.
        if (made_more != nullptr) {
            made_more->few_hashes[0] = name_hash(at(0).name());
            made_more->kept = 1;
            more_ = std::move(made_more);
        }
        if (made_chunk != nullptr) more_->chunks[chunk] = std::move(made_chunk);
        if (grown != nullptr) rehash_into(std::move(grown), grown_count);
        const std::size_t chunk_end = chunk_begin(chunk) + chunk_size(chunk);
        const std::size_t grows_at = more_->buckets == nullptr ? kFewChildren : more_->bucket_count / 2;
        more_->ready_below = chunk_end < grows_at ? chunk_end : grows_at;
    }

    // Builds the child in the room that reserve_one() made: nothing here allocates or
    // throws, so a child is either fully entered or not at all.
    ModuleNode& emplace(std::string&& name, std::uint32_t hash, ModuleNode* parent,
                        ModuleNode::FlagState shared_object_state, ModuleNode::FlagState package_state) noexcept {
        const std::size_t arrival = count_;
        auto* const child = ::new (static_cast<void*>(slot(arrival).bytes))
            ModuleNode(std::move(name), parent, shared_object_state, package_state);
        ++count_;
        if (more_ == nullptr) return *child;
        if (more_->buckets == nullptr)
            more_->few_hashes[arrival] = hash;
        else
            place(Bucket{.hash = hash, .arrival_plus_one = static_cast<std::uint32_t>(arrival + 1)});
        // In order when nothing waits and it sorts after the last child; the room is there.
        std::vector<ModuleNode*>& ordered = more_->ordered;
        if (more_->kept == arrival) {
            const ModuleNode& last = ordered.empty() ? at(arrival - 1) : *ordered.back();
            if (name_before(last.name(), child->name())) {
                ++more_->kept;
                if (!ordered.empty()) ordered.push_back(child);
            }
        }
        return *child;
    }

    // Whether listing needs merge_newcomers() first.
    bool has_newcomers() const noexcept { return more_ != nullptr && more_->kept < count_; }

    // Sorts the newcomers by name and merges them into the kept order. Under the owner's
    // exclusive lock; new vectors are built and swapped in, so that an allocation failure
    // leaves the kept order as it was. Both sides are merged by their names' first eight
    // bytes held beside the node, which decide most comparisons without reading a node.
    void merge_newcomers() {
        if (!has_newcomers()) return;
        const std::size_t kept = more_->kept;
        std::vector<Keyed> run(count_ - kept);
        for (std::size_t arrival = kept; arrival < count_; ++arrival) run[arrival - kept] = keyed(at(arrival));
        // A natural merge sort: names registered with a counter (c0, c1, ..., c10, ...) arrive
        // in a few ascending runs, which take a few passes rather than one per doubling.
        std::vector<std::size_t> bounds{0};
        for (std::size_t position = 1; position < run.size(); ++position)
            if (before(run[position], run[position - 1])) bounds.push_back(position);
        bounds.push_back(run.size());
        std::vector<Keyed> scratch(run.size());
        while (bounds.size() > 2) {
            std::size_t merged_runs = 0;
            for (std::size_t bound = 0; bound + 1 < bounds.size(); bound += 2) {
                const std::size_t begin = bounds[bound];
                const std::size_t middle = bounds[bound + 1];
                const std::size_t end = bound + 2 < bounds.size() ? bounds[bound + 2] : middle;
                merge(run.data() + begin, middle - begin, run.data() + middle, end - middle, scratch.data() + begin);
                bounds[merged_runs++] = begin;
            }
            bounds[merged_runs++] = run.size();
            bounds.resize(merged_runs);
            std::swap(run, scratch);
        }
        // While `ordered` is empty, the kept children are in arrival order.
        std::vector<ModuleNode*>& ordered = more_->ordered;
        std::vector<Keyed> kept_order(kept);
        for (std::size_t position = 0; position < kept; ++position)
            kept_order[position] = keyed(ordered.empty() ? at(position) : *ordered[position]);
        std::vector<Keyed> merged_keys(count_);
        merge(kept_order.data(), kept, run.data(), run.size(), merged_keys.data());
        std::vector<ModuleNode*> merged;
        merged.reserve(2 * count_);
        for (const Keyed& entry : merged_keys) merged.push_back(entry.node);
        std::swap(ordered, merged);
        more_->kept = count_;
    }

    // The name that `child`, a child of some set, is attached under in its parent's module.
    static AttachmentName& attachment_name(const ModuleNode& child) noexcept {
        // NOLINTNEXTLINE: the node is built at the start of its slot
        auto* const slot = std::launder(reinterpret_cast<Slot*>(const_cast<ModuleNode*>(&child)));
        return slot->attachment_name;
    }

    // The count of watched dicts' changes (dict_watch.h) at the end of the last pass over
    // the owner that found every child in place, with the owner's dict watched and no
    // change counted during its children's loop; 0 when there is none. While the count
    // holds, the owner's dict holds each child that it held then. Written and read by
    // passes over the owner, ordered by its pass claim.
    std::atomic<std::uint64_t>& in_place_since() noexcept { return in_place_since_; }

    // The children in name order; with no newcomers. Under the owner's lock, shared.
    std::vector<ModuleNode*> ordered() const {
        if (more_ != nullptr && !more_->ordered.empty()) return more_->ordered;
        std::vector<ModuleNode*> in_arrival_order(count_);
        for (std::size_t arrival = 0; arrival < count_; ++arrival) in_arrival_order[arrival] = &at(arrival);
        return in_arrival_order;
    }

private:
    static constexpr std::size_t kMaxChildren = std::size_t{1} << 32;
    static constexpr std::size_t kFewChildren = 16;
    // Chunk k holds the 3 * 2^k children from insertion position 3 * 2^k - 2 on (the first
    // child is the set's own); chunk 0 is MoreChildren's own.
    static constexpr std::size_t kChunks = 31;
    static constexpr std::size_t kFirstChunk = 3;

    // A child is built at the start of its slot, which also keeps the name its module is
    // attached under.
    struct Slot {
        alignas(ModuleNode) unsigned char bytes[sizeof(ModuleNode)];  // NOLINT(modernize-avoid-c-arrays): raw storage
        AttachmentName attachment_name;
    };
    struct Bucket {
        std::uint32_t hash = 0;
        // Zero for an empty bucket.
        std::uint32_t arrival_plus_one = 0;
    };
    // What a second child brings: the lookup's state and the chunks and order of the rest.
    struct MoreChildren {
        // The hashes of the first children, while there is no table.
        std::array<std::uint32_t, kFewChildren> few_hashes{};
        std::unique_ptr<Bucket[]> buckets;  // NOLINT(modernize-avoid-c-arrays): owned bucket array
        std::size_t bucket_count = 0;
        // Chunk 0 is `first_chunk`; the others are allocated as they are needed.
        std::array<std::unique_ptr<Slot[]>, kChunks> chunks{};  // NOLINT(modernize-avoid-c-arrays): owned slots
        // The first `kept` children in insertion order are in name order: in `ordered`, or,
        // while that is empty, as they arrived. The children after them are the newcomers.
        std::size_t kept = 0;
        std::vector<ModuleNode*> ordered;
        // Below this many children the next one has its slot and its room in the lookup
        // (the end of the last chunk made, or the count at which the lookup grows, whichever
        // comes first), so that reserve_one() needs to make nothing for it.
        std::size_t ready_below = 0;
        std::array<Slot, kFirstChunk> first_chunk;
    };

    static ModuleNode& node_in(Slot& slot) noexcept {
        return *std::launder(reinterpret_cast<ModuleNode*>(slot.bytes));  // NOLINT: the slot's own node
    }
    // The chunk of insertion position `arrival`, from 1 on.
    static std::size_t chunk_of(std::size_t arrival) noexcept {
        return static_cast<std::size_t>(std::bit_width((arrival - 1) / kFirstChunk + 1) - 1);
    }
    static std::size_t chunk_size(std::size_t chunk) noexcept { return kFirstChunk << chunk; }
    static std::size_t chunk_begin(std::size_t chunk) noexcept { return chunk_size(chunk) - kFirstChunk + 1; }

    Slot& slot(std::size_t arrival) const noexcept {
        if (arrival == 0) return first_;
        const std::size_t chunk = chunk_of(arrival);
        const std::size_t offset = arrival - chunk_begin(chunk);
        return chunk == 0 ? more_->first_chunk[offset] : more_->chunks[chunk][offset];
    }

    void place(Bucket entry) noexcept {
        const std::size_t mask = more_->bucket_count - 1;
        std::size_t bucket = entry.hash & mask;
        while (more_->buckets[bucket].arrival_plus_one != 0) bucket = (bucket + 1) & mask;
        more_->buckets[bucket] = entry;
    }

    // Moves every child into `grown`, a table of `grown_count` empty buckets: the first
    // table, of four times the few children's room, or one twice the size of the last.
    void rehash_into(std::unique_ptr<Bucket[]> grown, std::size_t grown_count) noexcept {  // NOLINT
        MoreChildren& more = *more_;
        const std::unique_ptr<Bucket[]> old = std::move(more.buckets);  // NOLINT(modernize-avoid-c-arrays)
        const std::size_t old_count = more.bucket_count;
        more.buckets = std::move(grown);
        more.bucket_count = grown_count;
        if (old == nullptr) {
            for (std::size_t arrival = 0; arrival < count_; ++arrival)
                place(Bucket{.hash = more.few_hashes[arrival],
                             .arrival_plus_one = static_cast<std::uint32_t>(arrival + 1)});
            return;
        }
        for (std::size_t bucket = 0; bucket < old_count; ++bucket)
            if (old[bucket].arrival_plus_one != 0) place(old[bucket]);
    }

    // A node with the first eight bytes of its name, zero-padded, as a big-endian number:
    // names whose keys differ are in the keys' order; equal keys leave it to the names.
    struct Keyed {
        std::uint64_t key = 0;
        ModuleNode* node = nullptr;
    };
    static Keyed keyed(ModuleNode& node) noexcept {
        const std::string& name = node.name();
        std::uint64_t key = 0;
        const std::size_t bytes = name.size() < sizeof key ? name.size() : sizeof key;
        for (std::size_t offset = 0; offset < bytes; ++offset)
            key |= std::uint64_t{static_cast<unsigned char>(name[offset])} << (8 * (sizeof key - 1 - offset));
        return Keyed{.key = key, .node = &node};
    }
    static bool before(const Keyed& left, const Keyed& right) noexcept {
        return left.key != right.key ? left.key < right.key : name_before(left.node->name(), right.node->name());
    }

    // Merges two runs in name order into `out`; of equal names, which a set never holds
    // twice, the left one first.
    static void merge(const Keyed* left, std::size_t left_size, const Keyed* right, std::size_t right_size,
                      Keyed* out) noexcept {
        std::size_t l = 0;
        std::size_t r = 0;
        while (l < left_size && r < right_size) *out++ = before(right[r], left[l]) ? right[r++] : left[l++];
        while (l < left_size) *out++ = left[l++];
        while (r < right_size) *out++ = right[r++];
    }

    std::size_t count_ = 0;
    std::atomic<std::uint64_t> in_place_since_{0};
    mutable Slot first_;
    std::unique_ptr<MoreChildren> more_;
};

}  // namespace quillforge::modgraft::module::detail
