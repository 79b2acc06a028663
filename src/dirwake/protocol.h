// The numbers of the device's protocol, each written once: event codes and their bit groups,
// request kinds and signature, the results the device operations return, and the sizes the
// readers use. Plain C++ with no Python.
#pragma once

#include <cerrno>
#include <cstdint>

namespace dirwake {

// ---- Event codes (the idCode of a record, the mask of an event) ----

enum EventKind : uint32_t {
    kWkChmod = 0x0001,
    kWkChown = 0x0002,
    kWkMkdir = 0x0004,
    kWkRmdir = 0x0008,
    kWkUnlink = 0x0010,
    kWkSymlink = 0x0020,
    kWkLink = 0x0040,
    kWkRename = 0x0080,
    kWkOpen = 0x0100,
    kWkClose = 0x0200,
    kWkRead = 0x0400,
    kWkWrite = 0x0800,
    kWkTruncate = 0x1000,
    kWkChtime = 0x2000,
    kWkXattr = 0x4000,
};

// Event kinds that a watch mask may hold (C_WK_ALL).
constexpr uint32_t kAllEventKinds = 0x7FFFu;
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
