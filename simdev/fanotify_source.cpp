// Mirror mode's fanotify source: every event carries the pid of the process that made the
// change. Events name their directory by file handle (the group reports the directory's handle
// and the entry's name), so each watched directory's handle is taken when it is watched and
// looked up when an event comes; a rename comes as one event with both names (see sources.h).

#include "sources.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <map>
#include <unordered_map>
#include <utility>

namespace dwsim {
namespace {

// The fanotify interface, numbered here because older kernel headers lack the newer ones.
constexpr uint64_t kFanAccess = 0x1;
constexpr uint64_t kFanModify = 0x2;
constexpr uint64_t kFanAttrib = 0x4;
constexpr uint64_t kFanCloseWrite = 0x8;
constexpr uint64_t kFanCloseNoWrite = 0x10;
constexpr uint64_t kFanOpen = 0x20;
constexpr uint64_t kFanCreate = 0x100;
constexpr uint64_t kFanDelete = 0x200;
constexpr uint64_t kFanOverflow = 0x4000;
constexpr uint64_t kFanOnChild = 0x08000000;
constexpr uint64_t kFanRename = 0x10000000;  // Linux 5.17
constexpr uint64_t kFanOnDir = 0x40000000;
constexpr unsigned kFanClassNotif = 0x0;
constexpr unsigned kFanCloexec = 0x1;
constexpr unsigned kFanNonblock = 0x2;
constexpr unsigned kFanReportFid = 0x200;
constexpr unsigned kFanReportDfidName = 0x400 | 0x800;  // directory handle and entry name
constexpr unsigned kFanReportTargetFid = 0x1000;        // Linux 5.17
constexpr unsigned kFanMarkAdd = 0x1;
constexpr unsigned kFanMarkRemove = 0x2;
constexpr unsigned kFanMarkOnlyDir = 0x8;
constexpr uint8_t kInfoFid = 1;
constexpr uint8_t kInfoDfidName = 2;
constexpr uint8_t kInfoOldDfidName = 10;
constexpr uint8_t kInfoNewDfidName = 12;
constexpr uint8_t kMetadataVersion = 3;
constexpr int kCapSysAdmin = 21;
static_assert(FAN_MODIFY == kFanModify && FAN_CREATE == kFanCreate && FAN_ONDIR == kFanOnDir &&
                  FAN_EVENT_ON_CHILD == kFanOnChild && FAN_Q_OVERFLOW == kFanOverflow &&
                  FAN_REPORT_FID == kFanReportFid,
              "fanotify numbers as the kernel headers have them");
static_assert(FANOTIFY_METADATA_VERSION == kMetadataVersion, "event layout version 3");

// Event metadata and the header of each information record after it.
static_assert(sizeof(fanotify_event_metadata) == 24, "event metadata is 24 bytes");
static_assert(offsetof(fanotify_event_metadata, mask) == 8 &&
                  offsetof(fanotify_event_metadata, pid) == 20,
              "mask at 8, pid at 20");
struct InfoHeader {
    uint8_t type;
    uint8_t pad;
    uint16_t len;
};
static_assert(sizeof(InfoHeader) == 4, "information header is 4 bytes");
constexpr size_t kFsidSize = 8;
constexpr size_t kHandleHead = sizeof(file_handle);  // handle_bytes and handle_type
static_assert(kHandleHead == 8, "file handle header is 8 bytes");

// Child events, in the order one merged event's bits are taken apart.
struct Bit {
    uint64_t fan;
    uint32_t seen;
};
constexpr Bit kOrder[] = {
    {kFanCreate, seen::kCreate},
    {kFanOpen, seen::kOpen},
    {kFanAccess, seen::kAccess},
    {kFanModify, seen::kModify},
    {kFanAttrib, seen::kAttrib},
    {kFanCloseWrite, seen::kCloseWrite},
    {kFanCloseNoWrite, seen::kCloseNoWrite},
    {kFanDelete, seen::kDelete},
};

uint64_t fanotify_mask(uint32_t wanted) {
    uint64_t mask = kFanOnDir;
    if (wanted & seen::kMoves) mask |= kFanRename;
    for (const Bit& bit : kOrder) {
        if (wanted & bit.seen) mask |= bit.fan;
    }
    if (mask &
        (kFanOpen | kFanAccess | kFanModify | kFanAttrib | kFanCloseWrite | kFanCloseNoWrite)) {
        mask |= kFanOnChild;
    }
    return mask;
}

// A directory's identity as events give it: filesystem id, handle type and handle bytes.
std::string handle_key(const unsigned char* fsid, int type, const unsigned char* bytes,
                       size_t size) {
    std::string key(reinterpret_cast<const char*>(fsid), kFsidSize);
    key.append(reinterpret_cast<const char*>(&type), sizeof type);
    key.append(reinterpret_cast<const char*>(bytes), size);
    return key;
}

struct Handle {
    file_handle head;
    unsigned char bytes[MAX_HANDLE_SZ];
};

// -errno when the directory has no handle (a filesystem that can't give one).
int key_of(const std::string& dir, std::string& key) {
    struct statfs fs;
    Handle handle{};
    handle.head.handle_bytes = MAX_HANDLE_SZ;
    int mount_id = 0;
    if (statfs(dir.c_str(), &fs) != 0) return -errno;
    if (name_to_handle_at(AT_FDCWD, dir.c_str(), &handle.head, &mount_id, AT_SYMLINK_FOLLOW) != 0) {
        return -errno;
    }
    unsigned char fsid[kFsidSize];
    static_assert(sizeof fs.f_fsid == kFsidSize, "fsid is 8 bytes");
    std::memcpy(fsid, &fs.f_fsid, kFsidSize);
    key = handle_key(fsid, handle.head.handle_type, handle.head.f_handle, handle.head.handle_bytes);
    return 0;
}

bool may_administer() {
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &head, data) != 0) return false;
    return (data[kCapSysAdmin / 32].effective & (1u << (kCapSysAdmin % 32))) != 0;
}

