// The floor of the reader benchmark: what the readers cannot avoid, one stat() per record,
// done in C++ over the very blocks the readers get. It walks each block with the project's own
// walker and stats each record's current path; only that loop is timed.
//
// Usage: dirwake_bench_floor DUMP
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
#include <vector>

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

int run(const char* dump_path) {
    std::vector<char> dump;
    std::vector<Block> blocks;
    if (!read_file(dump_path, dump) || !split_blocks(dump, blocks)) {
        std::fprintf(stderr, "dirwake_bench_floor: cannot read the blocks in %s\n", dump_path);
        return 1;
    }
    std::vector<char> scratch(dirwake::kPathScratchSize);
    const double start = now_ns();
    const Tally tally = stat_every_record(blocks, scratch);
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
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DUMP\n", argv[0]);
        return 2;
    }
    try {
        return run(argv[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dirwake_bench_floor: %s\n", e.what());
        return 1;
    }
}
