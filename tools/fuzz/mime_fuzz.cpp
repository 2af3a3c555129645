// Media-type parsing on arbitrary text: no crash, and a parsed type with its
// parameters, written back with FormatMediaType, parses to the same type and
// parameters.
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/net/mime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  vemo::net::MediaType mt = vemo::net::ParseMediaType(in);
  if (mt.err) return 0;
  std::string written = vemo::net::FormatMediaType(mt.mediaType, mt.params);
  if (written.empty()) return 0;
  vemo::net::MediaType again = vemo::net::ParseMediaType(written);
  if (again.err || again.mediaType != mt.mediaType || again.params != mt.params) __builtin_trap();
  return 0;
}
