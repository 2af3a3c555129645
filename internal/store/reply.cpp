/*
 * Decodes scroll and search replies along two paths that must give the same records. The fast path
 * walks the body with simdjson and returns false at anything it will not judge itself; the caller
 * then discards what it filled and decodes the unchanged body with json::Decoder, which supplies
 * the error text. The Record and Codec tables serve that second path, while the field name lists
 * and read functions serve the first. A member added to a record therefore needs an entry in both,
 * or the paths differ.
 */
#include "internal/store/reply.h"

#include <cstdint>
#include <utility>

#include "internal/core/json.h"
#include "internal/core/json_ondemand.h"

namespace vemo::store {
namespace {

// A point id as json::Decoder reads it: a UUID text taken unchanged, an
// integer id written as its literal.
struct pointID {
  std::string Text;
};

struct scrollPoint {
  pointID ID;
  std::vector<float> Vector;
  PayloadMap Payload;
};
struct scrollResult {
  std::vector<scrollPoint> Points;
  core::json::RawMessage NextPageOffset;
};
struct scrollReply {
  scrollResult Result;
};

struct searchReply {
  std::vector<Hit> Result;
};

}  // namespace
}  // namespace vemo::store

namespace vemo::core::json {

template <>
struct Codec<store::pointID> {
  // Null leaves Text as it was, empty for a new record. A number's literal is kept as text, so 42
  // becomes "42" without passing through a floating-point type. Other tokens are reported through
  // Mismatch with the type name from GoType.
  static void Decode(Reader& r, store::pointID& v) {
    switch (r.Peek()) {
      case Reader::Token::Null:
        r.ReadNull();
        return;
      case Reader::Token::String:
        v.Text.assign(r.ReadString());
        return;
      case Reader::Token::Number:
        v.Text.assign(r.ReadNumber());
        return;
      default:
        r.Mismatch(GoType());
    }
  }
  static void Encode(Writer& w, const store::pointID& v) { w.String(v.Text); }
  static bool IsEmpty(const store::pointID& v) { return v.Text.empty(); }
  static std::string GoType() { return "interface {}"; }
};

template <>
struct Record<store::Hit> {
  static constexpr std::string_view Name = "Hit";
  static auto Fields() {
    return std::tuple{Field("score", &store::Hit::Score), Field("payload", &store::Hit::Payload)};
  }
};
template <>
struct Record<store::scrollPoint> {
  static constexpr std::string_view Name = "scrollPoint";
  static auto Fields() {
    return std::tuple{Field("id", &store::scrollPoint::ID), Field("vector", &store::scrollPoint::Vector),
                      Field("payload", &store::scrollPoint::Payload)};
  }
};
template <>
struct Record<store::scrollResult> {
  static constexpr std::string_view Name = "scrollResult";
  static auto Fields() {
    return std::tuple{Field("points", &store::scrollResult::Points),
                      Field("next_page_offset", &store::scrollResult::NextPageOffset)};
  }
};
template <>
struct Record<store::scrollReply> {
  static constexpr std::string_view Name = "scrollReply";
  static auto Fields() { return std::tuple{Field("result", &store::scrollReply::Result)}; }
};
template <>
struct Record<store::searchReply> {
  static constexpr std::string_view Name = "searchReply";
  static auto Fields() { return std::tuple{Field("result", &store::searchReply::Result)}; }
};

}  // namespace vemo::core::json

