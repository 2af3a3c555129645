/*
 * Checks the rules that decide which addresses a crawl may visit, from the parsing of a seed up to
 * the finished scope. The host, origin, path and query helpers are tested first, and the later
 * tests build a scope with newCrawlScope and ask it about candidate addresses. Inputs sit in
 * tables and are streamed into the failure message, so a broken row can be told from its
 * neighbours. The tests share no state and may run in any order.
 */
#include "internal/sources/crawl_scope.h"

#include <gtest/gtest.h>

#include "internal/core/quote.h"
#include "tests/support/assertions.h"

namespace vemo::sources {
namespace {

// Parses with net::URL::Parse alone, so upper case, default ports, user info and fragments that
// parseCrawlSeed would change or refuse still reach the function under test. A failed parse is
// recorded and an empty URL returned, because gtest's fatal assertions cannot be used in a
// function that returns a value.
net::URL crawlScopeMustParse(std::string_view raw) {
  auto u = net::URL::Parse(raw);
  EXPECT_OK(u) << raw;
  return u ? *u : net::URL{};
}

// Builds a scope in two steps, parseCrawlSeed and then newCrawlScope. The early return keeps a
// failed seed from being dereferenced, and the default scope lets the calling table go on to its
// next row.
crawlScope mustScope(std::string_view seed, std::string_view mode) {
  auto s = parseCrawlSeed(seed);
  EXPECT_OK(s) << seed;
  if (!s) return {};
  auto scope = newCrawlScope(*s, mode);
  EXPECT_OK(scope) << seed << " " << mode;
  return scope ? *scope : crawlScope{};
}

// The mode is trimmed and matched without regard to case, so " SITE " gives site. Blank text is
// not an error but means path, while an unknown word such as domain is refused.
TEST(ParseCrawlScopeMode, Table) {
  struct Case {
    const char* in;
    const char* want;  // null: the error
  } cases[] = {
      {" SITE ", "site"}, {"", "path"}, {"  ", "path"}, {"Page", "page"}, {"path", "path"}, {"domain", nullptr},
  };
  for (const Case& c : cases) {
    auto got = ParseCrawlScopeMode(c.in);
    if (c.want == nullptr) {
      ASSERT_ERR(got) << c.in;
      EXPECT_EQ(got.error().message(), "crawl scope must be page, path, or site");
    } else {
      ASSERT_OK(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

// Scheme and host come back in lower case, and a port is dropped where it is the default of its
// own scheme: https loses 443 but keeps 80. The fragment goes, the query keeps its raw spelling
// (b=%31 is not decoded), and a missing path stays empty instead of becoming a slash.
TEST(ParseCrawlSeed, CanonicalForms) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    const char* path;
    const char* query;
  } cases[] = {
      {"HTTPS://Host.EXAMPLE:443/a#top", "https", "host.example", "/a", ""},
      {"  http://host:8080/  ", "http", "host:8080", "/", ""},
      {"http://HOST:80", "http", "host", "", ""},
      {"https://host:80/", "https", "host:80", "/", ""},
      {"http://[2001:DB8::1]:80/", "http", "[2001:db8::1]", "/", ""},
      {"https://[2001:db8::1]:8443/x", "https", "[2001:db8::1]:8443", "/x", ""},
      {"https://host/p?b=%31&c#f", "https", "host", "/p", "b=%31&c"},
  };
  for (const Case& c : cases) {
    auto got = parseCrawlSeed(c.in);
    ASSERT_OK(got) << c.in;
    EXPECT_EQ(got->Scheme, c.scheme) << c.in;
    EXPECT_EQ(got->Host, c.host) << c.in;
    EXPECT_EQ(got->EscapedPath(), c.path) << c.in;
    EXPECT_EQ(got->RawQuery, c.query) << c.in;
    EXPECT_EQ(got->Fragment, "") << c.in;
  }
}

// User info is refused even when it is just the @ sign, and so is a port without a host. The
// message quotes the input as it was given, so the javascript row keeps its two leading spaces
// there, although a good seed has such spaces trimmed.
TEST(ParseCrawlSeed, Refusals) {
  for (const char* in : {"ftp://host/", "host.example", "https://user:pw@host/", "https://@host/", "https://:80/",
                         "http://", "  javascript:alert(1)", "https://host/%zz", "mailto:a@b.c", "\x01http://h/"}) {
    auto got = parseCrawlSeed(in);
    ASSERT_ERR(got) << in;
    EXPECT_EQ(got.error().message(), "invalid seed url " + core::Quote(in)) << in;
  }
}

// A colon with no port after it is dropped like a default port, and IPv6 hosts keep their brackets
// with or without a port.
TEST(CanonicalCrawlHost, DefaultPortsAndCase) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://H:80/", "h"},      {"HTTPS://h:443/", "h"},
      {"https://h:80/", "h:80"},  {"http://h:443/", "h:443"},
      {"http://[::1]/", "[::1]"}, {"http://[::1]:81/", "[::1]:81"},
      {"http://h:/", "h"},        {"http://Ex.COM:8080", "ex.com:8080"},
  };
  for (const Case& c : cases) EXPECT_EQ(canonicalCrawlHost(crawlScopeMustParse(c.in)), c.want) << c.in;
}

// Two identical ftp addresses do not match, so equal text is not enough for a shared origin. User
// info on one side also breaks the match, while scheme case and a spelled-out default port do not.
TEST(SameCrawlOrigin, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"https://host/", "https://HOST:443/x", true}, {"https://host/", "http://host/", false},
      {"http://host/", "http://host:8080/", false},  {"ftp://host/", "ftp://host/", false},
      {"https://host/", "https://u@host/", false},   {"HTTP://host/", "http://host:80/a", true},
  };
  for (const Case& c : cases) EXPECT_EQ(sameCrawlOrigin(crawlScopeMustParse(c.a), crawlScopeMustParse(c.b)), c.want) << c.a << " " << c.b;
}

