// Cutting a document's text into passages: Markdown-style headings give
// every passage its heading path, each section is cut into overlapping
// windows of words sized from the passage size in tokens (10 words per 13
// tokens), and no passage exceeds a byte ceiling (8 bytes per token, at
// least 2,000), cut only between whole characters. Also the pace of
// embedding: the rest between two batches. Pure functions, safe from any
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/time.h"

namespace vemo::indexer {

// One passage.
struct Chunk {
  std::string Text;
  // Headings above the passage joined by " > ", or empty.
  std::string SectionPath;
  // Number within the document, from 0, consecutive over ChunkText's output.
  int Index = 0;

  friend bool operator==(const Chunk&, const Chunk&) = default;
};

// Passages embedded per request.
inline constexpr int embedBatchSize = 16;
// The longest rest between two embedding batches.
inline constexpr core::Duration maxEmbedRest = 30 * core::Minute;
inline constexpr int minChunkWords = 50;
inline constexpr int64_t minChunkBytes = 2000;

// 0 for tokens <= 0, else floor(tokens * 10 / 13) without overflow.
int64_t approximateChunkWords(int64_t tokens);
// 0 for value <= 0; the largest int64 when value * factor would overflow.
int64_t saturatingPositiveMul(int64_t value, int64_t factor);

// The passages of text. Never fails: a blank text, or one made only of
// headings, gives no passages.
std::vector<Chunk> ChunkText(std::string_view text, int64_t targetTokens, int64_t overlapTokens);

// Cuts every passage longer than maxBytes into pieces of at most maxBytes
// bytes on character boundaries (a single character longer than the ceiling
// stands alone), each piece after the first starting up to overlapBytes
// before the end of the previous one; renumbers from 0.
std::vector<Chunk> boundChunkBytes(std::vector<Chunk> chunks, int64_t maxBytes, int64_t overlapBytes);

// The rest after a batch that took elapsed: elapsed * factor, 0 when either
// is not positive (or factor is not a number), at most maxEmbedRest.
core::Duration embedRest(core::Duration elapsed, double factor);

}  // namespace vemo::indexer
