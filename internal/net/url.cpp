/*
 * Converts between URL text and decoded fields, and between query strings and key/value lists.
 * URL::Parse cuts off the fragment and hands the rest to parse, which peels off scheme, query and
 * authority in that order and leaves the path to setPath. Decoding goes through unescape and
 * encoding through escape; both consult shouldEscape, so changing one byte class there alters
 * parsing and writing together. Paths and fragments are stored decoded, with the raw spelling kept
 * when re-encoding would not reproduce it, and String and RequestURI rely on that to write back
 * what was read.
 */
#include "internal/net/url.h"

#include <algorithm>

#include "internal/core/quote.h"

namespace vemo::net {
namespace {

// The URL part being escaped or unescaped; each allows a different set of
// bytes unescaped (Go's encoding modes).
enum class Mode { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

// Explicit ASCII ranges instead of std::isalnum, so the locale has no influence and bytes from
// 0x80 up are not alphanumeric.
bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool isHex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A non-hex byte yields 0, the same as '0', so callers must check isHex first, as the first loop
// of unescape does.
unsigned char unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// Decides in stages: alphanumerics pass, then the extra host bytes, then the marks - _ . ~, then
// reserved bytes by mode, then the fragment extras. Whatever no stage accepts is escaped,
// including '%', '#', space, control and non-ASCII bytes.
bool shouldEscape(unsigned char c, Mode mode) {
  if (isAlnum(c)) return false;
  if (mode == Mode::Host || mode == Mode::Zone) {
    // Sub-delims, ':' and brackets (the host keeps its port and IPv6
    // brackets), and < > " which Parse would refuse to see escaped.
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::Path:
          // A raw '?' would start the query; '/', ';' and ',' may stand because a whole path is
          // being encoded.
          return c == '?';
        case Mode::PathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::UserPassword:
          // These four would end the user information or split name from password when the text is
          // parsed again.
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::QueryComponent:
          return true;
        case Mode::Fragment:
          return false;
        // Host and Zone land here with '/', '?' or '@', since their other reserved bytes returned
        // false above; the final return then escapes them.
        default:
          break;
      }
      break;
    default:
      break;
  }
  // An apostrophe is not in this list, so fragments write it as %27.
  if (mode == Mode::Fragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

// Treats s as unescaped text, so an existing '%' becomes "%25" and escaping twice changes the
// result. "a b" gives "a+b" for a query component and "a%20b" in the other modes.
std::string escape(std::string_view s, Mode mode) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Without the cast, a byte from 0x80 up could be negative where char is signed, and c >> 4
    // would index before the digit table.
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == ' ' && mode == Mode::QueryComponent) {
      out.push_back('+');
    } else if (shouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

core::Error escapeError(std::string_view s) {
  return core::NewTypedError(EscapeError{std::string(s)}, "invalid URL escape " + core::Quote(s));
}

core::Error invalidHostError(std::string_view s) {
  return core::NewTypedError(InvalidHostError{std::string(s)}, "invalid character " + core::Quote(s) + " in host name");
}

// Works in two passes: the first checks the whole input against the mode, the second decodes
// without checks. An error therefore never comes with partial output, and the second pass may read
// s[i + 1] and s[i + 2] freely.
core::Result<std::string> unescape(std::string_view s, Mode mode) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // For "%4" at i = 0 the size is 2, so i + 2 >= 2 fails before any read past the end; substr
      // then clamps the reported escape to the bytes left.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return std::unexpected(escapeError(s.substr(i, 3)));
      }
      std::string_view esc = s.substr(i, 3);
      // In a host, %-escapes may only spell non-ASCII bytes, except %25
      // which IPv6 zone literals use for '%'.
      if (mode == Mode::Host && unhex(s[i + 1]) < 8 && esc != "%25") {
        // The first digit is the high half of the byte, so below 8 means ASCII: "%41" is refused
        // and "%C3" accepted.
        return std::unexpected(escapeError(esc));
      }
      if (mode == Mode::Zone) {
        // A zone may escape only bytes it could hold unescaped (or a space).
        unsigned char v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        // Host rules judge the decoded byte: "%20" passes through the space exception, while "%2F"
        // and "%C3" fail.
        if (esc != "%25" && v != ' ' && shouldEscape(v, Mode::Host)) {
          return std::unexpected(escapeError(esc));
        }
      }
      i += 3;
      continue;
    }
    // Raw non-ASCII bytes pass in a host, while a space or '/' is refused.
    if ((mode == Mode::Host || mode == Mode::Zone) && c < 0x80 && c != '+' && shouldEscape(c, mode)) {
      return std::unexpected(invalidHostError(s.substr(i, 1)));
    }
    i++;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      // Output is not scanned again, so "%2541" becomes "%41" and not "A".
      out.push_back(static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2])));
      i += 3;
    } else if (c == '+' && mode == Mode::QueryComponent) {
      out.push_back(' ');
      i++;
    } else {
      out.push_back(c);
      i++;
    }
  }
  return out;
}

}  // namespace

