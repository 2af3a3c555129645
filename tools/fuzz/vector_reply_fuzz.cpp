// The readers of replies that carry vectors on arbitrary bytes: what the
// on-demand reader takes, the Go-compatible decoder takes with the same
// records; the public decoding always gives the decoder's records and error
// text (a scroll page, search hits, an embedding reply).
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/json.h"
#include "internal/llm/embed_reply.h"
#include "internal/store/reply.h"

namespace {

using namespace vemo;

// Appends the raw bits of each float, so the comparison made on the result is bit for bit: a NaN
// equals itself, while 0.0 and -0.0 differ. The closing ';' keeps groupings apart: {1, 2} gives 9
// bytes, {1} then {2} gives 10.
std::string text(const std::vector<float>& v) {
  std::string out;
  for (float f : v) {
    uint32_t bits = std::bit_cast<uint32_t>(f);
    out.append(reinterpret_cast<const char*>(&bits), sizeof bits);
  }
  return out + ';';
}

std::string text(const store::PayloadMap& m) {
  auto j = core::json::Marshal(m);
  // A payload that cannot be marshalled becomes "?" on both sides, so two such payloads count as
  // equal.
  return j ? *j : "?";
}

std::string text(const store::ScrollPage& p) {
  std::string out;
  for (const auto& pt : p.Points) out += pt.ID + '|' + text(pt.Vector) + text(pt.Payload) + '\n';
  return out + p.NextPageOffset.Bytes;
}

std::string text(const std::vector<store::Hit>& hits) {
  std::string out;
  for (const auto& h : hits) {
    uint64_t bits = std::bit_cast<uint64_t>(h.Score);
    out.append(reinterpret_cast<const char*>(&bits), sizeof bits);
    out += text(h.Payload) + '\n';
  }
  return out;
}

std::string text(const llm::EmbedReply& r) {
  std::string out = r.Error + '\n';
  for (const auto& v : r.Embeddings) out += text(v);
  return out;
}

template <class Out, class Fast, class Ref, class Decode>
void check(std::string_view in, Fast fast, Ref ref, Decode decode) {
  Out want;
  core::Error wantErr = ref(in, want);
  std::string body(in);
  Out got;
  // The check runs one way: the fast reader may refuse input that the reference takes, but what it
  // accepts must decode there without error and to the same records.
  if (fast(body, got)) {
    if (wantErr || text(got) != text(want)) __builtin_trap();
  }
  // The fast reader gets the string itself, and must leave it unchanged even when it refuses,
  // because decode reads the same body next.
  if (body != in) __builtin_trap();
  Out viaDecode;
  core::Error err = decode(body, viaDecode);
  // Records are compared on failure too, so whatever was filled in before an error must also
  // agree.
  if (err.message() != wantErr.message() || text(viaDecode) != text(want)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  check<store::ScrollPage>(in, store::ReadScrollReplyOnDemand, store::DecodeScrollReplyReference,
                           store::DecodeScrollReply);
  check<std::vector<store::Hit>>(in, store::ReadSearchReplyOnDemand, store::DecodeSearchReplyReference,
                                 store::DecodeSearchReply);
  check<llm::EmbedReply>(in, llm::ReadEmbedReplyOnDemand, llm::DecodeEmbedReplyReference, llm::DecodeEmbedReply);
  return 0;
}
