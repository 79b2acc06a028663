// The simulated "/dev/dirwake": a library loaded with LD_PRELOAD that takes that one path over in
// libc's open family and serves read, write and close on the descriptors it hands out, so that a
// process can use the device without root and without the kernel module.
//
// - One device with one queue of items (blocks to read, or errnos to fail a read with), shared
//   by every descriptor opened on it. The tests script the queue through the dwsim_ functions.
// - Each descriptor handed out is a real eventfd that this library keeps readable exactly while
//   the queue holds an item, so select, poll and epoll work on it unchanged.
// - g_tracked, one byte per descriptor number, tells read, write and close without a lock
//   whether a descriptor is the device's; every other descriptor goes straight to libc.
// - Everything else lives under g_mutex.
// - State is per process: a forked child gets a copy. A vfork child shares this memory with its
//   parent, so it must not change it: calls from a process other than the owner pass through.
// - Mirror mode (DIRWAKE_SIMDEV_MIRROR=1 at load) adds a second source of items: accepted
//   add-watch requests make an inotify watch, and a thread of this library queues a block of
//   records for each batch of real changes (mirror.h builds them).

// None of these may reshape libc's declarations of the very functions defined here.
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS

#include "dwsim.h"
#include "mirror.h"

#include "dirwake/device.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// Older glibc headers lack some of these and declare the fortified entries only under
// _FORTIFY_SOURCE; where they are declared, these declarations match.
extern "C" {
int close_range(unsigned int first, unsigned int last, int flags) noexcept;
void closefrom(int lowfd) noexcept;
int fcntl64(int fd, int cmd, ...);
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int dirfd, const char* path, int flags);
int __openat64_2(int dirfd, const char* path, int flags);
ssize_t __read_chk(int fd, void* buf, size_t nbytes, size_t buflen);
__attribute__((noreturn)) void __chk_fail(void);
}

static_assert(sizeof(dwsim_log_entry) == 40, "log entry is 40 bytes");
static_assert(offsetof(dwsim_log_entry, op) == 0, "op at 0");
static_assert(offsetof(dwsim_log_entry, fd) == 4, "fd at 4");
static_assert(offsetof(dwsim_log_entry, flags) == 8, "flags at 8");
static_assert(offsetof(dwsim_log_entry, mode) == 12, "mode at 12");
static_assert(offsetof(dwsim_log_entry, size) == 16, "size at 16");
static_assert(offsetof(dwsim_log_entry, result) == 24, "result at 24");
static_assert(offsetof(dwsim_log_entry, data_size) == 32, "data_size at 32");

#define DWSIM_INTERPOSE extern "C" __attribute__((visibility("default")))

namespace {

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);
using Open2Fn = int (*)(const char*, int);
using Openat2Fn = int (*)(int, const char*, int);
using ReadFn = ssize_t (*)(int, void*, size_t);
using ReadChkFn = ssize_t (*)(int, void*, size_t, size_t);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using CloseFn = int (*)(int);
using DupFn = int (*)(int);
using Dup2Fn = int (*)(int, int);
using Dup3Fn = int (*)(int, int, int);
using FcntlFn = int (*)(int, int, ...);
using CloseRangeFn = int (*)(unsigned int, unsigned int, int);
using ClosefromFn = void (*)(int);

// From linux/close_range.h, which older systems lack.
constexpr int kCloseRangeCloexec = 1 << 2;
#ifdef SYS_close_range
constexpr long kSysCloseRange = SYS_close_range;
#else
constexpr long kSysCloseRange = 436;  // the same number on every architecture
#endif

[[noreturn]] void die_missing(const char* name) {
    static const char prefix[] = "libdirwake_simdev: libc lacks ";
    syscall(SYS_write, 2, prefix, sizeof prefix - 1);
    syscall(SYS_write, 2, name, std::strlen(name));
    syscall(SYS_write, 2, "\n", 1);
    std::abort();
}

// A function of the next library in lookup order (libc), resolved once on first use. The
// constexpr constructor makes instances usable before this library's constructors have run.
template <typename Fn>
class Next {
public:
    explicit constexpr Next(const char* name) : name_(name) {}

