// The built-in web page and the content policy that lets exactly its own
// inline style and scripts run.
#include <string>
#include <string_view>

#include "internal/core/crypto.h"
#include "internal/core/encoding.h"
#include "internal/server/server.h"

namespace vemo::server {

// Written by the build from ui/index.html (cmake/embed_page.cmake).
extern const unsigned char kIndexPageBytes[];
extern const std::size_t kIndexPageBytesSize;

std::string_view indexPage() { return {reinterpret_cast<const char*>(kIndexPageBytes), kIndexPageBytesSize}; }

std::vector<std::string_view> inlineBlocks(std::string_view page, std::string_view tag) {
  std::vector<std::string_view> out;
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  size_t at = 0;
  while ((at = page.find(open, at)) != std::string_view::npos) {
    size_t start = at + open.size();
    size_t end = page.find(close, start);
    if (end == std::string_view::npos) break;
    out.push_back(page.substr(start, end - start));
    at = end + close.size();
  }
  return out;
}

namespace {

std::string hashSources(std::string_view page, std::string_view tag) {
  std::string out;
  for (std::string_view block : inlineBlocks(page, tag)) {
    core::Digest256 sum = core::SHA256(block);
    out += " 'sha256-" + core::Base64StdEncoding.EncodeToString(std::span<const uint8_t>(sum)) + "'";
  }
  return out;
}

}  // namespace

std::string pageContentSecurityPolicy(std::string_view page) {
  // Inline code runs only when its hash is listed, so an injected script or
  // style element (or an inline event handler) never runs.
  return "default-src 'self'; frame-ancestors 'none'; img-src 'self' data:; font-src 'self' data:; "
         "style-src 'self'" +
         hashSources(page, "style") + "; script-src 'self'" + hashSources(page, "script") +
         "; object-src 'none'; base-uri 'none'; form-action 'self'";
}

}  // namespace vemo::server
