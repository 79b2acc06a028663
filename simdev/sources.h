// The kernel interfaces mirror mode watches directories with: fanotify, which says who made each
// change, where the process may use it, and inotify everywhere else. Each turns what it reads
// into Changes (mirror.h). Every call is made under the device's lock; the reading thread of a
// source (mirror_mode.cpp) is the only one that calls parse and settle. A new interface is a
// file of its own and a row of kSourceKinds.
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

// One interface mirror mode may watch with.
struct SourceKind {
    const char* name;  // as DIRWAKE_SIMDEV_MIRROR_BACKEND and dirwake_simdev name it
    int backend;       // enum dwsim_backend
    // Whether this process may use it; why says what stands in the way when it may not.
    bool (*usable)(std::string& why);
    // A new source; nullptr when it can't be had, with why saying why (or, left empty, errno).
    std::unique_ptr<Source> (*make)(std::string& why);
};

// The interfaces, the one mirror mode prefers first; the last one is what it falls back on
// wherever the others can't watch a directory.
constexpr size_t kSourceCount = 2;
extern const SourceKind kSourceKinds[kSourceCount];

inline bool always_usable(std::string& why) {
    (void)why;
    return true;
}

std::unique_ptr<Source> make_inotify_source(std::string& why);
bool fanotify_usable(std::string& why);
std::unique_ptr<Source> make_fanotify_source(std::string& why);

}  // namespace dwsim
