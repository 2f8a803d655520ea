// SharedMutex: a reader-writer lock that prefers writers.
//
// While an exclusive request waits, new shared requests wait behind it, so a stream of readers can
// never hold a writer back for ever (std::shared_mutex on glibc lets readers overtake a waiting
// writer). Waiting writers go before waiting readers when the lock frees up.
//
// Meets the Lockable and SharedLockable requirements: use it with std::unique_lock,
// std::lock_guard and std::shared_lock. Not recursive: a thread that holds it shared and asks for
// it shared again can deadlock behind a waiting writer.
//
// Thread-safety: all members may be called from any thread.
#pragma once

#include <condition_variable>
#include <mutex>

namespace core::sync {

class SharedMutex {
  public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

    void lock_shared();
    bool try_lock_shared();
    void unlock_shared();

  private:
    std::mutex mutex_;
    std::condition_variable readers_cv_;
    std::condition_variable writers_cv_;
    int readers_ = 0;          // threads holding it shared; guarded by mutex_
    int waiting_writers_ = 0;  // guarded by mutex_
    bool writer_ = false;      // a thread holds it exclusively; guarded by mutex_
};

}  // namespace core::sync