std::string QueryEscape(std::string_view s) { return escape(s, Mode::QueryComponent); }
core::Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, Mode::QueryComponent); }
std::string PathEscape(std::string_view s) { return escape(s, Mode::PathSegment); }
core::Result<std::string> PathUnescape(std::string_view s) { return unescape(s, Mode::PathSegment); }

// Returns a copy. An absent key and a key whose first value is "" look the same here; Has tells
// them apart.
std::string Values::Get(std::string_view key) const {
  auto it = m_.find(key);
  if (it == m_.end() || it->second.empty()) return "";
  return it->second.front();
}

void Values::Set(std::string key, std::string value) { m_[std::move(key)] = {std::move(value)}; }

void Values::Add(std::string key, std::string value) { m_[std::move(key)].push_back(std::move(value)); }

// Map's transparent comparator lets find take the string_view without building a string; an absent
// key is a no-op.
void Values::Del(std::string_view key) {
  auto it = m_.find(key);
  if (it != m_.end()) m_.erase(it);
}

bool Values::Has(std::string_view key) const { return m_.find(key) != m_.end(); }

// The reference points into the map, or to a shared empty vector for an absent key, so it must not
// be used after that key is deleted or this object is gone.
const std::vector<std::string>& Values::All(std::string_view key) const {
  static const std::vector<std::string> kNone;
  auto it = m_.find(key);
  return it == m_.end() ? kNone : it->second;
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [key, values] : m_) {
    std::string k = QueryEscape(key);
    for (const std::string& v : values) {
      // Each pair writes at least '=', so a non-empty out reliably means a pair came before, even
      // when key and value are both "".
      if (!out.empty()) out.push_back('&');
      out += k;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

// One bad pair does not stop the rest: "a;b&c=%zz&d=2" yields d=2 with the semicolon error,
// because the later escape error does not replace it.
ParsedQuery ParseQuery(std::string_view query) {
  ParsedQuery out;
  while (!query.empty()) {
    std::string_view key = query;
    size_t amp = query.find('&');
    if (amp == std::string_view::npos) {
      query = {};
    } else {
      key = query.substr(0, amp);
      // query moves past the pair before any check, so the continue statements below cannot loop
      // on the same pair.
      query = query.substr(amp + 1);
    }
    if (key.find(';') != std::string_view::npos) {
      out.err = core::NewError("invalid semicolon separator in query");
      continue;
    }
    if (key.empty()) continue;
    std::string_view value;
    // Splits at the first '=' and before decoding, so "a=b=c" has value "b=c" and "a%3Db=1" has
    // key "a=b".
    size_t eq = key.find('=');
    if (eq != std::string_view::npos) {
      value = key.substr(eq + 1);
      key = key.substr(0, eq);
    }
    auto k = QueryUnescape(key);
    if (!k) {
      if (!out.err) out.err = k.error();
      continue;
    }
    auto v = QueryUnescape(value);
    if (!v) {
      if (!out.err) out.err = v.error();
      continue;
    }
    out.values.Add(std::move(*k), std::move(*v));
  }
  return out;
}

namespace {

// RFC 3986 appendix A pchar plus brackets, checked byte by byte: '%' is
// accepted here and validated by unescape.
bool validEncoded(std::string_view s, Mode mode) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        continue;
      default:
        // Bytes outside the list fall back to the mode: '?' is valid in a fragment but not in a
        // path, and a space in neither.
        if (shouldEscape(c, mode)) return false;
    }
  }
  return true;
}

// parse runs this before splitting anything, so a raw CR, LF, tab or DEL is refused there even
// inside the query.
bool hasCTLByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    unsigned char b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

void asciiLower(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// An empty string or ':' followed by digits only.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Bytes Go accepts in user information before unescaping; any non-ASCII
// byte is refused.
bool validUserinfo(std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (isAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      // '@' may occur here because parseAuthority splits at the last one: "a@b@host" has user
      // information "a@b".
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// rest is a view into the string given to getScheme, which must outlive it; an empty scheme means
// none was found and rest is the whole input.
struct SchemeSplit {
  std::string scheme;
  std::string_view rest;
};

core::Result<SchemeSplit> getScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); i++) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return SchemeSplit{"", raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::unexpected(core::NewError("missing protocol scheme"));
      return SchemeSplit{std::string(raw.substr(0, i)), raw.substr(i + 1)};
    }
    return SchemeSplit{"", raw};
  }
  return SchemeSplit{"", raw};
}

