// StripHTML on arbitrary bytes: it must not crash, and on valid UTF-8 it
// must give exactly what the same patterns give when RE2 runs them.
#include <re2/re2.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/core/strings.h"
#include "internal/core/utf8.h"
#include "internal/sources/html.h"
#include "tests/sources/html_regex_reference.h"

namespace {

using vemo::sources::StrippedHTML;

using vemo::sources::reference::regexStrip;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string doc(reinterpret_cast<const char*>(data), size);
  StrippedHTML got = vemo::sources::StripHTML(doc);
  if (vemo::core::ValidUTF8(doc)) {
    StrippedHTML want = regexStrip(doc);
    if (got.title != want.title || got.text != want.text) std::abort();
  }
  return 0;
}
