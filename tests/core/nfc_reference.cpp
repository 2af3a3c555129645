/*
 * Converts UTF-8 text to canonical composed form in separate, plain steps: decode and decompose
 * into a list of code points with classes, sort the marks, compose in place, encode again. The
 * tables come from the embedded data, are loaded on first need and are then shared read-only. The
 * order of steps matters, because composition relies on marks already being sorted by class. Pure
 * ASCII text skips all of it.
 */
#include "tests/core/nfc_reference.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "internal/core/nfc.h"
#include "internal/core/utf8.h"

namespace vemo::core {
namespace {

struct ReferenceTables {
  CanonicalNFCTables tables;
  // Code points that occur in any table: as a decomposed code point, with a
  // non-zero class, or as the second of a composition pair.
  std::vector<uint64_t> involved;
};

// The static local is initialized once, even with concurrent first callers. A load failure aborts,
// as there is no way to return an error from here.
const ReferenceTables& referenceTables() {
  static const ReferenceTables loaded = [] {
    ReferenceTables r;
    if (Error err = loadCanonicalNFCTablesFrom(canonicalNFCEmbeddedData(), r.tables)) {
      std::fprintf(stderr, "%s\n", err.message().c_str());
      std::abort();
    }
    // One bit per code point, 64 to a word: U+0301 is 769, so it is bit 1 of word 12.
    r.involved.assign((MaxRune >> 6) + 1, 0);
    auto mark = [&](int32_t c) {
      if (c >= 0 && static_cast<char32_t>(c) <= MaxRune) r.involved[c >> 6] |= uint64_t{1} << (c & 63);
    };
    for (const auto& [c, d] : r.tables.canonicalNFCDecompositions) mark(c);
    for (const auto& [c, k] : r.tables.canonicalNFCCombiningClass) mark(c);
    // Marking the second of a pair is enough, because compose tests only that one before its
    // lookup.
    for (const auto& [pair, c] : r.tables.canonicalNFCCompositions) mark(pair.second);
    return r;
  }();
  return loaded;
}

constexpr char32_t kHangulBase = 0xAC00;
constexpr char32_t kHangulCount = 11172;
constexpr char32_t kLeadBase = 0x1100;
constexpr char32_t kVowelBase = 0x1161;
// One below the first trailing consonant, so that index 0 can mean a syllable without one.
constexpr char32_t kTrailBase = 0x11A7;

struct Rune {
  char32_t cp;
  uint8_t ccc;
};

// Keeps a reference to the tables, which must outlive it.
class ReferenceNormalizer {
 public:
  explicit ReferenceNormalizer(const ReferenceTables& t) : t_(t) {}

  std::string normalize(std::string_view text) const {
    std::vector<Rune> runes;
    runes.reserve(RuneCount(text));
    size_t i = 0;
    while (i < text.size()) {
      const unsigned char b = text[i];
      // ASCII has no decomposition and class 0, so it bypasses decoding and the tables.
      if (b < 0x80) {
        runes.push_back({b, 0});
        ++i;
        continue;
      }
      DecodedRune d = DecodeRune(text, i);
      decompose(runes, d.rune);
      i += d.size;
    }
    reorder(runes);
    const size_t n = composeAll(runes);
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    for (size_t j = 0; j < n; ++j) AppendRune(out, runes[j].cp);
    return out;
  }

 private:
  // The range check comes first because it guards the index. A clear bit means class 0 and no
  // decomposition, which spares the map lookups.
  bool involved(char32_t c) const { return c <= MaxRune && (t_.involved[c >> 6] >> (c & 63) & 1) != 0; }

  uint8_t combiningClass(char32_t c) const {
    const auto& classes = t_.tables.canonicalNFCCombiningClass;
    auto it = classes.find(static_cast<int32_t>(c));
    return it == classes.end() ? 0 : it->second;
  }

