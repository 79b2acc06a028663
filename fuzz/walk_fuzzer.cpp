// Feeds each input to walk_block as one block read from the device. Every byte of every span
// handed over is read, so AddressSanitizer reports any view that reaches outside the input.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    volatile unsigned sink = 0;
    size_t walked = 0;
    dirwake::walk_block(data, size, [&](const dirwake::EventView& view) {
        walked += view.nbSize;
        // A record never extends past the bytes read.
        if (view.nbSize < dirwake::kEventHeaderSize || walked > size) std::abort();
        sink = sink + touch(view.path) + touch(view.prev_path) + view.mFlag;
        return true;
    });
    return 0;
}
