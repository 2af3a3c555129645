/*
 * Answers character property and case questions by binary search in sorted tables. Category tests
 * go through categoryOf, which reads a 256-entry array for the low code points and searches the
 * category ranges for the rest. White space above U+00FF and the script tests search range tables
 * of their own. The case functions compute ASCII directly and otherwise look for an exact entry; a
 * code point without one comes back unchanged.
 */
#include "internal/core/unicode.h"

#include <algorithm>
#include <array>

#include "internal/core/unicode_tables.h"

namespace vemo::core {
namespace {

using unicode_tables::Category;

// The last range starting at or below r is the only one that can hold it, so the table must be
// sorted and free of overlaps. With ranges 10-20 and 30-40, 25 steps back to 10-20 and then fails
// the hi test.
template <class Range>
const Range* findRange(std::span<const Range> table, char32_t r) {
  auto it =
      std::upper_bound(table.begin(), table.end(), r, [](char32_t v, const Range& range) { return v < range.lo; });
  // No range starts at or below r, or the table is empty; stepping back from here would leave the
  // table.
  if (it == table.begin()) return nullptr;
  --it;
  return r <= it->hi ? &*it : nullptr;
}

Category lookupCategory(char32_t r) {
  const auto* range = findRange(unicode_tables::categoryRanges, r);
  return range ? range->category : Category::Cn;
}

// Categories of U+0000..U+00FF, the code points most text is made of.
const std::array<Category, 256>& latin1Categories() {
  // Filled on the first call; the language runs a local static's initialiser once even when
  // threads arrive together.
  static const std::array<Category, 256> table = [] {
    std::array<Category, 256> t{};
    for (char32_t r = 0; r < 256; ++r) t[r] = lookupCategory(r);
    return t;
  }();
  return table;
}

Category categoryOf(char32_t r) {
  if (r < 256) return latin1Categories()[r];
  return lookupCategory(r);
}

bool inRanges(std::span<const unicode_tables::RuneRange> table, char32_t r) { return findRange(table, r) != nullptr; }

// These five tests rely on the order of the enumerators in Category: one added or moved inside a
// group changes what the test accepts.
bool isL(Category c) { return c >= Category::Lu && c <= Category::Lo; }
bool isM(Category c) { return c >= Category::Mn && c <= Category::Me; }
bool isN(Category c) { return c >= Category::Nd && c <= Category::No; }
bool isP(Category c) { return c >= Category::Pc && c <= Category::Po; }
bool isS(Category c) { return c >= Category::Sm && c <= Category::So; }

const unicode_tables::CaseMapping* findCase(char32_t r) {
  const auto table = unicode_tables::caseMappings;
  auto it = std::lower_bound(table.begin(), table.end(), r,
                             [](const unicode_tables::CaseMapping& m, char32_t v) { return m.rune < v; });
  return it != table.end() && it->rune == r ? &*it : nullptr;
}

}  // namespace

bool IsLetter(char32_t r) { return isL(categoryOf(r)); }
bool IsUpper(char32_t r) { return categoryOf(r) == Category::Lu; }
bool IsLower(char32_t r) { return categoryOf(r) == Category::Ll; }
bool IsTitle(char32_t r) { return categoryOf(r) == Category::Lt; }
bool IsDigit(char32_t r) {
  // Below 0x80 the ten ASCII digits are the only Nd members, so no table is needed.
  if (r < 0x80) return r >= '0' && r <= '9';
  return categoryOf(r) == Category::Nd;
}
bool IsNumber(char32_t r) { return isN(categoryOf(r)); }
bool IsMark(char32_t r) { return isM(categoryOf(r)); }
bool IsPunct(char32_t r) { return isP(categoryOf(r)); }
bool IsSymbol(char32_t r) { return isS(categoryOf(r)); }
bool IsControl(char32_t r) { return categoryOf(r) == Category::Cc; }
bool IsFormat(char32_t r) { return categoryOf(r) == Category::Cf; }

bool IsSpace(char32_t r) {
  if (r < 0x100) {
    return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0;
  }
  return inRanges(unicode_tables::whiteSpaceRanges, r);
}

bool IsPrint(char32_t r) {
  // U+0020 is Zs, which the classes below leave out. U+00A0 is Zs too, so it fails here but passes
  // IsGraphic.
  if (r == ' ') return true;
  Category c = categoryOf(r);
  return isL(c) || isM(c) || isN(c) || isP(c) || isS(c);
}

bool IsGraphic(char32_t r) {
  Category c = categoryOf(r);
  return isL(c) || isM(c) || isN(c) || isP(c) || isS(c) || c == Category::Zs;
}

bool IsCyrillic(char32_t r) { return inRanges(unicode_tables::cyrillicRanges, r); }
bool IsLatin(char32_t r) { return inRanges(unicode_tables::latinRanges, r); }

// A byte cannot exceed 255, so it indexes the array without a bounds check.
bool IsLetterByte(unsigned char b) { return isL(latin1Categories()[b]); }

char32_t ToLower(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r;
  const auto* m = findCase(r);
  return m ? m->lower : r;
}

char32_t ToUpper(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z' ? r - ('a' - 'A') : r;
  const auto* m = findCase(r);
  return m ? m->upper : r;
}

char32_t ToTitle(char32_t r) {
  if (r < 0x80) return r >= 'a' && r <= 'z' ? r - ('a' - 'A') : r;
  const auto* m = findCase(r);
  return m ? m->title : r;
}

char32_t SimpleFold(char32_t r) {
  if (r < 0x80) {
    if (r >= 'A' && r <= 'Z') return r + ('a' - 'A');
    // 'k' and 's' have a third member outside ASCII (U+212A, U+017F).
    if (r == 'k') return 0x212A;
    // Must stay ahead of the range test below, which would answer 'S' and drop U+017F from the
    // orbit.
    if (r == 's') return 0x17F;
    if (r >= 'a' && r <= 'z') return r - ('a' - 'A');
    return r;
  }
  const auto table = unicode_tables::foldOrbits;
  auto it = std::lower_bound(table.begin(), table.end(), r,
                             [](const unicode_tables::FoldStep& s, char32_t v) { return s.rune < v; });
  return it != table.end() && it->rune == r ? it->next : r;
}

}  // namespace vemo::core
