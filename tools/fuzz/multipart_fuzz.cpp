// The multipart reader on arbitrary bodies: the first line of the input is
// the boundary, the rest the body. No crash, and the parts (or the error)
// are the same whether the body arrives whole, byte by byte, or in pieces
// of a size the input picks.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/httpserver/multipart.h"

namespace {

std::string partsOf(std::string_view body, const std::string& boundary, size_t piece) {
  auto pos = std::make_shared<size_t>(0);
  vemo::httpserver::MultipartReader mr(
      [body, pos, piece](std::span<char> out) -> vemo::core::Result<size_t> {
        size_t n = std::min({out.size(), piece, body.size() - *pos});
        std::memcpy(out.data(), body.data() + *pos, n);
        *pos += n;
        return n;
      },
      boundary);
  std::string sum;
  for (;;) {
    auto p = mr.NextPart();
    if (!p) return sum + "error: " + p.error().message();
    if (!*p) return sum;
    sum += (*p)->FormName + "|" + (*p)->FileName + "|";
    for (const auto& [k, v] : (*p)->Headers.Fields()) sum += k + ":" + v + "|";
    // Data is read in small reads, so a part's end is found mid-buffer too.
    char buf[7];
    for (;;) {
      auto n = mr.Read(buf);
      if (!n) return sum + "error: " + n.error().message();
      if (*n == 0) break;
      sum.append(buf, *n);
    }
    sum += ";";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t eol = in.find('\n');
  if (eol == std::string_view::npos || eol == 0 || eol > 70) return 0;
  std::string boundary(in.substr(0, eol));
  std::string_view body = in.substr(eol + 1);
  const std::string whole = partsOf(body, boundary, body.size() + 1);
  if (partsOf(body, boundary, 1) != whole) __builtin_trap();
  size_t piece = 2 + static_cast<unsigned char>(boundary[0]) % 61;
  if (partsOf(body, boundary, piece) != whole) __builtin_trap();
  return 0;
}
