// Mirror mode's inotify source: any process may use it, but it does not say who made a change,
// so its changes carry pid 0 (see sources.h).

#include "sources.h"

#include <sys/inotify.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

namespace dwsim {
namespace {

uint32_t inotify_mask(uint32_t wanted) {
    uint32_t mask = IN_ONLYDIR | IN_EXCL_UNLINK;
    if (wanted & seen::kCreate) mask |= IN_CREATE;
    if (wanted & seen::kDelete) mask |= IN_DELETE;
    if (wanted & seen::kMoves) mask |= IN_MOVE;
    if (wanted & seen::kAttrib) mask |= IN_ATTRIB;
    if (wanted & seen::kModify) mask |= IN_MODIFY;
    if (wanted & seen::kAccess) mask |= IN_ACCESS;
    if (wanted & seen::kOpen) mask |= IN_OPEN;
    if (wanted & seen::kCloseWrite) mask |= IN_CLOSE_WRITE;
    if (wanted & seen::kCloseNoWrite) mask |= IN_CLOSE_NOWRITE;
    return mask;
}

// The seen:: bit of an inotify event other than a move; 0 for one mirror mode doesn't use.
uint32_t seen_of(uint32_t mask) {
    if (mask & IN_CREATE) return seen::kCreate;
    if (mask & IN_DELETE) return seen::kDelete;
    if (mask & IN_ATTRIB) return seen::kAttrib;
    if (mask & IN_MODIFY) return seen::kModify;
    if (mask & IN_ACCESS) return seen::kAccess;
    if (mask & IN_OPEN) return seen::kOpen;
    if (mask & IN_CLOSE_WRITE) return seen::kCloseWrite;
    if (mask & IN_CLOSE_NOWRITE) return seen::kCloseNoWrite;
    return 0;
}

class InotifySource final : public Source {
public:
    explicit InotifySource(int fd) : Source(fd) {}

    bool reports_pids() const override { return false; }

    int watch(const std::string& dir, uint32_t wanted, bool follows) override {
        int wd = inotify_add_watch(fd(), dir.c_str(), inotify_mask(wanted));
        if (wd < 0) return -errno;
        auto old = dirs_.find(wd);
        if (old != dirs_.end()) wds_.erase(old->second.path);  // the same one by another name
        dirs_[wd] = Dir{dir, follows};
        wds_[dir] = wd;
        return 0;
    }

    void unwatch(const std::string& dir) override {
        auto it = wds_.find(dir);
        if (it == wds_.end()) return;
        inotify_rm_watch(fd(), it->second);
        dirs_.erase(it->second);
        wds_.erase(it);
    }

    void forget() override {
        for (const auto& watch : dirs_) inotify_rm_watch(fd(), watch.first);
        dirs_.clear();
        wds_.clear();
        held_ = false;
    }

    // Walks the events of known watches; an IN_IGNORED drops its watch. Events about a watched
    // directory itself (no name) are not reported. A MOVED_FROM is held until the next event
    // shows whether it is half of a rename: its MOVED_TO, with the same cookie, comes next.
    void parse(const char* buf, size_t size, std::vector<Change>& out, bool& overflow) override {
        size_t at = 0;
        while (size - at >= sizeof(inotify_event)) {
            inotify_event event;
            std::memcpy(&event, buf + at, sizeof event);
            if (event.len > size - at - sizeof event) break;
            const char* name = buf + at + sizeof event;
            at += sizeof event + event.len;
            if (event.mask & IN_Q_OVERFLOW) overflow = true;
            auto watch = dirs_.find(event.wd);
            if (watch == dirs_.end()) continue;
            if (event.mask & IN_IGNORED) {
                wds_.erase(watch->second.path);
                dirs_.erase(watch);
                continue;
            }
            if (event.len == 0) continue;
            Change change;
            change.dir = watch->second.path;
            change.name.assign(name, strnlen(name, event.len));
            const uint32_t dir_bit = (event.mask & IN_ISDIR) ? seen::kIsDir : 0;
            add(std::move(change), event.mask, event.cookie, dir_bit, out);
        }
    }

    bool holding() const override { return held_; }

    // No MOVED_TO came: the held MOVED_FROM was a name leaving the watched directories.
    void settle(std::vector<Change>& out) override {
        if (!held_) return;
        held_ = false;
        held_change_.what = seen::kMovedOut | (held_change_.what & seen::kIsDir);
        out.push_back(std::move(held_change_));
    }

private:
    void add(Change&& change, uint32_t mask, uint32_t cookie, uint32_t dir_bit,
             std::vector<Change>& out) {
        if ((mask & IN_MOVED_TO) && held_ && cookie == held_cookie_) {
            held_ = false;
            change.what = seen::kRename | dir_bit;
            change.old_dir = std::move(held_change_.dir);
            change.old_name = std::move(held_change_.name);
            if (dir_bit)
                relocate(join_path(change.old_dir, change.old_name),
                         join_path(change.dir, change.name));
            out.push_back(std::move(change));
            return;
        }
        settle(out);
        if (mask & IN_MOVED_FROM) {
            change.what = dir_bit;
            held_change_ = std::move(change);
            held_cookie_ = cookie;
            held_ = true;
            return;
        }
        change.what = ((mask & IN_MOVED_TO) ? seen::kMovedIn : seen_of(mask)) | dir_bit;
        if ((change.what & ~seen::kIsDir) != 0) out.push_back(std::move(change));
    }

    // The watches below a renamed directory that follow it now report its new path.
    void relocate(const std::string& from, const std::string& to) {
        for (auto& watch : dirs_) {
            if (!watch.second.follows || !at_or_under(watch.second.path, from)) continue;
            wds_.erase(watch.second.path);
            watch.second.path = to + watch.second.path.substr(from.size());
            wds_[watch.second.path] = watch.first;
        }
    }

    struct Dir {
        std::string path;
        bool follows;
    };
    std::map<int, Dir> dirs_;  // by watch descriptor
    std::map<std::string, int> wds_;
    Change held_change_;
    uint32_t held_cookie_ = 0;
    bool held_ = false;
};

}  // namespace

std::unique_ptr<Source> make_inotify_source(std::string& why) {
    (void)why;  // errno says it
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return nullptr;
    try {
        return std::make_unique<InotifySource>(fd);
    } catch (...) {
        syscall(SYS_close, fd);
        errno = ENOMEM;
        return nullptr;
    }
}

}  // namespace dwsim
