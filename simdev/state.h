// The simulated device's state, shared by simdev.cpp (the libc entries taken over and the
// control interface) and mirror_mode.cpp (what mirror mode adds). Everything here lives under
// the device's lock, but for the descriptor table behind tracked().
#pragma once

#include "dwsim.h"
#include "mirror.h"
#include "sources.h"

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace dwsim {

// Descriptors at or above this number can't be the device's: opening or duplicating onto one
// fails with EMFILE.
constexpr int kTableSize = 1 << 16;

struct Item {
    int error;  // 0 for a block
    std::vector<uint8_t> bytes;
    bool mirrored = false;  // made by mirror mode, not by the test's script
    size_t records = 0;     // a mirrored block's records
};

struct LogRecord {
    dwsim_log_entry head;
    std::vector<uint8_t> data;
};

// A directory a source watches: one a channel asked for, or one inside such a directory's
// tree, watched only for the renames that cross into it or out of it.
struct DirWatch {
    Source* source;
    uint32_t wanted;  // seen:: bits
    bool asked;       // some channel watches it
};

struct Mirror {
    bool enabled = false;
    size_t first_source = 0;        // of kSourceKinds: the one DIRWAKE_SIMDEV_MIRROR_BACKEND chose
    bool tried[kSourceCount] = {};  // started once, or found unusable
    std::string why_no_pids;        // what kept the sources that say who away
    bool noted = false;             // said so on stderr
    std::unique_ptr<Source> sources[kSourceCount];  // as kSourceKinds orders them
    std::map<std::string, DirWatch> dirs;
    size_t tree_dirs = 0;  // of dirs, those no channel asked for
    StatusCache cache;
    Translator translator{cache};
};

// What one device descriptor and its duplicates share: the watches it asked for and the
// records mirror mode queued for them.
struct Channel {
    size_t ports = 0;                         // descriptors that share it
    std::map<std::string, uint32_t> watches;  // directory -> the event kinds asked for
    std::list<Item> queue;
    bool overflow = false;  // records were lost: reads fail with EXFULL until a queue reset
};

// The answer chosen for the requests of one kind: err, once `accepted` more are accepted.
struct WriteAnswer {
    int err = 0;
    uint64_t accepted = 0;
};

struct Device {
    std::list<Item> queue;  // the test's script, read by whichever descriptor comes first
    std::map<uint16_t, WriteAnswer> write_errors;  // by request kind
    int open_error = 0;
    std::vector<LogRecord> log;  // a ring once full: the oldest entry is at log_start
    size_t log_start = 0;
    uint64_t log_dropped = 0;   // entries let go since the last reset
    bool log_mirrored = false;  // keep the bytes of mirrored reads too
    std::map<uint32_t, Channel> channels;
    uint32_t next_channel = 1;
    uint32_t channel_of[kTableSize] = {};  // by descriptor; 0 for none
    bool readable[kTableSize] = {};        // what each descriptor's eventfd currently shows
    Mirror mirror;
};

extern pthread_mutex_t g_mutex;

class Lock {
public:
    Lock() { pthread_mutex_lock(&g_mutex); }
    ~Lock() { pthread_mutex_unlock(&g_mutex); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
};

// From simdev.cpp.
Device& device();
// Whether fd is a device descriptor; read without the lock.
bool tracked(int fd);
Channel* channel_of(Device& d, int fd);
// Brings every descriptor's readiness in line with what it has to read.
void sync_readable(Device& d);
// fd is no longer a device descriptor; its channel ends with its last descriptor.
void release(Device& d, int fd);
// libc's read and write, past this library's own.
ssize_t libc_read(int fd, void* buf, size_t count);
ssize_t libc_write(int fd, const void* buf, size_t count);

}  // namespace dwsim