core::Error invalidPortError(std::string_view colonPort) {
  return core::NewError("invalid port " + core::Quote(colonPort) + " after host");
}

// Returns the host decoded with brackets and port still attached. Only the port and the byte set
// are checked, not whether the brackets hold a real IP address.
core::Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // IP literal (RFC 3986, RFC 6874): "[fe80::1]", "[fe80::1%25en0]:80".
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return std::unexpected(core::NewError("missing ']' in host"));
    std::string_view colonPort = host.substr(i + 1);
    if (!validOptionalPort(colonPort)) return std::unexpected(invalidPortError(colonPort));
    // "%25" starts the zone, which may %-encode more than a host may.
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      // "[fe80::1%25en0]:80" is decoded as "[fe80::1", "%25en0" and "]:80", then joined to
      // "[fe80::1%en0]:80".
      auto h1 = unescape(host.substr(0, zone), Mode::Host);
      if (!h1) return h1;
      auto h2 = unescape(host.substr(zone, i - zone), Mode::Zone);
      if (!h2) return h2;
      auto h3 = unescape(host.substr(i), Mode::Host);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colonPort = host.substr(i);
    if (!validOptionalPort(colonPort)) return std::unexpected(invalidPortError(colonPort));
  }
  return unescape(host, Mode::Host);
}

// The host is parsed first, so its error wins over one in the user information, and u is written
// only once both have succeeded. An empty Error means success.
core::Error parseAuthority(std::string_view authority, URL& u) {
  size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  if (at == std::string_view::npos) {
    u.Host = std::move(*host);
    return {};
  }
  std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return core::NewError("net/url: invalid userinfo");
  Userinfo user;
  // The split comes before decoding, at the first ':': "u:p:q" has password "p:q", and "%3A"
  // inside a name stays part of the name.
  size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) {
    auto name = unescape(userinfo, Mode::UserPassword);
    if (!name) return name.error();
    user.Username = std::move(*name);
  } else {
    auto name = unescape(userinfo.substr(0, colon), Mode::UserPassword);
    if (!name) return name.error();
    auto password = unescape(userinfo.substr(colon + 1), Mode::UserPassword);
    if (!password) return password.error();
    user.Username = std::move(*name);
    user.Password = std::move(*password);
    // Keeps "user:" with its empty password distinct from "user", so String can write the colon
    // back.
    user.PasswordSet = true;
  }
  u.Host = std::move(*host);
  u.User = std::move(user);
  return {};
}

// Sets Path from its encoded form p, keeping p in RawPath only when it is
// not the default encoding of Path.
core::Error setPath(URL& u, std::string_view p) {
  auto path = unescape(p, Mode::Path);
  if (!path) return path.error();
  u.Path = std::move(*path);
  // "/a%20b" decodes to "/a b" and encodes back to itself, so RawPath is cleared. "/a%2Fb" decodes
  // to "/a/b", which encodes differently, so RawPath keeps the original.
  if (escape(u.Path, Mode::Path) == p) {
    u.RawPath.clear();
  } else {
    u.RawPath = std::string(p);
  }
  return {};
}

// Follows setPath under the fragment rules: "it's" would be re-encoded as "it%27s", so the raw
// form is kept.
core::Error setFragment(URL& u, std::string_view f) {
  auto frag = unescape(f, Mode::Fragment);
  if (!frag) return frag.error();
  u.Fragment = std::move(*frag);
  if (escape(u.Fragment, Mode::Fragment) == f) {
    u.RawFragment.clear();
  } else {
    u.RawFragment = std::string(f);
  }
  return {};
}

