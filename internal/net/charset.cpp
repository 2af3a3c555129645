/*
 * Finds the encoding of a fetched page and converts the body to UTF-8. DecodeHTML asks
 * DetermineEncoding for a canonical name, then either copies the body unchanged or passes name and
 * body to DecodeToUTF8. Labels from the Content-Type and from meta elements go through
 * LookupEncoding, so the rest of the code compares canonical names alone. Those names come from
 * the label table or from literals, not from the page, and stay usable after the page buffer is
 * gone.
 */
#include "internal/net/charset.h"

#include <unicode/ucnv.h>

#include <algorithm>
#include <memory>
#include <set>

#include "internal/core/quote.h"
#include "internal/core/utf8.h"
#include "internal/net/charset_labels.h"
#include "internal/net/html_tokenizer.h"
#include "internal/net/mime.h"

namespace vemo::net {

namespace {

bool isASCIISpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view trimASCIISpace(std::string_view s) {
  while (!s.empty() && isASCIISpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isASCIISpace(s.back())) s.remove_suffix(1);
  return s;
}

// The ICU converter for a canonical name. Where the standard's encoding is
// a superset of the legacy one, the superset's converter is used.
const char* icuName(std::string_view name) {
  // The names DecodeToUTF8 handles itself, such as utf-8, have no row here, because it branches on
  // them before asking for a converter. gbk shares the GB18030 converter, and euc-kr uses
  // windows-949.
  static const std::pair<std::string_view, const char*> kMap[] = {
      {"big5", "Big5-HKSCS"},
      {"euc-jp", "EUC-JP"},
      {"euc-kr", "windows-949"},
      {"gb18030", "GB18030"},
      {"gbk", "GB18030"},
      {"hz-gb-2312", "HZ"},
      {"ibm866", "ibm866"},
      {"iso-2022-jp", "ISO-2022-JP"},
      {"iso-2022-kr", "ISO-2022-KR"},
      {"iso-8859-10", "ISO-8859-10"},
      {"iso-8859-13", "ISO-8859-13"},
      {"iso-8859-14", "ISO-8859-14"},
      {"iso-8859-15", "ISO-8859-15"},
      {"iso-8859-2", "ISO-8859-2"},
      {"iso-8859-3", "ISO-8859-3"},
      {"iso-8859-4", "ISO-8859-4"},
      {"iso-8859-5", "ISO-8859-5"},
      {"iso-8859-6", "ISO-8859-6"},
      {"iso-8859-7", "ISO-8859-7"},
      {"iso-8859-8", "ISO-8859-8"},
      {"iso-8859-8-i", "ISO-8859-8-I"},
      {"koi8-r", "KOI8-R"},
      {"koi8-u", "KOI8-U"},
      {"macintosh", "macintosh"},
      {"shift_jis", "windows-31j"},
      {"utf-16be", "UTF-16BE"},
      {"utf-16le", "UTF-16LE"},
      {"windows-1250", "windows-1250"},
      {"windows-1251", "windows-1251"},
      {"windows-1252", "windows-1252"},
      {"windows-1253", "windows-1253"},
      {"windows-1254", "windows-1254"},
      {"windows-1255", "windows-1255"},
      {"windows-1256", "windows-1256"},
      {"windows-1257", "windows-1257"},
      {"windows-1258", "windows-1258"},
      {"windows-874", "windows-874"},
      {"x-mac-cyrillic", "x-mac-cyrillic"},
  };
  for (const auto& [n, icu] : kMap) {
    if (n == name) return icu;
  }
  return nullptr;
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// Go's utf8 decoder: each byte of an invalid sequence becomes U+FFFD.
std::string decodeUTF8(std::string_view body) {
  if (core::ValidUTF8(body)) return std::string(body);
  std::string out;
  out.reserve(body.size() + 16);
  size_t i = 0;
  while (i < body.size()) {
    size_t run = i;
    while (run < body.size() && static_cast<unsigned char>(body[run]) < 0x80) ++run;
    out.append(body.substr(i, run - i));
    i = run;
    if (i >= body.size()) break;
    core::DecodedRune r = core::DecodeRune(body, i);
    // ASCII was consumed above, so size 1 can only be an invalid byte: "a\xFFb" becomes a, U+FFFD,
    // b. A U+FFFD already in the body has size 3 and is copied.
    if (r.size == 1) {
      core::AppendRune(out, core::RuneError);
    } else {
      out.append(body.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

// x-user-defined: ASCII, and 0x80-0xFF at U+F780-U+F7FF.
std::string decodeUserDefined(std::string_view body) {
  std::string out;
  // U+F780 to U+F7FF take three UTF-8 bytes each, so the buffer never has to grow.
  out.reserve(body.size() * 3);
  for (char c : body) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      core::AppendRune(out, 0xF780 + (b - 0x80));
    }
  }
  return out;
}

std::string decodeISO885916(std::string_view body) {
  std::string out;
  out.reserve(body.size() * 2);
  for (char c : body) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out.push_back(c);
    } else {
      core::AppendRune(out, detail::kISO885916High[b - 0x80]);
    }
  }
  return out;
}

// The charset named in a meta element's content attribute.
std::string_view fromMetaElement(std::string_view s) {
  while (!s.empty()) {
    size_t at = s.find("charset");
    if (at == std::string_view::npos) return {};
    // Drops the text through this "charset" (seven letters), so a word without "=" after it leads
    // on to the next one: "charset charset=big5" yields big5 on the second pass.
    s.remove_prefix(at + 7);
    while (!s.empty() && isASCIISpace(s.front())) s.remove_prefix(1);
    if (!s.starts_with('=')) continue;
    s.remove_prefix(1);
    while (!s.empty() && isASCIISpace(s.front())) s.remove_prefix(1);
    if (s.empty()) return {};
    if (char q = s.front(); q == '"' || q == '\'') {
      s.remove_prefix(1);
      size_t close = s.find(q);
      if (close == std::string_view::npos) return {};
      return s.substr(0, close);
    }
    size_t end = s.find_first_of("; \t\n\f\r");
    // end may be npos, and substr then takes the rest, as in "text/html; charset=utf-8".
    return s.substr(0, end);
  }
  return {};
}

std::string lowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return s;
}

}  // namespace

std::string_view LookupEncoding(std::string_view label) {
  // The table is sorted by lower-case label, so the binary search below finds " UTF-8 " only once
  // it is trimmed and lowered.
  std::string key = lowerASCII(std::string(trimASCIISpace(label)));
  const detail::EncodingLabel* begin = detail::kEncodingLabels;
  const detail::EncodingLabel* end = begin + detail::kEncodingLabelCount;
  const detail::EncodingLabel* it = std::lower_bound(
      begin, end, key, [](const detail::EncodingLabel& e, const std::string& k) { return e.label < k; });
  if (it == end || it->label != key) return {};
  return it->name;
}

namespace {

struct Prescanned {
  std::string_view name;
  bool fromUTF16 = false;  // a UTF-16 declaration, read as UTF-8 without decoding
};

// Reads meta elements in order until one settles the encoding. The Error token, which also marks
// the end of input, gives an empty name.
Prescanned prescan(std::string_view content) {
  Tokenizer z(content);
  for (;;) {
    TokenType tt = z.Next();
    if (tt == TokenType::Error) return {};
    if ((tt != TokenType::StartTag && tt != TokenType::SelfClosingTag) || z.TagName() != "meta") continue;
    std::set<std::string> seen;
    bool gotPragma = false;
    enum { DontKnow, DoNeedPragma, DoNotNeedPragma } needPragma = DontKnow;
    std::string_view name;
    for (size_t i = 0; i < z.AttrCount(); ++i) {
      std::string key = z.AttrKey(i);
      // With a repeated attribute the first one counts.
      if (!seen.insert(key).second) continue;
      std::string val = lowerASCII(z.AttrValue(i));
      if (key == "http-equiv") {
        if (val == "content-type") gotPragma = true;
      } else if (key == "content") {
        if (name.empty()) {
          std::string_view declared = fromMetaElement(val);
          if (!declared.empty()) {
            name = LookupEncoding(declared);
            if (!name.empty()) needPragma = DoNeedPragma;
          }
        }
      } else if (key == "charset") {
        // Replaces a name taken from content, even with an empty one when the label is unknown.
        // The element is then passed over for the next meta, unless a later content attribute
        // supplies a name.
        name = LookupEncoding(val);
        needPragma = DoNotNeedPragma;
      }
    }
    // Judged after all attributes are read, so http-equiv may stand before or after content. A
    // content charset without http-equiv="content-type" does not count.
    if (needPragma == DontKnow || (needPragma == DoNeedPragma && !gotPragma)) continue;
    // A meta element that could be read byte by byte as ASCII cannot be in UTF-16, so the
    // declaration is taken as UTF-8.
    if (name.starts_with("utf-16")) return {"utf-8", true};
    if (!name.empty()) return {name, false};
  }
}

}  // namespace

std::string_view PrescanEncoding(std::string_view content) { return prescan(content).name; }

DeterminedEncoding DetermineEncoding(std::string_view content, std::string_view contentType) {
  if (content.size() > 1024) content = content.substr(0, 1024);
  if (content.starts_with("\xFE\xFF")) return {"utf-16be", true};
  if (content.starts_with("\xFF\xFE")) return {"utf-16le", true};
  if (content.starts_with("\xEF\xBB\xBF")) return {"utf-8", true};
  if (MediaType mt = ParseMediaType(contentType); !mt.err) {
    if (auto it = mt.params.find("charset"); it != mt.params.end()) {
      // An unknown label here does not end the search; the meta elements are tried next.
      if (std::string_view name = LookupEncoding(it->second); !name.empty()) return {name, true};
    }
  }
  if (!content.empty()) {
    if (Prescanned p = prescan(content); !p.name.empty()) return {p.name, false, p.fromUTF16};
  }
  // A character cut at the end of the sample does not count against UTF-8.
  for (size_t i = content.size(); i > 0 && i + 4 > content.size() + 1; --i) {
    // Looks at the last three bytes at most. ASCII ends the loop with nothing cut; a lead byte is
    // dropped with what follows it, so a sample ending in "a\xC3" is tested up to the a.
    unsigned char b = static_cast<unsigned char>(content[i - 1]);
    if (b < 0x80) break;
    if ((b & 0xC0) != 0x80) {
      content = content.substr(0, i - 1);
      break;
    }
  }
  bool high = std::any_of(content.begin(), content.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  // An all-ASCII sample fits both encodings and ends as windows-1252, which then also governs the
  // bytes after the sample.
  if (high && core::ValidUTF8(content)) return {"utf-8", false, true};
  return {"windows-1252", false, false};
}

core::Result<std::string> DecodeToUTF8(std::string_view name, std::string_view body) {
  if (name == "utf-8") return decodeUTF8(body);
  if (name == "x-user-defined") return decodeUserDefined(body);
  if (name == "iso-8859-16") return decodeISO885916(body);
  const char* icu = icuName(name);
  UErrorCode status = U_ZERO_ERROR;
  // ucnv_open would take a null name as a request for ICU's default converter, so an unknown name
  // must not reach it.
  std::unique_ptr<UConverter, ConverterCloser> cnv(icu ? ucnv_open(icu, &status) : nullptr);
  if (!cnv || U_FAILURE(status)) {
    return std::unexpected(core::NewError("unsupported encoding " + core::Quote(name)));
  }
  // Legacy encodings need at most three UTF-8 bytes per input byte.
  std::string out(body.size() * 3 + 16, '\0');
  status = U_ZERO_ERROR;
  int32_t n = ucnv_toAlgorithmic(UCNV_UTF8, cnv.get(), out.data(), static_cast<int32_t>(out.size()), body.data(),
                                 static_cast<int32_t>(body.size()), &status);
  // On overflow ICU still returns the full length needed, so a second pass with exactly n bytes
  // fits. That pass has no room for a terminating zero, which is a warning and not a failure.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<size_t>(n), '\0');
    status = U_ZERO_ERROR;
    // The second pass starts again at the first byte, so shift state left over from a stateful
    // encoding such as iso-2022-jp must be gone.
    ucnv_reset(cnv.get());
    n = ucnv_toAlgorithmic(UCNV_UTF8, cnv.get(), out.data(), static_cast<int32_t>(out.size()), body.data(),
                           static_cast<int32_t>(body.size()), &status);
  }
  if (U_FAILURE(status)) {
    return std::unexpected(core::NewError("decode " + std::string(name) + ": " + u_errorName(status)));
  }
  // n is the length written; the zero filler after it must go.
  out.resize(static_cast<size_t>(n));
  return out;
}

core::Result<std::string> DecodeHTML(std::string_view body, std::string_view contentType) {
  if (body.empty()) return std::unexpected(core::NewError("EOF"));
  DeterminedEncoding enc = DetermineEncoding(body, contentType);
  // Sniffed UTF-8 is passed through as it is; declared UTF-8 is checked.
  if (enc.passThrough) return std::string(body);
  return DecodeToUTF8(enc.name, body);
}

}  // namespace vemo::net
