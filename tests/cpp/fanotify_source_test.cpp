// Mirror mode's fanotify source, fed events built here: a directory reported by a handle it
// does not know is found through whichever watched directory's mount can open it.

#include "sources.h"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct HandleBuf {
    file_handle head;
    unsigned char bytes[MAX_HANDLE_SZ];
};

HandleBuf handle_of(const std::string& path) {
    HandleBuf handle{};
    handle.head.handle_bytes = MAX_HANDLE_SZ;
    int mount_id = 0;
    EXPECT_EQ(name_to_handle_at(AT_FDCWD, path.c_str(), &handle.head, &mount_id, 0), 0) << path;
    return handle;
}

// The order the source keeps its directories in: by handle type, then handle bytes.
std::string order_key(const HandleBuf& handle) {
    std::string key(reinterpret_cast<const char*>(&handle.head.handle_type), sizeof(int));
    return key.append(reinterpret_cast<const char*>(handle.head.f_handle),
                      handle.head.handle_bytes);
}

// One information record: the filesystem id of `dir`, the handle, and for a directory entry
// the name with its zero byte.
std::vector<char> info_record(uint8_t type, const std::string& dir, const HandleBuf& handle,
                              const std::string* name) {
    struct statfs fs;
    EXPECT_EQ(statfs(dir.c_str(), &fs), 0);
    std::vector<char> info(4 + sizeof fs.f_fsid);
    std::memcpy(info.data() + 4, &fs.f_fsid, sizeof fs.f_fsid);
    const char* head = reinterpret_cast<const char*>(&handle.head);
    info.insert(info.end(), head, head + sizeof(file_handle));
    info.insert(info.end(), handle.bytes, handle.bytes + handle.head.handle_bytes);
    if (name != nullptr) {
        info.insert(info.end(), name->begin(), name->end());
        info.push_back('\0');
    }
    info.resize((info.size() + 3) & ~size_t{3}, '\0');
    info[0] = static_cast<char>(type);
    const uint16_t info_len = static_cast<uint16_t>(info.size());
    std::memcpy(info.data() + 2, &info_len, sizeof info_len);
    return info;
}

std::vector<char> event_of(uint64_t mask, const std::vector<std::vector<char>>& infos) {
    fanotify_event_metadata meta{};
    meta.event_len = sizeof meta;
    for (const auto& info : infos) meta.event_len += static_cast<uint32_t>(info.size());
    meta.vers = FANOTIFY_METADATA_VERSION;
    meta.metadata_len = sizeof meta;
    meta.mask = mask;
    meta.fd = FAN_NOFD;
    meta.pid = 4242;
    std::vector<char> event(reinterpret_cast<const char*>(&meta),
                            reinterpret_cast<const char*>(&meta) + sizeof meta);
    for (const auto& info : infos) event.insert(event.end(), info.begin(), info.end());
    return event;
}

// One FAN_CREATE event naming `name` in the directory with this handle.
std::vector<char> create_event(const std::string& dir, const HandleBuf& handle,
                               const std::string& name) {
    return event_of(FAN_CREATE, {info_record(FAN_EVENT_INFO_TYPE_DFID_NAME, dir, handle, &name)});
}

std::string make_dir(const std::string& path) {
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    return path;
}

