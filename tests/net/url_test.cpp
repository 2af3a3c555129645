#include "internal/net/url.h"

#include <gtest/gtest.h>

#include "tests/support/assertions.h"

// g++ 12 reports designated initializers that leave members to their
// defaults, which is exactly how the tables below spell URLs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vemo::net {
namespace {

std::string describe(const URL& u) {
  std::string user = "<none>";
  if (u.User) user = u.User->Username + (u.User->PasswordSet ? ":" + u.User->Password : "");
  return "{scheme=" + u.Scheme + " opaque=" + u.Opaque + " user=" + user + " host=" + u.Host + " path=" + u.Path +
         " rawpath=" + u.RawPath + " omithost=" + std::to_string(u.OmitHost) +
         " forcequery=" + std::to_string(u.ForceQuery) + " rawquery=" + u.RawQuery + " fragment=" + u.Fragment +
         " rawfragment=" + u.RawFragment + "}";
}

Userinfo user(std::string name) { return Userinfo{std::move(name), "", false}; }
Userinfo user(std::string name, std::string password) { return Userinfo{std::move(name), std::move(password), true}; }

struct ParseCase {
  std::string in;
  URL want;
  std::string str;  // String() of the result; "" means the input itself
};

TEST(URLParse, FieldsAndStringAsGo) {
  const ParseCase cases[] = {
      {"http://www.google.com", {.Scheme = "http", .Host = "www.google.com"}, ""},
      {"http://www.google.com/", {.Scheme = "http", .Host = "www.google.com", .Path = "/"}, ""},
      {"http://www.google.com/file%20one%26two",
       {.Scheme = "http", .Host = "www.google.com", .Path = "/file one&two", .RawPath = "/file%20one%26two"},
       ""},
      {"http://www.google.com/#file%20one%26two",
       {.Scheme = "http",
        .Host = "www.google.com",
        .Path = "/",
        .Fragment = "file one&two",
        .RawFragment = "file%20one%26two"},
       ""},
      {"ftp://webmaster@www.google.com/",
       {.Scheme = "ftp", .User = user("webmaster"), .Host = "www.google.com", .Path = "/"},
       ""},
      {"ftp://john%20doe@www.google.com/",
       {.Scheme = "ftp", .User = user("john doe"), .Host = "www.google.com", .Path = "/"},
       ""},
      {"http://www.google.com/?", {.Scheme = "http", .Host = "www.google.com", .Path = "/", .ForceQuery = true}, ""},
      {"http://www.google.com/?foo=bar?",
       {.Scheme = "http", .Host = "www.google.com", .Path = "/", .RawQuery = "foo=bar?"},
       ""},
      {"http://www.google.com/a%20b?q=c+d",
       {.Scheme = "http", .Host = "www.google.com", .Path = "/a b", .RawQuery = "q=c+d"},
       ""},
      {"http:www.google.com/?q=go+language",
       {.Scheme = "http", .Opaque = "www.google.com/", .RawQuery = "q=go+language"},
       ""},
      {"http:%2f%2fwww.google.com/?q=go+language",
       {.Scheme = "http", .Opaque = "%2f%2fwww.google.com/", .RawQuery = "q=go+language"},
       ""},
      {"mailto:/webmaster@golang.org", {.Scheme = "mailto", .Path = "/webmaster@golang.org", .OmitHost = true}, ""},
      {"mailto:webmaster@golang.org", {.Scheme = "mailto", .Opaque = "webmaster@golang.org"}, ""},
      {"MaIlTo:webmaster@golang.org",
       {.Scheme = "mailto", .Opaque = "webmaster@golang.org"},
       "mailto:webmaster@golang.org"},
      {"/foo?query=http://bad", {.Path = "/foo", .RawQuery = "query=http://bad"}, ""},
      {"//foo", {.Host = "foo"}, ""},
      {"//user@foo/path?a=b", {.User = user("user"), .Host = "foo", .Path = "/path", .RawQuery = "a=b"}, ""},
      {"///threeslashes", {.Path = "///threeslashes"}, ""},
      {"http://user:password@google.com",
       {.Scheme = "http", .User = user("user", "password"), .Host = "google.com"},
       ""},
      {"http://j@ne:password@google.com",
       {.Scheme = "http", .User = user("j@ne", "password"), .Host = "google.com"},
       "http://j%40ne:password@google.com"},
      {"http://jane:p@ssword@google.com",
       {.Scheme = "http", .User = user("jane", "p@ssword"), .Host = "google.com"},
       "http://jane:p%40ssword@google.com"},
      {"http://j@ne:password@google.com/p@th?q=@go",
       {.Scheme = "http", .User = user("j@ne", "password"), .Host = "google.com", .Path = "/p@th", .RawQuery = "q=@go"},
       "http://j%40ne:password@google.com/p@th?q=@go"},
      {"http://%3Fam:pa%3Fsword@google.com",
       {.Scheme = "http", .User = user("?am", "pa?sword"), .Host = "google.com"},
       ""},
      {"http://@h/", {.Scheme = "http", .User = user(""), .Host = "h", .Path = "/"}, ""},
      {"http://user:@h/", {.Scheme = "http", .User = user("user", ""), .Host = "h", .Path = "/"}, ""},
      {"http://www.google.com/?q=go+language#foo%26bar",
       {.Scheme = "http",
        .Host = "www.google.com",
        .Path = "/",
        .RawQuery = "q=go+language",
        .Fragment = "foo&bar",
        .RawFragment = "foo%26bar"},
       ""},
      {"http://a/#", {.Scheme = "http", .Host = "a", .Path = "/"}, "http://a/"},
      {"file:///home/adg/rabbits", {.Scheme = "file", .Path = "/home/adg/rabbits"}, ""},
      {"file:///C:/FooBar/Baz.txt", {.Scheme = "file", .Path = "/C:/FooBar/Baz.txt"}, ""},
      {"a/b/c", {.Path = "a/b/c"}, ""},
      {"http://[fe80::1]:8080/", {.Scheme = "http", .Host = "[fe80::1]:8080", .Path = "/"}, ""},
      {"http://[fe80::1%25en0]/", {.Scheme = "http", .Host = "[fe80::1%en0]", .Path = "/"}, ""},
      {"http://[fe80::1%25%65%6e%301-._~]:8080/",
       {.Scheme = "http", .Host = "[fe80::1%en01-._~]:8080", .Path = "/"},
       "http://[fe80::1%25en01-._~]:8080/"},
      {"tcp://[2020::2020:20:2020:2020%25Windows%20Loves%20Spaces]:2020",
       {.Scheme = "tcp", .Host = "[2020::2020:20:2020:2020%Windows Loves Spaces]:2020"},
       ""},
      {"http://rest.rsc.io/foo%2fbar/baz%2Fquux?alt=media",
       {.Scheme = "http",
        .Host = "rest.rsc.io",
        .Path = "/foo/bar/baz/quux",
        .RawPath = "/foo%2fbar/baz%2Fquux",
        .RawQuery = "alt=media"},
       ""},
      {"mysql://a,b,c/bar", {.Scheme = "mysql", .Host = "a,b,c", .Path = "/bar"}, ""},
      {"scheme://!$&'()*+,;=hello!:1/path", {.Scheme = "scheme", .Host = "!$&'()*+,;=hello!:1", .Path = "/path"}, ""},
      {"http://host/!$&'()*+,;=:@[hello]",
       {.Scheme = "http", .Host = "host", .Path = "/!$&'()*+,;=:@[hello]", .RawPath = "/!$&'()*+,;=:@[hello]"},
       ""},
      {"http://hello.\xE4\xB8\x96\xE7\x95\x8C.com/foo",
       {.Scheme = "http", .Host = "hello.\xE4\xB8\x96\xE7\x95\x8C.com", .Path = "/foo"},
       "http://hello.%E4%B8%96%E7%95%8C.com/foo"},
      {"http://hello.%e4%b8%96%e7%95%8c.com/foo",
       {.Scheme = "http", .Host = "hello.\xE4\xB8\x96\xE7\x95\x8C.com", .Path = "/foo"},
       "http://hello.%E4%B8%96%E7%95%8C.com/foo"},
      {"http://example.com//foo", {.Scheme = "http", .Host = "example.com", .Path = "//foo"}, ""},
      {"myscheme://authority<\"hi\">/foo", {.Scheme = "myscheme", .Host = "authority<\"hi\">", .Path = "/foo"}, ""},
      {"magnet:?xt=urn:btih:c12fe&dn", {.Scheme = "magnet", .RawQuery = "xt=urn:btih:c12fe&dn"}, ""},
      {"*", {.Path = "*"}, ""},
      // Odd inputs the crawler and configuration checks meet.
      {"HTTP://Example.COM/a b?x=1#f",
       {.Scheme = "http", .Host = "Example.COM", .Path = "/a b", .RawPath = "/a b", .RawQuery = "x=1", .Fragment = "f"},
       "http://Example.COM/a%20b?x=1#f"},
      {"http://[::1]:80/", {.Scheme = "http", .Host = "[::1]:80", .Path = "/"}, ""},
      {"https://HOST:443/x", {.Scheme = "https", .Host = "HOST:443", .Path = "/x"}, ""},
      {"http://a/b?", {.Scheme = "http", .Host = "a", .Path = "/b", .ForceQuery = true}, ""},
      {"http://h:/", {.Scheme = "http", .Host = "h:", .Path = "/"}, ""},
      {"http://h:99999/", {.Scheme = "http", .Host = "h:99999", .Path = "/"}, ""},
      {"https://:80/", {.Scheme = "https", .Host = ":80", .Path = "/"}, ""},
      {"localhost:6333", {.Scheme = "localhost", .Opaque = "6333"}, ""},
      {"/a(b)", {.Path = "/a(b)", .RawPath = "/a(b)"}, ""},
      {"/%7Euser", {.Path = "/~user", .RawPath = "/%7Euser"}, ""},
      {"/a%2Fb", {.Path = "/a/b", .RawPath = "/a%2Fb"}, ""},
      {"/a b", {.Path = "/a b", .RawPath = "/a b"}, "/a%20b"},
      {"/\xC3\xA9\xff", {.Path = "/\xC3\xA9\xff", .RawPath = "/\xC3\xA9\xff"}, "/%C3%A9%FF"},
      {"http://a/b?q=%zz", {.Scheme = "http", .Host = "a", .Path = "/b", .RawQuery = "q=%zz"}, ""},
      {"cache_object/:foo/bar", {.Path = "cache_object/:foo/bar"}, ""},
      {"http://x/?a#b#c",
       {.Scheme = "http", .Host = "x", .Path = "/", .RawQuery = "a", .Fragment = "b#c", .RawFragment = "b#c"},
       "http://x/?a#b%23c"},
  };
  for (const ParseCase& c : cases) {
    auto got = URL::Parse(c.in);
    ASSERT_OK(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in << "\n got  " << describe(*got) << "\n want " << describe(c.want);
    EXPECT_EQ(got->String(), c.str.empty() ? c.in : c.str) << c.in;
  }
}

TEST(URLParse, ErrorsReadAsGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"127.0.0.1:6333", "parse \"127.0.0.1:6333\": first path segment in URL cannot contain colon"},
      {"cache_object:foo", "parse \"cache_object:foo\": first path segment in URL cannot contain colon"},
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"http://x:namedport", "parse \"http://x:namedport\": invalid port \":namedport\" after host"},
      {"http://[::1]:namedport", "parse \"http://[::1]:namedport\": invalid port \":namedport\" after host"},
      {"http://[::1]a", "parse \"http://[::1]a\": invalid port \"a\" after host"},
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"mysql://x@y(1.2.3.4:123)/foo", "parse \"mysql://x@y(1.2.3.4:123)/foo\": invalid port \":123)\" after host"},
      {"http://a b.com/", "parse \"http://a b.com/\": invalid character \" \" in host name"},
      {"http://a{b}/", "parse \"http://a{b}/\": invalid character \"{\" in host name"},
      {"http://%41:8080/", "parse \"http://%41:8080/\": invalid URL escape \"%41\""},
      {"http://[%10::1]/", "parse \"http://[%10::1]/\": invalid URL escape \"%10\""},
      {"http://[fe80::1%en0]/", "parse \"http://[fe80::1%en0]/\": invalid URL escape \"%en\""},
      {"http://[fe80::1%25%0A]/", "parse \"http://[fe80::1%25%0A]/\": invalid URL escape \"%0A\""},
      {"%zz", "parse \"%zz\": invalid URL escape \"%zz\""},
      {"/%\xC2\xA0x", "parse \"/%\\u00a0x\": invalid URL escape \"%\\u00a0\""},
      {"/%\xC3\xA9x", "parse \"/%\xC3\xA9x\": invalid URL escape \"%\xC3\xA9\""},
      {"/a%4", "parse \"/a%4\": invalid URL escape \"%4\""},
      {"http://h/%zz#frag", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/#%zz", "parse \"http://h/#%zz\": invalid URL escape \"%zz\""},
      {"http://a b@h/", "parse \"http://a b@h/\": net/url: invalid userinfo"},
      {"http://\xC3\xA9@h/", "parse \"http://\xC3\xA9@h/\": net/url: invalid userinfo"},
      {"http://u%zz@h/", "parse \"http://u%zz@h/\": invalid URL escape \"%zz\""},
      {"http://a/\x01", "parse \"http://a/\\x01\": net/url: invalid control character in URL"},
      {"http://a/\x7f", "parse \"http://a/\\x7f\": net/url: invalid control character in URL"},
      {"http://a/b\nc", "parse \"http://a/b\\nc\": net/url: invalid control character in URL"},
      {" http://a/\t", "parse \" http://a/\\t\": net/url: invalid control character in URL"},
  };
  for (const Case& c : cases) {
    auto got = URL::Parse(c.in);
    ASSERT_ERR(got) << c.in << " parsed as " << describe(*got);
    EXPECT_EQ(got.error().message(), c.want);
    const URLError* ue = got.error().As<URLError>();
    ASSERT_NE(ue, nullptr) << c.in;
    EXPECT_EQ(ue->Op, "parse");
    EXPECT_TRUE(c.want.ends_with("\": " + ue->Err.message())) << c.in;
    // A failure before the fragment names the URL without it, as Go does.
    bool inFragment = c.in.find('#') == std::string::npos || c.in.find("#%zz") != std::string::npos;
    EXPECT_EQ(ue->URL, inFragment ? c.in : c.in.substr(0, c.in.find('#'))) << c.in;
  }
  // The reason stays reachable as the wrapped cause, with its own type.
  auto bad = URL::Parse("http://h/%zz");
  ASSERT_ERR(bad);
  const EscapeError* ee = bad.error().As<EscapeError>();
  ASSERT_NE(ee, nullptr);
  EXPECT_EQ(ee->Escape, "%zz");
}

