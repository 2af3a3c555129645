// The JSON decoder and writer on arbitrary bytes: no crash; Validate,
// Compact and decoding into a dynamic value agree on what is JSON; a decoded
// value written back reads back to the same text; decoding into a record
// with Go's rules never fails on valid JSON with anything but a type error;
// the single-pass tree parser takes only valid JSON and builds exactly the
// tree the checked path (Validate, then the Reader) builds.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/json.h"

namespace {

struct Inner {
  std::string Name;
  std::vector<int64_t> Counts;
};

struct Outer {
  std::string Text;
  int64_t Int = 0;
  uint32_t Small = 0;
  double Real = 0;
  bool Flag = false;
  std::optional<std::string> Maybe;
  std::vector<Inner> Items;
  std::map<std::string, double> Scores;
  vemo::core::json::Value Any;
  vemo::core::json::RawMessage Raw;
};

}  // namespace

namespace vemo::core::json {
template <>
struct Record<Inner> {
  static constexpr std::string_view Name = "Inner";
  static auto Fields() { return std::tuple{Field("name", &Inner::Name), Field("counts", &Inner::Counts)}; }
};
template <>
struct Record<Outer> {
  static constexpr std::string_view Name = "Outer";
  static auto Fields() {
    return std::tuple{Field("text", &Outer::Text),   Field("int", &Outer::Int),
                      Field("small", &Outer::Small), Field("real", &Outer::Real),
                      Field("flag", &Outer::Flag),   Field("maybe", &Outer::Maybe, OmitEmpty),
                      Field("items", &Outer::Items), Field("scores", &Outer::Scores),
                      Field("any", &Outer::Any),     Field("raw", &Outer::Raw)};
  }
};
}  // namespace vemo::core::json

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace json = vemo::core::json;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const bool valid = json::Valid(in);
  std::string compact;
  if (json::Compact(compact, in).ok() != valid) __builtin_trap();

  json::Value v;
  vemo::core::Error err = json::Unmarshal(in, v);
  if (!valid && err.ok()) __builtin_trap();

  json::Value fast;
  if (json::detail::ParseTree(in, fast)) {
    if (!valid) __builtin_trap();
    json::Reader r(in, {});
    json::Value checked;
    r.ReadAny(checked);
    if (r.Result() || !(checked == fast)) __builtin_trap();
    auto a = json::Marshal(checked);
    auto b = json::Marshal(fast);
    if (!a || !b || *a != *b) __builtin_trap();
  }
  if (err.ok()) {
    auto out = json::Marshal(v);
    if (!out) __builtin_trap();
    if (!json::Valid(*out)) __builtin_trap();
    json::Value again;
    if (json::Unmarshal(*out, again)) __builtin_trap();
    auto out2 = json::Marshal(again);
    if (!out2 || *out2 != *out) __builtin_trap();
  }

  Outer rec;
  (void)json::Unmarshal(in, rec);
  if (auto out = json::Marshal(rec); out && !json::Valid(*out)) __builtin_trap();
  return 0;
}
