/*
 * Turns a document's text into passages and works out the pause after an embedding batch.
 * ChunkText finds the headings, keeps a stack of open titles to build the path for the body under
 * each one, and slides a window of words over every section. The passages then go through
 * boundChunkBytes, which splits those that are too long in bytes and gives the final numbers.
 * Section bodies, titles and words are views into the caller's text; the finished passages own
 * their copies.
 */
#include "internal/indexer/chunk.h"

#include <cmath>
#include <limits>

#include "internal/core/strings.h"
#include "internal/core/unicode.h"
#include "internal/core/utf8.h"

namespace vemo::indexer {

namespace {

struct section {
  std::string path;
  std::string_view body;
};

// A match of the heading pattern "(?m)^(#{1,6})\s+(.+)$".
struct headingMatch {
  size_t start;  // the line start
  size_t end;    // where the title ends: a line feed or the end of the text
  int level;
  std::string_view title;
};

// The regular expression's \s: tab, line feed, form feed, carriage return
// and space (not vertical tab).
inline bool reSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The pattern tried at line start p, with the leftmost-first semantics of
// the expression: the white-space run may cross line breaks, and when it
// reaches the end of the text the title is its last character that is not
// a line feed.
bool matchHeadingAt(std::string_view s, size_t p, headingMatch& m) {
  // The count stops at seven, enough to tell that a run is too long: "#######" is refused instead
  // of being read as six hashes and a title.
  size_t q = p;
  while (q < s.size() && s[q] == '#' && q - p < 7) ++q;
  const size_t hashes = q - p;
  if (hashes == 0 || hashes > 6) return false;
  size_t r = q;
  while (r < s.size() && reSpace(s[r])) ++r;
  if (r == q) return false;
  size_t titleStart = r;
  // Nothing but white space follows the hashes. One such character must remain for the run itself,
  // hence the bound q + 1: "# \t" has q = 1 and gives titleStart = 2, while "# \n" has nothing
  // left for a title and is no heading.
  if (r == s.size()) {
    size_t t = s.size();
    while (t > q + 1 && s[t - 1] == '\n') --t;
    // t - 1 is the last position whose character is not a line feed.
    if (t <= q + 1) return false;
    titleStart = t - 1;
  }
  size_t e = s.find('\n', titleStart);
  if (e == std::string_view::npos) e = s.size();
  m.start = p;
  m.end = e;
  m.level = static_cast<int>(hashes);
  m.title = s.substr(titleStart, e - titleStart);
  return true;
}

// p stands at a line start on each pass, as the pattern's anchor requires. After a match the scan
// resumes past the title's line, so in "#\n## B" the second line is the title of the first and not
// a heading of its own.
std::vector<headingMatch> findHeadings(std::string_view s) {
  std::vector<headingMatch> out;
  size_t p = 0;
  while (p < s.size()) {
    headingMatch m;
    if (s[p] == '#' && matchHeadingAt(s, p, m)) {
      out.push_back(m);
      if (m.end >= s.size()) break;
      p = m.end + 1;
      continue;
    }
    const size_t nl = s.find('\n', p);
    if (nl == std::string_view::npos) break;
    p = nl + 1;
  }
  return out;
}

// Unicode White_Space, with a fast path for ASCII.
inline bool spaceAt(std::string_view s, size_t i, size_t& size) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    size = 1;
    // The range takes in vertical tab, which reSpace leaves out.
    return c == ' ' || (c >= '\t' && c <= '\r');
  }
  core::DecodedRune d = core::DecodeRune(s, i);
  size = d.size;
  return core::IsSpace(d.rune);
}

void splitWords(std::string_view s, std::vector<std::string_view>& words) {
  words.clear();
  size_t i = 0;
  // npos means that no word is open.
  size_t start = std::string_view::npos;
  while (i < s.size()) {
    size_t size = 1;
    if (spaceAt(s, i, size)) {
      if (start != std::string_view::npos) {
        words.push_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += size;
  }
  if (start != std::string_view::npos) words.push_back(s.substr(start));
}

std::string joinWords(const std::vector<std::string_view>& words, size_t from, size_t to) {
  // Starts as the number of separating spaces; from must be below to, or the subtraction wraps
  // around.
  size_t n = to - from - 1;
  for (size_t i = from; i < to; ++i) n += words[i].size();
  std::string out;
  out.reserve(n);
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += ' ';
    out.append(words[i]);
  }
  return out;
}

}  // namespace

int64_t approximateChunkWords(int64_t tokens) {
  if (tokens <= 0) return 0;
  // Splitting off the multiples of 13 avoids computing tokens * 10. For 100 tokens: 7 * 10 + 90 /
  // 13 = 70 + 6 = 76.
  return (tokens / 13) * 10 + ((tokens % 13) * 10) / 13;
}

int64_t saturatingPositiveMul(int64_t value, int64_t factor) {
  if (value <= 0) return 0;
  // Dividing the limit tests for overflow without causing it; factor must be positive.
  if (value > std::numeric_limits<int64_t>::max() / factor) return std::numeric_limits<int64_t>::max();
  return value * factor;
}

