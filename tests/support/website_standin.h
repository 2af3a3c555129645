// A stand-in for public websites: one loopback server (127.0.0.1, free port)
// that serves several sites told apart by the Host header, each with its
// pages, robots.txt, redirects, Content-Type and charset variants, gzip
// bodies, oversize or slow bodies, and generated sites of any size. Tests
// reach the sites by name through Resolver(), which answers every known
// name with 127.0.0.1 (or the addresses set for it) and never asks the
// system; Address() is the one address a test lets the crawl guard accept.
// Every request is recorded with its host, target, headers and time.
//
// All methods are safe from any thread, also while requests are served.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/net/header.h"
#include "internal/net/netip.h"
#include "internal/demo/scripted_server.h"

namespace vemo::testsupport {

class WebsiteStandIn {
 public:
  // One answer of a site.
  struct Page {
    int Status = 200;
    // Empty: no Content-Type header at all.
    std::string ContentType = "text/html; charset=utf-8";
    std::string Body;
    net::Header Headers;  // extra headers (Location, ...)
    bool Gzip = false;    // send Body gzip-compressed with Content-Encoding: gzip
    demo::Fault Injected;       // delay, stall, drop, slow or truncated body

    static Page HTML(std::string body);
    static Page Text(std::string body, int status = 200);
    static Page Redirect(std::string location, int status = 302);
  };

  // A generated site: page i at "/p/<i>" ("/" is page 0), each about
  // PageBytes long with LinksPerPage links to other pages of the site,
  // chosen by a fixed pseudo-random sequence.
  struct GeneratedSite {
    int Pages = 100;
    int LinksPerPage = 10;
    size_t PageBytes = 2000;
    uint64_t Seed = 1;
  };

  struct Hit {
    std::string Host;    // the Host header as sent
    std::string Target;  // escaped path and query
    net::Header Headers;
    core::Clock::time_point At;
  };

  static core::Result<std::unique_ptr<WebsiteStandIn>> Start();
  ~WebsiteStandIn();
  WebsiteStandIn(const WebsiteStandIn&) = delete;
  WebsiteStandIn& operator=(const WebsiteStandIn&) = delete;

  uint16_t Port() const { return server_->Port(); }
  // 127.0.0.1 and the port.
  net::AddrPort Address() const;
  // "http://<host>:<port><path>".
  std::string URL(std::string_view host, std::string_view path = "/") const;

  // The page answered for host (a name, any case, port ignored) and target
  // (escaped path plus "?query" when there is one). Unknown targets of a
  // known host answer 404; unknown hosts answer 421.
  void SetPage(std::string_view host, std::string_view target, Page page);
  // robots.txt of host; without one the site answers 404 for it.
  void SetRobots(std::string_view host, std::string body);
  void SetGenerated(std::string_view host, GeneratedSite site);
  // The target of page i of a generated site.
  static std::string GeneratedTarget(int i);

  // What the resolver answers for host; by default every host with a page,
  // robots.txt or generated site gets 127.0.0.1, every other name fails with
  // "lookup <host>: no such host".
  void SetAddresses(std::string_view host, std::vector<std::string> addresses);

  // A resolver for the crawl: known names, never the system's. Records each
  // name asked.
  std::function<core::Result<std::vector<net::Addr>>(const core::Context&, const std::string&)> Resolver();
  std::vector<std::string> Asked() const;

  std::vector<Hit> Requests() const;
  // Requests for one host (case ignored).
  std::vector<Hit> Requests(std::string_view host) const;
  void ClearRecord();

 private:
  struct Site {
    std::map<std::string, Page, std::less<>> pages;
    std::optional<GeneratedSite> generated;
    bool hasRobots = false;
  };
  WebsiteStandIn() = default;
  std::optional<demo::Reply> serve(const httpserver::Request& r);
  Site& siteLocked(std::string_view host);

  std::unique_ptr<demo::ScriptedServer> server_;
  mutable std::mutex mu_;
  std::map<std::string, Site, std::less<>> sites_;
  std::map<std::string, std::vector<std::string>, std::less<>> addresses_;
  std::vector<Hit> hits_;
  std::vector<std::string> asked_;
};

// The generated page i of site, as served (before any gzip).
std::string GeneratedPageBody(const WebsiteStandIn::GeneratedSite& site, int i);

}  // namespace vemo::testsupport
