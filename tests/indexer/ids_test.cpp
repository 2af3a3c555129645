/*
 * Pins the ids and hashes under which documents are stored, and the key lists of their payloads. A
 * document id is a hash of its origin string, and a point id combines that id with a passage
 * number. The expected values are literals, so a change of layout or hashing fails here.
 */
#include "internal/indexer/ids.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/core/strings.h"

namespace vemo::indexer {
namespace {

// The last group is n + 1 as eight hex digits, then four zeros: 9 gives 0000000a and 0000, 65535
// gives 00010000 and 0000. The summary passes -1 and gets zero, which no passage numbered from 0
// can take.
TEST(PointID, LayoutOfPassagesAndSummary) {
  const std::string doc = "0123456789abcdef0123456789abcdef";
  struct Case {
    int n;
    const char* want;
  } cases[] = {
      {0, "01234567-89ab-cdef-0123-000000010000"},
      {9, "01234567-89ab-cdef-0123-0000000a0000"},
      {-1, "01234567-89ab-cdef-0123-000000000000"},
      {65535, "01234567-89ab-cdef-0123-000100000000"},
  };
  for (const Case& c : cases) EXPECT_EQ(pointID(doc, c.n), c.want) << "n=" << c.n;
  // Characters 20-31 of the document id are not used.
  EXPECT_EQ(pointID("0123456789abcdef0123ffffffffffff", 0), pointID(doc, 0));
}

TEST(DocIDFor, DigestOfTheExactOriginBytes) {
  const std::string id = DocIDFor("abc");
  EXPECT_EQ(id, "ba7816bf8f01cfea414140de5dae2223");  // SHA-256("abc") first half
  EXPECT_EQ(id.size(), 32u);
  std::set<std::string> ids = {DocIDFor("upload://upload-stable/Notes.md"), DocIDFor("upload://upload-stable/notes.md"),
                               DocIDFor(" upload://upload-stable/notes.md"),
                               DocIDFor("upload://upload-stable/notes.md ")};
  EXPECT_EQ(ids.size(), 4u) << "no trimming or case folding before hashing";
  EXPECT_EQ(DocIDFor("https://example.org/a"), DocIDFor("https://example.org/a"));
}

TEST(HashContent, CallersTrimTheirText) {
  EXPECT_EQ(HashContent(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HashContent("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A document's hash is over its trimmed text: blank lines around it do
  // not change it.
  EXPECT_EQ(HashContent(core::TrimSpace("\n\n  body text \n\t")), HashContent("body text"));
  // HashContent trims nothing itself, so a caller that skips the trim gets another hash for the
  // same body.
  EXPECT_NE(HashContent("body text\n"), HashContent("body text"));
}

TEST(PayloadSchema, LeafAndSummaryKeys) {
  std::set<std::string_view> leaf(LeafPayloadKeys.begin(), LeafPayloadKeys.end());
  EXPECT_EQ(leaf.size(), 14u);
  for (std::string_view k : SummaryPayloadKeys) EXPECT_TRUE(leaf.count(k)) << k;
  // The loop above proves only that the summary keys are a subset of the leaf keys; this names one
  // that must stay out.
  EXPECT_FALSE(
      std::set<std::string_view>(SummaryPayloadKeys.begin(), SummaryPayloadKeys.end()).count(payload::Perspective));
}

}  // namespace
}  // namespace vemo::indexer
