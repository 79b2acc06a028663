// What a reader took from the device and did not hand over, kept for the next call: runs of
// whole records and overflow reports, in device order.
#pragma once

#include <Python.h>

#include <cstddef>

#include "pyref.h"

namespace dirwake {

// A run of what a reader took from the device: whole records back to back, as a block holds
// them, or an overflow report. Its bytes follow it in the same allocation.
struct KeptRun {
    KeptRun* next;
    bool overflow;
    size_t size;
    char* records() noexcept { return reinterpret_cast<char*>(this + 1); }
};

// Runs in device order. Nothing in the module throws (it is built without C++ exceptions), so
// this is a list of its own rather than a standard container.
class KeptRuns {
public:
    KeptRuns() noexcept = default;
    KeptRuns(const KeptRuns&) = delete;
    KeptRuns& operator=(const KeptRuns&) = delete;
    KeptRuns(KeptRuns&& other) noexcept { *this = static_cast<KeptRuns&&>(other); }
    KeptRuns& operator=(KeptRuns&& other) noexcept;
    ~KeptRuns() { clear(); }

    bool empty() const noexcept { return head_ == nullptr; }
    size_t count() const noexcept { return count_; }
    KeptRun* first() const noexcept { return head_; }

    // A copy of `size` bytes at `data` (none for an overflow report) at the end. False when
    // memory runs out.
    bool add(bool overflow, const char* data, size_t size) noexcept;
    // Moves the runs of `other` to the end.
    void add(KeptRuns&& other) noexcept;
    // Drops the first `count` runs, then the first `offset` bytes of the next one.
    void drop_front(size_t count, size_t offset) noexcept;
    void clear() noexcept { drop_front(count_, 0); }

private:
    KeptRun* head_ = nullptr;
    KeptRun* tail_ = nullptr;
    size_t count_ = 0;
};

// What reader calls took from a device and did not hand over, in device order.
struct Kept {
    KeptRuns runs;
    // The events get_dirwake_events made from the runs before the resume point (a list,
    // or empty), so that its next call need not make them again; recv makes its own.
    Ref events;
    size_t resume_run = 0;
    size_t resume_offset = 0;  // a byte offset into that run's records
};

}  // namespace dirwake
