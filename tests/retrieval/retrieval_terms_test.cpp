/*
 * Pins how text becomes terms and how terms are compared. Cutting comes first: text is composed,
 * lower-cased and split, with a capitalisation flag kept for each term. On those terms rest the
 * stop-word filter, the tolerant same-word rule, the term set that indexes that rule by a key, and
 * the phrase searches. The indexed set and the linear phrase search are also run against their
 * literal readings on random input with fixed seeds, so a failure comes back on the next run.
 */
#include "internal/retrieval/retrieval_terms.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/core/utf8.h"
#include "tests/retrieval/literal_readings.h"

namespace vemo::retrieval {
namespace {

using Words = std::vector<std::string>;

// A full stop stays inside a term only between digits: "3.5" is one term, "v2.x" is two and ".5"
// gives "5". An ampersand turns into the word "and" wherever it stands, so "a&&b" gives four
// terms.
TEST(RetrievalTerms, CutsTextIntoLowerCaseNFCTerms) {
  struct Case {
    const char* name;
    std::string text;
    Words want;
  };
  // Composition is NFC and not NFKC, so the superscript two and the one-half sign stay as they
  // are. Lower-casing maps one code point to one, which is why the last sigma does not take its
  // word-final form.
  const Case cases[] = {
      {"empty", "", {}},
      {"punctuation only", "?!", {}},
      {"ampersand inside a word", "R&D", {"r", "and", "d"}},
      {"ampersand between words", "Rock & Roll", {"rock", "and", "roll"}},
      {"ampersand alone", "&", {"and"}},
      {"two ampersands", "a&&b", {"a", "and", "and", "b"}},
      {"decimal", "3.5", {"3.5"}},
      {"version", "1.2.3", {"1.2.3"}},
      {"abbreviation", "e.g.", {"e", "g"}},
      {"trailing full stop", "A4.", {"a4"}},
      {"leading full stop", ".5", {"5"}},
      {"double full stop", "1..2", {"1", "2"}},
      {"full stop after a letter", "v2.x", {"v2", "x"}},
      {"hyphen", "e-mail", {"e", "mail"}},
      {"apostrophe", "don't", {"don", "t"}},
      {"combining mark composed first", "Cafe\u0301", {"caf\u00e9"}},
      {"angstrom sign", "\u212B", {"\u00e5"}},
      {"simple lower case", "\u0130stanbul \u03A3\u039F\u03A3", {"istanbul", "\u03C3\u03BF\u03C3"}},
      {"numbers of every kind", "\u00B2 \u216B \u00BD", {"\u00B2", "\u217B", "\u00BD"}},
      {"symbols separate", "a\u00D7b+c", {"a", "b", "c"}},
      {"invalid bytes separate",
       "a\xff"
       "b\xE2\x82"
       "c",
       {"a", "b", "c"}},
      {"format characters separate", "a\u200Bb", {"a", "b"}},
      {"white space of every kind", "\u00A0a\u3000b\n", {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(normalizedRetrievalTerms(c.text), c.want);
    // Flag i belongs to term i, so both functions must cut every text alike.
    EXPECT_EQ(normalizedRetrievalTermCapitalization(c.text).size(), c.want.size());
  }
}

TEST(RetrievalTerms, LetterOrNumberTest) {
  for (char32_t r : {U'a', U'Z', U'0', char32_t{0xE9}, char32_t{0xB2}, char32_t{0x216B}, char32_t{0x01C5}}) {
    EXPECT_TRUE(retrievalLetterOrNumber(r)) << static_cast<uint32_t>(r);
  }
  // U+0301 by itself is no letter, so an accent left uncomposed would split its word. U+FFFD,
  // which invalid bytes decode to, must separate too.
  for (char32_t r : {U'.', U'&', U'_', U' ', char32_t{0x301}, char32_t{0xD7}, char32_t{0xFFFD}, char32_t{0x200B}}) {
    EXPECT_FALSE(retrievalLetterOrNumber(r)) << static_cast<uint32_t>(r);
  }
}

// The first character of the term decides, so "iPhone" is not capitalised; digits and the "and"
// made from an ampersand are not either.
TEST(RetrievalTerms, CapitalizationFlagsFollowTheTerms) {
  struct Case {
    std::string text;
    std::vector<bool> want;
  };
  const Case cases[] = {
      {"R&D Budget", {true, false, true, true}},
      {"iPhone", {false}},
      {"2024 Report", {false, true}},
      {"E\u0301clair", {true}},  // composed to É before the test
      {"\u01C5ungla", {false}},  // title case is not upper case
      {"3.5 Kg & x", {false, true, false, false}},
      {"", {}},
      {"&&", {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(normalizedRetrievalTermCapitalization(c.text), c.want);
  }
}

// Length and stop words do not act on digits: "AI" is dropped for its two letters, while "2" and
// "3d" stay.
TEST(RetrievalTerms, MeaningfulQueryTerms) {
  struct Case {
    std::string question;
    TermSet want;
  };
  const Case cases[] = {
      {"Who is the CEO of Acme?", {"ceo", "acme"}}, {"What is it?", {}}, {"AI 2", {"2"}}, {"f\u00fcr according", {}},
      {"fu\u0308r welche Regeln", {"regeln"}},  // NFC makes the stop word match
      {"\u00DCber 3D", {"\u00fcber", "3d"}},        {"ok ok ok", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    EXPECT_EQ(meaningfulRetrievalQueryTerms(c.question), c.want);
  }
}

// Unequal terms need six code points or more and no digit. Then either one extends the other by at
// most three, or they share at least eight and each has at most two left over. "approaches" and
// "approached" share nine with one left on each side and match; "regulate" and "regulation" share
// seven with one and three left and do not.
TEST(RetrievalTerms, SameWordAndVariantKeys) {
  struct Case {
    const char* left;
    const char* right;
    bool want;
  };
  const Case cases[] = {
      {"protect", "protection", true},  // tails 0 and 3
      {"protection", "protect", true},
      {"organisation", "organisations", true},
      {"international", "internationally", true},
      {"approaches", "approached", true},  // shared 9, tails 1 and 1
      {"regulate", "regulation", false},   // shared 7, both tails non-zero
      {"categories", "category", false},
      {"organise", "organize", false},
      {"covid19", "covid19s", false},        // numbers
      {"model", "models", false},            // five code points
      {"protect", "protectionism", false},   // tail 6
      {"abcdefgh", "abcdefgx", false},       // shared 7, tails 1 and 1
      {"abcdefghij", "abcdefghxy", true},    // shared 8, tails 2 and 2
      {"abcdefghij", "abcdefghxyz", false},  // tail 3
      {"same", "same", true},                // equal terms always match
      {"12345", "12345", true},
      {"\u00e9cole12", "\u00e9cole12", true},
      {"\u00e9tudiant", "\u00e9tudiants", true},  // code points, not bytes
      {"\u00e9tudian", "\u00e9tudiantes", true},  // tails 0 and 3
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.left) + " / " + c.right);
    EXPECT_EQ(retrievalTermsSameWord(c.left, c.right), c.want);
    EXPECT_EQ(retrievalTermsSameWord(c.right, c.left), c.want);
  }

  // The key is the first six code points. Two unequal terms that count as the same word share at
  // least those six, so a lookup under one key cannot lose a match.
  EXPECT_EQ(retrievalTermVariantKey("protection"), "protec");
  EXPECT_EQ(retrievalTermVariantKey("\u00e9tudiants"), "\u00e9tudia");
  EXPECT_EQ(retrievalTermVariantKey("models"), "models");
  EXPECT_EQ(retrievalTermVariantKey("model"), std::nullopt);
  EXPECT_EQ(retrievalTermVariantKey("covid19s"), std::nullopt);
  EXPECT_EQ(retrievalTermVariantKey("\u00e9cole"), std::nullopt);  // five code points, six bytes
}

TEST(RetrievalTerms, TermSetMembershipToleratesEndings) {
  retrievalTermSet protection = newRetrievalTermSet({"protection"});
  EXPECT_TRUE(protection.has("protection"));
  EXPECT_TRUE(protection.has("protect"));
  EXPECT_TRUE(protection.has("protections"));
  EXPECT_FALSE(protection.has("prot"));
  EXPECT_TRUE(protection.has("protectionism"));  // three more code points
  // Four code points more than "protection", one past the limit.
  EXPECT_FALSE(protection.has("protectionisms"));

  retrievalTermSet model = newRetrievalTermSet({"model", "model", "3.5"});
  EXPECT_FALSE(model.has("models"));
  EXPECT_TRUE(model.has("model"));
  EXPECT_TRUE(model.has("3.5"));
  EXPECT_EQ(model.exact().size(), 2u);
  EXPECT_FALSE(model.variants().has_value()) << "short terms and numbers carry no variants index";

  retrievalTermSet keyed = newRetrievalTermSet({"approaches", "approach", "approaches", "regulation"});
  // Must stop the test here, since the next line reads through the optional.
  ASSERT_TRUE(keyed.variants().has_value());
  // The list under a key keeps the order of first appearance and drops repeats.
  EXPECT_EQ(keyed.variants()->at("approa"), (Words{"approaches", "approach"}));
  EXPECT_TRUE(keyed.has("approached"));
  // Both have the key "regula", so the key only finds candidates and the same-word rule still has
  // to accept them.
  EXPECT_FALSE(keyed.has("regulate"));
  EXPECT_FALSE(retrievalTermSet().has("anything"));
}

// Terms that share a key in large numbers, so that the indexed lookup is used,
// with tails drawn from a tiny alphabet so that near misses are common.
std::string randomKeyedTerm(std::mt19937& rng) {
  // Each prefix is six code points, exactly one key long, though the second takes seven bytes.
  static const char* prefixes[] = {"protec", "\u00e9tudia", "abcdef"};
  // "\xff", "\xfe" and U+FFFD are three spellings of one code point.
  static const char* tails[] = {"a", "b", "\u00e9", "1", "\xff", "\xfe", "\uFFFD"};
  std::string t = prefixes[rng() % 3];
  // Cuts one or two bytes, which are ASCII letters in all three prefixes, so no character is
  // split. The tail may fill the gap again with other letters.
  if (rng() % 8 == 0) t.resize(t.size() - 1 - rng() % 2);  // sometimes too short for a key
  size_t n = rng() % 7;
  for (size_t i = 0; i < n; ++i) {
    size_t pick = rng() % 100;
    // Out of 100 picks, 45 give "a", 35 "b", 10 the accented letter, 3 the digit and 7 one of the
    // three spellings. The digit is rare because a single one takes the key away from the whole
    // term.
    t += tails[pick < 45 ? 0 : pick < 80 ? 1 : pick < 90 ? 2 : pick < 93 ? 3 : 4 + pick % 3];
  }
  return t;
}

TEST(RetrievalTerms, IndexedMembershipMatchesTheLiteralRule) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 60; ++round) {
    std::vector<std::string> terms;
    // The first twenty rounds stay at 20 terms or fewer, so short lists under a key are tested as
    // well as long ones.
    size_t size = 1 + rng() % (round < 20 ? 20 : 400);
    for (size_t i = 0; i < size; ++i) terms.push_back(randomKeyedTerm(rng));
    retrievalTermSet set = newRetrievalTermSet(terms);
    const literal::retrievalTermSet plain = literal::newRetrievalTermSet(terms);
    for (int q = 0; q < 300; ++q) {
      std::string term = randomKeyedTerm(rng);
      ASSERT_EQ(set.has(term), plain.has(term)) << "round " << round << " term " << term;
    }
    for (const std::string& t : terms) {
      ASSERT_TRUE(set.has(t));
      // The same code points spelt with other bytes.
      std::string respelt = t;
      // The byte 0xff never occurs in valid UTF-8, so no other character is changed.
      for (char& b : respelt) b = b == '\xff' ? '\xfe' : b;
      // The literal set gives the expected answer, not a plain true: a respelt term with a digit
      // or fewer than six code points has no key to be found by.
      ASSERT_EQ(set.has(respelt), plain.has(respelt)) << respelt;
    }
  }
}

TEST(RetrievalTerms, IndexedMembershipReadsInvalidBytesAsOneCodePoint) {
  // Enough terms under one key for the indexed lookup; "xyzuv\xff" and
  // "xyzuv\xfe" are the same six code points, as retrievalTermsSameWord reads them.
  std::vector<std::string> terms = {"xyzuv\xff"};
  // Adds twenty terms of ten code points, the shared six and then one letter from "a" to "t" four
  // times.
  for (char c = 'a'; c < 'a' + 20; ++c) terms.push_back("xyzuv\xff" + std::string(4, c));
  retrievalTermSet set = newRetrievalTermSet(terms);
  EXPECT_TRUE(retrievalTermsSameWord("xyzuv\xfe", "xyzuv\xff"));
  EXPECT_TRUE(set.has("xyzuv\xfe"));
  EXPECT_TRUE(set.has("xyzuv\uFFFD"));
  // The literal is split because "b" is a hex digit and would be read as part of the escape. The
  // term is one code point short of the stored one with four b's.
  EXPECT_TRUE(
      set.has("xyzuv\xfe"
              "bbb"));
  // Four code points longer than the stored term with four b's, so the indexed path must refuse it
  // too.
  EXPECT_FALSE(
      set.has("xyzuv\xfe"
              "bbbbbbbb"));
}

TEST(RetrievalTerms, PhraseTests) {
  const Words terms = {"the", "blue", "ocean", "strategy"};
  EXPECT_TRUE(normalizedTermsEqualPhrase(terms, terms));
  EXPECT_FALSE(normalizedTermsEqualPhrase(terms, {"the", "blue", "ocean"}));
  // An empty phrase matches nothing, not even an empty list of terms.
  EXPECT_FALSE(normalizedTermsEqualPhrase({}, {}));
  EXPECT_TRUE(normalizedTermsContainPhrase(terms, {"blue", "ocean"}));
  EXPECT_TRUE(normalizedTermsContainPhrase(terms, {"strategy"}));
  EXPECT_TRUE(normalizedTermsContainPhrase(terms, terms));
  EXPECT_FALSE(normalizedTermsContainPhrase(terms, {"ocean", "blue"}));
  EXPECT_FALSE(normalizedTermsContainPhrase(terms, {}));
  EXPECT_FALSE(normalizedTermsContainPhrase({"a"}, {"a", "a"}));
  // The partial match at the start breaks at the first "b"; the full one begins at index 3 and
  // ends on the last term.
  EXPECT_TRUE(normalizedTermsContainPhrase({"a", "a", "b", "a", "a", "a", "b"}, {"a", "a", "a", "b"}));
}

TEST(RetrievalTerms, LinearPhraseSearchMatchesTheLiteralScan) {
  std::mt19937 rng(99);
  const char* alphabet[] = {"a", "b", "c", "aa"};
  for (int round = 0; round < 3000; ++round) {
    // Up to 13 terms against up to 4, so empty lists and phrases longer than the text both occur.
    Words terms(rng() % 14), phrase(rng() % 5);
    // With one letter every term is "a", which makes partial matches overlap the most. The entry
    // "aa" would expose a search that joins terms into one string.
    size_t letters = 1 + rng() % 4;
    for (auto& t : terms) t = alphabet[rng() % letters];
    for (auto& t : phrase) t = alphabet[rng() % letters];
    ASSERT_EQ(normalizedTermsContainPhrase(terms, phrase), literal::normalizedTermsContainPhrase(terms, phrase))
        << round;
  }
}

// The whole text between a mark and its own closing mark must equal the phrase once cut into
// terms, so "blue-ocean" matches and "the blue ocean" does not. A closing mark does not open the
// next quote.
TEST(RetrievalTerms, QuotedPhrase) {
  const Words phrase = {"blue", "ocean"};
  struct Case {
    const char* name;
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"straight quotes", "Is \"Blue Ocean\" a book?", true},
      {"curly quotes", "Is \u201CBlue Ocean\u201D a book?", true},
      {"curly opened, straight closed", "Is \u201CBlue Ocean\" a book?", false},
      {"more words in the quote", "Is \"the blue ocean\" a book?", false},
      {"closing mark missing", "Is \"Blue Ocean a book?", false},
      {"second quote matches", "\"red sea\" or \"blue-ocean\"", true},
      {"text between quotes is not quoted", "\"a\" Blue Ocean \"b\"", false},
      {"right mark does not open", "\u201DBlue Ocean\u201D", false},
      {"straight quote inside curly", "\u201CBlue \" Ocean\u201D", true},
      // Only the outer quote is read: an inner quote of the other kind is text.
      {"curly quote inside straight", "\"x \u201CBlue Ocean\u201D y\"", false},
      {"straight quote inside curly with more words", "\u201Cx \"Blue Ocean\" y\u201D", false},
      {"composed inside quotes", "\"Blue Oce\u0301an\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retrievalQueryHasQuotedPhrase(c.text, phrase), c.want);
  }
  EXPECT_FALSE(retrievalQueryHasQuotedPhrase("\"\"", {}));
  EXPECT_TRUE(retrievalQueryHasQuotedPhrase("\"Oc\u00e9an\"", {"oc\u00e9an"}));
  // Matches because the quoted text is composed before it is compared; the unaccented "ocean" in
  // the table above fails for the same reason.
  EXPECT_TRUE(retrievalQueryHasQuotedPhrase("\"Oce\u0301an\"", {"oc\u00e9an"}));
}

}  // namespace
}  // namespace vemo::retrieval
