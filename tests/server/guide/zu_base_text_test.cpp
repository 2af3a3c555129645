// The text kit every guide sentence is written with.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/indexer/manifest.h"
#include "internal/server/guide/zu_base.h"

namespace vemo::server {
namespace {

// Pins the exact wording of the helpers that build guide sentences: counted nouns, verb agreement,
// capped name lists, document titles, dates, and the lines that say where a fact came from.
// Expected values are whole strings, so a changed comma, plural or capital fails a test. The tests
// share no state and may run in any order.
TEST(ZUText, CountsAndAgreement) {
  struct Case {
    int64_t n;
    const char* count;
    const char* agree;
  } cases[] = {
      {0, "0 jobs are", "rest"},
      {1, "1 job is", "rests"},
      {2, "2 jobs are", "rest"},
      {-1, "-1 jobs are", "rest"},
  };
  // Only 1 takes the singular. Both 0 and -1 go with the plural, so neither n <= 1 nor an absolute
  // value would do as the test.
  for (const Case& c : cases) {
    EXPECT_EQ(zuCount(c.n, "job is", "jobs are"), c.count);
    EXPECT_EQ(zuAgree(c.n, "rests", "rest"), c.agree);
  }
}

TEST(ZUText, NamesAreCappedWithTheRestCounted) {
  auto names = [](int n) {
    std::vector<std::string> out;
    for (int i = 1; i <= n; ++i) out.push_back("n" + std::to_string(i));
    return out;
  };
  EXPECT_EQ(zuNames({}, zuNamesShown), "");
  EXPECT_EQ(zuNames(names(1), zuNamesShown), "n1");
  EXPECT_EQ(zuNames(names(12), zuNamesShown), "n1, n2, n3, n4, n5, n6, n7, n8, n9, n10, n11, n12");
  // With a cap of 12, 13 names leave 13 - 12 = 1, written as a word. From two upwards the
  // remainder is a digit, as 14 - 12 = 2 in the next case.
  EXPECT_EQ(zuNames(names(13), zuNamesShown), "n1, n2, n3, n4, n5, n6, n7, n8, n9, n10, n11, n12, and one more");
  EXPECT_EQ(zuNames(names(14), zuNamesShown), "n1, n2, n3, n4, n5, n6, n7, n8, n9, n10, n11, n12, and 2 more");
  // The cap is the caller's argument: 15 names capped at 2 leave 13.
  EXPECT_EQ(zuNames(names(15), 2), "n1, n2, and 13 more");
}

TEST(ZUText, TitleFallsBackToOrigins) {
  struct Case {
    const char* title;
    const char* display;
    const char* origin;
    const char* want;
  } cases[] = {
      {"  Tax guide ", "shown", "origin", "Tax guide"},
      {"   ", " shown.pdf ", "origin", "shown.pdf"},
      {"", "", "  /data/a.txt ", "/data/a.txt"},
      {"", " ", " ", ""},
  };
  // A field of blanks counts as missing, and the chosen one comes back trimmed: title "   " with
  // display " shown.pdf " gives "shown.pdf". When all three are blank the result is empty.
  for (const Case& c : cases) {
    indexer::DocRecord r;
    r.Title = c.title;
    r.DisplayOrigin = c.display;
    r.Origin = c.origin;
    EXPECT_EQ(zuTitleOf(r), c.want);
  }
}

TEST(ZUText, DateInLocalTimeWithEnglishMonths) {
  // An unset time gives no text, so a sentence never shows a made-up date.
  EXPECT_EQ(zuDate(core::Time()), "");
  const core::Location local = core::Location::Local();
  EXPECT_EQ(zuDate(core::Date(2026, 3, 7, 0, 0, 0, 0, local)), "7 March 2026");
  // The last nanosecond of the day must still give the same day as midnight above.
  EXPECT_EQ(zuDate(core::Date(2026, 3, 7, 23, 59, 59, 999999999, local)), "7 March 2026");
  EXPECT_EQ(zuDate(core::Date(2025, 12, 31, 12, 0, 0, 0, local)), "31 December 2025");
  // The day is the local day even when the time was made in another zone.
  core::Time utc = core::Date(2026, 1, 15, 12, 0, 0, 0, core::Location::UTC());
  // The expected day is computed because it depends on the machine's zone: noon UTC on the 15th is
  // already the 16th at UTC+12 or later. The month is January either way.
  core::Time asLocal = utc.Local();
  EXPECT_EQ(zuDate(utc), std::to_string(asLocal.Day()) + " January 2026");
}

TEST(ZUText, CannotReadAndFactSources) {
  EXPECT_EQ(zuCannotRead("your library"),
            "I cannot read your library right now, so I will not give you a number for it.");
  EXPECT_EQ(zuFromLibrary(0), "from your library, 0 sources");
  EXPECT_EQ(zuFromLibrary(1), "from your library, 1 source");
  EXPECT_EQ(zuFromReviewInbox(3), "from the Review inbox, 3 notes");
  EXPECT_EQ(zuFromNotes(1), "from your Working Knowledge notes, 1 note");
  // "waiting" reads the same for one and for many, unlike the nouns in the other sources.
  EXPECT_EQ(zuFromApprovals(1), "from Other approvals, 1 waiting");
  EXPECT_EQ(zuFromApprovals(3), "from Other approvals, 3 waiting");
  EXPECT_EQ(zuFromJobs(2), "from this app's own job list, 2 jobs running");
  EXPECT_EQ(zuFromJobs(1), "from this app's own job list, 1 job running");
  // Each of the two numbers picks its own plural, so both mixed pairs are tried.
  EXPECT_EQ(zuFromSearch(1, 2), "from a search of your library, 1 matching passage in 2 sources");
  EXPECT_EQ(zuFromSearch(5, 1), "from a search of your library, 5 matching passages in 1 source");
}

}  // namespace
}  // namespace vemo::server
