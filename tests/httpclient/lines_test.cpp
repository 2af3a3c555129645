/*
 * Checks how a byte stream is cut into lines, first in memory and then over HTTP. The LineScanner
 * tests feed it chunks with Write and close the input with Finish, comparing the lines passed to
 * the callback and the error that comes back. The StreamLines tests run a real Client against a
 * local TestServer, where one callback sees the response head before another receives the body
 * line by line. Both layers share the length limit and its error text.
 */
#include "internal/httpclient/lines.h"

#include <gtest/gtest.h>

#include "tests/httpclient/test_server.h"
#include "tests/support/assertions.h"

namespace vemo::httpclient {
namespace {

using testing::RecordedRequest;
using testing::Reply;
using testing::TestServer;

struct Scan {
  std::vector<std::string> lines;
  // The first failing Write, or else the result of Finish. Lines delivered before an error stay in
  // the list.
  core::Error err;
};

// Feeds the chunks one by one, then ends the input.
Scan scan(const std::vector<std::string>& chunks, size_t max) {
  Scan out;
  LineScanner s(
      [&](std::string_view line) -> core::Error {
        // Copies the text, because the callback gets only a view and the result is read after the
        // scanner is gone.
        out.lines.emplace_back(line);
        return {};
      },
      max);
  for (const std::string& c : chunks) {
    // Stores the error and stops at the first chunk that fails, so Finish is not called after a
    // failed Write.
    if ((out.err = s.Write(c))) return out;
  }
  // Only the end of input shows that an unterminated tail is a full line: with "a\nb" the "b" is
  // complete here.
  out.err = s.Finish();
  return out;
}

TEST(LineScanner, GoScanLinesRules) {
  using V = std::vector<std::string>;
  struct Case {
    std::string name;
    V chunks;
    V want;
  };
  // In the split case the CR ends one chunk and its newline starts the next, so whether to drop
  // the CR can't be decided until more input arrives.
  const Case cases[] = {
      {"empty input", {}, {}},
      {"one line", {"a\n"}, {"a"}},
      {"no extra token after the last newline", {"a\nb\n"}, {"a", "b"}},
      {"last line without newline", {"a\nb"}, {"a", "b"}},
      {"empty lines kept", {"\n\na\n"}, {"", "", "a"}},
      {"CRLF", {"a\r\nb\r\n"}, {"a", "b"}},
      {"only one CR dropped", {"a\r\r\n"}, {"a\r"}},
      {"CR inside a line stays", {"a\rb\n"}, {"a\rb"}},
      {"CR at the very end dropped", {"a\r"}, {"a"}},
      {"line split across chunks", {"{\"a\":", "1}\r", "\n{\"b\"", ":2}"}, {"{\"a\":1}", "{\"b\":2}"}},
      {"many lines in one chunk", {"1\n2\n3\n4"}, {"1", "2", "3", "4"}},
  };
  for (const Case& c : cases) {
    // No line here comes near 64 bytes, so a length error can't disturb these cases.
    Scan got = scan(c.chunks, 64);
    EXPECT_OK(got.err) << c.name;
    EXPECT_EQ(got.lines, c.want) << c.name;
  }
}

TEST(LineScanner, TokenTooLong) {
  // With a maximum of 8 a line plus its newline must fit in 8 bytes.
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    bool tooLong;
  };
  // The CR counts towards the limit although it is dropped: "1234567\r\n" takes 9 bytes and fails.
  // An unterminated last line gets no extra byte either, so 8 bytes fail there too.
  const Case cases[] = {
      {"7 bytes and newline", {"1234567\n"}, false},
      {"8 bytes and newline", {"12345678\n"}, true},
      {"8 bytes split over chunks", {"1234", "5678", "\n"}, true},
      {"last line of 7 bytes", {"1234567"}, false},
      {"last line of 8 bytes", {"12345678"}, true},
      {"CRLF line of 6 bytes", {"123456\r\n"}, false},
      {"CRLF line of 7 bytes", {"1234567\r\n"}, true},
      {"short lines then a long one", {"a\nb\n", "123456789"}, true},
  };
  for (const Case& c : cases) {
    Scan got = scan(c.chunks, 8);
    if (c.tooLong) {
      EXPECT_ERR_IS(got.err, ErrTooLong) << c.name;
      EXPECT_EQ(got.err.message(), "bufio.Scanner: token too long") << c.name;
    } else {
      EXPECT_OK(got.err) << c.name;
    }
  }
  // Lines before the long one were delivered.
  EXPECT_EQ(scan({"a\nb\n", "123456789"}, 8).lines, (std::vector<std::string>{"a", "b"}));
}

TEST(LineScanner, CallbackErrorStopsAndSticks) {
  const core::Error stop = core::NewError("stop");
  int calls = 0;
  // Fails on the second line, so of a, b and c the callback never sees c.
  LineScanner s([&](std::string_view) -> core::Error { return ++calls == 2 ? stop : core::Error(); });
  EXPECT_EQ(s.Write("a\nb\nc\n"), stop);
  EXPECT_EQ(calls, 2);
  // After the failure, Write and Finish return the same error without calling back, so the count
  // stays at 2.
  EXPECT_EQ(s.Write("d\n"), stop);
  EXPECT_EQ(s.Finish(), stop);
  EXPECT_EQ(calls, 2);
}

TEST(StreamLines, NDJSONOverHTTP) {
  TestServer server([](const RecordedRequest& req) {
    Reply r;
    r.Chunked = true;
    if (req.Target == "/long") {
      // The 100 bytes exceed the limit of 64 passed for this target below, while the first line
      // fits.
      r.Pieces = {"{\"ok\":1}\n", std::string(100, 'x'), "\n"};
    } else {
      // A break inside the second object and a missing final newline require joining pieces and
      // flushing the tail.
      r.Pieces = {"{\"a\":1}\r\n{\"b\"", ":2}\n", "{\"done\":true}"};
    }
    r.PieceDelay = std::chrono::milliseconds(5);
    return r;
  });
  Client client;
  std::vector<std::string> lines;
  int status = 0;
  auto resp = StreamLines(
      client, core::Context(),
      [&] {
        Request r;
        r.URL = server.url("/ndjson");
        return r;
      }(),
      [&](const Response& head) -> core::Error {
        status = head.StatusCode;
        return {};
      },
      [&](std::string_view line) -> core::Error {
        lines.emplace_back(line);
        return {};
      });
  ASSERT_OK(resp);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(lines, (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}", "{\"done\":true}"}));
  // The bytes went to the line callback, so none are left in the body.
  EXPECT_EQ(resp->Body, "");

