/* Control interface of the simulated "/dev/dirwake" (libdirwake_simdev.so).
 *
 * The library is loaded with LD_PRELOAD; a test drives it through these functions, found in the
 * process's global symbol scope (dlsym(RTLD_DEFAULT, ...) or ctypes.CDLL(None)). Every function is
 * thread-safe. Functions returning int answer 0 on success or a negated errno.
 */
#ifndef DIRWAKE_SIMDEV_DWSIM_H
#define DIRWAKE_SIMDEV_DWSIM_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define DWSIM_API __attribute__((visibility("default")))
#else
#define DWSIM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* What a log entry records. */
enum dwsim_op {
    DWSIM_OPEN = 1,
    DWSIM_WRITE = 2,
    DWSIM_READ = 3,
    DWSIM_CLOSE = 4,
};

/* Largest errno the device accepts to queue or to answer with. */
#define DWSIM_MAX_ERRNO 4095

/* One operation on the device, as dwsim_log_entry copies it out. */
struct dwsim_log_entry {
    int32_t op;         /* enum dwsim_op */
    int32_t fd;         /* the descriptor; for an open, the new one or -1 */
    int32_t flags;      /* open: the flags asked for */
    uint32_t mode;      /* open: the mode asked for (0 unless O_CREAT or O_TMPFILE) */
    uint64_t size;      /* write: bytes offered; read: size of the caller's buffer */
    int64_t result;     /* what the call returned, or -errno when it failed */
    uint64_t data_size; /* write: the bytes written; read: the bytes delivered */
};

/* 1 when this library's open() is the one the process calls, i.e. it was preloaded. */
DWSIM_API int dwsim_active(void);

/* Append a block that one read will return whole (size 0 queues an empty block). */
DWSIM_API int dwsim_queue_block(const void *data, size_t size);
/* Append an item that makes one read fail with err (1..DWSIM_MAX_ERRNO). */
DWSIM_API int dwsim_queue_error(int err);
/* Answer every well-formed write of request kind `kind` with err; 0 accepts again. */
DWSIM_API int dwsim_set_write_error(unsigned kind, int err);
/* The same, once `accepted` more well-formed writes of that kind have been accepted. */
DWSIM_API int dwsim_set_write_error_after(unsigned kind, int err, uint64_t accepted);
/* Make every open of the device fail with err; 0 lets opens succeed again. */
DWSIM_API int dwsim_set_open_error(int err);

/* Empty the queue, forget the write and open answers, clear the log (and what dwsim_log_mirrored
 * asked for). Open descriptors stay. */
DWSIM_API void dwsim_reset(void);
/* Clear the log only. */
DWSIM_API void dwsim_clear_log(void);

/* Items waiting in the queue. */
DWSIM_API size_t dwsim_queue_length(void);
/* Descriptors currently open on the device (duplicates count one each). */
DWSIM_API size_t dwsim_open_count(void);

/* Which interface mirror mode watches with, once a watch made it choose. */
enum dwsim_backend {
    DWSIM_INOTIFY = 1,  /* every record has pid 0 */
    DWSIM_FANOTIFY = 2, /* records carry the pid of the process that made the change */
};
/* 0 before mirror mode's first watch, else an enum dwsim_backend. */
DWSIM_API int dwsim_mirror_backend(void);
/* Its name ("fanotify", "inotify"), NULL before mirror mode's first watch. */
DWSIM_API const char *dwsim_mirror_source(void);

/* Entries in the log: the most recent DWSIM_LOG_LIMIT operations. */
#define DWSIM_LOG_LIMIT 16384
DWSIM_API size_t dwsim_log_length(void);
/* Operations the log let go, oldest first, to keep within DWSIM_LOG_LIMIT since the last reset
 * or clear. */
DWSIM_API uint64_t dwsim_log_dropped(void);
/* Whether the log keeps the bytes of reads that mirror mode served (0, as after a reset: it
 * keeps only their size in `result`). The script's blocks are always kept. */
DWSIM_API void dwsim_log_mirrored(int keep);
/* Copy entry `index` into *entry and up to `capacity` bytes of its data into `data` (which may
 * be NULL when capacity is 0); -ERANGE past the end of the log. */
DWSIM_API int dwsim_log_get(size_t index, struct dwsim_log_entry *entry, void *data,
                            size_t capacity);

#ifdef __cplusplus
}
#endif

#endif