    // nullptr when libc lacks the function.
    Fn find() {
        Fn fn = fn_.load(std::memory_order_acquire);
        if (fn == nullptr) {
            fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name_));
            fn_.store(fn, std::memory_order_release);
        }
        return fn;
    }

    Fn get() {
        Fn fn = find();
        if (fn == nullptr) die_missing(name_);
        return fn;
    }

private:
    const char* name_;
    std::atomic<Fn> fn_{nullptr};
};

Next<OpenFn> next_open{"open"};
Next<OpenFn> next_open64{"open64"};
Next<OpenatFn> next_openat{"openat"};
Next<OpenatFn> next_openat64{"openat64"};
Next<Open2Fn> next_open_2{"__open_2"};
Next<Open2Fn> next_open64_2{"__open64_2"};
Next<Openat2Fn> next_openat_2{"__openat_2"};
Next<Openat2Fn> next_openat64_2{"__openat64_2"};
Next<ReadFn> next_read{"read"};
Next<ReadChkFn> next_read_chk{"__read_chk"};
Next<WriteFn> next_write{"write"};
Next<CloseFn> next_close{"close"};
Next<DupFn> next_dup{"dup"};
Next<Dup2Fn> next_dup2{"dup2"};
Next<Dup3Fn> next_dup3{"dup3"};
Next<FcntlFn> next_fcntl{"fcntl"};
Next<FcntlFn> next_fcntl64{"fcntl64"};
Next<CloseRangeFn> next_close_range{"close_range"};
Next<ClosefromFn> next_closefrom{"closefrom"};

// Descriptors at or above this number can't be the device's: opening or duplicating onto one
// fails with EMFILE.
constexpr int kTableSize = 1 << 16;
static_assert(std::atomic<uint8_t>::is_always_lock_free, "the table is read without a lock");

std::atomic<uint8_t> g_tracked[kTableSize];
std::atomic<int> g_tracked_count{0};
std::atomic<int> g_tracked_end{0};  // one past the highest descriptor ever tracked
std::atomic<pid_t> g_owner{0};
pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;