core::Result<URL> parse(std::string_view raw, bool viaRequest) {
  if (hasCTLByte(raw)) return std::unexpected(core::NewError("net/url: invalid control character in URL"));
  if (raw.empty() && viaRequest) return std::unexpected(core::NewError("empty url"));
  URL u;
  // "*" is the target of a server-wide OPTIONS request; it would otherwise fail the leading '/'
  // test under viaRequest.
  if (raw == "*") {
    u.Path = "*";
    return u;
  }
  auto split = getScheme(raw);
  if (!split) return std::unexpected(split.error());
  u.Scheme = std::move(split->scheme);
  asciiLower(u.Scheme);
  std::string_view rest = split->rest;

  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!u.Scheme.empty()) {
      // A rootless path after a scheme is opaque (RFC 3986).
      u.Opaque = std::string(rest);
      return u;
    }
    if (viaRequest) return std::unexpected(core::NewError("invalid URI for request"));
    // A colon in the first segment of a relative reference would read as a
    // scheme ("cache_object:foo/bar").
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return std::unexpected(core::NewError("first path segment in URL cannot contain colon"));
    }
  }

  if ((!u.Scheme.empty() || (!viaRequest && !rest.starts_with("///"))) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (core::Error err = parseAuthority(authority, u)) return std::unexpected(err);
  } else if (!u.Scheme.empty() && rest.starts_with('/')) {
    u.OmitHost = true;
  }
  if (core::Error err = setPath(u, rest)) return std::unexpected(err);
  return u;
}

core::Error urlError(std::string op, std::string_view raw, core::Error err) {
  // The text must be built first, since the return statement moves op away.
  std::string text = op + " " + core::Quote(raw) + ": " + err.message();
  return core::NewTypedError(URLError{std::move(op), std::string(raw), err}, std::move(text), {err});
}

// Joins ref onto base's directory and removes "." and ".." segments; the
// result starts with '/' unless it is empty.
std::string resolvePath(std::string_view base, std::string_view ref) {
  // For base "/a/b/c" and ref "../d", full is "/a/b/../d". The loop builds "//a/b", cuts it to
  // "//a", appends "/d", and the final step drops the doubled slash to give "/a/d".
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    size_t i = base.rfind('/');
    full = std::string(i == std::string_view::npos ? std::string_view() : base.substr(0, i + 1));
    full += ref;
  } else {
    full = ref;
  }
  if (full.empty()) return "";

  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = found ? remaining.substr(0, slash) : remaining;
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      // Drop the last written segment, never the leading '/'.
      size_t index = std::string_view(dst).substr(1).rfind('/');
      if (index == std::string_view::npos) {
        dst = "/";
        first = true;
      } else {
        dst.resize(index + 1);
      }
    } else {
      if (!first) dst.push_back('/');
      dst += elem;
      first = false;
    }
  }
  // A trailing dot segment names a directory, so "/a/b/.." becomes "/a/" and not "/a".
  if (elem == "." || elem == "..") dst.push_back('/');
  // An absolute path starts with an empty segment, which leaves a second '/' behind the one dst
  // began with.
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

}  // namespace

std::string Userinfo::String() const {
  std::string s = escape(Username, Mode::UserPassword);
  if (PasswordSet) {
    s.push_back(':');
    s += escape(Password, Mode::UserPassword);
  }
  return s;
}

core::Result<URL> URL::Parse(std::string_view rawURL) {
  std::string_view u = rawURL, frag;
  bool hasFrag = false;
  if (size_t hash = rawURL.find('#'); hash != std::string_view::npos) {
    u = rawURL.substr(0, hash);
    frag = rawURL.substr(hash + 1);
    hasFrag = true;
  }
  // A failure here quotes the URL without its fragment, while a bad fragment below quotes the full
  // rawURL. "x#" gives the same result as "x".
  auto url = parse(u, false);
  if (!url) return std::unexpected(urlError("parse", u, url.error()));
  if (!hasFrag || frag.empty()) return url;
  if (core::Error err = setFragment(*url, frag)) return std::unexpected(urlError("parse", rawURL, err));
  return url;
}

// A '#' is ordinary data here: "/a#b" gets Path "/a#b", which EscapedPath writes as "/a%23b".
core::Result<URL> URL::ParseRequestURI(std::string_view rawURL) {
  auto url = parse(rawURL, true);
  if (!url) return std::unexpected(urlError("parse", rawURL, url.error()));
  return url;
}

core::Result<URL> URL::ParseRef(std::string_view ref) const {
  auto r = URL::Parse(ref);
  if (!r) return r;
  return ResolveReference(*r);
}

std::string URL::EscapedPath() const {
  // The fields are public and Path may be changed alone, so RawPath is used only if it still
  // decodes to Path. With RawPath "/a%2Fb", setting Path to "/c" yields "/c".
  if (!RawPath.empty() && validEncoded(RawPath, Mode::Path)) {
    auto p = unescape(RawPath, Mode::Path);
    if (p && *p == Path) return RawPath;
  }
  // Path mode would otherwise write "%2A".
  if (Path == "*") return "*";
  return escape(Path, Mode::Path);
}

