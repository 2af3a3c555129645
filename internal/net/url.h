// URL escaping, query values and URL parsing with the semantics of Go's
// net/url package (not a WHATWG browser parser): same accepted inputs, same
// decoded fields, same re-encoding and the same error texts.
//
// Pure functions and plain value types; a value may be read from many
// threads at once but must not be written concurrently.
#pragma once

#include <functional>
#include <map>
#include <optional>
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

// Typed payload of the errors of URL::Parse and URL::ParseRequestURI (Go's
// *url.Error). The text is `<Op> "<URL>": <Err>`, e.g.
// `parse "127.0.0.1:6333": first path segment in URL cannot contain colon`;
// Err is also wrapped as the error's cause.
struct URLError {
  std::string Op;
  std::string URL;
  core::Error Err;
};

// The user information of a URL: a user name and an optional password.
struct Userinfo {
  std::string Username;
  std::string Password;
  bool PasswordSet = false;

  // "user" or "user:password", each escaped for user information.
  std::string String() const;
  friend bool operator==(const Userinfo&, const Userinfo&) = default;
};

// A parsed URL in Go's representation:
//   [scheme:][//[userinfo@]host][/]path[?query][#fragment]
//   scheme:opaque[?query][#fragment]
// Path and Fragment hold decoded text; RawPath and RawFragment keep the
// original spelling only when it differs from the default encoding.
// RawQuery is kept exactly as written.
struct URL {
  std::string Scheme;  // lower-cased
  std::string Opaque;  // encoded opaque data
  std::optional<Userinfo> User;
  std::string Host;  // "host" or "host:port", brackets kept, case kept
  std::string Path;
  std::string RawPath;
  bool OmitHost = false;    // "scheme:/path": no "//" when written back
  bool ForceQuery = false;  // a '?' with nothing after it
  std::string RawQuery;
  std::string Fragment;
  std::string RawFragment;

  // Go's url.Parse: rawURL may be relative or absolute; a "#fragment" is
  // split off first. Errors are URLErrors (see above) with Go's reasons:
  // `net/url: invalid control character in URL`, `missing protocol scheme`,
  // `first path segment in URL cannot contain colon`, `missing ']' in host`,
  // `invalid port ":x" after host`, `invalid URL escape "%zz"`,
  // `invalid character " " in host name`, `net/url: invalid userinfo`.
  static core::Result<URL> Parse(std::string_view rawURL);

  // Go's url.ParseRequestURI: rawURL is an absolute URI or an absolute path
  // as received in a request line; no fragment is split off. Adds the
  // reasons `empty url` and `invalid URI for request`.
  static core::Result<URL> ParseRequestURI(std::string_view rawURL);

  // Go's (*URL).Parse: ref parsed in the context of this URL, i.e.
  // ResolveReference(Parse(ref)).
  core::Result<URL> ParseRef(std::string_view ref) const;

  // The URL written back in its valid encoded form.
  std::string String() const;
  // String() with the password, when one is set, replaced by "xxxxx".
  std::string Redacted() const;

  // RawPath when it is a valid encoding of Path, else Path escaped (all but
  // A-Z a-z 0-9 - _ . ~ $ & + , / : ; = @ as %XX). "*" stays "*".
  std::string EscapedPath() const;
  // The fragment encoded the same way (RawFragment when valid).
  std::string EscapedFragment() const;

  // Host without port and brackets (an IPv6 zone stays); "" when absent.
  std::string Hostname() const;
  // The port digits, or "" when there is none.
  std::string Port() const;

  // ParseQuery(RawQuery) with its error ignored.
  Values Query() const;

  // The encoded path?query (or opaque?query) for an HTTP request line; "/"
  // for an empty path.
  std::string RequestURI() const;

  // True when the URL has a scheme.
  bool IsAbs() const { return !Scheme.empty(); }

  // ref resolved against this URL as a base (RFC 3986 section 5.2, with
  // dot segments removed from the resulting path). A ref with its own
  // scheme or host keeps them; fragments follow ref.
  URL ResolveReference(const URL& ref) const;

  friend bool operator==(const URL&, const URL&) = default;
};

}  // namespace vemo::net
