// Mirror mode: the watches each channel asks for, the sources that watch the directories
// (sources.h, in the order of kSourceKinds), one reading thread per source, and the records
// queued for each channel (mirror.h makes them). Called from simdev.cpp under the device's lock;
// the reading threads take the lock themselves.

#include "mirror_mode.h"

#include "dirwake/device.h"

#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace dwsim {

const SourceKind kSourceKinds[kSourceCount] = {
    {"fanotify", DWSIM_FANOTIFY, fanotify_usable, make_fanotify_source},
    {"inotify", DWSIM_INOTIFY, always_usable, make_inotify_source},
};

namespace {

// Records mirror mode lets wait unread for one channel; past this, changes are dropped and the
// channel is in the overflow state, as a real device's full queue is.
constexpr size_t kMirrorQueueLimit = 1024;
// How long an inotify MOVED_FROM may wait for the MOVED_TO that makes it a rename.
constexpr int kPairWaitMs = 10;
// How long a read waits for more changes while the programs are behind.
constexpr long kGatherNs = 2000000;
// How many directories of the watched trees are watched besides the ones asked for.
constexpr size_t kMaxTreeDirs = 4096;
constexpr const char kMirrorEnv[] = "DIRWAKE_SIMDEV_MIRROR";
constexpr const char kBackendEnv[] = "DIRWAKE_SIMDEV_MIRROR_BACKEND";

bool env_is(const char* name, const char* value) {
    const char* set = std::getenv(name);
    return set != nullptr && std::strcmp(set, value) == 0;
}

uint32_t kinds_in(const Channel& channel, const std::string& dir) {
    if (dir.empty()) return 0;
    auto it = channel.watches.find(dir);
    return it == channel.watches.end() ? 0 : it->second;
}

// The kinds every channel asked for in dir, together.
uint32_t asked_kinds(const Device& d, const std::string& dir) {
    uint32_t kinds = 0;
    for (const auto& channel : d.channels) kinds |= kinds_in(channel.second, dir);
    return kinds;
}

bool under(const std::string& path, const std::string& top) {
    return path != top && at_or_under(path, top);
}

// Whether path lies inside the tree of a directory some channel watches.
bool in_watched_tree(const Device& d, const std::string& path) {
    for (const auto& channel : d.channels) {
        for (const auto& watch : channel.second.watches) {
            if (under(path, watch.first)) return true;
        }
    }
    return false;
}

// The stderr note, once per process, on why records carry pid 0.
void note_no_pids(Mirror& m, const SourceKind& kind, const std::string& why) {
    if (m.noted) return;
    m.noted = true;
    std::string line = std::string("libdirwake_simdev: mirror mode watches with ") + kind.name +
                       ", so its records carry pid 0: " + why + "\n";
    libc_write(2, line.data(), line.size());
}

void* mirror_main(void* arg);

// Signals stay with the application's threads: blocked in the reader from its first instant.
int spawn_mirror_thread(Source* source) {
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) return rc;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    pthread_t thread;
    rc = pthread_create(&thread, &attr, mirror_main, source);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    pthread_attr_destroy(&attr);
    return rc;
}

// Each source has a reading thread of its own, started with it.
int start_source(Device& d, std::unique_ptr<Source>& slot, std::unique_ptr<Source>&& made) {
    if (!made) return -errno;
    if (tracked(made->fd())) release(d, made->fd());  // a device descriptor closed behind our back
    int rc = spawn_mirror_thread(made.get());
    if (rc != 0) return -rc;
    slot = std::move(made);
    return 0;
}

bool is_last(size_t i) { return i + 1 == kSourceCount; }

// A source is tried once per process, with the first watch that needs it; the last one, the
// fallback, whenever it is missing. Those before the one the environment chose are never used.
int try_source(Device& d, size_t i) {
    Mirror& m = d.mirror;
    const SourceKind& kind = kSourceKinds[i];
    if (m.sources[i]) return 0;
    if (m.tried[i] && !is_last(i)) return -EPERM;
    m.tried[i] = true;
    std::string why;
    int rc = -EPERM;
    if (i < m.first_source) {
        why = std::string(kBackendEnv) + "=" + kSourceKinds[m.first_source].name + " chose it";
    } else if (kind.usable(why)) {
        rc = start_source(d, m.sources[i], kind.make(why));
        if (rc < 0 && why.empty()) why = std::string(kind.name) + ": " + strerror(-rc);
    }
    if (rc < 0 && !is_last(i)) m.why_no_pids = why;
    return rc;
}

// Errors of the directory itself, which inotify would give as well.
bool directory_error(int rc) {
    return rc == -ENOENT || rc == -ENOTDIR || rc == -EACCES || rc == -ELOOP || rc == -ENAMETOOLONG;
}

