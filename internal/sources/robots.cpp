/*
 * Fetches a site's robots.txt, turns its text into a policy and answers whether an address may be
 * fetched. loadRobots maps the HTTP status to an error, an empty policy or a parsed body.
 * parseRobots collects the groups, compiles their patterns and hands the rules that apply to the
 * policy's constructor, which fixes the order of precedence once. allowed then walks that order
 * and stops at the first match, trying a cheap search for the literal parts before the regular
 * expression.
 */
#include "internal/sources/robots.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "internal/core/strings.h"
#include "internal/sources/crawl_http.h"
#include "internal/sources/crawl_scope.h"

namespace vemo::sources {

namespace {

// Ends the transfer of a robots.txt answer whose body is not needed.
const core::Error errRobotsBodyNotNeeded = core::NewError("robots.txt body not needed");

// The literal parts of a pattern between its "*"s, without a final "$".
std::vector<std::string> literalParts(std::string_view pattern) {
  // "/a*b$" gives "/a" and "b"; "/a*" gives "/a" and an empty part. At least one part comes back,
  // even for an empty pattern, so partsOccur may read the front without a check.
  if (pattern.ends_with('$')) pattern.remove_suffix(1);
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t star = pattern.find('*', start);
    parts.emplace_back(pattern.substr(start, star == std::string_view::npos ? std::string_view::npos : star - start));
    if (star == std::string_view::npos) return parts;
    start = star + 1;
  }
}

// Whether text can match: the first part is a prefix, the others follow in
// order, the last at the very end when the pattern is anchored. Taking each
// part at its leftmost place leaves the most room for the rest, so for
// patterns of literals and "*" this is exact; the matcher still decides.
bool partsOccur(const std::vector<std::string>& parts, bool anchored, std::string_view text) {
  if (!text.starts_with(parts.front())) return false;
  size_t pos = parts.front().size();
  // Without a "*" the sole part is a plain prefix, or the whole text when anchored: "/a$" takes
  // "/a" but not "/ab".
  if (parts.size() == 1) return !anchored || text.size() == pos;
  // The last part of an anchored pattern is held back from the leftmost search, because it must
  // sit at the end: in "/abxb" the "b" of "/a*b$" is the final one, not the first.
  size_t middle = anchored ? parts.size() - 1 : parts.size();
  for (size_t k = 1; k < middle; ++k) {
    size_t at = text.find(parts[k], pos);
    if (at == std::string_view::npos) return false;
    pos = at + parts[k].size();
  }
  if (!anchored) return true;
  const std::string& last = parts.back();
  // The length test keeps the last part from overlapping the bytes already used. For "/ab*b$" on
  // "/ab", pos is 3 and 3 + 1 exceeds 3, so the one "b" is not counted twice.
  return text.size() >= pos + last.size() && text.ends_with(last);
}

}  // namespace

// One final "$" is dropped and the stars are subtracted: "/a*b$" counts 3, while "/a$b" counts 4
// because its "$" is an ordinary byte.
int robotsRuleSpecificity(std::string_view pattern) {
  if (pattern.ends_with('$')) pattern.remove_suffix(1);
  return static_cast<int>(pattern.size() - std::count(pattern.begin(), pattern.end(), '*'));
}

core::Result<std::shared_ptr<const re2::RE2>> compileRobotsPattern(std::string_view pattern) {
  bool anchored = pattern.ends_with('$');
  if (anchored) pattern.remove_suffix(1);
  std::string expr = "^";
  size_t start = 0;
  for (;;) {
    size_t star = pattern.find('*', start);
    // Quoting keeps bytes such as "." and "?" literal: "/a.b*c$" becomes "^/a\.b.*c$".
    expr +=
        RE2::QuoteMeta(pattern.substr(start, star == std::string_view::npos ? std::string_view::npos : star - start));
    if (star == std::string_view::npos) break;
    expr += ".*";
    start = star + 1;
  }
  if (anchored) expr += "$";
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_longest_match(false);
  auto re = std::make_shared<const re2::RE2>(expr, opts);
  // RE2 reports a bad expression through ok() rather than by throwing, and logging is off, so this
  // check is what brings the failure to the caller.
  if (!re->ok()) return std::unexpected(core::NewError("compile robots.txt pattern " + expr + ": " + re->error()));
  return re;
}

core::Result<robotsRule> compileRobotsRule(std::string pattern, bool allow) {
  auto re = compileRobotsPattern(pattern);
  if (!re) return std::unexpected(re.error());
  robotsRule r;
  // Measured before the next line moves pattern away.
  r.specificity = robotsRuleSpecificity(pattern);
  r.pattern = std::move(pattern);
  r.matcher = std::move(*re);
  r.allow = allow;
  return r;
}

