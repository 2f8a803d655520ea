/*
 * Writer preference uses one std::mutex and two condition variables. A writer counts itself in
 * waiting_writers_ before it waits, which makes new shared requests wait or fail, and each release
 * wakes a waiting writer before any reader.
 */
#include "core/sync/shared_mutex.h"

namespace core::sync {

void SharedMutex::lock() {
    std::unique_lock lock(mutex_);
    ++waiting_writers_;
    writers_cv_.wait(lock, [this] { return !writer_ && readers_ == 0; });
    --waiting_writers_;
    writer_ = true;
}

bool SharedMutex::try_lock() {
    std::lock_guard lock(mutex_);
    if (writer_ || readers_ > 0) return false;
    writer_ = true;
    return true;
}

void SharedMutex::unlock() {
    std::lock_guard lock(mutex_);
    writer_ = false;
    // Readers are woken only when no writer waits, since they would block again behind it anyway.
    if (waiting_writers_ > 0) {
        writers_cv_.notify_one();
    } else {
        readers_cv_.notify_all();
    }
}

void SharedMutex::lock_shared() {
    std::unique_lock lock(mutex_);
    readers_cv_.wait(lock, [this] { return !writer_ && waiting_writers_ == 0; });
    ++readers_;
}

bool SharedMutex::try_lock_shared() {
    std::lock_guard lock(mutex_);
    if (writer_ || waiting_writers_ > 0) return false;
    ++readers_;
    return true;
}

void SharedMutex::unlock_shared() {
    std::lock_guard lock(mutex_);
    // Only the last reader out can let a writer in, so it alone wakes one.
    if (--readers_ == 0 && waiting_writers_ > 0) writers_cv_.notify_one();
}

}  // namespace core::sync
