// StripHTML on arbitrary bytes: it must not crash, and on valid UTF-8 it
// must give exactly what the same patterns give when RE2 runs them.
#include <re2/re2.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/core/strings.h"
#include "internal/core/utf8.h"
#include "internal/indexer/html.h"

namespace {

using vemo::indexer::StrippedHTML;

StrippedHTML regexStrip(const std::string& doc) {
  static const RE2 title("(?is)<title[^>]*>(.*?)</title>");
  static const RE2 tags("(?s)<[^>]*>");
  static const RE2 headings("(?is)<(h[1-6])[^>]*>(.*?)</h[1-6]>");
  static const RE2 spaces("[ \\t]+");
  static const RE2 newlines("\\n{3,}");
  static const RE2* dropped[] = {
      new RE2("(?is)<script[^>]*>.*?</script>"), new RE2("(?is)<style[^>]*>.*?</style>"),
      new RE2("(?is)<nav[^>]*>.*?</nav>"),       new RE2("(?is)<header[^>]*>.*?</header>"),
      new RE2("(?is)<footer[^>]*>.*?</footer>"), new RE2("(?is)<aside[^>]*>.*?</aside>"),
  };
  StrippedHTML out;
  std::string inner;
  if (RE2::PartialMatch(doc, title, &inner)) {
    RE2::GlobalReplace(&inner, tags, "");
    out.title = std::string(vemo::core::TrimSpace(vemo::indexer::decodeHTMLText(inner)));
  }
  std::string text = doc;
  for (const RE2* re : dropped) RE2::GlobalReplace(&text, *re, " ");
  RE2::GlobalReplace(&text, headings, "\n\n## \\2\n\n");
  RE2::GlobalReplace(&text, tags, " ");
  text = vemo::indexer::decodeHTMLText(text);
  RE2::GlobalReplace(&text, spaces, " ");
  text = std::string(vemo::core::TrimSpace(text));
  RE2::GlobalReplace(&text, newlines, "\n\n");
  out.text = text;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string doc(reinterpret_cast<const char*>(data), size);
  StrippedHTML got = vemo::indexer::StripHTML(doc);
  if (vemo::core::ValidUTF8(doc)) {
    StrippedHTML want = regexStrip(doc);
    if (got.title != want.title || got.text != want.text) std::abort();
  }
  return 0;
}