namespace vemo::store {
namespace {

namespace od = core::json::ondemand;
using od::OnDemandValue;
using Type = simdjson::ondemand::json_type;

// The position of a name is the index the read callbacks switch on, so the order in these lists
// must match their cases: in kPointFields 0 is the id, 1 the vector and 2 the payload.
constexpr std::string_view kReplyFields[] = {"result"};
constexpr std::string_view kScrollResultFields[] = {"points", "next_page_offset"};
constexpr std::string_view kPointFields[] = {"id", "vector", "payload"};
constexpr std::string_view kHitFields[] = {"score", "payload"};

// Reads the members of a record: each key goes to read(index, value) once;
// unknown keys are checked and dropped; a repeated or case-folded key refuses.
template <class Read>
bool readRecord(OnDemandValue v, std::span<const std::string_view> fields, Read&& read) {
  Type t;
  if (v.type().get(t)) return false;
  if (t == Type::null) return od::Skip(v);  // null keeps a record as it is
  if (t != Type::object) return false;
  // One bit per field index. The first "vector" (index 1) sets bit 1 and gives 2; a second finds 2
  // & 2 nonzero and refuses the reply, leaving the decoder to settle the duplicate. The mask has
  // room for 32 fields.
  uint32_t seen = 0;
  return od::ReadObject(v, [&](std::string_view key, OnDemandValue value) {
    int i = od::MatchField(key, fields);
    if (i == od::kRefuseField) return false;
    if (i == od::kSkipField) return od::Skip(value);
    if (seen & (uint32_t{1} << i)) return false;
    seen |= uint32_t{1} << i;
    return read(i, value);
  });
}

// The top object of a reply with its one "result" member.
template <class Read>
bool readReply(std::string& body, Read&& readResult) {
  bool seen = false;
  return od::ParseObject(body, [&](std::string_view key, OnDemandValue value) {
    int i = od::MatchField(key, kReplyFields);
    if (i == od::kRefuseField) return false;
    if (i == od::kSkipField) return od::Skip(value);
    if (seen) return false;
    seen = true;
    return readResult(value);
  });
}

// A slice of records: null empties it, each element is read into a new
// element (a null element stays as it was made).
template <class T, class Read>
bool readSlice(OnDemandValue v, std::vector<T>& out, Read&& read) {
  Type t;
  if (v.type().get(t)) return false;
  // Nothing is cleared for null: readRecord refuses a repeated key and readReply a repeated
  // result, so out is still as the caller passed it.
  if (t == Type::null) return od::Skip(v);
  if (t != Type::array) return false;
  return od::ReadArray(v, [&](OnDemandValue e) { return read(e, out.emplace_back()); });
}

bool readPointID(OnDemandValue v, std::string& out) {
  Type t;
  if (v.type().get(t)) return false;
  switch (t) {
    case Type::null:
      return od::Skip(v);
    case Type::string:
      return od::ReadString(v, out);
    case Type::number: {
      // The literal is copied rather than parsed, so an id such as 18446744073709551615 keeps all
      // its digits, which a double would round.
      core::json::RawMessage lit;
      if (!od::ReadRawScalar(v, lit)) return false;
      out = std::move(lit.Bytes);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

bool ReadScrollReplyOnDemand(std::string& body, ScrollPage& out) {
  size_t dim = 0;  // the vector length of the previous point, reserved for the next
  // p is a new element, so its vector starts empty. dim is 0 for the first point, and after one of
  // 768 floats the next is read with a hint of 768. A point without a vector keeps the earlier
  // hint.
  auto readPoint = [&](OnDemandValue v, ScrollPoint& p) {
    bool ok = readRecord(v, kPointFields, [&](int i, OnDemandValue value) {
      switch (i) {
        case 0:
          return readPointID(value, p.ID);
        case 1:
          return od::ReadFloat32s(value, p.Vector, dim);
        default:
          return od::ReadAnyMap(value, p.Payload);
      }
    });
    if (!p.Vector.empty()) dim = p.Vector.size();
    return ok;
  };
  return readReply(body, [&](OnDemandValue result) {
    return readRecord(result, kScrollResultFields, [&](int i, OnDemandValue value) {
      if (i == 0) return readSlice(value, out.Points, readPoint);
      return od::ReadRawScalar(value, out.NextPageOffset);
    });
  });
}

bool ReadSearchReplyOnDemand(std::string& body, std::vector<Hit>& out) {
  auto readHit = [](OnDemandValue v, Hit& h) {
    return readRecord(v, kHitFields, [&](int i, OnDemandValue value) {
      if (i == 0) return od::ReadFloat64(value, h.Score);
      return od::ReadAnyMap(value, h.Payload);
    });
  };
  return readReply(body, [&](OnDemandValue result) { return readSlice(result, out, readHit); });
}

core::Error DecodeScrollReplyReference(std::string_view body, ScrollPage& out) {
  scrollReply reply;
  core::json::Decoder dec(body);
  core::Error err = dec.Decode(reply);
  // The error does not stop the copy: whatever the decoder filled before failing is moved to out,
  // and err is returned beside it.
  out.Points.clear();
  out.Points.reserve(reply.Result.Points.size());
  for (auto& p : reply.Result.Points) {
    out.Points.push_back(ScrollPoint{std::move(p.ID.Text), std::move(p.Vector), std::move(p.Payload)});
  }
  out.NextPageOffset = std::move(reply.Result.NextPageOffset);
  return err;
}

core::Error DecodeSearchReplyReference(std::string_view body, std::vector<Hit>& out) {
  searchReply reply;
  core::json::Decoder dec(body);
  core::Error err = dec.Decode(reply);
  out = std::move(reply.Result);
  return err;
}

// The first reset gives the fast reader the fresh page it needs; the second drops what it read
// before refusing, so nothing of a partial read is left beside the decoder's records.
core::Error DecodeScrollReply(std::string& body, ScrollPage& out) {
  out = ScrollPage();
  if (ReadScrollReplyOnDemand(body, out)) return {};
  out = ScrollPage();
  return DecodeScrollReplyReference(body, out);
}

core::Error DecodeSearchReply(std::string& body, std::vector<Hit>& out) {
  out.clear();
  if (ReadSearchReplyOnDemand(body, out)) return {};
  out.clear();
  return DecodeSearchReplyReference(body, out);
}

}  // namespace vemo::store
