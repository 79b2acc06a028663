// Changes into the device's event records, with the kind each change really is (see mirror.h).

#include "mirror.h"

#include "dirwake/wkevent.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <climits>
#include <cstring>
#include <utility>

namespace dwsim {
namespace {

using dirwake::T_STAT_FILE;
using dirwake::T_WKE_FILES;
using dirwake::T_WKE_OPEN;

// Type bits of idCode.
constexpr uint32_t kTypeFile = dirwake::kEventTypeFile;
constexpr uint32_t kTypeFiles = dirwake::kEventTypeFiles;

// The open flags word of OPEN and CLOSE records. Neither interface gives the flags a file was
// opened with: a write or a close after writing says it was open for writing, a creation just
// before the open that it was made by it.
constexpr uint32_t kReadOnly = 0;
constexpr uint32_t kReadWrite = O_RDWR;
constexpr uint32_t kAccessMode = O_ACCMODE;
constexpr uint32_t kCreated = O_CREAT;
static_assert(O_RDWR == 2 && O_CREAT == 0x40, "the flags as the records carry them");
// Files made and not opened, or open now, that the translator keeps track of; past this the
// oldest knowledge is dropped (a record then says read-only, as it would without it).
constexpr size_t kMaxTracked = 4096;

// Every single-path record uses the open layout: the flags word at 48, the path at 56.
constexpr size_t kPathAt = offsetof(T_WKE_OPEN, szpFile);
constexpr size_t kSlotsAt = offsetof(T_WKE_FILES, szpFiles);
static_assert(offsetof(T_WKE_OPEN, mFlag) == 48, "flags word at 48");
static_assert(kPathAt == 56, "single path at 56");
static_assert(offsetof(T_WKE_FILES, tfsExt) == 48, "second status block at 48");
static_assert(offsetof(T_WKE_FILES, nbPath2) == 80 && offsetof(T_WKE_FILES, nbTake2) == 82,
              "second path's lengths at 80 and 82");
static_assert(kSlotsAt == 84, "path slots at 84");

// nbSize is 16 bits and records are padded to 8.
constexpr size_t kMaxRecord = 0xFFF8;

size_t round8(size_t n) { return (n + 7) & ~size_t{7}; }

Status status_from(const struct stat& st) {
    Status s;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.mode = st.st_mode;
    s.uid = st.st_uid;
    s.gid = st.st_gid;
    s.nlink = st.st_nlink;
    s.size = st.st_size;
    s.atime_s = st.st_atim.tv_sec;
    s.atime_ns = st.st_atim.tv_nsec;
    s.mtime_s = st.st_mtim.tv_sec;
    s.mtime_ns = st.st_mtim.tv_nsec;
    s.ctime_s = st.st_ctim.tv_sec;
    s.ctime_ns = st.st_ctim.tv_nsec;
    return s;
}


bool same_atime(const Status& a, const Status& b) {
    return a.atime_s == b.atime_s && a.atime_ns == b.atime_ns;
}

bool same_mtime(const Status& a, const Status& b) {
    return a.mtime_s == b.mtime_s && a.mtime_ns == b.mtime_ns;
}

// Setting both times to now sets the status change time with them, to the same instant.
bool times_set_together(const Status& s) {
    return s.atime_s == s.mtime_s && s.atime_ns == s.mtime_ns && s.ctime_s == s.mtime_s &&
           s.ctime_ns == s.mtime_ns;
}

// Names and values of path's extended attributes, hashed; one without any hashes as "".
size_t xattr_digest(const std::string& path) {
    std::string all;
    std::vector<char> names(4096);
    ssize_t n = llistxattr(path.c_str(), names.data(), names.size());
    for (ssize_t at = 0; n > 0 && at < n;) {
        const char* name = names.data() + at;
        const size_t len = strnlen(name, static_cast<size_t>(n - at));
        char value[1024];
        ssize_t got = lgetxattr(path.c_str(), name, value, sizeof value);
        all.append(name, len).push_back('\0');
        if (got > 0) all.append(value, static_cast<size_t>(got));
        all.push_back('\0');
        at += static_cast<ssize_t>(len) + 1;
    }
    return std::hash<std::string>()(all);
}

void take_times(Status& into, const Status& from) {
    into.atime_s = from.atime_s;
    into.atime_ns = from.atime_ns;
    into.mtime_s = from.mtime_s;
    into.mtime_ns = from.mtime_ns;
}

// The status block of what the path names, zeros when it is gone (st is nullptr).
T_STAT_FILE status_block(const struct stat* found) {
    T_STAT_FILE status{};
    if (found == nullptr) return status;
    const struct stat& st = *found;
    status.cbSize = static_cast<int64_t>(st.st_size);
    status.csModify = static_cast<uint32_t>(st.st_mtim.tv_sec);
    status.nsModify = static_cast<uint32_t>(st.st_mtim.tv_nsec);
    status.mMode = st.st_mode;
    status.idUser = st.st_uid;
    status.idGroup = st.st_gid;
    return status;
}

// Empty when the record would not fit its 16-bit length.
Block single_record(uint32_t kind, uint32_t pid, uint32_t open_flags, const std::string& path,
                    const struct stat* st) {
    const size_t size = round8(kPathAt + path.size() + 1);
    if (size > kMaxRecord) return {};
    T_WKE_OPEN head{};
    head.tfeHeader.nbSize = static_cast<uint16_t>(size);
    head.tfeHeader.nbOffset = static_cast<uint8_t>(kPathAt);
    head.tfeHeader.idProc = pid;
    head.tfeHeader.idCode = kind | kTypeFile;
    head.tfeHeader.nbPath = static_cast<uint16_t>(path.size());
    head.tfeHeader.tfsOrg = status_block(st);
    head.mFlag = open_flags;
    Block record(size, 0);
    std::memcpy(record.data(), &head, kPathAt);
    std::memcpy(record.data() + kPathAt, path.data(), path.size());
    return record;
}

// prev is a rename's old path, a link's other name or a symlink's target; tfsOrg describes
// path, tfsExt stays zero.
Block two_path_record(uint32_t kind, uint32_t pid, const std::string& prev, const std::string& path,
                      const struct stat* st) {
    const size_t take = prev.size() + 1;
    const size_t take2 = path.size() + 1;
    const size_t size = round8(kSlotsAt + take + take2);
    if (size > kMaxRecord) return {};
    T_WKE_FILES head{};
    head.tfeHeader.nbSize = static_cast<uint16_t>(size);
    head.tfeHeader.nbOffset = static_cast<uint8_t>(kSlotsAt);
    head.tfeHeader.idProc = pid;
    head.tfeHeader.idCode = kind | kTypeFiles;
    head.tfeHeader.nbPath = static_cast<uint16_t>(prev.size());
    head.tfeHeader.nbTake = static_cast<uint16_t>(take);
    head.tfeHeader.tfsOrg = status_block(st);
    head.nbPath2 = static_cast<uint16_t>(path.size());
    head.nbTake2 = static_cast<uint16_t>(take2);
    Block record(size, 0);
    std::memcpy(record.data(), &head, kSlotsAt);
    std::memcpy(record.data() + kSlotsAt, prev.data(), prev.size());
    std::memcpy(record.data() + kSlotsAt + take, path.data(), path.size());
    return record;
}

// What a symlink points at; empty when it is gone already.
std::string link_target(const std::string& path) {
    char target[PATH_MAX];
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

size_t xattr_digest_none() { return std::hash<std::string>()(std::string()); }

}  // namespace

std::string dir_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string join_path(const std::string& dir, const std::string& name) {
    std::string path = dir;
    if (path.empty() || path.back() != '/') path += '/';
    return path + name;
}

uint32_t seen_for_kinds(uint32_t kinds) {
    uint32_t wanted = kSeenForTree | seen::kCloseWrite | seen::kCloseNoWrite;
    if (kinds & kind::kAttributes) wanted |= seen::kAttrib;
    if (kinds & kind::kOpen) wanted |= seen::kOpen;
    if (kinds & kind::kRead) wanted |= seen::kAccess;
    // Attribute changes are told apart by what moved since the file was last seen, and a write
    // moves the modification time: unseen, it would read as times set.
    if (kinds & (kind::kWrite | kind::kTruncate | kind::kAttributes)) wanted |= seen::kModify;
    return wanted;
}

void StatusCache::fill(const std::string& dir) {
    std::map<std::string, Status> entries;
    if (DIR* listing = opendir(dir.c_str())) {
        const int fd = dirfd(listing);
        while (const dirent* entry = readdir(listing)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
                continue;
            }
            struct stat st;
            if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                Status status = status_from(st);
                status.xattrs = xattr_digest(join_path(dir, entry->d_name));
                status.xattrs_known = true;
                entries.emplace(entry->d_name, status);
            }
        }
        closedir(listing);
    }
    dirs_[dir] = std::move(entries);
}

