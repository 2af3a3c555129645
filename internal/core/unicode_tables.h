// The generated Unicode 15.0 tables behind unicode.h (internal to core).
//
// Every table is sorted by code point, read-only and constant-initialised,
// so it may be read from any thread at any time, even during static
// initialisation. The data lives in unicode_tables.cpp, written by
// tools/unicode/gen_tables.py.
#pragma once

#include <cstdint>
#include <span>

namespace vemo::core::unicode_tables {

// General categories; Cn (unassigned) is never stored in a table.
enum class Category : uint8_t {
  Cn,
  Lu,
  Ll,
  Lt,
  Lm,
  Lo,
  Mn,
  Mc,
  Me,
  Nd,
  Nl,
  No,
  Pc,
  Pd,
  Ps,
  Pe,
  Pi,
  Pf,
  Po,
  Sm,
  Sc,
  Sk,
  So,
  Zs,
  Zl,
  Zp,
  Cc,
  Cf,
  Cs,
  Co,
};

// Inclusive runs of consecutive code points.
struct RuneRange {
  char32_t lo;
  char32_t hi;
};

struct CategoryRange {
  char32_t lo;
  char32_t hi;
  Category category;
};

// Simple case mappings of one code point; a mapping to itself is stored as
// the code point.
struct CaseMapping {
  char32_t rune;
  char32_t lower;
  char32_t upper;
  char32_t title;
};

// One step of a simple case-folding orbit.
struct FoldStep {
  char32_t rune;
  char32_t next;
};

extern const std::span<const CategoryRange> categoryRanges;  // assigned code points only
extern const std::span<const RuneRange> whiteSpaceRanges;
extern const std::span<const RuneRange> cyrillicRanges;
extern const std::span<const RuneRange> latinRanges;
extern const std::span<const CaseMapping> caseMappings;  // code points with any mapping
extern const std::span<const FoldStep> foldOrbits;       // code points whose orbit has 2+ members

}  // namespace vemo::core::unicode_tables