TEST(CrawlPathDecoding, SeparatorsAndPasses) {
  EXPECT_TRUE(containsEscapedCrawlSeparator("/a%2fb"));
  EXPECT_TRUE(containsEscapedCrawlSeparator("/a%5Cb"));
  // The scan reads %25 as one escape and goes on at "2F", so a doubly encoded slash is not seen in
  // a single look. fullyDecodeCrawlScopePath has to find it on a later pass, which the /a%252Fb
  // row below checks.
  EXPECT_FALSE(containsEscapedCrawlSeparator("/a%252Fb")) << "skips the two characters after any %";
  EXPECT_FALSE(containsEscapedCrawlSeparator("/a%2")) << "a % among the last two is not examined";
  EXPECT_FALSE(containsEscapedCrawlSeparator("%%2F")) << "the second % is skipped with the first's pair";

  struct Case {
    const char* in;
    const char* want;  // null: fails
  } cases[] = {
      {"/%2541", "/A"},     {"/a%2Fb", nullptr},  {"/a%252Fb", nullptr}, {"/a%zz", nullptr},
      {"/plain", "/plain"}, {"/%25252541", "/A"}, {"/a+b", "/a+b"},      {"/%E2%82%AC", "/\u20ac"},
  };
  // Decoding repeats until a pass changes nothing: /%2541 becomes /%41, then /A, and a third pass
  // confirms it. A separator that is still escaped fails the whole path, since decoding it would
  // add a segment. A plus sign stays as it is, because it stands for a space in form data and not
  // in a path.
  for (const Case& c : cases) {
    auto got = fullyDecodeCrawlScopePath(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.in;
    } else {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
  // Six layers of %25 settle on the eighth pass (six decodings, "%41" to
  // "A", then no change); seven layers never settle within eight.
  EXPECT_TRUE(fullyDecodeCrawlScopePath("/%25252525252541").has_value());
  EXPECT_FALSE(fullyDecodeCrawlScopePath("/%2525252525252541").has_value());
}

// Escapes are decoded before dot segments are resolved, so /a/%2E%2E/b is read as /a/../b and ends
// as /b. Repeated and trailing slashes go, an empty path becomes the root, and parent steps above
// the root stop there.
TEST(NormalizedCrawlScopePath, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://h", "/"},
      {"https://h/", "/"},
      {"https://h/a/%2E%2E/b", "/b"},
      {"https://h//a//b/", "/a/b"},
      {"https://h/a/./b/../c", "/a/c"},
      {"https://h/../../x", "/x"},
      {"https://h/docs/", "/docs"},
  };
  for (const Case& c : cases) {
    auto got = normalizedCrawlScopePath(crawlScopeMustParse(c.in));
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  EXPECT_FALSE(normalizedCrawlScopePath(crawlScopeMustParse("https://h/a%2fb")).has_value());
}

// Escapes of letters, digits and the tilde are decoded, and those that stay escaped get upper-case
// hex, so two spellings of a path can be compared byte by byte. In a pattern a raw * or $ keeps
// its special meaning. In a plain path both are escaped, so /%2a in a pattern can match a literal
// star. Bytes outside ASCII are escaped one by one, and a cut-off escape such as %4 gives no
// value.
TEST(NormalizeRobotsOctets, Table) {
  struct Case {
    const char* in;
    bool pattern;
    const char* want;  // null: fails
  } cases[] = {
      {"/%7euser", false, "/~user"},     {"/%7Euser", false, "/~user"}, {"/~user", false, "/~user"},
      {"/a%2fb", false, "/a%2Fb"},       {"/a%2Fb", true, "/a%2Fb"},    {"/*.pdf$", true, "/*.pdf$"},
      {"/*.pdf$", false, "/%2A.pdf%24"}, {"/%2a", true, "/%2A"},        {"/caf\xc3\xa9", false, "/caf%C3%A9"},
      {"/%41%5a%30", false, "/AZ0"},     {"/a%", false, nullptr},       {"/a%4", false, nullptr},
      {"/a%zz", true, nullptr},          {"b=%31", false, "b=1"},
  };
  for (const Case& c : cases) {
    auto got = normalizeRobotsOctets(c.in, c.pattern);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.in;
    } else {
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.want) << c.in << " pattern=" << c.pattern;
    }
  }
}