  lines.clear();
  Request longReq;
  longReq.URL = server.url("/long");
  auto tooLong = StreamLines(
      client, core::Context(), longReq, nullptr,
      [&](std::string_view line) -> core::Error {
        lines.emplace_back(line);
        return {};
      },
      64);
  ASSERT_ERR(tooLong);
  EXPECT_EQ(tooLong.error().message(), "bufio.Scanner: token too long");
  EXPECT_EQ(lines, std::vector<std::string>{"{\"ok\":1}"});
}

TEST(StreamLines, OnResponseCanRefuse) {
  TestServer server([](const RecordedRequest&) {
    Reply r;
    r.Status = 500;
    r.Reason = "Internal Server Error";
    r.Body = "boom\n";
    return r;
  });
  const core::Error bad = core::NewError("status 500");
  int lines = 0;
  Request req;
  req.URL = server.url();
  auto resp = StreamLines(
      Client(), core::Context(), req,
      [&](const Response& head) { return head.StatusCode == 500 ? bad : core::Error(); },
      [&](std::string_view) -> core::Error {
        ++lines;
        return {};
      });
  ASSERT_ERR(resp);
  EXPECT_EQ(resp.error(), bad);
  EXPECT_EQ(lines, 0);
}

}  // namespace
}  // namespace vemo::httpclient