Status* StatusCache::find(const std::string& dir, const std::string& name) {
    auto d = dirs_.find(dir);
    if (d == dirs_.end()) return nullptr;
    auto e = d->second.find(name);
    return e == d->second.end() ? nullptr : &e->second;
}

void StatusCache::put(const std::string& dir, const std::string& name, const Status& status) {
    auto d = dirs_.find(dir);
    if (d != dirs_.end()) d->second[name] = status;
}

void StatusCache::erase(const std::string& dir, const std::string& name) {
    auto d = dirs_.find(dir);
    if (d != dirs_.end()) d->second.erase(name);
}

std::string StatusCache::other_name(const Status& status, const std::string& dir,
                                    const std::string& name) const {
    for (const auto& d : dirs_) {
        for (const auto& e : d.second) {
            if (e.second.ino == status.ino && e.second.dev == status.dev &&
                (d.first != dir || e.first != name)) {
                return join_path(d.first, e.first);
            }
        }
    }
    return std::string();
}

std::vector<Record> Translator::take() { return std::exchange(records_, {}); }

void Translator::clear() {
    records_.clear();
    stats_.clear();
    held_.clear();
    created_.clear();
    open_flags_.clear();
}

void Translator::emit(uint32_t kind, const Change& change, const std::string& path,
                      uint32_t open_flags) {
    Block bytes = single_record(kind, change.pid, open_flags, path, lstat_of(path));
    if (!bytes.empty())
        records_.push_back(Record{kind, change.dir, std::string(), std::move(bytes)});
}

