// The floors of the reader benchmark, in C++ over the very blocks the readers get: one stat()
// per record (the project's walker over each block, each record's current path stat'ed), or,
// with --once, each distinct path of a block stat'ed once (the project's BlockStats, as the
// readers stat a block with its read). Only that loop is timed.
//
// Usage: dirwake_bench_floor [--once] DUMP
// DUMP holds the blocks back to back, each preceded by a BlockPrefix. Prints one line:
// "records=N dirs=D ns_per_record=X".
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "block_stats.h"
#include "device.h"

namespace {

// Each block in the dump file is preceded by its length, in native byte order.
struct BlockPrefix {
    uint32_t size;
};
static_assert(sizeof(BlockPrefix) == 4, "a block prefix is 4 bytes");
static_assert(offsetof(BlockPrefix, size) == 0, "size at 0");

struct Block {
    const char* data;
    size_t size;
};

bool read_file(const char* path, std::vector<char>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Splits the dump into its blocks; false when a prefix or a block runs past the end.
bool split_blocks(const std::vector<char>& dump, std::vector<Block>& blocks) {
    size_t at = 0;
    while (at < dump.size()) {
        if (dump.size() - at < sizeof(BlockPrefix)) return false;
        BlockPrefix prefix;
        std::memcpy(&prefix, dump.data() + at, sizeof prefix);
        at += sizeof prefix;
        if (prefix.size > dump.size() - at) return false;
        blocks.push_back({dump.data() + at, prefix.size});
        at += prefix.size;
    }
    return true;
}

double now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

struct Tally {
    size_t records = 0;
    size_t dirs = 0;
};

Tally stat_every_record(const std::vector<Block>& blocks, std::vector<char>& scratch) {
    Tally tally;
    for (const Block& block : blocks) {
        dirwake::walk_block(block.data, block.size, [&](const dirwake::EventView& view) {
            ++tally.records;
            tally.dirs += dirwake::is_dir_span(view.path, scratch.data(), scratch.size());
            return true;
        });
    }
    return tally;
}

Tally stat_each_path_once(const std::vector<Block>& blocks, std::vector<char>& scratch,
                          dirwake::BlockStats& stats) {
    Tally tally;
    for (const Block& block : blocks) {
        stats.stat_block(block.data, block.size, {false}, scratch.data());
        size_t number = 0;
        dirwake::walk_block(block.data, block.size, [&](const dirwake::EventView&) {
            ++tally.records;
            tally.dirs += stats.answer(number++) == dirwake::PathStat::kDirectory;
            return true;
        });
    }
    return tally;
}

int run(const char* dump_path, bool once) {
    std::vector<char> dump;
    std::vector<Block> blocks;
    if (!read_file(dump_path, dump) || !split_blocks(dump, blocks)) {
        std::fprintf(stderr, "dirwake_bench_floor: cannot read the blocks in %s\n", dump_path);
        return 1;
    }
    std::vector<char> scratch(dirwake::kPathScratchSize);
    auto stats = std::make_unique<dirwake::BlockStats>();
    const double start = now_ns();
    const Tally tally =
        once ? stat_each_path_once(blocks, scratch, *stats) : stat_every_record(blocks, scratch);
    const double elapsed = now_ns() - start;
    if (tally.records == 0) {
        std::fprintf(stderr, "dirwake_bench_floor: %s holds no records\n", dump_path);
        return 1;
    }
    std::printf("records=%zu dirs=%zu ns_per_record=%.2f\n", tally.records, tally.dirs,
                elapsed / static_cast<double>(tally.records));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool once = argc == 3 && std::strcmp(argv[1], "--once") == 0;
    if (argc != 2 && !once) {
        std::fprintf(stderr, "usage: %s [--once] DUMP\n", argv[0]);
        return 2;
    }
    try {
        return run(argv[argc - 1], once);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dirwake_bench_floor: %s\n", e.what());
        return 1;
    }
}
