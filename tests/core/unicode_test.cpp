/*
 * Checks character classes, case mappings and case-fold orbits twice, first on hand-picked
 * examples and then on the whole code point range with ICU giving the expected answers. The last
 * two tests guard the checked-in table sources: they run the Python generator into a temporary
 * folder and compare its output with the copies in the source tree. Both share one generator run,
 * kept in function-local statics, and are skipped where Python or the Unicode data file is absent.
 * The plain table is compared as text, while the NFC table is first extracted from its string
 * literals and inflated.
 */
#include "internal/core/unicode.h"

#include "internal/core/nfc.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"

namespace vemo::core {
namespace {

TEST(Unicode, GoPredicateExamples) {
  struct Case {
    // The code point under test; values outside Unicode, such as 0x110000, are allowed and must
    // fail each predicate.
    char32_t r;
    // Expected answers, one per predicate. digit covers decimal digits only, while number also
    // takes in superscripts, fractions and Roman numerals, so U+00B2 has digit false and number
    // true.
    bool letter, upper, lower, title, digit, number, punct, symbol, space, print, graphic;
  };
  // clang-format off
  const Case cases[] = {
      //  r       L      Lu     Ll     Lt     Nd     N      P      S      space  print  graphic
      {U'a',    true,  false, true,  false, false, false, false, false, false, true,  true},
      {U'Z',    true,  true,  false, false, false, false, false, false, false, true,  true},
      {U'7',    false, false, false, false, true,  true,  false, false, false, true,  true},
      {0x00B2,  false, false, false, false, false, true,  false, false, false, true,  true},   // ²
      {0x00BD,  false, false, false, false, false, true,  false, false, false, true,  true},   // ½
      {0x216B,  false, false, false, false, false, true,  false, false, false, true,  true},   // Ⅻ
      {0x0663,  false, false, false, false, true,  true,  false, false, false, true,  true},   // Arabic-Indic 3
      {0x00D7,  false, false, false, false, false, false, false, true,  false, true,  true},   // × is Sm
      {0x00A0,  false, false, false, false, false, false, false, false, true,  false, true},   // NBSP
      {0x3000,  false, false, false, false, false, false, false, false, true,  false, true},
      {U' ',    false, false, false, false, false, false, false, false, true,  true,  true},
      {0x200B,  false, false, false, false, false, false, false, false, false, false, false},  // ZWSP is Cf
      {0x180E,  false, false, false, false, false, false, false, false, false, false, false},
      {0xFEFF,  false, false, false, false, false, false, false, false, false, false, false},
      {0x0085,  false, false, false, false, false, false, false, false, true,  false, false},
      {0x01C5,  true,  false, false, true,  false, false, false, false, false, true,  true},   // ǅ is Lt
      {0x00DF,  true,  false, true,  false, false, false, false, false, false, true,  true},   // ß
      {0x1E9E,  true,  true,  false, false, false, false, false, false, false, true,  true},   // ẞ
      {0x00BF,  false, false, false, false, false, false, true,  false, false, true,  true},   // ¿
      {0x0301,  false, false, false, false, false, false, false, false, false, true,  true},   // combining acute
      {0x105D2, false, false, false, false, false, false, false, false, false, false, false},  // unassigned in 15.0
      {0x110000, false, false, false, false, false, false, false, false, false, false, false},
  };
  // clang-format on
  for (const Case& c : cases) {
    // The expectations below see only booleans, so the trace is what ties a failure to its code
    // point.
    SCOPED_TRACE(::testing::Message() << "U+" << std::hex << static_cast<uint32_t>(c.r));
    EXPECT_EQ(IsLetter(c.r), c.letter);
    EXPECT_EQ(IsUpper(c.r), c.upper);
    EXPECT_EQ(IsLower(c.r), c.lower);
    EXPECT_EQ(IsTitle(c.r), c.title);
    EXPECT_EQ(IsDigit(c.r), c.digit);
    EXPECT_EQ(IsNumber(c.r), c.number);
    EXPECT_EQ(IsPunct(c.r), c.punct);
    EXPECT_EQ(IsSymbol(c.r), c.symbol);
    EXPECT_EQ(IsSpace(c.r), c.space);
    EXPECT_EQ(IsPrint(c.r), c.print);
    EXPECT_EQ(IsGraphic(c.r), c.graphic);
  }
  // Format, mark and control have no column in the table, so they are sampled here; 0x9F and 0xA0
  // sit on either side of the end of the C1 control range.
  EXPECT_TRUE(IsFormat(0x200B));
  EXPECT_TRUE(IsFormat(0x00AD));
  EXPECT_TRUE(IsMark(0x0301));
  EXPECT_TRUE(IsControl(0x9F));
  EXPECT_FALSE(IsControl(0xA0));
}

TEST(Unicode, ScriptsAreScriptsNotBlocks) {
  EXPECT_TRUE(IsCyrillic(0x0416));   // Ж
  EXPECT_TRUE(IsCyrillic(0x1C80));   // in Cyrillic Extended-C
  EXPECT_FALSE(IsCyrillic(0x0485));  // in the Cyrillic block, but Script=Inherited
  EXPECT_TRUE(IsLatin(U'a'));
  EXPECT_TRUE(IsLatin(0x00E9));
  EXPECT_TRUE(IsLatin(0x212A));  // Kelvin sign is Script=Latin
  // Digits are shared between scripts (Script=Common), so an ASCII digit is not Latin.
  EXPECT_FALSE(IsLatin(U'1'));
  EXPECT_FALSE(IsLatin(0x0416));
}

TEST(Unicode, LatinOneByteLetters) {
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would not
  // end.
  for (int b = 0; b < 256; ++b) {
    // Bytes are read as Latin-1, where the value equals the code point. The ranges leave out 0xD7
    // and 0xF7, the multiplication and division signs, and the three single values are the ordinal
    // indicators and the micro sign.
    bool want = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == 0xAA || b == 0xB5 || b == 0xBA ||
                (b >= 0xC0 && b <= 0xD6) || (b >= 0xD8 && b <= 0xF6) || b >= 0xF8;
    EXPECT_EQ(IsLetterByte(static_cast<unsigned char>(b)), want) << b;
  }
}

// Simple mappings turn one code point into exactly one code point, so results that need two
// characters cannot appear. They need not round-trip either: U+1E9E lowers to U+00DF, but U+00DF
// uppercases to itself.
TEST(Unicode, SimpleCaseMappingsHaveNoContext) {
  EXPECT_EQ(ToLower(0x0130), U'i');     // İ
  EXPECT_EQ(ToLower(0x03A3), 0x03C3u);  // Σ → σ, never final sigma
  EXPECT_EQ(ToLower(0x1E9E), 0x00DFu);  // ẞ → ß
  EXPECT_EQ(ToUpper(0x00DF), 0x00DFu);  // ß has no simple upper case
  EXPECT_EQ(ToLower(0x212A), U'k');     // Kelvin
  EXPECT_EQ(ToLower(0x017F), 0x017Fu);  // ſ stays
  EXPECT_EQ(ToUpper(0x017F), U'S');
  // This digraph has separate upper, title and lower forms at 01C4, 01C5 and 01C6, so ToTitle and
  // ToUpper must differ here.
  EXPECT_EQ(ToUpper(0x01C4), 0x01C4u);  // Ǆ
  EXPECT_EQ(ToTitle(0x01C4), 0x01C5u);
  EXPECT_EQ(ToTitle(0x01C6), 0x01C5u);
  EXPECT_EQ(ToLower(0x01C5), 0x01C6u);
  EXPECT_EQ(ToTitle(U'q'), U'Q');
  EXPECT_EQ(ToUpper(0x0451), 0x0401u);  // ё → Ё
  // A value past the last code point comes back unchanged.
  EXPECT_EQ(ToLower(0x110000), 0x110000u);
}

// Each call gives the next larger character that is equal under simple folding, and the largest
// wraps to the smallest. For k the steps are U+004B, U+006B, U+212A and back to U+004B. A
// character with no partner returns itself.
TEST(Unicode, SimpleFoldWalksTheOrbit) {
  struct Case {
    char32_t in, want;
  };
  const Case cases[] = {
      {U'A', U'a'},     {U'a', U'A'},         {U'K', U'k'},     {U'k', 0x212A},   {0x212A, U'K'},
      {U'S', U's'},     {U's', 0x017F},       {0x017F, U'S'},   {0x00B5, 0x039C}, {0x039C, 0x03BC},
      {0x03BC, 0x00B5}, {0x00DF, 0x1E9E},     {0x1E9E, 0x00DF}, {U'1', U'1'},     {0x0130, 0x0130},
      {0x0131, 0x0131}, {0x110000, 0x110000}, {0x01C4, 0x01C5}, {0x01C5, 0x01C6}, {0x01C6, 0x01C4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<uint32_t>(SimpleFold(c.in)), static_cast<uint32_t>(c.want))
        << std::hex << static_cast<uint32_t>(c.in);
  }
}

// Every code point against ICU 72 (Unicode 15.0) as an oracle.
TEST(Unicode, PropertiesMatchICUForEveryCodePoint) {
  // Shared with the lambda below. The loop tests it once per code point, so it can pass 20 when
  // the last code point fails several checks.
  int failures = 0;
  for (UChar32 c = 0; c <= 0x10FFFF && failures < 20; ++c) {
    const char32_t r = static_cast<char32_t>(c);
    const int8_t t = u_charType(c);
    // Turns the category number into a single bit, so a whole group such as all letters can be
    // tested with one AND.
    const uint32_t m = U_MASK(t);
    auto check = [&](const char* what, bool got, bool want) {
      // The counter moves only on a mismatch, because && stops early. Entering with 19 and hitting
      // three mismatches reports the first, counts the other two silently and leaves 22.
      if (got != want && failures++ < 20) {
        ADD_FAILURE() << what << " of U+" << std::hex << c << ": got " << got;
      }
    };
    check("IsLetter", IsLetter(r), (m & U_GC_L_MASK) != 0);
    check("IsUpper", IsUpper(r), t == U_UPPERCASE_LETTER);
    check("IsLower", IsLower(r), t == U_LOWERCASE_LETTER);
    check("IsTitle", IsTitle(r), t == U_TITLECASE_LETTER);
    check("IsDigit", IsDigit(r), t == U_DECIMAL_DIGIT_NUMBER);
    check("IsNumber", IsNumber(r), (m & U_GC_N_MASK) != 0);
    check("IsMark", IsMark(r), (m & U_GC_M_MASK) != 0);
    check("IsPunct", IsPunct(r), (m & U_GC_P_MASK) != 0);
    check("IsSymbol", IsSymbol(r), (m & U_GC_S_MASK) != 0);
    check("IsControl", IsControl(r), t == U_CONTROL_CHAR);
    check("IsFormat", IsFormat(r), t == U_FORMAT_CHAR);
    // White space is a property of its own, not a category: U+0085 is a control character and
    // still counts.
    check("IsSpace", IsSpace(r), u_isUWhiteSpace(c) != 0);
    const bool lmnps = (m & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
    // Of the space characters only U+0020 is printable, while IsGraphic accepts the whole space
    // separator category. That is why U+00A0 is graphic but not printable.
    check("IsPrint", IsPrint(r), lmnps || c == 0x20);
    check("IsGraphic", IsGraphic(r), lmnps || t == U_SPACE_SEPARATOR);
    // Reset for each code point, since ICU functions do nothing when they are handed an error code
    // that already holds a failure.
    UErrorCode err = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(c, &err);
    check("IsCyrillic", IsCyrillic(r), script == USCRIPT_CYRILLIC);
    check("IsLatin", IsLatin(r), script == USCRIPT_LATIN);
    check("ToLower", ToLower(r) == static_cast<char32_t>(u_tolower(c)), true);
    check("ToUpper", ToUpper(r) == static_cast<char32_t>(u_toupper(c)), true);
    check("ToTitle", ToTitle(r) == static_cast<char32_t>(u_totitle(c)), true);
  }
  EXPECT_EQ(failures, 0);
}

// SimpleFold's orbit of each code point is exactly the set of code points
// with the same simple case folding.
TEST(Unicode, SimpleFoldOrbitsMatchICU) {
  // Keyed by folding target. Only characters that change under folding open a class, so those
  // without partners stay out of the map.
  std::map<UChar32, std::vector<UChar32>> classes;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    UChar32 f = u_foldCase(c, U_FOLD_CASE_DEFAULT);
    if (f != c) {
      auto& members = classes[f];
      // The target folds to itself and so would never pass the f != c test; it is added with the
      // first member that maps to it.
      if (members.empty()) members.push_back(f);
      members.push_back(c);
    }
  }
  std::map<UChar32, UChar32> next;
  for (auto& [f, members] : classes) {
    // Members arrive with the target first, not in numeric order. The class of k is built as 6B,
    // 4B, 212A and must become 4B, 6B, 212A before successors are taken.
    std::sort(members.begin(), members.end());
    // The modulo links the last member back to the first and closes the cycle.
    for (size_t i = 0; i < members.size(); ++i) next[members[i]] = members[(i + 1) % members.size()];
  }
  int failures = 0;
  for (UChar32 c = 0; c <= 0x10FFFF && failures < 20; ++c) {
    auto it = next.find(c);
    // A code point outside every class is expected to return itself.
    const UChar32 want = it == next.end() ? c : it->second;
    if (static_cast<UChar32>(SimpleFold(static_cast<char32_t>(c))) != want) {
      ++failures;
      ADD_FAILURE() << "SimpleFold(U+" << std::hex << c
                    << ") = " << static_cast<uint32_t>(SimpleFold(static_cast<char32_t>(c))) << ", want " << want;
    }
  }
}

// Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string and no
// error, so callers have to check for that.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the table generator into a fresh folder; empty when the generator
// cannot run here (no python3 or no Unicode data files).
std::filesystem::path regenerateTables() {
  if (!std::filesystem::exists("/usr/share/unicode/UnicodeData.txt") ||
      std::system("python3 -c pass >/dev/null 2>&1") != 0) {
    return {};
  }
  // Static, so the folder object lives until the process exits and the returned path stays usable
  // by each test that asks for it.
  static const vemo::testing::TempDir out;
  // The initializer runs once per process, so a failed generator run is remembered too and is not
  // retried by the second test.
  static const bool generated = [] {
    if (out.path().empty()) return false;
    std::string cmd = std::string("python3 ") + VEMO_SOURCE_DIR +
                      "/tools/unicode/gen_tables.py --ucd /usr/share/unicode --out " + out.path() + " 2>/dev/null";
    return std::system(cmd.c_str()) == 0;
  }();
  return generated ? std::filesystem::path(out.path()) : std::filesystem::path();
}

TEST(UnicodeTablesGenerator, CommittedTablesMatch) {
  // The conditions of regenerateTables are repeated here so that a missing prerequisite skips the
  // test; an empty path after this point then means that generation itself failed.
  if (!std::filesystem::exists("/usr/share/unicode/UnicodeData.txt")) GTEST_SKIP() << "no Unicode data files";
  if (std::system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  std::filesystem::path dir = regenerateTables();
  ASSERT_FALSE(dir.empty()) << "the generator failed";
  std::string committed = readFile(std::filesystem::path(VEMO_SOURCE_DIR) / "internal/core/unicode_tables.cpp");
  std::string generated = readFile(dir / "unicode_tables.cpp");
  // Without this, two unreadable files would compare equal as empty strings and the test would
  // pass.
  ASSERT_FALSE(generated.empty());
  // Compared as a boolean so that a mismatch does not print both large files.
  EXPECT_TRUE(committed == generated) << "internal/core/unicode_tables.cpp is stale: run tools/unicode/gen_tables.py";
}

// The base64 text of the table constant in a generated nfc_data.cpp.
std::string embeddedTextOf(const std::string& source) {
  std::string out;
  size_t at = source.find("kCanonicalNFCData[] =");
  if (at == std::string::npos) return out;
  // Base64 text contains no semicolon, so the first one after the name ends the declaration.
  const size_t end = source.find(';', at);
  // Joins adjacent literals as the compiler would: "QUJD" followed by "REVG" gives QUJDREVG. When
  // no quote is left, find returns npos, which is not below end, and the loop stops.
  while ((at = source.find('"', at)) < end) {
    const size_t close = source.find('"', at + 1);
    out.append(source, at + 1, close - at - 1);
    // Continues past the closing quote, which would otherwise be taken for the opening of the next
    // literal.
    at = close + 1;
  }
  return out;
}

// The committed and the regenerated NFC constants inflate to the same table;
// the compressed text may differ with the zlib version that wrote it.
TEST(UnicodeTablesGenerator, CommittedNFCTableMatches) {
  if (!std::filesystem::exists("/usr/share/unicode/UnicodeData.txt")) GTEST_SKIP() << "no Unicode data files";
  if (std::system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  std::filesystem::path dir = regenerateTables();
  ASSERT_FALSE(dir.empty()) << "the generator failed";
  const std::string text = embeddedTextOf(readFile(dir / "nfc_data.cpp"));
  // Catches both an unreadable file and a source without the constant, since each yields an empty
  // string.
  ASSERT_FALSE(text.empty());
  Result<std::string> generated = inflateCanonicalNFCData(text);
  ASSERT_OK(generated);
  Result<std::string> committed = inflateCanonicalNFCData(canonicalNFCEmbeddedData());
  ASSERT_OK(committed);
  // Both sides pass through the same inflate function, so output cut short in the same way would
  // still compare equal; the fixed length catches that. A table change that alters the size needs
  // this number updated as well.
  EXPECT_EQ(generated->size(), 41910u);
  EXPECT_TRUE(*committed == *generated) << "internal/core/nfc_data.cpp is stale: run tools/unicode/gen_tables.py";
}

}  // namespace
}  // namespace vemo::core
