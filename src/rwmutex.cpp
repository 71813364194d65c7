// Reader-writer mutex: a shared mutex plus a flag telling whether it is held
// exclusively.
#include "mrcore.h"

#include "rwmutex.h"

#include <atomic>
#include <shared_mutex>

// The flag follows exclusive ownership only, so isLocked stays false while readers hold the mutex.
// Its answer can be outdated as soon as it returns.
class RwMutexImpl {
 public:
  void lock() {
    mutex_.lock();
    held_.store(true);
  }
  void unlock() {
    // Cleared while the mutex is still held; done after the release, it could wipe out the flag
    // just set by the next writer.
    held_.store(false);
    mutex_.unlock();
  }
  void lockShared() { mutex_.lock_shared(); }
  void unlockShared() { mutex_.unlock_shared(); }
  bool isLocked() const { return held_.load(); }

 private:
  std::shared_mutex mutex_;
  std::atomic<bool> held_{false};
};

RwMutex::RwMutex() : impl_(new RwMutexImpl) {}
RwMutex::~RwMutex() = default;

void RwMutex::lock() { impl_->lock(); }
void RwMutex::unlock() { impl_->unlock(); }
void RwMutex::lockShared() { impl_->lockShared(); }
void RwMutex::unlockShared() { impl_->unlockShared(); }
bool RwMutex::isLocked() const { return impl_->isLocked(); }

// Only a pointer is kept, so the mutex must outlive the guard.
WriteLock::WriteLock(RwMutex& m) : mutex_(&m) { mutex_->lock(); }
WriteLock::~WriteLock() { mutex_->unlock(); }

SharedLock::SharedLock(RwMutex& m) : mutex_(&m) { mutex_->lockShared(); }
SharedLock::~SharedLock() { mutex_->unlockShared(); }
