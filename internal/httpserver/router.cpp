/*
 * Routes requests by method and path pattern, preferring the most specific pattern whatever the
 * order of registration. Handle parses a pattern into segments and refuses it if it conflicts with
 * a stored one. ServeHTTP cleans the path, looks up the best route, and then redirects, answers
 * 404 or 405, or fills the path values and calls the handler. The lookup depends on the conflict
 * check: without it two matches might have no order between them. A lock guards the route list,
 * shared for lookups and exclusive for registration.
 */
#include "internal/httpserver/router.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "internal/core/error.h"
#include "internal/net/status.h"

namespace vemo::httpserver {

namespace {

// A literal has both flags off, {name} sets wild, and {name...} sets wild and multi. A pattern
// ending in a slash gets a multi segment with an empty name, which matches the rest of the path
// but stores no value.
struct Segment {
  std::string s;  // literal text (unescaped), or the wildcard name; "/" for {$}
  bool wild = false;
  bool multi = false;
};

// How the requests matched by a first pattern relate to those matched by a second; MoreGeneral
// means the first matches all of the second's and others besides.
enum class Rel { Equivalent, MoreGeneral, MoreSpecific, Disjoint, Overlaps };

Rel inverse(Rel r) {
  if (r == Rel::MoreGeneral) return Rel::MoreSpecific;
  if (r == Rel::MoreSpecific) return Rel::MoreGeneral;
  return r;
}

// Joins the relations of two independent aspects, such as two segments, or method and path. For
// "/a/{x}" against "/{y}/b" the first segment is MoreSpecific and the second MoreGeneral, so the
// result is Overlaps: both match "/a/b", yet each matches paths the other does not.
Rel combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::Equivalent:
      return r2;
    case Rel::Disjoint:
      return Rel::Disjoint;
    case Rel::Overlaps:
      return r2 == Rel::Disjoint ? Rel::Disjoint : Rel::Overlaps;
    case Rel::MoreGeneral:
    case Rel::MoreSpecific:
      if (r2 == Rel::Equivalent) return r1;
      if (r2 == inverse(r1)) return Rel::Overlaps;
      // What remains is r1 again, Overlaps or Disjoint, and in each case r2 is the answer.
      return r2;
  }
  return Rel::Disjoint;
}

// Patterns are the program's own text: a plain double-quoted form suffices.
std::string quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

std::string unescapeOrRaw(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return std::string(s);
  auto r = net::PathUnescape(s);
  // A malformed escape is kept as written instead of failing the match.
  return r ? std::move(*r) : std::string(s);
}

