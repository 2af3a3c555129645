// SHA-256 digests, HMAC-SHA-256, random bytes from the kernel's CSPRNG and
// random identifiers. The free functions are safe from any thread; a
// Sha256Hasher belongs to one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace vemo::core {

using Digest256 = std::array<uint8_t, 32>;

// The SHA-256 digest of data.
Digest256 SHA256(std::string_view data);
// The SHA-256 digest of data as 64 lower-case hex digits.
std::string SHA256Hex(std::string_view data);

// Incremental SHA-256 over a stream of writes. Sum() does not change the
// state, so more data may follow it. Movable, not copyable.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void Write(std::string_view data);
  void Write(std::span<const uint8_t> data);
  // Digest of everything written since construction or the last Reset().
  Digest256 Sum() const;
  std::string SumHex() const;
  void Reset();
  // Bytes written since construction or the last Reset().
  uint64_t Size() const { return size_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  uint64_t size_ = 0;
};

// HMAC-SHA-256 of data under key.
Digest256 HMACSHA256(std::string_view key, std::string_view data);

// n bytes from the kernel's CSPRNG (getrandom). A failure is returned, never
// papered over; "getrandom: <errno text>".
Result<std::string> RandomBytes(size_t n);
Error RandomFill(std::span<uint8_t> out);

// A new identifier: 16 random bytes as 32 lower-case hex digits.
Result<std::string> NewID();

// True when a and b are equal, in time that depends only on their lengths.
// Different lengths compare unequal at once (as Go's subtle package).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace vemo::core
