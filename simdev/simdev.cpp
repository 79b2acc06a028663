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
//   add-watch requests watch the directory with fanotify or inotify (sources.h), and a thread of
//   this library per source queues a block of records for each batch of real changes (mirror.h
//   builds them, mirror_mode.cpp runs it all). Those items belong to the channel of the
//   descriptor that asked for the watch: the descriptor and its duplicates. The state they share
//   is in state.h.

// None of these may reshape libc's declarations of the very functions defined here.
#undef _FORTIFY_SOURCE
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS

#include "dwsim.h"
#include "mirror_mode.h"
#include "state.h"

#include "dirwake/device.h"

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <memory>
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

using dwsim::Channel;
using dwsim::Device;
using dwsim::Item;
using dwsim::kTableSize;
using dwsim::Lock;
using dwsim::LogRecord;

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

static_assert(std::atomic<uint8_t>::is_always_lock_free, "the table is read without a lock");

std::atomic<uint8_t> g_tracked[kTableSize];
std::atomic<int> g_tracked_count{0};
std::atomic<int> g_tracked_end{0};  // one past the highest descriptor ever tracked
std::atomic<pid_t> g_owner{0};
}  // namespace

namespace dwsim {

pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;

bool tracked(int fd) {
    return static_cast<unsigned>(fd) < static_cast<unsigned>(kTableSize) &&
           g_tracked[fd].load(std::memory_order_acquire) != 0;
}

ssize_t libc_read(int fd, void* buf, size_t count) { return next_read.get()(fd, buf, count); }

ssize_t libc_write(int fd, const void* buf, size_t count) {
    return next_write.get()(fd, buf, count);
}

static_assert(std::is_nothrow_default_constructible<Device>::value, "first use can't fail");

// Built in static storage and never destroyed, so that calls made while the process exits
// still find it.
Device& device() {
    alignas(Device) static unsigned char storage[sizeof(Device)];
    static Device* const instance = new (storage) Device;
    return *instance;
}

}  // namespace dwsim

using dwsim::device;
using dwsim::tracked;