TEST(URLParse, RequestURI) {
  auto path = URL::ParseRequestURI("/a%20b?x=1#notfrag");
  ASSERT_OK(path);
  EXPECT_EQ(path->Path, "/a b");
  EXPECT_EQ(path->RawQuery, "x=1#notfrag");
  EXPECT_EQ(path->Fragment, "");

  auto abs = URL::ParseRequestURI("http://h/p");
  ASSERT_OK(abs);
  EXPECT_EQ(abs->Host, "h");

  // Without a scheme, "//x" is a path, not a host.
  auto slashes = URL::ParseRequestURI("//x/y");
  ASSERT_OK(slashes);
  EXPECT_EQ(slashes->Host, "");
  EXPECT_EQ(slashes->Path, "//x/y");

  EXPECT_EQ(URL::ParseRequestURI("").error().message(), "parse \"\": empty url");
  EXPECT_EQ(URL::ParseRequestURI("foo").error().message(), "parse \"foo\": invalid URI for request");
  EXPECT_EQ(URL::ParseRequestURI("*")->Path, "*");
}

TEST(URL, HostnameAndPort) {
  struct Case {
    std::string host, hostname, port;
  };
  const Case cases[] = {
      {"example.com", "example.com", ""},
      {"example.com:8080", "example.com", "8080"},
      {"HOST:443", "HOST", "443"},
      {"h:", "h", ""},
      {":80", "", "80"},
      {"[::1]", "::1", ""},
      {"[::1]:80", "::1", "80"},
      {"[fe80::1%en0]:8080", "fe80::1%en0", "8080"},
      {"[fe80::1%en0]", "fe80::1%en0", ""},
      {"a:b", "a:b", ""},
      {"[::1]:x", "[::1]:x", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    URL u{.Host = c.host};
    EXPECT_EQ(u.Hostname(), c.hostname) << c.host;
    EXPECT_EQ(u.Port(), c.port) << c.host;
  }
  auto zoned = URL::Parse("http://[fe80::1%25en0]:8080/");
  ASSERT_OK(zoned);
  EXPECT_EQ(zoned->Hostname(), "fe80::1%en0");
  EXPECT_EQ(zoned->Port(), "8080");
}

TEST(URL, StringOfBuiltURLs) {
  struct Case {
    URL u;
    std::string want;
  };
  const Case cases[] = {
      {{.Scheme = "http", .Host = "www.google.com", .Path = "search"}, "http://www.google.com/search"},
      {{.Path = "this:that"}, "./this:that"},
      {{.Path = "here/this:that"}, "here/this:that"},
      {{.Scheme = "http", .Host = "www.google.com", .Path = "this:that"}, "http://www.google.com/this:that"},
      {{.Scheme = "http", .Host = "h", .Path = "/a?b#c"}, "http://h/a%3Fb%23c"},
      {{.Scheme = "http", .Host = "h", .Path = "/a b", .RawPath = "/a%2zb"}, "http://h/a%20b"},
      {{.Scheme = "http", .Host = "h", .Path = "/a/b", .RawPath = "/a%2Fc"}, "http://h/a/b"},
      {{.Scheme = "http", .Host = "h", .Fragment = "a b\"<'!()*"}, "http://h#a%20b%22%3C%27!()*"},
      {{.Scheme = "http", .User = user("a b", "c:d@e/f?"), .Host = "h"}, "http://a%20b:c%3Ad%40e%2Ff%3F@h"},
      {{.Scheme = "http", .Host = "a b"}, "http://a%20b"},
      {{.Scheme = "file", .Path = "/etc"}, "file:///etc"},
      {{.Scheme = "file", .Path = "/etc", .OmitHost = true}, "file:/etc"},
      {{.Scheme = "http", .User = user(""), .Host = "h"}, "http://@h"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.u.String(), c.want) << describe(c.u);
  }
}

TEST(URL, EscapedPathKeepsValidRawSpelling) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"/a b", "/a%20b"}, {"/a%2Fb", "/a%2Fb"}, {"/a(b)", "/a(b)"},     {"/%7Euser", "/%7Euser"}, {"/a%20b", "/a%20b"},
      {"/x[y]", "/x[y]"}, {"/a\"b", "/a%22b"},  {"/a{b}", "/a%7Bb%7D"}, {"/%c3%a9", "/%c3%a9"},
  };
  for (const Case& c : cases) {
    auto u = URL::Parse("http://h" + c.in);
    ASSERT_OK(u) << c.in;
    EXPECT_EQ(u->EscapedPath(), c.want) << c.in;
  }
}

