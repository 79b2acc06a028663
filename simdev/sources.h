// The kernel interfaces mirror mode watches directories with: fanotify, which says who made each
// change, where the process may use it, and inotify everywhere else. Each turns what it reads
// into Changes (mirror.h). Every call is made under the device's lock; the reading thread of a
// source (simdev.cpp) is the only one that calls parse and settle.
#pragma once

#include "mirror.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace dwsim {

class Source {
public:
    // The raw system call: this library's own close() takes the device's lock, held here.
    virtual ~Source() {
        if (fd_ >= 0) syscall(SYS_close, fd_);
    }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    int fd() const { return fd_; }
    // The descriptor is no longer this source's (closed behind its back): don't close it.
    void disown() { fd_ = -1; }
    virtual bool reports_pids() const = 0;
    // Watches dir for the seen:: bits in wanted, replacing what it was watched for; 0 or -errno.
    // A directory that follows renames is reported under its new path once it (or a directory
    // above it) is renamed; one that doesn't keeps the path it was watched by.
    virtual int watch(const std::string& dir, uint32_t wanted, bool follows) = 0;
    virtual void unwatch(const std::string& dir) = 0;
    virtual void forget() = 0;
    // Turns one read's bytes into changes; overflow is set when the kernel lost events.
    virtual void parse(const char* buf, size_t size, std::vector<Change>& out, bool& overflow) = 0;
    // Whether a change waits for the next read to be complete, and giving up the wait.
    virtual bool holding() const { return false; }
    virtual void settle(std::vector<Change>& out) { (void)out; }

protected:
    explicit Source(int fd) : fd_(fd) {}

private:
    int fd_;
};

// Whether path is from or lies below it.
inline bool at_or_under(const std::string& path, const std::string& from) {
    return path.compare(0, from.size(), from) == 0 &&
           (path.size() == from.size() || path[from.size()] == '/' || from == "/");
}

// nullptr, with errno set, when inotify can't be had.
std::unique_ptr<Source> make_inotify_source();
// nullptr when fanotify can't be had here, with why saying what stood in the way.
std::unique_ptr<Source> make_fanotify_source(std::string& why);

}  // namespace dwsim
