// Mirror mode's part of the device (mirror_mode.cpp): the watches the channels ask for, the
// sources that watch them and their reading threads, and the records queued for each channel.
// Every function here is called under the device's lock.
#pragma once

#include "state.h"

#include <sys/types.h>

#include <cstddef>

namespace dwsim {

// Reads DIRWAKE_SIMDEV_MIRROR and DIRWAKE_SIMDEV_MIRROR_BACKEND, once, when the library loads.
void mirror_init(Device& d);
// An accepted write's effect on the writing descriptor's watches and queue: the answer to give,
// `accepted` or -errno.
ssize_t apply_to_mirror(Device& d, int fd, const void* buf, size_t count,
                        ssize_t accepted) noexcept;
// Brings the sources' watches in line with what the channels ask for.
void mirror_reconcile(Device& d) noexcept;

enum class Forget {
    kReset,      // a reset: the sources take their marks off and keep reading
    kAfterFork,  // in a forked child: the sources are the parent's kernel objects, left alone
};
// Ends every channel's watches.
void mirror_forget(Device& d, Forget how);

// The kind of source mirror mode watches with (kSourceKinds), nullptr before its first watch.
const SourceKind* mirror_source(const Device& d);

}  // namespace dwsim