TEST(FanotifySource, UnknownDirectoryIsFoundThroughAnotherWatchedMount) {
    if (geteuid() != 0) GTEST_SKIP() << "fanotify and bind mounts need root";
    // Mounts made here vanish with the process.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        GTEST_SKIP() << "no mount namespace of our own: " << std::strerror(errno);
    }
    char top_template[] = "/tmp/fanotify-source-XXXXXX";
    ASSERT_NE(mkdtemp(top_template), nullptr);
    const std::string top = top_template;
    const std::string a = make_dir(top + "/a"), b = make_dir(top + "/b");
    const std::string outside = make_dir(top + "/outside");
    const std::string mounted = make_dir(top + "/mounted");
    // The directory bind-mounted must come first in the source's order, so that its mount,
    // which can't reach `outside`, is the one tried first.
    const bool a_first = order_key(handle_of(a)) < order_key(handle_of(b));
    const std::string subtree = a_first ? a : b, plain = a_first ? b : a;
    ASSERT_EQ(mount(subtree.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);

    std::string why;
    auto source = dwsim::make_fanotify_source(why);
    if (!source) {
        umount(mounted.c_str());
        GTEST_SKIP() << why;
    }
    ASSERT_EQ(source->watch(mounted, dwsim::kSeenForTree, false), 0);
    ASSERT_EQ(source->watch(plain, dwsim::kSeenForTree, false), 0);

    const std::vector<char> event = create_event(outside, handle_of(outside), "f");
    std::vector<dwsim::Change> changes;
    bool overflow = false;
    source->parse(event.data(), event.size(), changes, overflow);
    umount(mounted.c_str());

    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].what, dwsim::seen::kCreate);
    EXPECT_EQ(changes[0].pid, 4242u);
    EXPECT_EQ(changes[0].dir, outside);
    EXPECT_EQ(changes[0].name, "f");
    EXPECT_FALSE(overflow);
    for (const std::string& dir : {a, b, outside, mounted}) rmdir(dir.c_str());
    rmdir(top.c_str());
}

// The kernel merges one process's unread events on a name while they are about one object,
// even across renames of it (FAN_RENAME events are never merged): a removal merged into an
// event from before a rename that brought the object back to the name comes after it.
struct MergedCase {
    const char* name;
    bool same_object;  // the renames move the object of the merged event, or another one
    std::vector<uint32_t> order;
};

class MergedRemoval : public testing::TestWithParam<MergedCase> {};

TEST_P(MergedRemoval, ComesAfterTheRenameThatBroughtItsObjectBack) {
    if (geteuid() != 0) GTEST_SKIP() << "fanotify needs root";
    char top_template[] = "/tmp/fanotify-merged-XXXXXX";
    ASSERT_NE(mkdtemp(top_template), nullptr);
    const std::string top = top_template;
    const std::string kept = top + "/kept", other = top + "/other";
    for (const std::string& path : {kept, other})
        close(open(path.c_str(), O_CREAT | O_WRONLY, 0600));
    std::string why;
    auto source = dwsim::make_fanotify_source(why);
    if (!source) GTEST_SKIP() << why;
    ASSERT_EQ(source->watch(top, dwsim::kSeenForTree, false), 0);

    const HandleBuf dir = handle_of(top), object = handle_of(kept);
    const HandleBuf moved = GetParam().same_object ? object : handle_of(other);
    const std::string a = "a", b = "b";
    auto fid = [&](const HandleBuf& of) {
        return info_record(FAN_EVENT_INFO_TYPE_FID, top, of, nullptr);
    };
    auto rename = [&](const std::string& from, const std::string& to) {
        return event_of(FAN_RENAME,
                        {info_record(FAN_EVENT_INFO_TYPE_OLD_DFID_NAME, top, dir, &from),
                         info_record(FAN_EVENT_INFO_TYPE_NEW_DFID_NAME, top, dir, &to),
                         fid(moved)});
    };
    std::vector<char> read =
        event_of(FAN_CREATE | FAN_MODIFY | FAN_DELETE,
                 {info_record(FAN_EVENT_INFO_TYPE_DFID_NAME, top, dir, &a), fid(object)});
    for (const auto& event : {rename(a, b), rename(b, a)}) {
        read.insert(read.end(), event.begin(), event.end());
    }
    std::vector<dwsim::Change> changes;
    bool overflow = false;
    source->parse(read.data(), read.size(), changes, overflow);
    std::vector<uint32_t> order;
    for (const auto& change : changes) order.push_back(change.what);
    EXPECT_EQ(order, GetParam().order);
    for (const std::string& path : {kept, other}) unlink(path.c_str());
    rmdir(top.c_str());
}

using namespace dwsim::seen;
INSTANTIATE_TEST_SUITE_P(
    Fanotify, MergedRemoval,
    testing::Values(
        MergedCase{"SameObject", true, {kCreate, kModify, kRename, kRename, kDelete}},
        MergedCase{"AnotherObject", false, {kCreate, kModify, kDelete, kRename, kRename}}),
    [](const testing::TestParamInfo<MergedCase>& info) { return std::string(info.param.name); });

}  // namespace
