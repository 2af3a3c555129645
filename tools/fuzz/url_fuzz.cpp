// URL parsing on arbitrary text: no crash in Parse, ParseRequestURI, the
// reference resolution against a fixed base, or the writers of a parsed URL;
// a URL written back parses again.
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/net/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vemo::net::URL;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto u = URL::Parse(in)) {
    std::string s = u->String();
    (void)u->Redacted();
    (void)u->EscapedPath();
    (void)u->EscapedFragment();
    (void)u->Hostname();
    (void)u->Port();
    if (!URL::Parse(s)) __builtin_trap();
  }
  if (auto u = URL::ParseRequestURI(in)) (void)u->String();
  static const auto base = URL::Parse("http://user:pw@example.test:8080/a/b/c?q=1#f");
  if (base) {
    if (auto r = base->ParseRef(in)) (void)r->String();
  }
  (void)vemo::net::ParseQuery(in);
  (void)vemo::net::PathUnescape(in);
  (void)vemo::net::QueryUnescape(in);
  return 0;
}