// Why the records of a source that doesn't say who made a change carry pid 0.
std::string why_no_pids(const Mirror& m) {
    return m.why_no_pids.empty() ? std::string(kSourceKinds[0].name) + " stopped reading"
                                 : m.why_no_pids;
}

// A directory no source watches yet: the first source that can watch it.
int watch_new_dir(Device& d, const std::string& dir, uint32_t wanted, bool asked, Source*& chosen) {
    Mirror& m = d.mirror;
    std::string why;  // a source before the chosen one that couldn't watch dir
    for (size_t i = 0; i < kSourceCount; ++i) {
        int rc = try_source(d, i);
        if (rc < 0 && is_last(i)) return rc;
        if (rc < 0) continue;
        Source& source = *m.sources[i];
        rc = source.watch(dir, wanted, !asked);
        chosen = &source;
        if (rc != 0 && !directory_error(rc) && !is_last(i)) {
            why = std::string(kSourceKinds[i].name) + " can't watch " + dir + " (" + strerror(-rc) +
                  ")";
            continue;
        }
        if (rc == 0 && asked && !source.reports_pids()) {
            note_no_pids(m, kSourceKinds[i], why.empty() ? why_no_pids(m) : why);
        }
        return rc;
    }
    return -ENOSYS;  // not reached: the last source answers
}

// Watches dir with the source that watches it already, the one given, or a chosen one.
int watch_dir(Device& d, const std::string& dir, uint32_t wanted, Source* source, bool asked) {
    Mirror& m = d.mirror;
    auto known = m.dirs.find(dir);
    if (known != m.dirs.end()) source = known->second.source;
    int rc = source != nullptr ? source->watch(dir, wanted, !asked)
                               : watch_new_dir(d, dir, wanted, asked, source);
    if (rc < 0) return rc;
    if (known == m.dirs.end()) {
        m.dirs[dir] = DirWatch{source, wanted, asked};
        if (!asked) ++m.tree_dirs;
    } else {
        if (known->second.asked && !asked) ++m.tree_dirs;
        if (!known->second.asked && asked) --m.tree_dirs;
        known->second.wanted = wanted;
        known->second.asked = asked;
    }
    return 0;
}

void unwatch_dir(Mirror& m, std::map<std::string, DirWatch>::iterator it) {
    it->second.source->unwatch(it->first);
    if (!it->second.asked) --m.tree_dirs;
    m.cache.drop(it->first);
    m.dirs.erase(it);
}

// A directory on the same filesystem as the top of its tree: a rename can't cross into another.
bool same_fs_directory(const std::string& path, dev_t fs) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == fs;
}

// Watches the directories below top, as far as the limit lets, for the renames into and out of
// the watched directories.
void watch_tree(Device& d, const std::string& top, Source* source) {
    struct stat top_st;
    if (stat(top.c_str(), &top_st) != 0) return;
    std::vector<std::string> pending{top};
    while (!pending.empty() && d.mirror.tree_dirs < kMaxTreeDirs) {
        std::string dir = std::move(pending.back());
        pending.pop_back();
        if (dir != top && watch_dir(d, dir, kSeenForTree, source, false) < 0) continue;
        DIR* listing = opendir(dir.c_str());
        if (listing == nullptr) continue;
        while (const dirent* entry = readdir(listing)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
                continue;
            }
            if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
            std::string sub = join_path(dir, entry->d_name);
            if (d.mirror.dirs.count(sub) == 0 && same_fs_directory(sub, top_st.st_dev)) {
                pending.push_back(std::move(sub));
            }
        }
        closedir(listing);
    }
}

// Brings the sources' watches in line with what the channels ask for: a directory no channel
// asks for any more is watched only while it is inside a watched tree.
}  // namespace

void mirror_reconcile(Device& d) noexcept {
    Mirror& m = d.mirror;
    try {
        for (auto it = m.dirs.begin(); it != m.dirs.end();) {
            auto next = std::next(it);
            const uint32_t kinds = asked_kinds(d, it->first);
            if (kinds != 0) {
                const uint32_t wanted = seen_for_kinds(kinds);
                if (wanted != it->second.wanted) watch_dir(d, it->first, wanted, nullptr, true);
            } else if (in_watched_tree(d, it->first)) {
                if (it->second.asked) {
                    m.cache.drop(it->first);
                    watch_dir(d, it->first, kSeenForTree, nullptr, false);
                }
            } else {
                unwatch_dir(m, it);
            }
            it = next;
        }
    } catch (...) {
    }
}