// Two addresses share a key when they differ just in fragment, default port, letter case of scheme
// and host, or needless escapes. A bare question mark, a trailing slash, the scheme and an escaped
// slash keep them apart.
TEST(Canon, SamePageKeys) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"https://h/p#x", "https://h/p#y", true}, {"https://h/p?b=%31", "https://h/p?b=1", true},
      {"HTTPS://H:443/p", "https://h/p", true}, {"https://h/%7euser", "https://h/~user", true},
      {"https://h/p?", "https://h/p", false},   {"https://h/p", "https://h/p/", false},
      {"http://h/p", "https://h/p", false},     {"https://h/a%2fb", "https://h/a/b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canon(crawlScopeMustParse(c.a)) == canon(crawlScopeMustParse(c.b)), c.same) << c.a << " vs " << c.b;
  }
  EXPECT_EQ(canon(crawlScopeMustParse("HTTP://Host:80")), "http://host/");
  EXPECT_EQ(canon(crawlScopeMustParse("https://h/p?q=%zz")), "https://h/p?q=%zz") << "raw query kept when it does not normalise";
}

// These seeds pass parseCrawlSeed, as the assertion in the loop demands, so the refusal comes from
// newCrawlScope. A bad escape in the query gets this far, while the same one in the path is
// already refused by the parser.
TEST(NewCrawlScope, SeedRefusals) {
  struct Case {
    const char* seed;
    const char* mode;
    const char* want;
  } cases[] = {
      {"https://h/a%2fb", "path", "crawl seed path contains an encoded path separator"},
      {"https://h/a%5Cb", "site", "crawl seed path contains an encoded path separator"},
      {"https://h/a?q=%zz", "path", "crawl seed query contains invalid percent-encoding"},
      {"https://h/", "domain", "crawl scope must be page, path, or site"},
  };
  for (const Case& c : cases) {
    auto seed = parseCrawlSeed(c.seed);
    ASSERT_OK(seed) << c.seed;
    auto scope = newCrawlScope(*seed, c.mode);
    ASSERT_ERR(scope) << c.seed;
    EXPECT_EQ(scope.error().message(), c.want) << c.seed;
  }
}

