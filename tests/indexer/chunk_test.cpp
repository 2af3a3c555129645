/*
 * Checks how text is cut into chunks and how long an import rests between embedding batches. The
 * chunk tests mostly go through ChunkText, which tracks headings, cuts each section into word
 * windows and limits the bytes of a chunk; boundChunkBytes is also called directly with tiny
 * ceilings so that its cuts can be read by eye. Further tests fix the arithmetic beneath both
 * subjects, first converting tokens to words, then scaling and capping the rest time. The last
 * test drives an Indexer with a context cancelled in advance, so that long pauses can be checked
 * without waiting.
 */
#include "internal/indexer/chunk.h"

#include <gtest/gtest.h>

#include "internal/core/strings.h"
#include "internal/core/utf8.h"
#include "internal/indexer/indexer.h"
#include "tests/support/assertions.h"

namespace vemo::indexer {
namespace {

// Both ends are included. Each word carries its own number, so a window that starts or ends one
// word off gives a different string: words(1, 3) is "w1 w2 w3".
std::string words(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) {
    if (i > from) out += ' ';
    out += "w" + std::to_string(i);
  }
  return out;
}

TEST(ChunkText, WordWindows) {
  struct Case {
    const char* name;
    std::string text;
    // Both are in tokens and convert to words at 10 per 13. 65 and 13 give windows of 50 words
    // with 10 shared, so windows start at words 1, 41 and 81. An overlap as large as the window
    // counts as none, which moves the second start to 51.
    int64_t tokens, overlap;
    std::vector<std::string> want;
  } cases[] = {
      {"overlap of 10 words", words(1, 120), 65, 13, {words(1, 50), words(41, 90), words(81, 120)}},
      {"overlap as large as the window", words(1, 120), 65, 65, {words(1, 50), words(51, 100), words(101, 120)}},
      {"zero tokens still 50 words", words(1, 60), 0, 0, {words(1, 50), words(51, 60)}},
      {"negative tokens", words(1, 51), -5, -5, {words(1, 50), words(51, 51)}},
      {"white space of all kinds", "a\u00a0b\u3000c\t\nd", 65, 0, {"a b c d"}},
      {"blank text", " \n\t\u2003", 65, 13, {}},
      {"empty text", "", 65, 13, {}},
  };
  for (const Case& c : cases) {
    auto chunks = ChunkText(c.text, c.tokens, c.overlap);
    // An ASSERT leaves the test on a wrong count, which keeps the loop below from indexing past
    // the end of want.
    ASSERT_EQ(chunks.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].Text, c.want[i]) << c.name << " #" << i;
      EXPECT_EQ(chunks[i].Index, static_cast<int>(i)) << c.name;
      EXPECT_EQ(chunks[i].SectionPath, "") << c.name;
    }
  }
}

// A heading replaces open headings of its own or a deeper level, so "# C" after "## B" yields "C"
// rather than "A > C". Skipped levels leave no gap in the path, and a heading without text yields
// no chunk but still appears in the paths below it.
TEST(ChunkText, HeadingPaths) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::pair<std::string, std::string>> want;  // path, text
  } cases[] = {
      {"levels",
       "Intro text.\n# A\nalpha\n## B\nbeta\n# C\ngamma\n",
       {{"", "Intro text."}, {"A", "alpha"}, {"A > B", "beta"}, {"C", "gamma"}}},
      {"level 3 under level 1", "# A\nalpha\n### D\ndelta", {{"A", "alpha"}, {"A > D", "delta"}}},
      {"empty heading stays on the stack", "# A\n## B\n### C\ntext", {{"A > B > C", "text"}}},
      {"only headings", "# A\n## B\n# C\n", {}},
      {"seven signs or no space are text", "####### seven\n#tag line", {{"", "####### seven #tag line"}}},
      {"lone sign makes the next line a title", "#\nTitle line\nbody", {{"Title line", "body"}}},
      {"heading title trimmed, CRLF", "#   Spaced   \r\nbody\r\n", {{"Spaced", "body"}}},
      {"not at line start", "text # not heading", {{"", "text # not heading"}}},
      {"sibling replaces", "# A\n## B\nb\n## C\nc", {{"A > B", "b"}, {"A > C", "c"}}},
  };
  for (const Case& c : cases) {
    // The window here is 50 words and each section is shorter, so one chunk per section with text
    // is expected.
    auto chunks = ChunkText(c.text, 65, 13);
    ASSERT_EQ(chunks.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].SectionPath, c.want[i].first) << c.name << " #" << i;
      EXPECT_EQ(chunks[i].Text, c.want[i].second) << c.name << " #" << i;
      EXPECT_EQ(chunks[i].Index, static_cast<int>(i)) << c.name;
    }
  }
}

