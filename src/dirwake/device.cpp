/*
 * Builds the fixed-layout requests written to the device, wraps its open, read, write and close so
 * that failures come back as negative errno values, and answers path questions about the records
 * read back. The watch and path-filter calls go through one sender that checks the arguments,
 * allocates, fills, writes and frees a buffer; requests without a path use a 16-byte stack buffer.
 * No state is kept between calls: the caller owns the descriptor and supplies the read and scratch
 * buffers.
 */
#include "device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace dirwake {
namespace {

// Copies bytes, so buf needs no alignment. The width written is that of the deduced T, so a value
// must have its field's exact type or it would spill into the neighbouring field.
template <typename T>
void store(void* buf, size_t offset, T value) {
    std::memcpy(static_cast<char*>(buf) + offset, &value, sizeof value);
}

void store_request_header(void* buf, uint16_t idRequest, uint32_t mEvents, uint16_t cbFolder,
                          uint32_t cbRequest) {
    store(buf, offsetof(dirwake_request_t, ulSign), kRequestSignature);
    store(buf, offsetof(dirwake_request_t, cbRequest), cbRequest);
    store(buf, offsetof(dirwake_request_t, mEvents), mEvents);
    store(buf, offsetof(dirwake_request_t, idRequest), idRequest);
    store(buf, offsetof(dirwake_request_t, cbFolder), cbFolder);
}

// Must be applied directly to the call's return value, before anything else can change errno.
int result_of(ssize_t ret) { return ret < 0 ? -errno : static_cast<int>(ret); }

// The device takes a request in a single write, so there is no retry of a short one.
int send_path_request(int fd, uint16_t idRequest, uint32_t mEvents, const char* dir_path) {
    if (fd < 0 || dir_path == nullptr || (mEvents & ~kAllEventKinds) != 0) return kRefused;
    // A longer path cannot be sent: a truncated cbFolder would name a different directory.
    const size_t path_len = strnlen(dir_path, kMaxRequestPath + 1);
    // The scan stops one byte past the limit, enough to tell 65535 bytes, which pass, from
    // anything longer; the narrowing below therefore loses nothing.
    if (path_len > kMaxRequestPath) return kRefused;
    const uint16_t cbFolder = static_cast<uint16_t>(path_len);
    const uint32_t cbRequest = request_size(cbFolder);
    void* buf = std::malloc(cbRequest);
    if (buf == nullptr) return -ENOMEM;
    dirwake_prepare_request(buf, idRequest, mEvents, dir_path, cbFolder);
    // The result is taken before free, which may overwrite errno.
    const int result = result_of(write(fd, buf, cbRequest));
    std::free(buf);
    return result;
}

// With no path there is no terminating zero either: cbRequest is 16, not the 20 that
// request_size(0) gives.
int send_fixed_request(int fd, uint16_t idRequest, uint32_t mEvents) {
    unsigned char request[kRequestHeaderSize];
    store_request_header(request, idRequest, mEvents, 0, sizeof request);
    return result_of(write(fd, request, sizeof request));
}

}  // namespace

int dirwake_open() {
    const int fd = open(kDevicePath, O_RDWR);
    return fd < 0 ? -errno : fd;
}

int dirwake_close(int fd) { return close(fd) < 0 ? -errno : 0; }

// The zero fill is 1 to 4 bytes: a 5-byte path gives cbRequest 24 and 3 zeros, a 4-byte path also
// 24 but 4 zeros. It also keeps uninitialised heap bytes out of the write.
dirwake_request_t* dirwake_prepare_request(void* buf, uint16_t idRequest, uint32_t mEvents,
                                           const char* dir_path, uint16_t cbFolder) {
    const uint32_t cbRequest = request_size(cbFolder);
    store_request_header(buf, idRequest, mEvents, cbFolder, cbRequest);
    char* text = static_cast<char*>(buf) + kRequestHeaderSize;
    std::memcpy(text, dir_path, cbFolder);
    // The terminating zero and the fill up to cbRequest.
    std::memset(text + cbFolder, 0, cbRequest - kRequestHeaderSize - cbFolder);
    return static_cast<dirwake_request_t*>(buf);
}

int dirwake_add_watch(int fd, uint32_t mEvents, const char* dir_path) {
    return send_path_request(fd, kAddWatch, mEvents, dir_path);
}

int dirwake_remove_watch(int fd, const char* dir_path) {
    return send_path_request(fd, kRemoveWatch, 0, dir_path);
}

int dirwake_check_watch(int fd, const char* dir_path) {
    return send_path_request(fd, kCheckWatch, 0, dir_path);
}

int dirwake_add_path_filter(int fd, const char* path) {
    return send_path_request(fd, kAddPathFilter, 0, path);
}

int dirwake_remove_path_filter(int fd, const char* path) {
    return send_path_request(fd, kRemovePathFilter, 0, path);
}

int dirwake_read_mode(int fd, int32_t read_mode) {
    if (fd < 0) return kRefused;
    // The mode travels in the mEvents field, without the kAllEventKinds check; a negative one
    // keeps its bit pattern, so -1 is sent as 0xFFFFFFFF.
    return send_fixed_request(fd, kReadMode, static_cast<uint32_t>(read_mode));
}

int dirwake_reset_queue(int fd) {
    if (fd < 0) return kRefused;
    return send_fixed_request(fd, kResetQueue, 0);
}

int dirwake_destroy_path_filter(int fd) { return send_fixed_request(fd, kDestroyPathFilter, 0); }

int dirwake_read_event(int fd, void* buf, int32_t buf_len) {
    if (fd < 0 || buf_len < 0) return kRefused;
    return result_of(read(fd, buf, static_cast<size_t>(buf_len)));
}

int is_dir(const char* path) {
    struct stat st;
    // The file type is a value within S_IFMT, not a single flag, hence the comparison: a block
    // device's type shares the directory bit. Any stat failure, such as a denied search
    // permission, also gives 0.
    return stat(path, &st) == 0 && (st.st_mode & S_IFMT) == S_IFDIR ? 1 : 0;
}

int is_dir_span(ByteSpan path, char* scratch, size_t scratch_size) {
    // An empty path names nothing (and its data may be null).
    if (path.size == 0) return 0;
    const ByteSpan cut = detail::cut_at_zero(path.data, path.size);
    // Too long for the scratch counts as not a directory: a kPathScratchSize scratch holds any
    // record's path, and stat refuses paths far shorter than that.
    if (cut.size >= scratch_size) return 0;
    std::memcpy(scratch, cut.data, cut.size);
    scratch[cut.size] = '\0';
    return is_dir(scratch);
}

bool is_directory_event(const EventView& view, char* scratch, size_t scratch_size) {
    // The stat comes first: it is made whatever the kind.
    return is_directory_event(view, is_dir_span(view.path, scratch, scratch_size) != 0);
}

// Both spans point into path's own bytes. For "/a//b", head is 4 and stripping leaves 2: "/a" and
// "b". For "//x" stripping reaches 0, so dirname stays "//"; for "x" it is empty.
PathParts split_path(ByteSpan path) {
    const void* slash = path.size > 0 ? memrchr(path.data, '/', path.size) : nullptr;
    const size_t head =
        slash ? static_cast<size_t>(static_cast<const char*>(slash) - path.data) + 1 : 0;
    size_t stripped = head;
    while (stripped > 0 && path.data[stripped - 1] == '/') {
        --stripped;
    }
    return {{path.data, stripped > 0 ? stripped : head}, {path.data + head, path.size - head}};
}

}  // namespace dirwake