namespace {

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

constexpr int kOverflowErrno = -dirwake::kQueueOverflow;

// The log keeps the most recent entries and counts those it let go, so that a device that is
// used for days (mirror mode's job) or answers a busy loop holds a bounded amount of memory.
constexpr size_t kLogLimit = DWSIM_LOG_LIMIT;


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
        Device& d = device();
        if (d.log.size() < kLogLimit) {
            d.log.push_back(LogRecord{head, std::move(data)});
            return;
        }
        d.log[d.log_start] = LogRecord{head, std::move(data)};
        d.log_start = (d.log_start + 1) % kLogLimit;
        ++d.log_dropped;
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

void clear_log(Device& d) {
    d.log.clear();
    d.log_start = 0;
    d.log_dropped = 0;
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

}  // namespace

namespace dwsim {

Channel* channel_of(Device& d, int fd) {
    auto it = d.channels.find(d.channel_of[fd]);
    return it == d.channels.end() ? nullptr : &it->second;
}

// A descriptor is readable while the script holds an item or its own channel does.
bool wants_readable(Device& d, int fd) {
    if (!d.queue.empty()) return true;
    const Channel* channel = channel_of(d, fd);
    return channel != nullptr && (!channel->queue.empty() || channel->overflow);
}

void sync_readable(Device& d) {
    int end = g_tracked_end.load(std::memory_order_relaxed);
    for (int fd = 0; fd < end; ++fd) {
        if (!tracked(fd)) continue;
        bool want = wants_readable(d, fd);
        if (want == d.readable[fd]) continue;
        d.readable[fd] = want;
        set_readable(fd, want);
    }
}

// fd is no longer a device descriptor; its channel ends with its last descriptor.
void release(Device& d, int fd) {
    untrack(fd);
    const uint32_t id = d.channel_of[fd];
    d.channel_of[fd] = 0;
    d.readable[fd] = false;
    auto it = d.channels.find(id);
    if (it == d.channels.end() || --it->second.ports != 0) return;
    const bool watched = !it->second.watches.empty();
    d.channels.erase(it);
    if (watched) dwsim::mirror_reconcile(d);
}

}  // namespace dwsim

using dwsim::channel_of;
using dwsim::release;
using dwsim::sync_readable;

namespace {

// fd is a new name for the eventfd (and the channel) of the device descriptor from.
void share(Device& d, int fd, int from) {
    d.channel_of[fd] = d.channel_of[from];
    d.readable[fd] = d.readable[from];
    if (Channel* channel = channel_of(d, fd)) ++channel->ports;
}

// A descriptor libc just handed out for something else: if the table still lists its number,
// the device descriptor that had it was closed behind this library's back.
int forget_stale(int fd) {
    if (fd >= 0 && mine(fd)) {
        Lock lock;
        if (tracked(fd)) release(device(), fd);
    }
    return fd;
}

// A new descriptor that shares the device descriptor from's eventfd.
int adopt(int fd, int from) {
    if (track(fd)) {
        share(device(), fd, from);
        return fd;
    }
    next_close.get()(fd);
    errno = EMFILE;
    return -1;
}

int make_descriptor(Device& d, int flags) {
    uint32_t id = 0;
    try {
        while (id == 0 || d.channels.count(id) != 0) id = d.next_channel++;
        d.channels[id].ports = 1;
    } catch (...) {
        return -ENOMEM;
    }
    int fd = eventfd(0, EFD_NONBLOCK | ((flags & O_CLOEXEC) != 0 ? EFD_CLOEXEC : 0));
    if (fd < 0 || !track(fd)) {
        const int err = fd < 0 ? errno : EMFILE;
        if (fd >= 0) next_close.get()(fd);
        d.channels.erase(id);
        return -err;
    }
    d.channel_of[fd] = id;
    d.readable[fd] = false;
    sync_readable(d);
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

// The script's items come first, then what mirror mode queued for the descriptor; a channel in
// the overflow state fails every read with EXFULL once its records are read, until a reset.
// A block is never split: a buffer too small for it gets EINVAL and the block stays queued.
ssize_t take_item(Device& d, int fd, void* buf, size_t count, std::vector<uint8_t>& delivered) {
    Channel* channel = channel_of(d, fd);
    std::list<Item>* queue = &d.queue;
    if (queue->empty() && channel != nullptr) queue = &channel->queue;
    if (queue->empty()) return channel != nullptr && channel->overflow ? -kOverflowErrno : 0;
    Item& item = queue->front();
    if (item.error == 0 && item.bytes.size() > count) return -EINVAL;
    if (item.error == 0 && !item.bytes.empty() && buf == nullptr) return -EFAULT;
    ssize_t result = item.error != 0 ? -item.error : static_cast<ssize_t>(item.bytes.size());
    if (!item.bytes.empty()) std::memcpy(buf, item.bytes.data(), item.bytes.size());
    if (!item.mirrored || d.log_mirrored) delivered = std::move(item.bytes);
    queue->pop_front();
    return result;
}

ssize_t serve_read(int fd, void* buf, size_t count) {
    Device& d = device();
    std::vector<uint8_t> delivered;
    ssize_t result = take_item(d, fd, buf, count, delivered);
    sync_readable(d);
    dwsim_log_entry head = log_head(DWSIM_READ, fd, result);
    head.size = count;
    append_log(head, std::move(delivered));
    return fail_with(result);
}

// One write carries one whole request; the answer for its kind applies only once it is
// well-formed, and after the requests it lets through first.
ssize_t answer_request(Device& d, const void* buf, size_t count) {
    if (count < dirwake::kRequestHeaderSize || count % 4 != 0) return -EINVAL;
    if (buf == nullptr) return -EFAULT;
    dirwake::dirwake_request_t request;
    std::memcpy(&request, buf, sizeof request);
    if (request.ulSign != dirwake::kRequestSignature || request.cbRequest != count) return -EINVAL;
    auto answer = d.write_errors.find(request.idRequest);
    if (answer == d.write_errors.end()) return static_cast<ssize_t>(count);
    if (answer->second.accepted > 0) {
        --answer->second.accepted;
        return static_cast<ssize_t>(count);
    }
    return -answer->second.err;
}

ssize_t serve_write(int fd, const void* buf, size_t count) {
    Device& d = device();
    ssize_t result = dwsim::apply_to_mirror(d, fd, buf, count, answer_request(d, buf, count));
    dwsim_log_entry head = log_head(DWSIM_WRITE, fd, result);
    head.size = count;
    append_log(head, buf, result == -EFAULT ? 0 : count);
    return fail_with(result);
}

int close_device(int fd) {
    release(device(), fd);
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
            return copy < 0 ? copy : adopt(copy, fd);
        }
    }
    return forget_stale(make());
}

// After dup2/dup3 made newfd what oldfd is: whatever device descriptor newfd was is gone.
int retarget(int oldfd, int newfd) {
    if (tracked(newfd)) {
        log_close(newfd, 0);
        release(device(), newfd);
    }
    return tracked(oldfd) ? adopt(newfd, oldfd) : newfd;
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
    uint64_t end =
        std::min<uint64_t>(uint64_t{last} + 1, g_tracked_end.load(std::memory_order_relaxed));
    for (uint64_t fd = first; fd < end; ++fd) {
        if (tracked(static_cast<int>(fd))) return true;
    }
    return false;
}

void forget_range(unsigned first, unsigned last) {
    uint64_t end =
        std::min<uint64_t>(uint64_t{last} + 1, g_tracked_end.load(std::memory_order_relaxed));
    for (uint64_t fd = first; fd < end; ++fd) {
        int n = static_cast<int>(fd);
        if (!tracked(n)) continue;
        release(device(), n);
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

// A forked child's device descriptors share their eventfds with the parent's: a read in the
// child would drain the counter the parent keeps in step with its queue. Each channel gets an
// eventfd of its own under the same numbers; one that can't be had is closed in the child, whose
// calls on it then fail with EBADF.
void give_own_eventfds(Device& d) {
    std::map<uint32_t, int> fresh;  // channel -> its new eventfd
    const int end = g_tracked_end.load(std::memory_order_relaxed);
    for (int fd = 0; fd < end; ++fd) {
        if (!tracked(fd)) continue;
        const uint32_t id = d.channel_of[fd];
        auto made = fresh.find(id);
        int own = made != fresh.end() ? made->second : eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (made == fresh.end()) fresh.emplace(id, own);
        const int fd_flags = next_fcntl.get()(fd, F_GETFD);
        const int cloexec = fd_flags >= 0 && (fd_flags & FD_CLOEXEC) != 0 ? O_CLOEXEC : 0;
        d.readable[fd] = false;
        if (own < 0 || next_dup3.get()(own, fd, cloexec) < 0) {
            release(d, fd);
            next_close.get()(fd);
        }
    }
    for (const auto& made : fresh) {
        if (made.second >= 0) next_close.get()(made.second);
    }
}

// What mirror mode queued before the fork is owed to the parent, which reads it.
void drop_mirrored_items(Device& d) {
    for (auto& entry : d.channels) {
        entry.second.queue.remove_if([](const Item& item) { return item.mirrored; });
        entry.second.overflow = false;
    }
}

void before_fork() { pthread_mutex_lock(&dwsim::g_mutex); }
void after_fork_in_parent() { pthread_mutex_unlock(&dwsim::g_mutex); }
void after_fork_in_child() {
    g_owner.store(getpid(), std::memory_order_relaxed);
    Device& d = device();
    // The sources' descriptors are the parent's kernel objects too: the child lets go of them
    // before anything could change their watches.
    dwsim::mirror_forget(d, dwsim::Forget::kAfterFork);
    drop_mirrored_items(d);
    try {
        give_own_eventfds(d);
    } catch (...) {
    }
    sync_readable(d);
    pthread_mutex_unlock(&dwsim::g_mutex);
}

__attribute__((constructor)) void start() {
    g_owner.store(getpid(), std::memory_order_relaxed);
    dwsim::mirror_init(device());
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

DWSIM_INTERPOSE int __open_2(const char* path, int flags) {
    return open2_path(next_open_2, path, flags);
}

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
    return dwsim_set_write_error_after(kind, err, 0);
}

int dwsim_set_write_error_after(unsigned kind, int err, uint64_t accepted) {
    if (kind > 0xFFFFu || (err != 0 && !valid_errno(err))) return -EINVAL;
    return guarded([=] {
        Lock lock;
        auto& answers = device().write_errors;
        if (err == 0) {
            answers.erase(static_cast<uint16_t>(kind));
        } else {
            answers[static_cast<uint16_t>(kind)] = dwsim::WriteAnswer{err, accepted};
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
    clear_log(d);
    d.log_mirrored = false;
    for (auto& channel : d.channels) {
        channel.second.queue.clear();
        channel.second.overflow = false;
    }
    dwsim::mirror_forget(d, dwsim::Forget::kReset);
    sync_readable(d);
}

void dwsim_clear_log(void) {
    Lock lock;
    clear_log(device());
}

uint64_t dwsim_log_dropped(void) {
    Lock lock;
    return device().log_dropped;
}

void dwsim_log_mirrored(int keep) {
    Lock lock;
    device().log_mirrored = keep != 0;
}

size_t dwsim_queue_length(void) {
    Lock lock;
    const Device& d = device();
    size_t items = d.queue.size();
    for (const auto& channel : d.channels) {
        items += channel.second.queue.size() + (channel.second.overflow ? 1 : 0);
    }
    return items;
}

int dwsim_mirror_backend(void) {
    Lock lock;
    const dwsim::SourceKind* kind = dwsim::mirror_source(device());
    return kind != nullptr ? kind->backend : 0;
}

const char* dwsim_mirror_source(void) {
    Lock lock;
    const dwsim::SourceKind* kind = dwsim::mirror_source(device());
    return kind != nullptr ? kind->name : nullptr;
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
    const Device& d = device();
    if (index >= d.log.size()) return -ERANGE;
    const LogRecord& record = d.log[(d.log_start + index) % d.log.size()];
    *entry = record.head;
    size_t n = std::min(capacity, record.data.size());
    if (n != 0) std::memcpy(data, record.data.data(), n);
    return 0;
}

}  // extern "C"