// One directory-and-name information record, resolved.
struct Place {
    bool found = false;
    std::string dir;
    std::string name;
};

// A change, and the handle of the file or directory it happened to (empty when the event had
// none): the kernel merges one process's unread events on one name only while they are about
// the same object.
struct Seen {
    Change change;
    std::string object;
};

bool is_removal(const Seen& seen) { return (seen.change.what & seen::kDelete) != 0; }

bool is_arrival(const Seen& seen) {
    return (seen.change.what & (seen::kRename | seen::kMovedIn)) != 0;
}

// The object and the name it is at, as one key.
std::string object_at(const Seen& seen) {
    return seen.object + '\0' + join_path(seen.change.dir, seen.change.name);
}

// An event merged into one from before a rename that took its object away from the name and
// back carries the removal where the first of them stood: the removal comes after the last
// rename that brought the object back, which the name held it from until it was removed.
void order_removals(std::vector<Seen>& changes) {
    constexpr size_t kStays = SIZE_MAX;
    std::vector<size_t> after(changes.size(), kStays);
    std::unordered_map<std::string, size_t> last_arrival;
    bool moves = false;
    for (size_t i = changes.size(); i-- > 0;) {
        const Seen& seen = changes[i];
        if (seen.object.empty() || !(is_arrival(seen) || is_removal(seen))) continue;
        if (is_arrival(seen)) {
            last_arrival.emplace(object_at(seen), i);  // the first found is the last
            continue;
        }
        auto arrival = last_arrival.find(object_at(seen));
        if (arrival != last_arrival.end()) {
            after[i] = arrival->second;
            moves = true;
        }
    }
    if (!moves) return;
    std::multimap<size_t, size_t> moved;  // arrival -> removals after it, in order
    for (size_t i = 0; i < changes.size(); ++i) {
        if (after[i] != kStays) moved.emplace(after[i], i);
    }
    std::vector<Seen> ordered;
    ordered.reserve(changes.size());
    for (size_t i = 0; i < changes.size(); ++i) {
        if (after[i] != kStays) continue;
        ordered.push_back(std::move(changes[i]));
        auto range = moved.equal_range(i);
        for (auto it = range.first; it != range.second; ++it) {
            ordered.push_back(std::move(changes[it->second]));
        }
    }
    changes = std::move(ordered);
}

