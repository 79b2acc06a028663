// A preload library that counts large heap requests, so the benchmark can show that a reader
// call allocates no read buffer of its own. It passes every malloc-family call on to the next
// definition (libc's) and counts the requests of at least kLargeRequest bytes; Python reads the
// count through dwbench_large_allocs() with ctypes.
//
// LD_PRELOAD="libdirwake_simdev.so libdirwake_bench_alloc_counter.so" python ...
#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <cstring>

#define DWBENCH_EXPORT __attribute__((visibility("default")))

namespace {

// A read buffer holds one whole block, and a block can be this large.
constexpr size_t kLargeRequest = 409600;

std::atomic<unsigned long> g_large_requests{0};

using MallocFn = void* (*)(size_t);
using CallocFn = void* (*)(size_t, size_t);
using ReallocFn = void* (*)(void*, size_t);
using FreeFn = void (*)(void*);
using MemalignFn = void* (*)(size_t, size_t);
using PosixMemalignFn = int (*)(void**, size_t, size_t);

MallocFn real_malloc = nullptr;
CallocFn real_calloc = nullptr;
ReallocFn real_realloc = nullptr;
FreeFn real_free = nullptr;
MemalignFn real_aligned_alloc = nullptr;
MemalignFn real_memalign = nullptr;
PosixMemalignFn real_posix_memalign = nullptr;

// dlsym can allocate before the real functions are known; those few early requests come from
// this arena and are never given back.
alignas(16) char g_arena[16384];
std::atomic<size_t> g_arena_used{0};
std::atomic<bool> g_resolving{false};

void* arena_alloc(size_t size) {
    const size_t rounded = (size + 15) & ~static_cast<size_t>(15);
    const size_t at = g_arena_used.fetch_add(rounded);
    if (rounded > sizeof g_arena || at > sizeof g_arena - rounded) return nullptr;
    return g_arena + at;
}

bool in_arena(const void* p) {
    const char* c = static_cast<const char*>(p);
    return c >= g_arena && c < g_arena + sizeof g_arena;
}

template <typename Fn>
void bind_next(Fn& slot, const char* name) {
    slot = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// True once the real functions are bound; false while binding them (the caller then uses the
// arena).
bool resolved() {
    if (real_free != nullptr) return true;
    if (g_resolving.exchange(true)) return false;
    bind_next(real_malloc, "malloc");
    bind_next(real_calloc, "calloc");
    bind_next(real_realloc, "realloc");
    bind_next(real_aligned_alloc, "aligned_alloc");
    bind_next(real_memalign, "memalign");
    bind_next(real_posix_memalign, "posix_memalign");
    bind_next(real_free, "free");
    g_resolving.store(false);
    return real_free != nullptr;
}

void note(size_t size) {
    if (size >= kLargeRequest) g_large_requests.fetch_add(1, std::memory_order_relaxed);
}

__attribute__((constructor)) void bind_at_load() { resolved(); }

}  // namespace

extern "C" {

DWBENCH_EXPORT unsigned long dwbench_large_allocs(void) {
    return g_large_requests.load(std::memory_order_relaxed);
}

DWBENCH_EXPORT void* malloc(size_t size) noexcept {
    if (!resolved()) return arena_alloc(size);
    note(size);
    return real_malloc(size);
}

DWBENCH_EXPORT void* calloc(size_t count, size_t size) noexcept {
    if (!resolved()) return arena_alloc(count * size);  // the arena is zero and never reused
    note(count * size);
    return real_calloc(count, size);
}

DWBENCH_EXPORT void* realloc(void* p, size_t size) noexcept {
    if (!resolved()) return nullptr;
    note(size);
    if (p != nullptr && in_arena(p)) {
        void* moved = real_malloc(size);
        const size_t left = static_cast<size_t>(g_arena + sizeof g_arena - static_cast<char*>(p));
        if (moved != nullptr) std::memcpy(moved, p, size < left ? size : left);
        return moved;
    }
    return real_realloc(p, size);
}

DWBENCH_EXPORT void* aligned_alloc(size_t alignment, size_t size) noexcept {
    if (!resolved()) return nullptr;
    note(size);
    return real_aligned_alloc(alignment, size);
}

DWBENCH_EXPORT void* memalign(size_t alignment, size_t size) noexcept {
    if (!resolved()) return nullptr;
    note(size);
    return real_memalign(alignment, size);
}

DWBENCH_EXPORT int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
    if (!resolved()) return 12;  // ENOMEM
    note(size);
    return real_posix_memalign(out, alignment, size);
}

DWBENCH_EXPORT void free(void* p) noexcept {
    if (p == nullptr || in_arena(p)) return;
    if (resolved()) real_free(p);
}

}  // extern "C"
