// The model server's embedding reply ({"embeddings": [[...], ...], "error":
// "..."}) and its decoding. The reply is read with simdjson's on-demand
// parser straight into the record; a reply that reader refuses is decoded
// again with the Go-compatible json::Decoder, so the vectors and every error
// text are exactly the decoder's. Plain functions on caller-owned data: safe
// from any thread on distinct data.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace vemo::llm {

struct EmbedReply {
  std::vector<std::vector<float>> Embeddings;
  std::string Error;
};

// Decodes a reply body; body may gain spare capacity (the parser reads past
// the end), its content is unchanged. Errors are json::Decoder's.
core::Error DecodeEmbedReply(std::string& body, EmbedReply& out);

// The two readers behind it, for tests and benchmarks: the on-demand reader
// fills a fresh out and returns false when it refuses (out is then
// unspecified); the reference decoder is json::Decoder alone.
bool ReadEmbedReplyOnDemand(std::string& body, EmbedReply& out);
core::Error DecodeEmbedReplyReference(std::string_view body, EmbedReply& out);

}  // namespace vemo::llm