class FanotifySource final : public Source {
public:
    explicit FanotifySource(int fd) : Source(fd) {}

    bool reports_pids() const override { return true; }

    int watch(const std::string& dir, uint32_t wanted, bool follows) override {
        std::string key;
        int rc = key_of(dir, key);
        if (rc < 0) return rc;
        const uint64_t mask = fanotify_mask(wanted);
        auto old = dirs_.find(dir);
        if (old != dirs_.end() && (old->second.mask & ~mask) != 0) {
            fanotify_mark(fd(), kFanMarkRemove, old->second.mask & ~mask, AT_FDCWD, dir.c_str());
        }
        if (fanotify_mark(fd(), kFanMarkAdd | kFanMarkOnlyDir, mask, AT_FDCWD, dir.c_str()) != 0) {
            return -errno;
        }
        if (old != dirs_.end()) paths_.erase(old->second.key);
        paths_[key] = dir;
        dirs_[dir] = Dir{key, mask, follows};
        return 0;
    }

    void unwatch(const std::string& dir) override {
        auto it = dirs_.find(dir);
        if (it == dirs_.end()) return;
        fanotify_mark(fd(), kFanMarkRemove, it->second.mask, AT_FDCWD, dir.c_str());
        forget_dir(it);
    }

    void forget() override {
        for (const auto& dir : dirs_) {
            fanotify_mark(fd(), kFanMarkRemove, dir.second.mask, AT_FDCWD, dir.first.c_str());
        }
        dirs_.clear();
        paths_.clear();
    }

    void parse(const char* buf, size_t size, std::vector<Change>& out, bool& overflow) override {
        std::vector<Seen> changes;
        size_t at = 0;
        while (size - at >= sizeof(fanotify_event_metadata)) {
            fanotify_event_metadata meta;
            std::memcpy(&meta, buf + at, sizeof meta);
            if (meta.event_len < sizeof meta || meta.event_len > size - at) break;
            if (meta.vers == kMetadataVersion && meta.metadata_len >= sizeof meta &&
                meta.metadata_len <= meta.event_len) {
                if (meta.mask & kFanOverflow) overflow = true;
                event(buf + at, meta, changes);
            }
            if (meta.fd >= 0) syscall(SYS_close, meta.fd);  // not made in this group's mode
            at += meta.event_len;
        }
        order_removals(changes);
        for (Seen& seen : changes) out.push_back(std::move(seen.change));
    }

private:
    struct Dir {
        std::string key;
        uint64_t mask;
        bool follows;
    };

