// Writer: the one operation both answer writers share (the local model
// server and the remote Connected AI model): write a text for a system text
// and a prompt, report it through a callback and return it with statistics.
//
// Implementations hold no mutable state; one Writer may run several calls
// at once from different threads. onToken runs on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vemo::llm {

// The statistics of one generation.
struct GenStats {
  int64_t PromptTokens = 0;  // tokens of the prompt as the model read them
  int64_t OutputTokens = 0;  // tokens written
  double PromptSeconds = 0;  // seconds spent reading the prompt
  double OutputSeconds = 0;  // seconds spent writing
};

// Receives text as it arrives: the local writer each streamed piece, the
// remote writer once with the whole text.
using TokenFunc = std::function<void(std::string_view piece)>;

// The result of GenerateStream. With Err set, Text holds what the local
// writer gathered before the failure (the remote writer: empty) and Stats
// are zero.
struct Generation {
  std::string Text;
  GenStats Stats;
  core::Error Err;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes the answer for system and prompt under ctx; onToken may be empty.
  virtual Generation GenerateStream(const core::Context& ctx, std::string_view system, std::string_view prompt,
                                    const TokenFunc& onToken) const = 0;
};

}  // namespace vemo::llm