bool validMethod(std::string_view m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool validWildcardName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // Bytes from 0x80 up count as letters, so UTF-8 names pass without being decoded.
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

// path.Clean on a slash-rooted path.
std::string cleanRooted(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    i = j;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // At the root there is nothing to pop, so ".." cannot climb above it: "/../a" gives "/a".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string withRoot = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = cleanRooted(withRoot);
  // A trailing slash changes which pattern matches, so it is put back after cleaning: "/a//b/"
  // gives "/a/b/". The root already is a slash and gets no second one.
  if (withRoot.back() == '/' && np != "/") np += '/';
  return np;
}

struct Router::Route {
  std::string text;
  std::string method;  // "" for every method
  std::vector<Segment> segs;
  Handler handler;

  bool lastMulti() const { return !segs.empty() && segs.back().multi; }

  Rel comparePaths(const Route& o) const {
    // Patterns of different length can share a path only if one of them ends in a multi wildcard.
    if (segs.size() != o.segs.size() && !lastMulti() && !o.lastMulti()) return Rel::Disjoint;
    Rel rel = Rel::Equivalent;
    size_t n = std::min(segs.size(), o.segs.size());
    for (size_t i = 0; i < n; ++i) {
      rel = combine(rel, compareSegments(segs[i], o.segs[i]));
      if (rel == Rel::Disjoint) return rel;
    }
    if (segs.size() == o.segs.size()) return rel;
    // The multi wildcard of the shorter pattern also covers the extra segments of the longer one:
    // "/a/" is more general than "/a/b/c".
    if (segs.size() < o.segs.size() && lastMulti()) return combine(rel, Rel::MoreGeneral);
    if (o.segs.size() < segs.size() && o.lastMulti()) return combine(rel, Rel::MoreSpecific);
    // Here the longer pattern has the multi wildcard and the shorter has none, as with "/a" and
    // "/a/"; the longer one needs a slash that the shorter never matches.
    return Rel::Disjoint;
  }

  static Rel compareSegments(const Segment& a, const Segment& b) {
    // multi is tested before wild because multi segments carry both flags.
    if (a.multi && b.multi) return Rel::Equivalent;
    if (a.multi) return Rel::MoreGeneral;
    if (b.multi) return Rel::MoreSpecific;
    if (a.wild && b.wild) return Rel::Equivalent;
    // "/" stands for {$}, the bare trailing slash, which a single wildcard does not accept.
    if (a.wild) return b.s == "/" ? Rel::Disjoint : Rel::MoreGeneral;
    if (b.wild) return a.s == "/" ? Rel::Disjoint : Rel::MoreSpecific;
    return a.s == b.s ? Rel::Equivalent : Rel::Disjoint;
  }

  Rel compareMethods(const Route& o) const {
    if (method == o.method) return Rel::Equivalent;
    if (method.empty()) return Rel::MoreGeneral;
    if (o.method.empty()) return Rel::MoreSpecific;
    // GET routes also answer HEAD, so GET is the wider of the two.
    if (method == "GET" && o.method == "HEAD") return Rel::MoreGeneral;
    if (method == "HEAD" && o.method == "GET") return Rel::MoreSpecific;
    return Rel::Disjoint;
  }

  // Two patterns may coexist if no request fits both or if one is strictly narrower. "GET /a/{x}"
  // and "/a/b" conflict: the first is narrower by method but wider by path, so neither would be
  // the clear choice for GET /a/b.
  bool conflictsWith(const Route& o) const {
    Rel m = compareMethods(o);
    if (m == Rel::Disjoint) return false;
    Rel r = combine(m, comparePaths(o));
    return r == Rel::Equivalent || r == Rel::Overlaps;
  }

  // Matches a cleaned, escaped path; fills values (name, decoded value).
  bool match(std::string_view path, std::vector<std::pair<std::string, std::string>>* values) const {
    std::string_view rest = path;
    for (const Segment& seg : segs) {
      // On each round rest is empty or starts with a slash. Empty means the path ended before the
      // pattern did, so "/a/" does not match "/a".
      if (rest.empty()) return false;
      if (seg.multi) {
        // Takes everything after the slash, inner slashes included: "/f/{p...}" on "/f/a/b" sets p
        // to "a/b", and on "/f/" to the empty string.
        if (values && !seg.s.empty()) values->emplace_back(seg.s, unescapeOrRaw(rest.substr(1)));
        return true;
      }
      std::string value;
      bool trailing = rest == "/";
      if (trailing) {
        // The lone last slash becomes the value "/", which is what a {$} segment compares equal
        // to.
        value = "/";
        rest = {};
      } else {
        std::string_view r = rest.substr(1);
        size_t j = r.find('/');
        if (j == std::string_view::npos) j = r.size();
        // Decoded only after the split, so an escaped slash stays inside its segment: "x%2Fy" is
        // one value, "x/y".
        value = unescapeOrRaw(r.substr(0, j));
        rest = r.substr(j);
      }
      if (seg.wild) {
        // A single wildcard takes one non-empty segment, never the trailing slash.
        if (value.empty() || trailing) return false;
        if (values) values->emplace_back(seg.s, std::move(value));
      } else if (seg.s != value) {
        return false;
      }
    }
    return rest.empty();
  }

  // Go's exactMatch: the path matched without leaving anything to a trailing
  // multi wildcard.
  bool exactMatch(std::string_view path) const {
    if (!lastMulti()) return true;
    if (!path.empty() && path.back() != '/') return false;
    // Each segment accounts for one slash. "/a/" has two segments, so the path "/a/" is exact,
    // while "/a/b/" has three slashes and is not.
    return segs.size() == static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
  }
};

namespace {

core::Result<std::unique_ptr<Router::Route>> parsePattern(std::string_view s) {
  auto fail = [&](std::string_view why) { return core::Errorf("parsing {}: {}", quote(s), why); };
  auto route = std::make_unique<Router::Route>();
  route->text = std::string(s);
  std::string_view rest = s;
  size_t sp = s.find_first_of(" \t");
  if (sp != std::string_view::npos) {
    route->method = std::string(s.substr(0, sp));
    rest = s.substr(sp + 1);
    while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
    if (!validMethod(route->method))
      return std::unexpected(fail(fmt::format("invalid method {}", quote(route->method))));
  }
  if (rest.empty() || rest.find('/') == std::string_view::npos) return std::unexpected(fail("host/path missing /"));
  if (rest[0] != '/') return std::unexpected(fail("host patterns are not supported"));
  // ServeHTTP matches against the cleaned path, so a pattern that cleaning would change could not
  // be reached.
  if (!route->method.empty() && route->method != "CONNECT" && rest != CleanPath(rest)) {
    return std::unexpected(fail("non-CONNECT pattern with unclean path can never match"));
  }
  std::set<std::string, std::less<>> names;
  while (!rest.empty()) {
    rest.remove_prefix(1);
    // Nothing after the slash means the pattern ends in one. For "/" alone this is the only
    // segment, and it matches every path.
    if (rest.empty()) {
      route->segs.push_back(Segment{"", true, true});
      break;
    }
    size_t j = rest.find('/');
    if (j == std::string_view::npos) j = rest.size();
    std::string_view seg = rest.substr(0, j);
    rest = rest.substr(j);
    size_t brace = seg.find('{');
    if (brace == std::string_view::npos) {
      route->segs.push_back(Segment{unescapeOrRaw(seg), false, false});
      continue;
    }
    if (brace != 0) return std::unexpected(fail("bad wildcard segment (must start with '{')"));
    // This also refuses a lone "{", so the segment has at least two bytes when its length is
    // reduced by 2 below.
    if (seg.back() != '}') return std::unexpected(fail("bad wildcard segment (must end with '}')"));
    std::string_view name = seg.substr(1, seg.size() - 2);
    if (name == "$") {
      if (!rest.empty()) return std::unexpected(fail("{$} not at end"));
      route->segs.push_back(Segment{"/", false, false});
      break;
    }
    bool multi = name.ends_with("...");
    // "{...}" is left with an empty name here and is refused as an empty wildcard.
    if (multi) name.remove_suffix(3);
    if (multi && !rest.empty()) return std::unexpected(fail("{...} wildcard not at end"));
    if (name.empty()) return std::unexpected(fail("empty wildcard"));
    if (!validWildcardName(name)) return std::unexpected(fail(fmt::format("bad wildcard name {}", quote(name))));
    if (!names.insert(std::string(name)).second) {
      return std::unexpected(fail(fmt::format("duplicate wildcard name {}", quote(name))));
    }
    route->segs.push_back(Segment{std::string(name), true, multi});
  }
  return route;
}

}  // namespace

Router::Router() = default;
Router::~Router() = default;

core::Error Router::Handle(std::string_view pattern, Handler handler) {
  auto parsed = parsePattern(pattern);
  if (!parsed) return parsed.error();
  if (!handler) return core::Errorf("pattern {}: nil handler", quote(pattern));
  (*parsed)->handler = std::move(handler);
  // Held over both the check and the insertion; otherwise two threads could each pass the check
  // and then add patterns that conflict. A refused pattern leaves the list unchanged.
  std::unique_lock lock(mu_);
  for (const auto& r : routes_) {
    if ((*parsed)->conflictsWith(*r)) {
      return core::Errorf("pattern {} conflicts with pattern {}", quote(pattern), quote(r->text));
    }
  }
  routes_.push_back(std::move(*parsed));
  return {};
}

namespace {

using Values = std::vector<std::pair<std::string, std::string>>;

// The most specific route of one method class matching path. Conflicting
// patterns were refused at registration, so the matches are totally ordered.
const Router::Route* bestOf(const std::vector<std::unique_ptr<Router::Route>>& routes, std::string_view method,
                            std::string_view path) {
  const Router::Route* best = nullptr;
  for (const auto& r : routes) {
    // The method must be equal here, with "" as a class of its own; the fallbacks between classes
    // are in lookup().
    if (r->method != method || !r->match(path, nullptr)) continue;
    if (!best || r->comparePaths(*best) == Rel::MoreSpecific) best = r.get();
  }
  return best;
}

// Tries the narrowest method class first, and the first hit is final. No better match can hide in
// a later class: a pattern with a wider method and a narrower path would have been refused as a
// conflict.
const Router::Route* lookup(const std::vector<std::unique_ptr<Router::Route>>& routes, std::string_view method,
                            std::string_view path) {
  if (const auto* r = bestOf(routes, method, path)) return r;
  if (method == "HEAD") {
    if (const auto* r = bestOf(routes, "GET", path)) return r;
  }
  return bestOf(routes, "", path);
}

}  // namespace

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  if (r.RequestURI == "*") {
    w.Headers().Set("Connection", "close");
    w.WriteHeader(net::StatusBadRequest);
    return;
  }
  std::string escaped = r.RawPath.empty() ? "/" : r.RawPath;
  std::string path = CleanPath(escaped);
  std::string query = r.RawQuery.empty() ? "" : "?" + r.RawQuery;

  const Route* found = nullptr;
  std::vector<std::string> allowed;
  {
    // Covers only the search. found stays valid after the unlock because Handle only appends, and
    // a growing vector moves the pointers but not the routes. The handler thus runs without the
    // lock and does not hold up registration.
    std::shared_lock lock(mu_);
    found = lookup(routes_, r.Method, path);
    // With "/" and "/a/" registered, "/a" matches "/" but not exactly, so the slash form is tried
    // and the client is sent to "/a/".
    if (!(found && found->exactMatch(path)) && !path.ends_with('/')) {
      std::string withSlash = path + "/";
      const Route* r2 = lookup(routes_, r.Method, withSlash);
      if (r2 && r2->exactMatch(withSlash)) {
        lock.unlock();
        Redirect(w, r, CleanPath(r.RawPath) + "/" + query, net::StatusMovedPermanently);
        return;
      }
    }
    // Placed after the slash check so that "//a" goes to "/a/" in one redirect instead of two.
    if (path != escaped) {
      lock.unlock();
      Redirect(w, r, path + query, net::StatusMovedPermanently);
      return;
    }
    if (!found) {
      std::set<std::string> methods;
      for (const auto& route : routes_) {
        if (route->method.empty()) continue;
        // The slash form counts too, since a request with that method would be redirected there.
        // The set drops duplicates and keeps the Allow list sorted.
        if (route->match(path, nullptr) || route->match(path + "/", nullptr)) methods.insert(route->method);
      }
      if (methods.count("GET")) methods.insert("HEAD");
      allowed.assign(methods.begin(), methods.end());
    }
  }
  if (!found) {
    // A path known under other methods gets 405 with the Allow list; one that no route knows gets
    // 404.
    if (!allowed.empty()) {
      std::string allow;
      for (const auto& m : allowed) {
        if (!allow.empty()) allow += ", ";
        allow += m;
      }
      w.Headers().Set("Allow", allow);
      Error(w, net::StatusText(net::StatusMethodNotAllowed), net::StatusMethodNotAllowed);
      return;
    }
    NotFound(w, r);
    return;
  }
  Values values;
  // The lookup matched without collecting values, so the chosen route is matched once more to
  // extract them, before the handler can ask for them.
  found->match(path, &values);
  for (auto& [k, v] : values) r.SetPathValue(std::move(k), std::move(v));
  found->handler(w, r);
}

httpserver::Handler Router::AsHandler() const {
  // Captures the router by pointer, so the router must outlive the handler; routes added later are
  // seen as well.
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

}  // namespace vemo::httpserver