    // The marks below a renamed directory that follow it now report its new path.
    void relocate(const std::string& from, const std::string& to) {
        std::vector<std::pair<std::string, Dir>> moved;
        for (auto it = dirs_.begin(); it != dirs_.end();) {
            if (it->second.follows && at_or_under(it->first, from)) {
                moved.emplace_back(to + it->first.substr(from.size()), it->second);
                it = dirs_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& dir : moved) {
            paths_[dir.second.key] = dir.first;
            dirs_[dir.first] = dir.second;
        }
    }

    void forget_dir(std::map<std::string, Dir>::iterator it) {
        paths_.erase(it->second.key);
        dirs_.erase(it);
    }

    void event(const char* base, const fanotify_event_metadata& meta, std::vector<Seen>& out) {
        Place plain, old_place, new_place;
        std::string object;
        size_t at = meta.metadata_len;
        while (meta.event_len - at >= sizeof(InfoHeader)) {
            InfoHeader head;
            std::memcpy(&head, base + at, sizeof head);
            if (head.len < sizeof head || head.len > meta.event_len - at) break;
            Place* place = head.type == kInfoDfidName      ? &plain
                           : head.type == kInfoOldDfidName ? &old_place
                           : head.type == kInfoNewDfidName ? &new_place
                                                           : nullptr;
            if (place != nullptr) *place = resolve(base + at + sizeof head, head.len - sizeof head);
            if (head.type == kInfoFid) {
                object = object_key(base + at + sizeof head, head.len - sizeof head);
            }
            at += head.len;
        }
        Change change;
        change.pid = meta.pid > 0 ? static_cast<uint32_t>(meta.pid) : 0;
        const uint32_t dir_bit = (meta.mask & kFanOnDir) ? seen::kIsDir : 0;
        if (meta.mask & kFanRename) {
            return renamed(std::move(change), dir_bit, old_place, new_place, std::move(object),
                           out);
        }
        if (!plain.found) return;
        if (plain.name == ".") {
            // An event on a directory itself: an entry of its parent, if that is watched.
            if (plain.dir == "/") return;
            plain.name = plain.dir.substr(plain.dir.rfind('/') + 1);
            plain.dir = dir_of(plain.dir);
        }
        change.dir = std::move(plain.dir);
        change.name = std::move(plain.name);
        for (const Bit& bit : kOrder) {
            if (meta.mask & bit.fan) {
                out.push_back(Seen{change, object});
                out.back().change.what = bit.seen | dir_bit;
            }
        }
    }

    // Only the names in watched directories come with a rename.
    void renamed(Change&& change, uint32_t dir_bit, Place& old_place, Place& new_place,
                 std::string&& object, std::vector<Seen>& out) {
        if (old_place.found && new_place.found) {
            change.what = seen::kRename | dir_bit;
            change.old_dir = std::move(old_place.dir);
            change.old_name = std::move(old_place.name);
            if (dir_bit)
                relocate(join_path(change.old_dir, change.old_name),
                         join_path(new_place.dir, new_place.name));
        } else if (new_place.found) {
            change.what = seen::kMovedIn | dir_bit;
        } else if (old_place.found) {
            change.what = seen::kMovedOut | dir_bit;
            new_place = std::move(old_place);
        } else {
            return;
        }
        change.dir = std::move(new_place.dir);
        change.name = std::move(new_place.name);
        out.push_back(Seen{std::move(change), std::move(object)});
    }

    // A file-identifier record's body: filesystem id and file handle; empty when it runs past
    // the record.
    static std::string object_key(const char* body, size_t size) {
        if (size < kFsidSize + kHandleHead) return std::string();
        file_handle head;
        std::memcpy(&head, body + kFsidSize, kHandleHead);
        if (head.handle_bytes > size - kFsidSize - kHandleHead) return std::string();
        const auto* bytes = reinterpret_cast<const unsigned char*>(body);
        return handle_key(bytes, head.handle_type, bytes + kFsidSize + kHandleHead,
                          head.handle_bytes);
    }

    // The record's body: filesystem id, file handle, then the entry's name with a zero byte.
    Place resolve(const char* body, size_t size) {
        Place place;
        if (size < kFsidSize + kHandleHead) return place;
        file_handle head;
        std::memcpy(&head, body + kFsidSize, kHandleHead);
        const size_t handle_end = kFsidSize + kHandleHead + head.handle_bytes;
        if (head.handle_bytes > MAX_HANDLE_SZ || handle_end > size) return place;
        const auto* bytes = reinterpret_cast<const unsigned char*>(body);
        const std::string key =
            handle_key(bytes, head.handle_type, bytes + kFsidSize + kHandleHead, head.handle_bytes);
        auto dir = paths_.find(key);
        if (dir != paths_.end()) {
            place.dir = dir->second;
        } else if (!path_by_handle(body, head, place.dir)) {
            return place;
        }
        place.name.assign(body + handle_end, strnlen(body + handle_end, size - handle_end));
        place.found = !place.name.empty();
        return place;
    }

    // A directory not in the table (one the kernel still reports after it was renamed away, say):
    // opened by its handle from a watched directory on the same filesystem. Each mount of it is
    // tried in turn: a bind mount of a subtree can't open a directory outside that subtree.
    bool path_by_handle(const char* body, const file_handle& head, std::string& path) const {
        for (const auto& known : paths_) {
            if (known.first.compare(0, kFsidSize, body, kFsidSize) != 0) continue;
            if (open_from(known.second, body, head, path)) return true;
        }
        return false;
    }

    // The path of the directory with this handle, looked up through the mount of within.
    static bool open_from(const std::string& within, const char* body, const file_handle& head,
                          std::string& path) {
        // Not O_PATH: open_by_handle_at refuses such a descriptor with EBADF.
        int mount_fd = static_cast<int>(
            syscall(SYS_openat, AT_FDCWD, within.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (mount_fd < 0) return false;
        Handle handle{};
        handle.head = head;
        std::memcpy(handle.head.f_handle, body + kFsidSize + kHandleHead, head.handle_bytes);
        int fd = open_by_handle_at(mount_fd, &handle.head, O_PATH | O_CLOEXEC);
        syscall(SYS_close, mount_fd);
        if (fd < 0) return false;
        char link[64];
        char target[PATH_MAX];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, sizeof target - 1);
        // Opened through a mount that doesn't reach it, the directory has no path there: the
        // name read back must lead to the very directory.
        struct stat opened, named;
        bool same = n > 0 && target[0] == '/' && fstat(fd, &opened) == 0;
        syscall(SYS_close, fd);
        if (!same) return false;
        target[n] = '\0';
        if (stat(target, &named) != 0 || named.st_dev != opened.st_dev ||
            named.st_ino != opened.st_ino) {
            return false;
        }
        path.assign(target, static_cast<size_t>(n));
        return true;
    }

    std::map<std::string, Dir> dirs_;           // by path
    std::map<std::string, std::string> paths_;  // handle key -> path
};

}  // namespace

bool fanotify_usable(std::string& why) {
    if (may_administer()) return true;
    why = "fanotify, which says who made a change, needs CAP_SYS_ADMIN (root)";
    return false;
}

std::unique_ptr<Source> make_fanotify_source(std::string& why) {
    if (!fanotify_usable(why)) return nullptr;
    // With the handle of the file or directory itself in each event, the kernel merges no
    // event of one object into another's on the same name: a name removed and made anew (a
    // checkout's rewrite) comes as a removal, then the new file's events.
    int fd = fanotify_init(kFanClassNotif | kFanCloexec | kFanNonblock | kFanReportDfidName |
                               kFanReportFid | kFanReportTargetFid,
                           O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (fd < 0 && errno == EINVAL) {
        // The object's handle in every event, as the rename's one event, needs Linux 5.17.
        why = "fanotify here can't report the object of each event (Linux 5.17 or newer can)";
        return nullptr;
    }
    if (fd < 0) {
        why =
            std::string("fanotify is not available here (fanotify_init: ") + strerror(errno) + ")";
        return nullptr;
    }
    // One event with both names of a rename needs Linux 5.17: older kernels refuse the bit with
    // EINVAL. Tried on the root directory; another failure there says nothing of the kernel,
    // and the watched directories will tell.
    if (fanotify_mark(fd, kFanMarkAdd | kFanMarkOnlyDir, kFanRename, AT_FDCWD, "/") == 0) {
        fanotify_mark(fd, kFanMarkRemove, kFanRename, AT_FDCWD, "/");
    } else if (errno == EINVAL) {
        why = "fanotify here can't report a rename as one event (Linux 5.17 or newer can)";
        syscall(SYS_close, fd);
        return nullptr;
    }
    try {
        return std::make_unique<FanotifySource>(fd);
    } catch (...) {
        syscall(SYS_close, fd);
        why = "out of memory";
        return nullptr;
    }
}

}  // namespace dwsim