TEST(ChunkText, NumbersRunOverSections) {
  // Section A has 60 words and fills two chunks, so B's only chunk gets index 2: numbering doesn't
  // restart at a heading.
  auto chunks = ChunkText("# A\n" + words(1, 60) + "\n# B\n" + words(1, 5), 65, 0);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[2].Index, 2);
  EXPECT_EQ(chunks[2].SectionPath, "B");
}

TEST(BoundChunkBytes, LongRunCutWithOverlap) {
  // The run has no white space and so counts as a single word; only the byte ceiling can cut it.
  // Pieces advance by 2000 - 400 = 1600 bytes, and cutting stops once a piece reaches the end.
  const std::string run(5000, 'x');
  // 250 tokens: ceiling 2,000 bytes; 100 overlap tokens: limit 400 bytes.
  auto chunks = ChunkText(run, 250, 100);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].Text.size(), 2000u);
  EXPECT_EQ(chunks[1].Text.size(), 2000u);  // bytes 1600-3599
  EXPECT_EQ(chunks[2].Text.size(), 1800u);  // bytes 3200-4999
  for (int i = 0; i < 3; ++i) EXPECT_EQ(chunks[i].Index, i);

  // The incoming indexes 7 and 9 are replaced by a running count over the output. Overlap stays
  // inside one source chunk: "ab" takes nothing from "6789".
  auto direct = boundChunkBytes({Chunk{"0123456789", "P", 7}, Chunk{"ab", "Q", 9}}, 4, 2);
  std::vector<std::string> texts;
  for (const Chunk& c : direct) texts.push_back(c.Text);
  // Pieces of 4 bytes, each starting 2 bytes before the previous one ended.
  EXPECT_EQ(texts, (std::vector<std::string>{"0123", "2345", "4567", "6789", "ab"}));
  EXPECT_EQ(direct.back().Index, 4);
  EXPECT_EQ(direct[1].SectionPath, "P");
  // An overlap as large as the ceiling falls back to a quarter of it.
  auto quarter = boundChunkBytes({Chunk{"abcdefgh", "", 0}}, 4, 9);
  // A quarter of 4 is 1 byte, so the second piece starts at byte 3 and repeats only the "d".
  EXPECT_EQ(quarter[1].Text, "defg");
  // maxBytes <= 0 leaves chunks as they are.
  EXPECT_EQ(boundChunkBytes({Chunk{"abc", "", 5}}, 0, 0)[0].Index, 5);
}

TEST(BoundChunkBytes, NeverSplitsACharacter) {
  std::string text;
  for (int i = 0; i < 1500; ++i) text += "\u20ac";  // 3 bytes each, 4500 bytes
  auto chunks = ChunkText(text, 250, 100);
  ASSERT_GE(chunks.size(), 3u);
  for (const Chunk& c : chunks) {
    // A cut inside the three-byte character would leave invalid UTF-8 on both sides.
    EXPECT_TRUE(core::ValidUTF8(c.Text));
    EXPECT_LE(c.Text.size(), 2000u);
  }
  // 2000 is not a multiple of 3, so the cut falls back to 666 whole characters, 1998 bytes.
  EXPECT_EQ(chunks[0].Text.size(), 1998u);
  // An invalid byte counts as a one-byte character; one character wider
  // than the ceiling stands alone.
  auto odd = boundChunkBytes({Chunk{"\xff\xfe\u20ac", "", 0}}, 2, 0);
  ASSERT_EQ(odd.size(), 2u);
  EXPECT_EQ(odd[0].Text, "\xff\xfe");
  EXPECT_EQ(odd[1].Text, "\u20ac");
}

