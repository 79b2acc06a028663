// Control requests and device operations: everything that crosses the boundary to
// "/dev/dirwake", and the walk over the event records read back from it. Plain C++ with no
// Python in it, so it can be unit-tested and fuzzed alone.
//
// Every device operation returns an int: 0 or more is the system call's result, kRefused means
// the arguments were refused before any system call, any other negative value is the negated
// errno (protocol.h names them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "protocol.h"
#include "wkevent.h"

namespace dirwake {

// The fixed path the watcher opens; the module's bytes constant is built from the same text.
constexpr char kDevicePath[] = "/dev/dirwake";

// The control request record, a wire format in native byte order. Path-bearing requests carry
// cbFolder path bytes, a terminating zero and zero fill up to cbRequest right after this fixed
// part, at offset 16.
struct dirwake_request_t {
    uint32_t ulSign;
    uint32_t cbRequest;
    uint32_t mEvents;
    uint16_t idRequest;
    uint16_t cbFolder;
};
static_assert(sizeof(dirwake_request_t) == 16, "fixed part of a request is 16 bytes");
static_assert(offsetof(dirwake_request_t, ulSign) == 0, "ulSign at 0");
static_assert(offsetof(dirwake_request_t, cbRequest) == 4, "cbRequest at 4");
static_assert(offsetof(dirwake_request_t, mEvents) == 8, "mEvents at 8");
static_assert(offsetof(dirwake_request_t, idRequest) == 12, "idRequest at 12");
static_assert(offsetof(dirwake_request_t, cbFolder) == 14, "cbFolder at 14");

constexpr size_t kRequestHeaderSize = sizeof(dirwake_request_t);

// Longest path a request can carry: cbFolder is 16 bits.
constexpr size_t kMaxRequestPath = 0xFFFF;

// Total size of a path-bearing request: the smallest multiple of 4 that holds the fixed part,
// the path and its terminating zero.
constexpr uint32_t request_size(size_t cbFolder) {
    return static_cast<uint32_t>((cbFolder + 20) & ~static_cast<size_t>(3));
}

// ---- Device operations ----

// open(kDevicePath, O_RDWR): the descriptor, or -errno.
int dirwake_open();
// close(fd) without looking at fd: 0 or -errno.
int dirwake_close(int fd);

// Fills a path-bearing request in buf, which must hold request_size(cbFolder) bytes: the fixed
// part, cbFolder bytes of dir_path, then zeros up to cbRequest. Returns buf as the request.
dirwake_request_t* dirwake_prepare_request(void* buf, uint16_t idRequest, uint32_t mEvents,
                                           const char* dir_path, uint16_t cbFolder);

// Path-bearing requests. dir_path is zero-terminated; refused (kRefused) when fd < 0, dir_path
// is null, mEvents holds a bit outside kAllEventKinds, or the path is longer than
// kMaxRequestPath. -ENOMEM when the request buffer cannot be allocated. Otherwise one write of the
// whole request: the byte count written, or -errno.
int dirwake_add_watch(int fd, uint32_t mEvents, const char* dir_path);
int dirwake_remove_watch(int fd, const char* dir_path);
int dirwake_check_watch(int fd, const char* dir_path);
int dirwake_add_path_filter(int fd, const char* path);
int dirwake_remove_path_filter(int fd, const char* path);

// Fixed 16-byte requests, one write each. read_mode and reset_queue refuse fd < 0;
// destroy_path_filter leaves fd to the write (-EBADF on a negative descriptor).
int dirwake_read_mode(int fd, int32_t read_mode);
int dirwake_reset_queue(int fd);
int dirwake_destroy_path_filter(int fd);

// One read of at most buf_len bytes into buf, the start of a block of event records: the byte
// count, or -errno (kQueueOverflow among them). Refused when fd < 0 or buf_len < 0.
int dirwake_read_event(int fd, void* buf, int32_t buf_len);

// ---- Paths ----

// 1 when stat(path) succeeds (following symlinks) and names a directory, else 0.
int is_dir(const char* path);

// A run of bytes inside a block; not zero-terminated.
struct ByteSpan {
    const char* data;
    size_t size;
};

// Scratch size for is_dir_span that fits any path a record can carry (lengths are 16 bits)
// with its terminating zero.
// Overflow reports in a row, with no successful read between them, and reads in a row that
// deliver nothing from a descriptor still readable, before a reader gives up.
constexpr int kOverflowLimit = 64;
constexpr int kEmptyReadLimit = 64;

constexpr size_t kPathScratchSize = 0x10000 + 1;

// is_dir on the bytes of path up to its first zero byte, copied into the caller's scratch
// buffer (so nothing is allocated). 0 when the path does not fit in scratch_size - 1 bytes.
int is_dir_span(ByteSpan path, char* scratch, size_t scratch_size);

// ---- Walking a block of event records ----

constexpr size_t kEventHeaderSize = sizeof(T_WKE_HEADER);

// One record as walk_block hands it over. The spans point into the block.
struct EventView {
    const char* record;  // the record's first byte
    uint16_t nbSize;
    uint32_t idProc;
    uint32_t idCode;
    uint8_t mFlag;       // low 8 bits of the word at offset 48; 0 when the record ends before 52
    uint32_t flag_word;  // the whole word at offset 48 (an open's flags); 0 as for mFlag
    bool two_paths;
    ByteSpan path;       // the current path
    ByteSpan prev_path;  // a two-path record's previous path; empty (not null) otherwise
};

// ---- The reader rules, one record at a time ----

// An open or close of a file opened read-only, the events the readers drop: `code` names an
// open or close and the access mode of `mFlag` is read-only. `code` is the record's idCode or
// the mask made from it.
constexpr bool is_open_close_on_rdonly(uint32_t code, uint8_t mFlag) {
    return (code & kOpenCloseCodes) != 0 && (mFlag & kAccessModeBits) == 0;
}

// Whether the record is a directory event: its current path is a directory now (is_dir_span,
// one stat, made for every record asked about) or its kind names a directory (which may be
// gone by now). `scratch` is as for is_dir_span.
bool is_directory_event(const EventView& view, char* scratch, size_t scratch_size);
// The same rule with the stat already made: `path_is_dir` is is_dir_span's answer for the path.
constexpr bool is_directory_event(const EventView& view, bool path_is_dir) {
    return path_is_dir || (view.idCode & kDirectoryCodes) != 0;
}

// Where os.path splits a bytes path: basename is what follows the last slash; dirname what
// precedes it without its trailing slashes, unless it is slashes alone, which stay.
struct PathParts {
    ByteSpan dirname;
    ByteSpan basename;
};
PathParts split_path(ByteSpan path);

// The exclusion patterns' test: a plain, case-sensitive suffix test on the whole path's bytes.
// An empty suffix matches every path.
inline bool ends_with(ByteSpan path, ByteSpan suffix) {
    return suffix.size <= path.size &&
           (suffix.size == 0 ||
            std::memcmp(path.data + path.size - suffix.size, suffix.data, suffix.size) == 0);
}

namespace detail {

template <typename T>
inline T load(const char* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// The bytes before the first zero byte, or all of them when there is none.
inline ByteSpan cut_at_zero(const char* data, size_t size) {
    const void* zero = std::memchr(data, 0, size);
    return {data, zero ? static_cast<size_t>(static_cast<const char*>(zero) - data) : size};
}

// Decodes the record at rec, whose nbSize (>= kEventHeaderSize) lies inside the block. False
// when its paths run past nbSize: such a record is dropped.
inline bool decode_record(const char* rec, uint16_t nbSize, EventView& view) {
    view.record = rec;
    view.nbSize = nbSize;
    view.idProc = load<uint32_t>(rec + offsetof(T_WKE_HEADER, idProc));
    view.idCode = load<uint32_t>(rec + offsetof(T_WKE_HEADER, idCode));
    constexpr size_t kFirstArg = offsetof(T_WKE_HEADER, ryulArg);
    view.flag_word = nbSize >= kFirstArg + sizeof(uint32_t) ? load<uint32_t>(rec + kFirstArg) : 0;
    view.mFlag = static_cast<uint8_t>(view.flag_word);
    view.two_paths = (view.idCode & kTwoPathCodes) != 0;
    const size_t nbTake = load<uint16_t>(rec + offsetof(T_WKE_HEADER, nbTake));
    if (view.two_paths) {
        constexpr size_t kSlots = offsetof(T_WKE_FILES, szpFiles);
        // nbTake2 lies inside every record long enough to hold the slots.
        if (nbSize < kSlots) return false;
        const size_t nbTake2 = load<uint16_t>(rec + offsetof(T_WKE_FILES, nbTake2));
        if (kSlots + nbTake + nbTake2 > nbSize) return false;
        view.prev_path = cut_at_zero(rec + kSlots, nbTake);
        view.path = cut_at_zero(rec + kSlots + nbTake, nbTake2);
        return true;
    }
    const size_t nbOffset = load<uint8_t>(rec + offsetof(T_WKE_HEADER, nbOffset));
    const size_t nbPath = load<uint16_t>(rec + offsetof(T_WKE_HEADER, nbPath));
    if (nbOffset + nbPath > nbSize) return false;
    view.path = {rec + nbOffset, nbPath};
    view.prev_path = {view.path.data, 0};
    return true;
}

}  // namespace detail

// Hands each well-formed record of a block of `ret` bytes to on_record, a callable taking
// `const EventView&` and returning false to stop the walk. A record that is shorter than a
// header or runs past the block ends the walk (what follows cannot be framed); a record whose
// paths run past its own nbSize is skipped. Returns false when on_record stopped the walk.
template <typename OnRecord>
inline bool walk_block(const void* block, size_t ret, OnRecord&& on_record) {
    const char* bytes = static_cast<const char*>(block);
    size_t idx = 0;
    while (idx < ret) {
        const size_t left = ret - idx;
        if (left < kEventHeaderSize) break;
        const char* rec = bytes + idx;
        const uint16_t nbSize = detail::load<uint16_t>(rec + offsetof(T_WKE_HEADER, nbSize));
        if (nbSize < kEventHeaderSize || nbSize > left) break;
        EventView view;
        if (detail::decode_record(rec, nbSize, view) && !on_record(std::as_const(view))) {
            return false;
        }
        idx += nbSize;
    }
    return true;
}

}  // namespace dirwake
