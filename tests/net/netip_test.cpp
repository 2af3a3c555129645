/*
 * Checks parsing, printing, classifying, ordering and prefix matching of IP addresses, and their
 * conversion from socket structures. Most expected and input addresses are built from text by
 * mustAddr, so a fault in ParseAddr can show up in many tests at once. Tables hold literal text
 * beside the result wanted, and the error tables compare whole messages, including the position
 * text. One distinction runs through the tests: an IPv4-mapped IPv6 address is still IPv6 for
 * ParseAddr, ordering and prefixes, but ParseIP turns it into plain IPv4.
 */
#include "internal/net/netip.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/support/assertions.h"

namespace vemo::net {
namespace {

// Uses EXPECT rather than ASSERT because gtest's fatal checks need a function that returns void. A
// text that does not parse therefore records a failure and yields the invalid default Addr, and
// the calling test carries on with it.
Addr mustAddr(std::string_view s) {
  auto a = ParseAddr(s);
  EXPECT_OK(a) << s;
  return a.value_or(Addr());
}

TEST(ParseAddr, CanonicalText) {
  struct Case {
    std::string_view in, want;
  };
  // On a tie the leftmost run is shortened: 1:0:0:2:0:0:3:4 becomes 1::2:0:0:3:4. A longer run
  // further right wins, so 1:0:0:2::3 stays as it is, with three zeros against two. A single zero
  // field is written as 0, even where the input used "::" for it. The zone in "fe80::1%25" is the
  // literal text 25, with no percent-decoding.
  const Case cases[] = {
      {"0.0.0.0", "0.0.0.0"},
      {"192.168.140.255", "192.168.140.255"},
      {"::", "::"},
      {"::1", "::1"},
      {"fe80::1cc0:3e8c:119f:c2e1%ens18", "fe80::1cc0:3e8c:119f:c2e1%ens18"},
      {"::ffff:192.168.140.255", "::ffff:192.168.140.255"},
      {"::ffff:c0a8:8cff", "::ffff:192.168.140.255"},
      {"::ffff:192.168.140.255%ens18", "::ffff:192.168.140.255%ens18"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"::1.2.3.4", "::102:304"},
      {"1::", "1::"},
      {"::1:2:3:4:5:6:7", "0:1:2:3:4:5:6:7"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"FD9E:1A04:F01D::1", "fd9e:1a04:f01d::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"1:0:0:2::3", "1:0:0:2::3"},
      {"1::2:0:0:3", "1::2:0:0:3"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"0:0:0:0:0:0:0:0", "::"},
      {"fe80::1%25", "fe80::1%25"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mustAddr(c.in).String(), c.want) << c.in;
  }
  // A default Addr prints a fixed text rather than an address, so it cannot be mistaken for
  // 0.0.0.0.
  EXPECT_EQ(Addr().String(), "invalid IP");
}

// Messages quote the whole input first and, where a position is known, end with the unread rest of
// the text.
TEST(ParseAddr, GoErrorTexts) {
  struct Case {
    std::string_view in, want;
  };
  // The first dot, colon or percent sign decides how the text is read. "2130706433" has none of
  // them and is no address, "0x7f.1" is read as IPv4 and stops at the x, and "%eth0" has a zone
  // before any address. With "::" present, seven hex fields already fill 14 of the 16 bytes, so a
  // dotted tail of 4 bytes no longer fits; without "::" the same tail is refused for standing in
  // the wrong place.
  const Case cases[] = {
      {"", "ParseAddr(\"\"): unable to parse IP"},
      {"bad", "ParseAddr(\"bad\"): unable to parse IP"},
      {"2130706433", "ParseAddr(\"2130706433\"): unable to parse IP"},
      {"010.0.0.1", "ParseAddr(\"010.0.0.1\"): IPv4 field has octet with leading zero"},
      {"1.2.3.00", "ParseAddr(\"1.2.3.00\"): IPv4 field has octet with leading zero"},
      {"256.0.0.1", "ParseAddr(\"256.0.0.1\"): IPv4 field has value >255"},
      {"1.2.3", "ParseAddr(\"1.2.3\"): IPv4 address too short"},
      {"127.1", "ParseAddr(\"127.1\"): IPv4 address too short"},
      {"1.2.3.4.5", "ParseAddr(\"1.2.3.4.5\"): IPv4 address too long"},
      {"1..2.3", "ParseAddr(\"1..2.3\"): IPv4 field must have at least one digit (at \".2.3\")"},
      {"1.2.3.", "ParseAddr(\"1.2.3.\"): IPv4 field must have at least one digit (at \".\")"},
      {"0x7f.1", "ParseAddr(\"0x7f.1\"): unexpected character (at \"x7f.1\")"},
      {"127.0.0.1%eth0", "ParseAddr(\"127.0.0.1%eth0\"): unexpected character (at \"%eth0\")"},
      {"%eth0", "ParseAddr(\"%eth0\"): missing IPv6 address"},
      {"::1%", "ParseAddr(\"::1%\"): zone must be a non-empty string"},
      {"1::2::3", "ParseAddr(\"1::2::3\"): multiple :: in address (at \":3\")"},
      {"::12345", "ParseAddr(\"::12345\"): each colon-separated field must have at most 4 hex digits (at \"12345\")"},
      {"1:2:3:4:5:6:7", "ParseAddr(\"1:2:3:4:5:6:7\"): address string too short"},
      {"1:2:3:4:5:6:7:8:9", "ParseAddr(\"1:2:3:4:5:6:7:8:9\"): trailing garbage after address (at \"9\")"},
      {"1:2:3:4:5:6:7:8::", "ParseAddr(\"1:2:3:4:5:6:7:8::\"): the :: must expand to at least one field of zeros"},
      {"1:2:3:4::5:6:7:8", "ParseAddr(\"1:2:3:4::5:6:7:8\"): the :: must expand to at least one field of zeros"},
      {"1:", "ParseAddr(\"1:\"): colon must be followed by more characters (at \":\")"},
      {":1", "ParseAddr(\":1\"): each colon-separated field must have at least one digit (at \":1\")"},
      {"1:g::", "ParseAddr(\"1:g::\"): each colon-separated field must have at least one digit (at \"g::\")"},
      {"1:2:3:4:5:1.2.3.4",
       "ParseAddr(\"1:2:3:4:5:1.2.3.4\"): embedded IPv4 address must replace the final 2 fields of the address (at "
       "\"1.2.3.4\")"},
      {"1:2:3:4:5:6:7:1.2.3.4",
       "ParseAddr(\"1:2:3:4:5:6:7:1.2.3.4\"): embedded IPv4 address must replace the final 2 fields of the address (at "
       "\"1.2.3.4\")"},
      {"::1:2:3:4:5:6:7:1.2.3.4",
       "ParseAddr(\"::1:2:3:4:5:6:7:1.2.3.4\"): too many hex fields to fit an embedded IPv4 at the end of the address "
       "(at \"1.2.3.4\")"},
      // An embedded IPv4 address is parsed as an address of its own, and
      // that error's text is nested with the rest as its position.
      {"::ffff:1.2.03.4",
       R"(ParseAddr("::ffff:1.2.03.4"): ParseAddr("1.2.03.4"): IPv4 field has octet with leading zero (at "1.2.03.4"))"},
      {"::ffff:01.2.3.4",
       R"(ParseAddr("::ffff:01.2.3.4"): ParseAddr("01.2.3.4"): IPv4 field has octet with leading zero (at "01.2.3.4"))"},
      {"::ffff:1.2.3", R"(ParseAddr("::ffff:1.2.3"): ParseAddr("1.2.3"): IPv4 address too short (at "1.2.3"))"},
      {"::ffff:1.2.3.x",
       R"(ParseAddr("::ffff:1.2.3.x"): ParseAddr("1.2.3.x"): unexpected character (at "x") (at "1.2.3.x"))"},
      {"::ffff:1.2.3.256%eth0",
       R"(ParseAddr("::ffff:1.2.3.256%eth0"): ParseAddr("1.2.3.256"): IPv4 field has value >255 (at "1.2.3.256"))"},
  };
  for (const Case& c : cases) {
    auto got = ParseAddr(c.in);
    // Must be fatal, since got.error() below is meaningful only when the parse failed.
    ASSERT_ERR(got) << c.in << " parsed as " << got->String();
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(Addr, KindsAndMapping) {
  Addr v4 = mustAddr("1.2.3.4");
  EXPECT_TRUE(v4.Is4());
  EXPECT_FALSE(v4.Is6());
  EXPECT_EQ(v4.BitLen(), 32);

  // A mapped address counts as IPv6 and may carry a zone, yet its last four bytes can be read with
  // As4. Unmap is the step that changes the family.
  Addr mapped = mustAddr("::ffff:1.2.3.4%eth0");
  EXPECT_TRUE(mapped.Is6());
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_EQ(mapped.Zone(), "eth0");
  EXPECT_EQ(mapped.Unmap(), v4);  // zone dropped
  EXPECT_EQ(mapped.As4(), (std::array<uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_NE(mapped.WithZone(""), v4);

  Addr v6 = mustAddr("2001:db8::1");
  EXPECT_FALSE(v6.Is4In6());
  EXPECT_EQ(v6.Unmap(), v6);
  EXPECT_EQ(v6.BitLen(), 128);
  EXPECT_EQ(v4.WithZone("eth0"), v4);  // IPv4 cannot carry a zone

  EXPECT_FALSE(Addr().IsValid());
  EXPECT_EQ(Addr().BitLen(), 0);

  // The number of bytes picks the family: 4 gives IPv4, 16 gives IPv6, and 5 gives no value.
  // Sixteen bytes holding a mapped address are not unwrapped, so callers who want IPv4 must call
  // Unmap themselves.
  const uint8_t four[] = {10, 0, 0, 1};
  EXPECT_EQ(AddrFromBytes(four), mustAddr("10.0.0.1"));
  std::array<uint8_t, 16> sixteen = mustAddr("::ffff:10.0.0.1").As16();
  auto fromSixteen = AddrFromBytes(sixteen);
  ASSERT_TRUE(fromSixteen.has_value());
  EXPECT_TRUE(fromSixteen->Is4In6());
  const uint8_t five[] = {1, 2, 3, 4, 5};
  EXPECT_FALSE(AddrFromBytes(five).has_value());
}

TEST(Addr, Classification) {
  constexpr unsigned L = 1;     // IsLoopback
  constexpr unsigned P = 2;     // IsPrivate
  constexpr unsigned G = 4;     // IsGlobalUnicast
  constexpr unsigned LLU = 8;   // IsLinkLocalUnicast
  constexpr unsigned LLM = 16;  // IsLinkLocalMulticast
  constexpr unsigned ILM = 32;  // IsInterfaceLocalMulticast
  constexpr unsigned M = 64;    // IsMulticast
  constexpr unsigned U = 128;   // IsUnspecified
  struct Case {
    std::string_view in;
    unsigned want;
  };
  const Case cases[] = {
      {"127.0.0.1", L},
      {"127.255.255.254", L},
      {"::1", L},
      {"::ffff:127.0.0.1", L},
      {"::2", G},
      {"10.0.0.1", P | G},
      {"10.255.255.255", P | G},
      {"172.16.0.1", P | G},
      {"172.31.255.255", P | G},
      {"172.15.255.255", G},
      {"172.32.0.1", G},
      {"192.168.1.1", P | G},
      {"192.169.0.1", G},
      {"::ffff:10.0.0.1", P | G},
      {"::ffff:192.168.0.1", P | G},
      {"fc00::1", P | G},
      {"fdff::1", P | G},
      {"fe00::1", G},
      {"169.254.169.254", LLU},
      {"::ffff:169.254.1.1", LLU},
      {"fe80::1", LLU},
      {"fe80::1%eth0", LLU},
      {"febf::1", LLU},
      {"fec0::1", G},
      {"224.0.0.1", LLM | M},
      {"::ffff:224.0.0.251", LLM | M},
      {"224.0.1.1", M},
      {"239.255.255.250", M},
      {"ff02::1", LLM | M},
      {"ff12::1", LLM | M},
      {"ff01::1", ILM | M},
      {"ff11::1", ILM | M},
      {"ff05::1", M},
      {"0.0.0.0", U},
      {"::", U},
      {"::ffff:0.0.0.0", 0},
      {"::%eth0", G},
      {"255.255.255.255", 0},
      {"::ffff:255.255.255.255", 0},
      {"8.8.8.8", G},
      {"100.64.0.1", G},
      {"2001:4860:4860::8888", G},
  };
  for (const Case& c : cases) {
    Addr a = mustAddr(c.in);
    // Comparing the packed sum catches an unexpected yes as well as a missing one. A result of 4
    // where 6 was wanted means that only IsPrivate went wrong.
    unsigned got = (a.IsLoopback() ? L : 0) | (a.IsPrivate() ? P : 0) | (a.IsGlobalUnicast() ? G : 0) |
                   (a.IsLinkLocalUnicast() ? LLU : 0) | (a.IsLinkLocalMulticast() ? LLM : 0) |
                   (a.IsInterfaceLocalMulticast() ? ILM : 0) | (a.IsMulticast() ? M : 0) | (a.IsUnspecified() ? U : 0);
    EXPECT_EQ(got, c.want) << c.in;
  }
  Addr invalid;
  EXPECT_FALSE(invalid.IsLoopback() || invalid.IsPrivate() || invalid.IsGlobalUnicast() || invalid.IsMulticast() ||
               invalid.IsUnspecified() || invalid.IsLinkLocalUnicast());
}

TEST(Addr, OrderingIsGoCompare) {
  std::vector<Addr> addrs = {mustAddr("fe80::1%eth0"),
                             mustAddr("::ffff:1.2.3.4"),
                             mustAddr("10.0.0.2"),
                             mustAddr("fe80::1"),
                             mustAddr("10.0.0.1"),
                             mustAddr("::1"),
                             Addr()};
  // std::sort relies on operator< being a strict weak ordering, invalid values included.
  std::sort(addrs.begin(), addrs.end());
  std::vector<std::string> got;
  for (const Addr& a : addrs) got.push_back(a.String());
  EXPECT_EQ(got, (std::vector<std::string>{"invalid IP", "10.0.0.1", "10.0.0.2", "::1", "::ffff:1.2.3.4", "fe80::1",
                                           "fe80::1%eth0"}));
}

// ParseIP is narrower than ParseAddr in one way and looser in its result: a zone is refused, and a
// mapped address comes back as IPv4, so "::ffff:7f00:1" gives 127.0.0.1. Shorthand and numeric
// spellings such as "127.1" and "2130706433" are refused by both.
TEST(ParseIP, NetParseIPAcceptance) {
  struct Case {
    std::string_view in;
    std::string_view want;  // "" = not an IP
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::ffff:127.0.0.1", "127.0.0.1"},
      {"::ffff:7f00:1", "127.0.0.1"},
      {"::ffff:0.0.0.0", "0.0.0.0"},
      {"2001:DB8::1", "2001:db8::1"},
      {"fe80::1%eth0", ""},
      {"::ffff:1.2.3.4%eth0", ""},
      {"010.0.0.1", ""},
      {"2130706433", ""},
      {"0x7f.1", ""},
      {"127.1", ""},
      {"[::1]", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto got = ParseIP(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << c.in;
      continue;
    }
    // Fatal, because the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(got->String(), c.want) << c.in;
  }
  // The mapped unspecified address is unspecified once parsed this way.
  EXPECT_TRUE(ParseIP("::ffff:0.0.0.0")->IsUnspecified());
}

// Port and address stand in network byte order in the structures, so 8080 printed back shows that
// the conversion swaps them where the host needs it.
TEST(Sockaddr, ConvertsBothFamilies) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(8080);
  ASSERT_EQ(inet_pton(AF_INET, "127.0.0.1", &in.sin_addr), 1);
  auto v4 = AddrPortFromSockaddr(reinterpret_cast<const sockaddr*>(&in), sizeof in);
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(v4->String(), "127.0.0.1:8080");
  EXPECT_TRUE(v4->addr.IsLoopback());

  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(443);
  ASSERT_EQ(inet_pton(AF_INET6, "fe80::1", &in6.sin6_addr), 1);
  // The numeric scope id becomes the zone in decimal, giving %3 in the text. The brackets keep the
  // port apart from the colons of the address.
  in6.sin6_scope_id = 3;
  auto v6 = AddrPortFromSockaddr(reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->String(), "[fe80::1%3]:443");

  // The same structure is used again, so family and port 443 carry over. The scope id has to be
  // cleared, or the mapped address would print with the zone 3.
  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:10.1.2.3", &in6.sin6_addr), 1);
  in6.sin6_scope_id = 0;
  auto mapped = AddrPortFromSockaddr(reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
  ASSERT_TRUE(mapped.has_value());
  EXPECT_TRUE(mapped->addr.Is4In6());
  EXPECT_TRUE(mapped->addr.IsPrivate());
  EXPECT_EQ(mapped->String(), "[::ffff:10.1.2.3]:443");

  // The length given must cover the whole structure of the family, so one byte less yields no
  // value for either family.
  EXPECT_FALSE(AddrPortFromSockaddr(reinterpret_cast<const sockaddr*>(&in6), sizeof in6 - 1).has_value());
  EXPECT_FALSE(AddrPortFromSockaddr(reinterpret_cast<const sockaddr*>(&in), sizeof in - 1).has_value());
  // A Unix socket address is larger than both IP structures, so it is the family and not the
  // length that gets it refused.
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  EXPECT_FALSE(AddrPortFromSockaddr(reinterpret_cast<const sockaddr*>(&un), sizeof un).has_value());
  EXPECT_FALSE(AddrPortFromSockaddr(nullptr, 0).has_value());
  EXPECT_EQ(AddrPort{}.String(), "invalid AddrPort");
}

TEST(Prefix, ContainsAndMasked) {
  struct Case {
    std::string_view prefix;
    std::vector<std::string_view> in, out;
  };
  const Case cases[] = {
      {"10.0.0.0/8", {"10.0.0.0", "10.1.2.3", "10.255.255.255"}, {"11.0.0.0", "9.255.255.255", "::ffff:10.1.2.3"}},
      {"172.16.0.0/12", {"172.16.0.0", "172.31.255.255"}, {"172.32.0.0", "172.15.255.255"}},
      {"192.168.0.0/16", {"192.168.0.1"}, {"192.169.0.1"}},
      {"fc00::/7", {"fc00::", "fdff:ffff::1"}, {"fe00::1", "fbff::1", "10.0.0.1"}},
      {"fe80::/10", {"fe80::1", "febf::1"}, {"fec0::1", "fe80::1%eth0"}},
      {"0.0.0.0/0", {"0.0.0.0", "255.255.255.255"}, {"::", "::ffff:1.2.3.4"}},
      {"::/0", {"::", "::ffff:1.2.3.4", "ffff::1"}, {"1.2.3.4"}},
      {"1.2.3.4/32", {"1.2.3.4"}, {"1.2.3.5"}},
      {"1.2.3.4/31", {"1.2.3.4", "1.2.3.5"}, {"1.2.3.3", "1.2.3.6"}},
      {"1.2.3.4/8", {"1.9.9.9"}, {"2.0.0.0"}},
      {"::ffff:10.0.0.0/104", {"::ffff:10.9.9.9"}, {"10.9.9.9"}},
      {"2001:db8::/33", {"2001:db8:7fff::1"}, {"2001:db8:8000::1"}},
  };
  for (const Case& c : cases) {
    auto p = ParsePrefix(c.prefix);
    ASSERT_OK(p) << c.prefix;
    for (auto a : c.in) EXPECT_TRUE(p->Contains(mustAddr(a))) << c.prefix << " should contain " << a;
    for (auto a : c.out) EXPECT_FALSE(p->Contains(mustAddr(a))) << c.prefix << " should not contain " << a;
  }

  struct MaskCase {
    std::string_view in, str, masked;
  };
  // A prefix keeps its host bits when printed; Masked clears them and leaves the length alone.
  // With /7 the first byte 255 keeps seven bits and becomes 254. With /17 the second field keeps
  // one bit and becomes 8000. Mapped prefixes count from the start of the 128 bits, so /120 clears
  // just the last byte.
  const MaskCase masks[] = {
      {"1.2.3.4/8", "1.2.3.4/8", "1.0.0.0/8"},
      {"255.255.255.255/7", "255.255.255.255/7", "254.0.0.0/7"},
      {"255.255.255.255/0", "255.255.255.255/0", "0.0.0.0/0"},
      {"255.255.255.255/32", "255.255.255.255/32", "255.255.255.255/32"},
      {"2001:db8::1/32", "2001:db8::1/32", "2001:db8::/32"},
      {"ffff:ffff::/17", "ffff:ffff::/17", "ffff:8000::/17"},
      {"::ffff:1.2.3.4/120", "::ffff:1.2.3.4/120", "::ffff:1.2.3.0/120"},
  };
  for (const MaskCase& m : masks) {
    auto p = ParsePrefix(m.in);
    ASSERT_OK(p) << m.in;
    EXPECT_EQ(p->String(), m.str);
    EXPECT_EQ(p->Masked().String(), m.masked) << m.in;
    EXPECT_EQ(p->Masked().Bits(), p->Bits());
  }

  // The constructor accepts a bad length or address and yields an invalid Prefix, so callers must
  // ask IsValid. Masked and Contains can still be called on one: the first stays invalid, the
  // second answers false.
  EXPECT_FALSE(Prefix(mustAddr("1.2.3.4"), 33).IsValid());
  EXPECT_FALSE(Prefix(mustAddr("1.2.3.4"), -1).IsValid());
  EXPECT_FALSE(Prefix(Addr(), 0).IsValid());
  EXPECT_EQ(Prefix(mustAddr("1.2.3.4"), 33).String(), "invalid Prefix");
  EXPECT_FALSE(Prefix().Masked().IsValid());
  EXPECT_FALSE(Prefix().Contains(mustAddr("1.2.3.4")));
  // Building a Prefix directly drops the zone, whereas ParsePrefix reports one as an error.
  EXPECT_EQ(Prefix(mustAddr("fe80::1%eth0"), 64).addr().Zone(), "");
}

TEST(ParsePrefix, GoErrorTexts) {
  struct Case {
    std::string_view in, want;
  };
  // The length must be plain decimal digits, with no sign and no leading zero. 9223372036854775807
  // is the largest signed 64-bit value, so it converts and is then out of range; one more does not
  // convert and counts as bad bits. A failure in the address part is nested with ParseAddr's own
  // message.
  const Case cases[] = {
      {"1.2.3.4", "netip.ParsePrefix(\"1.2.3.4\"): no '/'"},
      {"1.2.3.4/33", "netip.ParsePrefix(\"1.2.3.4/33\"): prefix length out of range"},
      {"::/129", "netip.ParsePrefix(\"::/129\"): prefix length out of range"},
      {"1.2.3.4/9223372036854775807", "netip.ParsePrefix(\"1.2.3.4/9223372036854775807\"): prefix length out of range"},
      {"1.2.3.4/9223372036854775808",
       "netip.ParsePrefix(\"1.2.3.4/9223372036854775808\"): bad bits after slash: \"9223372036854775808\""},
      {"1.2.3.4/x", "netip.ParsePrefix(\"1.2.3.4/x\"): bad bits after slash: \"x\""},
      {"1.2.3.4/", "netip.ParsePrefix(\"1.2.3.4/\"): bad bits after slash: \"\""},
      {"1.2.3.4/08", "netip.ParsePrefix(\"1.2.3.4/08\"): bad bits after slash: \"08\""},
      {"1.2.3.4/-1", "netip.ParsePrefix(\"1.2.3.4/-1\"): bad bits after slash: \"-1\""},
      {"1.2.3.4/+8", "netip.ParsePrefix(\"1.2.3.4/+8\"): bad bits after slash: \"+8\""},
      {"1.2.3.4/-", "netip.ParsePrefix(\"1.2.3.4/-\"): bad bits after slash: \"-\""},
      {"fe80::1%eth0/64", "netip.ParsePrefix(\"fe80::1%eth0/64\"): IPv6 zones cannot be present in a prefix"},
      {"bad/8", "netip.ParsePrefix(\"bad/8\"): ParseAddr(\"bad\"): unable to parse IP"},
      {"010.0.0.0/8",
       "netip.ParsePrefix(\"010.0.0.0/8\"): ParseAddr(\"010.0.0.0\"): IPv4 field has octet with leading zero"},
  };
  for (const Case& c : cases) {
    auto got = ParsePrefix(c.in);
    ASSERT_ERR(got) << c.in;
    EXPECT_EQ(got.error().message(), c.want);
  }
  // A lone 0 is a valid length; the rule against leading zeros concerns longer numbers such as 08.
  EXPECT_EQ(ParsePrefix("1.2.3.4/0")->Bits(), 0);
}

}  // namespace
}  // namespace vemo::net
