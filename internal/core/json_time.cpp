/*
 * Moves core::Time through the codec interface, reporting failures on the Reader or Writer and
 * assigning v only after a successful parse.
 */
#include "internal/core/json_time.h"

namespace vemo::core::json {

void Codec<Time>::Decode(Reader& r, Time& v) {
  if (r.Peek() == Reader::Token::Null) {
    r.ReadNull();
    return;
  }
  // Go parses the bytes between the quotes without unescaping them.
  std::string_view raw = r.RawValue();
  // Size is tested first: a lone quote passes both end checks, and size() - 2 would then wrap.
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') {
    r.Abort(NewError("Time.UnmarshalJSON: input is not a JSON string"));
    return;
  }
  Result<Time> t = ParseRFC3339(raw.substr(1, raw.size() - 2));
  if (!t) {
    r.Abort(t.error());
    return;
  }
  v = *t;
}

void Codec<Time>::Encode(Writer& w, const Time& v) {
  Result<std::string> s = v.MarshalJSON();
  if (!s) {
    w.Fail(Errorf("json: error calling MarshalJSON for type time.Time: {}", s.error()));
    return;
  }
  w.Out() += *s;
}

}  // namespace vemo::core::json
