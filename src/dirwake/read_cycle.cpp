/*
 * Builds the message that raise_read_error raises.
 */
#include "read_cycle.h"

namespace dirwake {

Ref read_error_text(int ret) noexcept {
    // The sign stays: kNoProgress gives "errno = -5".
    return Ref::steal(PyUnicode_FromFormat("Read dirwake event Error! errno = %d", ret));
}

}  // namespace dirwake
