// The words for a service request that got no answer in its time.
#include "internal/httpclient/no_answer.h"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/core/context.h"
#include "internal/httpclient/httpclient.h"
#include "tests/httpclient/test_server.h"
#include "tests/support/assertions.h"

namespace vemo::httpclient {
namespace {

using namespace std::chrono_literals;

// What the client gives for a server that never sends its headers, under
// each bound that can end the wait, and for a refused connection.
TEST(NoAnswerInTime, TellsTheTimeOutsFromOtherFailures) {
  testing::TestServer server([](const testing::RecordedRequest&) {
    testing::Reply r;
    r.HeaderDelay = 60s;  // far beyond any bound below
    return r;
  });
  Request req;
  req.URL = server.url("/slow");

  Options overall;
  overall.Timeout = 150ms;
  auto timedOut = Client(overall).Do(core::Context(), req);
  ASSERT_ERR(timedOut);
  EXPECT_TRUE(NoAnswerInTime(timedOut.error())) << timedOut.error().message();

  Options headers;
  headers.ResponseHeaderTimeout = 150ms;
  auto noHeaders = Client(headers).Do(core::Context(), req);
  ASSERT_ERR(noHeaders);
  EXPECT_TRUE(NoAnswerInTime(noHeaders.error())) << noHeaders.error().message();

  auto [ctx, cancel] = core::WithTimeout(core::Context(), 150ms);
  auto bounded = Client().Do(ctx, req);
  cancel();
  ASSERT_ERR(bounded);
  EXPECT_TRUE(NoAnswerInTime(bounded.error())) << bounded.error().message();

  Request refused;
  refused.URL = "http://127.0.0.1:1/";
  auto closed = Client().Do(core::Context(), refused);
  ASSERT_ERR(closed);
  EXPECT_FALSE(NoAnswerInTime(closed.error())) << closed.error().message();
  EXPECT_FALSE(NoAnswerInTime(core::Error()));
  EXPECT_FALSE(NoAnswerInTime(core::ErrCanceled));
}

// A time-out becomes the words and keeps its kinds; any other failure, and
// success, come back as they were.
TEST(SayNoAnswer, WordsOnlyForATimeOutAndItsKindsStay) {
  testing::TestServer server([](const testing::RecordedRequest&) {
    testing::Reply r;
    r.HeaderDelay = 60s;  // far beyond the bound below
    return r;
  });
  Request req;
  req.URL = server.url("/slow");
  Options bounded;
  bounded.Timeout = 150ms;
  auto timedOut = Client(bounded).Do(core::Context(), req);
  ASSERT_ERR(timedOut);
  core::Error said = SayNoAnswer(timedOut.error(), "The search index", 150ms, ", so nothing was changed.");
  EXPECT_EQ(said.message(), "The search index did not answer within 150 ms, so nothing was changed.");
  EXPECT_ERR_IS(said, ErrClientTimeout);
  EXPECT_TRUE(NoAnswerInTime(said));

  Request refused;
  refused.URL = "http://127.0.0.1:1/";
  auto closed = Client().Do(core::Context(), refused);
  ASSERT_ERR(closed);
  EXPECT_EQ(SayNoAnswer(closed.error(), "The search index", 150ms).message(), closed.error().message());
  EXPECT_OK(SayNoAnswer(core::Error(), "The search index", 150ms));
}

TEST(DidNotAnswerWithin, SaysTheTimeInWholeUnits) {
  const struct {
    std::chrono::milliseconds within;
    const char* want;
  } cases[] = {
      {10s, "The search index did not answer within 10 s"},
      {120s, "The search index did not answer within 120 s"},
      {1500ms, "The search index did not answer within 1 s"},
      {200ms, "The search index did not answer within 200 ms"},
      {0ms, "The search index did not answer in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.within.count());
    EXPECT_EQ(DidNotAnswerWithin("The search index", c.within), c.want);
  }
}

}  // namespace
}  // namespace vemo::httpclient
