/*
 * Derives identifiers purely from their inputs: document ids and content hashes from SHA-256,
 * point ids from a document id and a passage number.
 */
#include "internal/indexer/ids.h"

#include <cstdint>

#include <fmt/format.h>

#include "internal/core/crypto.h"

namespace vemo::indexer {

std::string DocIDFor(std::string_view origin) {
  static constexpr char kHex[] = "0123456789abcdef";
  const core::Digest256 sum = core::SHA256(origin);
  std::string id(32, '0');
  for (size_t i = 0; i < 16; ++i) {
    id[2 * i] = kHex[sum[i] >> 4];
    id[2 * i + 1] = kHex[sum[i] & 0xF];
  }
  return id;
}

std::string HashContent(std::string_view text) { return core::SHA256Hex(text); }

std::string pointID(std::string_view docID, int n) {
  // n+1 as Go's uint32 conversion of an int: wraps for values out of range.
  const auto seq = static_cast<uint32_t>(static_cast<int64_t>(n) + 1);
  // The summary (n = -1) gets seq 0 and ends in 000000000000, passage 0 ends in 000000010000, so
  // they never collide.
  return fmt::format("{}-{}-{}-{}-{:08x}{:04x}", docID.substr(0, 8), docID.substr(8, 4), docID.substr(12, 4),
                     docID.substr(16, 4), seq, 0);
}

}  // namespace vemo::indexer