  void decompose(std::vector<Rune>& out, char32_t c) const {
    // The subtraction is unsigned, so a code point below the base wraps to a huge value and one
    // comparison tests both ends.
    if (c - kHangulBase < kHangulCount) {
      const char32_t s = c - kHangulBase;
      // 588 is 21 vowels times 28 trailing slots. U+D55C gives s = 10588: lead 18, vowel 0, trail
      // 4, hence U+1112, U+1161, U+11AB.
      out.push_back({kLeadBase + s / 588, 0});
      out.push_back({kVowelBase + (s % 588) / 28, 0});
      if (s % 28 != 0) out.push_back({kTrailBase + s % 28, 0});
      return;
    }
    if (!involved(c)) {
      out.push_back({c, 0});
      return;
    }
    const auto& decompositions = t_.tables.canonicalNFCDecompositions;
    auto it = decompositions.find(static_cast<int32_t>(c));
    if (it == decompositions.end()) {
      out.push_back({c, combiningClass(c)});
      return;
    }
    // The parts are not looked up again, so the table entries have to be full decompositions
    // already.
    for (int32_t d : it->second) {
      const char32_t dc = static_cast<char32_t>(d);
      out.push_back({dc, involved(dc) ? combiningClass(dc) : uint8_t{0}});
    }
  }

  // Sorts each run of non-starters by class, keeping the order of equal
  // classes: insertion for short runs, a stable sort for long ones.
  static void reorder(std::vector<Rune>& runes) {
    size_t i = 0;
    const size_t n = runes.size();
    while (i < n) {
      if (runes[i].ccc == 0) {
        ++i;
        continue;
      }
      size_t end = i + 1;
      while (end < n && runes[end].ccc != 0) ++end;
      if (end - i <= 16) {
        for (size_t j = i + 1; j < end; ++j) {
          Rune r = runes[j];
          size_t k = j;
          // The strict comparison stops at an equal class, which keeps such marks in their
          // original order. Classes 230, 220 become 220, 230.
          for (; k > i && runes[k - 1].ccc > r.ccc; --k) runes[k] = runes[k - 1];
          runes[k] = r;
        }
      } else {
        std::stable_sort(runes.begin() + i, runes.begin() + end,
                         [](const Rune& a, const Rune& b) { return a.ccc < b.ccc; });
      }
      i = end;
    }
  }

  // Returns 0 when the two do not combine.
  char32_t compose(char32_t s, char32_t x) const {
    if (s >= kLeadBase && s <= 0x1112 && x >= kVowelBase && x <= 0x1175) {
      // U+1112 and U+1161 give (18 * 21 + 0) * 28 = 10584, which is U+D558.
      return kHangulBase + ((s - kLeadBase) * 21 + (x - kVowelBase)) * 28;
    }
    // A remainder of 0 means the syllable has no trailing consonant yet; one that has cannot take
    // another. U+D558 with U+11AB adds 4 and gives U+D55C.
    if (s - kHangulBase < kHangulCount && (s - kHangulBase) % 28 == 0 && x >= 0x11A8 && x <= 0x11C2) {
      return s + (x - kTrailBase);
    }
    if (!involved(x)) return 0;
    const auto& compositions = t_.tables.canonicalNFCCompositions;
    auto it = compositions.find({static_cast<int32_t>(s), static_cast<int32_t>(x)});
    return it == compositions.end() ? 0 : static_cast<char32_t>(it->second);
  }

  // Compacts the list in place and returns the new length; entries beyond it are stale. Writing is
  // safe during the loop because out never passes the element being read.
  size_t composeAll(std::vector<Rune>& runes) const {
    size_t out = 0;
    size_t starter = SIZE_MAX;
    uint8_t lastClass = 0;
    for (const Rune x : runes) {
      // A mark may join the starter if nothing was kept between them or the last kept class is
      // lower. After a kept 220, a 230 may still join; after a kept 230, another 230 is blocked,
      // and so is a following starter.
      if (starter != SIZE_MAX && (lastClass == 0 || lastClass < x.ccc)) {
        if (char32_t c = compose(runes[starter].cp, x.cp)) {
          runes[starter].cp = c;
          continue;
        }
      }
      runes[out] = x;
      lastClass = x.ccc;
      if (x.ccc == 0) starter = out;
      ++out;
    }
    return out;
  }

  const ReferenceTables& t_;
};

}  // namespace

std::string referenceCanonicalNFCString(std::string_view text) {
  if (IsASCII(text)) return std::string(text);
  return ReferenceNormalizer(referenceTables()).normalize(text);
}

}  // namespace vemo::core