void Translator::emit2(uint32_t kind, const Change& change, const std::string& prev,
                       const std::string& path, const std::string& dir2) {
    Block bytes = two_path_record(kind, change.pid, prev, path, lstat_of(path));
    if (!bytes.empty()) records_.push_back(Record{kind, change.dir, dir2, std::move(bytes)});
}

namespace {

bool same_entry(const Change& a, const Change& b) { return a.dir == b.dir && a.name == b.name; }

bool is_file_open(const Change& change) { return change.what == seen::kOpen; }

// Whether a change after an open tells how the file was opened, or ends what can be known.
bool tells_mode(const Change& open, const Change& later) {
    const uint32_t what = later.what & ~seen::kIsDir;
    if (what == seen::kRename) {
        return (later.old_dir == open.dir && later.old_name == open.name) ||
               same_entry(open, later);
    }
    return same_entry(open, later) &&
           (what & (seen::kModify | seen::kCloseWrite | seen::kCloseNoWrite | seen::kDelete |
                    seen::kMovedOut)) != 0;
}

}  // namespace

void Translator::add(const std::vector<Change>& changes, bool settle) {
    held_.insert(held_.end(), changes.begin(), changes.end());
    size_t cut = held_.size();
    for (size_t i = 0; !settle && i < held_.size(); ++i) {
        const Change& change = held_[i];
        if (!is_file_open(change) || !cache_.covers(change.dir)) continue;
        auto rest = held_.begin() + static_cast<std::ptrdiff_t>(i) + 1;
        if (std::none_of(rest, held_.end(),
                         [&](const Change& later) { return tells_mode(change, later); })) {
            cut = i;
        }
        if (cut == i) break;
    }
    // What follows the cut is still seen, so that what it tells counts for the changes before.
    attributed_.clear();
    stats_.clear();
    note_gone();
    end_ = held_.data() + held_.size();
    for (size_t i = 0; i < cut; ++i) {
        next_ = &held_[i] + 1;
        add(held_[i]);
    }
    next_ = end_ = nullptr;
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(cut));
}

// Whether a change of this kind to the same entry comes later in the changes being translated.
bool Translator::later(const Change& change, uint32_t what) const {
    return std::any_of(next_, end_, [&](const Change& other) {
        return (other.what & what) != 0 && same_entry(other, change);
    });
}

