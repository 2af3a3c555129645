// The write side of the pinned archive's download: the buffers the
// transfer fills are written to the stage file and fed to the digest, each
// on a thread of its own that takes full buffers in order while the
// transfer fills the next one, so that receiving, writing and hashing a
// large archive overlap instead of adding up.
//
// The disk does not keep an even pace: a write that usually takes a
// millisecond now and then waits a large part of a second while the disk
// (or the host under a virtual one) flushes its cache. The transfer does
// not wait for that: up to kMaxInFlight buffers (64 MiB) may be waiting for
// the writer. Buffers are made only when the transfer gets that far ahead
// and are used again once both passes have left them, so the memory held is
// what the slowest moment needed and never more than the cap; at the cap
// the transfer waits, which is how a disk slower than the network slows the
// transfer within bounded memory.
//
// The writer takes every buffer that is ready, up to 8 MiB, in one gathered
// write. Where the file system allows, whole aligned buffers go straight to
// the disk (direct writes): copying a large archive into the page cache
// costs about as much processor time as receiving it, a writer that fills
// the page cache is held up by the disk as much as one that does not, and
// the fsync that makes the stage count then finds little left to write. The
// transfer makes its first buffer end at an aligned offset; a resumed
// stage's unaligned head and the short last buffer are written through the
// page cache, as is everything on a file system (or file) without direct
// writes, where the writer starts the disk's write-back every 4 MiB so that
// the closing fsync finds little left.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/core/crypto.h"
#include "internal/core/error.h"
#include "internal/platform/file.h"

namespace vemo::installer {

// One buffer of the transfer: stageBlockBytes aligned for direct writes,
// and the bytes it holds; without data when it could not be allocated.
inline constexpr size_t stageBlockBytes = 262144;
struct stageBlock {
  struct freeBytes {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, freeBytes> data;
  size_t size = 0;
  std::string_view bytes() const { return {data.get(), size}; }
  static stageBlock Allocate();
};

class stageSink {
 public:
  static constexpr size_t kMaxInFlight = 256;

  // Writes to stage from its position, which is offset, and hashes into
  // hasher. Throws std::bad_alloc when not even the first buffers can be
  // made.
  stageSink(platform::File& stage, core::Sha256Hasher& hasher, int64_t offset);
  stageSink(const stageSink&) = delete;
  stageSink& operator=(const stageSink&) = delete;
  ~stageSink();

  // An empty buffer for the transfer to fill.
  stageBlock Take();

  // Hands block's bytes over for writing and hashing, waiting only while
  // kMaxInFlight buffers are in flight; block comes back empty, ready to be
  // filled. The first write failure is returned once, by this call or by
  // Finish; after it nothing more is written.
  core::Error Submit(stageBlock& block);

  // Waits until everything submitted is written and hashed, ends the
  // threads and leaves the stage with ordinary writes; the first write
  // failure when Submit did not return it.
  core::Error Finish();

  // The buffers made so far, those being filled included: never more than
  // kMaxInFlight + 1.
  size_t BuffersMade() const;

 private:
  static constexpr size_t kFirstBuffers = 2;
  static constexpr size_t kMaxBatch = 32;  // buffers in one gathered write
  static constexpr uint64_t kWakeBatch = 4;
  static constexpr std::chrono::milliseconds kWakeAfter{20};
  static constexpr uint64_t kWritebackStep = 4 << 20;

  bool failed() const { return static_cast<bool>(writeErr_); }
  core::Error report();
  stageBlock takeLocked(std::unique_lock<std::mutex>& lock);
  void retire();
  uint64_t ready(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, uint64_t done);
  void digest();
  void write();
  core::Error writeOut(std::span<const std::string_view> pieces, size_t& taken);

  platform::File& stage_;
  core::Sha256Hasher& hasher_;
  mutable std::mutex mu_;
  // The writer's and the digest's: buffers to take, or the end came, or
  // the transfer waits; the transfer's: a buffer was left by both passes,
  // or a write failed.
  std::condition_variable writable_, hashable_, room_;
  // Buffers in flight, in order: submitted_ counts those handed over,
  // written_ and hashed_ those each pass is done with, retired_ those given
  // back to free_.
  std::vector<stageBlock> slots_;
  std::vector<stageBlock> free_;
  size_t made_ = 0;
  uint64_t submitted_ = 0, written_ = 0, hashed_ = 0, retired_ = 0;
  bool finishing_ = false;
  bool hungry_ = false;  // the transfer waits for a buffer
  core::Error writeErr_;
  bool reported_ = false;
  // The writer's own: the stage's offset, and whether direct writes are on
  // and may be tried.
  uint64_t position_;
  bool direct_ = false;
  bool directPossible_ = true;
  std::thread writer_, digester_;
};

}  // namespace vemo::installer
