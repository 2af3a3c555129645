// The robots.txt policy of a crawl or single-page fetch: the site's
// robots.txt is fetched once over the guarded client, parsed into the rules
// that apply to this crawler, and then asked about every page, link and
// redirect target. Robots Exclusion Protocol rules: the longest matching
// pattern wins, Allow wins a tie; "*" and a final "$" are the wildcards;
// paths and patterns are compared after the crawl's octet normalisation.
// A policy is built once and then only read; reads may run on any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/httpclient/httpclient.h"
#include "internal/net/url.h"

namespace re2 {
class RE2;
}

namespace vemo::sources {

// The largest robots.txt read, the redirects followed for it, and the rules
// kept over the whole file (one more makes the policy deny-all).
inline constexpr int64_t maxRobotsBytes = 524'288;
inline constexpr int maxRobotsRedirects = 5;
inline constexpr int maxRobotsRules = 2'000;

struct robotsRule {
  std::string pattern;                      // normalised in pattern mode
  std::shared_ptr<const re2::RE2> matcher;  // anchored at the start
  int specificity = 0;                      // bytes that are not "*" or a final "$"
  bool allow = false;                       // Allow line, else Disallow
};

struct robotsGroup {
  std::vector<std::string> agents;  // as written
  std::vector<robotsRule> rules;    // file order
};

// The rules for this crawler. The empty policy allows everything.
class robotsPolicy {
 public:
  robotsPolicy() = default;
  // rules in file order; denyAll allows nothing but "/robots.txt".
  robotsPolicy(std::vector<robotsRule> rules, bool denyAll);

  const std::vector<robotsRule>& rules() const { return rules_; }
  bool denyAll() const { return denyAll_; }

  // Whether target may be fetched. The error is the context's when it ended
  // during the walk (the answer is then false), and nothing else. The path
  // "/robots.txt" is always allowed; a path or query that does not
  // normalise is not.
  core::Result<bool> allowed(const core::Context& ctx, const net::URL& target) const;

 private:
  std::vector<robotsRule> rules_;
  bool denyAll_ = false;
  // Rules by decreasing specificity, Allow first among equals, then file
  // order: the first that matches decides. A rule's matcher runs only when
  // its literal parts (the text between its "*"s) occur in the address in
  // order, which a match requires.
  std::vector<size_t> order_;
  std::vector<std::vector<std::string>> parts_;
  bool complete_ = true;  // every rule has a matcher
};

// "/a*b$": the bytes that are not "*" and not the one final "$".
int robotsRuleSpecificity(std::string_view pattern);

// "^" + the parts between "*"s, escaped, joined by ".*", + "$" when the
// pattern ended with "$" (a "$" elsewhere is an ordinary byte). Leftmost-
// first semantics; compile errors are returned.
core::Result<std::shared_ptr<const re2::RE2>> compileRobotsPattern(std::string_view pattern);
core::Result<robotsRule> compileRobotsRule(std::string pattern, bool allow);

// The policy for agent from a robots.txt body: the rules of every group
// naming agent (whole text, case ignored), else of every "*" group, else
// none. More than maxRobotsRules usable rules, or one that does not
// compile, gives the deny-all policy.
robotsPolicy parseRobots(std::string_view body, std::string_view agent);

struct loadedRobots {
  robotsPolicy policy;
  std::string status;  // "loaded and enforced", "not published; ...", ...
};

// Fetches <scheme>://<host>/robots.txt of seed with a fresh client built
// from transport (the guarded options; a 30-second time-out is added) and
// decides by its status: 404/410 and other 4xx give the empty policy with a
// status text saying so; 401/403, 429, 5xx, 1xx and unfollowed 3xx are
// errors; 2xx is parsed. Redirects stay on the seed's origin, at most 5.
// Errors: "check robots.txt at <address>: %w", "read robots.txt: %w",
// "robots.txt exceeds the 524288-byte safety limit", and the status errors.
core::Result<loadedRobots> loadRobots(const core::Context& ctx, const net::URL& seed,
                                      const httpclient::Options& transport);

}  // namespace vemo::sources
