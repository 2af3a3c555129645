// extractDocx on arbitrary bytes (ZIP reading, decompression, XML): any
// outcome but a crash, a hang or an unbounded allocation is fine.
#include <cstdint>
#include <string_view>

#include "internal/sources/docx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto got = vemo::sources::extractDocx(std::string_view(reinterpret_cast<const char*>(data), size), 1 << 20);
  if (got && got->size() > (size_t{1} << 24)) __builtin_trap();  // text cannot outgrow the XML much
  return 0;
}
