// The read cycle of every reader of the device, the module's two and the package's own: wait,
// read a block and stat it without the interpreter lock, turn its records into objects, and
// keep for the next call what was read and not handed over. The give-up limits, the collector
// pause and the use of the block's stat answers are written here once; a reader supplies what
// really differs between them:
//
// - a Source: how it waits and reads. wait() is 1 when the device may be read, 0 when not, -1
//   with an exception set; wait_again() is the wait after records kept from an earlier call
//   were handed over; usable() is false, with the error set, when the descriptor must not be
//   used; read(buffer, plan, &ret, &ready) reads one block into the buffer, with its stats when
//   the plan asks, in one release of the lock (ready false: nothing to read, the call is done);
//   reset_queue() after an overflow; raise_read_error(ret) for a failed read.
// - a Store: where what was not handed over is kept. take() hands over what an earlier call
//   kept; keep_ahead(kept) keeps it again, ahead of whatever another call kept meanwhile.
// - the Records: how a record becomes an object. kHandsOverAtEnd, events() and, when it hands
//   over at its end, resume(events); plan() (what the next block needs done without the lock),
//   overflow(), record(view, stat, scratch) and ran_other_code(); overflow() and record() return
//   false with an exception set.
#pragma once

#include <Python.h>

#include <cstddef>
#include <new>

#include "block_stats.h"
#include "blocking.h"
#include "collector.h"
#include "device.h"
#include "kept_runs.h"
#include "pyref.h"

namespace dirwake {

// ---------------------------------------------------------------------------------------------
// Read buffers.

// A block's records are stat'ed in the same release of the interpreter lock as the read that
// brought them. The whole block is one chunk, a size picked by measurement (bench/readers.py):
// each release costs a reader that shares the process with a busy Python thread one hand-off
// of the lock, about the switch interval (5 ms), and chunks of 256 or 1024 records made that
// reader 14 and 5 times slower, where a block per release costs what the read's own release
// does.
struct ReadBuffer {
    alignas(8) char block[kReadSize];
    char scratch[kPathScratchSize];
    BlockStats stats;
};

// Read buffers live off the C stack (readers may run on small thread stacks) and are reused
// across calls; a reader re-entered from Python code during a walk takes a second one. A lease
// takes its buffer when first asked, so that a call that finds nothing to read takes none. The
// pool is each extension module's own.
class BufferLease {
public:
    BufferLease() noexcept = default;
    ~BufferLease() { give_back(buffer_); }
    BufferLease(const BufferLease&) = delete;
    BufferLease& operator=(const BufferLease&) = delete;
    // Null when memory runs out.
    ReadBuffer* get() noexcept {
        if (buffer_ == nullptr) {
            buffer_ = take();
        }
        return buffer_;
    }

private:
    static constexpr int kPooled = 4;
    static inline ReadBuffer* pool_[kPooled] = {};
    static inline int pooled_ = 0;

