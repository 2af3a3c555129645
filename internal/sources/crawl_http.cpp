#include "internal/sources/crawl_http.h"

#include <fmt/format.h>

#include "internal/core/strings.h"
#include "internal/net/charset.h"
#include "internal/net/mime.h"
#include "internal/net/sniff.h"

#ifndef VEMO_CRAWLER_CONTACT_URL
#error "VEMO_CRAWLER_CONTACT_URL is a build setting (internal/sources/CMakeLists.txt)"
#endif
#ifndef VEMO_CRAWLER_CONTACT_EMAIL
#error "VEMO_CRAWLER_CONTACT_EMAIL is a build setting (internal/sources/CMakeLists.txt)"
#endif

namespace vemo::sources {

const std::string& crawlUserAgent() {
  static const std::string ua =
      std::string(crawlAgentToken) + "/0.13 (" VEMO_CRAWLER_CONTACT_URL "; " VEMO_CRAWLER_CONTACT_EMAIL ")";
  return ua;
}

bool crawlHTMLContent(std::string_view contentType, std::string_view body) {
  net::MediaType parsed = net::ParseMediaType(contentType);
  std::string type;
  if (parsed.err) {
    type = core::ToLower(core::TrimSpace(contentType.substr(0, contentType.find(';'))));
  } else {
    type = core::ToLower(parsed.mediaType);
  }
  if (!type.empty()) return type == "text/html" || type == "application/xhtml+xml";
  std::string sniffed = net::DetectContentType(body);
  return core::EqualFoldASCII(std::string_view(sniffed).substr(0, sniffed.find(';')), "text/html");
}

core::Result<std::string> decodeCrawlHTML(std::string_view body, std::string_view contentType) {
  auto decoded = net::DecodeHTML(body, contentType);
  if (!decoded) return std::unexpected(decoded.error());
  if (static_cast<int64_t>(decoded->size()) > maxCrawlDecodedBytes) {
    return std::unexpected(
        core::NewError(fmt::format("decoded page exceeds the {}-byte safety limit", maxCrawlDecodedBytes)));
  }
  return decoded;
}

}  // namespace vemo::sources
