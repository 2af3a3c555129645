// A reference for StripHTML: the same passes written as Go regular
// expressions and run by RE2, whose semantics match Go's on valid UTF-8. The
// tests and the fuzz target check that the scanner agrees on every input.
// Test code only; RE2 objects are compiled once and shared read-only.
#pragma once

#include <re2/re2.h>

#include <string>

#include "internal/core/strings.h"
#include "internal/sources/html.h"

namespace vemo::sources::reference {

inline StrippedHTML regexStrip(const std::string& doc) {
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
    out.title = std::string(core::TrimSpace(decodeHTMLText(inner)));
  }
  std::string text = doc;
  for (const RE2* re : dropped) RE2::GlobalReplace(&text, *re, " ");
  RE2::GlobalReplace(&text, headings, "\n\n## \\2\n\n");
  RE2::GlobalReplace(&text, tags, " ");
  text = decodeHTMLText(text);
  RE2::GlobalReplace(&text, spaces, " ");
  text = std::string(core::TrimSpace(text));
  RE2::GlobalReplace(&text, newlines, "\n\n");
  out.text = text;
  return out;
}

}  // namespace vemo::sources::reference
