// What the answer engine reads of the learning store while the store itself
// is being built elsewhere: the influence read that keeps learned material
// stable while an answer uses it. The real learning store takes this place
// once it is available.
//
// Implementations must be safe to call from any number of answer tasks.
#pragma once

#include <functional>

#include "internal/core/context.h"

namespace vemo::agent {

// A granted read holds the store's read lock until release() or its end; a
// refused one (busy until ctx ended, or unhealthy) holds nothing.
class influenceRead {
 public:
  influenceRead() = default;
  explicit influenceRead(std::function<void()> release) : release_(std::move(release)) {}
  influenceRead(influenceRead&& o) noexcept : release_(std::move(o.release_)) { o.release_ = nullptr; }
  influenceRead& operator=(influenceRead&& o) noexcept {
    if (this != &o) {
      release();
      release_ = std::move(o.release_);
      o.release_ = nullptr;
    }
    return *this;
  }
  influenceRead(const influenceRead&) = delete;
  influenceRead& operator=(const influenceRead&) = delete;
  ~influenceRead() { release(); }

  bool granted() const { return static_cast<bool>(release_); }
  // Gives the read back; later calls do nothing.
  void release() {
    if (release_) {
      auto r = std::move(release_);
      release_ = nullptr;
      r();
    }
  }

 private:
  std::function<void()> release_;
};

class LearningReads {
 public:
  virtual ~LearningReads() = default;
  // Waits for the read side of the store's change lock, retrying every
  // 10 ms until ctx ends; refused when ctx ends first or the store is
  // unhealthy.
  virtual influenceRead beginInfluenceReadContext(const core::Context& ctx) = 0;
};

}  // namespace vemo::agent
