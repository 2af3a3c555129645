/*
 * Checks how a title that begins with a question word is recognised at the start of a clause, so
 * that "What Color Is Your Parachute says what" is read as a title and not as a question. The
 * first test covers the whole prefix, and the others pin down smaller readings: a single field,
 * the possessive and connector tokens, and a quoted phrase at the start. Expected words are
 * normalized, in lower case and split at apostrophes, so "What's" gives "what" and "s".
 */
#include "internal/retrieval/source_title.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vemo::retrieval {
namespace {

using Words = std::vector<std::string>;

// Without quotes the title runs while fields look like title words: "What Color Is Your Parachute
// says" stops at the lower-case "says". A connector counts only if a title field follows, so "What
// Cats & dogs need" gives "what cats" with no dangling "and". Quotes mark the end themselves,
// which lets "How to Read a Book" keep its lower-case words. A question word alone is not a title.
TEST(SourceTitle, TitleShapedQuestionWordPrefix) {
  struct Case {
    std::string clause;
    Words want;
  };
  const Case cases[] = {
      {"What Color Is Your Parachute says what about interviews?", {"what", "color", "is", "your", "parachute"}},
      {"When Breath Becomes Air describes what illness?", {"when", "breath", "becomes", "air"}},
      {"What Cats & Dogs Need lists which foods?", {"what", "cats", "and", "dogs", "need"}},
      {"What Cats & dogs need", {"what", "cats"}},
      {"Who's Who names which painters?", {"who", "s", "who"}},
      {"What's Left Behind says what", {"what", "s", "left", "behind"}},
      {"Which 2 Roads \u2013 A Guide to Maps says what?", {"which", "2", "roads", "a", "guide"}},
      {"WHAT IT TAKES says", {"what", "it", "takes"}},
      {"\u201CHow to Read a Book\u201D says what about skimming?", {"how", "to", "read", "a", "book"}},
      {"\"How to Read a Book\" says what about skimming?", {"how", "to", "read", "a", "book"}},
      {"\u201CWhy We Sleep\u201D explains what?", {"why", "we", "sleep"}},
      {"\u201CWhat\u201D says what", {}},
      {"what color is your parachute?", {}},
      {"What matters most?", {}},
      {"The Lean Startup says what?", {}},
      {"\u201Cthe best of\u201D says", {}},
      {"How To - says", {"how", "to"}},
      // Beyond the table.
      {"  What Color Is", {"what", "color", "is"}},       // leading white space is not a field
      {"What Color Is \u2014", {"what", "color", "is"}},  // a connector at the end stops
      {"& What Color", {}},                               // a connector before any title unit stops
      {"What Grey's Anatomy Means", {"what", "grey", "s", "anatomy", "means"}},
      {"What Grey 's Anatomy", {"what", "grey", "s", "anatomy"}},  // a clitic field joins
      {"What \u2019s", {}},                                        // the clitic needs a title after it
      {"What/Why Now", {"what", "why", "now"}},
      {"What / Why Now", {"what", "why", "now"}},
      {"Wha\u0301t Color", {}},   // composed: "whát" is no question word
      {"\u201CHow to Read", {}},  // unclosed quote, first field not a title
      {"\"How Read\" \"x\"", {"how", "read"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clause);
    EXPECT_EQ(retrievalAttributionTitleShapedWhPrefix(c.clause), c.want);
  }
}

// Units and words are counted separately. "Grey's" is one unit but two words, a capital S after
// the apostrophe makes a second unit, and "2.5" is two units but one word. A rejected field must
// report zero units and no words. A lower-case "s" is tolerated after an apostrophe but not after
// a hyphen, as "Cats-s" shows.
TEST(SourceTitle, TitleFields) {
  struct Case {
    std::string field;
    bool ok;
    int units;
    Words words;
  };
  const Case cases[] = {
      {"Color", true, 1, {"color"}},
      {"2024", true, 1, {"2024"}},
      {"U.S.", true, 2, {"u", "s"}},
      {"Grey's", true, 1, {"grey", "s"}},
      {"Grey\u2019S", true, 2, {"grey", "s"}},
      {"(Second", true, 1, {"second"}},
      {"\u00C9cole", true, 1, {"\u00e9cole"}},
      {"2.5", true, 2, {"2.5"}},
      {"matters", false, 0, {}},
      {"iPhone", false, 0, {}},
      {"Cats-s", false, 0, {}},
      {"'s", false, 0, {}},
      {"\u01C5ungla", false, 0, {}},  // title case is not upper case
      {"--", false, 0, {}},
      {"", false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    TitleField got = retrievalAttributionTitleField(c.field);
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.titleUnits, c.units);
    EXPECT_EQ(got.words, c.words);
  }
}

TEST(SourceTitle, CliticsAndConnectors) {
  // Case, a trailing comma and surrounding spaces do not matter, and each of these forms must also
  // pass as a connector.
  for (const char* s : {"'s", "\u2019s", "'S,", " 's "}) {
    EXPECT_TRUE(retrievalAttributionTitleClitic(s)) << s;
    EXPECT_TRUE(retrievalAttributionTitleConnector(s)) << s;
  }
  for (const char* s : {"s", "'t", "'ss", "\"s", "'s's", ""}) EXPECT_FALSE(retrievalAttributionTitleClitic(s)) << s;
  for (const char* s : {"&", "-", "/", "\u2013", "\u2014", " & "})
    EXPECT_TRUE(retrievalAttributionTitleConnector(s)) << s;
  // The spelled-out "and" is no connector, although "&" adds the word "and" to a title.
  for (const char* s : {"&&", "+", "--", "and", ""}) EXPECT_FALSE(retrievalAttributionTitleConnector(s)) << s;
}

TEST(SourceTitle, LeadingQuotedPhrase) {
  EXPECT_EQ(retrievalLeadingQuotedWhPhrase("  \u201CHow to Read\u201D"), (Words{"how", "to", "read"}));
  // Only the first quoted phrase is returned, and lower-case words are accepted because the quotes
  // mark the phrase.
  EXPECT_EQ(retrievalLeadingQuotedWhPhrase("\"why not\" and \"what else\""), (Words{"why", "not"}));
  EXPECT_EQ(retrievalLeadingQuotedWhPhrase("\u201CHow to Read\""), Words{});  // only U+201D closes U+201C
  EXPECT_EQ(retrievalLeadingQuotedWhPhrase("x \"How to\""), Words{});
  // One word is too short for a phrase, just as a quoted "What" gives no prefix above.
  EXPECT_EQ(retrievalLeadingQuotedWhPhrase("\"How\""), Words{});
  EXPECT_EQ(retrievalLeadingQuotedWhPhrase("\"\""), Words{});
  EXPECT_EQ(retrievalLeadingQuotedWhPhrase(""), Words{});
}

}  // namespace
}  // namespace vemo::retrieval
