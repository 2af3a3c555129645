// The store's replies that carry points and vectors (a scroll page, search
// hits) and their decoding. A reply is read with simdjson's on-demand parser
// straight into these records; a reply that reader refuses is decoded again
// with the Go-compatible json::Decoder, so the records and every error text
// are exactly the decoder's. Plain functions on caller-owned data: safe from
// any thread on distinct data.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/core/json_value.h"
#include "internal/store/point.h"

namespace vemo::store {

// A point of a scroll page: the id as text (a UUID, or an integer id's
// literal; empty for null), the vector (empty when not asked for) and the
// payload.
struct ScrollPoint {
  std::string ID;
  std::vector<float> Vector;
  PayloadMap Payload;
};

// {"result": {"points": [...], "next_page_offset": ...}}; the offset keeps its
// JSON bytes (a literal null when there is no next page).
struct ScrollPage {
  std::vector<ScrollPoint> Points;
  core::json::RawMessage NextPageOffset;
};

// Decode the body of a scroll reply / a search reply ({"result": [hits]}).
// body may gain spare capacity (the parser reads past the end); its content
// is unchanged. Errors are json::Decoder's.
core::Error DecodeScrollReply(std::string& body, ScrollPage& out);
core::Error DecodeSearchReply(std::string& body, std::vector<Hit>& out);

// The two readers behind them, for tests and benchmarks. The on-demand
// readers fill a fresh out and return false when they refuse (out is then
// unspecified); the reference decoders are json::Decoder alone.
bool ReadScrollReplyOnDemand(std::string& body, ScrollPage& out);
bool ReadSearchReplyOnDemand(std::string& body, std::vector<Hit>& out);
core::Error DecodeScrollReplyReference(std::string_view body, ScrollPage& out);
core::Error DecodeSearchReplyReference(std::string_view body, std::vector<Hit>& out);

}  // namespace vemo::store
