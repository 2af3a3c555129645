// Fetched pages on arbitrary bytes: the HTML tokenizer (the raw bytes of the
// tokens read, in order, are a prefix of the input, and every token takes
// at least one byte), the page's link extraction, the encoding choice and
// decoding to UTF-8 (valid UTF-8 out of every converter; a page passed
// through unchanged is the input).
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/utf8.h"
#include "internal/net/charset.h"
#include "internal/net/html_tokenizer.h"
#include "internal/net/url.h"
#include "internal/sources/crawl_links.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vemo;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  net::Tokenizer z(in);
  std::string seen;
  for (;;) {
    net::TokenType tt = z.Next();
    if (tt == net::TokenType::Error) break;
    if (z.Raw().empty() && tt != net::TokenType::Comment) __builtin_trap();
    seen += z.Raw();
    if (seen.size() > in.size() || in.substr(0, seen.size()) != seen) __builtin_trap();
    for (size_t i = 0; i < z.AttrCount(); ++i) (void)z.AttrValue(i);
  }

  static const auto doc = net::URL::Parse("https://example.test/a/b");
  if (doc) (void)sources::extractCrawlLinks(core::Context(), in, *doc);

  static constexpr std::string_view kNames[] = {"utf-8",          "windows-1252", "shift_jis",   "euc-jp",   "gbk",
                                                "big5",           "euc-kr",       "iso-2022-jp", "utf-16le", "utf-16be",
                                                "x-user-defined", "iso-8859-16",  "koi8-u"};
  for (std::string_view name : kNames) {
    auto out = net::DecodeToUTF8(name, in);
    if (!out || !core::ValidUTF8(*out)) __builtin_trap();
  }
  net::DeterminedEncoding enc = net::DetermineEncoding(in, "text/html");
  if (auto page = net::DecodeHTML(in, "text/html")) {
    if (enc.passThrough ? *page != in : !core::ValidUTF8(*page)) __builtin_trap();
  } else if (!in.empty()) {
    __builtin_trap();
  }
  return 0;
}