// A name whose last change in what is being translated removed it is gone by now, as an lstat
// would say: in a burst of short-lived files most names are, and each would cost a lookup.
void Translator::note_gone() {
    std::unordered_map<std::string, bool> gone;
    for (const Change& change : held_) {
        const uint32_t what = change.what & ~seen::kIsDir;
        const std::string path = join_path(change.dir, change.name);
        if (what == seen::kRename) gone[join_path(change.old_dir, change.old_name)] = true;
        if (what == seen::kDelete || what == seen::kMovedOut) {
            gone[path] = true;
        } else if (what == seen::kRename || what == seen::kCreate || what == seen::kMovedIn) {
            gone[path] = false;
        }
    }
    for (const auto& name : gone) {
        if (name.second) stats_.emplace(name.first, Lstat{false, {}});
    }
}

const struct stat* Translator::lstat_of(const std::string& path) {
    auto known = stats_.find(path);
    if (known == stats_.end()) {
        Lstat result;
        result.found = lstat(path.c_str(), &result.st) == 0;
        known = stats_.emplace(path, result).first;
    }
    return known->second.found ? &known->second.st : nullptr;
}

bool Translator::status_of(const std::string& path, Status& out) {
    const struct stat* st = lstat_of(path);
    if (st != nullptr) out = status_from(*st);
    return st != nullptr;
}

void Translator::forget_open(const std::string& path) {
    created_.erase(path);
    open_flags_.erase(path);
}

void Translator::add(const Change& change) {
    const uint32_t what = change.what & ~seen::kIsDir;
    const bool dir = (change.what & seen::kIsDir) != 0;
    const std::string path = join_path(change.dir, change.name);
    if (what == seen::kRename) return moved(change, path);
    // Only the watched directories' own entries are reported; the rest of a watched tree is
    // watched for the renames that cross into it.
    if (!cache_.covers(change.dir)) return;
    switch (what) {
    case seen::kCreate:
        return created(change, path);
    case seen::kMovedIn:
        return moved(change, path);
    case seen::kDelete:
    case seen::kMovedOut:
        cache_.erase(change.dir, change.name);
        forget_open(path);
        return emit(dir ? kind::kRmdir : kind::kUnlink, change, path, 0);
    case seen::kAttrib:
        return attributes(change, path);
    case seen::kModify:
        if (!dir) modified(change, path);
        return;
    default:
        break;
    }
    // Opening, reading and closing a directory is reading its listing, which is no file's READ.
    if (what == seen::kCloseWrite || what == seen::kCloseNoWrite) {
        // A read moves the access time without an attribute event; keep the times current so
        // that a later attribute change is told apart right.
        Status now;
        Status* cached = cache_.find(change.dir, change.name);
        if (cached != nullptr && status_of(path, now)) take_times(*cached, now);
    }
    if (dir) return;
    if (what == seen::kOpen) opened(change, path);
    if (what == seen::kAccess) emit(kind::kRead, change, path, 0);
    if (what == seen::kCloseWrite || what == seen::kCloseNoWrite) closed(change, path);
}

// Open for writing when a write or a close after writing of it follows; made by this open when
// its creation came just before.
void Translator::opened(const Change& change, const std::string& path) {
    uint32_t flags = later(change, seen::kModify | seen::kCloseWrite) ? kReadWrite : kReadOnly;
    if (created_.erase(path) != 0) flags = kReadWrite | kCreated;
    if (open_flags_.size() >= kMaxTracked) open_flags_.clear();
    open_flags_[path] = flags;
    emit(kind::kOpen, change, path, flags);
}

void Translator::closed(const Change& change, const std::string& path) {
    uint32_t flags = kReadOnly;
    if (change.what == seen::kCloseWrite) {
        auto open = open_flags_.find(path);
        const bool known = open != open_flags_.end() && (open->second & kAccessMode) != 0;
        flags = known ? open->second : kReadWrite;
    }
    open_flags_.erase(path);
    if (Status* cached = cache_.find(change.dir, change.name)) cached->fresh = false;
    emit(kind::kClose, change, path, flags);
}

// A new name: a directory, a symlink, another name of a file already known (a hard link), or a
// new file, which has no kind of its own: its open and writes are what the device reports.
void Translator::created(const Change& change, const std::string& path) {
    Status now;
    const bool known = status_of(path, now);
    if (change.what & seen::kIsDir) {
        emit(kind::kMkdir, change, path, 0);
    } else if (known) {
        const std::string other =
            now.nlink > 1 ? cache_.other_name(now, change.dir, change.name) : std::string();
        if (!other.empty()) {
            emit2(kind::kLink, change, other, path, dir_of(other));
        } else if (S_ISLNK(now.mode)) {
            emit2(kind::kSymlink, change, link_target(path), path, std::string());
        } else if (S_ISREG(now.mode)) {
            if (created_.size() >= kMaxTracked) created_.clear();
            created_[path] = true;
            now.fresh = true;
        }
    }
    if (known) cache_.put(change.dir, change.name, now);
}

