#include "kept_runs.h"

#include <cstdlib>
#include <cstring>

namespace dirwake {

KeptRuns& KeptRuns::operator=(KeptRuns&& other) noexcept {
    if (this != &other) {
        clear();
        head_ = other.head_;
        tail_ = other.tail_;
        count_ = other.count_;
        other.head_ = other.tail_ = nullptr;
        other.count_ = 0;
    }
    return *this;
}

bool KeptRuns::add(bool overflow, const char* data, size_t size) noexcept {
    void* memory = std::malloc(sizeof(KeptRun) + size);
    if (memory == nullptr) {
        return false;
    }
    KeptRun* run = static_cast<KeptRun*>(memory);
    run->next = nullptr;
    run->overflow = overflow;
    run->size = size;
    if (size > 0) {
        std::memcpy(run->records(), data, size);
    }
    (tail_ != nullptr ? tail_->next : head_) = run;
    tail_ = run;
    ++count_;
    return true;
}

void KeptRuns::add(KeptRuns&& other) noexcept {
    if (other.empty()) {
        return;
    }
    (tail_ != nullptr ? tail_->next : head_) = other.head_;
    tail_ = other.tail_;
    count_ += other.count_;
    other.head_ = other.tail_ = nullptr;
    other.count_ = 0;
}

void KeptRuns::drop_front(size_t count, size_t offset) noexcept {
    for (; count > 0 && head_ != nullptr; --count, --count_) {
        KeptRun* run = head_;
        head_ = run->next;
        std::free(run);
    }
    if (head_ == nullptr) {
        tail_ = nullptr;
    } else if (offset > 0) {
        std::memmove(head_->records(), head_->records() + offset, head_->size - offset);
        head_->size -= offset;
    }
}

}  // namespace dirwake
