// robots.txt parsing on arbitrary text: no crash while the body is parsed
// into the policy for this crawler or while that policy is asked about
// addresses; the policy keeps its own promises: "/robots.txt" is always
// allowed, a deny-all policy allows nothing else, and no more rules than
// the limit are kept.
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/net/url.h"
#include "internal/sources/robots.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vemo::net::URL;
  namespace sources = vemo::sources;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first line is also a path to ask about; the whole input is the body.
  std::string_view firstLine = in.substr(0, in.find('\n'));
  const sources::robotsPolicy policy = sources::parseRobots(in, "VEMOBot");
  if (policy.rules().size() > static_cast<size_t>(sources::maxRobotsRules)) __builtin_trap();

  const auto& ctx = vemo::core::Context::Background();
  static const auto robots = URL::Parse("https://site.test/robots.txt");
  if (robots) {
    auto allowed = policy.allowed(ctx, *robots);
    if (!allowed || !*allowed) __builtin_trap();
  }
  for (std::string_view path : {std::string_view("/"), std::string_view("/a/b.html?x=1"), firstLine}) {
    auto u = URL::Parse("https://site.test" + std::string(path.starts_with('/') ? "" : "/") + std::string(path));
    if (!u) continue;
    auto allowed = policy.allowed(ctx, *u);
    if (!allowed) __builtin_trap();  // the context never ends here
    if (policy.denyAll() && *allowed && u->EscapedPath() != "/robots.txt") __builtin_trap();
  }
  return 0;
}
