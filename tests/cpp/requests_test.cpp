/*
 * Checks the bytes of the requests that the device operations write, and the values they return,
 * with a pipe in place of the device. The request builder is tested first, byte by byte and then
 * over a range of path lengths; the path operations are then compared with what it builds.
 * Operations write to the pipe's write end and drain() collects what arrived, so an empty pipe
 * proves that a refused call wrote nothing. The last tests cover system call errors, a missing
 * device and reading events.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "device.h"

namespace dirwake {
namespace {

// Copies the value out, so the offset needs no alignment. The caller must make sure that the bytes
// reach offset + sizeof(T), as nothing here checks it.
template <typename T>
T field(const std::string& bytes, size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// The request bytes dirwake_prepare_request builds, as a string.
std::string prepared(uint16_t idRequest, uint32_t mEvents, const std::string& path) {
    // The buffer has exactly the size request_size gives, so a builder that wrote more would run
    // past its end.
    std::vector<char> buf(request_size(path.size()));
    dirwake_prepare_request(buf.data(), idRequest, mEvents, path.c_str(),
                            static_cast<uint16_t>(path.size()));
    return std::string(buf.begin(), buf.end());
}

TEST(PrepareRequest, ByteExact) {
    if (__BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__) GTEST_SKIP() << "bytes below are little-endian";
    // In order: the signature, the total size 24, the mask 0x0103 with its low byte first, the
    // request number 1, the path length 4, then the path. The total is 16 bytes of header, 4 of
    // path and 4 of zeros.
    const unsigned char expected[] = {'d', 'w', 'a', 'k', 24,  0,   0,   0,   0x03, 0x01, 0, 0,
                                      1,   0,   4,   0,   '/', 't', 'm', 'p', 0,    0,    0, 0};
    EXPECT_EQ(prepared(kAddWatch, 0x0103, "/tmp"),
              std::string(reinterpret_cast<const char*>(expected), sizeof expected));
}

class PrepareRequestSize : public testing::TestWithParam<std::pair<uint16_t, uint32_t>> {};

TEST_P(PrepareRequestSize, FillsExactlyCbRequestBytes) {
    // The expected size is 16 plus the path length rounded up to a multiple of 4 with room for at
    // least one zero byte: length 3 gives 16 + 4 = 20, and length 4 gives 16 + 8 = 24.
    const uint16_t cbFolder = GetParam().first;
    const uint32_t cbRequest = GetParam().second;
    ASSERT_EQ(request_size(cbFolder), cbRequest);
    // The source runs on past cbFolder: only cbFolder bytes of it belong in the request.
    const char source[] = "abcdefghXYZXYZXYZ";
    // The fill byte is neither zero nor in the source, so padding that was never written and
    // writes past the request both show. 64 bytes leave a margin after the largest request here,
    // 32.
    std::vector<char> buf(64, '\xAA');
    const dirwake_request_t* request =
        dirwake_prepare_request(buf.data(), kRemoveWatch, 0x1234, source, cbFolder);
    // The request is built in place: the pointer returned is the caller's buffer, not new storage.
    EXPECT_EQ(static_cast<const void*>(request), buf.data());
    const std::string bytes(buf.begin(), buf.end());
    EXPECT_EQ(field<uint32_t>(bytes, offsetof(dirwake_request_t, ulSign)), kRequestSignature);
    EXPECT_EQ(field<uint32_t>(bytes, offsetof(dirwake_request_t, cbRequest)), cbRequest);
    EXPECT_EQ(field<uint32_t>(bytes, offsetof(dirwake_request_t, mEvents)), 0x1234u);
    EXPECT_EQ(field<uint16_t>(bytes, offsetof(dirwake_request_t, idRequest)), kRemoveWatch);
    EXPECT_EQ(field<uint16_t>(bytes, offsetof(dirwake_request_t, cbFolder)), cbFolder);
    EXPECT_EQ(bytes.substr(16, cbFolder), std::string(source, cbFolder));
    // All the padding must be zero: 4 bytes for length 0, 3 for length 13 (32 - 16 - 13).
    EXPECT_EQ(bytes.substr(16 + cbFolder, cbRequest - 16 - cbFolder),
              std::string(cbRequest - 16 - cbFolder, '\0'));
    // Everything past cbRequest must still hold the fill byte.
    EXPECT_EQ(bytes.substr(cbRequest), std::string(64 - cbRequest, '\xAA'));
}

// The lengths sit on both sides of the rounding steps: 3 and 4, then 7 and 8.
INSTANTIATE_TEST_SUITE_P(Requests, PrepareRequestSize,
                         testing::Values(std::make_pair(0, 20u), std::make_pair(1, 20u),
                                         std::make_pair(2, 20u), std::make_pair(3, 20u),
                                         std::make_pair(4, 24u), std::make_pair(7, 24u),
                                         std::make_pair(8, 28u), std::make_pair(13, 32u)));

// A pipe whose read end shows exactly what an operation wrote, and that nothing was written
// when an operation refused its arguments.
class PipeTest : public testing::Test {
protected:
    void SetUp() override {
        // Non-blocking, so that drain() ends with an error on an empty pipe where it would
        // otherwise wait forever.
        ASSERT_EQ(pipe2(fds_, O_NONBLOCK | O_CLOEXEC), 0);
        // Room for the longest request in one write.
        ASSERT_GE(fcntl(fds_[1], F_SETPIPE_SZ, 1 << 17), 1 << 17);
    }
    void TearDown() override {
        close(fds_[0]);
        close(fds_[1]);
    }

    int write_end() const { return fds_[1]; }
    int read_end() const { return fds_[0]; }

    // Empties the pipe, so each call returns only what was written since the last one. The write
    // end must still be open: once it is closed, read gives 0 at the end of the data and the
    // checks below fail.
    std::string drain() {
        std::string bytes;
        char chunk[4096];
        ssize_t n;
        while ((n = read(fds_[0], chunk, sizeof chunk)) > 0) bytes.append(chunk, n);
        // -1 with EAGAIN means that the pipe is empty, which tells this end of the loop from end
        // of file or another read error.
        EXPECT_EQ(n, -1);
        EXPECT_EQ(errno, EAGAIN);
        return bytes;
    }

private:
    // TearDown runs even when SetUp fails, and closing -1 then does no more than return an error.
    int fds_[2] = {-1, -1};
};

// Built once and kept until the program ends, so the reference and its c_str() stay valid for
// every caller.
const std::string& longest_path() {
    static const std::string path(kMaxRequestPath, 'p');
    return path;
}

// One byte over the limit, the shortest path that must be refused.
const std::string& too_long_path() {
    static const std::string path(kMaxRequestPath + 1, 'p');
    return path;
}

struct PathOpCase {
    const char* name;
    // A plain function pointer: the operations that take just a descriptor and a path fit as they
    // are, and add_watch is wrapped in a lambda that supplies its mask.
    int (*op)(int fd, const char* path);
    uint16_t idRequest;
    uint32_t mEvents;
};

// PipeTest already brings in testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second one.
class PathOp : public testing::WithParamInterface<PathOpCase>, public PipeTest {};

TEST_P(PathOp, WritesThePreparedRequestOnce) {
    const PathOpCase& c = GetParam();
    // An empty path is a valid request, unlike a null one, and the longest path must still go out
    // whole.
    for (const std::string& path : {std::string("/some/dir"), std::string(), longest_path()}) {
        const std::string expected = prepared(c.idRequest, c.mEvents, path);
        // An operation returns the number of bytes written, padding included.
        EXPECT_EQ(c.op(write_end(), path.c_str()), static_cast<int>(expected.size()));
        // Comparing all that the pipe held also catches a request sent twice, and leaves the pipe
        // empty for the next path.
        EXPECT_EQ(drain(), expected) << path.size();
    }
}

// 0x7FFF is the widest mask accepted here; the refusal cases below try the next bit, 0x8000.
INSTANTIATE_TEST_SUITE_P(
    Requests, PathOp,
    testing::Values(
        PathOpCase{"AddWatch",
                   [](int fd, const char* path) { return dirwake_add_watch(fd, 0x7FFF, path); },
                   kAddWatch, 0x7FFF},
        PathOpCase{"RemoveWatch", dirwake_remove_watch, kRemoveWatch, 0},
        PathOpCase{"CheckWatch", dirwake_check_watch, kCheckWatch, 0},
        PathOpCase{"AddPathFilter", dirwake_add_path_filter, kAddPathFilter, 0},
        PathOpCase{"RemovePathFilter", dirwake_remove_path_filter, kRemovePathFilter, 0}),
    [](const testing::TestParamInfo<PathOpCase>& info) { return std::string(info.param.name); });

struct FixedOpCase {
    const char* name;
    int (*op)(int fd);
    uint16_t idRequest;
    uint32_t mEvents;
};

class FixedOp : public testing::WithParamInterface<FixedOpCase>, public PipeTest {};

// These requests are the bare header. One built by prepared() with an empty path has 20 bytes, as
// it carries padding, so the fields are checked one by one instead.
TEST_P(FixedOp, WritesSixteenBytes) {
    const FixedOpCase& c = GetParam();
    ASSERT_EQ(c.op(write_end()), 16);
    const std::string bytes = drain();
    ASSERT_EQ(bytes.size(), 16u);
    EXPECT_EQ(field<uint32_t>(bytes, offsetof(dirwake_request_t, ulSign)), kRequestSignature);
    EXPECT_EQ(field<uint32_t>(bytes, offsetof(dirwake_request_t, cbRequest)), 16u);
    EXPECT_EQ(field<uint32_t>(bytes, offsetof(dirwake_request_t, mEvents)), c.mEvents);
    EXPECT_EQ(field<uint16_t>(bytes, offsetof(dirwake_request_t, idRequest)), c.idRequest);
    EXPECT_EQ(field<uint16_t>(bytes, offsetof(dirwake_request_t, cbFolder)), 0);
}

// The mode travels in mEvents, and a negative one keeps its bits: -1 arrives as 0xFFFFFFFF.
INSTANTIATE_TEST_SUITE_P(
    Requests, FixedOp,
    testing::Values(
        FixedOpCase{"ReadMode", [](int fd) { return dirwake_read_mode(fd, 2); }, kReadMode, 2},
        FixedOpCase{"ReadModeNegative", [](int fd) { return dirwake_read_mode(fd, -1); }, kReadMode,
                    0xFFFFFFFFu},
        FixedOpCase{"ResetQueue", dirwake_reset_queue, kResetQueue, 0},
        FixedOpCase{"DestroyPathFilter", dirwake_destroy_path_filter, kDestroyPathFilter, 0}),
    [](const testing::TestParamInfo<FixedOpCase>& info) { return std::string(info.param.name); });

// Each op gets the pipe's write end: a refusal must come before any write (a write on fd -1
// would report -9, not -22) and leave the pipe empty.
struct RefusalCase {
    const char* name;
    // Each op is handed the pipe's write end, but the cases for a negative descriptor ignore it
    // and pass -1 themselves.
    int (*op)(int fd);
};

class Refusal : public testing::WithParamInterface<RefusalCase>, public PipeTest {};

TEST_P(Refusal, RefusedWithoutSystemCall) {
    EXPECT_EQ(GetParam().op(write_end()), kRefused);
    EXPECT_EQ(drain(), "");
}

// Global because a lambda that captures a buffer can't convert to the function pointer in
// RefusalCase.
char g_event_buf[64];

// Each case spoils one argument and keeps the others usable, so the refusal can be traced to it.
// MaskHighBit also sets bit 0, which is accepted alone, to show that a valid bit doesn't excuse an
// invalid one.
INSTANTIATE_TEST_SUITE_P(
    Requests, Refusal,
    testing::Values(
        RefusalCase{"AddWatchNegativeFd", [](int) { return dirwake_add_watch(-1, 1, "/tmp"); }},
        RefusalCase{"RemoveWatchNegativeFd", [](int) { return dirwake_remove_watch(-1, "/tmp"); }},
        RefusalCase{"CheckWatchNegativeFd", [](int) { return dirwake_check_watch(-1, "/tmp"); }},
        RefusalCase{"AddFilterNegativeFd", [](int) { return dirwake_add_path_filter(-1, "/tmp"); }},
        RefusalCase{"RemoveFilterNegativeFd",
                    [](int) { return dirwake_remove_path_filter(-1, "/tmp"); }},
        RefusalCase{"ReadModeNegativeFd", [](int) { return dirwake_read_mode(-1, 0); }},
        RefusalCase{"ResetQueueNegativeFd", [](int) { return dirwake_reset_queue(-1); }},
        RefusalCase{"ReadEventNegativeFd",
                    [](int) { return dirwake_read_event(-1, g_event_buf, sizeof g_event_buf); }},
        RefusalCase{"ReadEventNegativeLength",
                    [](int fd) { return dirwake_read_event(fd, g_event_buf, -1); }},
        RefusalCase{"AddWatchNullPath", [](int fd) { return dirwake_add_watch(fd, 1, nullptr); }},
        RefusalCase{"RemoveWatchNullPath",
                    [](int fd) { return dirwake_remove_watch(fd, nullptr); }},
        RefusalCase{"CheckWatchNullPath", [](int fd) { return dirwake_check_watch(fd, nullptr); }},
        RefusalCase{"AddFilterNullPath",
                    [](int fd) { return dirwake_add_path_filter(fd, nullptr); }},
        RefusalCase{"RemoveFilterNullPath",
                    [](int fd) { return dirwake_remove_path_filter(fd, nullptr); }},
        RefusalCase{"MaskBitOutsideKinds",
                    [](int fd) { return dirwake_add_watch(fd, 0x8000, "/tmp"); }},
        RefusalCase{"MaskHighBit",
                    [](int fd) { return dirwake_add_watch(fd, 0x80000001u, "/tmp"); }},
        RefusalCase{"AddWatchPathTooLong",
                    [](int fd) { return dirwake_add_watch(fd, 1, too_long_path().c_str()); }},
        RefusalCase{"RemoveWatchPathTooLong",
                    [](int fd) { return dirwake_remove_watch(fd, too_long_path().c_str()); }},
        RefusalCase{"CheckWatchPathTooLong",
                    [](int fd) { return dirwake_check_watch(fd, too_long_path().c_str()); }},
        RefusalCase{"AddFilterPathTooLong",
                    [](int fd) { return dirwake_add_path_filter(fd, too_long_path().c_str()); }},
        RefusalCase{"RemoveFilterPathTooLong",
                    [](int fd) {
                        return dirwake_remove_path_filter(fd, too_long_path().c_str());
                    }}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST(DeviceOps, SystemCallErrorsComeBackNegated) {
    // Unlike the operations in the refusal table, these two pass -1 on to the system, so the
    // result is the negated errno and not kRefused.
    EXPECT_EQ(dirwake_destroy_path_filter(-1), -EBADF);
    EXPECT_EQ(dirwake_close(-1), -EBADF);
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The arguments pass the checks here, and it is the write itself that fails.
    EXPECT_EQ(dirwake_add_watch(fd, 1, "/tmp"), -EBADF);  // not open for writing
    EXPECT_EQ(dirwake_close(fd), 0);
    // F_GETFD fails on a closed descriptor, so this shows that dirwake_close really released it.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST(DeviceOps, OpenReportsMissingDevice) {
    // Where the device exists, opening it could succeed or fail for another reason, so the test
    // has nothing to check.
    if (access(kDevicePath, F_OK) == 0) GTEST_SKIP() << kDevicePath << " exists here";
    EXPECT_EQ(dirwake_open(), -ENOENT);
}

TEST_F(PipeTest, ReadEventReadsAtMostBufLen) {
    ASSERT_EQ(write(write_end(), "abcdef", 6), 6);
    char buf[8] = {};
    // Only 4 of the 6 bytes fit the given length; the other 2 stay in the pipe for the next read.
    EXPECT_EQ(dirwake_read_event(read_end(), buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    EXPECT_EQ(dirwake_read_event(read_end(), buf, sizeof buf), 2);
    EXPECT_EQ(std::string(buf, 2), "ef");
    // The pipe is now empty but its write end is open, so the non-blocking read reports -EAGAIN,
    // not an end of file.
    EXPECT_EQ(dirwake_read_event(read_end(), buf, sizeof buf), -EAGAIN);
}

}  // namespace
}  // namespace dirwake
