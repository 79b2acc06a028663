// Translation of inotify events into the device's event records (see mirror.h).

#include "mirror.h"

#include "dirwake/wkevent.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <utility>

namespace dwsim {
namespace {

using dirwake::T_STAT_FILE;
using dirwake::T_WKE_FILES;
using dirwake::T_WKE_HEADER;
using dirwake::T_WKE_OPEN;

// Event kinds.
constexpr uint32_t kChmod = 0x1;
constexpr uint32_t kMkdir = 0x4;
constexpr uint32_t kRmdir = 0x8;
constexpr uint32_t kUnlink = 0x10;
constexpr uint32_t kSymlink = 0x20;
constexpr uint32_t kRename = 0x80;
constexpr uint32_t kOpen = 0x100;
constexpr uint32_t kClose = 0x200;
constexpr uint32_t kRead = 0x400;
constexpr uint32_t kWrite = 0x800;

// Type bits of idCode.
constexpr uint32_t kTypeFile = 0x10000000;
constexpr uint32_t kTypeFiles = 0x20000000;

// The open flags word of OPEN and CLOSE records. inotify tells only whether a closed file had
// been opened for writing, not how.
constexpr uint32_t kReadOnly = 0;
constexpr uint32_t kReadWrite = 2;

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

// The status block of what path names now, zeros when it is gone.
T_STAT_FILE status_of(const std::string& path) {
    T_STAT_FILE status{};
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return status;
    status.cbSize = static_cast<int64_t>(st.st_size);
    status.csModify = static_cast<uint32_t>(st.st_mtim.tv_sec);
    status.nsModify = static_cast<uint32_t>(st.st_mtim.tv_nsec);
    status.mMode = st.st_mode;
    status.idUser = st.st_uid;
    status.idGroup = st.st_gid;
    return status;
}

// Empty when the record would not fit its 16-bit length.
Block single_record(uint32_t kind, uint32_t open_flags, const std::string& path) {
    const size_t size = round8(kPathAt + path.size() + 1);
    if (size > kMaxRecord) return {};
    T_WKE_OPEN head{};
    head.tfeHeader.nbSize = static_cast<uint16_t>(size);
    head.tfeHeader.nbOffset = static_cast<uint8_t>(kPathAt);
    head.tfeHeader.idCode = kind | kTypeFile;
    head.tfeHeader.nbPath = static_cast<uint16_t>(path.size());
    head.tfeHeader.tfsOrg = status_of(path);
    head.mFlag = open_flags;
    Block record(size, 0);
    std::memcpy(record.data(), &head, kPathAt);
    std::memcpy(record.data() + kPathAt, path.data(), path.size());
    return record;
}

// prev is a rename's old path or a symlink's target; tfsOrg describes path, tfsExt stays zero.
Block two_path_record(uint32_t kind, const std::string& prev, const std::string& path) {
    const size_t take = prev.size() + 1;
    const size_t take2 = path.size() + 1;
    const size_t size = round8(kSlotsAt + take + take2);
    if (size > kMaxRecord) return {};
    T_WKE_FILES head{};
    head.tfeHeader.nbSize = static_cast<uint16_t>(size);
    head.tfeHeader.nbOffset = static_cast<uint8_t>(kSlotsAt);
    head.tfeHeader.idCode = kind | kTypeFiles;
    head.tfeHeader.nbPath = static_cast<uint16_t>(prev.size());
    head.tfeHeader.nbTake = static_cast<uint16_t>(take);
    head.tfeHeader.tfsOrg = status_of(path);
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

bool is_symlink(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool wants(const Change& change, uint32_t kind) { return (change.kinds & kind) != 0; }

}  // namespace

uint32_t inotify_mask_for(uint32_t kinds) {
    // Moves are always watched, so that half a rename is never taken for a lone move.
    uint32_t mask = IN_ONLYDIR | IN_EXCL_UNLINK | IN_MOVE;
    if (kinds & kChmod) mask |= IN_ATTRIB;
    if (kinds & (kMkdir | kSymlink | kWrite)) mask |= IN_CREATE;
    if (kinds & (kRmdir | kUnlink)) mask |= IN_DELETE;
    if (kinds & kOpen) mask |= IN_OPEN;
    if (kinds & kClose) mask |= IN_CLOSE;
    if (kinds & kRead) mask |= IN_ACCESS;
    if (kinds & kWrite) mask |= IN_MODIFY;
    return mask;
}

void Translator::add(Change&& change) {
    if (held_) {
        if ((change.mask & IN_MOVED_TO) != 0 && change.cookie == held_change_.cookie) {
            held_ = false;
            rename(held_change_, change);
            return;
        }
        settle();
    }
    if ((change.mask & IN_MOVED_FROM) != 0) {
        held_change_ = std::move(change);
        held_ = true;
        return;
    }
    translate(change);
}

void Translator::settle() {
    if (!held_) return;
    held_ = false;
    translate(held_change_);
}

std::vector<Block> Translator::take() { return std::exchange(blocks_, {}); }

void Translator::emit(Block&& record) {
    if (record.empty()) return;
    if (blocks_.empty() || blocks_.back().size() + record.size() > kMaxBlock) {
        blocks_.push_back(std::move(record));
    } else {
        blocks_.back().insert(blocks_.back().end(), record.begin(), record.end());
    }
}

// A rename between two watches counts when either asked for renames.
void Translator::rename(const Change& from, const Change& to) {
    if (((from.kinds | to.kinds) & kRename) == 0) return;
    emit(two_path_record(kRename, from.path, to.path));
}

// A new name, made here or moved in from elsewhere. There is no kind for a new file: it is a
// WRITE, as is a new hard link, fifo or socket.
void Translator::created(const Change& change) {
    if ((change.mask & IN_ISDIR) != 0) {
        if (wants(change, kMkdir)) emit(single_record(kMkdir, 0, change.path));
    } else if (is_symlink(change.path)) {
        if (wants(change, kSymlink)) {
            emit(two_path_record(kSymlink, link_target(change.path), change.path));
        }
    } else if (wants(change, kWrite)) {
        emit(single_record(kWrite, 0, change.path));
    }
}

void Translator::translate(const Change& change) {
    const bool dir = (change.mask & IN_ISDIR) != 0;
    auto single = [&](uint32_t kind, uint32_t open_flags) {
        if (wants(change, kind)) emit(single_record(kind, open_flags, change.path));
    };
    if (change.mask & (IN_CREATE | IN_MOVED_TO)) {
        created(change);
    } else if (change.mask & (IN_DELETE | IN_MOVED_FROM)) {
        single(dir ? kRmdir : kUnlink, 0);
    } else if (change.mask & IN_ATTRIB) {
        single(kChmod, 0);
    } else if (change.mask & IN_OPEN) {
        single(kOpen, kReadOnly);
    } else if (change.mask & IN_CLOSE_WRITE) {
        single(kClose, kReadWrite);
    } else if (change.mask & IN_CLOSE_NOWRITE) {
        single(kClose, kReadOnly);
    } else if (change.mask & IN_ACCESS) {
        single(kRead, 0);
    } else if (change.mask & IN_MODIFY) {
        single(kWrite, 0);
    }
}

}  // namespace dwsim
