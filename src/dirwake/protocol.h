// The numbers of the device's protocol, each written once: event codes and their bit groups,
// request kinds and signature, the results the device operations return, and the sizes the
// readers use. Plain C++ with no Python.
#pragma once

#include <cerrno>
#include <cstdint>

namespace dirwake {

// ---- Event codes (the idCode of a record, the mask of an event) ----

// The event kinds, one row each: the name after C_WK_ / kWk, and the bit. The enum, the all-kinds
// mask, the module's constants and the simulated device's records all come from this table.
#define DIRWAKE_EVENT_KINDS(X)    \
    X(CHMOD, Chmod, 0x0001)       \
    X(CHOWN, Chown, 0x0002)       \
    X(MKDIR, Mkdir, 0x0004)       \
    X(RMDIR, Rmdir, 0x0008)       \
    X(UNLINK, Unlink, 0x0010)     \
    X(SYMLINK, Symlink, 0x0020)   \
    X(LINK, Link, 0x0040)         \
    X(RENAME, Rename, 0x0080)     \
    X(OPEN, Open, 0x0100)         \
    X(CLOSE, Close, 0x0200)       \
    X(READ, Read, 0x0400)         \
    X(WRITE, Write, 0x0800)       \
    X(TRUNCATE, Truncate, 0x1000) \
    X(CHTIME, Chtime, 0x2000)     \
    X(XATTR, Xattr, 0x4000)

enum EventKind : uint32_t {
#define DIRWAKE_KIND_ENUMERATOR(upper, camel, bit) kWk##camel = bit,
    DIRWAKE_EVENT_KINDS(DIRWAKE_KIND_ENUMERATOR)
#undef DIRWAKE_KIND_ENUMERATOR
};

// A kind as the module binds it: its constant's name and its bit.
struct EventKindEntry {
    const char* constant;
    uint32_t bit;
};

constexpr EventKindEntry kEventKinds[] = {
#define DIRWAKE_KIND_ENTRY(upper, camel, bit) {"C_WK_" #upper, kWk##camel},
    DIRWAKE_EVENT_KINDS(DIRWAKE_KIND_ENTRY)
#undef DIRWAKE_KIND_ENTRY
};

// Event kinds that a watch mask may hold (C_WK_ALL).
constexpr uint32_t kAllEventKinds = 0
#define DIRWAKE_KIND_BIT(upper, camel, bit) | kWk##camel
    DIRWAKE_EVENT_KINDS(DIRWAKE_KIND_BIT)
#undef DIRWAKE_KIND_BIT
    ;

// Each kind is one bit of its own, and the kinds fill the low bits without a gap: C_WK_ALL is a
// run of ones, below the event-type field and the two flags.
constexpr bool kinds_are_distinct_low_bits() {
    uint32_t seen = 0;
    for (const EventKindEntry& kind : kEventKinds) {
        if (kind.bit == 0 || (kind.bit & (kind.bit - 1)) != 0 || (seen & kind.bit) != 0) {
            return false;
        }
        seen |= kind.bit;
    }
    return (seen & (seen + 1)) == 0;
}
static_assert(kinds_are_distinct_low_bits(),
              "each event kind is one bit of its own, from bit 0 up");

// Kinds watched when a caller names none (C_WKE_DEFAULT_MASK).
constexpr uint32_t kDefaultEventKinds = kWkChmod | kWkChown | kWkMkdir | kWkRmdir | kWkUnlink |
                                        kWkSymlink | kWkLink | kWkRename | kWkWrite;

// The event-type field and its two named bits; the module never tests them.
constexpr uint32_t kEventTypeMask = 0x3F000000u;
constexpr uint32_t kEventTypeFile = 0x10000000u;
constexpr uint32_t kEventTypeFiles = 0x20000000u;
// Flags the readers add to a mask: the path is a directory; the marker of a lost queue.
constexpr uint32_t kDirectoryFlag = 0x40000000u;
constexpr uint32_t kOverflowFlag = 0x80000000u;

static_assert((kAllEventKinds & (kEventTypeMask | kDirectoryFlag | kOverflowFlag)) == 0,
              "the kinds stay below the event-type field and the flags");
// The empty event code (C_WKE_NOP).
constexpr uint32_t kNoEvent = 0;

// Records of these kinds name two paths (a T_WKE_FILES layout).
constexpr uint32_t kTwoPathCodes = kWkSymlink | kWkLink | kWkRename;
// Records of these kinds carry the open flags in the word at offset 48.
constexpr uint32_t kOpenCloseCodes = kWkOpen | kWkClose;
// The access-mode bits of the open flags: both clear is read-only.
constexpr uint32_t kAccessModeBits = 3;
// Records of these kinds name a directory, whether or not it still exists.
constexpr uint32_t kDirectoryCodes = kWkMkdir | kWkRmdir;

static_assert(kTwoPathCodes == 0xE0u && kOpenCloseCodes == 0x300u && kDirectoryCodes == 0x0Cu,
              "the kind groups the record format relies on");
static_assert(kDefaultEventKinds == 0x08FFu, "C_WKE_DEFAULT_MASK");

// ---- Control requests ----

// The device checks this word before it acts on a request. In memory on a little-endian machine
// it reads "dwak"; it holds no zero byte.
constexpr uint32_t kRequestSignature = 0x6B617764u;

enum RequestKind : uint16_t {
    kAddWatch = 1,
    kRemoveWatch = 2,
    kCheckWatch = 3,
    kReadMode = 4,
    kResetQueue = 5,
    kAddPathFilter = 9,
    kRemovePathFilter = 10,
    kDestroyPathFilter = 11,
};

// ---- Results of the device operations ----
// 0 or more is the system call's result; any negative value is a negated errno.

// Arguments refused before any system call.
constexpr int kRefused = -EINVAL;
// The device's report, on a read, that its queue overflowed and events were lost.
constexpr int kQueueOverflow = -EXFULL;
// What the watcher's methods report once it has closed its own descriptor.
constexpr int kClosedDescriptor = -EBADF;
// A reader's report of a descriptor that polls readable but keeps delivering nothing.
constexpr int kNoProgress = -EIO;

static_assert(kRefused == -22 && kQueueOverflow == -54 && kClosedDescriptor == -9 &&
                  kNoProgress == -5,
              "the device's result numbers are Linux's");

// ---- Reading ----

// Bytes asked for by each read of a block.
constexpr int32_t kReadSize = 409600;

}  // namespace dirwake