std::string URL::EscapedFragment() const {
  if (!RawFragment.empty() && validEncoded(RawFragment, Mode::Fragment)) {
    auto f = unescape(RawFragment, Mode::Fragment);
    if (f && *f == Fragment) return RawFragment;
  }
  return escape(Fragment, Mode::Fragment);
}

std::string URL::String() const {
  std::string buf;
  if (!Scheme.empty()) {
    buf += Scheme;
    buf.push_back(':');
  }
  // A non-empty Opaque takes precedence: user, host and path are then not written.
  if (!Opaque.empty()) {
    buf += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || User) {
      if (!(OmitHost && Host.empty() && !User)) {
        if (!Host.empty() || !Path.empty() || User) buf += "//";
        if (User) {
          buf += User->String();
          buf.push_back('@');
        }
        if (!Host.empty()) buf += escape(Host, Mode::Host);
      }
    }
    std::string path = EscapedPath();
    // Keeps a relative path from running into the host: Host "h" and Path "a" give "//h/a".
    if (!path.empty() && path[0] != '/' && !Host.empty()) buf.push_back('/');
    if (buf.empty()) {
      // A colon in the first segment of a relative path would read as a
      // scheme; "./" keeps it a path (RFC 3986 section 4.2).
      std::string_view segment = std::string_view(path).substr(0, path.find('/'));
      if (segment.find(':') != std::string_view::npos) buf += "./";
    }
    buf += path;
  }
  if (ForceQuery || !RawQuery.empty()) {
    buf.push_back('?');
    buf += RawQuery;
  }
  if (!Fragment.empty()) {
    buf.push_back('#');
    buf += EscapedFragment();
  }
  return buf;
}

std::string URL::Redacted() const {
  if (!User || !User->PasswordSet) return String();
  // Works on a copy, so this URL keeps its real password.
  URL ru = *this;
  ru.User->Password = "xxxxx";
  return ru.String();
}

namespace {

// Splits Host at a trailing ":digits" and strips surrounding brackets.
std::pair<std::string_view, std::string_view> splitURLHostPort(std::string_view host) {
  std::string_view port;
  size_t colon = host.rfind(':');
  // "[::1]:80" yields "::1" and "80". In "[::1]" the last colon is followed by "1]", which is no
  // port, so nothing is cut there. The views returned point into the caller's string.
  if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, port};
}

}  // namespace

std::string URL::Hostname() const { return std::string(splitURLHostPort(Host).first); }

std::string URL::Port() const { return std::string(splitURLHostPort(Host).second); }

// Parses anew on each call and returns a copy; changes to it reach the URL only if encoded back
// into RawQuery.
Values URL::Query() const { return ParseQuery(RawQuery).values; }

std::string URL::RequestURI() const {
  std::string result = Opaque;
  if (result.empty()) {
    result = EscapedPath();
    if (result.empty()) result = "/";
  } else if (result.starts_with("//")) {
    result = Scheme + ":" + result;
  }
  if (ForceQuery || !RawQuery.empty()) {
    result.push_back('?');
    result += RawQuery;
  }
  return result;
}

URL URL::ResolveReference(const URL& ref) const {
  URL url = ref;
  if (ref.Scheme.empty()) url.Scheme = Scheme;
  if (!ref.Scheme.empty() || !ref.Host.empty() || ref.User) {
    // Absolute URI or network-path reference: only its path is cleaned.
    (void)setPath(url, resolvePath(ref.EscapedPath(), ""));
    return url;
  }
  if (!ref.Opaque.empty()) {
    url.User.reset();
    url.Host.clear();
    url.Path.clear();
    return url;
  }
  // A fragment-only ref like "#x" keeps the base query, and an empty ref the base fragment too;
  // "?" sets ForceQuery and so drops the base query.
  if (ref.Path.empty() && !ref.ForceQuery && ref.RawQuery.empty()) {
    url.RawQuery = RawQuery;
    if (ref.Fragment.empty()) {
      url.Fragment = Fragment;
      url.RawFragment = RawFragment;
    }
  }
  if (ref.Path.empty() && !Opaque.empty()) {
    url.Opaque = Opaque;
    url.User.reset();
    url.Host.clear();
    url.Path.clear();
    return url;
  }
  // Paths are joined in encoded form below, so a "%2F" inside a segment is not taken for a
  // separator. Removing whole segments cannot split an escape, which is why setPath's result can
  // be ignored.
  url.Host = Host;
  url.User = User;
  (void)setPath(url, resolvePath(EscapedPath(), ref.EscapedPath()));
  return url;
}

}  // namespace vemo::net
