// docxText on arbitrary XML: no crash, and whatever is accepted yields text
// that is valid UTF-8 (the strict checks let nothing else through).
#include <cstdint>
#include <string_view>

#include "internal/core/utf8.h"
#include "internal/sources/docx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto got = vemo::sources::docxText(std::string_view(reinterpret_cast<const char*>(data), size));
  if (got && !vemo::core::ValidUTF8(*got)) __builtin_trap();
  return 0;
}
