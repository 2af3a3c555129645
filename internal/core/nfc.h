// Canonical Unicode normalisation to Form C (NFC, Unicode 15.0) from tables
// the program carries itself: canonical decomposition, canonical ordering
// and canonical composition of UAX #15, invalid UTF-8 read as U+FFFD.
//
// Safe from any thread. The tables are decoded from the embedded "VNFC01"
// constant by the first call that meets a non-ASCII byte; concurrent first
// callers wait for that one load, and afterwards the tables are only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/core/error.h"

namespace vemo::core {

// The NFC form of a UTF-8 text. Never fails: each byte that does not start a
// valid, complete, shortest sequence becomes U+FFFD. Text without a byte of
// 0x80 or above comes back unchanged without loading the tables. Text that is
// already in NFC comes back unchanged too; the rvalue overload then returns
// the argument's own buffer, without allocating. The cost is linear in the
// length of the text.
std::string canonicalNFCString(std::string_view text);
std::string canonicalNFCString(std::string&& text);
std::string canonicalNFCString(const char* text);

// Key of the composition table: a starter and the code point that follows.
struct canonicalCompositionPair {
  int32_t first;
  int32_t second;
  friend bool operator==(const canonicalCompositionPair&, const canonicalCompositionPair&) = default;
};

struct canonicalCompositionPairHash {
  size_t operator()(const canonicalCompositionPair& p) const noexcept {
    return static_cast<size_t>(static_cast<uint32_t>(p.first)) * 0x9E3779B97F4A7C15ull ^
           static_cast<uint32_t>(p.second);
  }
};

// The three canonical tables of the "VNFC01" format.
struct CanonicalNFCTables {
  // Code point → its full canonical decomposition (Hangul syllables excluded).
  std::unordered_map<int32_t, std::vector<int32_t>> canonicalNFCDecompositions;
  // Code point → its canonical combining class; absent means class 0.
  std::unordered_map<int32_t, uint8_t> canonicalNFCCombiningClass;
  // Starter and following code point → their primary composite.
  std::unordered_map<canonicalCompositionPair, int32_t, canonicalCompositionPairHash> canonicalNFCCompositions;
};

// The embedded table text: base64 of one gzip member holding "VNFC01".
std::string_view canonicalNFCEmbeddedData();

// Decodes a table text (base64, gzip, "VNFC01") into tables. On failure
// returns one of the fixed load messages (a decoding cause follows the
// prefix where there is one) and leaves tables unspecified. The process-wide
// tables are filled by this from canonicalNFCEmbeddedData(); a failure there
// is a defect of the build and stops the program with the message.
Error loadCanonicalNFCTablesFrom(std::string_view encoded, CanonicalNFCTables& tables);

// The inflated "VNFC01" bytes of a table text, before any record is read.
Result<std::string> inflateCanonicalNFCData(std::string_view encoded);

// True once the process-wide tables have been loaded (a test hook).
bool canonicalNFCTablesLoaded();

}  // namespace vemo::core
