// Random inputs built from the bytes each parser cares about: no input may
// crash, and values that parse must survive a write-and-parse round trip.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "internal/net/hostport.h"
#include "internal/net/html_entities.h"
#include "internal/net/mime.h"
#include "internal/net/netip.h"
#include "internal/net/sniff.h"
#include "internal/net/url.h"
#include "tests/support/assertions.h"

namespace vemo::net {
namespace {

// Both bounds are inclusive, so empty strings occur and maxLen is reached. The alphabet must not
// be empty, or size() - 1 would wrap around. Picking goes by byte, which may split a two-byte
// character and so also produces invalid UTF-8.
std::string randomString(std::mt19937& rng, std::string_view alphabet, size_t maxLen) {
  std::uniform_int_distribution<size_t> len(0, maxLen);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string s(len(rng), '\0');
  for (char& c : s) c = alphabet[pick(rng)];
  return s;
}

TEST(Robustness, URLParseAndWriteBack) {
  // A fixed seed makes a failure repeatable with the same standard library.
  std::mt19937 rng(1);
  const std::string alphabet = std::string("ahH09:/?#[]@%25!$&'()*+,;=. -_~\"<>{}\\|^`") + "\xC3\xA9\xff\x01";
  int parsed = 0;
  for (int n = 0; n < 5000; n++) {
    std::string raw = randomString(rng, alphabet, 24);
    // One input in three gets a scheme and "//", since random text would rarely form them and the
    // host part would go almost untested.
    if (n % 3 == 0) raw = "http://" + raw;
    auto u = URL::Parse(raw);
    if (!u) {
      EXPECT_TRUE(u.error().message().starts_with("parse \"")) << raw;
      continue;
    }
    parsed++;
    // What String() writes parses again to the same text.
    std::string once = u->String();
    auto again = URL::Parse(once);
    ASSERT_OK(again) << raw << " -> " << once;
    // Compared with the first written text and not with raw, because writing may normalise the
    // input; what must hold is that a second pass changes nothing.
    EXPECT_EQ(again->String(), once) << raw;
    (void)u->EscapedPath();
    (void)u->Hostname();
    (void)u->Port();
    (void)u->RequestURI();
    (void)u->Query();
    (void)URL::Parse("http://a/b/c")->ResolveReference(*u).String();
  }
  // Guards against a hollow pass in which nearly all inputs are refused and the checks after
  // parsing hardly run.
  EXPECT_GT(parsed, 100);
}

TEST(Robustness, AddrRoundTrip) {
  std::mt19937 rng(2);
  std::uniform_int_distribution<int> byte(0, 255), coin(0, 3);
  for (int n = 0; n < 5000; n++) {
    std::array<uint8_t, 16> b{};
    // About three bytes in four stay zero, which produces the zero runs that String shortens to
    // "::".
    for (auto& x : b) x = static_cast<uint8_t>(coin(rng) == 0 ? byte(rng) : 0);
    if (coin(rng) == 0) b[10] = b[11] = 0xff;
    Addr a = coin(rng) == 0 ? Addr::From4({b[12], b[13], b[14], b[15]}) : Addr::From16(b);
    // Limited to IPv6 because WithZone has no effect on an IPv4 address.
    if (a.Is6() && coin(rng) == 0) a = a.WithZone("eth0");
    auto back = ParseAddr(a.String());
    ASSERT_OK(back) << a.String();
    EXPECT_EQ(*back, a) << a.String();
  }
  const std::string alphabet = "0123456789abcdefABCDEF:.%x/ ";
  for (int n = 0; n < 5000; n++) {
    std::string s = randomString(rng, alphabet, 45);
    auto a = ParseAddr(s);
    if (a) {
      EXPECT_EQ(ParseAddr(a->String()).value(), *a) << s;
    }
    (void)ParsePrefix(s);
    (void)SplitHostPort(s);
  }
}

TEST(Robustness, QueryValuesRoundTrip) {
  std::mt19937 rng(3);
  // The NUL is appended as a char, since a string literal converted to std::string would end at
  // it. The separators & = + and % are included because Encode must escape them for the pairs to
  // survive.
  const std::string alphabet = std::string("ab=&;+% ?#\xC3\xA9") + '\0';
  for (int n = 0; n < 2000; n++) {
    Values v;
    // Keys may be empty or repeat, so several values under one key must survive as well.
    for (int k = 0; k < 3; k++) v.Add(randomString(rng, alphabet, 6), randomString(rng, alphabet, 6));
    ParsedQuery back = ParseQuery(v.Encode());
    EXPECT_OK(back.err) << v.Encode();
    EXPECT_EQ(back.values, v) << v.Encode();
    (void)ParseQuery(randomString(rng, alphabet, 20));
  }
}

TEST(Robustness, TextParsersNeverFail) {
  std::mt19937 rng(4);
  const std::string alphabet = std::string("&#x;0123456789abcdefgamplt<>/ \"\\=*'\t\r\n\xC3\xA9\xff") + '\0';
  for (int n = 0; n < 5000; n++) {
    std::string s = randomString(rng, alphabet, 40);
    (void)UnescapeString(s);
    // Unescaping must undo escaping for arbitrary bytes, including text that already looks like an
    // entity.
    EXPECT_EQ(UnescapeString(EscapeString(s)), s);
    MediaType mt = ParseMediaType(s);
    if (!mt.err) {
      EXPECT_FALSE(mt.mediaType.empty()) << s;
    }
    EXPECT_FALSE(DetectContentType(s).empty());
  }
}

}  // namespace
}  // namespace vemo::net
