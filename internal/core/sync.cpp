#include "internal/core/sync.h"

namespace vemo::core {

void RWMutex::lock() {
  std::unique_lock lk(mu_);
  ++writersWaiting_;
  writerCv_.wait(lk, [this] { return !writer_ && readers_ == 0; });
  --writersWaiting_;
  writer_ = true;
}

void RWMutex::unlock() {
  std::lock_guard lk(mu_);
  writer_ = false;
  if (readersWaiting_ > 0) {
    // Readers that queued behind this writer go first, even if another
    // writer waits; they are counted as holders here, so that writer cannot
    // slip in before they wake. The last of them wakes the writer.
    readers_ += readersWaiting_;
    readersWaiting_ = 0;
    ++readerRelease_;
    readerCv_.notify_all();
  } else if (writersWaiting_ > 0) {
    writerCv_.notify_one();
  }
}

bool RWMutex::try_lock() {
  std::lock_guard lk(mu_);
  if (writer_ || readers_ > 0) return false;
  writer_ = true;
  return true;
}

void RWMutex::lock_shared() {
  std::unique_lock lk(mu_);
  if (!writer_ && writersWaiting_ == 0) {
    ++readers_;
    return;
  }
  ++readersWaiting_;
  const std::uint64_t ticket = readerRelease_;
  // Only a writer's unlock releases a waiting reader: while this reader
  // waits, a writer holds the lock or is queued for it.
  readerCv_.wait(lk, [&] { return readerRelease_ != ticket; });
}

void RWMutex::unlock_shared() {
  std::lock_guard lk(mu_);
  if (--readers_ == 0 && writersWaiting_ > 0) writerCv_.notify_one();
}

bool RWMutex::try_lock_shared() {
  std::lock_guard lk(mu_);
  if (writer_ || writersWaiting_ > 0) return false;
  ++readers_;
  return true;
}

}  // namespace vemo::core