// A rename between watched directories has both names; one that came from a directory that no
// source watches has only the new one.
void Translator::moved(const Change& change, const std::string& path) {
    std::string prev;
    if (change.what & seen::kRename) {
        prev = join_path(change.old_dir, change.old_name);
        cache_.erase(change.old_dir, change.old_name);
        forget_open(prev);
    }
    Status now;
    if (cache_.covers(change.dir) && status_of(path, now)) {
        cache_.put(change.dir, change.name, now);
    }
    emit2(kind::kRename, change, prev, path, change.old_dir);
}

// The attribute event says only that something about the inode changed: the cache says what.
// chmod and chown leave the access and modification times alone, so a time that moved was set,
// unless a write later in this read moved it. Nothing visible changed: the extended attributes
// did, or it was a chmod or chown to what was there already.
void Translator::attributes(const Change& change, const std::string& path) {
    Status now;
    Status* cached = cache_.find(change.dir, change.name);
    if (!status_of(path, now)) return emit(kind::kChmod, change, path, 0);  // can't tell
    if (cached == nullptr) {
        cache_.put(change.dir, change.name, now);
        cached = cache_.find(change.dir, change.name);
        if (cached == nullptr) return;
        return emit(kind::kChmod, change, path, 0);
    }
    const bool written_later = std::any_of(next_, end_, [&](const Change& later) {
        return (later.what & seen::kModify) && later.dir == change.dir && later.name == change.name;
    });
    now.xattrs = xattr_digest(path);
    now.xattrs_known = true;
    const bool mode = now.mode != cached->mode;
    const bool owner = now.uid != cached->uid || now.gid != cached->gid;
    const bool times = !same_atime(now, *cached) || (!written_later && !same_mtime(now, *cached));
    const bool links = now.nlink != cached->nlink;
    const bool xattrs =
        cached->xattrs_known ? now.xattrs != cached->xattrs : now.xattrs != xattr_digest_none();
    if (mode) emit(kind::kChmod, change, path, 0);
    if (owner) emit(kind::kChown, change, path, 0);
    if (times) emit(kind::kChtime, change, path, 0);
    if (xattrs) emit(kind::kXattr, change, path, 0);
    const std::string key = join_path(change.dir, change.name);
    const bool told = std::find(attributed_.begin(), attributed_.end(), key) != attributed_.end();
    if (mode || owner || times || xattrs) {
        if (!told) attributed_.push_back(key);
    } else if (!links && !told) {
        // A link count that changed is a link or unlink of another name, reported there. A
        // file just made, not yet written or closed, whose times were all set at once had them
        // set to now (touch).
        const bool touched = cached->fresh && times_set_together(now);
        emit(touched ? kind::kChtime : kind::kChmod, change, path, 0);
    }
    // The size stays as it was: a truncation still to come in this read must see it go down.
    const off_t size = cached->size;
    const bool fresh = cached->fresh;
    *cached = now;
    cached->size = size;
    cached->fresh = fresh;
}

// A modification that left the file smaller is a truncation (truncate(), or an open with
// O_TRUNC). Both interfaces fold the write that follows a truncation into it when neither has
// been read yet: a file open for writing that is not empty afterwards was written too, unless a
// modification of it still to come in this read is that write. When that write's own event
// comes in a later read and shows nothing newer, it was told already.
void Translator::modified(const Change& change, const std::string& path) {
    Status now;
    Status* cached = cache_.find(change.dir, change.name);
    const bool known = status_of(path, now);
    const bool shrank = known && cached != nullptr && now.size < cached->size;
    auto open = open_flags_.find(path);
    const bool writing = open != open_flags_.end() && (open->second & kAccessMode) != 0;
    const bool told = known && cached != nullptr && cached->write_told &&
                      now.size == cached->size && same_mtime(now, *cached);
    if (shrank) emit(kind::kTruncate, change, path, 0);
    now.write_told = shrank && writing && now.size > 0 && !later(change, seen::kModify);
    if ((!shrank && !told) || now.write_told) emit(kind::kWrite, change, path, 0);
    if (known) cache_.put(change.dir, change.name, now);
}

}  // namespace dwsim