class Lock {
public:
    Lock() { pthread_mutex_lock(&g_mutex); }
    ~Lock() { pthread_mutex_unlock(&g_mutex); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
};

bool tracked(int fd) {
    return static_cast<unsigned>(fd) < static_cast<unsigned>(kTableSize) &&
           g_tracked[fd].load(std::memory_order_acquire) != 0;
}

bool in_foreign_process() {
    return static_cast<pid_t>(syscall(SYS_getpid)) != g_owner.load(std::memory_order_relaxed);
}

// A device descriptor that this process may act on; confirm with tracked() under the lock.
bool mine(int fd) { return tracked(fd) && !in_foreign_process(); }

// False when fd is beyond the table.
bool track(int fd) {
    if (fd >= kTableSize) return false;
    g_tracked[fd].store(1, std::memory_order_release);
    g_tracked_count.fetch_add(1, std::memory_order_relaxed);
    if (fd >= g_tracked_end.load(std::memory_order_relaxed)) {
        g_tracked_end.store(fd + 1, std::memory_order_relaxed);
    }
    return true;
}

void untrack(int fd) {
    g_tracked[fd].store(0, std::memory_order_release);
    g_tracked_count.fetch_sub(1, std::memory_order_relaxed);
}

struct Item {
    int error;  // 0 for a block
    std::vector<uint8_t> bytes;
};

struct LogRecord {
    dwsim_log_entry head;
    std::vector<uint8_t> data;
};

// A directory that mirror mode watches.
struct MirrorWatch {
    std::string dir;  // as the request named it, less trailing slashes
    uint32_t kinds;   // the event kinds asked for
};

struct Mirror {
    bool enabled = false;
    int fd = -1;              // the inotify instance, made with the first watch
    uint64_t generation = 0;  // bumped when the watches are dropped wholesale
    std::map<int, MirrorWatch> watches;  // by inotify watch descriptor
};

struct Device {
    std::list<Item> queue;
    std::map<uint16_t, int> write_errors;  // request kind -> errno
    int open_error = 0;
    std::vector<LogRecord> log;
    bool readable = false;  // what the eventfds currently show
    Mirror mirror;
};
static_assert(std::is_nothrow_default_constructible<Device>::value, "first use can't fail");

// Built in static storage and never destroyed, so that calls made while the process exits
// still find it.
Device& device() {
    alignas(Device) static unsigned char storage[sizeof(Device)];
    static Device* const instance = new (storage) Device;
    return *instance;
}

template <typename T>
T fail_with(T result) {
    if (result < 0) {
        errno = static_cast<int>(-result);
        return -1;
    }
    return result;
}

dwsim_log_entry log_head(dwsim_op op, int fd, int64_t result) {
    dwsim_log_entry head{};
    head.op = op;
    head.fd = fd;
    head.result = result;
    return head;
}

// Out of memory, the entry is lost; the call it records goes ahead all the same.
void append_log(dwsim_log_entry head, std::vector<uint8_t>&& data) noexcept {
    try {
        head.data_size = data.size();
        device().log.push_back(LogRecord{head, std::move(data)});
    } catch (...) {
    }
}

void append_log(dwsim_log_entry head, const void* data, size_t size) noexcept {
    try {
        const auto* bytes = static_cast<const uint8_t*>(data);
        append_log(head, std::vector<uint8_t>(bytes, bytes + size));
    } catch (...) {
    }
}

void append_log(dwsim_log_entry head) noexcept { append_log(head, std::vector<uint8_t>()); }

void log_close(int fd, int result) { append_log(log_head(DWSIM_CLOSE, fd, result)); }

void set_readable(int fd, bool readable) {
    int saved = errno;
    uint64_t counter = 1;
    if (readable) {
        next_write.get()(fd, &counter, sizeof counter);
    } else {
        next_read.get()(fd, &counter, sizeof counter);  // drains; EAGAIN when already empty
    }
    errno = saved;
}

void sync_readable(Device& d) {
    bool want = !d.queue.empty();
    if (want == d.readable) return;
    d.readable = want;
    int end = g_tracked_end.load(std::memory_order_relaxed);
    for (int fd = 0; fd < end; ++fd) {
        if (tracked(fd)) set_readable(fd, want);
    }
}

// A descriptor libc just handed out for something else: if the table still lists its number,
// the device descriptor that had it was closed behind this library's back.
int forget_stale(int fd) {
    if (fd >= 0 && mine(fd)) {
        Lock lock;
        if (tracked(fd)) untrack(fd);
    }
    return fd;
}

// A new descriptor that shares a device descriptor's eventfd.
int adopt(int fd) {
    if (track(fd)) return fd;
    next_close.get()(fd);
    errno = EMFILE;
    return -1;
}

int make_descriptor(const Device& d, int flags) {
    int fd = eventfd(0, EFD_NONBLOCK | ((flags & O_CLOEXEC) != 0 ? EFD_CLOEXEC : 0));
    if (fd < 0) return -errno;
    if (!track(fd)) {
        next_close.get()(fd);
        return -EMFILE;
    }
    if (d.readable) set_readable(fd, true);
    return fd;
}

int open_device(int flags, mode_t mode) {
    Lock lock;
    Device& d = device();
    int result = d.open_error != 0 ? -d.open_error : make_descriptor(d, flags);
    dwsim_log_entry head = log_head(DWSIM_OPEN, result < 0 ? -1 : result, result);
    head.flags = flags;
    head.mode = mode;
    append_log(head);
    return fail_with(result);
}

bool needs_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

bool is_device_path(const char* path) {
    // glibc declares the path nonnull, yet open(NULL) must still reach libc and fail there with
    // EFAULT: keep the optimizer from taking that promise into this check.
    asm("" : "+r"(path));
    return path != nullptr && std::strcmp(path, dirwake::kDevicePath) == 0;
}

int open_path(Next<OpenFn>& next, const char* path, int flags, mode_t mode) {
    if (is_device_path(path)) return open_device(flags, mode);
    return forget_stale(next.get()(path, flags, mode));
}

int openat_path(Next<OpenatFn>& next, int dirfd, const char* path, int flags, mode_t mode) {
    if (is_device_path(path)) return open_device(flags, mode);
    return forget_stale(next.get()(dirfd, path, flags, mode));
}

// The fortified entries take no mode: libc aborts when the flags would need one, so such a call
// goes to libc even for the device.
int open2_path(Next<Open2Fn>& next, const char* path, int flags) {
    if (is_device_path(path) && !needs_mode(flags)) return open_device(flags, 0);
    return forget_stale(next.get()(path, flags));
}

int openat2_path(Next<Openat2Fn>& next, int dirfd, const char* path, int flags) {
    if (is_device_path(path) && !needs_mode(flags)) return open_device(flags, 0);
    return forget_stale(next.get()(dirfd, path, flags));
}

// ---- mirror mode ----

// Items mirror mode lets wait unread; past this, changes are dropped and one overflow report
// (EXFULL) marks where they were lost, as a real device's full queue does.
constexpr size_t kMirrorQueueLimit = 1024;
// How long a MOVED_FROM may wait for the MOVED_TO that makes it a rename.
constexpr int kPairWaitMs = 10;
constexpr int kOverflowErrno = -dirwake::kQueueOverflow;

bool mirror_requested() {
    const char* value = std::getenv("DIRWAKE_SIMDEV_MIRROR");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

bool overflow_is_last(const Device& d) {
    return !d.queue.empty() && d.queue.back().error == kOverflowErrno;
}

// Out of memory, the item is lost like one past the limit.
void queue_mirror_item(Device& d, Item&& item) noexcept {
    try {
        if (d.queue.size() < kMirrorQueueLimit) {
            d.queue.push_back(std::move(item));
        } else if (!overflow_is_last(d)) {
            d.queue.push_back(Item{kOverflowErrno, {}});
        }
    } catch (...) {
    }
}

// Queues what a batch of changes made, unless a reset came in between.
void deliver(std::vector<dwsim::Block>&& blocks, bool overflow, uint64_t generation) noexcept {
    Lock lock;
    Device& d = device();
    if (d.mirror.generation != generation) return;
    for (auto& block : blocks) queue_mirror_item(d, Item{0, std::move(block)});
    if (overflow) queue_mirror_item(d, Item{kOverflowErrno, {}});
    sync_readable(d);
}

std::string join(const std::string& dir, const char* name, size_t len) {
    std::string path = dir;
    if (path.empty() || path.back() != '/') path += '/';
    path.append(name, strnlen(name, len));
    return path;
}

// Walks one read of inotify events into changes of known watches; an IN_IGNORED drops its
// watch. Events about a watched directory itself (no name) are not reported.
void resolve(const char* buf, size_t size, Mirror& m, std::vector<dwsim::Change>& changes,
             bool& overflow) {
    size_t at = 0;
    while (size - at >= sizeof(inotify_event)) {
        inotify_event event;
        std::memcpy(&event, buf + at, sizeof event);
        if (event.len > size - at - sizeof event) break;
        const char* name = buf + at + sizeof event;
        at += sizeof event + event.len;
        if ((event.mask & IN_Q_OVERFLOW) != 0) overflow = true;
        auto watch = m.watches.find(event.wd);
        if (watch == m.watches.end()) continue;
        if ((event.mask & IN_IGNORED) != 0) {
            m.watches.erase(watch);
        } else if (event.len != 0) {
            changes.push_back({event.mask, event.cookie, watch->second.kinds,
                               join(watch->second.dir, name, event.len)});
        }
    }
}

class MirrorReader {
public:
    void batch(const char* buf, size_t size) noexcept {
        std::vector<dwsim::Change> changes;
        bool overflow = false;
        uint64_t generation = 0;
        try {
            {
                Lock lock;
                Mirror& m = device().mirror;
                generation = m.generation;
                resolve(buf, size, m, changes, overflow);
            }
            if (generation != generation_) translator_.clear();
            generation_ = generation;
            for (auto& change : changes) translator_.add(std::move(change));
            if (overflow) translator_.settle();
            deliver(translator_.take(), overflow, generation);
        } catch (...) {
            translator_.clear();
            deliver({}, true, generation);
        }
    }

    // No MOVED_TO came: the held MOVED_FROM was a name leaving the watched directories.
    void settle() noexcept {
        try {
            translator_.settle();
            deliver(translator_.take(), false, generation_);
        } catch (...) {
            deliver({}, true, generation_);
        }
    }

    bool holding() const { return translator_.holding(); }

private:
    dwsim::Translator translator_;
    uint64_t generation_ = 0;
};

// Returns the errno that ended reading: the descriptor is gone or broken.
int read_changes(int fd) {
    // One reader thread at a time, so the buffer can be static.
    alignas(inotify_event) static char buf[64 * 1024];
    MirrorReader reader;
    for (;;) {
        pollfd watch{fd, POLLIN, 0};
        int ready = poll(&watch, 1, reader.holding() ? kPairWaitMs : -1);
        if (ready == 0) reader.settle();
        if (ready <= 0) {
            if (ready < 0 && errno != EINTR) return errno;
            continue;
        }
        ssize_t got = next_read.get()(fd, buf, sizeof buf);
        if (got > 0) reader.batch(buf, static_cast<size_t>(got));
        if (got < 0 && errno != EAGAIN && errno != EINTR) return errno;
    }
}

// The thread never touches Python and is detached: process exit does not wait for it.
void* mirror_main(void* arg) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    const int err = read_changes(fd);
    Lock lock;
    Mirror& m = device().mirror;
    if (err != EBADF) next_close.get()(fd);  // EBADF: the number may be someone else's now
    m.fd = -1;
    m.watches.clear();
    return nullptr;
}

// Signals stay with the application's threads: blocked in the reader from its first instant.
int spawn_mirror_thread(int fd) {
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) return rc;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    pthread_t thread;
    void* arg = reinterpret_cast<void*>(static_cast<intptr_t>(fd));
    rc = pthread_create(&thread, &attr, mirror_main, arg);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    pthread_attr_destroy(&attr);
    return rc;
}