// Path mode compares normalised paths by whole segments: /docs/x/../y becomes /docs/y and is
// inside, /docs2 is not. Page mode compares the query as well, with b=%31 equal to b=1 and a bare
// question mark different from none. The #frag row is outside because its query is missing, not
// because of the fragment. Unlike canon, page mode treats /docs/ and /docs as the same page.
TEST(CrawlScopeContains, Table) {
  struct Case {
    const char* seed;
    const char* mode;
    const char* candidate;
    bool want;
  } cases[] = {
      {"https://host/docs", "path", "https://host/docs/", true},
      {"https://host/docs", "path", "https://host/docs/x/../y", true},
      {"https://host/docs", "path", "https://host/docs", true},
      {"https://host/docs", "path", "https://host/DOCS", false},
      {"https://host/docs", "path", "https://host/docs/../admin", false},
      {"https://host/docs", "path", "https://host/docs2", false},
      {"https://host/docs", "path", "https://host/docs%2Fx", false},
      {"https://host/docs", "path", "https://user@host/docs/a", false},
      {"https://host/docs", "path", "mailto:someone@host", false},
      {"https://host/", "path", "https://host/anything/at/all", true},
      {"https://host/", "path", "http://host/", false},
      {"https://host/", "path", "https://HOST:443/x", true},
      {"https://host/", "path", "https://host:8443/x", false},
      {"https://host/a/b", "site", "https://host/elsewhere", true},
      {"https://host/a/b", "site", "https://other/a/b", false},
      {"https://host/p?b=1", "page", "https://host/p?b=1", true},
      {"https://host/p?b=1", "page", "https://host/p?b=%31", true},
      {"https://host/p?b=1", "page", "https://host/p#frag", false},
      {"https://host/p?b=1", "page", "https://host/p", false},
      {"https://host/p?b=1", "page", "https://host/p?b=2", false},
      {"https://host/p?", "page", "https://host/p?", true},
      {"https://host/p?", "page", "https://host/p", false},
      {"https://host/p", "page", "https://host/p?", false},
      {"https://host/docs/", "page", "https://host/docs", true},
      {"https://host/p", "page", "https://host/p?x=%zz", false},
  };
  for (const Case& c : cases) {
    crawlScope scope = mustScope(c.seed, c.mode);
    EXPECT_EQ(scope.contains(crawlScopeMustParse(c.candidate)), c.want) << c.seed << " " << c.mode << " " << c.candidate;
  }
}

// The description is built from normalised parts, so %7E shows as a tilde and the host in lower
// case. Site mode names the root whatever path the seed had, and page mode keeps the query, even a
// bare question mark.
TEST(CrawlScopeLabel, LabelsAndDescriptions) {
  struct Case {
    const char* seed;
    const char* mode;
    const char* description;
  } cases[] = {
      {"https://host", "path", "path and descendants at https://host/"},
      {"https://host/docs/", "", "path and descendants at https://host/docs"},
      {"https://host/a/b?x=1", "site", "entire website at https://host/"},
      {"https://host/item?id=7", "page", "page only at https://host/item?id=7"},
      {"https://host/item?", "page", "page only at https://host/item?"},
      {"HTTP://Host:8080/a/%7Eb", "path", "path and descendants at http://host:8080/a/~b"},
  };
  for (const Case& c : cases) {
    crawlScope scope = mustScope(c.seed, c.mode);
    EXPECT_EQ(scope.description(), c.description) << c.seed;
  }
  EXPECT_EQ(mustScope("https://host/docs", "path").label(), "https://host/docs");
}

}  // namespace
}  // namespace vemo::sources