    static ReadBuffer* take() noexcept {
        return pooled_ > 0 ? pool_[--pooled_] : new (std::nothrow) ReadBuffer;
    }
    static void give_back(ReadBuffer* buffer) noexcept {
        if (buffer == nullptr) {
            return;
        }
        if (pooled_ < kPooled) {
            pool_[pooled_++] = buffer;
        } else {
            delete buffer;
        }
    }
    ReadBuffer* buffer_ = nullptr;
};

// One read of a block on `fd` into the buffer, and the block's stats right after it when `plan`
// asks for them: the device operation's result. Run without the interpreter lock; it is given
// plain values only (the descriptor, the buffer, the plan), so nothing in it can reach a Python
// object.
inline int read_block(int fd, ReadBuffer* buffer, BlockPlan plan) noexcept {
    const int result = dirwake_read_event(fd, buffer->block, kReadSize);
    if (plan.stat_with_block && result > 0) {
        buffer->stats.stat_block(buffer->block, static_cast<size_t>(result), plan.policy,
                                 buffer->scratch);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// What every reader does with a record.

// Whether a record is a directory event, with the stat made now when the block's stats were not
// taken beforehand. That stat runs without the interpreter lock too: on a network file system
// one of a cold inode can take milliseconds.
inline bool is_directory_event_now(const EventView& view, PathStat stat, char* scratch) noexcept {
    if (stat != PathStat::kAsk) {
        return is_directory_event(view, stat == PathStat::kDirectory);
    }
    bool directory;
    Py_BEGIN_ALLOW_THREADS
    directory = is_dir_span(view.path, scratch, kPathScratchSize) != 0;
    Py_END_ALLOW_THREADS
    return is_directory_event(view, directory);
}

// The text of the module's report of a failed read, with its errno; empty with an exception
// set.
Ref read_error_text(int ret) noexcept;

// That report raised by `raise_with(text)`, with the reader's own error. Always false.
template <typename RaiseWith>
bool raise_read_error(int ret, RaiseWith&& raise_with) noexcept {
    Ref text = read_error_text(ret);
    if (text) {
        raise_with(text.get());
    }
    return false;
}

// The events of a run of whole records, in order. `with_answers`: the run is the block just read
// and stat'ed with its read, as the reader planned when it found that nothing but its own code
// would run between the records; the block is walked again (the walk is deterministic) and each
// record takes its answer by number, with the collector held off (collector.h). Once a record
// has run other code all the same (which may have changed what a later path names), the
// answers are dropped, the collector runs again and each record after it is stat'ed as its
// event is made, as are the records of any other run. On failure *failed is the first byte of
// the record whose event was not made.
template <typename Records>
bool make_run_events(Records& records, const char* run, size_t size, ReadBuffer* buffer,
                     bool with_answers, const char** failed) noexcept {
    CollectorPause pause(with_answers);
    size_t number = 0;
    return walk_block(run, size, [&](const EventView& view) noexcept {
        const PathStat stat = with_answers ? buffer->stats.answer(number++) : PathStat::kAsk;
        if (!records.record(view, stat, buffer->scratch)) {
            *failed = view.record;
            return false;
        }
        if (with_answers && records.ran_other_code()) {
            with_answers = false;
            pause.resume();
        }
        return true;
    });
}

// ---------------------------------------------------------------------------------------------
// What a call took and did not hand over.

// What one call took from the device and has not handed over: kept by the Store when the call
// ends with an exception, and handed over first by its next call. Records that hand over each
// event as they make it keep only the rest of the run the call failed in; records that hand
// over their events when the call returns keep all the call took, with the events made from it
// up to where it failed. The block read last is kept from where it lies, the read buffer: it is
// copied out only when the next read is to reuse the buffer or the call fails, so a call that
// reads one block copies nothing.
template <typename Store>
class Keeper {
public:
    Keeper(Store& store, bool at_end) noexcept : store_(store), at_end_(at_end) {}

    // The runs a call starts from, as the Store kept them; failures in them are told by their
    // place in what this returns.
    KeptRuns& start(KeptRuns& kept) noexcept {
        if (!at_end_) {
            return kept;
        }
        runs_ = static_cast<KeptRuns&&>(kept);
        resume(runs_.count(), 0);
        return runs_;
    }

    // A block just read into the read buffer, or an overflow report: kept until the call
    // returns, by records that hand over at its end. False with MemoryError set.
    bool took(const char* block, size_t size) noexcept {
        if (!at_end_) {
            return true;
        }
        if (!copy_out_last()) {
            return false;
        }
        last_ = block;
        last_size_ = size;
        resume(taken(), 0);  // its events are made next; a failure there says where
        return true;
    }
    bool took_overflow() noexcept {
        if (!at_end_) {
            return true;
        }
        if (!copy_out_last()) {
            return false;
        }
        if (!runs_.add(true, nullptr, 0)) {
            PyErr_NoMemory();
            return false;
        }
        resume(taken(), 0);
        return true;
    }

    // The read buffer is about to be read into: the block in it, if still kept, is copied out.
    // False with MemoryError set.
    bool copy_out_last() noexcept {
        if (last_ == nullptr) {
            return true;
        }
        if (!runs_.add(false, last_, last_size_)) {
            PyErr_NoMemory();
            return false;
        }
        last_ = nullptr;
        return true;
    }

    // The call failed at the record `from` (null: at the overflow report) of `run`, the
    // `index`-th of the runs start() gave. Nothing of them was handed over from there on.
    void failed_in_kept(KeptRuns& runs, size_t index, KeptRun* run, const char* from) noexcept {
        const size_t offset = from == nullptr ? 0 : static_cast<size_t>(from - run->records());
        if (at_end_) {
            resume(index, offset);
            return;
        }
        runs.drop_front(index, offset);
        runs_ = static_cast<KeptRuns&&>(runs);
    }

    // The call failed at the record `from` (null: at the overflow report) of what it took
    // last: the block read into `block`, `size` bytes.
    void failed_in_block(const char* block, size_t size, const char* from) noexcept {
        if (at_end_) {
            resume(taken() - 1, from == nullptr ? 0 : static_cast<size_t>(from - block));
        } else {
            // Lost only when memory runs out; the call's own error stands.
            runs_.add(from == nullptr, from, from == nullptr ? 0 : size_t(block + size - from));
        }
    }

    // The call ends with an exception: the Store keeps what was not handed over, with the
    // events made from it before the failure (`events`, made by records that hand over at the
    // end).
    void keep(PyObject* events) noexcept {
        if (last_ != nullptr) {
            runs_.add(false, last_, last_size_);  // lost only when memory runs out
            last_ = nullptr;
        }
        Kept kept;
        kept.runs = static_cast<KeptRuns&&>(runs_);
        if (at_end_ && events != nullptr && PyList_GET_SIZE(events) > 0) {
            kept.events = Ref::new_reference(events);
            kept.resume_run = resume_run_;
            kept.resume_offset = resume_offset_;
        }
        store_.keep_ahead(static_cast<Kept&&>(kept));
    }

private:
    void resume(size_t run, size_t offset) noexcept {
        resume_run_ = run;
        resume_offset_ = offset;
    }

    // The runs kept, the block still in the read buffer counted.
    size_t taken() const noexcept { return runs_.count() + (last_ != nullptr ? 1 : 0); }

    Store& store_;
    bool at_end_;
    KeptRuns runs_;
    const char* last_ = nullptr;  // the block still in the read buffer, not handed over
    size_t last_size_ = 0;
    size_t resume_run_ = 0;
    size_t resume_offset_ = 0;
};

// The runs an earlier call kept, handed over in order. Records that hand over at the end take
// back the events they made from them before, and go on from where they failed.
template <typename Records, typename Store>
bool hand_over_kept(Records& records, Kept& kept, ReadBuffer* buffer,
                    Keeper<Store>& keeper) noexcept {
    size_t first = 0;
    size_t offset = 0;
    if constexpr (Records::kHandsOverAtEnd) {
        if (kept.events) {
            records.resume(static_cast<Ref&&>(kept.events));
            first = kept.resume_run;
            offset = kept.resume_offset;
        }
    }
    KeptRuns& runs = keeper.start(kept.runs);
    size_t index = 0;
    for (KeptRun* run = runs.first(); run != nullptr; run = run->next, ++index) {
        if (index < first) {
            continue;
        }
        const size_t skip = index == first ? offset : 0;
        const char* failed = nullptr;
        const bool made = run->overflow ? records.overflow()
                                        : make_run_events(records, run->records() + skip,
                                                          run->size - skip, buffer, false, &failed);
        if (!made) {
            keeper.failed_in_kept(runs, index, run, failed);
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// The cycle.

// Reads block after block while the Source finds the device readable, after one wait that
// found it so. Gives up after kOverflowLimit overflows in a row, and after kEmptyReadLimit
// empty reads in a row that the wait still found readable (a pipe at its end, say: waiting
// again would never end). Signal handlers run on every turn, so that a cycle that does not end
// otherwise (a descriptor that never stops being readable) can still be interrupted.
template <typename Source, typename Records, typename Store>
bool read_blocks(Source& device, Records& records, ReadBuffer* buffer,
                 Keeper<Store>& keeper) noexcept {
    int overflows = 0;
    int empty_reads = 0;
    for (;;) {
        int ret = 0;
        bool ready = true;
        const BlockPlan plan = records.plan();
        if (PyErr_CheckSignals() < 0 || !keeper.copy_out_last() ||
            !device.read(buffer, plan, &ret, &ready)) {
            return false;
        }
        if (!ready) {
            return true;
        }
        if (ret == kQueueOverflow) {
            if (!keeper.took_overflow()) {
                return false;
            }
            if (!device.reset_queue() || !records.overflow()) {
                keeper.failed_in_block(nullptr, 0, nullptr);
                return false;
            }
            if (++overflows == kOverflowLimit) {
                return device.raise_read_error(ret);
            }
            continue;
        }
        if (ret < 0) {
            return device.raise_read_error(ret);
        }
        overflows = 0;
        empty_reads = ret == 0 ? empty_reads + 1 : 0;
        const size_t size = static_cast<size_t>(ret);
        const char* failed = nullptr;
        if (ret > 0 && (!keeper.took(buffer->block, size) ||
                        !make_run_events(records, buffer->block, size, buffer, plan.stat_with_block,
                                         &failed))) {
            if (failed != nullptr) {
                keeper.failed_in_block(buffer->block, size, failed);
            }
            return false;
        }
        const int readable = device.wait();
        if (readable <= 0) {
            return readable == 0;
        }
        if (empty_reads == kEmptyReadLimit) {
            return device.raise_read_error(kNoProgress);
        }
    }
}

// What the Store kept from earlier calls comes first, as if just read; then the device's
// blocks.
template <typename Source, typename Records, typename Store>
bool read_cycle(Source& device, Records& records, Store& store, BufferLease& lease,
                Keeper<Store>& keeper) noexcept {
    Kept kept = store.take();
    if (kept.runs.empty()) {
        const int readable = device.wait();
        if (readable <= 0) {
            return readable == 0;
        }
    }
    ReadBuffer* buffer = lease.get();
    if (!kept.runs.empty()) {
        if (buffer == nullptr || !device.usable()) {
            if (buffer == nullptr) {
                PyErr_NoMemory();
            }
            store.keep_ahead(static_cast<Kept&&>(kept));
            return false;
        }
        if (!hand_over_kept(records, kept, buffer, keeper)) {
            return false;
        }
        const int readable = device.wait_again();
        if (readable <= 0) {
            return readable == 0;
        }
    }
    if (buffer == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    return read_blocks(device, records, buffer, keeper);
}

// One reader call: what it took from the device and could not hand over, the Store keeps. The
// lease outlives what is kept, which may still lie in its buffer.
template <typename Source, typename Records, typename Store>
bool drain(Source& device, Records& records, Store& store) noexcept {
    BufferLease lease;
    Keeper<Store> keeper(store, Records::kHandsOverAtEnd);
    if (!read_cycle(device, records, store, lease, keeper)) {
        keeper.keep(records.events());
        return false;
    }
    return true;
}

}  // namespace dirwake