std::vector<Chunk> ChunkText(std::string_view text, int64_t targetTokens, int64_t overlapTokens) {
  const int64_t targetWords = std::max<int64_t>(approximateChunkWords(targetTokens), minChunkWords);
  int64_t overlapWords = approximateChunkWords(overlapTokens);
  // An overlap as large as the window would stop it from advancing, so it is dropped altogether.
  if (overlapWords >= targetWords) overlapWords = 0;

  std::vector<section> sections;
  const std::vector<headingMatch> headings = findHeadings(text);
  if (headings.empty()) {
    sections.push_back({"", text});
  } else {
    std::string_view before = core::TrimSpace(text.substr(0, headings.front().start));
    if (!before.empty()) sections.push_back({"", before});
    std::vector<std::string_view> stack;
    for (size_t i = 0; i < headings.size(); ++i) {
      const headingMatch& h = headings[i];
      // At most level - 1 titles stay open above the new one: "# A", "## B", "## C" gives the
      // paths "A", "A > B" and "A > C".
      if (stack.size() >= static_cast<size_t>(h.level)) stack.resize(h.level - 1);
      stack.push_back(core::TrimSpace(h.title));
      const size_t bodyEnd = i + 1 < headings.size() ? headings[i + 1].start : text.size();
      std::string_view body = core::TrimSpace(text.substr(h.end, bodyEnd - h.end));
      if (body.empty()) continue;
      sections.push_back({core::JoinStrings(stack, " > "), body});
    }
  }

  std::vector<Chunk> chunks;
  std::vector<std::string_view> words;
  int idx = 0;
  for (const section& sec : sections) {
    splitWords(sec.body, words);
    const size_t n = words.size();
    size_t start = 0;
    while (start < n) {
      // With targetWords 100 and overlapWords 20, a section of 250 words gives the windows 0-100,
      // 80-180 and 160-250. Windows do not cross sections.
      const size_t end = std::min<size_t>(start + static_cast<size_t>(targetWords), n);
      chunks.push_back(Chunk{joinWords(words, start, end), sec.path, idx++});
      if (end == n) break;
      size_t next = end - static_cast<size_t>(overlapWords);
      if (next <= start) next = end;
      start = next;
    }
  }

  const int64_t maxBytes = std::max<int64_t>(saturatingPositiveMul(targetTokens, 8), minChunkBytes);
  // Four bytes per overlap token, capped by the passage size: 100 target and 30 overlap tokens
  // give min(120, max(200, 100)) = 120 bytes.
  const int64_t overlapBytes =
      std::min(saturatingPositiveMul(overlapTokens, 4), std::max<int64_t>(saturatingPositiveMul(targetTokens, 2), 100));
  return boundChunkBytes(std::move(chunks), maxBytes, overlapBytes);
}

std::vector<Chunk> boundChunkBytes(std::vector<Chunk> chunks, int64_t maxBytes, int64_t overlapBytes) {
  if (maxBytes <= 0) return chunks;
  int64_t limit = std::max<int64_t>(overlapBytes, 0);
  // The overlap must stay below the ceiling, or a piece could be nothing but repeated text.
  if (limit >= maxBytes) limit = maxBytes / 4;
  const auto max = static_cast<size_t>(maxBytes);
  const auto lim = static_cast<size_t>(limit);

  std::vector<Chunk> out;
  out.reserve(chunks.size());
  for (Chunk& c : chunks) {
    if (c.Text.size() <= max) {
      c.Index = static_cast<int>(out.size());
      out.push_back(std::move(c));
      continue;
    }
    const std::string_view text = c.Text;
    size_t start = 0;
    for (;;) {
      size_t end = start;
      while (end < text.size()) {
        const size_t size = std::max<size_t>(core::DecodeRune(text, end).size, 1);
        if (end + size - start > max) break;
        end += size;
      }
      // Not even one character fits, so it is taken whole; otherwise end would stay at start and
      // the loop would not finish.
      if (end == start) end = start + std::max<size_t>(core::DecodeRune(text, start).size, 1);
      out.push_back(Chunk{std::string(text.substr(start, end - start)), c.SectionPath, static_cast<int>(out.size())});
      if (end >= text.size()) break;
      size_t next = end;
      // Steps back from the cut by whole characters while the repeated part fits in lim. Ten ASCII
      // bytes with a ceiling of 4 and an overlap of 1 give the pieces 0-4, 3-7 and 6-10.
      while (next > start) {
        const size_t prev = next - std::max<size_t>(core::DecodeLastRune(text, next).size, 1);
        if (end - prev > lim) break;
        next = prev;
      }
      // A piece no longer than lim would be repeated entirely, so the overlap is given up here to
      // keep moving forward.
      if (next <= start) next = end;
      start = next;
    }
  }
  return out;
}

core::Duration embedRest(core::Duration elapsed, double factor) {
  if (elapsed.Nanoseconds() <= 0 || !(factor > 0)) return core::Duration(0);
  const double product = static_cast<double>(elapsed.Nanoseconds()) * factor;
  // Compared as a double before the cast, because converting a value beyond the int64 range is
  // undefined.
  if (product >= static_cast<double>(maxEmbedRest.Nanoseconds())) return maxEmbedRest;
  return core::Duration(static_cast<int64_t>(product));
}

}  // namespace vemo::indexer
