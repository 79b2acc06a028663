// The directory answers of a block's records, found in one pass over the block made without the
// interpreter lock, right after the read that brought it. Plain C++ with no Python: what a
// reader decides under the lock reaches this pass as a StatPolicy, a plain value, and the
// answers come back by record number, so that the reader walks the block again (the walk is
// deterministic) instead of keeping a view of every record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "device.h"

namespace dirwake {

// How a record's path stands: stat'ed with its block (a directory or not), or to be stat'ed
// when its event is made.
enum class PathStat : unsigned char { kAsk, kDirectory, kNotDirectory };

// Which records a reader stats with the block.
struct StatPolicy {
    // Opens and closes of files opened read-only are dropped before their stat: not stat'ed.
    bool skips_read_only_open_close;
};

// What a reader decides, under the interpreter lock, that its next block needs done without
// it. Plain values only (no Python object, no reader), so that the region without the lock has
// nothing to reach one through.
struct BlockPlan {
    bool stat_with_block;  // false: each record is stat'ed as its event is made
    StatPolicy policy;
};
static_assert(std::is_trivially_copyable<BlockPlan>::value &&
                  std::is_standard_layout<BlockPlan>::value,
              "a plan is plain data");

constexpr bool stats_record(StatPolicy policy, const EventView& view) {
    return !(policy.skips_read_only_open_close && is_open_close_on_rdonly(view.idCode, view.mFlag));
}

// Each record is a header at least.
constexpr size_t kMaxBlockRecords = kReadSize / kEventHeaderSize;

// The answers for one block. A path that several records of the block name is stat'ed once:
// the stats are made back to back, so a second one would give the same answer.
class BlockStats {
public:
    // Walks the block's `size` bytes and stats the paths of its records numbered `first` to
    // `first + count - 1` (as walk_block counts them; by default all) as `policy` says;
    // `scratch` is as for is_dir_span. Touches no Python object.
    void stat_block(const char* block, size_t size, StatPolicy policy, char* scratch,
                    size_t first = 0, size_t count = kMaxBlockRecords) noexcept {
        std::memset(slots_, 0, sizeof slots_);
        const size_t end = count < kMaxBlockRecords - first ? first + count : kMaxBlockRecords;
        size_t number = 0;
        walk_block(block, size, [&](const EventView& view) noexcept {
            if (number == end) {
                return false;
            }
            if (number >= first) {
                answers_[number] = stats_record(policy, view)
                                       ? answer_for(block, view.path, scratch)
                                       : PathStat::kAsk;
            }
            ++number;
            return true;
        });
        count_ = number;
    }

    // The answer for the block's record number `index` (as walk_block counts them); kAsk for
    // one not stat'ed with the block.
    PathStat answer(size_t index) const noexcept {
        return index < count_ ? answers_[index] : PathStat::kAsk;
    }

private:
    // Open addressing over the paths stat'ed so far; a block fills at most 52 % of it.
    static constexpr size_t kSlots = 16384;
    static_assert(kSlots > kMaxBlockRecords + kMaxBlockRecords / 2, "the table stays sparse");

    // A path of the block (bytes up to its first zero; paths are 16-bit lengths) with its
    // answer; size 0: a free slot.
    struct Slot {
        uint32_t offset;
        uint16_t size;
        bool directory;
    };
    static_assert(sizeof(Slot) == 8, "a slot is 8 bytes");

    // Eight bytes a step, each mixed in by a multiply and folded down so that the low bits,
    // which pick the slot, see all of them: a byte-at-a-time hash spent as long on a block's
    // paths as their lookups did.
    static uint64_t hash_of(ByteSpan path) noexcept {
        constexpr uint64_t kMultiplier = 0x9e3779b97f4a7c15ull;
        uint64_t h = path.size * kMultiplier;
        size_t at = 0;
        for (; at + 8 <= path.size; at += 8) {
            uint64_t word;
            std::memcpy(&word, path.data + at, 8);
            h = (h ^ word) * kMultiplier;
            h ^= h >> 32;
        }
        if (at < path.size) {
            uint64_t word = 0;
            std::memcpy(&word, path.data + at, path.size - at);
            h = (h ^ word) * kMultiplier;
        }
        h ^= h >> 29;
        h *= kMultiplier;
        return h ^ (h >> 32);
    }

    PathStat answer_for(const char* block, ByteSpan path, char* scratch) noexcept {
        const ByteSpan cut = detail::cut_at_zero(path.data, path.size);
        if (cut.size == 0) {
            return PathStat::kNotDirectory;  // an empty path names nothing
        }
        size_t at = static_cast<size_t>(hash_of(cut)) & (kSlots - 1);
        for (;; at = (at + 1) & (kSlots - 1)) {
            Slot& slot = slots_[at];
            if (slot.size == 0) {
                slot.offset = static_cast<uint32_t>(cut.data - block);
                slot.size = static_cast<uint16_t>(cut.size);
                slot.directory = is_dir_span(cut, scratch, kPathScratchSize) != 0;
                return slot.directory ? PathStat::kDirectory : PathStat::kNotDirectory;
            }
            if (slot.size == cut.size &&
                std::memcmp(block + slot.offset, cut.data, cut.size) == 0) {
                return slot.directory ? PathStat::kDirectory : PathStat::kNotDirectory;
            }
        }
    }

    Slot slots_[kSlots];
    PathStat answers_[kMaxBlockRecords];
    size_t count_ = 0;
};

}  // namespace dirwake
