// NormalizeObsidianMarkdown on arbitrary bytes: it must not crash, and on
// valid UTF-8 the link scanner gives exactly what the link pattern gives
// under RE2.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/core/utf8.h"
#include "internal/sources/obsidian_note.h"
#include "tests/sources/obsidian_note_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)vemo::sources::NormalizeObsidianMarkdown(text);
  if (vemo::core::ValidUTF8(text) &&
      vemo::sources::renderObsidianLinksInProse(text) != vemo::sources::reference::regexRenderLinksInProse(text)) {
    std::abort();
  }
  return 0;
}
