#include "internal/net/status.h"

#include <gtest/gtest.h>

namespace vemo::net {
namespace {

TEST(StatusText, MatchesGoTable) {
  struct Case {
    int code;
    std::string_view want;
  };
  const Case cases[] = {
      {100, "Continue"},
      {103, "Early Hints"},
      {200, "OK"},
      {203, "Non-Authoritative Information"},
      {207, "Multi-Status"},
      {226, "IM Used"},
      {302, "Found"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {404, "Not Found"},
      {407, "Proxy Authentication Required"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {416, "Requested Range Not Satisfiable"},
      {418, "I'm a teapot"},
      {422, "Unprocessable Entity"},
      {425, "Too Early"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {505, "HTTP Version Not Supported"},
      {508, "Loop Detected"},
      {511, "Network Authentication Required"},
      // Codes Go has no text for.
      {0, ""},
      {-1, ""},
      {209, ""},
      {306, ""},
      {419, ""},
      {509, ""},
      {599, ""},
      {1000, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StatusText(c.code), c.want) << c.code;
  }
}

TEST(StatusText, EveryKnownCodeHasText) {
  int known = 0;
  for (int code = 0; code < 1000; code++) {
    if (!StatusText(code).empty()) known++;
  }
  // Go 1.22's table: 4 + 10 + 8 + 29 + 11 entries.
  EXPECT_EQ(known, 62);
}

}  // namespace
}  // namespace vemo::net
