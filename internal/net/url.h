// URL escaping, query values and URL parsing with the semantics of Go's
// net/url package (not a WHATWG browser parser): same accepted inputs, same
// decoded fields, same re-encoding and the same error texts.
//
// Pure functions and plain value types; a value may be read from many
// threads at once but must not be written concurrently.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"

namespace vemo::net {

// Typed payloads of the errors below, reachable with err.As<T>().
// EscapeError text: `invalid URL escape "%zz"` (the bad escape, at most 3 bytes).
struct EscapeError {
  std::string Escape;
};
// InvalidHostError text: `invalid character " " in host name`.
struct InvalidHostError {
  std::string Char;
};

// QueryEscape escapes s for a query component: space becomes '+', every
// byte but A-Z a-z 0-9 - _ . ~ becomes %XX (upper-case hex).
std::string QueryEscape(std::string_view s);
// QueryUnescape reverses QueryEscape: %XX in either case, '+' is a space.
// A malformed escape ("%zz", "%4", a trailing "%") is an EscapeError.
core::Result<std::string> QueryUnescape(std::string_view s);

// PathEscape escapes s for one path segment: as the path encoding, and also
// '/', ';', ',' and '?'; space becomes %20.
std::string PathEscape(std::string_view s);
// PathUnescape decodes %XX; '+' stays '+'. Errors as QueryUnescape.
core::Result<std::string> PathUnescape(std::string_view s);

// Values is Go's url.Values: keys in byte order, each with its values in
// the order they were added.
class Values {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first value for key, or "".
  std::string Get(std::string_view key) const;
  // Replaces all values of key with value.
  void Set(std::string key, std::string value);
  // Appends value to key's values.
  void Add(std::string key, std::string value);
  // Removes key and its values.
  void Del(std::string_view key);
  bool Has(std::string_view key) const;
  // All values of key; empty when key is absent.
  const std::vector<std::string>& All(std::string_view key) const;

  // "k=v&k=v2&z=1": keys sorted, values in order, both QueryEscape'd;
  // "" when empty.
  std::string Encode() const;

  bool empty() const { return m_.empty(); }
  size_t size() const { return m_.size(); }
  const Map& map() const { return m_; }

  friend bool operator==(const Values&, const Values&) = default;

 private:
  Map m_;
};

// Go's ParseQuery result: the pairs that parsed, and the first error met
// (a later semicolon error replaces an earlier one, as in Go).
struct ParsedQuery {
  Values values;
  core::Error err;
};

// Parses "a=1&b=2&a=3" with Go's rules: pairs split on '&', an empty pair is
// skipped, a pair without '=' has value "", key and value QueryUnescape'd
// (a pair that fails is skipped, its error kept), and a pair holding ';' is
// skipped with the error `invalid semicolon separator in query`.
ParsedQuery ParseQuery(std::string_view query);

}  // namespace vemo::net
