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

// One FAN_CREATE event naming `name` in the directory with this handle.
std::vector<char> create_event(const std::string& dir, const HandleBuf& handle,
                               const std::string& name) {
    struct statfs fs;
    EXPECT_EQ(statfs(dir.c_str(), &fs), 0);
    std::vector<char> info(4 + sizeof fs.f_fsid);
    std::memcpy(info.data() + 4, &fs.f_fsid, sizeof fs.f_fsid);
    const char* head = reinterpret_cast<const char*>(&handle.head);
    info.insert(info.end(), head, head + sizeof(file_handle));
    info.insert(info.end(), handle.bytes, handle.bytes + handle.head.handle_bytes);
    info.insert(info.end(), name.begin(), name.end());
    info.push_back('\0');
    info.resize((info.size() + 3) & ~size_t{3}, '\0');
    info[0] = FAN_EVENT_INFO_TYPE_DFID_NAME;
    const uint16_t info_len = static_cast<uint16_t>(info.size());
    std::memcpy(info.data() + 2, &info_len, sizeof info_len);

    fanotify_event_metadata meta{};
    meta.event_len = static_cast<uint32_t>(sizeof meta + info.size());
    meta.vers = FANOTIFY_METADATA_VERSION;
    meta.metadata_len = sizeof meta;
    meta.mask = FAN_CREATE;
    meta.fd = FAN_NOFD;
    meta.pid = 4242;
    std::vector<char> event(reinterpret_cast<const char*>(&meta),
                            reinterpret_cast<const char*>(&meta) + sizeof meta);
    event.insert(event.end(), info.begin(), info.end());
    return event;
}

std::string make_dir(const std::string& path) {
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    return path;
}

TEST(FanotifySource, UnknownDirectoryIsFoundThroughAnotherWatchedMount) {
    if (geteuid() != 0) GTEST_SKIP() << "fanotify and bind mounts need root";
    // Mounts made here vanish with the process.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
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

}  // namespace
