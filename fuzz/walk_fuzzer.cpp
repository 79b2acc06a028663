// Feeds each input to walk_block as one block read from the device, and each record it hands
// over to the reader rules. Every byte of every span handed over is read, so AddressSanitizer
// reports any view that reaches outside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "device.h"

namespace {

unsigned touch(dirwake::ByteSpan span) {
    unsigned sum = 0;
    for (size_t i = 0; i < span.size; ++i) sum += static_cast<unsigned char>(span.data[i]);
    return sum;
}

bool within(dirwake::ByteSpan part, dirwake::ByteSpan whole) {
    return part.data >= whole.data && part.size <= whole.size &&
           static_cast<size_t>(part.data - whole.data) <= whole.size - part.size;
}

char scratch[dirwake::kPathScratchSize];

// The rules a reader applies to one record; aborts when a result breaks what the rule promises.
unsigned apply_rules(const dirwake::EventView& view) {
    const dirwake::PathParts parts = dirwake::split_path(view.path);
    if (!within(parts.dirname, view.path) || !within(parts.basename, view.path)) std::abort();
    // The previous path as a suffix of the current one, which exercises every length.
    const bool suffix = dirwake::ends_with(view.path, view.prev_path);
    const bool directory = dirwake::is_directory_event(view, scratch, sizeof scratch);
    if ((view.idCode & dirwake::kDirectoryCodes) != 0 && !directory) std::abort();
    return touch(parts.dirname) + touch(parts.basename) + suffix + directory +
           dirwake::is_open_close_on_rdonly(view.idCode, view.mFlag);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    volatile unsigned sink = 0;
    size_t walked = 0;
    dirwake::walk_block(data, size, [&](const dirwake::EventView& view) {
        walked += view.nbSize;
        // A record never extends past the bytes read.
        if (view.nbSize < dirwake::kEventHeaderSize || walked > size) std::abort();
        sink = sink + touch(view.path) + touch(view.prev_path) + view.mFlag + apply_rules(view);
        return true;
    });
    return 0;
}
