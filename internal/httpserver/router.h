// A request router with the pattern rules of Go 1.22's ServeMux:
// "METHOD /path/{name}/{rest...}", the most specific pattern wins whatever
// the registration order, GET also serves HEAD, 405 with Allow, 301 to the
// cleaned path, 404 "404 page not found".
//
// Handle and ServeHTTP are safe from any thread; routes may be added while
// the router serves.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/error.h"
#include "internal/httpserver/server.h"

namespace vemo::httpserver {

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers a pattern: an optional method and one space, then a path of
  // literal segments and wildcards: "{name}" (one segment), "{name...}" (the
  // rest, last only), "{$}" (end of path after a trailing slash, last only).
  // A path ending in "/" matches everything below it. Host patterns are not
  // supported. Fails on a malformed pattern, or one that matches some request
  // equally well as a registered pattern (Go panics in both cases).
  core::Error Handle(std::string_view pattern, Handler handler);

  // Routes one request: sets its path values and calls the matching handler,
  // or answers 301, 404 or 405 itself.
  void ServeHTTP(ResponseWriter& w, Request& r) const;

  // A Handler calling ServeHTTP; the router must outlive it.
  httpserver::Handler AsHandler() const;

  struct Route;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::unique_ptr<Route>> routes_;
};

// Go's cleanPath for request paths: adds a leading "/", resolves "." and
// "..", collapses "//", keeps one trailing slash.
std::string CleanPath(std::string_view p);

}  // namespace vemo::httpserver
