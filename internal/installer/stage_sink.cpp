#include "internal/installer/stage_sink.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <new>

#include "internal/platform/writeback.h"

namespace vemo::installer {

stageBlock stageBlock::Allocate() {
  stageBlock b;
  b.data.reset(static_cast<char*>(std::aligned_alloc(platform::DirectWriteAlign, stageBlockBytes)));
  return b;
}

stageSink::stageSink(platform::File& stage, core::Sha256Hasher& hasher, int64_t offset)
    : stage_(stage), hasher_(hasher), position_(static_cast<uint64_t>(offset)) {
  slots_.resize(kMaxInFlight);
  free_.reserve(kMaxInFlight + 1);
  for (size_t i = 0; i < kFirstBuffers; ++i) {
    free_.push_back(stageBlock::Allocate());
    if (!free_.back().data) throw std::bad_alloc();
  }
  made_ = kFirstBuffers;
  writer_ = std::thread([this] { write(); });
  digester_ = std::thread([this] { digest(); });
}

stageSink::~stageSink() { (void)Finish(); }

stageBlock stageSink::Take() {
  std::unique_lock lock(mu_);
  return takeLocked(lock);
}

core::Error stageSink::Submit(stageBlock& block) {
  std::unique_lock lock(mu_);
  if (submitted_ - retired_ >= slots_.size()) {
    hungry_ = true;
    writable_.notify_one();
    hashable_.notify_one();
    room_.wait(lock, [&] { return submitted_ - retired_ < slots_.size() || failed(); });
    hungry_ = false;
  }
  if (failed()) {
    block.size = 0;
    return report();
  }
  slots_[submitted_ % slots_.size()] = std::move(block);
  ++submitted_;
  // A pass that caught up sleeps until kWakeBatch buffers wait for it:
  // waking a thread for every buffer costs the transfer more than the
  // copy into the buffer does.
  if (submitted_ - written_ == kWakeBatch) writable_.notify_one();
  if (submitted_ - hashed_ == kWakeBatch) hashable_.notify_one();
  block = takeLocked(lock);
  return {};
}

core::Error stageSink::Finish() {
  {
    std::lock_guard lock(mu_);
    finishing_ = true;
  }
  writable_.notify_one();
  hashable_.notify_one();
  if (writer_.joinable()) writer_.join();
  if (digester_.joinable()) digester_.join();
  std::lock_guard lock(mu_);
  if (direct_) {
    direct_ = false;
    if (auto err = platform::SetDirectWrites(stage_, false); err && !writeErr_) writeErr_ = err;
  }
  return report();
}

size_t stageSink::BuffersMade() const {
  std::lock_guard lock(mu_);
  return made_;
}

core::Error stageSink::report() {
  if (!writeErr_ || reported_) return {};
  reported_ = true;
  return writeErr_;
}

// A buffer both passes have left, else a new one while fewer than the cap
// and the one being filled exist, else the next one to be left. A buffer
// that cannot be made is waited for instead: one is in flight then, as
// the first two were made at the start.
stageBlock stageSink::takeLocked(std::unique_lock<std::mutex>& lock) {
  if (free_.empty() && made_ < slots_.size() + 1) {
    ++made_;
    lock.unlock();
    stageBlock fresh = stageBlock::Allocate();
    lock.lock();
    if (fresh.data) return fresh;
    --made_;
  }
  hungry_ = true;
  writable_.notify_one();
  hashable_.notify_one();
  room_.wait(lock, [&] { return !free_.empty(); });
  hungry_ = false;
  stageBlock b = std::move(free_.back());
  free_.pop_back();
  b.size = 0;
  return b;
}

// Gives back the buffers both passes have left (under the lock).
void stageSink::retire() {
  for (const uint64_t left = std::min(written_, hashed_); retired_ < left; ++retired_) {
    free_.push_back(std::move(slots_[retired_ % slots_.size()]));
  }
}

// Waits on cv for buffers past done: kWakeBatch of them, or any once the
// transfer waits for buffers or ends, or once fewer have waited kWakeAfter
// (a transfer that slows down or stalls still has its bytes written
// promptly); the number ready (0 at the end).
uint64_t stageSink::ready(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, uint64_t done) {
  while (!(submitted_ - done >= kWakeBatch || (hungry_ && done < submitted_) || finishing_)) {
    if (cv.wait_for(lock, kWakeAfter) == std::cv_status::timeout && done < submitted_) break;
  }
  return submitted_ - done;
}

// The digest's pass: the buffers ready (up to 8 MiB), read outside the lock
// (a slot is refilled only after both passes left it), and the lock taken
// again once for all of them rather than twice for each, where it met the
// transfer's Submit of the next buffer.
void stageSink::digest() {
  std::array<std::string_view, kMaxBatch> pieces;
  for (;;) {
    std::unique_lock lock(mu_);
    const uint64_t count = std::min<uint64_t>(ready(lock, hashable_, hashed_), kMaxBatch);
    if (count == 0) return;
    for (uint64_t i = 0; i < count; ++i) pieces[i] = slots_[(hashed_ + i) % slots_.size()].bytes();
    lock.unlock();
    for (uint64_t i = 0; i < count; ++i) hasher_.Write(pieces[i]);
    lock.lock();
    hashed_ += count;
    retire();
    room_.notify_one();
  }
}

// The writer's pass: the buffers ready, as one write.
void stageSink::write() {
  std::array<std::string_view, kMaxBatch> pieces;
  for (;;) {
    std::unique_lock lock(mu_);
    const uint64_t count = std::min<uint64_t>(ready(lock, writable_, written_), kMaxBatch);
    if (count == 0) return;
    for (uint64_t i = 0; i < count; ++i) pieces[i] = slots_[(written_ + i) % slots_.size()].bytes();
    const bool skip = failed();
    lock.unlock();
    size_t taken = static_cast<size_t>(count);
    core::Error err;
    if (!skip) err = writeOut(std::span(pieces.data(), taken), taken);
    lock.lock();
    if (err && !writeErr_) writeErr_ = err;
    written_ += taken;
    retire();
    room_.notify_one();
  }
}

// Writes a prefix of pieces, at least the first, and sets taken to its
// length: the whole aligned ones directly when it can, or else through the
// page cache.
core::Error stageSink::writeOut(std::span<const std::string_view> pieces, size_t& taken) {
  const auto aligned = [](size_t n) { return n % platform::DirectWriteAlign == 0; };
  size_t whole = 0;
  while (whole < pieces.size() && aligned(pieces[whole].size())) ++whole;
  const uint64_t before = position_;
  const bool goDirect = directPossible_ && aligned(position_) && whole > 0;
  if (goDirect != direct_) {
    if (core::Error err = platform::SetDirectWrites(stage_, goDirect); !err) {
      direct_ = goDirect;
    } else if (goDirect) {
      directPossible_ = false;  // this file system has none: ordinary writes from here on
    } else {
      return err;
    }
  }
  taken = direct_ ? whole : pieces.size();
  pieces = pieces.first(taken);
  size_t wrote = 0;
  core::Error err = platform::WriteGathered(stage_, pieces, &wrote);
  position_ += wrote;
  if (err && direct_ && err.errnum() == EINVAL) {
    // Refused by the file system after all: the rest goes through the page
    // cache, from the byte where the direct writes stopped.
    directPossible_ = false;
    direct_ = false;
    if (auto off = platform::SetDirectWrites(stage_, false)) return off;
    size_t skipped = wrote;
    std::array<std::string_view, kMaxBatch> rest;
    size_t n = 0;
    for (std::string_view p : pieces) {
      const size_t drop = std::min(skipped, p.size());
      skipped -= drop;
      if (drop < p.size()) rest[n++] = p.substr(drop);
    }
    err = platform::WriteGathered(stage_, std::span(rest.data(), n), &wrote);
    position_ += wrote;
  }
  if (err) return err;
  // Only a head start for the fsync, which reports any failure.
  if (!direct_ && position_ / kWritebackStep != before / kWritebackStep) (void)platform::StartWriteback(stage_);
  return {};
}

}  // namespace vemo::installer
