/*
 * Answers HTTP requests for made-up sites from tables that a test fills in. Start registers one
 * handler for every path; it passes each request to serve, which records it, picks a page and
 * builds the reply, and then the handler acts out a drop, delay or stall. The setters, the
 * resolver and serve share the tables under mu_ and look hosts up through hostKey, so spellings
 * that differ in case or port meet in one entry. The handler and the resolver's function hold a
 * plain pointer to the object, which must outlive their use.
 */
#include "tests/support/website_standin.h"

#include <zlib.h>

#include <fmt/format.h>

#include "internal/core/strings.h"

namespace vemo::testsupport {

namespace {

std::string hostKey(std::string_view host) {
  // Drop a port ("name:8080", "[::1]:8080") and lower-case.
  std::string h(host);
  // "[::1]:8080" has its bracket at 4, so three characters from 1 on give "::1"; without a closing
  // bracket the rest is kept.
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    h = h.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  } else if (size_t colon = h.rfind(':'); colon != std::string::npos && h.find(':') == colon) {
    // Only a lone colon marks a port: "Docs.test:8080" is cut to "Docs.test", while a bare "::1"
    // stays whole.
    h.resize(colon);
  }
  return core::ToLower(h);
}

std::string gzip(std::string_view data) {
  z_stream zs{};
  // Window bits of 15 plus 16 make zlib write a gzip header and trailer instead of its own format.
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // Sized for the worst case, so that the single Z_FINISH call below can complete; total_out then
  // trims the excess.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// splitmix64: a fixed sequence for generated links.
uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

WebsiteStandIn::Page WebsiteStandIn::Page::HTML(std::string body) {
  Page p;
  p.Body = std::move(body);
  return p;
}

WebsiteStandIn::Page WebsiteStandIn::Page::Text(std::string body, int status) {
  Page p;
  p.Status = status;
  p.ContentType = "text/plain; charset=utf-8";
  p.Body = std::move(body);
  return p;
}

WebsiteStandIn::Page WebsiteStandIn::Page::Redirect(std::string location, int status) {
  Page p;
  p.Status = status;
  p.Headers.Set("Location", std::move(location));
  return p;
}

// Page 0 has "/" as its only target; serve refuses "/p/0".
std::string WebsiteStandIn::GeneratedTarget(int i) { return i == 0 ? "/" : fmt::format("/p/{}", i); }

// The body depends on site and i alone, so a test can compute the same text that serve sends.
std::string GeneratedPageBody(const WebsiteStandIn::GeneratedSite& site, int i) {
  std::string body =
      fmt::format("<!DOCTYPE html><html><head><title>Page {}</title></head><body><h1>Page {}</h1>\n", i, i);
  // The page number enters the state, so pages differ in their links: seed 1 and page 2 start from
  // 1000005.
  uint64_t state = site.Seed * 1000003 + static_cast<uint64_t>(i);
  for (int k = 0; k < site.LinksPerPage; ++k) {
    state = mix(state);
    // Pages must not be zero here. A link may repeat or lead back to its own page.
    int target = static_cast<int>(state % static_cast<uint64_t>(site.Pages));
    body += fmt::format("<p>Paragraph {} of page {} with <a href=\"{}\">a link</a> and some words.</p>\n", k, i,
                        WebsiteStandIn::GeneratedTarget(target));
  }
  int line = 0;
  // Leaves room for the closing tags: with PageBytes 2000 the filler ends at 1980 bytes or more,
  // so the page has at least 1995. Links alone may already exceed the size.
  while (body.size() + 20 < site.PageBytes) {
    body += fmt::format("<p>Filler text line {} keeps the page at its size.</p>\n", line++);
  }
  body += "</body></html>\n";
  return body;
}

core::Result<std::unique_ptr<WebsiteStandIn>> WebsiteStandIn::Start() {
  std::unique_ptr<WebsiteStandIn> w(new WebsiteStandIn());
  auto server = demo::ScriptedServer::Start();
  if (!server) return std::unexpected(server.error());
  w->server_ = std::move(*server);
  // The pointer stays valid when the unique_ptr is moved to the caller, since the object itself
  // does not move.
  WebsiteStandIn* self = w.get();
  core::Error err = w->server_->HandleRecorded(
      "/",
      [self](const demo::RecordedRequest&, httpserver::ResponseWriter& rw, httpserver::Request& r) -> std::optional<demo::Reply> {
        std::optional<demo::Reply> reply = self->serve(r);
        if (!reply) return std::nullopt;
        // Faults before the reply are applied here; body faults by the harness.
        const demo::Fault& f = reply->Injected;
        // A drop is tested first and so overrides a delay or stall; a page with both of those
        // waits out the delay, then stalls.
        if (f.Drop) {
          rw.Abort();
          return std::nullopt;
        }
        if (f.Delay.count() > 0 && core::Sleep(r.Context(), f.Delay)) return std::nullopt;
        if (f.Stall) {
          r.Context().Wait();
          rw.Abort();
          return std::nullopt;
        }
        return reply;
      });
  if (err) return std::unexpected(err);
  return w;
}

// server_ is declared first and would be destroyed last, after the mutex and tables its handler
// uses, so it is ended here while they still exist.
WebsiteStandIn::~WebsiteStandIn() { server_.reset(); }

net::AddrPort WebsiteStandIn::Address() const { return net::AddrPort{*net::ParseAddr("127.0.0.1"), Port()}; }

std::string WebsiteStandIn::URL(std::string_view host, std::string_view path) const {
  return fmt::format("http://{}:{}{}", host, Port(), path);
}

// The caller holds mu_. A host not seen before is created, which makes it resolvable and turns its
// 421 answers into 404.
WebsiteStandIn::Site& WebsiteStandIn::siteLocked(std::string_view host) { return sites_[hostKey(host)]; }

void WebsiteStandIn::SetPage(std::string_view host, std::string_view target, Page page) {
  std::lock_guard lock(mu_);
  siteLocked(host).pages[std::string(target)] = std::move(page);
}

void WebsiteStandIn::SetRobots(std::string_view host, std::string body) {
  std::lock_guard lock(mu_);
  Site& s = siteLocked(host);
  s.pages["/robots.txt"] = Page::Text(std::move(body));
  s.hasRobots = true;
}

void WebsiteStandIn::SetGenerated(std::string_view host, GeneratedSite site) {
  std::lock_guard lock(mu_);
  siteLocked(host).generated = site;
}

// This does not create a site: a name with addresses only resolves, but requests for it still get
// 421.
void WebsiteStandIn::SetAddresses(std::string_view host, std::vector<std::string> addresses) {
  std::lock_guard lock(mu_);
  addresses_[hostKey(host)] = std::move(addresses);
}

std::function<core::Result<std::vector<net::Addr>>(const core::Context&, const std::string&)>
WebsiteStandIn::Resolver() {
  return [this](const core::Context& ctx, const std::string& host) -> core::Result<std::vector<net::Addr>> {
    if (core::Error err = ctx.Err()) return std::unexpected(err);
    std::lock_guard lock(mu_);
    // Noted before the lookup and as spelled by the caller, so failed names are listed too.
    asked_.push_back(host);
    std::string key = hostKey(host);
    std::vector<std::string> texts;
    if (auto it = addresses_.find(key); it != addresses_.end()) {
      texts = it->second;
    } else if (sites_.contains(key)) {
      texts = {"127.0.0.1"};
    } else {
      return std::unexpected(core::NewError("lookup " + host + ": no such host"));
    }
    std::vector<net::Addr> out;
    for (const std::string& t : texts) {
      // Text that does not parse is skipped, so the result can be an empty list without an error.
      if (auto a = net::ParseAddr(t)) out.push_back(*a);
    }
    return out;
  };
}

std::vector<std::string> WebsiteStandIn::Asked() const {
  std::lock_guard lock(mu_);
  return asked_;
}

std::vector<WebsiteStandIn::Hit> WebsiteStandIn::Requests() const {
  std::lock_guard lock(mu_);
  return hits_;
}

std::vector<WebsiteStandIn::Hit> WebsiteStandIn::Requests(std::string_view host) const {
  std::lock_guard lock(mu_);
  std::vector<Hit> out;
  for (const Hit& h : hits_) {
    // Hits keep the Host header as sent, port included, so both sides are normalised.
    if (hostKey(h.Host) == hostKey(host)) out.push_back(h);
  }
  return out;
}

void WebsiteStandIn::ClearRecord() {
  std::lock_guard lock(mu_);
  hits_.clear();
  asked_.clear();
}

// The page is copied under the lock; compression and the building of the reply happen after it is
// released.
std::optional<demo::Reply> WebsiteStandIn::serve(const httpserver::Request& r) {
  std::string target = r.RawPath.empty() ? r.Path : r.RawPath;
  if (!r.RawQuery.empty()) target += "?" + r.RawQuery;
  Page page;
  {
    std::lock_guard lock(mu_);
    // Recorded before the site is looked up, so requests answered 404 or 421, dropped or stalled
    // also count.
    hits_.push_back(Hit{r.Host, target, r.Headers, core::Clock::now()});
    auto site = sites_.find(hostKey(r.Host));
    if (site == sites_.end()) {
      page = Page::Text("no such site\n", 421);
    } else if (auto it = site->second.pages.find(target); it != site->second.pages.end()) {
      // A page set explicitly wins over a generated one; the target must match exactly, query
      // included.
      page = it->second;
    } else if (site->second.generated) {
      const GeneratedSite& g = *site->second.generated;
      int index = -1;
      if (target == "/") {
        index = 0;
      } else if (target.starts_with("/p/")) {
        // stoi throws on "/p/" or a number too large for int; index then stays -1 and the answer
        // is 404.
        try {
          size_t used = 0;
          int i = std::stoi(target.substr(3), &used);
          // "/p/12x" is refused because only two of its three characters were used. With 100
          // pages, "/p/99" is the last.
          if (used == target.size() - 3 && i > 0 && i < g.Pages) index = i;
        } catch (...) {
        }
      }
      page = index >= 0 ? Page::HTML(GeneratedPageBody(g, index)) : Page::Text("404 page not found\n", 404);
    } else {
      page = Page::Text("404 page not found\n", 404);
    }
  }
  demo::Reply reply;
  reply.Status = page.Status;
  reply.Headers = page.Headers;
  if (!page.ContentType.empty()) reply.Headers.Set("Content-Type", page.ContentType);
  if (page.Gzip) {
    reply.Body = gzip(page.Body);
    reply.Headers.Set("Content-Encoding", "gzip");
  } else {
    reply.Body = std::move(page.Body);
  }
  reply.Injected = page.Injected;
  return reply;
}

}  // namespace vemo::testsupport