TEST(ApproximateWords, Arithmetic) {
  EXPECT_EQ(approximateChunkWords(0), 0);
  EXPECT_EQ(approximateChunkWords(-3), 0);
  EXPECT_EQ(approximateChunkWords(13), 10);
  EXPECT_EQ(approximateChunkWords(65), 50);
  EXPECT_EQ(approximateChunkWords(14), 10);
  // The expected value divides before it multiplies, since INT64_MAX * 10 would overflow; the
  // remainder is scaled separately to keep the result exact.
  EXPECT_EQ(approximateChunkWords(INT64_MAX), (INT64_MAX / 13) * 10 + ((INT64_MAX % 13) * 10) / 13);
  EXPECT_EQ(saturatingPositiveMul(INT64_MAX / 2, 8), INT64_MAX);
  EXPECT_EQ(saturatingPositiveMul(-1, 8), 0);
  // Huge settings neither overflow nor lose the minimums.
  EXPECT_EQ(ChunkText(words(1, 3), INT64_MAX, INT64_MAX).size(), 1u);
}

// The rest is the time worked times the factor, capped at maxEmbedRest. Zero, negative and NaN
// inputs give no rest, and a product far beyond the integer range, as with 1e300, still gives the
// cap.
TEST(EmbedRest, Table) {
  EXPECT_EQ(embedRest(4 * core::Second, 0.5), 2 * core::Second);
  EXPECT_EQ(embedRest(1500 * core::Millisecond, 0.5), 750 * core::Millisecond);
  EXPECT_EQ(embedRest(5 * core::Minute, 10), maxEmbedRest);
  EXPECT_EQ(embedRest(core::Second, 0), core::Duration(0));
  EXPECT_EQ(embedRest(core::Second, -1), core::Duration(0));
  EXPECT_EQ(embedRest(core::Second, std::nan("")), core::Duration(0));
  EXPECT_EQ(embedRest(core::Duration(-5), 2), core::Duration(0));
  EXPECT_EQ(embedRest(core::Hour, 1e300), maxEmbedRest);
}

TEST(RestBetweenEmbedBatches, LineCancellationAndPause) {
  std::vector<std::string> lines;
  Indexer ix;
  ix.Progress = [&](std::string_view l) { lines.emplace_back(l); };
  // Cancelling before the first call makes each wait return at once, while the progress line is
  // still reported. That lets pauses of many minutes be tested by their text alone.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();

  ix.ImportPaceFactor = 0.5;
  core::Error err = ix.restBetweenEmbedBatches(ctx, 4 * core::Second);
  EXPECT_ERR_IS(err, core::ErrCanceled);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "  pausing 2s to let this computer cool down");

  lines.clear();
  // The rest is 750 ms, short enough to go unreported, whereas the 1249 ms pause below does get a
  // line.
  err = ix.restBetweenEmbedBatches(ctx, 1500 * core::Millisecond);
  EXPECT_ERR_IS(err, core::ErrCanceled) << "a silent pause still ends with the import";
  EXPECT_TRUE(lines.empty());

  ix.ImportPaceFactor = 10;
  (void)ix.restBetweenEmbedBatches(ctx, 5 * core::Minute);
  EXPECT_EQ(lines.back(), "  pausing 30m0s to let this computer cool down");
  ix.ImportPaceFactor = 1;
  (void)ix.restBetweenEmbedBatches(ctx, 4 * core::Minute + 530 * core::Millisecond);
  // Printed times are rounded to tenths of a second: 530 ms shows as 0.5s, and 1249 ms as 1.2s.
  EXPECT_EQ(lines.back(), "  pausing 4m0.5s to let this computer cool down");
  (void)ix.restBetweenEmbedBatches(ctx, 1249 * core::Millisecond);
  EXPECT_EQ(lines.back(), "  pausing 1.2s to let this computer cool down");

  // With no rest due, the call succeeds even though ctx is already cancelled.
  ix.ImportPaceFactor = 0;
  EXPECT_OK(ix.restBetweenEmbedBatches(ctx, core::Hour)) << "no rest, no wait";

  ix.ImportPaceFactor = 1;
  // This is the one call that really sleeps, so it uses a live context. Only a lower bound is
  // checked, as a busy machine may wake the thread late.
  auto start = std::chrono::steady_clock::now();
  EXPECT_OK(ix.restBetweenEmbedBatches(core::Context::Background(), 20 * core::Millisecond));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

}  // namespace
}  // namespace vemo::indexer
