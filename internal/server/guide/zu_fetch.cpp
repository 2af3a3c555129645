// The one-page fetch: preview, decline and read.
#include "internal/server/guide/zu_fetch.h"

#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/core/utf8.h"
#include "internal/net/url.h"
#include "internal/server/guide/zu_base.h"
#include "internal/server/guide/zu_entry.h"
#include "internal/server/guide/zu_record.h"
#include "internal/server/server.h"
#include "internal/sources/crawl_scope.h"

namespace vemo::server {

namespace {

// Answers a request about one web address by recording a refusal, offering a preview, or reading
// the page and showing an excerpt. zuFetch keeps no state of its own between presses: it rebuilds
// the preview each time, and the approval token ties the second press to the first, so both have
// to produce the same preview. A read passes the address check, then the approval, then the
// opening of a ledger line, and only then reaches the fetcher. zuFetchedReply turns the page into
// a reply, and the ledger line is closed with the outcome.
constexpr std::string_view zuFetchWhat =
    "Reads this one page once and shows you its text here. Nothing is added to your library, nothing is saved, and "
    "no other page is followed.";
constexpr std::string_view zuFetchPreviewRoute =
    "nothing was read: this is the exact address, waiting for you to approve or decline it; no page has been fetched "
    "and no model has been used";
constexpr std::string_view zuFetchDeclinedRoute =
    "recorded on this computer that you declined; nothing was fetched and no model was used";

// The token is issued for the preview, so it cannot be part of what it approves. Issuing and
// consuming both go through here, which keeps the two compared records alike.
ZUFetchPreview packetOf(ZUFetchPreview p) {
  p.ApprovalToken.clear();
  return p;
}

// The text with every run of white space made one space, ends trimmed.
std::string collapsed(std::string_view text) {
  std::string out;
  for (std::string_view w : core::Fields(text)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// The first n code points of text.
std::string firstRunes(std::string_view text, size_t n) {
  // Moves by whole code points, so the cut never splits a multi-byte character: one code point of
  // "éa" is two bytes. A text shorter than n comes back whole, and a decoded size of zero ends the
  // loop.
  size_t at = 0;
  for (size_t i = 0; i < n && at < text.size(); ++i) {
    core::DecodedRune d = core::DecodeRune(text, at);
    if (d.size == 0) break;
    at += d.size;
  }
  return std::string(text.substr(0, at));
}

}  // namespace

core::Result<sources::FetchedPage> zuCrawlerFetcher::FetchOnePage(const core::Context& ctx,
                                                                  std::string_view address) const {
  return sources::fetchOnePage(ctx, address, network_);
}

std::string zuRouteFetched(std::string_view finalAddress) {
  return "read once from " + std::string(finalAddress) +
         ", through the same address guard, permission check and page limit the website import uses, after you "
         "approved that exact address; nothing was stored, nothing was added to your library and no model was used";
}

core::Result<ZUFetchPreview> zuFetchPreviewFor(Server& s, const core::Context& ctx, std::string_view address) {
  const std::string a(core::TrimSpace(address));
  if (a.empty()) {
    return std::unexpected(
        zuRefuse(400, "there is no address here to read; write the whole address, including https://"));
  }
  // The address has to parse as a crawl seed before it is checked against the server's network
  // settings. Either failure ends in the same 400 refusal, with the reason that step gave.
  core::Result<net::URL> seed = sources::parseCrawlSeed(a);
  core::Error refused = seed ? sources::validatePublicCrawlSeed(ctx, *seed, s.crawlNet) : seed.error();
  if (refused) return std::unexpected(zuRefuse(400, "I will not read that address. %s", refused.message()));
  ZUFetchPreview p;
  p.Address = a;
  core::Result<net::URL> u = net::URL::Parse(a);
  // The host is only for display and falls back to the whole address when parsing yields none.
  p.Host = u && !u->Host.empty() ? u->Host : a;
  p.What = std::string(zuFetchWhat);
  p.RequestCount = 1;
  return p;
}

core::Result<zuFetchResponse> zuFetch(Server& s, const core::Context& ctx, const zuPageFetcher* fetcher,
                                      const zuFetchRequest& in) {
  // Checked before the decision is read, so without the gate even a decline is answered with 503.
  if (!s.Connected) {
    return std::unexpected(
        zuRefuse(503, "the approval gate is not available in this build, and I will not read a page without one"));
  }
  const std::string address(core::TrimSpace(in.Address));
  // Case and outer spaces do not matter, so " Declined " is a decline. Any other value falls
  // through to the preview or the read, which AllowFetch decides.
  const std::string decision = core::ToLower(core::TrimSpace(in.Decision));
  ZURecord line;
  line.Action = "fetch";
  line.What = "Read " + address;
  line.Request = address;

  // A decline comes before the address check, so an address that would be refused can still be
  // declined and recorded.
  if (decision == "declined") {
    line.Decision = "declined";
    line.Outcome = "You declined. Nothing was fetched, nothing left this computer, and nothing was added to your library.";
    // The outcome is already in the line when it is opened, so nothing has to be closed later.
    core::Result<std::string> id = s.zuRecords()->Open(line);
    if (!id) return std::unexpected(zuCannotRecord(id.error()));
    zuFetchResponse out;
    out.Route = std::string(zuFetchDeclinedRoute);
    ZUActOutcome o;
    o.Decision = "declined";
    o.Outcome = line.Outcome;
    o.Route = out.Route;
    o.RecordID = *id;
    out.Outcome = std::move(o);
    return out;
  }

  // Runs on both presses. The second press therefore checks the address again and rebuilds the
  // record that the token is compared with.
  core::Result<ZUFetchPreview> preview = zuFetchPreviewFor(s, ctx, address);
  if (!preview) return std::unexpected(preview.error());

  if (!in.AllowFetch) {
    // The kind "zu-fetch" has to match the one used when the approval is consumed below.
    core::Result<std::string> token = s.Connected->LocalPreviewApproval("zu-fetch", packetOf(*preview));
    if (!token) return std::unexpected(zuRefuse(503, token.error().message()));
    preview->ApprovalToken = *token;
    zuFetchResponse out;
    out.NeedsApproval = true;
    out.Preview = std::move(*preview);
    out.Route = std::string(zuFetchPreviewRoute);
    return out;
  }

  // The approval is compared with the whole preview, its wording included, so a token issued for
  // one address does not cover another. It is used up here: when a later step fails, the person
  // starts again from a new preview.
  if (!s.Connected->ConsumePreviewApproval("zu-fetch", in.ApprovalToken, packetOf(*preview))) {
    return std::unexpected(zuRefuse(409,
                                    "Read the address first. An approval covers one address, expires after ten "
                                    "minutes, and stops matching if the address changed since you saw it."));
  }
  if (!fetcher) {
    return std::unexpected(
        zuRefuse(503, "nothing in this session can read a web page, so I will not pretend to have read one"));
  }
  line.Why = "you approved this exact address after reading it";
  line.Decision = "confirmed";
  std::shared_ptr<zuLedger> ledger = s.zuRecords();
  // The line is in the ledger before anything is requested from the page. If it cannot be written,
  // the page is not read.
  core::Result<std::string> id = ledger->Open(line);
  if (!id) return std::unexpected(zuCannotRecord(id.error()));

  // Reads the address held in the preview that was just approved, not the raw text of the request.
  core::Result<sources::FetchedPage> page = fetcher->FetchOnePage(ctx, preview->Address);
  // The open line is closed with the fetch error before the 502 is returned, so the ledger does
  // not keep an unfinished read.
  if (!page) {
    (void)ledger->Close(*id, "Nothing came back: " + page.error().message());
    return std::unexpected(zuRefuse(502, "I could not read that page: %s. Nothing was stored.", page.error().message()));
  }
  zuFetchResponse out;
  out.Reply = zuFetchedReply(s.zuCapabilityList(), *page);
  ZUActOutcome o;
  o.Applied = true;
  o.Decision = "confirmed";
  o.RecordID = *id;
  o.Route = zuRouteFetched(page->Address);
  o.Outcome = zuCloseWithOutcome(*ledger, *id,
                                 "Read " + core::Quote(page->Title) + " once, from " + page->Address +
                                     ". It is shown above and nowhere else: nothing was added to your library, "
                                     "nothing was saved, and no model was used.");
  out.Route = o.Route;
  out.Outcome = std::move(o);
  return out;
}

ZUReply zuFetchedReply(const appmanifest::Loaded& list, const sources::FetchedPage& page) {
  const std::string source = "from the web page you approved: " + page.Address;
  ZUReply r;
  r.Answer = "I read " + core::Quote(page.Title) + " once. This is what is on it.";
  r.Route = zuRouteFetched(page.Address);
  r.Stage = std::string(zuStage);
  r.Citation = "read once from the web, not from your base — " + source;
  // White space is collapsed before counting, so "a  b" counts as 3 characters, and the number
  // given describes the text as it is shown.
  const std::string text = collapsed(page.Text);
  const size_t runes = core::RuneCount(text);
  r.Fact(page.Title + " — " + zuCount(static_cast<int64_t>(runes), "character", "characters") + " of readable text",
         source);
  // An empty page still gets its title and a count of zero, but no excerpt. A text of 1200 code
  // points is shown whole; one of 1201 is cut to the first 1200 and ends in "…".
  if (!text.empty()) {
    r.Fact(runes <= static_cast<size_t>(zuFetchExcerpt) ? text : firstRunes(text, zuFetchExcerpt) + "…", source);
  }
  r.Note =
      "This page is not in your library and I did not save it. To keep it, add it as a website on the Add sources "
      "screen — that is a second decision, and it is yours.";
  r.Propose(zuOpen(list, "control/choosewebsite"));
  return r;
}

void registerZUFetchRoute(Server& s, const std::function<void(std::string_view, httpserver::Handler)>& add) {
  // The handler holds the server by reference, so the server has to outlive the route.
  add("POST /api/zu/fetch", [&s](httpserver::ResponseWriter& w, httpserver::Request& r) {
    if (!requireLoopback(w, r)) return;
    zuFetchRequest in;
    // readJSON gives back an error, so a true result means the body could not be read.
    if (readJSON(r, in)) {
      httpserver::Error(w, "an address is required", 400);
      return;
    }
    zuCrawlerFetcher fetcher(s.crawlNet);
    core::Result<zuFetchResponse> out = zuFetch(s, r.Context(), &fetcher, in);
    if (!out) {
      zuWriteRefusal(w, out.error());
      return;
    }
    writeJSON(w, *out);
  });
}

}  // namespace vemo::server
