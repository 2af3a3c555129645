// The .docx writer on arbitrary text: the input, cut at NUL bytes into
// texts, goes through every operation that takes text. Every part must stay
// well-formed XML with its namespaces declared, and the package must be one
// the .docx reader accepts.
#include <expat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/docx/docx.h"
#include "internal/docx/parts.h"
#include "internal/sources/docx.h"

namespace {

bool wellFormed(std::string_view xml) {
  XML_Parser p = XML_ParserCreateNS("UTF-8", ' ');
  bool ok = XML_Parse(p, xml.data(), static_cast<int>(xml.size()), XML_TRUE) != XML_STATUS_ERROR;
  XML_ParserFree(p);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> texts;
  for (size_t start = 0;;) {
    size_t end = in.find('\0', start);
    texts.emplace_back(in.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  auto text = [&](size_t i) -> const std::string& { return texts[i % texts.size()]; };

  using namespace vemo::docx;
  Doc d = New(text(0));
  d.Heading(1, text(1));
  d.Heading(2, text(2));
  d.Para(text(3));
  d.Small(text(4));
  d.Quote(text(5));
  d.Bullet(text(6));
  d.Table({text(7), text(8)}, {{text(9)}, {text(10), text(11), text(12)}});
  d.Footer({text(13), text(14)});

  if (!wellFormed(documentXML(d.body())) || !wellFormed(footerXML(d.footer()))) __builtin_trap();
  auto bytes = d.Bytes();
  if (!bytes) __builtin_trap();
  if (!vemo::sources::extractDocx(*bytes, int64_t{1} << 26)) __builtin_trap();
  return 0;
}