namespace {

int mirror_watch(Device& d, Channel& channel, const std::string& dir, uint32_t kinds) {
    auto previous = channel.watches.find(dir);
    const bool had = previous != channel.watches.end();
    const uint32_t had_kinds = had ? previous->second : 0;
    channel.watches[dir] = kinds;
    int rc = watch_dir(d, dir, seen_for_kinds(asked_kinds(d, dir)), nullptr, true);
    if (rc < 0) {
        if (had) {
            channel.watches[dir] = had_kinds;
        } else {
            channel.watches.erase(dir);
        }
        return rc;
    }
    d.mirror.cache.fill(dir);
    watch_tree(d, dir, d.mirror.dirs.at(dir).source);
    return 0;
}

void mirror_unwatch(Device& d, Channel& channel, const std::string& dir) {
    if (channel.watches.erase(dir) != 0) mirror_reconcile(d);
}

// The tree below the watched directories follows the directories made, removed and moved.
void follow_tree(Device& d, const Change& change) {
    if ((change.what & seen::kIsDir) == 0) return;
    Mirror& m = d.mirror;
    auto parent = m.dirs.find(change.dir);
    if (parent == m.dirs.end()) return;
    const uint32_t what = change.what & ~seen::kIsDir;
    const std::string path = join_path(change.dir, change.name);
    if (what == seen::kCreate || what == seen::kMovedIn) {
        if (m.dirs.count(path) == 0 && m.tree_dirs < kMaxTreeDirs &&
            watch_dir(d, path, kSeenForTree, parent->second.source, false) == 0) {
            watch_tree(d, path, parent->second.source);
        }
        return;
    }
    const bool gone = what == seen::kDelete || what == seen::kMovedOut;
    const std::string from =
        what == seen::kRename ? join_path(change.old_dir, change.old_name) : path;
    if (!gone && what != seen::kRename) return;
    for (auto it = m.dirs.begin(); it != m.dirs.end();) {
        auto next = std::next(it);
        if (!it->second.asked && (it->first == from || under(it->first, from))) {
            if (gone) {
                unwatch_dir(m, it);
            } else {
                // the source follows the rename itself, as it reads it
                std::string to = path + it->first.substr(from.size());
                DirWatch moved = it->second;
                m.dirs.erase(it);
                m.dirs[to] = moved;
            }
        }
        it = next;
    }
}

// A block of records for one channel, and how many records it holds.
struct Counted {
    Block bytes;
    size_t records = 0;
};

// The limit counts the records waiting, whatever blocks they came in. Out of memory, the record
// is lost like one past the limit.
void queue_for(Channel& channel, std::vector<Counted>& blocks, bool overflow) noexcept {
    size_t waiting = 0;
    for (const Item& item : channel.queue) waiting += item.records;
    try {
        for (auto& block : blocks) {
            if (channel.overflow) break;
            if (waiting + block.records > kMirrorQueueLimit) {
                channel.overflow = true;
                break;
            }
            waiting += block.records;
            channel.queue.push_back(Item{0, std::move(block.bytes), true, block.records});
        }
    } catch (...) {
        channel.overflow = true;
    }
    if (overflow) channel.overflow = true;
}

// Each channel gets the records of the directories it watches, for the kinds it asked for;
// a rename or a link counts in both its directories.
void dispatch(Device& d, const std::vector<Record>& records, bool overflow) {
    for (auto& entry : d.channels) {
        Channel& channel = entry.second;
        if (channel.watches.empty()) continue;
        std::vector<Counted> blocks;
        for (const auto& record : records) {
            const uint32_t kinds = kinds_in(channel, record.dir) | kinds_in(channel, record.dir2);
            if ((kinds & record.kind) == 0) continue;
            if (blocks.empty() || blocks.back().bytes.size() + record.bytes.size() > kMaxBlock) {
                blocks.emplace_back();
            }
            Block& block = blocks.back().bytes;
            block.insert(block.end(), record.bytes.begin(), record.bytes.end());
            ++blocks.back().records;
        }
        queue_for(channel, blocks, overflow);
    }
    sync_readable(d);
}

// What one read of a source, or the end of a wait for a rename's second half, brought.
void take_changes(Source* source, const char* buf, size_t size) noexcept {
    Lock lock;
    Device& d = device();
    bool overflow = false;
    try {
        std::vector<Change> changes;
        if (buf != nullptr) source->parse(buf, size, changes, overflow);
        if (buf == nullptr || overflow) source->settle(changes);
        for (const auto& change : changes) follow_tree(d, change);
        d.mirror.translator.add(changes, buf == nullptr || overflow);
        dispatch(d, d.mirror.translator.take(), overflow);
    } catch (...) {
        d.mirror.translator.clear();
        for (auto& channel : d.channels) {
            if (!channel.second.watches.empty()) channel.second.overflow = true;
        }
        sync_readable(d);
    }
}

bool holding(Source* source) {
    Lock lock;
    return source->holding() || device().mirror.translator.holding();
}

// Whether a program has not yet read what was queued for it: it is busy, and the next changes
// can wait a moment to come with more of theirs.
bool readers_behind() {
    Lock lock;
    for (const auto& channel : device().channels) {
        if (!channel.second.watches.empty() && !channel.second.queue.empty()) return true;
    }
    return false;
}

// While the programs are behind, each read waits a moment for more changes: one block (and one
// wake-up of the program) then carries many changes instead of one or two each. A program that
// keeps up gets each change at once.
void gather() {
    timespec pause{0, kGatherNs};
    nanosleep(&pause, nullptr);
}

// Returns the errno that ended reading: the descriptor is gone or broken.
int read_changes(Source* source, int fd) {
    std::vector<char> buf;
    try {
        buf.resize(64 * 1024);
    } catch (...) {
        return ENOMEM;
    }
    for (;;) {
        pollfd watch{fd, POLLIN, 0};
        int ready = poll(&watch, 1, holding(source) ? kPairWaitMs : -1);
        if (ready == 0) take_changes(source, nullptr, 0);
        if (ready <= 0) {
            if (ready < 0 && errno != EINTR) return errno;
            continue;
        }
        if (watch.revents & POLLNVAL) return EBADF;
        if (readers_behind()) gather();
        ssize_t got = libc_read(fd, buf.data(), buf.size());
        if (got > 0) take_changes(source, buf.data(), static_cast<size_t>(got));
        if (got < 0 && errno != EAGAIN && errno != EINTR) return errno;
    }
}

// The thread never touches Python and is detached: process exit does not wait for it.
void* mirror_main(void* arg) {
    auto* source = static_cast<Source*>(arg);
    const int err = read_changes(source, source->fd());
    Lock lock;
    Device& d = device();
    Mirror& m = d.mirror;
    if (err == EBADF) source->disown();  // the number may be someone else's now
    for (auto it = m.dirs.begin(); it != m.dirs.end();) {
        auto next = std::next(it);
        if (it->second.source == source) {
            if (!it->second.asked) --m.tree_dirs;
            m.dirs.erase(it);
        }
        it = next;
    }
    for (auto& slot : m.sources) {
        if (slot.get() == source) slot.reset();
    }
    return nullptr;
}

std::string watch_key(const char* folder, size_t size) {
    std::string dir(folder, strnlen(folder, size));
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

}  // namespace

void mirror_init(Device& d) {
    d.mirror.enabled = env_is(kMirrorEnv, "1");
    for (size_t i = 0; i < kSourceCount; ++i) {
        if (env_is(kBackendEnv, kSourceKinds[i].name)) d.mirror.first_source = i;
    }
}

// A forked child has no reading threads: it starts sources of its own with its first watch.
void mirror_forget(Device& d, Forget how) {
    Mirror& m = d.mirror;
    for (auto& channel : d.channels) channel.second.watches.clear();
    for (size_t i = 0; i < kSourceCount; ++i) {
        if (how == Forget::kAfterFork) {
            m.sources[i].reset();
            m.tried[i] = false;
        } else if (m.sources[i]) {
            m.sources[i]->forget();
        }
    }
    m.dirs.clear();
    m.tree_dirs = 0;
    m.cache.clear();
    m.translator.clear();
}

const SourceKind* mirror_source(const Device& d) {
    for (size_t i = 0; i < kSourceCount; ++i) {
        if (d.mirror.sources[i]) return &kSourceKinds[i];
    }
    return nullptr;
}

// An accepted add-watch or remove-watch request acts on the descriptor's watches, and its
// answer becomes the kernel's errno when the directory can't be watched. A queue reset empties
// what mirror mode queued for the descriptor and ends its overflow state.
ssize_t apply_to_mirror(Device& d, int fd, const void* buf, size_t count,
                        ssize_t accepted) noexcept {
    if (accepted < 0 || !d.mirror.enabled) return accepted;
    Channel* channel = channel_of(d, fd);
    if (channel == nullptr) return accepted;
    dirwake::dirwake_request_t request;
    std::memcpy(&request, buf, sizeof request);
    if (request.idRequest == dirwake::kResetQueue) {
        channel->queue.clear();
        channel->overflow = false;
        sync_readable(d);
        return accepted;
    }
    if (request.idRequest != dirwake::kAddWatch && request.idRequest != dirwake::kRemoveWatch) {
        return accepted;
    }
    if (request.cbFolder > count - sizeof request) return -EINVAL;
    try {
        const char* folder = static_cast<const char*>(buf) + sizeof request;
        std::string dir = watch_key(folder, request.cbFolder);
        if (request.idRequest == dirwake::kRemoveWatch) {
            mirror_unwatch(d, *channel, dir);
            return accepted;
        }
        int rc = mirror_watch(d, *channel, dir, request.mEvents);
        return rc < 0 ? rc : accepted;
    } catch (...) {
        return -ENOMEM;
    }
}

}  // namespace dwsim
