// URL parsing on arbitrary text: no crash in Parse, ParseRequestURI, the
// reference resolution against a fixed base, or the writers of a parsed URL;
// a URL written back parses again (but for two shapes Go cannot round-trip).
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
    // A path that begins with "//" and has no host is written as it is, as
    // Go writes it, and then reads back as an authority: no round trip.
    bool hostlessDoubleSlash = u->Host.empty() && !u->User && u->Opaque.empty() && u->Path.starts_with("//");
    // An IPv6 zone ("[fe80::1%25eth0]") may hold any byte when read, but a
    // byte of 0x80 or above in it is written back escaped ("%C7"), and the
    // host as written then no longer reads as a host with a zone: Go's
    // net/url has the same asymmetry, which this code reproduces, so such
    // a host makes no round trip either.
    bool nonASCIIZone = false;
    if (u->Host.starts_with('[')) {
      if (size_t zone = u->Host.find('%'); zone != std::string::npos) {
        for (unsigned char c : std::string_view(u->Host).substr(zone)) nonASCIIZone = nonASCIIZone || c >= 0x80;
      }
    }
    if (!hostlessDoubleSlash && !nonASCIIZone && !URL::Parse(s)) __builtin_trap();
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