// Sorts indices rather than the rules, so rules_ stays in file order and parts_[i] keeps belonging
// to rules_[i]. With Disallow "/a", Allow "/a/b" and Allow "/a", the specificities are 2, 4 and 2
// and order_ becomes 1, 2, 0. The stable sort leaves full ties in file order.
robotsPolicy::robotsPolicy(std::vector<robotsRule> rules, bool denyAll) : rules_(std::move(rules)), denyAll_(denyAll) {
  order_.resize(rules_.size());
  for (size_t i = 0; i < order_.size(); ++i) order_[i] = i;
  std::stable_sort(order_.begin(), order_.end(), [&](size_t a, size_t b) {
    if (rules_[a].specificity != rules_[b].specificity) return rules_[a].specificity > rules_[b].specificity;
    return rules_[a].allow && !rules_[b].allow;
  });
  parts_.reserve(rules_.size());
  for (const robotsRule& r : rules_) {
    parts_.push_back(literalParts(r.pattern));
    if (!r.matcher) complete_ = false;
  }
}

core::Result<bool> robotsPolicy::allowed(const core::Context& ctx, const net::URL& target) const {
  if (core::Error err = ctx.Err()) return std::unexpected(err);
  const std::string escaped = target.EscapedPath();
  // Tested before denyAll_, so a deny-all policy still lets robots.txt itself through.
  if (escaped == "/robots.txt") return true;
  if (denyAll_) return false;
  std::string raw = escaped.empty() ? "/" : escaped;
  if (!target.RawQuery.empty()) raw += "?" + target.RawQuery;
  auto text = normalizeRobotsOctets(raw, false);
  if (!text) return false;
  if (!complete_) {
    // A rule without a matcher (only a hand-built policy has one) decides
    // nothing safely: refuse, as soon as the file-order walk reaches it.
    for (const robotsRule& r : rules_) {
      if (core::Error err = ctx.Err()) return std::unexpected(err);
      if (!r.matcher) return false;
    }
  }
  // order_ is already ranked, so the first match is the verdict: for "/a/b/c", Allow "/a/b" is
  // reached before Disallow "/a". The context is checked again at each rule because the list can
  // be long.
  for (size_t i : order_) {
    if (core::Error err = ctx.Err()) return std::unexpected(err);
    const robotsRule& rule = rules_[i];
    if (!partsOccur(parts_[i], rule.pattern.ends_with('$'), *text)) continue;
    if (rule.matcher->Match(*text, 0, text->size(), RE2::ANCHOR_START, nullptr, 0)) return rule.allow;
  }
  return true;
}

robotsPolicy parseRobots(std::string_view body, std::string_view agent) {
  // A leading UTF-8 byte order mark would otherwise stick to the first key, and a "User-agent"
  // there would not be recognised.
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  std::vector<robotsGroup> groups;
  robotsGroup current;
  bool rulesStarted = false;
  int kept = 0;
  const robotsPolicy denyAll({}, true);

  size_t pos = 0;
  while (pos < body.size()) {
    // Lines may end in LF, CR or CRLF; the pair is consumed as one ending.
    size_t end = body.find_first_of("\r\n", pos);
    std::string_view line = body.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (end == std::string_view::npos) {
      pos = body.size();
    } else {
      pos = end + 1;
      if (body[end] == '\r' && pos < body.size() && body[pos] == '\n') ++pos;
    }
    // The comment is cut before the colon is looked for, so a "#" within a value ends that value
    // too.
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = core::TrimSpace(line);
    size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) continue;
    std::string key = core::ToLower(core::TrimSpace(line.substr(0, colon)));
    std::string_view value = core::TrimSpace(line.substr(colon + 1));

    if (key == "user-agent") {
      // User-agent lines in a row share one group; the first one after a rule line closes the
      // group and starts a new one. The reset also gives the moved-from current a known state.
      if (rulesStarted) {
        if (!current.agents.empty()) groups.push_back(std::move(current));
        current = robotsGroup{};
      }
      if (!value.empty()) current.agents.emplace_back(value);
      rulesStarted = false;
    } else if (key == "allow" || key == "disallow") {
      // Rule lines with no agent named before them belong to no group and are dropped.
      if (current.agents.empty()) continue;
      // Set before the empty-value test, so a bare "Disallow:" adds no rule but still ends the
      // agent list. Otherwise the next User-agent line would join this group.
      rulesStarted = true;
      if (value.empty()) continue;
      auto pattern = normalizeRobotsOctets(value, true);
      if (!pattern) continue;
      // kept counts usable rules over the whole file, including groups for other agents, and a
      // pattern that fails to normalise does not count. The 2,001st gives deny-all.
      if (kept >= maxRobotsRules) return denyAll;
      auto rule = compileRobotsRule(std::move(*pattern), key == "allow");
      if (!rule) return denyAll;
      current.rules.push_back(std::move(*rule));
      ++kept;
    }
  }
  // The last group has no later User-agent line to close it.
  if (!current.agents.empty()) groups.push_back(std::move(current));

  const std::string_view token = core::TrimSpace(agent);
  std::vector<robotsRule> exact, wildcard;
  bool anyExact = false;
  // Groups that name the agent are merged in file order, and so are the "*" groups. A group naming
  // both counts as exact. Once an exact group exists the wildcard rules are discarded, even if
  // that group has no rules of its own.
  for (robotsGroup& g : groups) {
    bool isExact = std::any_of(g.agents.begin(), g.agents.end(),
                               [&](const std::string& a) { return core::EqualFold(core::TrimSpace(a), token); });
    bool isWildcard = !isExact && std::find(g.agents.begin(), g.agents.end(), "*") != g.agents.end();
    auto& into = isExact ? exact : wildcard;
    anyExact = anyExact || isExact;
    if (isExact || isWildcard) into.insert(into.end(), g.rules.begin(), g.rules.end());
  }
  return robotsPolicy(anyExact ? std::move(exact) : std::move(wildcard), false);
}

