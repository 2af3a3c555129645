/*
 * Turns the body of an embedding reply into vectors and an error text. DecodeEmbedReply lets the
 * on-demand reader try first; if that refuses, the reference decoder runs over the same body and
 * its result is the one returned. The Record gives field names to the decoder, kFields gives them
 * to the on-demand reader.
 */
#include "internal/llm/embed_reply.h"

#include <cstdint>

#include "internal/core/json.h"
#include "internal/core/json_ondemand.h"

namespace vemo::core::json {

template <>
struct Record<llm::EmbedReply> {
  static constexpr std::string_view Name = "embedReply";
  static auto Fields() {
    return std::tuple{Field("embeddings", &llm::EmbedReply::Embeddings), Field("error", &llm::EmbedReply::Error)};
  }
};

}  // namespace vemo::core::json

namespace vemo::llm {
namespace {

namespace od = core::json::ondemand;
using od::OnDemandValue;
using Type = simdjson::ondemand::json_type;

// Order matters: the reader's callback sends index 0 to Embeddings and index 1 to Error.
constexpr std::string_view kFields[] = {"embeddings", "error"};

bool readEmbeddings(OnDemandValue v, std::vector<std::vector<float>>& out) {
  Type t;
  if (v.type().get(t)) return false;
  if (t == Type::null) return od::Skip(v);
  if (t != Type::array) return false;
  size_t dim = 0;  // every vector of a reply has the length of the first
  return od::ReadArray(v, [&](OnDemandValue e) {
    auto& vec = out.emplace_back();
    if (!od::ReadFloat32s(e, vec, dim)) return false;
    if (!vec.empty()) dim = vec.size();
    return true;
  });
}

}  // namespace

bool ReadEmbedReplyOnDemand(std::string& body, EmbedReply& out) {
  uint32_t seen = 0;
  return od::ParseObject(body, [&](std::string_view key, OnDemandValue value) {
    int i = od::MatchField(key, kFields);
    if (i == od::kRefuseField) return false;
    if (i == od::kSkipField) return od::Skip(value);
    // A repeated key is refused: a second "error" finds bit 1 already set.
    if (seen & (uint32_t{1} << i)) return false;
    seen |= uint32_t{1} << i;
    return i == 0 ? readEmbeddings(value, out.Embeddings) : od::ReadString(value, out.Error);
  });
}

core::Error DecodeEmbedReplyReference(std::string_view body, EmbedReply& out) {
  core::json::Decoder dec(body);
  return dec.Decode(out);
}

core::Error DecodeEmbedReply(std::string& body, EmbedReply& out) {
  out = EmbedReply();
  if (ReadEmbedReplyOnDemand(body, out)) return {};
  // The refused attempt may have left vectors behind, so out starts again from empty.
  out = EmbedReply();
  return DecodeEmbedReplyReference(body, out);
}

}  // namespace vemo::llm