TEST(URL, RedactedHidesOnlyThePassword) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"http://user:password@example.com/x", "http://user:xxxxx@example.com/x"},
      {"http://user:@example.com", "http://user:xxxxx@example.com"},
      {"http://:password@example.com", "http://:xxxxx@example.com"},
      {"http://user@example.com", "http://user@example.com"},
      {"http://example.com/?token=abc", "http://example.com/?token=abc"},
  };
  for (const Case& c : cases) {
    auto u = URL::Parse(c.in);
    ASSERT_OK(u) << c.in;
    EXPECT_EQ(u->Redacted(), c.want) << c.in;
    EXPECT_EQ(u->String(), c.in);  // the URL itself is unchanged
  }
}

TEST(URL, RequestURIAndQuery) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"http://example.com", "/"},
      {"http://example.com/a b", "/a%20b"},
      {"http://example.com/?q=1", "/?q=1"},
      {"http://example.com/a?", "/a?"},
      {"http://example.com/a%2Fb?x#f", "/a%2Fb?x"},
      {"mailto:x@y?subject=hi", "x@y?subject=hi"},
  };
  for (const Case& c : cases) {
    auto u = URL::Parse(c.in);
    ASSERT_OK(u) << c.in;
    EXPECT_EQ(u->RequestURI(), c.want) << c.in;
  }
  EXPECT_EQ((URL{.Scheme = "http", .Opaque = "//h/p", .RawQuery = "q"}).RequestURI(), "http://h/p?q");

  auto u = URL::Parse("http://h/?a=1&b=x+y&a=2&c;d=3&e=%zz");
  ASSERT_OK(u);
  Values q = u->Query();
  EXPECT_EQ(q.All("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(q.Get("b"), "x y");
  EXPECT_FALSE(q.Has("c"));
  EXPECT_FALSE(q.Has("e"));
  EXPECT_TRUE(u->IsAbs());
  EXPECT_FALSE(URL::Parse("/x")->IsAbs());
}

TEST(URL, ResolveReferenceRFC3986) {
  struct Case {
    std::string base, ref, want;
  };
  const std::string b = "http://a/b/c/d;p?q";
  const Case cases[] = {
      // Normal examples.
      {b, "g:h", "g:h"},
      {b, "g", "http://a/b/c/g"},
      {b, "./g", "http://a/b/c/g"},
      {b, "g/", "http://a/b/c/g/"},
      {b, "/g", "http://a/g"},
      {b, "//g", "http://g"},
      {b, "?y", "http://a/b/c/d;p?y"},
      {b, "g?y", "http://a/b/c/g?y"},
      {b, "#s", "http://a/b/c/d;p?q#s"},
      {b, "g#s", "http://a/b/c/g#s"},
      {b, "g?y#s", "http://a/b/c/g?y#s"},
      {b, ";x", "http://a/b/c/;x"},
      {b, "g;x", "http://a/b/c/g;x"},
      {b, "g;x?y#s", "http://a/b/c/g;x?y#s"},
      {b, "", "http://a/b/c/d;p?q"},
      {b, ".", "http://a/b/c/"},
      {b, "./", "http://a/b/c/"},
      {b, "..", "http://a/b/"},
      {b, "../", "http://a/b/"},
      {b, "../g", "http://a/b/g"},
      {b, "../..", "http://a/"},
      {b, "../../", "http://a/"},
      {b, "../../g", "http://a/g"},
      // Abnormal examples.
      {b, "../../../g", "http://a/g"},
      {b, "../../../../g", "http://a/g"},
      {b, "/./g", "http://a/g"},
      {b, "/../g", "http://a/g"},
      {b, "g.", "http://a/b/c/g."},
      {b, ".g", "http://a/b/c/.g"},
      {b, "g..", "http://a/b/c/g.."},
      {b, "..g", "http://a/b/c/..g"},
      {b, "./../g", "http://a/b/g"},
      {b, "./g/.", "http://a/b/c/g/"},
      {b, "g/./h", "http://a/b/c/g/h"},
      {b, "g/../h", "http://a/b/c/h"},
      {b, "g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {b, "g;x=1/../y", "http://a/b/c/y"},
      {b, "g?y/./x", "http://a/b/c/g?y/./x"},
      {b, "g?y/../x", "http://a/b/c/g?y/../x"},
      {b, "g#s/./x", "http://a/b/c/g#s/./x"},
      {b, "g#s/../x", "http://a/b/c/g#s/../x"},
      {b, "http:g", "http:g"},
      // A reference with its own scheme or host keeps them; its path is cleaned.
      {b, "https://x/./y/..", "https://x/"},
      {b, "//g/d/e/../f?y#s", "http://g/d/f?y#s"},
      {"http://foo.com?a=b", "https://bar.com/", "https://bar.com/"},
      {"http://foo.com/", "https://bar.com/?", "https://bar.com/?"},
      {"http://foo.com/bar", "mailto:foo@example.com", "mailto:foo@example.com"},
      // Query, fragment and empty references.
      {"http://foo.com/bar?a=b#f", "", "http://foo.com/bar?a=b#f"},
      {"http://foo.com/bar?a=b#f", "#g", "http://foo.com/bar?a=b#g"},
      {"http://foo.com/bar?a=b", "?", "http://foo.com/bar?"},
      {"http://foo.com/bar", "?x=1", "http://foo.com/bar?x=1"},
      {"http://user:pw@foo.com/dir/x", "y", "http://user:pw@foo.com/dir/y"},
      {"http://foo.com", "x", "http://foo.com/x"},
      {"http://foo.com", ".", "http://foo.com/"},
      {"http://foo.com/dir/", "a%20b", "http://foo.com/dir/a%20b"},
      {"http://foo.com/a%2Fb/c", "d", "http://foo.com/a%2Fb/d"},
      {"http://foo.com/", "#!$&%27()*+,;=", "http://foo.com/#!$&%27()*+,;="},
      {"mailto:x@y", "", "mailto:x@y"},
  };
  for (const Case& c : cases) {
    auto base = URL::Parse(c.base);
    ASSERT_OK(base) << c.base;
    auto ref = URL::Parse(c.ref);
    ASSERT_OK(ref) << c.ref;
    EXPECT_EQ(base->ResolveReference(*ref).String(), c.want) << c.base << " + " << c.ref;
    auto viaParse = base->ParseRef(c.ref);
    ASSERT_OK(viaParse);
    EXPECT_EQ(viaParse->String(), c.want) << c.base << " + " << c.ref;
  }
  EXPECT_ERR(URL::Parse(b)->ParseRef("%zz"));
}

}  // namespace
}  // namespace vemo::net