int start_mirror(Mirror& m) {
    if (m.fd >= 0) return 0;
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return -errno;
    if (tracked(fd)) untrack(fd);  // a device descriptor closed behind this library's back
    int rc = spawn_mirror_thread(fd);
    if (rc != 0) {
        next_close.get()(fd);
        return -rc;
    }
    m.fd = fd;
    return 0;
}

std::string watch_key(const char* folder, size_t size) {
    std::string dir(folder, strnlen(folder, size));
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

int mirror_watch(Mirror& m, std::string&& dir, uint32_t kinds) {
    int rc = start_mirror(m);
    if (rc < 0) return rc;
    int wd = inotify_add_watch(m.fd, dir.c_str(), dwsim::inotify_mask_for(kinds));
    if (wd < 0) return -errno;
    m.watches[wd] = MirrorWatch{std::move(dir), kinds};
    return 0;
}

void mirror_unwatch(Mirror& m, const std::string& dir) {
    for (auto it = m.watches.begin(); it != m.watches.end(); ++it) {
        if (it->second.dir == dir) {
            inotify_rm_watch(m.fd, it->first);
            m.watches.erase(it);
            return;
        }
    }
}

void mirror_forget_watches(Mirror& m) {
    for (const auto& watch : m.watches) inotify_rm_watch(m.fd, watch.first);
    m.watches.clear();
    ++m.generation;
}

// An accepted add-watch or remove-watch request acts on the watches; the request's answer
// becomes inotify's errno when the directory can't be watched.
ssize_t apply_to_mirror(Mirror& m, const void* buf, size_t count, ssize_t accepted) noexcept {
    if (accepted < 0 || !m.enabled) return accepted;
    dirwake::dirwake_request_t request;
    std::memcpy(&request, buf, sizeof request);
    if (request.idRequest != dirwake::kAddWatch && request.idRequest != dirwake::kRemoveWatch) {
        return accepted;
    }
    if (request.cbFolder > count - sizeof request) return -EINVAL;
    try {
        const char* folder = static_cast<const char*>(buf) + sizeof request;
        std::string dir = watch_key(folder, request.cbFolder);
        if (request.idRequest == dirwake::kRemoveWatch) {
            mirror_unwatch(m, dir);
            return accepted;
        }
        int rc = mirror_watch(m, std::move(dir), request.mEvents);
        return rc < 0 ? rc : accepted;
    } catch (...) {
        return -ENOMEM;
    }
}

// A forked child has no reader thread: it starts its own with its first watch.
void mirror_after_fork(Mirror& m) {
    if (m.fd < 0) return;
    next_close.get()(m.fd);
    m.fd = -1;
    m.watches.clear();
    ++m.generation;
}

// A block is never split: a buffer too small for it gets EINVAL and the block stays queued.
ssize_t take_item(Device& d, void* buf, size_t count, std::vector<uint8_t>& delivered) {
    if (d.queue.empty()) return 0;
    Item& item = d.queue.front();
    if (item.error == 0 && item.bytes.size() > count) return -EINVAL;
    if (item.error == 0 && !item.bytes.empty() && buf == nullptr) return -EFAULT;
    ssize_t result = item.error != 0 ? -item.error : static_cast<ssize_t>(item.bytes.size());
    if (!item.bytes.empty()) std::memcpy(buf, item.bytes.data(), item.bytes.size());
    delivered = std::move(item.bytes);
    d.queue.pop_front();
    return result;
}

ssize_t serve_read(int fd, void* buf, size_t count) {
    Device& d = device();
    std::vector<uint8_t> delivered;
    ssize_t result = take_item(d, buf, count, delivered);
    sync_readable(d);
    dwsim_log_entry head = log_head(DWSIM_READ, fd, result);
    head.size = count;
    append_log(head, std::move(delivered));
    return fail_with(result);
}

// One write carries one whole request; the answer for its kind applies only once it is
// well-formed.
ssize_t answer_request(const Device& d, const void* buf, size_t count) {
    if (count < dirwake::kRequestHeaderSize || count % 4 != 0) return -EINVAL;
    if (buf == nullptr) return -EFAULT;
    dirwake::dirwake_request_t request;
    std::memcpy(&request, buf, sizeof request);
    if (request.ulSign != dirwake::kRequestSignature || request.cbRequest != count) return -EINVAL;
    auto answer = d.write_errors.find(request.idRequest);
    return answer == d.write_errors.end() ? static_cast<ssize_t>(count) : -answer->second;
}

ssize_t serve_write(int fd, const void* buf, size_t count) {
    Device& d = device();
    ssize_t result = apply_to_mirror(d.mirror, buf, count, answer_request(d, buf, count));
    dwsim_log_entry head = log_head(DWSIM_WRITE, fd, result);
    head.size = count;
    append_log(head, buf, result == -EFAULT ? 0 : count);
    return fail_with(result);
}

int close_device(int fd) {
    untrack(fd);
    int rc = next_close.get()(fd);
    int err = errno;
    log_close(fd, rc < 0 ? -err : 0);
    errno = err;
    return rc;
}

template <typename Make>
int duplicate(int fd, Make make) {
    if (mine(fd)) {
        Lock lock;
        if (tracked(fd)) {
            int copy = make();
            return copy < 0 ? copy : adopt(copy);
        }
    }
    return forget_stale(make());
}

// After dup2/dup3 made newfd what oldfd is: whatever device descriptor newfd was is gone.
int retarget(int oldfd, int newfd) {
    bool was_device = tracked(newfd);
    if (was_device) log_close(newfd, 0);
    if (tracked(oldfd)) return was_device ? newfd : adopt(newfd);
    if (was_device) untrack(newfd);
    return newfd;
}

template <typename Make>
int replace(int oldfd, int newfd, Make make) {
    if ((tracked(oldfd) || tracked(newfd)) && !in_foreign_process()) {
        Lock lock;
        int rc = make();
        return rc < 0 || oldfd == newfd ? rc : retarget(oldfd, newfd);
    }
    return make();
}

int fcntl_with(FcntlFn fn, int fd, int cmd, unsigned long arg) {
    if (cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) {
        return duplicate(fd, [=] { return fn(fd, cmd, arg); });
    }
    return fn(fd, cmd, arg);
}

// Device descriptors in [first, last], found without the lock.
bool device_in_range(unsigned first, unsigned last) {
    if (g_tracked_count.load(std::memory_order_relaxed) == 0) return false;
    uint64_t end = std::min<uint64_t>(uint64_t{last} + 1, g_tracked_end.load(std::memory_order_relaxed));
    for (uint64_t fd = first; fd < end; ++fd) {
        if (tracked(static_cast<int>(fd))) return true;
    }
    return false;
}

void forget_range(unsigned first, unsigned last) {
    uint64_t end = std::min<uint64_t>(uint64_t{last} + 1, g_tracked_end.load(std::memory_order_relaxed));
    for (uint64_t fd = first; fd < end; ++fd) {
        int n = static_cast<int>(fd);
        if (!tracked(n)) continue;
        untrack(n);
        log_close(n, 0);
    }
}

int call_close_range(unsigned first, unsigned last, int flags) {
    CloseRangeFn fn = next_close_range.find();
    if (fn != nullptr) return fn(first, last, flags);
    return static_cast<int>(syscall(kSysCloseRange, first, last, flags));
}

void call_closefrom(int lowfd) {
    ClosefromFn fn = next_closefrom.find();
    if (fn != nullptr) {
        fn(lowfd);
    } else {
        syscall(kSysCloseRange, static_cast<unsigned>(std::max(lowfd, 0)), ~0u, 0);
    }
}

void before_fork() { pthread_mutex_lock(&g_mutex); }
void after_fork_in_parent() { pthread_mutex_unlock(&g_mutex); }
void after_fork_in_child() {
    g_owner.store(getpid(), std::memory_order_relaxed);
    mirror_after_fork(device().mirror);
    pthread_mutex_unlock(&g_mutex);
}

__attribute__((constructor)) void start() {
    g_owner.store(getpid(), std::memory_order_relaxed);
    device().mirror.enabled = mirror_requested();
    // Hold the lock across fork so that the child's copy of the device is never half-changed.
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

template <typename Body>
int guarded(Body body) noexcept {
    try {
        return body();
    } catch (...) {
        return -ENOMEM;
    }
}

bool valid_errno(int err) { return err > 0 && err <= DWSIM_MAX_ERRNO; }

}  // namespace

// ---- libc entries taken over ----

DWSIM_INTERPOSE int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (needs_mode(flags)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    return open_path(next_open, path, flags, mode);
}

DWSIM_INTERPOSE int open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (needs_mode(flags)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    return open_path(next_open64, path, flags, mode);
}

DWSIM_INTERPOSE int openat(int dirfd, const char* path, int flags, ...) {
    mode_t mode = 0;
    if (needs_mode(flags)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    return openat_path(next_openat, dirfd, path, flags, mode);
}

DWSIM_INTERPOSE int openat64(int dirfd, const char* path, int flags, ...) {
    mode_t mode = 0;
    if (needs_mode(flags)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    return openat_path(next_openat64, dirfd, path, flags, mode);
}

DWSIM_INTERPOSE int __open_2(const char* path, int flags) { return open2_path(next_open_2, path, flags); }

DWSIM_INTERPOSE int __open64_2(const char* path, int flags) {
    return open2_path(next_open64_2, path, flags);
}

DWSIM_INTERPOSE int __openat_2(int dirfd, const char* path, int flags) {
    return openat2_path(next_openat_2, dirfd, path, flags);
}

DWSIM_INTERPOSE int __openat64_2(int dirfd, const char* path, int flags) {
    return openat2_path(next_openat64_2, dirfd, path, flags);
}

DWSIM_INTERPOSE ssize_t read(int fd, void* buf, size_t count) {
    if (mine(fd)) {
        Lock lock;
        if (tracked(fd)) return serve_read(fd, buf, count);
    }
    return next_read.get()(fd, buf, count);
}

DWSIM_INTERPOSE ssize_t __read_chk(int fd, void* buf, size_t nbytes, size_t buflen) {
    if (mine(fd)) {
        if (nbytes > buflen) __chk_fail();
        Lock lock;
        if (tracked(fd)) return serve_read(fd, buf, nbytes);
    }
    return next_read_chk.get()(fd, buf, nbytes, buflen);
}

DWSIM_INTERPOSE ssize_t write(int fd, const void* buf, size_t count) {
    if (mine(fd)) {
        Lock lock;
        if (tracked(fd)) return serve_write(fd, buf, count);
    }
    return next_write.get()(fd, buf, count);
}

DWSIM_INTERPOSE int close(int fd) {
    if (mine(fd)) {
        Lock lock;
        if (tracked(fd)) return close_device(fd);
    }
    return next_close.get()(fd);
}

DWSIM_INTERPOSE int dup(int fd) noexcept {
    return duplicate(fd, [=] { return next_dup.get()(fd); });
}

DWSIM_INTERPOSE int dup2(int oldfd, int newfd) noexcept {
    return replace(oldfd, newfd, [=] { return next_dup2.get()(oldfd, newfd); });
}

DWSIM_INTERPOSE int dup3(int oldfd, int newfd, int flags) noexcept {
    return replace(oldfd, newfd, [=] { return next_dup3.get()(oldfd, newfd, flags); });
}

// Every command's argument is an int, a pointer or absent; each travels in one register-sized
// slot, so it is taken as unsigned long and handed on as such, as libc itself does.
DWSIM_INTERPOSE int fcntl(int fd, int cmd, ...) {
    va_list args;
    va_start(args, cmd);
    unsigned long arg = va_arg(args, unsigned long);
    va_end(args);
    return fcntl_with(next_fcntl.get(), fd, cmd, arg);
}

DWSIM_INTERPOSE int fcntl64(int fd, int cmd, ...) {
    va_list args;
    va_start(args, cmd);
    unsigned long arg = va_arg(args, unsigned long);
    va_end(args);
    FcntlFn fn = next_fcntl64.find();
    return fcntl_with(fn != nullptr ? fn : next_fcntl.get(), fd, cmd, arg);
}

DWSIM_INTERPOSE int close_range(unsigned int first, unsigned int last, int flags) noexcept {
    if (device_in_range(first, last) && !in_foreign_process()) {
        Lock lock;
        int rc = call_close_range(first, last, flags);
        if (rc == 0 && (flags & kCloseRangeCloexec) == 0) forget_range(first, last);
        return rc;
    }
    return call_close_range(first, last, flags);
}

DWSIM_INTERPOSE void closefrom(int lowfd) noexcept {
    unsigned first = static_cast<unsigned>(std::max(lowfd, 0));
    if (device_in_range(first, ~0u) && !in_foreign_process()) {
        Lock lock;
        call_closefrom(lowfd);
        forget_range(first, ~0u);
        return;
    }
    call_closefrom(lowfd);
}

// ---- control interface ----

extern "C" {

int dwsim_active(void) {
    void* global_open = dlsym(RTLD_DEFAULT, "open");
    Dl_info global_info;
    Dl_info own_info;
    if (global_open == nullptr || dladdr(global_open, &global_info) == 0 ||
        dladdr(reinterpret_cast<void*>(&dwsim_active), &own_info) == 0) {
        return 0;
    }
    return global_info.dli_fbase == own_info.dli_fbase ? 1 : 0;
}

int dwsim_queue_block(const void* data, size_t size) {
    if (data == nullptr && size != 0) return -EINVAL;
    return guarded([=] {
        const auto* bytes = static_cast<const uint8_t*>(data);
        Item item{0, std::vector<uint8_t>(bytes, bytes + size)};
        Lock lock;
        Device& d = device();
        d.queue.push_back(std::move(item));
        sync_readable(d);
        return 0;
    });
}

int dwsim_queue_error(int err) {
    if (!valid_errno(err)) return -EINVAL;
    return guarded([=] {
        Lock lock;
        Device& d = device();
        d.queue.push_back(Item{err, {}});
        sync_readable(d);
        return 0;
    });
}

int dwsim_set_write_error(unsigned kind, int err) {
    if (kind > 0xFFFFu || (err != 0 && !valid_errno(err))) return -EINVAL;
    return guarded([=] {
        Lock lock;
        auto& answers = device().write_errors;
        if (err == 0) {
            answers.erase(static_cast<uint16_t>(kind));
        } else {
            answers[static_cast<uint16_t>(kind)] = err;
        }
        return 0;
    });
}

int dwsim_set_open_error(int err) {
    if (err != 0 && !valid_errno(err)) return -EINVAL;
    Lock lock;
    device().open_error = err;
    return 0;
}

void dwsim_reset(void) {
    Lock lock;
    Device& d = device();
    d.queue.clear();
    d.write_errors.clear();
    d.open_error = 0;
    d.log.clear();
    mirror_forget_watches(d.mirror);
    sync_readable(d);
}

void dwsim_clear_log(void) {
    Lock lock;
    device().log.clear();
}

size_t dwsim_queue_length(void) {
    Lock lock;
    return device().queue.size();
}

size_t dwsim_open_count(void) {
    return static_cast<size_t>(g_tracked_count.load(std::memory_order_relaxed));
}

size_t dwsim_log_length(void) {
    Lock lock;
    return device().log.size();
}

int dwsim_log_get(size_t index, struct dwsim_log_entry* entry, void* data, size_t capacity) {
    if (entry == nullptr || (data == nullptr && capacity != 0)) return -EINVAL;
    Lock lock;
    const auto& log = device().log;
    if (index >= log.size()) return -ERANGE;
    const LogRecord& record = log[index];
    *entry = record.head;
    size_t n = std::min(capacity, record.data.size());
    if (n != 0) std::memcpy(data, record.data.data(), n);
    return 0;
}

}  // extern "C"