core::Result<loadedRobots> loadRobots(const core::Context& ctx, const net::URL& seed,
                                      const httpclient::Options& transport) {
  net::URL robotsURL;
  robotsURL.Scheme = core::ToLower(seed.Scheme);
  robotsURL.Host = canonicalCrawlHost(seed);
  robotsURL.Path = "/robots.txt";
  const std::string address = robotsURL.String();

  httpclient::Options opts = transport;
  opts.Timeout = std::chrono::seconds(30);
  // The extra byte tells a full body from a cut one: 524,288 bytes pass, while a longer file is
  // truncated to 524,289 and refused by the size check below.
  opts.MaxResponseBytes = maxRobotsBytes + 1;
  opts.ResponseLimit = httpclient::LimitMode::Truncate;
  opts.CheckRedirect = [&seed](const httpclient::RedirectRequest& next,
                               std::span<const httpclient::RedirectRequest> via) -> core::Error {
    // The + 1 leaves room for the first request beside the five redirects, so six entries in via
    // are refused.
    if (via.size() >= static_cast<size_t>(maxRobotsRedirects) + 1) {
      return core::NewError(fmt::format("robots.txt exceeded {} redirects", maxRobotsRedirects));
    }
    auto target = net::URL::Parse(next.URL);
    if (!target || !sameCrawlOrigin(seed, *target)) {
      return core::NewError(
          fmt::format("robots.txt redirect left origin {}://{}", core::ToLower(seed.Scheme), canonicalCrawlHost(seed)));
    }
    return {};
  };
  httpclient::Client client(opts);

  httpclient::Request req;
  req.URL = address;
  req.Headers.Set("User-Agent", crawlUserAgent());
  int status = 0;
  std::string body;
  httpclient::StreamHandler handler;
  // The status is stored before the transfer is ended for an answer outside 2xx, so the code after
  // Stream can still judge it.
  handler.OnResponse = [&](const httpclient::Response& head) -> core::Error {
    status = head.StatusCode;
    return status >= 200 && status <= 299 ? core::Error() : errRobotsBodyNotNeeded;
  };
  handler.OnChunk = [&](std::string_view chunk) -> core::Error {
    body.append(chunk);
    return {};
  };
  auto resp = client.Stream(ctx, req, handler);
  // A failed Stream has three meanings: status 0 means no response arrived, the sentinel error
  // means the body was skipped on purpose and the status decides, and anything else broke while a
  // body was being read.
  if (!resp) {
    if (status == 0) return std::unexpected(core::Errorf("check robots.txt at {}: {}", address, resp.error()));
    if (!resp.error().Is(errRobotsBodyNotNeeded))
      return std::unexpected(core::Errorf("read robots.txt: {}", resp.error()));
  }

  // The specific 4xx codes must come before the general test for 400 and above, which gives the
  // empty, allow-everything policy. Placed later, 401, 403 and 429 would open the site instead of
  // stopping the crawl.
  if (status == 404 || status == 410) return loadedRobots{{}, "not published; crawling remains owner-authorized"};
  if (status == 401 || status == 403) {
    return std::unexpected(core::NewError(fmt::format("robots.txt access was denied with HTTP {}", status)));
  }
  if (status == 429) return std::unexpected(core::NewError("robots.txt check was rate-limited; wait and try again"));
  if (status >= 500) {
    return std::unexpected(
        core::NewError(fmt::format("robots.txt host is unavailable (HTTP {}); crawl stopped safely", status)));
  }
  if (status >= 400) {
    return loadedRobots{{}, fmt::format("unavailable with HTTP {}; crawling remains owner-authorized", status)};
  }
  // Only codes below 200 and 3xx answers can still reach this test.
  if (status < 200 || status > 299) {
    return std::unexpected(core::NewError(fmt::format("robots.txt returned unexpected HTTP {}", status)));
  }
  if (static_cast<int64_t>(body.size()) > maxRobotsBytes) {
    return std::unexpected(core::NewError(fmt::format("robots.txt exceeds the {}-byte safety limit", maxRobotsBytes)));
  }
  return loadedRobots{parseRobots(body, crawlAgentToken), "loaded and enforced"};
}

}  // namespace vemo::sources
