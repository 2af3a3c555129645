// Reading one named web page for the person, the way a Connected AI request
// is offered: the fetch card asks only to see the exact address; the server
// answers with a preview and a single-use approval of kind "zu-fetch"; only
// a second press that returns that approval reads the page, once, through
// the crawler's address guard, robots.txt check and page limits. The text
// is shown in the reply and nowhere else: nothing is stored, nothing is
// added to the library, no model is used. Every decline and every read is
// written into the guide's ledger first.
//
// Records are plain values owned by one request. zuCrawlerFetcher holds
// only its network settings and may run several reads at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/httpserver/server.h"
#include "internal/server/guide/zu.h"
#include "internal/server/guide/zu_actions.h"
#include "internal/sources/crawl_guard.h"
#include "internal/sources/fetch_page.h"

namespace vemo::server {

class Server;

inline constexpr int zuFetchExcerpt = 1200;  // code points of page text shown

// What would be read.
struct ZUFetchPreview {
  std::string Address;
  std::string Host;
  std::string What;
  int64_t RequestCount = 1;
  std::string ApprovalToken;  // omitted when empty
  friend bool operator==(const ZUFetchPreview&, const ZUFetchPreview&) = default;
};

// The body of POST /api/zu/fetch.
struct zuFetchRequest {
  std::string Address{};
  std::string Decision{};
  bool AllowFetch = false;
  std::string ApprovalToken{};
};

// Its reply.
struct zuFetchResponse {
  bool NeedsApproval = false;
  std::optional<ZUFetchPreview> Preview;
  std::optional<ZUReply> Reply;
  std::optional<ZUActOutcome> Outcome;
  std::string Route;
};

// The replaceable reader of one page.
class zuPageFetcher {
 public:
  virtual ~zuPageFetcher() = default;
  virtual core::Result<sources::FetchedPage> FetchOnePage(const core::Context& ctx, std::string_view address) const = 0;
};

// The crawler's one-page fetch over network (the product's by default:
// private hosts refused, robots.txt, time-out, content-type and size
// limits as the website import).
class zuCrawlerFetcher : public zuPageFetcher {
 public:
  explicit zuCrawlerFetcher(sources::crawlNetwork network = {}) : network_(std::move(network)) {}
  core::Result<sources::FetchedPage> FetchOnePage(const core::Context& ctx, std::string_view address) const override;

 private:
  sources::crawlNetwork network_;
};

// The preview of the trimmed address once it passed the seed check over the
// server's crawl network; refusals 400.
core::Result<ZUFetchPreview> zuFetchPreviewFor(Server& s, const core::Context& ctx, std::string_view address);
// Decline, preview or read. Refusals are zuActError records.
core::Result<zuFetchResponse> zuFetch(Server& s, const core::Context& ctx, const zuPageFetcher* fetcher,
                                      const zuFetchRequest& in);
// The reply that shows a page read once.
ZUReply zuFetchedReply(const appmanifest::Loaded& list, const sources::FetchedPage& page);
// The route sentence of a read of finalAddress.
std::string zuRouteFetched(std::string_view finalAddress);
// POST /api/zu/fetch.
void registerZUFetchRoute(Server& s, const std::function<void(std::string_view, httpserver::Handler)>& add);

}  // namespace vemo::server

namespace vemo::core::json {
template <>
struct Record<server::ZUFetchPreview> {
  static constexpr std::string_view Name = "ZUFetchPreview";
  static auto Fields() {
    using T = server::ZUFetchPreview;
    return std::tuple{Field("address", &T::Address), Field("host", &T::Host), Field("what", &T::What),
                      Field("request_count", &T::RequestCount), Field("approval_token", &T::ApprovalToken, OmitEmpty)};
  }
};
template <>
struct Record<server::zuFetchRequest> {
  static constexpr std::string_view Name = "zuFetchRequest";
  static auto Fields() {
    using T = server::zuFetchRequest;
    return std::tuple{Field("address", &T::Address), Field("decision", &T::Decision),
                      Field("allow_fetch", &T::AllowFetch), Field("approval_token", &T::ApprovalToken)};
  }
};
template <>
struct Record<server::zuFetchResponse> {
  static constexpr std::string_view Name = "zuFetchResponse";
  static auto Fields() {
    using T = server::zuFetchResponse;
    return std::tuple{Field("needs_fetch_approval", &T::NeedsApproval, OmitEmpty),
                      Field("preview", &T::Preview, OmitEmpty), Field("reply", &T::Reply, OmitEmpty),
                      Field("outcome", &T::Outcome, OmitEmpty), Field("route", &T::Route)};
  }
};
}  // namespace vemo::core::json
