/*
 * Checks splitting "host:port" into its parts, the exact error for each malformed shape, and
 * joining the parts again. Splitting and joining are tied together by a round trip on an IPv6
 * host.
 */
#include "internal/net/hostport.h"

#include <gtest/gtest.h>

#include "tests/support/assertions.h"

namespace vemo::net {
namespace {

// Brackets are removed and a zone such as %lo0 stays in the host. Neither part is validated: the
// port may be a name or empty, and the host may be empty, so callers must check both.
TEST(SplitHostPort, Splits) {
  struct Case {
    std::string_view in, host, port;
  };
  const Case cases[] = {
      {"localhost:http", "localhost", "http"},
      {"h:80", "h", "80"},
      {"127.0.0.1:80", "127.0.0.1", "80"},
      {"[::1]:80", "::1", "80"},
      {"[fe80::1%lo0]:80", "fe80::1%lo0", "80"},
      {"localhost%lo0:80", "localhost%lo0", "80"},
      {"[localhost%lo0]:80", "localhost%lo0", "80"},
      {":80", "", "80"},
      {"h:", "h", ""},
      {"[]:80", "", "80"},
      {":", "", ""},
      {"[::1]:", "::1", ""},
  };
  for (const Case& c : cases) {
    auto got = SplitHostPort(c.in);
    ASSERT_OK(got) << c.in;
    EXPECT_EQ(got->host, c.host) << c.in;
    EXPECT_EQ(got->port, c.port) << c.in;
  }
}

// What follows the first closing bracket picks the error. In "[foo]:[bar]:baz" a colon follows it
// but is not the last one, hence too many colons; in "[foo]bar:baz" a letter follows, hence a
// missing port.
TEST(SplitHostPort, GoErrorTexts) {
  struct Case {
    std::string_view in, reason;
  };
  const Case cases[] = {
      {"h", "missing port in address"},
      {"127.0.0.1", "missing port in address"},
      {"[::1]", "missing port in address"},
      {"[fe80::1%lo0]", "missing port in address"},
      {"[foo:bar]", "missing port in address"},
      {"[foo:bar]baz", "missing port in address"},
      {"[foo]bar:baz", "missing port in address"},
      {"::1:80", "too many colons in address"},
      {"fe80::1%lo0:80", "too many colons in address"},
      {"[foo]:[bar]:baz", "too many colons in address"},
      {"[::1", "missing ']' in address"},
      {"[foo]:[bar]baz", "unexpected '[' in address"},
      {"foo[bar]:baz", "unexpected '[' in address"},
      {"foo]bar:baz", "unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    auto got = SplitHostPort(c.in);
    ASSERT_ERR(got) << c.in;
    EXPECT_EQ(got.error().message(), "address " + std::string(c.in) + ": " + std::string(c.reason));
    // The typed error carries reason and address apart, so code can test them without parsing the
    // message.
    const AddrError* ae = got.error().As<AddrError>();
    ASSERT_NE(ae, nullptr);
    EXPECT_EQ(ae->Err, c.reason);
    EXPECT_EQ(ae->Addr, c.in);
  }
  // Go leaves out the "address …:" part when the address is empty.
  EXPECT_EQ(SplitHostPort("").error().message(), "missing port in address");
}

// A host containing a colon must be bracketed, because SplitHostPort rejects "::1:80" for too many
// colons.
TEST(JoinHostPort, BracketsHostsWithColons) {
  EXPECT_EQ(JoinHostPort("h", "80"), "h:80");
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("fe80::1%lo0", "443"), "[fe80::1%lo0]:443");
  EXPECT_EQ(JoinHostPort("", "80"), ":80");
  auto back = SplitHostPort(JoinHostPort("::1", "8080"));
  ASSERT_OK(back);
  EXPECT_EQ(back->host, "::1");
  EXPECT_EQ(back->port, "8080");
}

}  // namespace
}  // namespace vemo::net
