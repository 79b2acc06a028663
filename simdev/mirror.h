// Mirror mode of the simulated device: what the kernel's notification interfaces saw (sources.h)
// becomes event records, built here as the real device lays them out, with the kind each change
// really is. A status cache of the watched directories' entries tells the kinds apart where the
// interfaces do not. The channels, the watch table and the threads live in simdev.cpp.
#pragma once

#include "dirwake/protocol.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace dwsim {

// What happened to one directory entry, in the terms both interfaces share. A Change carries
// exactly one of these, plus kIsDir when the entry is a directory.
namespace seen {
constexpr uint32_t kCreate = 1u << 0;
constexpr uint32_t kDelete = 1u << 1;
constexpr uint32_t kMovedOut = 1u << 2;  // left for a directory no source watches
constexpr uint32_t kMovedIn = 1u << 3;   // came from a directory no source watches
constexpr uint32_t kRename = 1u << 4;    // old_dir/old_name -> dir/name, both watched
constexpr uint32_t kAttrib = 1u << 5;
constexpr uint32_t kModify = 1u << 6;
constexpr uint32_t kAccess = 1u << 7;
constexpr uint32_t kOpen = 1u << 8;
constexpr uint32_t kCloseWrite = 1u << 9;
constexpr uint32_t kCloseNoWrite = 1u << 10;
constexpr uint32_t kIsDir = 1u << 11;
constexpr uint32_t kMoves = kMovedOut | kMovedIn | kRename;
}  // namespace seen

struct Change {
    uint32_t what = 0;
    uint32_t pid = 0;  // who made it; 0 when the source can't say
    std::string dir;   // the directory holding the entry (for a rename, the new one)
    std::string name;
    std::string old_dir;  // a rename's old directory and name
    std::string old_name;
};

// Event kinds, as the records carry them: the device protocol's table.
namespace kind {
#define DWSIM_KIND(upper, camel, bit) constexpr uint32_t k##camel = dirwake::kWk##camel;
DIRWAKE_EVENT_KINDS(DWSIM_KIND)
#undef DWSIM_KIND
constexpr uint32_t kAttributes = kChmod | kChown | kChtime | kXattr;
}  // namespace kind

// The seen:: bits a directory must be watched for so that these kinds can be reported. Entry
// creations, removals, moves and closes are always watched: they keep the status cache true.
uint32_t seen_for_kinds(uint32_t kinds);
// What a directory that is only part of a watched tree is watched for: moves, and the
// creations and removals that grow and shrink the tree.
constexpr uint32_t kSeenForTree = seen::kCreate | seen::kDelete | seen::kMoves;

using Block = std::vector<uint8_t>;

// Largest block the device builds; a reader's buffer of this size takes any of them. The module
// reads kReadSize bytes at a time, and a block the buffer can't hold fails the read with EINVAL.
constexpr size_t kMaxBlock = 65536;
static_assert(kMaxBlock <= static_cast<size_t>(dirwake::kReadSize),
              "every block the device builds fits the module's read");

// One record, with the directories whose watches it belongs to.
struct Record {
    uint32_t kind = 0;
    std::string dir;   // the entry's directory
    std::string dir2;  // a rename's or link's other directory, else empty
    Block bytes;
};

// What lstat said of an entry, as far as the kinds need it.
struct Status {
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    nlink_t nlink = 0;
    off_t size = 0;
    int64_t atime_s = 0, atime_ns = 0, mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
    bool xattrs_known = false;  // not for a name made since the watch began
    size_t xattrs = 0;          // a digest of the extended attributes' names and values
    bool fresh = false;         // made since the watch began, not written or closed since
    bool write_told = false;    // a WRITE was told for the status as it is, before its event
};

// The entries of the watched directories, by directory and name.
class StatusCache {
public:
    // (Re)reads every entry of dir.
    void fill(const std::string& dir);
    void drop(const std::string& dir) { dirs_.erase(dir); }
    void clear() { dirs_.clear(); }
    bool covers(const std::string& dir) const { return dirs_.count(dir) != 0; }
    // nullptr when the entry is not cached.
    Status* find(const std::string& dir, const std::string& name);
    void put(const std::string& dir, const std::string& name, const Status& status);
    void erase(const std::string& dir, const std::string& name);
    // Another cached name of the same inode, as a full path; empty when there is none.
    std::string other_name(const Status& status, const std::string& dir,
                           const std::string& name) const;

private:
    std::map<std::string, std::map<std::string, Status>> dirs_;
};

std::string join_path(const std::string& dir, const std::string& name);
// The directory part of path: "/" for a name just below the root, "" when path has no slash.
std::string dir_of(const std::string& path);

// Whether path is top or lies below it.
inline bool at_or_under(const std::string& path, const std::string& top) {
    return path.compare(0, top.size(), top) == 0 &&
           (path.size() == top.size() || path[top.size()] == '/' || top == "/");
}

// Turns changes, in the order the sources gave them, into records of their real kinds.
class Translator {
public:
    explicit Translator(StatusCache& cache) noexcept : cache_(cache) {}
    // The changes of one read, in order. An open whose access mode no change so far tells (no
    // write, no close of it yet) holds it and what follows back, unless `settle` says to stop
    // waiting for the rest.
    void add(const std::vector<Change>& changes, bool settle);
    // Whether changes wait for a later read to be translated.
    bool holding() const { return !held_.empty(); }
    // The records made since the last take.
    std::vector<Record> take();
    void clear();

private:
    void translate(const std::vector<Change>& changes);
    void add(const Change& change);
    void opened(const Change& change, const std::string& path);
    void closed(const Change& change, const std::string& path);
    bool later(const Change& change, uint32_t what) const;
    void note_gone();
    const struct stat* lstat_of(const std::string& path);
    bool status_of(const std::string& path, Status& out);
    void created(const Change& change, const std::string& path);
    void moved(const Change& change, const std::string& path);
    void attributes(const Change& change, const std::string& path);
    void modified(const Change& change, const std::string& path);
    void forget_open(const std::string& path);
    void emit(uint32_t kind, const Change& change, const std::string& path, uint32_t open_flags);
    void emit2(uint32_t kind, const Change& change, const std::string& prev,
               const std::string& path, const std::string& dir2);

    StatusCache& cache_;
    std::vector<Record> records_;
    // The rest of the read being translated: a later write explains a new modification time.
    const Change* next_ = nullptr;
    const Change* end_ = nullptr;
    // Entries whose attribute change this read already reported: the status is read after the
    // fact, so one lstat can show what several attribute events of the read did.
    std::vector<std::string> attributed_;
    std::vector<Change> held_;
    // What lstat said of each path during one translation: the status is read after the fact
    // anyway, so the records of one read see one moment, and each path costs one lstat.
    struct Lstat {
        bool found;
        struct stat st;
    };
    std::unordered_map<std::string, Lstat> stats_;
    // Files made and not opened yet, and the flags of the files open now, by path: the
    // interfaces say a file was made, opened, written and closed after writing, never how it
    // was opened.
    std::map<std::string, bool> created_;
    std::map<std::string, uint32_t> open_flags_;
};

}  // namespace dwsim
